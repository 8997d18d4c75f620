// sov-objdump extract|metadata|disasm TARGET FILE.gp
// extract: the ELF object to standard output; metadata: the JSON; disasm:
// a listing of the code.

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "file_io.hpp"
#include "kez/sdk/disasm.hpp"
#include "kez/sdk/gp.hpp"

namespace {

int fail(const std::string& message, int status = 1) {
  fmt::print(stderr, "sov-objdump: {}\n", message);
  return status;
}

bool write_stdout(const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    return fail("usage: sov-objdump extract|metadata|disasm kez21 FILE.gp", 2);
  }
  const std::string_view command = argv[1];
  const std::string_view target = argv[2];
  const std::string path = argv[3];
  if (command != "extract" && command != "metadata" && command != "disasm") {
    return fail(fmt::format("unknown command '{}' (extract, metadata, disasm)", command), 2);
  }
  if (target != "kez21") {
    return fail(fmt::format("unsupported target '{}' (supported: kez21)", target), 2);
  }
  const auto bytes = kez::sdk::read_file(path);
  if (!bytes) {
    return fail(bytes.error());
  }
  const auto gp = kez::sdk::read_gp(*bytes);
  if (!gp) {
    return fail(fmt::format("{}: {}", path, gp.error()));
  }
  if (command == "extract") {
    return write_stdout(gp->object.data(), gp->object.size()) ? 0 : fail("cannot write output");
  }
  if (command == "metadata") {
    return write_stdout(gp->metadata.data(), gp->metadata.size()) ? 0 : fail("cannot write output");
  }
  const auto listing = kez::sdk::disassemble_object(gp->object);
  if (!listing) {
    return fail(fmt::format("{}: {}", path, listing.error()));
  }
  return write_stdout(listing->data(), listing->size()) ? 0 : fail("cannot write output");
}

// The SDK stand-in's assembler on arbitrary source text, then what sovc does
// with an assembled object: write it as ELF and describe it in metadata. The
// stack consumes sovc's objects, so every object written must pass the
// stack's inspection and the SDK's own disassembler.

#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "kez/elf/inspect.hpp"
#include "kez/sdk/assembler.hpp"
#include "kez/sdk/disasm.hpp"
#include "kez/sdk/elf_writer.hpp"
#include "kez/sdk/metadata.hpp"

namespace {

// `.skip` takes up to 16 MiB by design, a few times over in a few bytes of
// source; listing and checking such objects word by word would only measure
// the disassembler, so objects larger than a tile's memory stop after
// assembly.
constexpr std::uint64_t kMaxObjectBytes = 1U << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const auto object = kez::sdk::assemble(source, "fuzz.S");
  if (!object) {
    KEZ_FUZZ_CHECK(object.error().line >= 1);
    return 0;
  }
  std::uint64_t bytes = 0;
  for (const auto& section : object->sections) {
    bytes += section.bytes.size();
  }
  if (bytes > kMaxObjectBytes) {
    return 0;
  }
  const auto metadata = kez::sdk::object_metadata(
      *object, {.source = "fuzz.S", .target = "kez21", .optimization = "-O2", .flags = {}});
  KEZ_FUZZ_CHECK(!metadata.empty());
  const auto elf = kez::sdk::write_relocatable(*object);
  if (!elf) {
    return 0;
  }
  const auto summary = kez::elf::inspect_object(*elf);
  KEZ_FUZZ_CHECK(summary.has_value());
  KEZ_FUZZ_CHECK(kez::sdk::disassemble_object(*elf).has_value());
  return 0;
}

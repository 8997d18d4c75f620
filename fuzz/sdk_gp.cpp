// The `.gp` reader on arbitrary bytes, then on the same bytes with the
// checksum made right so that mutations get past it. A file read must write
// back to the same bytes; its object goes on to the disassembler as
// sov-objdump's `disasm` does.

#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "kez/sdk/disasm.hpp"
#include "kez/sdk/gp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto file = kez::sdk::read_gp(bytes)) {
    KEZ_FUZZ_CHECK(kez::sdk::write_gp(*file) == std::vector<std::uint8_t>(data, data + size));
  }
  if (size < kez::sdk::kGpHeaderSize) {
    return 0;
  }
  std::vector<std::uint8_t> fixed(data, data + size);
  const std::uint32_t checksum = kez::sdk::fnv1a(bytes.subspan(kez::sdk::kGpHeaderSize));
  for (int i = 0; i < 4; ++i) {
    fixed[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(checksum >> (8 * i));
  }
  const auto file = kez::sdk::read_gp(fixed);
  if (!file) {
    return 0;
  }
  KEZ_FUZZ_CHECK(kez::sdk::write_gp(*file) == fixed);
  (void)kez::sdk::disassemble_object(file->object);
  return 0;
}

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const auto object = kez::sdk::assemble(source, "fuzz.S");
  if (!object) {
    KEZ_FUZZ_CHECK(object.error().line >= 1);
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

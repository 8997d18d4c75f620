// kez::elf::inspect_object on arbitrary bytes. What it learns must be
// self-consistent: sorted symbol lists and ascending distinct relocation types.

#include <algorithm>
#include <cstdint>

#include "fuzz_check.hpp"
#include "kez/elf/inspect.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto summary = kez::elf::inspect_object({data, size});
  if (summary) {
    KEZ_FUZZ_CHECK(
        std::is_sorted(summary->defined_symbols.begin(), summary->defined_symbols.end()));
    KEZ_FUZZ_CHECK(
        std::is_sorted(summary->undefined_symbols.begin(), summary->undefined_symbols.end()));
    KEZ_FUZZ_CHECK(std::adjacent_find(
                       summary->relocation_types.begin(), summary->relocation_types.end(),
                       [](auto a, auto b) { return a >= b; }) == summary->relocation_types.end());
  }
  return 0;
}

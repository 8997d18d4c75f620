#pragma once

// The tile-image linker: relocatable kernel objects in, one contiguous fully
// relocated memory image for a fixed tile address out, keeping only the
// sections reachable from the entry symbol and the retained symbols.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "kez/elf/error.hpp"

namespace kez::elf {

struct LinkOptions {
  std::uint32_t image_base = 0;               // tile address of the image's first byte
  std::string entry_symbol;                   // the image's entry; also a reachability root
  std::vector<std::string> retained_symbols;  // further roots; each must be defined
  std::unordered_map<std::string, std::uint32_t> externals;  // addresses supplied from outside

  bool operator==(const LinkOptions&) const = default;
};

struct LinkedImage {
  std::vector<std::uint8_t> bytes;               // byte i is loaded at base + i
  std::map<std::string, std::uint32_t> symbols;  // every placed named definition, plus externals
  std::uint32_t base = 0;
  std::uint32_t entry = 0;

  bool operator==(const LinkedImage&) const = default;
};

// One section placed in the image.
struct PlacedSection {
  std::size_t object_index = 0;   // position of the object in the input list
  std::size_t section_index = 0;  // ELF section header index
  std::size_t offset = 0;         // position of the first byte in the image
  std::size_t size = 0;
  std::uint32_t address = 0;  // base + offset

  bool operator==(const PlacedSection&) const = default;
};

[[nodiscard]] tl::expected<LinkedImage, ElfError> link(
    const std::vector<std::vector<std::uint8_t>>& objects, const LinkOptions& options);

}  // namespace kez::elf

#pragma once

// One tile's SRAM, 0x4C000..0xE8000, held in 4 KiB pages that exist only
// once something other than zero is written to them, and a cache of decoded
// instructions for the words a context executes (a word is decoded once
// after it was last written, not once per execution).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kez/isa/isa.hpp"

namespace kez::sim {

inline constexpr std::uint32_t kMemoryBase = 0x4C000;
inline constexpr std::uint32_t kMemoryEnd = 0xE8000;

class TileMemory {
 public:
  static constexpr std::uint32_t kPageWords = 1024;
  static constexpr std::uint32_t kPageBytes = kPageWords * 4;
  static constexpr std::uint32_t kPageCount = (kMemoryEnd - kMemoryBase) / kPageBytes;

  [[nodiscard]] static bool contains_word(std::uint32_t address) {
    return address % 4 == 0 && address >= kMemoryBase && address < kMemoryEnd;
  }

  // Nothing when the address is unaligned or outside the memory.
  [[nodiscard]] std::optional<std::uint32_t> load(std::uint32_t address) const {
    if (!contains_word(address)) {
      return std::nullopt;
    }
    const std::uint32_t index = (address - kMemoryBase) / 4;
    const auto& page = pages_[index / kPageWords];
    return page ? page->words[index % kPageWords] : 0U;
  }
  // False when the address is unaligned or outside the memory.
  bool store(std::uint32_t address, std::uint32_t value);
  // Copies bytes from `address` (any alignment); false, and nothing written,
  // when they do not fit.
  bool write_bytes(std::uint32_t address, std::span<const std::uint8_t> bytes);

  // The decoded instruction at `address`, which must be a valid word
  // address; nothing when the word does not decode.
  [[nodiscard]] const std::optional<isa::Instruction>& decoded(std::uint32_t address);

  // Pages holding data, and the bytes of one page (nullptr when never written).
  [[nodiscard]] std::size_t resident_pages() const;
  [[nodiscard]] const std::uint32_t* page_words(std::uint32_t page) const {
    return pages_[page] ? pages_[page]->words.data() : nullptr;
  }

 private:
  struct Page {
    std::array<std::uint32_t, kPageWords> words{};
  };
  // Decoded words of a 64-word line; `known` has a bit per decoded word.
  struct DecodedLine {
    static constexpr std::uint32_t kWords = 64;
    std::uint64_t known = 0;
    std::array<std::optional<isa::Instruction>, kWords> instructions{};
  };
  // The decoded lines of one page, made when a word of it is first executed.
  struct DecodedPage {
    std::array<std::unique_ptr<DecodedLine>, kPageWords / DecodedLine::kWords> lines{};
  };

  void forget_decoded(std::uint32_t word_index) {
    const auto& page = decoded_[word_index / kPageWords];
    if (!page) {
      return;
    }
    const std::uint32_t in_page = word_index % kPageWords;
    if (const auto& line = page->lines[in_page / DecodedLine::kWords]) {
      line->known &= ~(std::uint64_t{1} << (in_page % DecodedLine::kWords));
    }
  }

  std::array<std::unique_ptr<Page>, kPageCount> pages_{};
  std::array<std::unique_ptr<DecodedPage>, kPageCount> decoded_{};
};

}  // namespace kez::sim

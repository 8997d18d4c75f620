#pragma once

// One tile's SRAM, 0x4C000..0xE8000, held in 4 KiB pages that exist only
// once something other than zero is written to them. The pages come from
// the card's arena and live as long as it does.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "page_arena.hpp"

namespace kez::sim {

inline constexpr std::uint32_t kMemoryBase = 0x4C000;
inline constexpr std::uint32_t kMemoryEnd = 0xE8000;

class TileMemory {
 public:
  static constexpr std::uint32_t kPageWords = 1024;
  static constexpr std::uint32_t kPageBytes = kPageWords * 4;
  static constexpr std::uint32_t kPageCount = (kMemoryEnd - kMemoryBase) / kPageBytes;
  static_assert(kPageBytes == PageArena::kPageBytes);

  explicit TileMemory(PageArena& arena) : arena_(&arena) {}
  TileMemory(TileMemory&&) = default;
  TileMemory& operator=(TileMemory&&) = default;
  TileMemory(const TileMemory&) = delete;  // pages are owned once
  TileMemory& operator=(const TileMemory&) = delete;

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
  // Stores `count` zero bytes from `address`, as write_bytes would.
  bool clear_bytes(std::uint32_t address, std::size_t count);

  // Pages holding data, and the bytes of one page (nullptr when never written).
  [[nodiscard]] std::size_t resident_pages() const;
  [[nodiscard]] const std::uint32_t* page_words(std::uint32_t page) const {
    return pages_[page] ? pages_[page]->words.data() : nullptr;
  }

 private:
  struct Page {
    std::array<std::uint32_t, kPageWords> words;
  };
  // A zeroed page from the arena.
  [[nodiscard]] Page* new_page() { return static_cast<Page*>(arena_->page()); }

  PageArena* arena_;
  std::array<Page*, kPageCount> pages_{};
};

}  // namespace kez::sim

#include "tile_memory.hpp"

#include "kez/base/bytes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kez::sim {

// Pages keep words in the host's byte order, which must be the tiles' own.
static_assert(std::endian::native == std::endian::little);

bool TileMemory::store(std::uint32_t address, std::uint32_t value) {
  if (!contains_word(address)) {
    return false;
  }
  const std::uint32_t index = (address - kMemoryBase) / 4;
  auto& page = pages_[index / kPageWords];
  if (!page) {
    if (value == 0) {
      return true;  // an absent page reads as zero already
    }
    page = new_page();
  }
  page->words[index % kPageWords] = value;
  return true;
}

bool TileMemory::write_bytes(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (address < kMemoryBase || address > kMemoryEnd || bytes.size() > kMemoryEnd - address) {
    return false;
  }
  // Page by page: a page that does not exist yet is made only for bytes
  // that are not zero.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint32_t offset = address - kMemoryBase + static_cast<std::uint32_t>(done);
    const std::uint32_t page_index = offset / kPageBytes;
    const std::uint32_t in_page = offset % kPageBytes;
    const std::size_t take = std::min<std::size_t>(kPageBytes - in_page, bytes.size() - done);
    const auto chunk = bytes.subspan(done, take);
    auto& page = pages_[page_index];
    if (!page && !base::every_byte_is(chunk, 0)) {
      page = new_page();
    }
    if (page) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(page->words.data()) + in_page, chunk.data(),
                  take);
    }
    done += take;
  }
  return true;
}

bool TileMemory::clear_bytes(std::uint32_t address, std::size_t count) {
  if (address < kMemoryBase || address > kMemoryEnd || count > kMemoryEnd - address) {
    return false;
  }
  // Only pages that exist hold anything to clear.
  std::size_t done = 0;
  while (done < count) {
    const std::uint32_t offset = address - kMemoryBase + static_cast<std::uint32_t>(done);
    const std::uint32_t in_page = offset % kPageBytes;
    const std::size_t take = std::min<std::size_t>(kPageBytes - in_page, count - done);
    if (Page* page = pages_[offset / kPageBytes]) {
      std::memset(reinterpret_cast<std::uint8_t*>(page->words.data()) + in_page, 0, take);
    }
    done += take;
  }
  return true;
}

std::size_t TileMemory::resident_pages() const {
  return static_cast<std::size_t>(std::count_if(pages_.begin(), pages_.end(),
                                                [](const Page* page) { return page != nullptr; }));
}

}  // namespace kez::sim

#include "tile_memory.hpp"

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
    page = std::make_unique<Page>();
  }
  page->words[index % kPageWords] = value;
  forget_decoded(index);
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
    if (!page && std::any_of(chunk.begin(), chunk.end(), [](std::uint8_t b) { return b != 0; })) {
      page = std::make_unique<Page>();
    }
    if (page) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(page->words.data()) + in_page, chunk.data(),
                  take);
      decoded_[page_index].reset();
    }
    done += take;
  }
  return true;
}

const std::optional<isa::Instruction>& TileMemory::decoded(std::uint32_t address) {
  const std::uint32_t index = (address - kMemoryBase) / 4;
  auto& page = decoded_[index / kPageWords];
  if (!page) {
    page = std::make_unique<DecodedPage>();
  }
  const std::uint32_t in_page = index % kPageWords;
  auto& line = page->lines[in_page / DecodedLine::kWords];
  if (!line) {
    line = std::make_unique<DecodedLine>();
  }
  const std::uint32_t slot = in_page % DecodedLine::kWords;
  const std::uint64_t bit = std::uint64_t{1} << slot;
  if ((line->known & bit) == 0) {
    line->instructions[slot] = isa::decode(*load(address));
    line->known |= bit;
  }
  return line->instructions[slot];
}

std::size_t TileMemory::resident_pages() const {
  return static_cast<std::size_t>(std::count_if(pages_.begin(), pages_.end(),
                                                [](const auto& page) { return page != nullptr; }));
}

}  // namespace kez::sim

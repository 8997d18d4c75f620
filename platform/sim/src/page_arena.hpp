#pragma once

// Where the card's tile memory pages come from: zeroed pages cut in order
// from large mappings that the kernel may back with huge pages. Loading the
// card writes some 25 MB into fresh pages; drawn one by one from the heap
// they cost a fault and a clearing pass each, drawn from here a few faults.
// Pages live as long as the arena: tile memory never gives a page back.

#include <cstddef>
#include <vector>

namespace kez::sim {

class PageArena {
 public:
  static constexpr std::size_t kPageBytes = 4096;

  PageArena() = default;
  PageArena(const PageArena&) = delete;
  PageArena& operator=(const PageArena&) = delete;
  ~PageArena();

  // A zeroed, 4 KiB-aligned page of kPageBytes bytes; throws std::bad_alloc
  // when the system has no memory left, as the heap would.
  [[nodiscard]] void* page();

 private:
  struct Chunk {
    void* base = nullptr;
    std::size_t bytes = 0;
  };
  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;  // bytes handed out of the last chunk
};

}  // namespace kez::sim

#include "page_arena.hpp"

#include <sys/mman.h>

#include <new>

namespace kez::sim {

namespace {

// Four huge pages: few mappings for a loaded card, little unused memory
// for a card that holds only hand-written programs.
constexpr std::size_t kChunkBytes = std::size_t{8} << 20;

}  // namespace

PageArena::~PageArena() {
  for (const Chunk& chunk : chunks_) {
    static_cast<void>(::munmap(chunk.base, chunk.bytes));
  }
}

void* PageArena::page() {
  if (chunks_.empty() || used_ == chunks_.back().bytes) {
    chunks_.reserve(chunks_.size() + 1);  // so that recording the mapping cannot throw
    void* base =
        ::mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      throw std::bad_alloc();
    }
    // Only a preference: without huge pages the chunk still works.
    static_cast<void>(::madvise(base, kChunkBytes, MADV_HUGEPAGE));
    chunks_.push_back(Chunk{base, kChunkBytes});
    used_ = 0;
  }
  void* page = static_cast<std::byte*>(chunks_.back().base) + used_;
  used_ += kPageBytes;
  return page;
}

}  // namespace kez::sim

#pragma once

// Named tensors and where their bytes live on the device. Also used to
// describe the outputs of an executable graph.

#include <cstdint>
#include <string>
#include <vector>

namespace kez::package {

// One contiguous piece of a tensor in one tile's memory.
struct RegionSlice {
  std::uint64_t file_offset = 0;  // offset within the binding's flat host-side data
  std::uint64_t size = 0;         // bytes; valid only up to 0xFFFFFFFF
  std::uint32_t tile = 0;         // physical tile holding the slice
  std::uint32_t tile_address = 0;

  bool operator==(const RegionSlice&) const = default;
};

struct Binding {
  std::string name;  // non-empty, unique across an application's inputs, outputs and weights
  std::string dtype;
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  bool operator==(const Binding&) const = default;
};

}  // namespace kez::package

#pragma once

// The runtime's unit of input: a schedule with the initial contents of tile
// memory and the tensors the host reads and writes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kez/compiler/schedule.hpp"
#include "kez/package/binding.hpp"

namespace kez::runtime {

// Words to place in one logical tile's memory before the run, the first at
// `address`, each as four little-endian bytes.
struct InitialBuffer {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
  bool operator==(const InitialBuffer&) const = default;
};

// The schedule and initial buffers speak of logical tiles; every RegionSlice
// of the binding lists names a physical tile.
struct ExecutableGraph {
  compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;  // later buffers with the same tile and address win
  std::vector<package::Binding> outputs;       // read back after the run, in report order
  std::vector<package::Binding> host_inputs;
  std::vector<package::Binding> host_outputs;
  bool operator==(const ExecutableGraph&) const = default;
};

// The little-endian bytes of the words, in order (4 bytes per word).
[[nodiscard]] std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words);

}  // namespace kez::runtime

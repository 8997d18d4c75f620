/*
 * Converts 32-bit words to their little-endian bytes through the base helper.
 */
#include "kez/runtime/executable_graph.hpp"

#include "kez/base/little_endian.hpp"

namespace kez::runtime {

std::vector<std::uint8_t> words_to_bytes(std::span<const std::uint32_t> words) {
  return base::le32_bytes(words);
}

}  // namespace kez::runtime

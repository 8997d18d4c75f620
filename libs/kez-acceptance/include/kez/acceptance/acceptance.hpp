#pragma once

// The acceptance workload: one executable graph over the whole k910 tile
// array (a reduction tree, a permutation of one word per tile, a multicast
// with a relay) and the words the device must return. Every constant here is
// part of the test's contract with the device.

#include <tl/expected.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

#include "kez/exchange/topology.hpp"
#include "kez/runtime/error.hpp"
#include "kez/runtime/executable_graph.hpp"

namespace kez::acceptance {

inline constexpr std::uint16_t kTileCount = exchange::kK910TileCount;
inline constexpr std::uint32_t kReductionHomeAddress = 0x60000;
inline constexpr std::uint32_t kReductionStagingAddress = 0x51040;
inline constexpr std::uint32_t kPermutationSourceAddress = 0x60010;
inline constexpr std::uint32_t kPermutationDestinationAddress = 0x54000;
inline constexpr std::uint32_t kMulticastSourceAddress = 0x61000;
inline constexpr std::uint32_t kMulticastStagingAddress = 0x53000;
inline constexpr std::size_t kMulticastTensor = 2 * std::size_t{kTileCount};
inline constexpr std::uint32_t kMulticastWords = 64;
inline constexpr std::uint16_t kMulticastReceivers[] = {736, 274, 1286};
inline constexpr std::uint32_t kPoisonBase = 0xDEAD0000;

// The graph of one acceptance case and the words the device must return.
// The three expected values are the same for every case; only the outputs
// that remain in the graph are compared.
struct AcceptanceCase {
  runtime::ExecutableGraph graph;
  std::vector<std::uint32_t> expected_permutation;  // 1472 words, by destination tile
  std::uint32_t expected_sum = 0;
  std::vector<std::uint32_t> expected_multicast;  // the 64 payload words
  bool operator==(const AcceptanceCase&) const = default;
};

// The word source tile s sends in the permutation: s * 1000003 + 97.
[[nodiscard]] tl::expected<std::uint32_t, runtime::Error> permutation_value(std::uint16_t source);

// The permutation's destination of source tile s: (s * 5 + 17) mod 1472.
[[nodiscard]] tl::expected<std::uint16_t, runtime::Error> affine_destination(std::uint16_t source);

// Word i of the multicast payload: i * 0x9E3779B1 + 0x13579BDF, wrapping.
[[nodiscard]] std::uint32_t multicast_word(std::uint32_t index);

// The full graph with all three kinds of exchange.
[[nodiscard]] tl::expected<AcceptanceCase, runtime::Error> acceptance_graph();

// The full graph cut down to the case `name` ("all", "reduction",
// "reduction-permutation", "permutation", "multicast", "fanout", "point").
[[nodiscard]] tl::expected<AcceptanceCase, runtime::Error> acceptance_case(std::string_view name);

}  // namespace kez::acceptance

// The full acceptance graph and its expected words.

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include "kez/acceptance/acceptance.hpp"
#include "kez/base/checked.hpp"
#include "kez/exchange/topology.hpp"

namespace kez::acceptance {

namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::OpId;
using compiler::Phase;
using compiler::TensorId;
using compiler::Transfer;

// Every builder step returns this, so the first failure is passed up unchanged to
// acceptance_graph.
template <class T>
using Result = tl::expected<T, runtime::Error>;

// Arithmetic failures are reported as input errors naming the quantity that overflowed.
runtime::Error overflow(std::string_view what) {
  return runtime::make_error(runtime::Error::Input{},
                             fmt::format("acceptance graph arithmetic overflow: {}", what));
}

// A tensor's permanent region: live from phase 0 with no end.
Allocation home(TensorId tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size) {
  return Allocation{.kind = AllocationKind::home(),
                    .tensor = tensor,
                    .tile = tile,
                    .address = address,
                    .size = size,
                    .live_from = 0,
                    .live_until = compiler::kUnboundedLifetime};
}

// A region that exists only for phase `phase`, live over [phase, phase + 1); the checked add fails
// only when phase is the largest size_t.
Result<Allocation> staging(std::size_t phase, TensorId tensor, std::uint16_t tile,
                           std::uint32_t address, std::uint32_t size) {
  const auto until = base::checked_add<std::size_t>(phase, 1);
  if (!until) {
    return tl::unexpected(overflow("staging lifetime"));
  }
  return Allocation{.kind = AllocationKind::staging(phase),
                    .tensor = tensor,
                    .tile = tile,
                    .address = address,
                    .size = size,
                    .live_from = phase,
                    .live_until = *until};
}

// A one-word addition on `tile` that reads the accumulator and the received word and writes the
// accumulator back in place; `operation` is the tree-wide count, so role names are unique across
// levels.
KernelCommand add_u32(std::size_t operation, std::uint16_t tile, TensorId accumulator,
                      TensorId received) {
  return KernelCommand{.tile = tile,
                       .inputs = {accumulator, received},
                       .output = accumulator,
                       .arguments = {},
                       .specialization = {.operation = "add_u32",
                                          .shape = {1},
                                          .role = fmt::format("reduction-{}", operation),
                                          .alignment = 4,
                                          .worker_count = 1},
                       .metadata = {}};
}

struct Region {
  std::uint16_t physical_tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
};

// Lays the regions end to end in the output file: each slice starts where the previous one ended,
// and the shape is the total in 32-bit words. For the permutation, 1472 slices of 4 bytes put tile
// 45's slice at offset 180 and give shape {1472}.
Result<package::Binding> binding(std::string name, const std::vector<Region>& regions) {
  package::Binding result{.name = std::move(name), .dtype = "u32", .shape = {}, .slices = {}};
  result.slices.reserve(regions.size());
  std::uint64_t offset = 0;
  for (const auto& region : regions) {
    result.slices.push_back(package::RegionSlice{.file_offset = offset,
                                                 .size = region.size,
                                                 .tile = region.physical_tile,
                                                 .tile_address = region.address});
    const auto next = base::checked_add<std::uint64_t>(offset, region.size);
    if (!next) {
      return tl::unexpected(overflow("binding file offset"));
    }
    offset = *next;
  }
  // The byte total is divided by 4 before narrowing, so a total that is not a multiple of 4 is
  // rounded down.
  const auto words = base::checked_narrow<std::uint32_t>(offset / 4U);
  if (!words) {
    return tl::unexpected(overflow("binding shape"));
  }
  result.shape = {*words};
  return result;
}

// Outputs name physical tiles, while the schedule's transfers and allocations use logical tile
// numbers.
Result<std::uint16_t> physical(const exchange::Topology& topology, std::uint16_t logical) {
  const auto tile = topology.physical(logical);
  if (!tile) {
    return tl::unexpected(runtime::error_from(tile.error()));
  }
  return *tile;
}

// Collects the graph as it is built; a phase's index is its position in `phases`, which is why
// each add_ step reads phases.size() before pushing.
struct Builder {
  std::vector<Phase> phases;
  std::vector<Allocation> allocations;
  std::vector<runtime::InitialBuffer> initial_buffers;
};

// Every tile contributes t + 1; pairs of active tiles are summed level by
// level until tile 0 holds the total.
Result<void> add_reduction(Builder& builder) {
  // Tensor t is tile t's accumulator and starts as t + 1, so the total is 1 + 2 + ... + 1472.
  for (std::uint16_t t = 0; t < kTileCount; ++t) {
    builder.allocations.push_back(home(TensorId{t}, t, kReductionHomeAddress, 4));
    builder.initial_buffers.push_back(runtime::InitialBuffer{
        .tile = t, .address = kReductionHomeAddress, .words = {std::uint32_t{t} + 1U}});
  }

  std::vector<std::uint16_t> active(kTileCount);
  for (std::uint16_t t = 0; t < kTileCount; ++t) {
    active[t] = t;
  }
  std::size_t operation = 0;
  // Each level pairs active[i] as receiver with active[i + 1] as sender and keeps only the
  // receivers. From 1472 tiles the levels leave 736, 368, 184, 92, 46, 23, 12, 6, 3, 2 and 1, so
  // 11 levels give 22 phases.
  while (active.size() > 1) {
    const std::size_t exchange_phase = builder.phases.size();
    std::vector<std::uint16_t> next;
    std::vector<Transfer> transfers;
    std::vector<KernelCommand> commands;
    for (std::size_t i = 0; i < active.size(); i += 2) {
      const std::uint16_t receiver = active[i];
      next.push_back(receiver);
      // An odd tile out is carried to the next level with no transfer, as the last of 23 tiles is,
      // so that level makes 11 additions.
      if (i + 1 >= active.size()) {
        continue;
      }
      const std::uint16_t sender = active[i + 1];
      transfers.push_back(Transfer{.tensor = TensorId{sender},
                                   .bytes = 4,
                                   .source_tile = sender,
                                   .destination_tile = receiver});
      // Every level stages the received word at the same address on the receiver; the regions
      // differ only in phase.
      auto buffer =
          staging(exchange_phase, TensorId{sender}, receiver, kReductionStagingAddress, 4);
      if (!buffer) {
        return tl::unexpected(buffer.error());
      }
      builder.allocations.push_back(*buffer);
      // The command takes the running count before it is incremented, so level one's roles run
      // reduction-0 to reduction-735.
      commands.push_back(add_u32(operation, receiver, TensorId{receiver}, TensorId{sender}));
      const auto counted = base::checked_add<std::size_t>(operation, 1);
      if (!counted) {
        return tl::unexpected(overflow("operation counter"));
      }
      operation = *counted;
    }
    builder.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
    // The compute phase's OpId is the count after the level: 736 after level one, 1471 after the
    // last.
    builder.phases.push_back(Phase{Phase::Compute{OpId{operation}, std::move(commands)}});
    active = std::move(next);
  }
  return {};
}

// Every source tile s sends one word to (s * 5 + 17) mod 1472, whose word is
// poisoned beforehand to prove that the transfer overwrote it.
Result<std::vector<std::uint32_t>> add_permutation(Builder& builder) {
  // The permutation's exchange phase comes right after the reduction's 22 phases, so p is 22.
  const std::size_t p = builder.phases.size();
  std::vector<Transfer> transfers;
  transfers.reserve(kTileCount);
  std::vector<std::uint32_t> expected(kTileCount, 0);
  for (std::uint16_t s = 0; s < kTileCount; ++s) {
    const auto d = affine_destination(s);
    if (!d) {
      return tl::unexpected(d.error());
    }
    const auto value = permutation_value(s);
    if (!value) {
      return tl::unexpected(value.error());
    }
    // Offsetting by the tile count keeps the permutation tensors, 1472 to 2943, apart from the
    // reduction's 0 to 1471.
    const TensorId tensor{std::size_t{s} + kTileCount};
    builder.allocations.push_back(home(tensor, s, kPermutationSourceAddress, 4));
    auto buffer = staging(p, tensor, *d, kPermutationDestinationAddress, 4);
    if (!buffer) {
      return tl::unexpected(buffer.error());
    }
    builder.allocations.push_back(*buffer);
    builder.initial_buffers.push_back(
        runtime::InitialBuffer{.tile = s, .address = kPermutationSourceAddress, .words = {*value}});
    // Since 5 is coprime with 1472, the destinations are all distinct, so each tile gets exactly
    // one poisoned word and one expected value; source 0 lands on tile 17, whose poison is
    // 0xDEAD0011.
    builder.initial_buffers.push_back(runtime::InitialBuffer{
        .tile = *d, .address = kPermutationDestinationAddress, .words = {kPoisonBase | *d}});
    transfers.push_back(
        Transfer{.tensor = tensor, .bytes = 4, .source_tile = s, .destination_tile = *d});
    // Expected words are indexed by destination tile, the same order as the permutation output's
    // slices.
    expected[*d] = *value;
  }
  builder.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
  return expected;
}

// Tile 0 sends 64 words to 736 and 274; 736 relays them to 1286 in the same phase.
Result<std::vector<std::uint32_t>> add_multicast(Builder& builder) {
  // m is the phase after the permutation, 23.
  const std::size_t m = builder.phases.size();
  std::vector<std::uint32_t> payload(kMulticastWords);
  for (std::uint32_t i = 0; i < kMulticastWords; ++i) {
    payload[i] = multicast_word(i);
  }
  const TensorId tensor{kMulticastTensor};
  const std::uint32_t bytes = kMulticastWords * 4U;
  builder.allocations.push_back(home(tensor, 0, kMulticastSourceAddress, bytes));
  builder.initial_buffers.push_back(
      runtime::InitialBuffer{.tile = 0, .address = kMulticastSourceAddress, .words = payload});
  // The relay's target 1286 gets a staging region like the direct receivers, though only tile 0
  // holds the payload at the start.
  for (const auto receiver : kMulticastReceivers) {
    auto buffer = staging(m, tensor, receiver, kMulticastStagingAddress, bytes);
    if (!buffer) {
      return tl::unexpected(buffer.error());
    }
    builder.allocations.push_back(*buffer);
  }
  // The case cuts rely on this order: the tap transfer is second and the relay last.
  builder.phases.push_back(Phase{Phase::Exchange{{
      Transfer{.tensor = tensor, .bytes = bytes, .source_tile = 0, .destination_tile = 736},
      Transfer{.tensor = tensor, .bytes = bytes, .source_tile = 0, .destination_tile = 274},
      Transfer{.tensor = tensor, .bytes = bytes, .source_tile = 736, .destination_tile = 1286},
  }}});
  return payload;
}

// Outputs come in the order sum, permutation, multicast-tap, relay-destination; the tap reads
// receiver 274, and tile 736 is not read back.
Result<std::vector<package::Binding>> outputs(const exchange::Topology& topology) {
  std::vector<Region> permutation_regions;
  permutation_regions.reserve(kTileCount);
  for (std::uint16_t t = 0; t < kTileCount; ++t) {
    const auto tile = physical(topology, t);
    if (!tile) {
      return tl::unexpected(tile.error());
    }
    permutation_regions.push_back(Region{*tile, kPermutationDestinationAddress, 4});
  }
  const auto tile_0 = physical(topology, 0);
  const auto tile_274 = physical(topology, 274);
  const auto tile_1286 = physical(topology, 1286);
  if (!tile_0 || !tile_274 || !tile_1286) {
    return tl::unexpected(!tile_0 ? tile_0.error()
                                  : (!tile_274 ? tile_274.error() : tile_1286.error()));
  }
  const std::uint32_t multicast_bytes = kMulticastWords * 4U;
  // All four bindings are built before any is checked, and the first failure in this order is
  // returned.
  std::vector<Result<package::Binding>> made;
  made.push_back(binding("sum", {{*tile_0, kReductionHomeAddress, 4}}));
  made.push_back(binding("permutation", permutation_regions));
  made.push_back(
      binding("multicast-tap", {{*tile_274, kMulticastStagingAddress, multicast_bytes}}));
  made.push_back(
      binding("relay-destination", {{*tile_1286, kMulticastStagingAddress, multicast_bytes}}));

  std::vector<package::Binding> result;
  for (auto& one : made) {
    if (!one) {
      return tl::unexpected(one.error());
    }
    result.push_back(std::move(*one));
  }
  return result;
}

}  // namespace

// Checked in 32 bits: 291 gives 291000873 + 97 = 291000970, and any source up to 1471 fits, while
// 65535 overflows.
Result<std::uint32_t> permutation_value(std::uint16_t source) {
  const auto scaled = base::checked_mul<std::uint32_t>(source, 1000003U);
  const auto value = scaled ? base::checked_add<std::uint32_t>(*scaled, 97U) : std::nullopt;
  if (!value) {
    return tl::unexpected(overflow("permutation value"));
  }
  return *value;
}

// The sum is reduced mod 1472 after the checked arithmetic: 291 gives 1472, so 0, and 1471 gives
// 7372, so 12.
Result<std::uint16_t> affine_destination(std::uint16_t source) {
  const auto scaled = base::checked_mul<std::uint32_t>(source, 5U);
  const auto shifted = scaled ? base::checked_add<std::uint32_t>(*scaled, 17U) : std::nullopt;
  if (!shifted) {
    return tl::unexpected(overflow("permutation destination"));
  }
  return static_cast<std::uint16_t>(*shifted % kTileCount);
}

// Index 1 gives 0x9E3779B1 + 0x13579BDF = 0xB18F1590.
std::uint32_t multicast_word(std::uint32_t index) {
  // Wrapping is part of the formula, so unsigned arithmetic is used on purpose.
  return index * 0x9E3779B1U + 0x13579BDFU;
}

// Builds a fresh topology and graph on each call. The three parts are added in this order so their
// phases are 0 to 21, 22 and 23, the indices the case cuts use.
Result<AcceptanceCase> acceptance_graph() {
  const auto topology = exchange::Topology::k910();
  Builder builder;

  if (auto added = add_reduction(builder); !added) {
    return tl::unexpected(added.error());
  }
  auto expected_permutation = add_permutation(builder);
  if (!expected_permutation) {
    return tl::unexpected(expected_permutation.error());
  }
  auto expected_multicast = add_multicast(builder);
  if (!expected_multicast) {
    return tl::unexpected(expected_multicast.error());
  }
  auto graph_outputs = outputs(topology);
  if (!graph_outputs) {
    return tl::unexpected(graph_outputs.error());
  }

  const std::uint32_t count = kTileCount;
  // The expected sum is n(n + 1) / 2 for n = 1472: 1472 * 1473 = 2168256, halved to 1084128; the
  // product is checked before halving.
  const auto product = base::checked_mul<std::uint32_t>(count, count + 1U);
  if (!product) {
    return tl::unexpected(overflow("expected sum"));
  }

  AcceptanceCase result;
  result.graph.schedule = compiler::Schedule{.layouts = {},
                                             .phases = std::move(builder.phases),
                                             .allocations = std::move(builder.allocations),
                                             .peak_sram = {},
                                             .tile_count = kTileCount};
  result.graph.initial_buffers = std::move(builder.initial_buffers);
  result.graph.outputs = std::move(*graph_outputs);
  result.expected_permutation = std::move(*expected_permutation);
  result.expected_sum = *product / 2U;
  result.expected_multicast = std::move(*expected_multicast);
  return result;
}

}  // namespace kez::acceptance

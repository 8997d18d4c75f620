// Cutting the full acceptance graph down to one case, so that each kind of
// exchange can run alone.

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "kez/acceptance/acceptance.hpp"

namespace kez::acceptance {

namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::Phase;

// How a case is cut from the full graph: `keep_tensor` tests an allocation's tensor id,
// `buffer_addresses` an initial buffer's address and `output_names` an output's name, and whatever
// fails its test is dropped.
struct Cut {
  // Phases kept: the first `phase_count`, or the single phase `single_phase`.
  std::size_t phase_count = 0;
  std::optional<std::size_t> single_phase;
  std::function<bool(std::size_t tensor)> keep_tensor;
  std::vector<std::uint32_t> buffer_addresses;
  std::vector<std::string> output_names;
};

// Returns no cut for an unknown name. The numbers follow the full graph's layout: phases 0 to 21
// are the reduction tree, 22 the permutation and 23 the multicast; tensors below 1472 are
// reduction accumulators, 1472 to 2943 the permutation words and 2944 the multicast payload.
std::optional<Cut> cut_for(std::string_view name) {
  const std::size_t tiles = kTileCount;
  const std::vector<std::uint32_t> multicast_buffers{kMulticastSourceAddress};
  const std::vector<std::string> multicast_outputs{"multicast-tap", "relay-destination"};
  const auto multicast_tensor = [](std::size_t t) { return t == kMulticastTensor; };
  if (name == "reduction") {
    return Cut{22,
               std::nullopt,
               [=](std::size_t t) { return t < tiles; },
               {kReductionHomeAddress},
               {"sum"}};
  }
  if (name == "reduction-permutation") {
    return Cut{23,
               std::nullopt,
               [=](std::size_t t) { return t < 2 * tiles; },
               {kPermutationDestinationAddress, kReductionHomeAddress, kPermutationSourceAddress},
               {"sum", "permutation"}};
  }
  if (name == "permutation") {
    return Cut{1,
               22,
               [=](std::size_t t) { return tiles <= t && t < 2 * tiles; },
               {kPermutationDestinationAddress, kPermutationSourceAddress},
               {"permutation"}};
  }
  // Both keep the same phase, tensors, buffers and outputs; "fanout" differs only in the exchange
  // edit that acceptance_case makes.
  if (name == "multicast" || name == "fanout") {
    return Cut{1, 23, multicast_tensor, multicast_buffers, multicast_outputs};
  }
  if (name == "point") {
    return Cut{1, 23, multicast_tensor, multicast_buffers, {"multicast-tap"}};
  }
  return std::nullopt;
}

// A single kept phase becomes phase 0: every region lives exactly there.
Allocation renumbered(Allocation allocation) {
  // Home allocations get this lifetime too, so their unbounded end becomes 1.
  allocation.live_from = 0;
  allocation.live_until = 1;
  if (allocation.kind.staging_phase()) {
    allocation.kind = AllocationKind::staging(0);
  }
  return allocation;
}

}  // namespace

tl::expected<AcceptanceCase, runtime::Error> acceptance_case(std::string_view name) {
  auto full = acceptance_graph();
  if (!full) {
    return tl::unexpected(full.error());
  }
  if (name == "all") {
    return full;
  }
  const auto cut = cut_for(name);
  if (!cut) {
    return tl::unexpected(runtime::make_error(
        "KEZ_GRAPH_TEST must be reduction, reduction-permutation, permutation, point, fanout, "
        "multicast, or all"));
  }

  auto& schedule = full->graph.schedule;
  std::vector<Phase> phases;
  if (cut->single_phase) {
    phases.push_back(schedule.phases.at(*cut->single_phase));
  } else {
    phases.assign(schedule.phases.begin(),
                  schedule.phases.begin() + static_cast<std::ptrdiff_t>(cut->phase_count));
  }
  // Only the first kept phase is edited, and only when it is an exchange. For "point" the
  // transfers 0→736, 0→274, 736→1286 are cut to the first two and the first is then erased,
  // leaving 0→274 alone; for "fanout" the last transfer, the relay, is sent by tile 0.
  if (auto* exchange = phases.front().exchange(); exchange != nullptr) {
    if (name == "fanout" && !exchange->transfers.empty()) {
      exchange->transfers.back().source_tile = 0;
    } else if (name == "point") {
      exchange->transfers.resize(2);
      exchange->transfers.erase(exchange->transfers.begin());
    }
  }
  schedule.phases = std::move(phases);

  std::vector<Allocation> allocations;
  for (const auto& allocation : schedule.allocations) {
    // Allocations keep their original order; in a single-phase cut they are also moved to phase 0.
    if (cut->keep_tensor(allocation.tensor.value)) {
      allocations.push_back(cut->single_phase ? renumbered(allocation) : allocation);
    }
  }
  schedule.allocations = std::move(allocations);

  auto& buffers = full->graph.initial_buffers;
  // Buffers are matched by address only, on every tile, so the permutation cut keeps both the 1472
  // source words and the 1472 poisoned destination words.
  std::erase_if(buffers, [&](const runtime::InitialBuffer& buffer) {
    return std::find(cut->buffer_addresses.begin(), cut->buffer_addresses.end(), buffer.address) ==
           cut->buffer_addresses.end();
  });

  auto& outputs = full->graph.outputs;
  std::erase_if(outputs, [&](const package::Binding& output) {
    return std::find(cut->output_names.begin(), cut->output_names.end(), output.name) ==
           cut->output_names.end();
  });
  return full;
}

}  // namespace kez::acceptance

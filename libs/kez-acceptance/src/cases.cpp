// The registry of acceptance cases and the cutting of the full graph down to
// one of them, so that each kind of exchange can run alone.

#include "kez/acceptance/cases.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace kez::acceptance {

namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::Phase;

// The phases of the full graph: 22 of the reduction tree, the permutation,
// then the multicast with its relay.
constexpr std::size_t kReductionPhases = 22;
// Phase indices in the graph built by acceptance_graph; a single-phase cut copies the phase at
// this index.
constexpr std::size_t kPermutationPhase = 22;
constexpr std::size_t kMulticastPhase = 23;

// Row order is the order of names() and of the cut rows in unknown_case_message. Only "all" has no
// cut.
std::vector<CaseRow> standard_rows() {
  const std::size_t tiles = kTileCount;
  const auto multicast_tensor = [](std::size_t t) { return t == kMulticastTensor; };
  const std::vector<std::uint32_t> multicast_buffers{kMulticastSourceAddress};
  return {
      {"all", "the reduction's sum, the permutation and the multicast with its relay", {}},
      {"reduction", "the sum of the reduction tree over every tile",
       CaseCut{kReductionPhases,
               std::nullopt,
               [=](std::size_t t) { return t < tiles; },
               {kReductionHomeAddress},
               {"sum"},
               {}}},
      {"reduction-permutation", "the reduction's sum and the permutation",
       CaseCut{kReductionPhases + 1,
               std::nullopt,
               [=](std::size_t t) { return t < 2 * tiles; },
               {kPermutationDestinationAddress, kReductionHomeAddress, kPermutationSourceAddress},
               {"sum", "permutation"},
               {}}},
      {"permutation", "one word from every tile to another",
       CaseCut{1,
               kPermutationPhase,
               [=](std::size_t t) { return tiles <= t && t < 2 * tiles; },
               {kPermutationDestinationAddress, kPermutationSourceAddress},
               {"permutation"},
               {}}},
      {"point", "one transfer of the multicast, to the tile of its tap",
       CaseCut{1,
               kMulticastPhase,
               multicast_tensor,
               multicast_buffers,
               {"multicast-tap"},
               [](compiler::Phase::Exchange& exchange) {
                 // The multicast phase lists 0→736, 0→274, 736→1286; keeping the first two and
                 // erasing the first leaves only 0→274, the transfer to the tap.
                 exchange.transfers.resize(2);
                 exchange.transfers.erase(exchange.transfers.begin());
               }}},
      {"fanout", "the multicast with its relayed transfer sent by tile 0 as well",
       CaseCut{1,
               kMulticastPhase,
               multicast_tensor,
               multicast_buffers,
               {"multicast-tap", "relay-destination"},
               [](compiler::Phase::Exchange& exchange) {
                 // Makes the last transfer, the relay 736→1286, come from tile 0, so all three are
                 // sent by tile 0.
                 if (!exchange.transfers.empty()) {
                   exchange.transfers.back().source_tile = 0;
                 }
               }}},
      {"multicast", "the multicast with its relay",
       CaseCut{1,
               kMulticastPhase,
               multicast_tensor,
               multicast_buffers,
               {"multicast-tap", "relay-destination"},
               {}}},
  };
}

// A single kept phase becomes phase 0: every region lives exactly there.
Allocation renumbered(Allocation allocation) {
  // Home allocations are renumbered too: their unbounded lifetime becomes [0, 1).
  allocation.live_from = 0;
  allocation.live_until = 1;
  if (allocation.kind.staging_phase()) {
    allocation.kind = AllocationKind::staging(0);
  }
  return allocation;
}

// Edits the full graph in place: phases first, then allocations, initial buffers and outputs, each
// filtered by the cut. Kept items keep their relative order.
void cut_down(AcceptanceCase& full, const CaseCut& cut) {
  auto& schedule = full.graph.schedule;
  std::vector<Phase> phases;
  if (cut.single_phase) {
    // at() rejects a single_phase past the full graph's end by throwing.
    phases.push_back(schedule.phases.at(*cut.single_phase));
  } else {
    phases.assign(schedule.phases.begin(),
                  schedule.phases.begin() + static_cast<std::ptrdiff_t>(cut.phase_count));
  }
  // The edit sees only the first kept phase, and only if it is an exchange; an empty edit leaves
  // it as it is.
  if (auto* exchange = phases.front().exchange(); exchange != nullptr && cut.edit_exchange) {
    cut.edit_exchange(*exchange);
  }
  schedule.phases = std::move(phases);

  std::vector<Allocation> allocations;
  for (const auto& allocation : schedule.allocations) {
    if (cut.keep_tensor(allocation.tensor.value)) {
      allocations.push_back(cut.single_phase ? renumbered(allocation) : allocation);
    }
  }
  schedule.allocations = std::move(allocations);

  // Buffers are matched on address alone, so a cut keeps a listed address on every tile.
  std::erase_if(full.graph.initial_buffers, [&](const runtime::InitialBuffer& buffer) {
    return std::find(cut.buffer_addresses.begin(), cut.buffer_addresses.end(), buffer.address) ==
           cut.buffer_addresses.end();
  });
  std::erase_if(full.graph.outputs, [&](const package::Binding& output) {
    return std::find(cut.output_names.begin(), cut.output_names.end(), output.name) ==
           cut.output_names.end();
  });
}

}  // namespace

CaseRegistry::CaseRegistry(std::vector<CaseRow> rows) : rows_(std::move(rows)) {}

// Built on first use and shared; every caller gets a reference to the same registry.
const CaseRegistry& CaseRegistry::standard() {
  static const CaseRegistry registry(standard_rows());
  return registry;
}

// Leaves this registry unchanged; the new row goes last, so its name comes last among its kind in
// the message.
CaseRegistry CaseRegistry::with(CaseRow row) const {
  auto rows = rows_;
  rows.push_back(std::move(row));
  return CaseRegistry(std::move(rows));
}

std::vector<std::string_view> CaseRegistry::names() const {
  std::vector<std::string_view> names;
  names.reserve(rows_.size());
  for (const auto& row : rows_) {
    names.push_back(row.name);
  }
  return names;
}

bool CaseRegistry::contains(std::string_view name) const {
  return std::any_of(rows_.begin(), rows_.end(),
                     [&](const CaseRow& row) { return row.name == name; });
}

// Cut rows come first in row order, then full-graph rows. The standard rows give "reduction,
// reduction-permutation, permutation, point, fanout, multicast, or all"; one name gives no "or",
// and two give "a, or b".
std::string CaseRegistry::unknown_case_message() const {
  std::vector<std::string_view> cuts;
  std::vector<std::string_view> whole;
  for (const auto& row : rows_) {
    (row.cut ? cuts : whole).push_back(row.name);
  }
  cuts.insert(cuts.end(), whole.begin(), whole.end());
  if (cuts.size() < 2) {
    return fmt::format("KEZ_GRAPH_TEST must be {}", fmt::join(cuts, ""));
  }
  return fmt::format("KEZ_GRAPH_TEST must be {}, or {}",
                     fmt::join(cuts.begin(), cuts.end() - 1, ", "), cuts.back());
}

// Names must match exactly. The full graph is rebuilt on every call and then cut, so the expected
// words are those of the full graph in every case.
tl::expected<AcceptanceCase, runtime::Error> CaseRegistry::make(std::string_view name) const {
  const auto row =
      std::find_if(rows_.begin(), rows_.end(), [&](const CaseRow& r) { return r.name == name; });
  if (row == rows_.end()) {
    return tl::unexpected(runtime::make_error(runtime::Error::Input{}, unknown_case_message()));
  }
  auto full = acceptance_graph();
  if (!full) {
    return tl::unexpected(full.error());
  }
  if (row->cut) {
    cut_down(*full, *row->cut);
  }
  return full;
}

// The free function uses the standard rows, so its unknown-name error is the registry's message.
tl::expected<AcceptanceCase, runtime::Error> acceptance_case(std::string_view name) {
  return CaseRegistry::standard().make(name);
}

}  // namespace kez::acceptance

// Lowering of every exchange phase into per-tile exchange programs: slots are
// laid one after another on the phase's time line, every group is planned,
// patched with its real addresses and composed into its tiles' programs.

#include <map>

#include "kez/base/checked.hpp"
#include "kez/compiler/allocation_index.hpp"
#include "kez/compiler/exchange_slots.hpp"
#include "kez/compiler/schedule.hpp"
#include "kez/exchange/plan_program.hpp"
#include "log.hpp"
#include "lowering.hpp"

namespace kez::compiler {

namespace {

template <class T>
using Result = tl::expected<T, CompileError>;

// Sender and receiver rows of one group; receivers[i] belongs to destinations[i], a pairing
// lower_group relies on when patching and appending.
struct PlannedRows {
  exchange::ExchangeRow sender{};
  std::vector<exchange::ExchangeRow> receivers;
};

// Rows of one group, shifted to `schedule_offset`. A lone receiver in the
// first slot gets the point-to-point plan; everything else is a multicast
// planned at the earliest start and shifted afterwards.
Result<PlannedRows> plan_group(const exchange::Topology& topology, const PendingGroup& group,
                               std::uint32_t words, std::uint32_t schedule_offset) {
  // Point-to-point only for a single destination at offset 0; in any later slot even one
  // destination goes through multicast, whose rows are shifted below.
  if (group.destinations.size() == 1 && schedule_offset == 0) {
    const auto plan = topology.point_to_point(group.source, group.destinations.front(), words);
    if (!plan) {
      return tl::unexpected(CompileError(plan.error()));
    }
    // The finished point receiver row needs the source's physical tile, so the logical source is
    // mapped through the topology first.
    const auto source_physical = topology.physical(group.source);
    if (!source_physical) {
      return tl::unexpected(CompileError(source_physical.error()));
    }
    auto receiver = exchange::finalize_point_receiver(plan->receiver, *source_physical);
    if (!receiver) {
      return tl::unexpected(CompileError(receiver.error()));
    }
    return PlannedRows{plan->sender, {*receiver}};
  }

  // Planned at start 0, then the sender and every receiver are shifted by the same offset, keeping
  // their timing relative to one another.
  auto plan = topology.multicast(group.source, group.destinations, words, 0);
  if (!plan) {
    return tl::unexpected(CompileError(plan.error()));
  }
  PlannedRows rows{plan->sender, std::move(plan->receivers)};
  if (auto shifted = exchange::offset_plan(rows.sender, schedule_offset); !shifted) {
    return tl::unexpected(CompileError(shifted.error()));
  }
  for (auto& receiver : rows.receivers) {
    if (auto shifted = exchange::offset_plan(receiver, schedule_offset); !shifted) {
      return tl::unexpected(CompileError(shifted.error()));
    }
  }
  return rows;
}

// Log helper: each row as a hex list, in receiver order.
log::Value row_list(const std::vector<exchange::ExchangeRow>& rows) {
  log::Value::List items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    items.push_back(log::hex_list(row));
  }
  return log::Value(std::move(items));
}

// Log helper: one [tile, hex words] pair per tile, in ascending tile order because the map is
// ordered.
log::Value tile_rows_field(const std::map<std::uint16_t, std::vector<std::uint32_t>>& tile_rows) {
  log::Value::List items;
  items.reserve(tile_rows.size());
  for (const auto& [tile, words] : tile_rows) {
    items.push_back(log::Value(log::Value::List{log::Value(tile), log::hex_list(words)}));
  }
  return log::Value(std::move(items));
}

// The phase's transfers as groups, and the groups of each slot in slot
// order.
struct PhaseSlots {
  std::vector<PendingGroup> groups;
  std::vector<std::vector<std::size_t>> slots;
};

Result<PhaseSlots> phase_slots(const AllocationIndex& index, std::size_t p,
                               std::span<const Transfer> transfers) {
  // Validation runs before grouping, so self, empty or duplicate transfers fail before any
  // colouring; slot ordering also needs the index to tell which tiles already hold data.
  if (auto valid = validate_transfers(transfers); !valid) {
    return tl::unexpected(valid.error());
  }
  PhaseSlots result{group_transfers(transfers), {}};
  const auto colours = colour_groups(result.groups);
  if (!colours) {
    return tl::unexpected(colours.error());
  }
  auto slots = order_slots(result.groups, *colours, index, p);
  if (!slots) {
    return tl::unexpected(slots.error());
  }
  result.slots = std::move(*slots);
  return result;
}

// What lowering one group leaves behind besides its rows in the builders.
struct GroupOutcome {
  std::uint32_t cycles = 0;  // the group's last event, on the phase's time line
  std::uint32_t words = 0;
  LoweredExchangeGroup group;
};

using Builders = std::map<std::uint16_t, exchange::PlanProgramBuilder>;

// One group planned at `schedule_offset`, patched with its real addresses
// and appended to its tiles' programs.
Result<GroupOutcome> lower_group(const exchange::Topology& topology, const AllocationIndex& index,
                                 std::size_t p, const PendingGroup& group,
                                 std::uint32_t schedule_offset, bool debug, Builders& builders) {
  // Sizes and addresses are resolved before planning, so a missing region fails the group before
  // any builder is touched.
  const auto words = exchange_word_count(group.tensor, group.bytes);
  if (!words) {
    return tl::unexpected(words.error());
  }
  const auto source_address = index.source_address(group.tensor, group.source, p);
  if (!source_address) {
    return tl::unexpected(source_address.error());
  }
  const auto destination_addresses =
      index.destination_addresses(group.tensor, group.destinations, p);
  if (!destination_addresses) {
    return tl::unexpected(destination_addresses.error());
  }

  auto rows = plan_group(topology, group, *words, schedule_offset);
  if (!rows) {
    return tl::unexpected(rows.error());
  }
  // The sender gets the source address; receiver r gets destination r's staging address, paired by
  // index.
  if (auto patched = exchange::patch_sender_address(rows->sender, *source_address); !patched) {
    return tl::unexpected(CompileError(patched.error()));
  }
  for (std::size_t r = 0; r < rows->receivers.size(); ++r) {
    auto patched =
        exchange::patch_receiver_address(rows->receivers[r], (*destination_addresses)[r]);
    if (!patched) {
      return tl::unexpected(CompileError(patched.error()));
    }
  }

  if (debug) {
    log.debug("lowered multicast rows",
              {{"source", group.source},
               {"destinations", log::list(group.destinations)},
               {"destination_addresses", log::hex_list(*destination_addresses)},
               {"sender", log::hex_list(rows->sender)},
               {"receivers", row_list(rows->receivers)}});
  }

  // builders[] creates a builder on first use, so each tile that sends or receives gets a program;
  // untouched tiles stay absent and later fall back to the idle row.
  if (auto appended = builders[group.source].append_scheduled_row(rows->sender); !appended) {
    return tl::unexpected(CompileError(appended.error()));
  }
  for (std::size_t r = 0; r < rows->receivers.size(); ++r) {
    auto appended = builders[group.destinations[r]].append_scheduled_row(rows->receivers[r]);
    if (!appended) {
      return tl::unexpected(CompileError(appended.error()));
    }
  }

  // The group's end is the latest event among its sender and all its receivers.
  auto group_cycles = exchange::plan_event_cycles(rows->sender);
  if (!group_cycles) {
    return tl::unexpected(CompileError(group_cycles.error()));
  }
  for (const auto& receiver : rows->receivers) {
    const auto cycles = exchange::plan_event_cycles(receiver);
    if (!cycles) {
      return tl::unexpected(CompileError(cycles.error()));
    }
    *group_cycles = std::max(*group_cycles, *cycles);
  }

  return GroupOutcome{*group_cycles, *words,
                      LoweredExchangeGroup{
                          .source_tile = group.source,
                          .destination_tiles = group.destinations,
                          .tensor = group.tensor,
                          .bytes = group.bytes,
                          .addressing = ExchangeAddressing::Absolute,
                          .sender = rows->sender,
                          .receivers = std::move(rows->receivers),
                      }};
}

// Every participating tile's program, closed at the phase's horizon.
Result<std::map<std::uint16_t, std::vector<std::uint32_t>>> compose_programs(Builders& builders,
                                                                             std::uint32_t horizon,
                                                                             bool debug) {
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  for (auto& [tile, builder] : builders) {
    // Every builder is closed at the same horizon, the phase's last event, so all programs span
    // the same time line.
    auto program = builder.finish(horizon);
    if (!program) {
      return tl::unexpected(CompileError(program.error()));
    }
    // The map iterates in ascending tile order, so each insert lands at the end and the hint is
    // exact.
    tile_rows.emplace_hint(tile_rows.end(), tile, std::move(*program));
  }
  if (debug) {
    log.debug("composed exchange programs",
              {{"horizon", horizon}, {"tile_rows", tile_rows_field(tile_rows)}});
  }
  return tile_rows;
}

Result<LoweredExchangePhase> lower_phase(const exchange::Topology& topology,
                                         const AllocationIndex& index, std::size_t p,
                                         std::span<const Transfer> transfers) {
  auto phase = phase_slots(index, p, transfers);
  if (!phase) {
    return tl::unexpected(phase.error());
  }

  const bool debug = log.enabled(log::Level::Debug);
  // Launches is 1 as soon as one slot exists.
  ExchangeCost cost{
      .estimated_cycles = 0, .payload_words = 0, .launches = phase->slots.empty() ? 0U : 1U};
  // Latest event cycle of all slots lowered so far; stays 0 until a slot ends after cycle 0.
  std::uint32_t horizon = 0;
  Builders builders;
  std::vector<LoweredExchangeGroup> lowered_groups;
  lowered_groups.reserve(phase->groups.size());

  for (const auto& slot : phase->slots) {
    // Each slot after the first starts one cycle after everything before it.
    std::uint32_t schedule_offset = 0;
    // Example: if the first slot's groups end at cycle 40, the next slot starts at 41; while
    // horizon is still 0 a slot starts at 0.
    if (horizon != 0) {
      // Fails at the uint32 maximum instead of wrapping the offset to 0.
      const auto next = base::checked_add<std::uint32_t>(horizon, 1);
      if (!next) {
        return tl::unexpected(CompileError::graph("exchange horizon overflow"));
      }
      schedule_offset = *next;
    }
    // Starting from the previous horizon keeps the horizon from ever moving back.
    std::uint32_t slot_horizon = horizon;
    for (const auto g : slot) {
      auto outcome =
          lower_group(topology, index, p, phase->groups[g], schedule_offset, debug, builders);
      if (!outcome) {
        return tl::unexpected(outcome.error());
      }
      slot_horizon = std::max(slot_horizon, outcome->cycles);
      // A multicast group adds its words once, not once per destination.
      cost.payload_words += outcome->words;
      lowered_groups.push_back(std::move(outcome->group));
    }
    horizon = slot_horizon;
  }

  cost.estimated_cycles = horizon;
  // Also runs with no groups; the builder map is then empty and so is tile_rows.
  auto tile_rows = compose_programs(builders, horizon, debug);
  if (!tile_rows) {
    return tl::unexpected(tile_rows.error());
  }
  LoweredExchangePhase lowered{.phase = p, .epochs = {}, .cost = cost};
  // A phase without groups gets no epoch; its empty tile_rows is dropped and only the cost
  // remains.
  if (!lowered_groups.empty()) {
    lowered.epochs.push_back(LoweredExchangeEpoch{
        .groups = std::move(lowered_groups), .tile_rows = std::move(*tile_rows), .cost = cost});
  }
  return lowered;
}

}  // namespace

// Returns a copy; a tile absent from tile_rows gets the idle row as its whole program.
std::vector<std::uint32_t> LoweredExchangeEpoch::row_for(std::uint16_t tile) const {
  const auto found = tile_rows.find(tile);
  if (found == tile_rows.end()) {
    return {kIdleExchangeRow.begin(), kIdleExchangeRow.end()};
  }
  return found->second;
}

Result<std::vector<LoweredExchangePhase>> lower_exchange_phases(const Schedule& schedule,
                                                                const exchange::Topology& topology,
                                                                const AllocationIndex& index) {
  // Logical tiles 0 .. tile_count - 1 must all exist in the topology; a larger topology is
  // accepted.
  if (topology.tile_count() < schedule.tile_count) {
    return tl::unexpected(CompileError::graph("exchange topology has too few tiles"));
  }

  std::vector<LoweredExchangePhase> lowered;
  std::uint64_t launches = 0;
  // Compute phases are skipped, but p stays the schedule's phase index, which the staging lookups
  // compare against.
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto* exchange_phase = schedule.phases[p].exchange();
    if (exchange_phase == nullptr) {
      continue;
    }
    auto phase = lower_phase(topology, index, p, exchange_phase->transfers);
    if (!phase) {
      return tl::unexpected(phase.error());
    }
    // Summed only for the log line: the number of phases with at least one slot.
    launches += phase->cost.launches;
    lowered.push_back(std::move(*phase));
  }

  log.info("lowered exchange schedule", {{"phases", lowered.size()}, {"launches", launches}});
  return lowered;
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(
    const exchange::Topology& topology) const {
  // The index is a temporary over this schedule's allocations; it lives until the end of the full
  // expression, so it outlives the call that uses it.
  return lower_exchange_phases(*this, topology, AllocationIndex(allocations));
}

}  // namespace kez::compiler

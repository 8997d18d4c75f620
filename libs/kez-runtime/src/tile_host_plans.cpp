/*
 * Places and writes one tile's host-transfer plan data in the plan region, starting at plan_end.
 * layout_tile_host_plans chooses the addresses. It places a shared idle program, one instruction
 * block and one packet block per distinct content (deduplicated through maps), then run tables for
 * runs of active phases, and finally the run state. write_static_host_plans regenerates each
 * phase's instructions and packet words and writes them, together with the run descriptors, at
 * those addresses. host_phase_instructions picks the program from whether this tile is the
 * transfer's target, its xreq tile, both or neither.
 */
#include <algorithm>
#include <map>

#include "kez/base/checked.hpp"
#include "kez/exchange/host_packets.hpp"
#include "kez/runtime/plan_bytes.hpp"
#include "kez/runtime/static_host_layout.hpp"

namespace kez::runtime {
namespace {

using Words = std::vector<std::uint32_t>;

tl::unexpected<Error> fail(const char* message) {
  return tl::unexpected(make_error(Error::Layout{}, message));
}

// The cursors below are checked rather than aligned with the invariant
// align_up: a plan_end near 4 GiB must fail with the message of the address
// being placed, not abort.
std::optional<std::uint32_t> aligned_start(std::uint32_t cursor, std::uint32_t alignment) {
  return base::align_up(cursor, alignment);
}

// `bytes` after start, within 32 bits.
std::optional<std::uint32_t> advance(std::uint32_t start, std::uint64_t bytes) {
  const auto end = base::checked_add<std::uint64_t>(start, bytes);
  return end ? base::checked_narrow<std::uint32_t>(*end) : std::nullopt;
}

// The target reads its headers at 0x50008 only when another tile sends its
// request bitmap; otherwise the phase's words start with that bitmap.
std::uint32_t packet_destination(std::uint16_t physical_tile, const StaticHostTransfer& transfer) {
  // Only a target that is not its own xreq tile gets the header address. Every other active case
  // copies its words to kHostPacketBase.
  const auto hierarchy = exchange::host_hierarchy(transfer.physical_tile);
  const bool target_only = physical_tile == transfer.physical_tile && hierarchy &&
                           hierarchy->xreq_physical_tile != physical_tile;
  return target_only ? kHostTargetPacketAddress : kHostPacketBase;
}

// Appends the run tables of the maximal runs of active phases in
// [first, last) to `plans`, advancing `cursor`.
tl::expected<void, Error> place_run_tables(std::uint16_t physical_tile,
                                           std::span<const StaticHostTransfer> transfers,
                                           std::size_t first, std::size_t last,
                                           std::uint32_t& cursor, TileHostPlans& plans) {
  std::size_t phase = first;
  while (phase < last) {
    if (!host_phase_is_active(physical_tile, transfers[phase])) {
      ++phase;
      continue;
    }
    // run_end stops at last even if later phases are active, so a run never crosses the bounds the
    // caller passes.
    std::size_t run_end = phase;
    while (run_end < last && host_phase_is_active(physical_tile, transfers[run_end])) {
      ++run_end;
    }
    const auto start = aligned_start(cursor, 4);
    if (!start) {
      return fail("static host run descriptor address overflow");
    }
    // A table holds kHostRunDescriptorWords words for each phase in the run. Its address is
    // recorded only against the run's first phase.
    const auto bytes = base::checked_mul<std::uint64_t>(std::uint64_t{kHostRunDescriptorWords} * 4,
                                                        run_end - phase);
    if (!bytes || *bytes > 0xFFFFFFFF) {
      return fail("static host run descriptor size overflow");
    }
    const auto next = advance(*start, *bytes);
    if (!next) {
      return fail("static host run descriptor address overflow");
    }
    plans.run_tables[phase] = *start;
    cursor = *next;
    phase = run_end;
  }
  return {};
}

}  // namespace

// A phase is active only on the transfer's target tile and on its xreq tile. A tile with no host
// hierarchy makes the phase inactive everywhere.
bool host_phase_is_active(std::uint16_t physical_tile, const StaticHostTransfer& transfer) {
  const auto hierarchy = exchange::host_hierarchy(transfer.physical_tile);
  return hierarchy && (physical_tile == transfer.physical_tile ||
                       physical_tile == hierarchy->xreq_physical_tile);
}

// Outputs are assembled with kHostCloseAddress as well; inputs get only the packet address.
tl::expected<exchange::TileToHostProgram, exchange::ExchangeError> host_target_program(
    const StaticHostTransfer& transfer, std::uint32_t packet_address) {
  if (transfer.direction == HostDirection::ToHost) {
    return exchange::assemble_tile_to_host_target_program(
        transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
        packet_address, kHostCloseAddress);
  }
  return exchange::assemble_host_to_tile_target_program(transfer.physical_tile,
                                                        transfer.tile_address, transfer.host_offset,
                                                        transfer.bytes, packet_address);
}

tl::expected<HostPhaseInstructions, exchange::ExchangeError> host_phase_instructions(
    std::uint16_t physical_tile, const StaticHostTransfer& transfer, std::uint32_t packet_base) {
  // The target's packet words start 8 bytes past packet_base. That matches the two bitmap words
  // prepended in the combined case, and an overflow is reported as a HostPacket error.
  const auto target_packets = base::checked_add<std::uint32_t>(packet_base, 8);
  if (!target_packets) {
    return tl::unexpected(exchange::ExchangeError{exchange::ExchangeError::HostPacket{}});
  }
  auto target = host_target_program(transfer, *target_packets);
  if (!target) {
    return tl::unexpected(target.error());
  }
  const auto hierarchy = exchange::host_hierarchy(transfer.physical_tile);
  if (!hierarchy) {
    return tl::unexpected(hierarchy.error());
  }
  const std::uint16_t target_tile = transfer.physical_tile;
  const std::uint16_t xreq_tile = hierarchy->xreq_physical_tile;

  // A tile that is both the target and its own xreq tile runs one combined program.
  if (xreq_tile == target_tile && physical_tile == target_tile) {
    auto instructions =
        exchange::wrap_combined_host_operation(target_tile, target->instructions, packet_base);
    if (!instructions) {
      return tl::unexpected(instructions.error());
    }
    // A tile that is its own xreq tile is in group 0 with lane bit 1 clear:
    // its request bit is bit 0 of the first bitmap word.
    Words packet_words{1, 0};
    packet_words.insert(packet_words.end(), target->packet_words.begin(),
                        target->packet_words.end());
    return HostPhaseInstructions{std::move(*instructions), std::move(packet_words)};
  }
  if (physical_tile == xreq_tile) {
    auto xreq = exchange::assemble_host_xreq_program(target_tile, packet_base);
    if (!xreq) {
      return tl::unexpected(xreq.error());
    }
    auto instructions = exchange::wrap_host_xreq_operation(physical_tile, xreq->instructions);
    if (!instructions) {
      return tl::unexpected(instructions.error());
    }
    return HostPhaseInstructions{std::move(*instructions), std::move(xreq->packet_words)};
  }
  // A tile not involved in the transfer gets the idle program and no packet words.
  if (physical_tile != target_tile) {
    return HostPhaseInstructions{Words(std::begin(kIdleHostProgram), std::end(kIdleHostProgram)),
                                 std::nullopt};
  }
  // This remaining case is the target tile whose xreq tile is another tile.
  auto instructions = exchange::wrap_host_target_operation(physical_tile, target->instructions);
  if (!instructions) {
    return tl::unexpected(instructions.error());
  }
  return HostPhaseInstructions{std::move(*instructions), std::move(target->packet_words)};
}

// addresses, packet_copies and run_tables each get one entry per transfer, in transfer order.
// Inactive phases point at the idle program and have no packet copy.
tl::expected<TileHostPlans, Error> layout_tile_host_plans(
    std::uint16_t physical_tile, std::uint32_t plan_end,
    std::span<const StaticHostTransfer> transfers, std::size_t input_count) {
  TileHostPlans plans;
  plans.addresses.reserve(transfers.size());
  plans.packet_copies.reserve(transfers.size());
  plans.run_tables.assign(transfers.size(), std::nullopt);

  // The idle program leads the host plans whenever there is a phase at all.
  std::uint32_t idle = 0;
  std::uint32_t cursor = plan_end;
  // With no transfers, no idle program is placed, and the run state starts at plan_end rounded to
  // 4 bytes.
  if (!transfers.empty()) {
    const auto idle_start = aligned_start(plan_end, 8);
    const auto idle_end = idle_start ? advance(*idle_start, sizeof kIdleHostProgram) : std::nullopt;
    if (!idle_end) {
      return fail("static host plan address overflow");
    }
    idle = *idle_start;
    cursor = *idle_end;
  }

  std::map<Words, std::uint32_t> programs;
  std::map<Words, std::uint32_t> packets;
  for (const auto& transfer : transfers) {
    if (!host_phase_is_active(physical_tile, transfer)) {
      plans.addresses.push_back(idle);
      plans.packet_copies.emplace_back(std::nullopt);
      continue;
    }
    // Packets are built against kHostPacketBase here and in write_static_host_plans, so the word
    // counts recorded now match what is written later.
    auto phase = host_phase_instructions(physical_tile, transfer, kHostPacketBase);
    if (!phase) {
      return tl::unexpected(error_from(phase.error()));
    }
    if (!phase->packet_words) {
      return fail("active host phase has no packet");
    }

    std::uint32_t address = 0;
    // Identical instruction sequences share one 8-byte-aligned block, so two phases producing the
    // same words reuse the first placement.
    if (const auto found = programs.find(phase->instructions); found != programs.end()) {
      address = found->second;
    } else {
      const auto start = aligned_start(cursor, 8);
      const auto next =
          start ? advance(*start, std::uint64_t{4} * phase->instructions.size()) : std::nullopt;
      if (!next) {
        return fail("static host plan address overflow");
      }
      address = *start;
      cursor = *next;
      programs.emplace(phase->instructions, address);
    }

    const Words& packet_words = *phase->packet_words;
    const auto word_count = base::checked_narrow<std::uint32_t>(packet_words.size());
    const auto packet_bytes =
        word_count ? base::checked_mul<std::uint32_t>(*word_count, 4) : std::nullopt;
    if (!packet_bytes) {
      return fail("host packet size overflow");
    }
    std::uint32_t source = 0;
    // Identical packet word lists likewise share one 4-byte-aligned block, found through the
    // packets map.
    if (const auto found = packets.find(packet_words); found != packets.end()) {
      source = found->second;
    } else {
      const auto start = aligned_start(cursor, 4);
      const auto next = start ? advance(*start, *packet_bytes) : std::nullopt;
      if (!next) {
        return fail("static host packet address overflow");
      }
      source = *start;
      cursor = *next;
      packets.emplace(packet_words, source);
    }

    plans.addresses.push_back(address);
    plans.packet_copies.emplace_back(
        HostPacketCopy{source, packet_destination(physical_tile, transfer), *word_count});
  }

  // Input and output phases run in separate host-run calls, so no run table
  // spans the boundary between them.
  const std::size_t inputs = std::min(input_count, transfers.size());
  if (auto placed = place_run_tables(physical_tile, transfers, 0, inputs, cursor, plans); !placed) {
    return tl::unexpected(placed.error());
  }
  if (auto placed =
          place_run_tables(physical_tile, transfers, inputs, transfers.size(), cursor, plans);
      !placed) {
    return tl::unexpected(placed.error());
  }

  // The run state comes last, 4-byte aligned, and plans.end is the first byte past it.
  const auto run_state = aligned_start(cursor, 4);
  const auto end = run_state ? advance(*run_state, kHostRunStateBytes) : std::nullopt;
  if (!end) {
    return fail("static host run state address overflow");
  }
  plans.run_state = *run_state;
  plans.end = *end;
  return plans;
}

// The layout must hold one plan address, one packet copy and one run-table slot per phase, and its
// addresses must come from layout_tile_host_plans for the same transfers.
tl::expected<void, Error> write_static_host_plans(std::uint16_t physical_tile,
                                                  const StaticHostPacketLayout& layout,
                                                  std::span<std::uint8_t> region) {
  const auto transfers = layout.transfers;
  const std::size_t phases = transfers.size();
  if (layout.plan_addresses.size() != phases || layout.packet_copies.size() != phases ||
      layout.run_tables.size() != phases) {
    return fail("static host plans do not cover every host phase");
  }

  // Every inactive phase shares one idle block, so only the first program without packet words is
  // written.
  bool idle_written = false;
  for (std::size_t phase = 0; phase < phases; ++phase) {
    const bool active = host_phase_is_active(physical_tile, transfers[phase]);
    if (!active && idle_written) {
      continue;
    }
    auto program = host_phase_instructions(physical_tile, transfers[phase], kHostPacketBase);
    if (!program) {
      return tl::unexpected(error_from(program.error()));
    }
    if (auto written = write_plan_bytes(region, layout.plan_addresses[phase],
                                        words_to_bytes(program->instructions));
        !written) {
      return written;
    }
    // A program without packet words is the idle one; writing it once marks the shared block as
    // done.
    if (!program->packet_words) {
      idle_written = true;
      continue;
    }
    const auto& copy = layout.packet_copies[phase];
    if (!copy) {
      return fail("active host phase has no packet copy");
    }
    // This rejects a regenerated packet whose length differs from the slot reserved at layout
    // time, before anything is written beyond that slot.
    if (copy->words != program->packet_words->size()) {
      return fail("host packet copy size changed after layout");
    }
    if (auto written =
            write_plan_bytes(region, copy->source, words_to_bytes(*program->packet_words));
        !written) {
      return written;
    }
  }

  // Each recorded table starts a run. Descriptors are gathered until a phase is inactive or
  // carries its own table, which happens where inputs give way to outputs.
  for (std::size_t first = 0; first < phases; ++first) {
    const auto table = layout.run_tables[first];
    if (!table) {
      continue;
    }
    Words descriptors;
    for (std::size_t phase = first;
         phase < phases && host_phase_is_active(physical_tile, transfers[phase]) &&
         (phase == first || !layout.run_tables[phase]);
         ++phase) {
      const auto& copy = layout.packet_copies[phase];
      if (!copy) {
        return fail("active host run has no packet copy");
      }
      const StaticHostTransfer& transfer = transfers[phase];
      // Staging fields are filled only on the target tile of a staged input; every other tile
      // writes zeros in those three words.
      const bool staged_here =
          physical_tile == transfer.physical_tile && transfer.copy_destination.has_value();
      // Each phase contributes seven words: plan address, copy destination, staging address, copy
      // length in 32-bit words, packet destination, packet source and packet word count.
      descriptors.insert(
          descriptors.end(),
          {layout.plan_addresses[phase], staged_here ? *transfer.copy_destination : 0,
           staged_here ? transfer.tile_address : 0, staged_here ? transfer.bytes / 4 : 0,
           copy->destination, copy->source, copy->words});
    }
    if (auto written = write_plan_bytes(region, *table, words_to_bytes(descriptors)); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace kez::runtime

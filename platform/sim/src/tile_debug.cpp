// A tile's debug window: the context states, run-break (which also holds a
// context at its start and against a resume) and resume, and single
// instructions executed through the interpreter in a context that is not
// running.

#include <fmt/format.h>

#include "card.hpp"
#include "sim_log.hpp"

namespace kez::sim {
namespace {

// Status after an instruction: bits 0..2 report a failure, bits 4..7 carry
// the exception code of a faulting instruction.
constexpr std::uint32_t kFailed = 0x1;
constexpr std::uint32_t kNoSuchContext = 0x2;
constexpr std::uint32_t kContextRunning = 0x4;
constexpr std::uint32_t kExecuting = 0x8;

std::uint32_t failure(std::uint32_t kind, isa::Exception exception) {
  return kind | (static_cast<std::uint32_t>(exception) << 4);
}

}  // namespace

std::uint32_t Card::tile_debug_load(const Tile& tile, std::uint32_t reg) const {
  switch (reg) {
    case reg::tdi::kContextState: {
      std::uint32_t states = 0;
      for (std::uint32_t c = 0; c < kContextCount; ++c) {
        states |= static_cast<std::uint32_t>(tile.contexts[c].state) << (2 * c);
      }
      return states;
    }
    case reg::tdi::kRunBreak:
      return tile.run_break;
    case reg::tdi::kContextSelect:
      return tile.context_select;
    case reg::tdi::kDebugData:
      return tile.debug_data;
    case reg::tdi::kStatus:
      return tile.debug_status;
    default:
      return registers_[(reg::kTileDebugBase + reg::kTileDebugStride * tile.physical) / 4 + reg];
  }
}

void Card::tile_debug_store(Tile& tile, std::uint32_t reg, std::uint32_t value) {
  switch (reg) {
    case reg::tdi::kContextState:
    case reg::tdi::kStatus:
      return;  // read-only
    case reg::tdi::kRunBreak:
      tile.run_break = value;
      if (faults_.unstoppable_tiles.contains(tile.physical)) {
        return;  // an injected fault: the contexts do not stop
      }
      for (std::uint32_t c = 0; c < kContextCount; ++c) {
        if ((value >> c & 1U) != 0 && tile.contexts[c].state == ContextState::Running) {
          tile.contexts[c].state = ContextState::Stopped;
        }
      }
      if (trace_) {
        trace_->host_changed(tile);
      }
      return;
    case reg::tdi::kResume: {
      bool resumed = false;
      for (std::uint32_t c = 0; c < kContextCount; ++c) {
        if ((value >> c & 1U) == 0 || tile.contexts[c].state != ContextState::Stopped) {
          continue;
        }
        // Run-break holds a context stopped until the host clears its bit.
        if ((tile.run_break >> c & 1U) != 0) {
          refuse(fmt::format("resume of context {} of tile {} while its run-break bit is set", c,
                             tile.physical));
          continue;
        }
        tile.contexts[c].state = ContextState::Running;
        resumed = true;
      }
      if (resumed) {
        if (trace_) {
          trace_->host_changed(tile);
        }
        engine_.run();
        after_run();
      }
      return;
    }
    case reg::tdi::kContextSelect:
      tile.context_select = value;
      return;
    case reg::tdi::kDebugData:
      tile.debug_data = value;
      return;
    case reg::tdi::kCommand:
      tile.execute_armed = value == reg::tdi::kExecute;
      return;
    case reg::tdi::kInstruction:
      execute_debug_instruction(tile, value);
      return;
    default:
      registers_[(reg::kTileDebugBase + reg::kTileDebugStride * tile.physical) / 4 + reg] = value;
      return;
  }
}

void Card::execute_debug_instruction(Tile& tile, std::uint32_t instruction) {
  const bool armed = tile.execute_armed;
  tile.execute_armed = false;
  if (!armed) {
    refuse("tile-debug instruction written without the execute command");
    tile.debug_status = failure(kFailed, isa::Exception::None);
    return;
  }
  if (tile.context_select >= kContextCount) {
    refuse("tile-debug instruction for a context the tile does not have");
    tile.debug_status = failure(kNoSuchContext, isa::Exception::None);
    return;
  }
  Context& context = tile.contexts[tile.context_select];
  if (context.state == ContextState::Running) {
    refuse("tile-debug instruction for a running context");
    tile.debug_status = failure(kContextRunning, isa::Exception::None);
    return;
  }
  if (faults_.busy_debug_tiles.contains(tile.physical)) {
    tile.debug_status = kExecuting;  // an injected fault: the instruction never finishes
    return;
  }
  if (faults_.failing_debug_tiles.contains(tile.physical)) {
    sim_log.debug("tile-debug instruction failed by an injected fault", {{"tile", tile.physical}});
    tile.debug_status = failure(kFailed, isa::Exception::MemoryError);
    return;
  }
  ContextView view(tile, context);
  const auto outcome = isa::execute(view, instruction);
  switch (outcome.kind) {
    case isa::OutcomeKind::Continue:
      tile.debug_status = 0;
      return;
    case isa::OutcomeKind::Fault:
      tile.debug_status = failure(kFailed, outcome.exception);
      return;
    default:
      // Control transfers to the rest of the tile do not happen from here.
      refuse("tile-debug instruction that needs the running tile");
      tile.debug_status = failure(kFailed, isa::Exception::InvalidInstruction);
      return;
  }
}

}  // namespace kez::sim

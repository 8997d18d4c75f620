/*
 * Runs the loaded tiles as a discrete-event simulation on per-tile exchange cycles. start and
 * release_external_sync reset or unblock tiles and call run, which queues an Execute event for
 * each runnable tile and settles. drain pops events earliest first: it executes tiles until they
 * block, time an exchange step or stop, and it delivers switches, captures and host traffic.
 * Whenever every loaded tile has arrived past the last completed barrier, release_barrier ends the
 * interval, resets the ports and requeues the waiting tiles. An activation budget and per-tile
 * limits mark tiles that never block as running forever.
 */
#include "engine.hpp"

#include "fabric_timing.hpp"
#include "sim_log.hpp"

namespace kez::sim {
namespace {

using isa::Exception;
using isa::Op;
using isa::OutcomeKind;

// Instructions the tiles may execute in one activation of the card (one
// host access that lets them run) before those still running are taken to
// run forever: a tile that never blocks must not hang the host's accesses.
constexpr std::uint64_t kActivationBudget = std::uint64_t{1} << 28;
// Instructions one tile may run without blocking or timing an exchange step.
constexpr std::uint32_t kSliceLimit = std::uint32_t{1} << 22;
// Exchange cycles a tile may run without reaching a barrier: twenty times
// the longest interval a schedule of 4148-word transfers in forty slots needs.
constexpr std::int64_t kIntervalCycleLimit = std::int64_t{1} << 22;

// `sync` selectors that arrive at the global barrier: 1 and 3 between
// compute and exchange, 7 and 15 around the host path (15 for an xreq tile).
bool is_barrier(std::uint32_t selector) {
  return selector == 1 || selector == 3 || selector == 7 || selector == 15;
}
constexpr std::uint32_t kHostWait = 0;  // `sync 0`: wait for the host completions
constexpr std::uint32_t kXreqEntry = 15;

// Special registers a tile has besides the read-only program counter and
// status: debug data, the host multiplexer, the worker synchronisation
// registers and the host completion count.
bool is_special_register(std::uint32_t selector) {
  // A put to any other selector stops the tile in check_special_write.
  return selector == isa::kSpecialDebugData || selector == 0xA0 || selector == 0xA4 ||
         selector == 0xA6 || selector == 0xA7;
}

// Top five bits of a send-off; bit 20 of it is fixed at 0.
constexpr std::uint32_t kSendOffPrefix = 0x70000000;

bool is_timed(Op op) {
  // These ops advance the tile's exchange clock and are handled by timed, never by the
  // interpreter.
  return op == Op::Delay || op == Op::DelayPic || op == Op::DelayXpic || op == Op::Send ||
         op == Op::SendOff;
}

}  // namespace

// The comparison is reversed: an event is less when it comes later, so a max-first priority queue
// pops the earliest cycle first. Ties go to the lower kind, then the lower tile, then the lower
// sequence, which keeps same-cycle events from one tile in push order.
bool Engine::Event::operator<(const Event& other) const {
  if (cycle != other.cycle) {
    return cycle > other.cycle;
  }
  if (kind != other.kind) {
    return kind > other.kind;
  }
  if (tile != other.tile) {
    return tile > other.tile;
  }
  return sequence > other.sequence;
}

Engine::Engine(std::vector<Tile>& tiles, const Faults& faults, const HostAttachments& host)
    : tiles_(tiles),
      faults_(faults),
      host_(host),
      ports_(tiles.size()),
      host_ports_(tiles.size()),
      captured_(tiles.size(), 0) {}

void Engine::push(std::int64_t cycle, EventKind kind, std::uint16_t tile, std::uint32_t value,
                  std::uint32_t window) {
  // sequence_ grows on every push, so no two events compare equal.
  queue_.push(Event{cycle, kind, tile, sequence_++, value, window});
}

void Engine::start(std::uint32_t entry) {
  // Only loaded tiles restart. Each gets a fresh supervisor context at entry and loses any wait,
  // barrier arrivals, host connection and completion count from a previous run. Ports, host ports,
  // the barrier count and the capture windows are cleared as well, so arrivals and
  // barriers_completed_ both start at 0.
  for (auto& tile : tiles_) {
    if (!tile.loaded) {
      continue;
    }
    auto& supervisor = tile.supervisor();
    supervisor = Context{};
    supervisor.pc = entry;
    // A supervisor whose run-break bit is set starts stopped, as if broken at once.
    supervisor.state = (tile.run_break & 1U) != 0 ? ContextState::Stopped : ContextState::Running;
    tile.wait = Wait::None;
    tile.arrivals = 0;
    tile.host_connected = false;
    tile.host_completions = 0;
    tile.xreq_next = false;
  }
  for (auto& port : ports_) {
    port.reset();
  }
  reset_host_ports();
  barriers_completed_ = 0;
  windows_.clear();
  sim_log.debug("starting loaded tiles", {{"entry", kez::log::Hex{entry}}});
  run();
}

void Engine::release_external_sync() {
  std::uint32_t released = 0;
  for (auto& tile : tiles_) {
    // Only tiles parked by an external sync are freed; tiles blocked on a barrier or on the host
    // stay blocked.
    if (tile.loaded && tile.wait == Wait::ExternalSync) {
      tile.wait = Wait::None;
      ++released;
    }
  }
  sim_log.debug("external sync released", {{"tiles", released}});
  run();
}

void Engine::run() {
  budget_ = kActivationBudget;
  // Sampled once per activation, so per-barrier trace logging costs nothing when it is disabled.
  trace_ = sim_log.enabled(kez::log::Level::Trace);
  std::optional<std::int64_t> first;
  for (auto& tile : tiles_) {
    if (tile.runnable()) {
      const std::int64_t cycle = ports_[tile.physical].cycle;
      // first tracks the earliest start cycle of any runnable tile, for the recorder, and is 0 if
      // none runs.
      first = std::min(first.value_or(cycle), cycle);
      push(cycle, EventKind::Execute, tile.physical);
    }
  }
  if (recorder_ != nullptr) {
    recorder_->begin_activation(first.value_or(0));
  }
  settle();
  if (recorder_ != nullptr) {
    recorder_->end_activation();
  }
}

std::optional<std::string> Engine::finish_trace() {
  if (recorder_ == nullptr) {
    return std::nullopt;
  }
  return recorder_->finish(windows_);
}

bool Engine::all_at_external_sync() const {
  bool any = false;
  for (const auto& tile : tiles_) {
    if (!tile.loaded) {
      continue;
    }
    if (tile.wait != Wait::ExternalSync || tile.supervisor().state == ContextState::Exception) {
      return false;
    }
    any = true;
  }
  return any;
}

void Engine::settle() {
  while (true) {
    // Each released barrier requeues tiles, so draining and checking repeat until a barrier stays
    // incomplete.
    drain();
    if (!barrier_complete()) {
      return;
    }
    release_barrier();
  }
}

void Engine::drain() {
  while (!queue_.empty()) {
    const Event event = queue_.top();
    queue_.pop();
    switch (event.kind) {
      case EventKind::Execute: {
        Tile& tile = tiles_[event.tile];
        // An event is acted on only if the tile is still runnable and its port clock still equals
        // the event's cycle; otherwise the event is stale and skipped.
        if (tile.runnable() && ports_[event.tile].cycle == event.cycle) {
          execute(tile);
        }
        break;
      }
      case EventKind::Switch:
        switch_multiplexer(event.tile, event.value, event.cycle);
        break;
      case EventKind::Arrival:
        capture(event.window, event.cycle, event.value);
        break;
      case EventKind::HostDelivery:
        deliver_host(event.tile, event.value, event.window, event.cycle);
        break;
      case EventKind::Emission:
        emit(event.tile, event.cycle);
        break;
    }
  }
}

bool Engine::barrier_complete() const {
  bool any = false;
  for (const auto& tile : tiles_) {
    if (!tile.loaded) {
      continue;
    }
    // The barrier is complete only once every loaded tile has arrived more times than barriers
    // have completed: with barriers_completed_ at 2, each tile needs arrivals of 3. A supervisor
    // in an exception blocks it for good, and a card with no loaded tiles never completes one.
    if (tile.arrivals <= barriers_completed_ ||
        tile.supervisor().state == ContextState::Exception) {
      return false;
    }
    any = true;
  }
  return any;
}

void Engine::release_barrier() {
  ++barriers_completed_;
  // The barrier completes when the last tile arrives.
  std::int64_t end = 0;
  for (const auto& tile : tiles_) {
    if (tile.loaded) {
      // end is the largest port clock among the loaded tiles, which is the cycle of the last
      // arrival.
      end = std::max(end, ports_[tile.physical].cycle);
    }
  }
  // Words captured in the interval but never given a receive pointer are lost:
  // the receiver stops on an exchange error.
  for (auto& tile : tiles_) {
    auto& port = ports_[tile.physical];
    if (tile.loaded && !port.held.empty()) {
      if (recorder_ != nullptr) {
        recorder_->lost_waiting(tile.physical, CaptureOutcome::NoPointer);
      }
      stop(tile, 0, Exception::ExchangeError,
           "captured words without a receive pointer at the barrier", end);
    }
  }
  check_host_interval(end);
  // Tiles that arrived through sans without waiting count in arrivals but are not released, since
  // they are not in Wait::Barrier.
  const auto released_here = [this](const Tile& tile) {
    return tile.loaded && tile.wait == Wait::Barrier && tile.arrivals == barriers_completed_;
  };
  if (recorder_ != nullptr) {
    std::uint32_t arrived = 0;
    for (const auto& tile : tiles_) {
      arrived += released_here(tile) ? 1 : 0;
    }
    recorder_->barrier_released(arrived, windows_);
  }
  for (auto& port : ports_) {
    port.reset();
  }
  reset_host_ports();
  windows_.clear();
  std::uint32_t released = 0;
  for (auto& tile : tiles_) {
    if (released_here(tile)) {
      tile.wait = Wait::None;
      ++released;
      if (tile.runnable()) {
        push(0, EventKind::Execute, tile.physical);
      }
    }
  }
  if (trace_) {
    sim_log.trace("global barrier released", {{"tiles", released}});
  }
}

void Engine::stop(Tile& tile, std::uint32_t context, Exception exception, std::string_view cause,
                  std::optional<std::int64_t> cycle) {
  auto& stopped = tile.contexts[context];
  stopped.state = ContextState::Exception;
  // The exception code goes in status bits 4 to 7: status 0x12 with exception 3 becomes 0x32.
  stopped.status = (stopped.status & ~0xF0U) | (static_cast<std::uint32_t>(exception) << 4);
  // Only a supervisor stop clears the tile's wait; a stopped worker leaves it blocked.
  if (context == 0) {
    tile.wait = Wait::None;
  }
  if (recorder_ != nullptr) {
    recorder_->stopped(tile, context, cause, cycle.value_or(ports_[tile.physical].cycle));
  }
  sim_log.debug("tile context stopped on an exception",
                {{"tile", tile.physical},
                 {"context", context},
                 {"cycle", cycle.value_or(ports_[tile.physical].cycle)},
                 {"pc", kez::log::Hex{stopped.pc}},
                 {"exception", isa::exception_name(exception)},
                 {"cause", cause}});
}

void Engine::execute(Tile& tile) {
  // The recorder sees the tile's state and clock before and after each run slice.
  if (recorder_ == nullptr) {
    execute_steps(tile);
    return;
  }
  recorder_->changed(tile, ports_[tile.physical].cycle);
  execute_steps(tile);
  recorder_->changed(tile, ports_[tile.physical].cycle);
}

void Engine::execute_steps(Tile& tile) {
  auto& supervisor = tile.supervisor();
  ContextView view(tile, supervisor);
  for (std::uint32_t executed = 0;; ++executed) {
    // A tile is taken to run forever after kSliceLimit instructions in one slice, or when the
    // activation budget is spent, whichever comes first. It is not stopped and keeps its pc.
    if (executed == kSliceLimit || budget_ == 0) {
      tile.wait = Wait::Forever;
      sim_log.debug("tile runs without blocking past the card's budget; taken to run forever",
                    {{"tile", tile.physical}, {"pc", kez::log::Hex{supervisor.pc}}});
      return;
    }
    --budget_;
    const std::uint32_t pc = supervisor.pc;
    // contains_word is checked first, so the load below is dereferenced only for an address inside
    // tile memory.
    if (!TileMemory::contains_word(pc)) {
      stop(tile, 0, Exception::InvalidProgramCounter, "program counter outside tile memory");
      return;
    }
    const std::uint32_t word = *tile.memory.load(pc);
    const auto& decoded = decode_cache_.decode(word);
    if (!decoded) {
      // A word with the send-off top bits that fails to decode is reported as an exchange
      // configuration error rather than an invalid instruction.
      if ((word & 0xF8000000U) == kSendOffPrefix) {
        stop(tile, 0, Exception::InvalidExchangeConfiguration, "send-off with bit 20 set");
        return;
      }
      stop(tile, 0, Exception::InvalidInstruction, "word does not decode");
      return;
    }
    ++instructions_;
    const isa::Instruction& instruction = *decoded;
    // put is vetted before the interpreter runs it; a refused write has already stopped the tile.
    if (instruction.op == Op::Put && !check_special_write(tile, instruction)) {
      return;
    }
    // `sans` with a selector arrives at the barrier without waiting for it.
    if (instruction.op == Op::Sans && instruction.values[0] != 0) {
      // The pc moves past the sans first; with no injected fault the tile keeps running in the
      // same slice.
      supervisor.pc += 4;
      arrive_at_barrier(tile, false);
      if (tile.wait != Wait::None) {
        return;
      }
      continue;
    }
    // Delays and sends occupy exchange cycles; the fabric times them.
    if (is_timed(instruction.op)) {
      timed(tile, instruction, isa::advance_cycles(instruction));
      return;
    }
    const auto outcome = isa::execute(view, instruction);
    switch (outcome.kind) {
      case OutcomeKind::Continue:
        supervisor.pc = outcome.next_pc;
        continue;
      case OutcomeKind::Sync:
        // sync 0 returns only when wait_for_host blocks the tile; otherwise execution continues in
        // this slice.
        if (outcome.code == kHostWait) {
          supervisor.pc = outcome.next_pc;
          if (wait_for_host(tile)) {
            return;
          }
          continue;
        }
        if (!is_barrier(outcome.code)) {
          stop(tile, 0, Exception::InvalidExchangeConfiguration,
               "sync selector names no barrier and not the host path");
          return;
        }
        supervisor.pc = outcome.next_pc;
        // Records whether this arrival was sync 15, the selector for an xreq tile.
        tile.xreq_next = outcome.code == kXreqEntry;
        arrive_at_barrier(tile, true);
        return;
      case OutcomeKind::ExternalSync:
        supervisor.pc = outcome.next_pc;
        tile.wait = Wait::ExternalSync;
        return;
      case OutcomeKind::Trap:
        trap(tile, outcome.code);
        return;
      case OutcomeKind::Fault:
        stop(tile, 0, outcome.exception, "instruction fault");
        return;
      case OutcomeKind::Exchange:
        // Exchange instructions are timed above and never reach here.
        stop(tile, 0, Exception::InvalidInstruction, "untimed exchange instruction");
        return;
    }
  }
}

void Engine::arrive_at_barrier(Tile& tile, bool waits) {
  auto& port = ports_[tile.physical];
  if (waits) {
    port.synced_at = port.cycle;
  }
  // Injected worker exceptions fire only at a tile's first arrival of the run. arrivals stays 0
  // and the supervisor waits forever, so no later barrier can complete.
  if (tile.arrivals == 0) {
    if (const auto fault = faults_.worker_exceptions.find(tile.physical);
        fault != faults_.worker_exceptions.end()) {
      auto& worker = tile.contexts[1];
      worker.pc = tile.supervisor().pc;
      stop(tile, 1, static_cast<Exception>(fault->second), "injected worker exception");
      // The supervisor waits for its worker at the barrier, for ever.
      tile.wait = Wait::Forever;
      return;
    }
  }
  ++tile.arrivals;
  if (waits) {
    tile.wait = Wait::Barrier;
  }
}

bool Engine::check_special_write(Tile& tile, const isa::Instruction& instruction) {
  const auto selector = static_cast<std::uint32_t>(instruction.values[0]);
  if (selector == isa::kSpecialProgramCounter || selector == isa::kSpecialStatus) {
    return true;  // read only: the interpreter refuses the write
  }
  if (!is_special_register(selector)) {
    stop(tile, 0, Exception::InvalidExchangeConfiguration,
         "write to a special register the tile does not have");
    return false;
  }
  if (selector == kSpecialHostMultiplexer) {
    // 0x600 + x connects through xreq tile x, which must be the tile's own.
    const std::uint32_t value =
        tile.supervisor().m[static_cast<std::size_t>(instruction.values[1]) & 15U];
    if (value == kHostDisconnected) {
      tile.host_connected = false;
    } else if (value == kHostConnected + (tile.physical & kXreqMask)) {
      tile.host_connected = true;
    } else {
      stop(tile, 0, Exception::InvalidExchangeConfiguration,
           "host multiplexer value is neither 0x640 nor 0x600 plus the tile's xreq tile");
      return false;
    }
  }
  return true;
}

void Engine::trap(Tile& tile, std::uint32_t code) {
  // A nonzero trap stops the supervisor with the low four bits as its exception; trap 0 marks
  // completion.
  if (code != 0) {
    stop(tile, 0, static_cast<Exception>(code & 0xF), "trap");
    return;
  }
  if (faults_.hung_supervisors.contains(tile.physical)) {
    tile.wait = Wait::Forever;
    sim_log.debug("completion trap ignored by an injected fault", {{"tile", tile.physical}});
    return;
  }
  auto& supervisor = tile.supervisor();
  // Completion is an Exception state with the exception field cleared, which sets it apart from
  // stops that set bits 4 to 7.
  supervisor.state = ContextState::Exception;
  supervisor.status &= ~0xF0U;
  sim_log.debug("tile reached its completion trap",
                {{"tile", tile.physical}, {"pc", kez::log::Hex{supervisor.pc}}});
}

void Engine::timed(Tile& tile, const isa::Instruction& instruction, std::uint32_t advance) {
  auto& port = ports_[tile.physical];
  const auto value = [&](std::size_t i) {
    return static_cast<std::uint32_t>(instruction.values[i]);
  };
  // Checked before the step: a step that would carry the clock past kIntervalCycleLimit without a
  // barrier parks the tile instead.
  if (port.cycle + advance > kIntervalCycleLimit) {
    tile.wait = Wait::Forever;
    sim_log.debug(
        "tile runs its exchange clock past the card's limit without a barrier; taken "
        "to run forever",
        {{"tile", tile.physical},
         {"cycle", port.cycle},
         {"pc", kez::log::Hex{tile.supervisor().pc}}});
    return;
  }
  switch (instruction.op) {
    case Op::DelayPic: {
      const std::uint32_t bits = value(2) & kReceivePointerBits;
      // Both receive bits or neither: with bits 14 and 16 both set or both clear, set_pointer is
      // applied, while one bit alone stops the tile.
      if (bits != 0 && bits != kReceivePointerBits) {
        stop(tile, 0, Exception::InvalidExchangeConfiguration,
             "PIC delay with only one of its two receive bits (14 and 16)");
        return;
      }
      set_pointer(tile, value(2));
      break;
    }
    case Op::DelayXpic:
      if (value(2) >= kTileCount && value(2) != kSelectNone) {
        stop(tile, 0, Exception::InvalidExchangeConfiguration,
             "XPIC value is neither a tile of the card nor 0x640");
        return;
      }
      // The switch lands on the delay's last cycle. At cycle 100 with an advance of 5, it lands at
      // 104 and the next instruction runs at 105.
      push(port.cycle + advance - 1, EventKind::Switch, tile.physical, value(2));
      break;
    case Op::Send:
      // When begin_send refuses, the pc and clock are left unadvanced.
      if (!begin_send(tile, value(2), value(0) + 1, value(1), false)) {
        return;
      }
      break;
    case Op::SendOff:
      if (!begin_send(tile, 0, value(0) + 1, value(1), true)) {
        return;
      }
      break;
    default:
      break;
  }
  // A step that stopped the tile leaves its pc and clock where they were.
  if (tile.supervisor().state != ContextState::Running) {
    return;
  }
  tile.supervisor().pc += 4;
  port.cycle += advance;
  // The tile resumes in a later Execute event at its new clock, which lets other tiles' events up
  // to that cycle run first.
  push(port.cycle, EventKind::Execute, tile.physical);
}

}  // namespace kez::sim

/*
 * Implements the simulated card's register space and virtual clock. Every host load or store first
 * advances the clock by one access cost, which performs any deferred device actions that have
 * fallen due. The access is then dispatched by offset to a tile-debug window, an absent window, an
 * autoloader or HSP handler, or plain register storage. Deferred actions wait in pending_, sorted
 * by due time, so the effect of a write appears only after the handshake latency.
 */
#include "card.hpp"

#include <algorithm>

#include "fabric_timing.hpp"
#include "sim_log.hpp"

namespace kez::sim {

// Holds one zeroed word per four bytes of configuration space. tiles_ takes its memory from
// pages_, which is declared before it so it already exists here.
Card::Card(Faults faults, std::optional<TraceRequest> trace)
    : faults_(std::move(faults)),
      registers_(reg::kSpaceBytes / 4, 0),
      tiles_(make_tiles(pages_, kTileCount)),
      engine_(tiles_, faults_, attachments_) {
  // Registers with a reset value of their own; every other one powers up 0.
  word(reg::kCcsr) = reg::kCcsrPowerUp;
  for (std::uint32_t i = 0; i < reg::kExchangeBlocks; ++i) {
    word(reg::exchange_block(i)) = reg::kExchangeBlockParked;
  }
  for (std::uint32_t i = 0; i < kTileCount; ++i) {
    tiles_[i].drop_stores = faults_.dropped_stores.contains(static_cast<std::uint16_t>(i));
  }
  if (trace) {
    trace_ = std::make_unique<Trace>(std::move(trace->path), std::move(trace->tiles), clock_);
    engine_.set_trace(trace_.get());
  }
}

// finish_trace already logs any failure, so its result is dropped here.
Card::~Card() { static_cast<void>(finish_trace()); }

std::optional<std::string> Card::finish_trace() {
  // Idempotent: later calls, and cards without a trace, return the saved error (empty if none)
  // without writing again.
  if (!trace_ || trace_finished_) {
    return trace_error_;
  }
  trace_finished_ = true;
  trace_error_ = engine_.finish_trace();
  if (trace_error_) {
    sim_log.emit(kez::log::Level::Warn, "simulated card trace not written",
                 {{"path", trace_->path()}, {"reason", *trace_error_}});
  }
  return trace_error_;
}

void Card::refuse(std::string_view mistake) const {
  sim_log.debug("host protocol violation refused", {{"mistake", mistake}});
}

void Card::advance(Clock::duration duration) {
  // A zero or negative duration leaves the clock alone but still performs actions already due.
  if (duration > Clock::duration::zero()) {
    clock_ += duration;
  }
  // An action may defer another; each is taken from the front when due.
  while (!pending_.empty() && pending_.front().due <= clock_) {
    // The action is copied and erased before perform runs, since perform may call defer and insert
    // into pending_. Anything deferred now is due a handshake latency later, so this loop still
    // ends.
    const Action action = pending_.front();
    pending_.erase(pending_.begin());
    perform(action);
  }
}

void Card::defer(Deferred kind, std::uint32_t value, std::uint32_t descriptor) {
  const Action action{clock_ + kHandshakeLatency, kind, value, descriptor};
  // upper_bound keeps actions with equal due times in the order they were deferred, so two writes
  // in the same instant act first-written first.
  const auto at =
      std::upper_bound(pending_.begin(), pending_.end(), action.due,
                       [](Clock::time_point due, const Action& other) { return due < other.due; });
  pending_.insert(at, action);
}

void Card::perform(const Action& action) {
  switch (action.kind) {
    case Deferred::MarkOffer:
      mark_consumed(action.value);
      return;
    case Deferred::AutoloaderCommand:
      autoloader_command(action.value, action.descriptor);
      return;
    case Deferred::ExternalRelease:
      external_release();
      return;
  }
}

void Card::sleep(Clock::duration duration) { advance(duration); }

std::optional<std::uint16_t> Card::window_tile(std::uint32_t offset) const {
  if (offset < reg::kTileDebugBase) {
    return std::nullopt;
  }
  // Example: offset kTileDebugBase + 2 * stride + 8 gives tile 2, and callers take register 8 / 4
  // = 2 within its window.
  const std::uint32_t tile = (offset - reg::kTileDebugBase) / reg::kTileDebugStride;
  if (tile >= kTileCount) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(tile);
}

bool Card::absent_window(std::uint32_t offset) {
  // Covers offsets beyond the last real tile's window up to the end of the space, where windows of
  // further tiles would lie.
  return offset >= reg::kTileDebugBase + reg::kTileDebugStride * kTileCount &&
         offset < reg::kSpaceBytes;
}

void Card::absent_tile_touched(std::uint32_t offset) {
  const std::uint32_t tile = (offset - reg::kTileDebugBase) / reg::kTileDebugStride;
  // The set insert reports true only the first time, so each absent tile is logged once.
  if (absent_tiles_named_.insert(tile).second) {
    sim_log.debug("tile-debug access to a tile the card does not have", {{"tile", tile}});
  }
}

std::uint32_t Card::register_value(std::uint32_t offset) const {
  if (offset % 4 != 0 || offset >= reg::kSpaceBytes) {
    return 0;
  }
  if (const auto tile = window_tile(offset)) {
    return tile_debug_load(tiles_[*tile], (offset % reg::kTileDebugStride) / 4);
  }
  if (absent_window(offset)) {
    return 0xFFFFFFFF;  // nothing answers: the bus reads all ones
  }
  if (offset == reg::kAutoloaderControl) {
    const bool busy = autoloader_busy_ || faults_.autoloader_busy;
    // The stored busy bit is ignored. The bit reads set while a command is in progress or while
    // the busy fault is injected.
    return (registers_[offset / 4] & ~reg::kAutoloaderBusy) | (busy ? reg::kAutoloaderBusy : 0);
  }
  return registers_[offset / 4];
}

std::uint32_t Card::load(std::uint32_t offset) {
  // Advancing first lets an action that fell due by this access take effect before the value is
  // read.
  advance(kAccessCost);
  if (offset % 4 != 0 || offset >= reg::kSpaceBytes) {
    refuse("register read outside the configuration space or unaligned");
    return 0xFFFFFFFF;  // what a failed bus read returns
  }
  if (absent_window(offset)) {
    absent_tile_touched(offset);
  }
  // Reading has no side effect on the card.
  return register_value(offset);
}

void Card::store(std::uint32_t offset, std::uint32_t value) {
  advance(kAccessCost);
  if (offset % 4 != 0 || offset >= reg::kSpaceBytes) {
    refuse("register write outside the configuration space or unaligned");
    return;
  }
  // Tile windows take the write before any named register. The default stores the raw word, which
  // a later load of most offsets returns.
  if (const auto tile = window_tile(offset)) {
    tile_debug_store(tiles_[*tile], (offset % reg::kTileDebugStride) / 4, value);
    return;
  }
  if (absent_window(offset)) {
    absent_tile_touched(offset);
    return;  // no tile takes the write
  }
  switch (offset) {
    case reg::kAutoloaderData:
    case reg::kAutoloaderDescriptor:
    case reg::kAutoloaderControl:
      autoloader_written(offset, value);
      return;
    case reg::kHspMark:
      mark_written(value);
      return;
    case reg::kHspExternalSync:
      external_sync_written(value);
      return;
    default:
      word(offset) = value;
      return;
  }
}

}  // namespace kez::sim

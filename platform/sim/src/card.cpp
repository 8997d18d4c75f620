#include "card.hpp"

#include "fabric_timing.hpp"
#include "sim_log.hpp"

namespace kez::sim {

Card::Card(Faults faults, std::optional<TraceRequest> trace)
    : faults_(std::move(faults)),
      registers_(reg::kSpaceBytes / 4, 0),
      tiles_(kTileCount),
      engine_(tiles_, faults_) {
  for (std::uint32_t i = 0; i < kTileCount; ++i) {
    tiles_[i].physical = static_cast<std::uint16_t>(i);
    tiles_[i].drop_stores = faults_.dropped_stores.contains(static_cast<std::uint16_t>(i));
  }
  if (trace) {
    trace_ = std::make_unique<Trace>(std::move(trace->path), std::move(trace->tiles), clock_);
    engine_.set_trace(trace_.get());
  }
}

Card::~Card() { static_cast<void>(finish_trace()); }

std::optional<std::string> Card::finish_trace() {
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

void Card::sleep(Clock::duration duration) {
  if (duration > Clock::duration::zero()) {
    clock_ += duration;
  }
}

std::optional<std::uint16_t> Card::window_tile(std::uint32_t offset) const {
  if (offset < reg::kTileDebugBase) {
    return std::nullopt;
  }
  const std::uint32_t tile = (offset - reg::kTileDebugBase) / reg::kTileDebugStride;
  if (tile >= kTileCount) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(tile);
}

std::uint32_t Card::register_value(std::uint32_t offset) const {
  if (offset % 4 != 0 || offset >= reg::kSpaceBytes) {
    return 0;
  }
  if (const auto tile = window_tile(offset)) {
    return tile_debug_load(tiles_[*tile], (offset % reg::kTileDebugStride) / 4);
  }
  if (offset == reg::kAutoloaderControl) {
    return (registers_[offset / 4] & ~reg::kAutoloaderBusy) |
           (faults_.autoloader_busy ? reg::kAutoloaderBusy : 0);
  }
  return registers_[offset / 4];
}

std::uint32_t Card::load(std::uint32_t offset) {
  clock_ += kAccessCost;
  if (offset % 4 != 0 || offset >= reg::kSpaceBytes) {
    refuse("register read outside the configuration space or unaligned");
    return 0xFFFFFFFF;  // what a failed bus read returns
  }
  // Reading has no side effect on the card; each autoloader request
  // completes at once, so its busy bit reads clear.
  return register_value(offset);
}

void Card::store(std::uint32_t offset, std::uint32_t value) {
  clock_ += kAccessCost;
  if (offset % 4 != 0 || offset >= reg::kSpaceBytes) {
    refuse("register write outside the configuration space or unaligned");
    return;
  }
  if (const auto tile = window_tile(offset)) {
    tile_debug_store(tiles_[*tile], (offset % reg::kTileDebugStride) / 4, value);
    return;
  }
  switch (offset) {
    case reg::kAutoloaderData:
      word(offset) = value;
      autoloader_data(value);
      return;
    case reg::kAutoloaderControl:
      word(offset) = value;
      autoloader_control(value);
      return;
    case reg::kHspMark:
      word(offset) = value;
      if (trace_ && (value & 0xFFFF) != 0) {
        trace_->mark_written(value);
      }
      if ((value & 0xFFFF) != 0) {
        mark_offered(value & 0xFFFF);
      }
      return;
    case reg::kHspExternalSync:
      word(offset) = value;
      if (trace_) {
        trace_->external_sync_written(value);
      }
      external_sync_written(value & 0xFFFF);
      return;
    default:
      word(offset) = value;
      return;
  }
}

}  // namespace kez::sim

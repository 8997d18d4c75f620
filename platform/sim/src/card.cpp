#include "card.hpp"

#include "fabric_timing.hpp"
#include "sim_log.hpp"

namespace kez::sim {

Card::Card(Faults faults)
    : faults_(std::move(faults)),
      registers_(reg::kSpaceBytes / 4, 0),
      tiles_(kTileCount),
      engine_(tiles_, faults_) {
  for (std::uint32_t i = 0; i < kTileCount; ++i) {
    tiles_[i].physical = static_cast<std::uint16_t>(i);
  }
}

void Card::refuse(std::string_view mistake) const {
  sim_log.debug("host protocol violation refused", {{"mistake", mistake}});
}

void Card::sleep(Clock::duration duration) {
  if (duration > Clock::duration::zero()) {
    clock_ += duration;
  }
}

Tile* Card::tile_of_window(std::uint32_t offset) {
  if (offset < reg::kTileDebugBase) {
    return nullptr;
  }
  const std::uint32_t tile = (offset - reg::kTileDebugBase) / reg::kTileDebugStride;
  return tile < kTileCount ? &tiles_[tile] : nullptr;
}

std::uint32_t Card::load(std::uint32_t offset) {
  clock_ += kAccessCost;
  if (offset % 4 != 0 || offset >= reg::kSpaceBytes) {
    refuse("register read outside the configuration space or unaligned");
    return 0xFFFFFFFF;  // what a failed bus read returns
  }
  if (Tile* tile = tile_of_window(offset)) {
    return tile_debug_load(*tile, (offset % reg::kTileDebugStride) / 4);
  }
  if (offset == reg::kAutoloaderControl) {
    return word(offset) & ~reg::kAutoloaderBusy;  // each request completes at once
  }
  return word(offset);
}

void Card::store(std::uint32_t offset, std::uint32_t value) {
  clock_ += kAccessCost;
  if (offset % 4 != 0 || offset >= reg::kSpaceBytes) {
    refuse("register write outside the configuration space or unaligned");
    return;
  }
  if (Tile* tile = tile_of_window(offset)) {
    tile_debug_store(*tile, (offset % reg::kTileDebugStride) / 4, value);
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
      if ((value & 0xFFFF) != 0) {
        mark_offered(value & 0xFFFF);
      }
      return;
    case reg::kHspExternalSync:
      word(offset) = value;
      external_sync_written(value & 0xFFFF);
      return;
    default:
      word(offset) = value;
      return;
  }
}

}  // namespace kez::sim

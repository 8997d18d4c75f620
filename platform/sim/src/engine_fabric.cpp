// The exchange fabric of one barrier interval: sends emit a word per cycle,
// each word reaches a receiver's multiplexer after the route's delay, and a
// receiver captures it when its multiplexer selects the sender at that
// cycle. Captured words wait in the receiver's FIFO until a PIC delay sets
// the receive pointer, then they and every later word are stored there.
//
// A word whose arrival lies before its emission in the shared cycle count
// (the receiver's clock runs behind the sender's) is captured when it is
// emitted, against the receiver's multiplexer as it was at the arrival
// cycle; it is stored at that point, which the receiver's own reads see at
// once unless they lie between the arrival and the emission.

#include <algorithm>

#include "engine.hpp"
#include "fabric_timing.hpp"
#include "sim_log.hpp"

namespace kez::sim {
namespace {

using isa::Exception;

constexpr std::uint32_t kFifoWords = 52;
constexpr std::uint32_t kReceiveWindow = 0x50000;

bool is_tile_route(std::uint32_t direction) { return direction >= 1 && direction <= 3; }

}  // namespace

void Engine::set_pointer(Tile& tile, std::uint32_t field) {
  if ((field & kReceivePointerBits) != kReceivePointerBits) {
    return;
  }
  auto& port = ports_[tile.physical];
  port.pointer_set = true;
  port.pointer = kReceiveWindow + 4 * (field & 0x1FFF);
  if (trace_) {
    sim_log.trace(
        "exchange receive pointer set",
        {{"tile", tile.physical}, {"cycle", port.cycle}, {"address", kez::log::Hex{port.pointer}}});
  }
  const std::vector<std::uint32_t> held = std::move(port.held);
  port.held.clear();
  for (const std::uint32_t word : held) {
    store_received(tile, word, port.cycle);
  }
}

bool Engine::begin_send(Tile& tile, std::uint32_t address, std::uint32_t words,
                        std::uint32_t direction, bool continues) {
  auto& port = ports_[tile.physical];
  if (!is_tile_route(direction)) {
    stop(tile, 0, Exception::InvalidExchangeConfiguration,
         "send direction is not a route between tiles");
    return false;
  }
  if (continues) {
    if (!port.sent) {
      stop(tile, 0, Exception::InvalidExchangeConfiguration, "send-off without a send before it");
      return false;
    }
    address = port.next_address;
  }
  port.sent = true;
  port.next_address = address;
  port.remaining = words;
  port.direction = direction;
  if (trace_) {
    sim_log.trace("exchange send", {{"tile", tile.physical},
                                    {"cycle", port.cycle},
                                    {"address", kez::log::Hex{address}},
                                    {"words", words},
                                    {"direction", direction}});
  }
  if (recorder_ != nullptr) {
    recorder_->send(tile.physical, port.cycle, address, words, direction);
  }
  push(port.cycle, EventKind::Emission, tile.physical);
  return true;
}

void Engine::emit(std::uint16_t sender, std::int64_t cycle) {
  Tile& tile = tiles_[sender];
  auto& port = ports_[sender];
  if (port.remaining == 0 || tile.supervisor().state == ContextState::Exception) {
    port.remaining = 0;
    return;
  }
  const auto value = tile.memory.load(port.next_address);
  if (!value) {
    port.remaining = 0;
    stop(tile, 0, Exception::InvalidMemoryAddress, "send reads outside tile memory", cycle);
    return;
  }
  port.next_address += 4;
  --port.remaining;
  if (tile.host_connected) {
    // Words of a tile connected to the host path go there, not to the fabric.
    host_word(tile, *value, cycle);
    if (port.remaining > 0 && tile.supervisor().state != ContextState::Exception) {
      push(cycle + 1, EventKind::Emission, sender);
    }
    return;
  }
  // A multiplexer switching from now on takes only words arriving from now on.
  while (!port.emitted.empty() && port.emitted.front().cycle + kMaxTimeToMux < cycle) {
    port.emitted.pop_front();
  }
  port.emitted.push_back(Emitted{cycle, *value, port.direction});
  if (recorder_ != nullptr) {
    recorder_->emitted(sender, cycle, *value);
  }
  // Windows that closed before this word could reach them never capture again.
  std::erase_if(port.listeners, [&](std::uint32_t index) {
    const Window& window = windows_[index];
    return window.end <= cycle + window.time_to_mux;
  });
  for (const std::uint32_t index : port.listeners) {
    offer(index, cycle + windows_[index].time_to_mux, *value, port.direction, cycle);
  }
  if (port.remaining > 0) {
    push(cycle + 1, EventKind::Emission, sender);
  }
}

void Engine::offer(std::uint32_t index, std::int64_t arrival, std::uint32_t value,
                   std::uint32_t direction, std::int64_t now) {
  const Window& window = windows_[index];
  if (direction != 3 && route_direction(window.sender, window.receiver) != direction) {
    return;
  }
  if (arrival < window.start || arrival >= window.end) {
    return;
  }
  if (arrival <= now) {
    capture(index, arrival, value);
  } else {
    push(arrival, EventKind::Arrival, window.receiver, value, index);
  }
}

void Engine::switch_multiplexer(std::uint16_t receiver, std::uint32_t value, std::int64_t cycle) {
  auto& port = ports_[receiver];
  if (port.open_window != kNoWindow) {
    windows_[port.open_window].end = cycle;
    port.open_window = kNoWindow;
  }
  port.mux = value < kTileCount ? value : kNoSender;  // 0x640, the only other value, selects none
  if (trace_) {
    sim_log.trace("exchange multiplexer switched",
                  {{"tile", receiver}, {"cycle", cycle}, {"sender", kez::log::Hex{value}}});
  }
  if (port.mux == kNoSender) {
    return;
  }
  // Selecting a sender starts a new receive: its words wait for its own
  // PIC delay, not the pointer an earlier receive left behind.
  port.pointer_set = false;
  const auto sender = static_cast<std::uint16_t>(port.mux);
  const auto index = static_cast<std::uint32_t>(windows_.size());
  windows_.push_back(Window{receiver, sender, time_to_mux(sender, receiver), cycle});
  port.open_window = index;
  auto& source = ports_[sender];
  source.listeners.push_back(index);
  // Words already emitted that are still on their way here.
  const std::int32_t delay = windows_[index].time_to_mux;
  auto first = source.emitted.end();
  while (first != source.emitted.begin() && std::prev(first)->cycle + delay >= cycle) {
    --first;
  }
  for (auto word = first; word != source.emitted.end(); ++word) {
    offer(index, word->cycle + delay, word->value, word->direction, cycle);
  }
}

void Engine::capture(std::uint32_t index, std::int64_t arrival, std::uint32_t value) {
  const Window& window = windows_[index];
  if (arrival >= window.end) {
    return;  // the multiplexer moved on before the word arrived
  }
  Tile& tile = tiles_[window.receiver];
  if (tile.supervisor().state == ContextState::Exception) {
    if (recorder_ != nullptr) {
      recorder_->captured(window, arrival, value, value, CaptureOutcome::ReceiverStopped);
    }
    return;
  }
  auto& port = ports_[window.receiver];
  if (port.synced_at && arrival >= *port.synced_at) {
    // The receiver has left its exchange: hardware drops the word and flags it.
    if (recorder_ != nullptr) {
      recorder_->captured(window, arrival, value, value, CaptureOutcome::AfterSync);
    }
    sim_log.debug("exchange word arrived after the receiver's sync",
                  {{"tile", window.receiver},
                   {"cycle", arrival},
                   {"sender", window.sender},
                   {"sync_cycle", *port.synced_at}});
    stop(tile, 0, Exception::ExchangeError, "exchange word arrived at or after the tile's sync",
         arrival);
    return;
  }
  const std::uint64_t ordinal = captured_[window.receiver]++;
  const std::uint32_t sent = value;
  const auto flips = faults_.flips.equal_range(window.receiver);
  for (auto flip = flips.first; flip != flips.second; ++flip) {
    if (flip->second.word == ordinal) {
      value ^= 1U << flip->second.bit;
      sim_log.debug("captured word flipped by an injected fault",
                    {{"tile", window.receiver}, {"word", ordinal}, {"bit", flip->second.bit}});
    }
  }
  if (recorder_ != nullptr) {
    recorder_->captured(window, arrival, sent, value, CaptureOutcome::Held);
  }
  if (trace_) {
    sim_log.trace("exchange word captured", {{"tile", window.receiver},
                                             {"cycle", arrival},
                                             {"sender", window.sender},
                                             {"value", kez::log::Hex{value}}});
  }
  if (port.pointer_set) {
    store_received(tile, value, arrival);
    return;
  }
  port.held.push_back(value);
  if (port.held.size() > kFifoWords) {
    port.held.clear();
    if (recorder_ != nullptr) {
      recorder_->lost_waiting(window.receiver, CaptureOutcome::FifoOverflow);
    }
    stop(tile, 0, Exception::ExchangeError, "incoming FIFO overflow", arrival);
  }
}

void Engine::store_received(Tile& tile, std::uint32_t value, std::int64_t cycle) {
  auto& port = ports_[tile.physical];
  const bool stored = tile.memory.store(port.pointer, value);
  if (recorder_ != nullptr) {
    recorder_->stored(tile.physical, stored);
  }
  if (!stored) {
    port.pointer_set = false;
    stop(tile, 0, Exception::InvalidMemoryAddress, "receive pointer left tile memory", cycle);
    return;
  }
  if (trace_) {
    sim_log.trace(
        "exchange word stored",
        {{"tile", tile.physical}, {"cycle", cycle}, {"address", kez::log::Hex{port.pointer}}});
  }
  port.pointer += 4;
}

}  // namespace kez::sim

// The host path of the tiles. A tile whose host multiplexer (0xA0) connects
// it through its xreq tile sends its words to the host path instead of the
// fabric. An xreq tile that entered the interval with `sync 15` sends its
// request bitmap first; then a tile's words are packets: a two-word header
// (host_header.hpp), for a write followed by its data. A read's data (one
// host completion per word) or a zero-byte read's answer (one completion)
// reaches the tile kHostLatency cycles after the header, a word a cycle,
// after any earlier read data of that tile; `sync 0` waits for as many
// completions as special register 0xA6 holds. At every barrier the
// interval's requests and packets must have matched up.

#include <algorithm>
#include <cstring>

#include "engine.hpp"
#include "fabric_timing.hpp"
#include "host_header.hpp"
#include "sim_log.hpp"

namespace kez::sim {
namespace {

using isa::Exception;

// Cycles from a read header's second word to its first data word at the tile.
constexpr std::int64_t kHostLatency = 64;
constexpr std::uint32_t kHostPageBytes = 4096;
constexpr std::uint32_t kReceiveWindowEnd = 0x54000;
// The request bitmap: bit i of word 0 (bits 0-23) and then of word 1 names
// the target i / 2 groups and lane bit 1 = i % 2 away from the xreq tile.
constexpr std::uint32_t kFirstBitmapBits = 24;
constexpr std::uint32_t kBitmapBits = 56;

std::uint32_t special(const Tile& tile, std::uint8_t selector) {
  const auto& specials = tile.supervisor().specials;
  const auto found = specials.find(selector);
  return found == specials.end() ? 0U : found->second;
}

}  // namespace

void Engine::reset_host_ports() {
  for (const std::uint16_t tile : host_touched_) {
    host_ports_[tile] = HostPort{};
  }
  host_touched_.clear();
  for (auto& tile : tiles_) {
    if (tile.xreq_next) {
      tile.xreq_next = false;
      host_ports_[tile.physical].xreq = true;
      host_touched_.push_back(tile.physical);
    }
  }
}

Engine::HostPort& Engine::host_port(std::uint16_t tile) {
  HostPort& port = host_ports_[tile];
  if (!port.touched) {
    port.touched = true;
    host_touched_.push_back(tile);
  }
  return port;
}

void Engine::host_error(Tile& tile, std::string_view cause, std::int64_t cycle,
                        const kez::log::Fields& details) {
  kez::log::Fields fields{{"tile", tile.physical}, {"cycle", cycle}, {"cause", cause}};
  fields.insert(fields.end(), details.begin(), details.end());
  sim_log.debug("host path violation", fields);
  stop(tile, 0, Exception::ExchangeError, cause, cycle);
}

bool Engine::wait_for_host(Tile& tile) {
  const std::uint32_t wanted = special(tile, kSpecialHostCompletions);
  if (tile.host_completions >= wanted) {
    tile.host_completions -= wanted;
    return false;
  }
  const std::uint32_t coming = host_port(tile.physical).in_flight;
  if (tile.host_completions + coming < wanted) {
    host_error(tile, "sync 0 waits for more host completions than will come",
               ports_[tile.physical].cycle,
               {{"waits_for", wanted}, {"completed", tile.host_completions}, {"coming", coming}});
    return true;
  }
  tile.wait = Wait::HostCompletion;
  return true;
}

void Engine::host_word(Tile& tile, std::uint32_t value, std::int64_t cycle) {
  HostPort& port = host_port(tile.physical);
  if (port.xreq && port.bitmap_words < 2) {
    receive_bitmap(tile, value, cycle);
    return;
  }
  switch (port.expect) {
    case HostPort::Expect::Header:
      port.header = value;
      port.expect = HostPort::Expect::HeaderSecond;
      return;
    case HostPort::Expect::HeaderSecond:
      port.expect = HostPort::Expect::Header;
      host_packet(tile, value, cycle);
      return;
    case HostPort::Expect::WriteData:
      std::memcpy(port.write_to, &value, 4);
      port.write_to += 4;
      if (--port.write_words == 0) {
        port.expect = HostPort::Expect::Header;
        if (recorder_ != nullptr) {
          recorder_->host_write_landed(tile.physical, cycle);
        }
      }
      return;
  }
}

void Engine::receive_bitmap(Tile& tile, std::uint32_t value, std::int64_t cycle) {
  HostPort& port = host_port(tile.physical);
  if (port.bitmap_words++ == 0) {
    port.bitmap_first = value;
    return;
  }
  if ((tile.physical & kXreqMask) != tile.physical) {
    host_error(tile, "request bitmap from a tile that is no xreq tile", cycle);
    return;
  }
  if ((port.bitmap_first >> kFirstBitmapBits) != 0) {
    host_error(tile, "request bitmap with bits above 23 in its first word", cycle);
    return;
  }
  for (std::uint32_t i = 0; i < kBitmapBits; ++i) {
    const std::uint32_t word = i < kFirstBitmapBits ? port.bitmap_first : value;
    const std::uint32_t bit = i < kFirstBitmapBits ? i : i - kFirstBitmapBits;
    if ((word >> bit & 1U) == 0) {
      continue;
    }
    const std::uint32_t target = tile.physical + ((i / 2) << 6) + ((i % 2) << 1);
    if (target >= kTileCount) {
      host_error(tile, "request bitmap names a tile the card does not have", cycle,
                 {{"bit", i}, {"target", target}});
      return;
    }
    port.requested.push_back(static_cast<std::uint16_t>(target));
  }
  if (recorder_ != nullptr) {
    recorder_->host_request(tile.physical, cycle, port.requested);
  }
}

void Engine::host_packet(Tile& tile, std::uint32_t word1, std::int64_t cycle) {
  HostPort& port = host_port(tile.physical);
  port.used = true;
  const auto header = decode_host_header(tile.physical, port.header, word1);
  if (!header) {
    // The texts are the card's own fixed ones.
    host_error(tile, header.error(), cycle,
               {{"word0", kez::log::Hex{port.header}}, {"word1", kez::log::Hex{word1}}});
    return;
  }
  if (port.closed) {
    host_error(tile, "host packet after the last packet of its request", cycle);
    return;
  }
  std::uint8_t* host = nullptr;  // the bytes of the packet in its host page
  if (header->access != HostAccess::ZeroByteRead) {
    const auto page = host_.find(static_cast<std::uint32_t>(header->host_offset / kHostPageBytes));
    if (page == host_.end()) {
      host_error(tile, "host packet names a host page that is not attached", cycle,
                 {{"host_offset", kez::log::Hex{header->host_offset}}});
      return;
    }
    const std::uint64_t in_page = header->host_offset % kHostPageBytes;
    if (in_page + header->bytes > page->second.size) {
      host_error(tile, "host packet runs past the end of its host page", cycle,
                 {{"host_offset", kez::log::Hex{header->host_offset}}, {"bytes", header->bytes}});
      return;
    }
    host = page->second.address + in_page;
  }
  if (header->access == HostAccess::Write) {
    port.write_to = host;
    port.write_words = header->bytes / 4;
    port.expect = HostPort::Expect::WriteData;
    if (recorder_ != nullptr) {
      recorder_->host_packet(tile.physical, cycle, *header, cycle);
    }
    return;
  }
  if (header->access == HostAccess::Read &&
      header->tile_address() + header->bytes > kReceiveWindowEnd) {
    host_error(tile, "host read whose receive block leaves the receive window", cycle,
               {{"block", header->block}, {"bytes", header->bytes}});
    return;
  }
  // The data, or a zero-byte read's answer, follows the tile's earlier reads.
  const std::int64_t start = std::max(cycle + kHostLatency, port.channel_free);
  if (header->access == HostAccess::ZeroByteRead) {
    push(start, EventKind::HostDelivery, tile.physical, 0, 0);
    port.channel_free = start + 1;
    ++port.in_flight;
  } else {
    const std::uint32_t words = header->bytes / 4;
    for (std::uint32_t i = 0; i < words; ++i) {
      std::uint32_t value = 0;
      std::memcpy(&value, host + 4 * i, 4);
      push(start + i, EventKind::HostDelivery, tile.physical, value,
           header->tile_address() + 4 * i);
    }
    port.channel_free = start + words;
    port.in_flight += words;
  }
  port.closed = header->last;
  if (recorder_ != nullptr) {
    recorder_->host_packet(tile.physical, cycle, *header, start);
  }
}

void Engine::deliver_host(std::uint16_t physical, std::uint32_t value, std::uint32_t address,
                          std::int64_t cycle) {
  Tile& tile = tiles_[physical];
  HostPort& port = host_port(physical);
  if (port.in_flight > 0) {
    --port.in_flight;
  }
  if (tile.supervisor().state == ContextState::Exception) {
    return;
  }
  if (!tile.host_connected) {
    host_error(tile, "host data arrived while the host multiplexer is disconnected", cycle);
    return;
  }
  if (address != 0 && !tile.memory.store(address, value)) {
    host_error(tile, "host data addressed outside tile memory", cycle);
    return;
  }
  ++tile.host_completions;
  if (tile.wait != Wait::HostCompletion) {
    return;
  }
  const std::uint32_t wanted = special(tile, kSpecialHostCompletions);
  if (tile.host_completions >= wanted) {
    tile.host_completions -= wanted;
    tile.wait = Wait::None;
    ports_[physical].cycle = cycle + 1;
    push(cycle + 1, EventKind::Execute, physical);
  }
}

void Engine::check_host_interval(std::int64_t end) {
  for (const std::uint16_t physical : host_touched_) {
    Tile& tile = tiles_[physical];
    const HostPort& port = host_ports_[physical];
    const auto failing = [&](bool broken, std::string_view cause, kez::log::Fields details = {}) {
      if (broken && tile.supervisor().state != ContextState::Exception) {
        host_error(tile, cause, end, details);
      }
    };
    failing(port.xreq && port.bitmap_words < 2,
            "xreq tile sent no request bitmap between its sync 15 and the barrier");
    for (const std::uint16_t target : port.requested) {
      failing(!host_ports_[target].used, "a target the xreq tile requested stayed silent",
              {{"target", target}});
    }
    if (port.used) {
      const HostPort& xreq = host_ports_[physical & kXreqMask];
      failing(!xreq.xreq || std::find(xreq.requested.begin(), xreq.requested.end(), physical) ==
                                xreq.requested.end(),
              "host path used without a request from the tile's xreq tile");
      failing(!port.closed, "host request left open at the barrier: no packet marked last");
    }
    failing(port.expect != HostPort::Expect::Header, "host packet cut short at the barrier");
    failing(tile.host_completions != 0 || port.in_flight != 0,
            "host completions left unclaimed at the barrier",
            {{"completed", tile.host_completions}, {"coming", port.in_flight}});
  }
}

}  // namespace kez::sim

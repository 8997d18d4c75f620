/*
 * Replays each tile's exchange program to build a Timeline of sends, receive-pointer settings,
 * sender switches, receive windows and word flights. build_timeline walks every program that
 * starts with kSyncExchange, recording events and every word each tile emits; it then turns each
 * tile's switches into windows, keeps emitted words that arrive at a receiver inside one of its
 * windows, places each captured word at a receive address, and finally traces relayed words back
 * to the tile that first sent them. Cycles count from the word after the sync, and first_cycle and
 * end_cycle bound every recorded event.
 */
#include "timeline.hpp"

#include <algorithm>
#include <tuple>

#include "kez/exchange/instructions.hpp"
#include "kez/exchange/plan_program.hpp"
#include "kez/exchange/timing.hpp"

namespace kez::inspect {
namespace {

using exchange::kReceiveWindowBase;
// Bits 14 and 16 of a PIC delay's field make it set the receive pointer.
constexpr std::uint32_t kPointerSetting = 0x14000;
// Marks physical numbers that no logical tile maps to.
constexpr std::uint16_t kNoTile = 0xFFFF;

// Opcode tests: the PIC and XPIC delays are matched on the top six bits, the two sends on the top
// five.
bool is_pic(std::uint32_t word) {
  return (word & exchange::kTop6Mask) == exchange::kDelayPicOpcode;
}
bool is_xpic(std::uint32_t word) {
  return (word & exchange::kTop6Mask) == exchange::kDelayXpicOpcode;
}
bool is_send(std::uint32_t word) { return (word & exchange::kTop5Mask) == exchange::kSendOpcode; }
bool is_send_off(std::uint32_t word) {
  return (word & exchange::kTop5Mask) == exchange::kSendOffOpcode;
}

// One word leaving a tile: the cycle it leaves, its source address and its send's three-bit
// direction field.
struct Emitted {
  std::int64_t cycle = 0;
  std::uint32_t address = 0;
  std::uint32_t direction = 0;
};

// Logical tile of each physical number the topology uses; kNoTile elsewhere.
std::vector<std::uint16_t> physical_to_logical(const exchange::Topology& topology) {
  // Sized to cover every value of the 13-bit XPIC field; a physical number beyond it is left out
  // of the map.
  std::vector<std::uint16_t> logical(0x2000, kNoTile);
  for (std::size_t tile = 0; tile < topology.logical_to_physical.size(); ++tile) {
    const auto physical = topology.logical_to_physical[tile];
    if (physical < logical.size()) {
      logical[physical] = static_cast<std::uint16_t>(tile);
    }
  }
  return logical;
}

// Walks one tile's program, recording its events; the words it emits go to
// `emitted`. Delays and any other word only keep time.
void walk_program(std::uint16_t tile, const std::vector<std::uint32_t>& program,
                  const std::vector<std::uint16_t>& logical_of, Timeline& timeline,
                  std::vector<Emitted>& emitted) {
  std::int64_t cycle = 0;
  std::uint32_t next_address = 0;
  // Word 0 is the sync and is skipped; the walk stops at the first kReturnM10 or the program's
  // end, so words after the return are never timed.
  for (std::size_t i = 1; i < program.size() && program[i] != exchange::kReturnM10; ++i) {
    const std::uint32_t word = program[i];
    // Every word advances the clock by its instruction_advance; for a send this is also how many
    // words it emits.
    const std::uint32_t advance = exchange::instruction_advance(word);
    if (is_pic(word)) {
      const std::uint32_t field = word & 0x3FFFFU;
      if ((field & kPointerSetting) == kPointerSetting) {
        // The low 13 bits are a word index into the receive window, so an index of 5 sets the
        // pointer to kReceiveWindowBase + 20.
        timeline.pointers.push_back({tile, cycle, kReceiveWindowBase + 4 * (field & 0x1FFFU)});
      }
    } else if (is_xpic(word)) {
      const std::uint32_t field = word & 0x1FFFU;
      std::optional<std::uint16_t> sender;
      if (field < logical_of.size() && logical_of[field] != kNoTile) {
        sender = logical_of[field];
      }
      // The switch takes effect on the delay's last cycle: an XPIC advancing 3 at cycle 10
      // switches at 12. A field naming no logical tile is still recorded, with no sender, and
      // closes the previous window.
      timeline.switches.push_back({tile, cycle + advance - 1, sender, field});
    } else if (is_send(word) || is_send_off(word)) {
      const bool continues = is_send_off(word);
      // A send-off continues from where this tile's previous send stopped; a send takes a word
      // index from bits 3 to 20 and scales it to bytes. After 4 words from 0x100, a send-off
      // starts at 0x110.
      const std::uint32_t address = continues ? next_address : ((word >> 3U) & 0x3FFFFU) * 4;
      const std::uint32_t direction = word & 7U;
      timeline.sends.push_back({tile, cycle, advance, direction, address, continues});
      // One Emitted per word, on consecutive cycles and consecutive addresses.
      for (std::uint32_t k = 0; k < advance; ++k) {
        emitted.push_back({cycle + k, address + 4 * k, direction});
      }
      next_address = address + 4 * advance;
      timeline.words_sent += advance;
    }
    cycle += advance;
  }
  // The cycle just after the last timed word.
  timeline.program_end[tile] = cycle;
}

// Where every captured word of one receiver is stored: words captured before
// a pointer wait for it; selecting a new sender clears the pointer.
void place_stores(std::uint16_t tile, const Timeline& timeline,
                  std::vector<TimelineFlight>& flights) {
  // The kind breaks ties within a cycle, because the tuples sort by cycle, then kind, then index:
  // a switch is applied before a pointer, and both before a capture.
  enum Kind { Switch = 0, Pointer = 1, Capture = 2 };
  std::vector<std::tuple<std::int64_t, int, std::size_t>> events;
  for (std::size_t i = 0; i < timeline.switches.size(); ++i) {
    if (timeline.switches[i].tile == tile && timeline.switches[i].sender) {
      events.emplace_back(timeline.switches[i].cycle, Switch, i);
    }
  }
  for (std::size_t i = 0; i < timeline.pointers.size(); ++i) {
    if (timeline.pointers[i].tile == tile) {
      events.emplace_back(timeline.pointers[i].cycle, Pointer, i);
    }
  }
  for (std::size_t i = 0; i < flights.size(); ++i) {
    events.emplace_back(flights[i].arrives, Capture, i);
  }
  std::stable_sort(events.begin(), events.end());
  // Until a pointer is set, captures are held in arrival order.
  std::optional<std::uint32_t> pointer;
  std::vector<std::size_t> held;
  for (const auto& [cycle, kind, index] : events) {
    if (kind == Switch) {
      pointer.reset();
    } else if (kind == Pointer) {
      pointer = timeline.pointers[index].address;
      // Held words are stored at consecutive addresses from the new pointer, all stamped with the
      // pointer's cycle, and the pointer ends just past them.
      for (const std::size_t waiting : held) {
        flights[waiting].stored = *pointer;
        flights[waiting].stored_at = cycle;
        *pointer += 4;
      }
      held.clear();
    } else if (pointer) {
      flights[index].stored = *pointer;
      flights[index].stored_at = cycle;
      *pointer += 4;
    } else {
      held.push_back(index);
    }
  }
}

// Follows each flight back through the relays that forwarded it.
void trace_origins(std::vector<TimelineFlight>& flights) {
  // The flight whose word each (tile, address) holds, latest store last.
  std::map<std::pair<std::uint16_t, std::uint32_t>, std::vector<std::size_t>> stores;
  // Only stored flights can feed a relay; each is keyed by the receiving tile and the address it
  // was stored at.
  for (std::size_t i = 0; i < flights.size(); ++i) {
    if (flights[i].stored) {
      stores[{flights[i].to, *flights[i].stored}].push_back(i);
    }
  }
  for (auto& [key, indices] : stores) {
    // Ordering by store cycle lets source_of keep the last store at or before a send.
    std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) {
      return flights[a].stored_at < flights[b].stored_at;
    });
  }
  // The flight whose stored word flight `i` carries, if any.
  const auto source_of = [&](std::size_t i) -> std::optional<std::size_t> {
    // A flight is a relay if its sender stored a word at the address it sends from; the latest
    // such store at or before the send cycle is its source.
    const auto found = stores.find({flights[i].from, flights[i].value_address});
    if (found == stores.end()) {
      return std::nullopt;
    }
    std::optional<std::size_t> latest;
    for (const std::size_t candidate : found->second) {
      if (flights[candidate].stored_at <= flights[i].sent) {
        latest = candidate;
      }
    }
    // The address held only words stored after this send, so the flight is flagged and its own
    // sender stays its origin.
    if (!latest) {
      flights[i].sent_before_received = true;
    }
    return latest;
  };
  for (std::size_t i = 0; i < flights.size(); ++i) {
    flights[i].origin_tile = flights[i].from;
    flights[i].origin_word = flights[i].word;
    // Each hop goes back to a store no later than the send; the bound stops
    // a loop that a malformed program could make.
    std::size_t at = i;
    // Each hop moves the origin back to the earlier flight's sender and word index: a word A sends
    // to B that B forwards to C ends with origin A.
    for (std::size_t hops = 0; hops < flights.size(); ++hops) {
      const auto source = source_of(at);
      if (!source) {
        break;
      }
      at = *source;
      flights[i].origin_tile = flights[at].from;
      flights[i].origin_word = flights[at].word;
    }
  }
}

}  // namespace

// rows maps logical tiles to programs; a tile whose program is empty, does not start with the
// sync, or lies beyond the topology is left out of active and of every event.
Timeline build_timeline(const std::map<std::uint16_t, std::vector<std::uint32_t>>& rows,
                        const exchange::Topology& topology) {
  Timeline timeline;
  const auto logical_of = physical_to_logical(topology);
  std::map<std::uint16_t, std::vector<Emitted>> emitted;
  for (const auto& [tile, program] : rows) {
    if (program.empty() || program.front() != exchange::kSyncExchange ||
        tile >= topology.tile_count()) {
      continue;
    }
    timeline.active.push_back(tile);
    walk_program(tile, program, logical_of, timeline, emitted[tile]);
  }

  // A barrier leaves every multiplexer selecting nobody; each switch to a
  // sender opens a window that the tile's next switch closes.
  std::stable_sort(timeline.switches.begin(), timeline.switches.end(),
                   [](const auto& a, const auto& b) {
                     return std::tie(a.tile, a.cycle) < std::tie(b.tile, b.cycle);
                   });
  // With switches sorted by tile then cycle, the next entry is the same tile's next switch:
  // switches at 5 and 12 give a window from 5 up to 12, and a tile's last switch leaves its window
  // open.
  for (std::size_t i = 0; i < timeline.switches.size(); ++i) {
    const auto& change = timeline.switches[i];
    if (!change.sender) {
      continue;
    }
    TimelineWindow window{change.tile, *change.sender, change.cycle, std::nullopt};
    if (i + 1 < timeline.switches.size() && timeline.switches[i + 1].tile == change.tile) {
      window.end = timeline.switches[i + 1].cycle;
    }
    timeline.windows.push_back(window);
  }

  for (const std::uint16_t receiver : timeline.active) {
    std::vector<TimelineFlight> flights;
    const std::uint32_t receiver_physical = topology.logical_to_physical[receiver];
    // Only the window's sender's words are considered, and a sender that walked no program has
    // none.
    for (const auto& window : timeline.windows) {
      const auto words = emitted.find(window.sender);
      if (window.tile != receiver || words == emitted.end()) {
        continue;
      }
      const std::uint32_t sender_physical = topology.logical_to_physical[window.sender];
      // delay is the cycles a word takes from the sender to the receiver's multiplexer; route is
      // the direction a send must use to reach this receiver.
      const std::int64_t delay = exchange::time_to_mux(sender_physical, receiver_physical);
      const std::uint32_t route = exchange::direction(sender_physical, receiver_physical);
      for (std::size_t k = 0; k < words->second.size(); ++k) {
        const auto& word = words->second[k];
        const std::int64_t arrives = word.cycle + delay;
        // A word is captured when its direction is 3 or the route and it arrives inside the
        // window, start included and end excluded.
        const bool reaches = word.direction == 3 || word.direction == route;
        if (reaches && arrives >= window.start && (!window.end || arrives < *window.end)) {
          flights.push_back({window.sender, receiver, static_cast<std::uint32_t>(k), word.cycle,
                             arrives, word.address, std::nullopt});
        }
      }
    }
    // The stable sort keeps emission order among words arriving on the same cycle, which is the
    // order place_stores gives them addresses.
    std::stable_sort(flights.begin(), flights.end(),
                     [](const auto& a, const auto& b) { return a.arrives < b.arrives; });
    place_stores(receiver, timeline, flights);
    // All receivers' flights are gathered before tracing, since a relay's source is a flight
    // received by another tile.
    timeline.flights.insert(timeline.flights.end(), flights.begin(), flights.end());
  }

  trace_origins(timeline.flights);

  // first never rises above 0, and end passes every program end, send, switch and arrival, so each
  // event lies from first_cycle up to, but not including, end_cycle.
  std::int64_t first = 0;
  std::int64_t end = 0;
  for (const auto& [tile, cycle] : timeline.program_end) {
    end = std::max(end, cycle);
  }
  for (const auto& send : timeline.sends) {
    end = std::max(end, send.start + send.words);
  }
  for (const auto& change : timeline.switches) {
    end = std::max(end, change.cycle + 1);
  }
  for (const auto& flight : timeline.flights) {
    first = std::min({first, flight.arrives, flight.sent});
    end = std::max(end, flight.arrives + 1);
  }
  timeline.first_cycle = first;
  timeline.end_cycle = end;
  return timeline;
}

}  // namespace kez::inspect

#pragma once

// What happens, cycle by cycle, in one exchange epoch, worked out from the
// composed per-tile exchange programs alone: when each tile sends, when its
// multiplexer switches and its receive pointer is set, and which tile
// captures each sent word at which cycle. Cycles count from the epoch's sync,
// which restarts every tile's exchange clock; a word sent at cycle t by S
// reaches D's multiplexer at t + time_to_mux(S, D), which may lie before t.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kez/exchange/topology.hpp"

namespace kez::inspect {

struct TimelineSend {
  std::uint16_t tile = 0;  // logical
  std::int64_t start = 0;  // first word leaves at `start`, word i at start + i
  std::uint32_t words = 0;
  std::uint32_t direction = 0;
  std::uint32_t address = 0;  // byte address of the first word
  bool continues = false;     // a send-off, carrying on from the previous send
};

struct TimelineSwitch {
  std::uint16_t tile = 0;
  std::int64_t cycle = 0;
  std::optional<std::uint16_t> sender;  // logical tile selected, none when closed
  std::uint32_t field = 0;              // the XPIC delay's field as written
};

struct TimelinePointer {
  std::uint16_t tile = 0;
  std::int64_t cycle = 0;
  std::uint32_t address = 0;
};

// One word captured by a receiver.
struct TimelineFlight {
  std::uint16_t from = 0;
  std::uint16_t to = 0;
  std::uint32_t word = 0;  // index of the word among everything `from` sends
  std::int64_t sent = 0;
  std::int64_t arrives = 0;
  std::uint32_t value_address = 0;      // where the sender reads it
  std::optional<std::uint32_t> stored;  // where the receiver stores it, if a pointer comes
  std::int64_t stored_at = 0;           // the cycle it is stored, when it is
  // The word a relay forwards: the first sender and its word index, following
  // each hop back through the address the sender read, when the sender had
  // stored a captured word there by then; else the flight's own sender and word.
  std::uint16_t origin_tile = 0;
  std::uint32_t origin_word = 0;
  // The sender reads an address it stores a captured word at only later:
  // it forwards whatever was there before.
  bool sent_before_received = false;
};

// A span during which a tile's multiplexer selects one sender.
struct TimelineWindow {
  std::uint16_t tile = 0;
  std::uint16_t sender = 0;
  std::int64_t start = 0;
  std::optional<std::int64_t> end;  // open until the epoch ends
};

struct Timeline {
  std::vector<std::uint16_t> active;  // tiles with a program in the epoch, ascending
  std::map<std::uint16_t, std::int64_t> program_end;  // cycle each active tile's program ends
  std::vector<TimelineSend> sends;
  std::vector<TimelineSwitch> switches;
  std::vector<TimelinePointer> pointers;
  std::vector<TimelineWindow> windows;
  std::vector<TimelineFlight> flights;  // by receiver, then arrival
  std::uint64_t words_sent = 0;
  std::int64_t first_cycle = 0;  // earliest event (arrivals may precede 0)
  std::int64_t end_cycle = 0;    // one past the last event or program end
};

// The timeline of one epoch from each logical tile's composed exchange
// program (a tile whose program does not begin with the exchange sync takes
// no part). Words of other kinds are stepped over by their advance.
[[nodiscard]] Timeline build_timeline(
    const std::map<std::uint16_t, std::vector<std::uint32_t>>& rows,
    const exchange::Topology& topology);

}  // namespace kez::inspect

#pragma once

// The card's run as a trace in the trace-event JSON object format: a track
// per traced tile and context with its states, the host's marks, loading
// batches and the barrier releases on a host track, and each exchange word
// as a flow from its send to its capture or to where it was lost.
//
// Time is one axis of card cycles ("ts" 1 = 1 cycle). Host time counts as a
// nominal 1 GHz tile clock (1 ns = 1 cycle); tiles run inside a host access,
// so each activation of the tiles is laid into the host's time line and the
// host's later events move back by the cycles the tiles ran. Within a
// barrier interval every tile shares the exchange clock, so a word's send
// and capture lie `time_to_mux` cycles apart.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "host_header.hpp"
#include "kez/driver/backend.hpp"
#include "kez/isa/interpreter.hpp"
#include "tile.hpp"

namespace kez::sim {

// Where the trace goes and the tiles it follows (a flag per tile), or
// nothing for the tiles of the first batch the card loads.
struct TraceRequest {
  std::string path;
  std::optional<std::vector<bool>> tiles;
};

// The tiles a KEZ_SIM_TRACE_TILES value names ("0-3,17,1400-1471" or
// "all"), a flag per tile; the error names the entry and why.
[[nodiscard]] tl::expected<std::vector<bool>, std::string> parse_trace_tiles(std::string_view text);

// A receiver's multiplexer selecting one sender over [start, end).
struct MuxWindow {
  std::uint16_t receiver = 0;
  std::uint16_t sender = 0;
  std::int32_t time_to_mux = 0;
  std::int64_t start = 0;
  std::int64_t end = std::numeric_limits<std::int64_t>::max();
};

// What became of a captured word.
enum class CaptureOutcome : std::uint8_t {
  Held,               // waiting in the FIFO for a receive pointer
  Stored,             // written at the receive pointer
  ReceiverStopped,    // arrived at a receiver already stopped on an exception
  FifoOverflow,       // lost when the incoming FIFO overflowed
  NoPointer,          // still held at the barrier
  PointerLeftMemory,  // the receive pointer left tile memory
  AfterSync,          // arrived at or after the receiver's sync
};

class Trace {
 public:
  using Clock = driver::Backend::Clock;

  // `tiles`: the tiles to trace (a flag per tile), or nothing for the tiles
  // of the first batch the card loads. `host_clock` is the card's clock.
  Trace(std::string path, std::optional<std::vector<bool>> tiles,
        const Clock::time_point& host_clock);

  [[nodiscard]] const std::string& path() const { return path_; }

  // Host side.
  void mark_written(std::uint32_t mark);
  void external_sync_written(std::uint32_t value);
  void bootloader_installed(std::uint32_t tiles);
  void batch_loaded(std::uint32_t batch, std::span<const std::uint16_t> tiles);
  void sentinel_taken();
  void tiles_started();
  // A context's state may have changed by a host access (run-break, resume).
  void host_changed(const Tile& tile);

  // The tiles, in cycles of the current barrier interval.
  void begin_activation(std::int64_t first_cycle);
  void end_activation();
  void changed(const Tile& tile, std::int64_t cycle);
  void stopped(const Tile& tile, std::uint32_t context, std::string_view cause, std::int64_t cycle);
  void send(std::uint16_t tile, std::int64_t cycle, std::uint32_t address, std::uint32_t words,
            std::uint32_t direction);
  void emitted(std::uint16_t sender, std::int64_t cycle, std::uint32_t value);
  // A word reached `window`'s receiver at `arrival` and was taken, or found
  // the receiver stopped (`outcome` ReceiverStopped); `received` differs from
  // `sent` when a fault flipped a bit.
  void captured(const MuxWindow& window, std::int64_t arrival, std::uint32_t sent,
                std::uint32_t received, CaptureOutcome outcome);
  // The oldest word waiting at `receiver` was stored (or its pointer left memory).
  void stored(std::uint16_t receiver, bool ok);
  // Every word waiting at `receiver` is lost.
  void lost_waiting(std::uint16_t receiver, CaptureOutcome outcome);
  // The host path: an xreq tile's request bitmap and the targets it names; a
  // packet sent at `cycle` whose data (or answer) reaches the tile from
  // `landing` (a write's data lands in host memory, host_write_landed).
  void host_request(std::uint16_t tile, std::int64_t cycle, std::span<const std::uint16_t> targets);
  void host_packet(std::uint16_t tile, std::int64_t cycle, const HostHeader& header,
                   std::int64_t landing);
  void host_write_landed(std::uint16_t tile, std::int64_t cycle);

  // Ends the barrier interval: the words' flows, then the release on the host track.
  void barrier_released(std::uint32_t tiles, std::span<const MuxWindow> windows);

  // Closes every open state and writes the file; the error text on failure.
  // Only the first call writes.
  [[nodiscard]] std::optional<std::string> finish(std::span<const MuxWindow> windows);

 private:
  struct Word {
    std::int64_t cycle = 0;  // emission, in the interval's cycles
    std::int64_t ts = 0;
    std::uint32_t value = 0;
    std::uint32_t send = 0;  // index into sends_
    std::uint32_t captures = 0;
  };
  struct Send {
    std::uint16_t tile = 0;
    std::uint32_t direction = 0;
    std::uint32_t address = 0;
    std::uint32_t words = 0;
    std::int64_t ts = 0;
    std::int64_t end = 0;
    std::uint32_t first = 0;  // its first word's position in sent_[tile]
    std::uint32_t emitted = 0;
    bool written = false;
  };
  struct Capture {
    std::uint32_t word = 0;
    std::uint16_t receiver = 0;
    std::int64_t ts = 0;
    std::uint32_t received = 0;
    CaptureOutcome outcome = CaptureOutcome::Held;
  };
  // The state of one context as a track shows it.
  struct State {
    ContextState state = ContextState::Inactive;
    Wait wait = Wait::None;
    std::uint8_t code = 0;
    bool operator==(const State&) const = default;
  };
  struct Track {
    State state;
    std::int64_t since = 0;
    std::string_view cause;
    std::uint32_t pc = 0;
    bool named = false;
  };

  [[nodiscard]] std::int64_t host_ts() const;
  [[nodiscard]] std::int64_t ts(std::int64_t cycle) const { return origin_ + cycle; }
  void reach(std::int64_t at) {
    if (at > reached_) {
      reached_ = at;
    }
  }
  [[nodiscard]] bool traced(std::uint16_t tile) const { return selected_[tile]; }
  Track& track_of(std::uint16_t tile, std::uint32_t context) {
    return tracks_[std::size_t{tile} * kContextCount + context];
  }
  // The track of a tile's context, named in the trace on first use.
  Track& track(std::uint16_t tile, std::uint32_t context);
  void note(const Tile& tile, std::int64_t at);
  void close_state(std::uint16_t tile, std::uint32_t context, std::int64_t at);
  void close_sends_of(std::uint16_t tile, std::int64_t at);
  void flush_words(std::span<const MuxWindow> windows, std::int64_t end);
  void write_send(Send& send);
  // One flow from a word's send to an endpoint slice on `tile`'s supervisor track.
  void flow(const Word& word, std::uint16_t tile, std::int64_t at, std::string_view name,
            std::uint32_t value, std::string_view outcome);

  void slice(std::uint32_t pid, std::uint32_t tid, std::string_view category, std::string_view name,
             std::int64_t at, std::int64_t duration, std::string_view args = {});
  // One end of flow `id`: where it starts, or where it ends (bound to the
  // slice that encloses it).
  enum class FlowEnd : std::uint8_t { Start, Finish };
  void flow_point(FlowEnd end, std::string_view category, std::string_view name, std::uint64_t id,
                  std::int64_t at, std::uint32_t pid, std::uint32_t tid);
  void host_instant(std::string_view name, std::string_view args = {});
  void host_slice(std::string_view name, std::int64_t from, std::int64_t to,
                  std::string_view args = {});
  void begin_event();

  std::string path_;
  std::vector<bool> selected_;
  bool automatic_ = false;  // the first loaded batch picks the tiles
  const Clock::time_point& host_clock_;
  std::string events_;

  std::int64_t offset_ = 0;      // cycles of tile activity laid into the host's time line
  std::int64_t origin_ = 0;      // ts of cycle 0 of the current interval in this activation
  std::int64_t reached_ = 0;     // the latest ts of any event so far
  std::int64_t activation_ = 0;  // host ts at which the current activation began
  std::int64_t load_from_ = 0;   // ts at which the host began streaming the next batch

  std::vector<Track> tracks_;  // tile * kContextCount + context
  std::vector<bool> processes_named_;
  std::vector<std::uint32_t> open_send_;  // per tile: index into sends_, or none
  std::vector<Send> sends_;
  std::vector<Word> words_;
  std::vector<std::vector<std::uint32_t>> sent_;  // per sender: indices into words_
  std::vector<std::uint16_t> senders_;            // senders with words in this interval
  std::vector<Capture> captures_;
  std::vector<std::vector<std::uint32_t>> waiting_;  // per receiver: captures not yet stored
  std::uint64_t next_flow_ = 1;
  // Per tile: the write packet whose data is on its way to host memory.
  struct OpenWrite {
    std::uint64_t flow = 0;
    HostHeader header;
  };
  std::vector<std::optional<OpenWrite>> open_writes_;
  bool finished_ = false;
};

}  // namespace kez::sim

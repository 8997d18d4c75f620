#pragma once

// Runs the tiles' supervisors: instructions in each tile's own exchange
// clock, arrivals at the global barrier and at the host's external sync, and
// the exchange fabric between barriers. Events of one barrier interval are
// handled in global cycle order; within a cycle, tiles execute first (a PIC
// delay sets its receive pointer in its first cycle), then multiplexers
// switch, then arriving words are captured and stored, then sends read the
// words they emit, so that a relay forwards what it has received.

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <queue>
#include <string>
#include <vector>

#include "decode_cache.hpp"
#include "faults.hpp"
#include "host_memory.hpp"
#include "kez/base/log.hpp"
#include "kez/isa/interpreter.hpp"
#include "tile.hpp"
#include "trace.hpp"

namespace kez::sim {

inline constexpr std::uint32_t kNoSender = std::numeric_limits<std::uint32_t>::max();
// The XPIC value that selects no sender.
inline constexpr std::uint32_t kSelectNone = 0x640;
// Host multiplexer (special register 0xA0) values: 0x600 plus the tile's
// xreq tile (the tile AND 0x3D) connects it to the host path, 0x640 not.
inline constexpr std::uint32_t kHostConnected = 0x600;
inline constexpr std::uint32_t kHostDisconnected = 0x640;
inline constexpr std::uint32_t kXreqMask = 0x3D;
// Bits 14 and 16 of a PIC delay's field: with both set it sets the receive
// pointer, with neither it is a plain delay.
inline constexpr std::uint32_t kReceivePointerBits = 0x14000;

class Engine {
 public:
  // `host`: the host buffers the card has attached, for the host path.
  Engine(std::vector<Tile>& tiles, const Faults& faults, const HostAttachments& host);

  // Starts every loaded tile's supervisor at `entry` and runs the tiles.
  void start(std::uint32_t entry);
  // Releases every tile waiting at the external sync and runs the tiles.
  void release_external_sync();
  // Runs whatever became runnable (after the host resumed a context).
  void run();

  // Whether every loaded supervisor waits at the external sync.
  [[nodiscard]] bool all_at_external_sync() const;
  [[nodiscard]] std::uint64_t instructions_executed() const { return instructions_; }

  // Records the run into `trace` from now on (nothing when null).
  void set_trace(Trace* trace) { recorder_ = trace; }
  // Ends the trace: words still in flight are drawn, open states closed and
  // the file written; the error text when it could not be.
  [[nodiscard]] std::optional<std::string> finish_trace();

  // Stops a context on an exception (state 3, code in status bits 4..7).
  // `cycle` defaults to the tile's exchange clock.
  void stop(Tile& tile, std::uint32_t context, isa::Exception exception, std::string_view cause,
            std::optional<std::int64_t> cycle = std::nullopt);

 private:
  enum class EventKind : std::uint8_t {
    Execute = 0,
    Switch = 1,
    Arrival = 2,
    HostDelivery = 3,
    Emission = 4,
  };
  struct Event {
    std::int64_t cycle = 0;
    EventKind kind = EventKind::Execute;
    std::uint16_t tile = 0;
    std::uint64_t sequence = 0;
    std::uint32_t value = 0;   // Switch: multiplexer value; Arrival, HostDelivery: the word
    std::uint32_t window = 0;  // Arrival: the capturing window; HostDelivery: the address (0: none)
    // Later events first out of the priority queue.
    bool operator<(const Event& other) const;
  };
  using Window = MuxWindow;
  // A word a tile has emitted in this interval.
  struct Emitted {
    std::int64_t cycle = 0;
    std::uint32_t value = 0;
    std::uint32_t direction = 0;
  };
  static constexpr std::uint32_t kNoWindow = std::numeric_limits<std::uint32_t>::max();
  // Per tile state of the fabric within one barrier interval.
  struct Port {
    std::int64_t cycle = 0;  // the tile's exchange clock
    // Sending: the send in progress and where a send-off continues.
    bool sent = false;
    std::uint32_t next_address = 0;
    std::uint32_t remaining = 0;
    std::uint32_t direction = 0;
    std::vector<std::uint32_t> listeners;  // windows selecting this tile
    // Words emitted that a multiplexer switching now or later could still
    // take: older ones are dropped, so a tile that never syncs costs no memory.
    std::deque<Emitted> emitted;
    // The cycle of the tile's sync that ends the interval: a word arriving
    // then or later is lost.
    std::optional<std::int64_t> synced_at;
    // Receiving.
    std::uint32_t mux = kNoSender;
    std::uint32_t open_window = kNoWindow;
    bool pointer_set = false;
    std::uint32_t pointer = 0;
    std::vector<std::uint32_t> held;  // captured words waiting for a pointer

    // Back to the start of an interval. The containers keep their storage:
    // every port is reset at every barrier.
    void reset() {
      cycle = 0;
      sent = false;
      next_address = 0;
      remaining = 0;
      direction = 0;
      listeners.clear();
      emitted.clear();
      synced_at.reset();
      mux = kNoSender;
      open_window = kNoWindow;
      pointer_set = false;
      pointer = 0;
      held.clear();
    }
  };

  // Per tile state of the host path within one barrier interval.
  struct HostPort {
    enum class Expect : std::uint8_t { Header, HeaderSecond, WriteData };
    bool xreq = false;  // entered the interval with `sync 15`
    std::uint32_t bitmap_words = 0;
    std::uint32_t bitmap_first = 0;
    std::vector<std::uint16_t> requested;  // the targets its bitmap names
    bool used = false;                     // sent a packet
    bool closed = false;                   // sent the last packet of its request
    Expect expect = Expect::Header;
    std::uint32_t header = 0;  // first word of the header being read
    std::uint8_t* write_to = nullptr;
    std::uint32_t write_words = 0;
    std::int64_t channel_free = 0;  // when the tile's inbound host data path is free
    std::uint32_t in_flight = 0;    // completions on their way to the tile
    bool touched = false;           // listed in host_touched_
  };

  void push(std::int64_t cycle, EventKind kind, std::uint16_t tile, std::uint32_t value = 0,
            std::uint32_t window = 0);
  // Runs the event queue dry, then releases the barrier while every loaded
  // tile has arrived.
  void settle();
  void drain();
  [[nodiscard]] bool barrier_complete() const;
  void release_barrier();

  // Runs one tile from its program counter until it blocks, stops or
  // starts a timed exchange instruction.
  void execute(Tile& tile);
  void execute_steps(Tile& tile);
  void timed(Tile& tile, const isa::Instruction& instruction, std::uint32_t advance);
  // `waits`: a `sync`, which waits for the barrier; a `sans` does not.
  void arrive_at_barrier(Tile& tile, bool waits);
  void trap(Tile& tile, std::uint32_t code);
  // A `put`: false when it stopped the tile.
  bool check_special_write(Tile& tile, const isa::Instruction& instruction);

  // The host path (engine_host.cpp).
  // `sync 0`: false when the tile may go on at once.
  bool wait_for_host(Tile& tile);
  void host_word(Tile& tile, std::uint32_t value, std::int64_t cycle);
  void receive_bitmap(Tile& tile, std::uint32_t value, std::int64_t cycle);
  void host_packet(Tile& tile, std::uint32_t word1, std::int64_t cycle);
  void deliver_host(std::uint16_t tile, std::uint32_t value, std::uint32_t address,
                    std::int64_t cycle);
  // At a barrier's release: what the host path of the interval left wrong.
  void check_host_interval(std::int64_t end);
  void reset_host_ports();
  HostPort& host_port(std::uint16_t tile);
  // Stops the tile with ExchangeError; `cause` must outlive the card.
  void host_error(Tile& tile, std::string_view cause, std::int64_t cycle,
                  const kez::log::Fields& details = {});

  // The fabric.
  void set_pointer(Tile& tile, std::uint32_t field);
  bool begin_send(Tile& tile, std::uint32_t address, std::uint32_t words, std::uint32_t direction,
                  bool continues);
  void switch_multiplexer(std::uint16_t receiver, std::uint32_t value, std::int64_t cycle);
  void emit(std::uint16_t sender, std::int64_t cycle);
  void offer(std::uint32_t window, std::int64_t arrival, std::uint32_t value,
             std::uint32_t direction, std::int64_t now);
  void capture(std::uint32_t window, std::int64_t arrival, std::uint32_t value);
  void store_received(Tile& tile, std::uint32_t value, std::int64_t cycle);

  std::vector<Tile>& tiles_;
  const Faults& faults_;
  DecodeCache decode_cache_;
  const HostAttachments& host_;
  std::vector<Port> ports_;
  std::vector<HostPort> host_ports_;
  std::vector<std::uint16_t> host_touched_;  // tiles whose host port holds something
  std::uint32_t barriers_completed_ = 0;     // since the tiles were started
  std::vector<Window> windows_;
  std::priority_queue<Event> queue_;
  std::uint64_t sequence_ = 0;
  std::uint64_t instructions_ = 0;
  std::uint64_t budget_ = 0;             // instructions left in this activation
  std::vector<std::uint64_t> captured_;  // words captured per tile since the card opened
  bool trace_ = false;
  Trace* recorder_ = nullptr;
};

}  // namespace kez::sim

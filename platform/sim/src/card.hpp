#pragma once

// The simulated k910 card behind one open device: its configuration space,
// the answers of its kernel driver, the autoloader, the secondary
// bootloader's load protocol, the tile-debug windows and the tiles.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"
#include "faults.hpp"
#include "host_memory.hpp"
#include "kez/driver/backend.hpp"
#include "register_map.hpp"
#include "tile.hpp"
#include "trace.hpp"
#include "transport_snapshot.hpp"

namespace kez::sim {

class Card {
 public:
  using Clock = driver::Backend::Clock;
  // Virtual time one register access takes.
  static constexpr std::chrono::nanoseconds kAccessCost{std::chrono::microseconds(1)};
  // How long after the host's write the device acts on an offered mark, an
  // autoloader command or an external-sync release: the host's read-back and
  // first poll still see the request pending, its next poll sees it done.
  static constexpr std::chrono::nanoseconds kHandshakeLatency{std::chrono::microseconds(50)};

  // `trace`: where to write the run's trace and which tiles it follows.
  explicit Card(Faults faults, std::optional<TraceRequest> trace = std::nullopt);
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  ~Card();

  // Writes the trace once, when the device is closed or the card goes away;
  // the error text of a failed write (also logged), or nothing.
  std::optional<std::string> finish_trace();
  [[nodiscard]] const std::optional<std::string>& trace_error() const { return trace_error_; }

  // The kernel interface: 0, or -1 with errno set.
  int ioctl(std::uint64_t request, std::uintptr_t argument);
  std::uint32_t load(std::uint32_t offset);
  void store(std::uint32_t offset, std::uint32_t value);
  [[nodiscard]] Clock::time_point now() const { return clock_; }
  void sleep(Clock::duration duration);
  // What `map` hands out: the configuration space's storage.
  [[nodiscard]] std::byte* mapping() { return reinterpret_cast<std::byte*>(registers_.data()); }

  [[nodiscard]] const Tile& tile(std::uint16_t physical) const { return tiles_[physical]; }
  [[nodiscard]] const Faults& faults() const { return faults_; }
  [[nodiscard]] std::uint64_t instructions_executed() const {
    return engine_.instructions_executed();
  }
  [[nodiscard]] std::uint32_t register_value(std::uint32_t offset) const;
  [[nodiscard]] std::vector<std::uint32_t> attached_buffers() const {
    std::vector<std::uint32_t> indices;
    for (const auto& [index, attachment] : attachments_) {
      indices.push_back(index);
    }
    return indices;
  }

 private:
  enum class Autoloader : std::uint8_t { Idle, Staged, Refused };
  enum class LoadPhase : std::uint8_t { NoBootloader, Batches, AwaitStart, Started };
  // What the device does some time after the host's write.
  enum class Deferred : std::uint8_t { MarkOffer, AutoloaderCommand, ExternalRelease };
  struct Action {
    Clock::time_point due;
    Deferred kind = Deferred::MarkOffer;
    std::uint32_t value = 0;       // the mark, or the autoloader control word
    std::uint32_t descriptor = 0;  // the autoloader descriptor at the command
  };

  // A host mistake: the card refuses it and says what the host did wrong.
  void refuse(std::string_view mistake) const;

  // Virtual time (card.cpp): the clock moves, then whatever fell due is done.
  void advance(Clock::duration duration);
  void defer(Deferred kind, std::uint32_t value, std::uint32_t descriptor = 0);
  void perform(const Action& action);
  // The ICU reset was answered and monitoring restarted after it: until then
  // the autoloader and the HSP registers do not respond.
  [[nodiscard]] bool brought_up() const { return icu_reset_answered_ && monitoring_restarted_; }

  // Kernel interface (kernel_interface.cpp).
  int answer_mailbox(std::uintptr_t argument);
  int attach_buffer(std::uintptr_t argument);

  // Autoloader and bootloader installation (autoloader.cpp).
  void autoloader_written(std::uint32_t offset, std::uint32_t value);
  void autoloader_data(std::uint32_t word);
  void autoloader_command(std::uint32_t value, std::uint32_t descriptor);

  // Secondary bootloader and start (secondary_loader.cpp).
  void mark_written(std::uint32_t value);
  void mark_consumed(std::uint32_t mark);
  bool take_batch();
  void refuse_changed_transport();  // the host touched what it offered
  bool take_sentinel();
  [[nodiscard]] bool exchange_blocks_hold_loading_values() const;
  // Why the tiles may not be released from their first external sync, if so.
  [[nodiscard]] std::optional<std::string> start_refusal() const;
  void external_sync_written(std::uint32_t value);
  void external_release();
  void after_run();

  // Tile-debug windows (tile_debug.cpp).
  [[nodiscard]] std::uint32_t tile_debug_load(const Tile& tile, std::uint32_t reg) const;
  void tile_debug_store(Tile& tile, std::uint32_t reg, std::uint32_t value);
  void execute_debug_instruction(Tile& tile, std::uint32_t instruction);

  std::uint32_t& word(std::uint32_t offset) { return registers_[offset / 4]; }
  // The tile whose debug window holds `offset`, if any.
  [[nodiscard]] std::optional<std::uint16_t> window_tile(std::uint32_t offset) const;
  // Whether `offset` is a debug window of a tile the card does not have.
  [[nodiscard]] static bool absent_window(std::uint32_t offset);
  void absent_tile_touched(std::uint32_t offset);

  Faults faults_;
  std::vector<std::uint32_t> registers_;
  Clock::time_point clock_{};
  std::vector<Action> pending_;  // in due order

  bool attached_ = false;
  bool icu_reset_answered_ = false;
  bool monitoring_restarted_ = false;
  HostAttachments attachments_;
  std::set<std::uint32_t> absent_tiles_named_;  // absent tiles already reported

  Autoloader autoloader_ = Autoloader::Idle;
  bool autoloader_busy_ = false;  // a command is in progress (or never completes)
  std::vector<std::uint32_t> autoloader_words_;
  std::vector<std::uint8_t> staged_bootloader_;
  std::uint32_t staged_blocks_ = 0;

  LoadPhase phase_ = LoadPhase::NoBootloader;
  std::uint32_t load_tiles_ = 0;     // tiles the installed bootloader loads
  std::uint32_t batches_taken_ = 0;  // batches consumed in this load
  bool offer_pending_ = false;       // a mark written and not yet acted on
  TransportSnapshot offered_;        // what the pending offer lets the device read
  bool loader_halted_ = false;       // a protocol violation: no offer is consumed again
  bool start_pending_ = false;       // final mark not yet cleared
  bool release_pending_ = false;     // an external-sync write not yet acted on
  bool started_ = false;             // released from the first external sync
  bool external_release_pending_ = false;

  PageArena pages_;  // before the tiles, whose memory it holds
  std::vector<Tile> tiles_;
  Engine engine_;
  std::unique_ptr<Trace> trace_;  // null when the run is not traced
  bool trace_finished_ = false;
  std::optional<std::string> trace_error_;
};

}  // namespace kez::sim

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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine.hpp"
#include "faults.hpp"
#include "kez/driver/backend.hpp"
#include "register_map.hpp"
#include "tile.hpp"
#include "trace.hpp"

namespace kez::sim {

class Card {
 public:
  using Clock = driver::Backend::Clock;
  // Virtual time one register access takes.
  static constexpr std::chrono::nanoseconds kAccessCost{std::chrono::microseconds(1)};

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
  struct Attachment {
    std::uint8_t* address = nullptr;
    std::uint32_t size = 0;
  };
  enum class Autoloader : std::uint8_t { Idle, Staged, Refused };
  enum class LoadPhase : std::uint8_t { NoBootloader, Batches, AwaitStart, Started };

  // A host mistake: the card refuses it and says what the host did wrong.
  void refuse(std::string_view mistake) const;

  // Kernel interface (kernel_interface.cpp).
  int answer_mailbox(std::uintptr_t argument);
  int attach_buffer(std::uintptr_t argument);

  // Autoloader and bootloader installation (autoloader.cpp).
  void autoloader_data(std::uint32_t word);
  void autoloader_control(std::uint32_t value);

  // Secondary bootloader (secondary_loader.cpp).
  void mark_offered(std::uint32_t mark);
  bool take_batch();
  [[nodiscard]] bool exchange_blocks_hold_loading_values() const;
  void external_sync_written(std::uint32_t value);
  void after_run();

  // Tile-debug windows (tile_debug.cpp).
  [[nodiscard]] std::uint32_t tile_debug_load(const Tile& tile, std::uint32_t reg) const;
  void tile_debug_store(Tile& tile, std::uint32_t reg, std::uint32_t value);
  void execute_debug_instruction(Tile& tile, std::uint32_t instruction);

  std::uint32_t& word(std::uint32_t offset) { return registers_[offset / 4]; }
  // The tile whose debug window holds `offset`, if any.
  [[nodiscard]] std::optional<std::uint16_t> window_tile(std::uint32_t offset) const;

  Faults faults_;
  std::vector<std::uint32_t> registers_;
  Clock::time_point clock_{};

  bool attached_ = false;
  std::map<std::uint32_t, Attachment> attachments_;

  Autoloader autoloader_ = Autoloader::Idle;
  std::vector<std::uint32_t> autoloader_words_;
  std::vector<std::uint8_t> staged_bootloader_;
  std::uint32_t staged_blocks_ = 0;

  LoadPhase phase_ = LoadPhase::NoBootloader;
  std::uint32_t load_tiles_ = 0;     // tiles the installed bootloader loads
  std::uint32_t batches_taken_ = 0;  // batches consumed in this load
  bool start_pending_ = false;       // final mark not yet cleared
  bool external_release_pending_ = false;

  std::vector<Tile> tiles_;
  Engine engine_;
  std::unique_ptr<Trace> trace_;  // null when the run is not traced
  bool trace_finished_ = false;
  std::optional<std::string> trace_error_;
};

}  // namespace kez::sim

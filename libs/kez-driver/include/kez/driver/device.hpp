#pragma once

// Device: one open accelerator device file and its mapped configuration
// space, with the register, ioctl, mark and tile-debug primitives that every
// other device operation is built on.

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "kez/driver/backend.hpp"
#include "kez/driver/error.hpp"
#include "kez/driver/records.hpp"
#include "kez/driver/registers.hpp"

namespace kez::driver {

template <class T>
using Result = tl::expected<T, DriverError>;

inline constexpr std::chrono::microseconds kPollInterval{100};
inline constexpr std::chrono::milliseconds kTileDebugTimeout{100};

class Device {
 public:
  // Opens `path` through the Linux backend, whatever it names: a "sim:" path
  // fails like an absent device file (ENOENT). Other cards go through
  // `open_with`.
  [[nodiscard]] static Result<Device> open(std::string_view path);
  // Opens `path` through the given backend (tests, the simulated card).
  [[nodiscard]] static Result<Device> open_with(std::unique_ptr<Backend> backend,
                                                std::string_view path);

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();  // unmaps the configuration space and closes the descriptor

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::byte* config() const { return config_; }

  // Bring-up through the ICU mailbox and the monitoring ioctls.
  [[nodiscard]] Result<void> initialize() const;

  [[nodiscard]] Result<void> ioctl_value(std::uint64_t request, std::uint64_t value,
                                         std::string_view operation) const;
  [[nodiscard]] Result<void> ioctl_pointer(std::uint64_t request, const void* value,
                                           std::string_view operation) const;
  [[nodiscard]] Result<MailboxMessage> mailbox(const MailboxMessage& request) const;

  [[nodiscard]] static Result<void> check_offset(std::uint32_t offset);
  [[nodiscard]] Result<std::uint32_t> read_config(std::uint32_t offset) const;
  [[nodiscard]] Result<void> write_config(std::uint32_t offset, std::uint32_t value) const;

  // HSP marks.
  [[nodiscard]] Result<void> write_sync_mark(std::uint32_t reg, std::uint32_t mark) const;
  [[nodiscard]] Result<void> set_mark(std::uint32_t mark) const;
  [[nodiscard]] Result<void> wait_mark(std::uint32_t reg, std::uint32_t expected,
                                       std::chrono::nanoseconds timeout) const;
  [[nodiscard]] Result<void> clear_host_sync_marks() const;
  [[nodiscard]] Result<void> wait_autoloader(std::chrono::nanoseconds timeout) const;

  // Replays a captured configuration file; HSP register records are skipped.
  [[nodiscard]] Result<void> replay_configuration(std::span<const std::uint8_t> bytes) const;
  // The replay's checks of a configuration file's framing, without a device,
  // so that a program can refuse a damaged file before it runs anything.
  [[nodiscard]] static Result<std::uint32_t> check_configuration(
      std::span<const std::uint8_t> bytes);

  // Host buffers.
  [[nodiscard]] Result<void> attach_buffer(std::uint32_t index, const std::byte* address,
                                           std::size_t size) const;
  void detach_buffer(std::uint32_t index) const;  // result ignored
  [[nodiscard]] Result<void> detach_all_buffers() const;

  // The device's monotonic clock and sleep: every wait goes through these.
  [[nodiscard]] Backend::Clock::time_point now() const;
  void sleep(std::chrono::nanoseconds duration) const;

  // Tile debug access.
  [[nodiscard]] Result<std::uint32_t> read_tile_debug(std::uint16_t physical_tile,
                                                      std::uint32_t reg) const;
  [[nodiscard]] Result<void> write_tile_debug(std::uint16_t physical_tile, std::uint32_t reg,
                                              std::uint32_t value) const;
  [[nodiscard]] Result<std::uint32_t> tile_context_state(std::uint16_t physical_tile,
                                                         std::uint32_t context) const;
  [[nodiscard]] Result<void> execute_tile_instruction(std::uint16_t physical_tile,
                                                      std::uint32_t context,
                                                      std::uint32_t instruction) const;

  // Runs `operation` (returning Result<T>) while the context is quiescent:
  // stopped through its run-break bit when it was running, and put back as
  // found afterwards, also when the operation fails.
  template <class Operation>
  auto with_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                         bool inactive_is_quiescent, Operation&& operation) const
      -> decltype(operation());
  template <class Operation>
  auto with_stopped_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                                 Operation&& operation) const -> decltype(operation()) {
    return with_tile_context(physical_tile, context, false, std::forward<Operation>(operation));
  }

  [[nodiscard]] Result<std::uint32_t> read_tile_word(std::uint16_t physical_tile,
                                                     std::uint32_t address) const;
  [[nodiscard]] Result<std::uint32_t> read_tile_word_from_context(std::uint16_t physical_tile,
                                                                  std::uint32_t context,
                                                                  std::uint32_t address,
                                                                  bool inactive_is_quiescent) const;
  [[nodiscard]] Result<std::uint32_t> read_tile_word_in_context(std::uint16_t physical_tile,
                                                                std::uint32_t context,
                                                                std::uint32_t address) const;
  [[nodiscard]] Result<std::uint32_t> read_tile_word_from_inactive_context(
      std::uint16_t physical_tile, std::uint32_t context, std::uint32_t address) const;
  [[nodiscard]] Result<std::uint32_t> read_tile_program_counter(std::uint16_t physical_tile,
                                                                std::uint32_t context) const;
  [[nodiscard]] Result<std::uint32_t> read_tile_worker_status(std::uint16_t physical_tile,
                                                              std::uint32_t context) const;

 private:
  Device(std::unique_ptr<Backend> backend, int fd, std::byte* config)
      : backend_(std::move(backend)), fd_(fd), config_(config) {}
  void release();

  [[nodiscard]] Result<void> read_stop(std::uint16_t physical_tile, std::uint32_t context,
                                       bool inactive_is_quiescent, std::uint32_t& old_run_break,
                                       bool& already_stopped) const;
  [[nodiscard]] Result<void> restore_run_break(std::uint16_t physical_tile, std::uint32_t context,
                                               std::uint32_t old_run_break) const;

  std::unique_ptr<Backend> backend_;
  int fd_ = -1;
  std::byte* config_ = nullptr;
};

template <class Operation>
auto Device::with_tile_context(std::uint16_t physical_tile, std::uint32_t context,
                               bool inactive_is_quiescent, Operation&& operation) const
    -> decltype(operation()) {
  std::uint32_t old_run_break = 0;
  bool already_stopped = false;
  if (auto stopped =
          read_stop(physical_tile, context, inactive_is_quiescent, old_run_break, already_stopped);
      !stopped) {
    return tl::unexpected(std::move(stopped.error()));
  }
  if (already_stopped) {
    return operation();
  }
  auto result = operation();
  if (auto restored = restore_run_break(physical_tile, context, old_run_break); !restored) {
    return tl::unexpected(std::move(restored.error()));
  }
  return result;
}

// Little-endian u32 at `offset` of `bytes`; "truncated data" when fewer than
// four bytes are there.
[[nodiscard]] Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes,
                                             std::size_t offset);

// Blocks every signal in the calling thread.
[[nodiscard]] Result<void> block_device_interrupt_signals();

}  // namespace kez::driver

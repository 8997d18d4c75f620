#pragma once

// Loading an application: the secondary bootloader through the hardware
// autoloader, then every tile's framed memory image through one transport
// buffer, 64 tiles per batch, each batch paced by the HSP mark handshake.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kez/driver/device.hpp"
#include "kez/package/application.hpp"

namespace kez::driver {

inline constexpr std::size_t kTransportSize = 0x2842000;
inline constexpr std::size_t kBatchTiles = 64;
inline constexpr std::size_t kMaxLoadTiles = 2048;
inline constexpr std::size_t kFrameSize = 1024;
inline constexpr std::size_t kFramePayload = 992;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
inline constexpr std::size_t kMaxBootloaderSize = 0x1000;
inline constexpr std::size_t kMinTileImage = 0x4134;
inline constexpr std::uint32_t kCcsrLoadingMask = 0xFFFFFBFD;  // bits 1 and 10 cleared

// The frames of one tile image, back to back: number, tile, flags, zero,
// 992 payload bytes, 16 bytes of 0xFF.
[[nodiscard]] Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                                           std::span<const std::uint8_t> image);

// Sets the XB registers and CCSR to their loading values and puts them back
// when destroyed, whatever happened in between.
class ExchangeBufferGuard {
 public:
  [[nodiscard]] static Result<ExchangeBufferGuard> create(const Device& device);

  ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept;
  ExchangeBufferGuard& operator=(ExchangeBufferGuard&&) = delete;
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  ~ExchangeBufferGuard();  // restore_all, errors ignored

  // XB instances 0-7 back to operation.
  [[nodiscard]] Result<void> restore_primary() const;
  // XB instances 0-15 and CCSR back to operation.
  [[nodiscard]] Result<void> restore_all() const;

  [[nodiscard]] const std::array<std::uint32_t, 16>& operational() const { return operational_; }
  [[nodiscard]] std::uint32_t saved_ccsr() const { return saved_ccsr_; }

 private:
  explicit ExchangeBufferGuard(const Device& device) : device_(&device) {}

  const Device* device_;
  std::array<std::uint32_t, 16> operational_{};
  std::uint32_t saved_ccsr_ = 0;
};

class Loader {
 public:
  // Takes the bootloader's load segment at 0x4C000 from its ELF file,
  // padded to whole 1024-byte blocks.
  [[nodiscard]] static Result<Loader> create(const Device& device,
                                             std::span<const std::uint8_t> bootloader_file);

  [[nodiscard]] Result<void> install_bootloader(std::size_t tile_count) const;
  // Loads every tile of `app` and completes the initial synchronisation with
  // `final_mark`, or with the number of batches when it is 0.
  [[nodiscard]] Result<void> load(const package::Application& app, std::uint32_t final_mark) const;

  [[nodiscard]] const std::vector<std::uint8_t>& bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}

  // Writes the batch from `first_tile` into `transport`, whose bytes from
  // `previous_end` on are zero already (what an earlier batch wrote lies
  // before it), so that the device sees zeros wherever the batch writes
  // nothing; returns where the batch's frames end.
  [[nodiscard]] Result<std::size_t> fill_batch(const package::Application& app,
                                               std::size_t first_tile,
                                               std::span<std::byte> transport,
                                               std::size_t previous_end) const;

  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace kez::driver

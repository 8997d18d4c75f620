// Replay of a captured device configuration file: magic "KEZCFG1\0", a u32
// record count, then (offset, value) records of u32 each.

#include <algorithm>
#include <array>

#include "driver_log.hpp"
#include "kez/base/little_endian.hpp"
#include "kez/driver/device.hpp"

namespace kez::driver {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic{'K', 'E', 'Z', 'C', 'F', 'G', '1', 0};
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kRecordSize = 8;

}  // namespace

Result<std::uint32_t> read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) {
    return tl::unexpected(DriverError::invalid("truncated data"));
  }
  return base::load_le32(bytes, offset);
}

namespace {

// The magic, and the record count the header announces.
Result<std::uint32_t> announced_records(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize || !std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
    return tl::unexpected(DriverError::invalid("bad configuration image"));
  }
  return *read_u32(bytes, 8);
}

Result<void> check_length(std::span<const std::uint8_t> bytes, std::uint32_t count) {
  // 64-bit arithmetic: 12 + 8 * N cannot overflow for a 32-bit N.
  if (bytes.size() != kHeaderSize + kRecordSize * static_cast<std::uint64_t>(count)) {
    return tl::unexpected(DriverError::invalid("bad configuration image size"));
  }
  return {};
}

}  // namespace

Result<std::uint32_t> Device::check_configuration(std::span<const std::uint8_t> bytes) {
  return announced_records(bytes).and_then([&](std::uint32_t count) {
    return check_length(bytes, count).map([count] { return count; });
  });
}

Result<void> Device::replay_configuration(std::span<const std::uint8_t> bytes) const {
  const auto count = announced_records(bytes);
  if (!count) {
    return tl::unexpected(count.error());
  }
  // The count is logged before the length is checked against it.
  driver_log.info("replaying device configuration", {{"register_writes", *count}});
  if (auto length = check_length(bytes, *count); !length) {
    return length;
  }
  std::uint64_t skipped = 0;
  for (std::size_t record = 0; record < *count; ++record) {
    const std::size_t at = kHeaderSize + kRecordSize * record;
    const std::uint32_t offset = *read_u32(bytes, at);
    const std::uint32_t value = *read_u32(bytes, at + 4);
    // The HSP registers carry the live handshake state; captured values of
    // them would fake handshakes.
    if (offset == kHspMarkRegister || offset == kHspExternalSyncRegister) {
      ++skipped;
      continue;
    }
    if (auto written = write_config(offset, value); !written) {
      return written;
    }
  }
  if (auto cleared = clear_host_sync_marks(); !cleared) {
    return cleared;
  }
  driver_log.debug("discarded captured HSP protocol writes",
                   {{"skipped_host_sync_writes", skipped}});
  return {};
}

}  // namespace kez::driver

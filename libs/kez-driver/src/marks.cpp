// HSP mark handshakes and the autoloader wait: polls with deadlines on the
// device's clock, reading at least once before testing the deadline.

#include <fmt/format.h>

#include "driver_log.hpp"
#include "kez/base/hex.hpp"
#include "kez/driver/device.hpp"

namespace kez::driver {

using kez::base::hex;

namespace {

// Only these two registers accept sync marks.
bool is_hsp_register(std::uint32_t reg) {
  return reg == kHspMarkRegister || reg == kHspExternalSyncRegister;
}

}  // namespace

Result<void> Device::write_sync_mark(std::uint32_t reg, std::uint32_t mark) const {
  // Marks are 16-bit, matching the low 16 bits that wait_mark compares.
  if (mark > 0xFFFF) {
    return tl::unexpected(DriverError::invalid("HSP mark out of range"));
  }
  if (!is_hsp_register(reg)) {
    return tl::unexpected(
        DriverError::invalid(hex(reg) + " is not an HSP synchronization control register"));
  }
  if (auto written = write_config(reg, mark); !written) {
    return written;
  }
  // The read-back orders the write before whatever follows.
  if (auto read_back = read_config(reg); !read_back) {
    return tl::unexpected(std::move(read_back.error()));
  }
  return {};
}

Result<void> Device::set_mark(std::uint32_t mark) const {
  return write_sync_mark(kHspMarkRegister, mark);
}

Result<void> Device::wait_mark(std::uint32_t reg, std::uint32_t expected,
                               std::chrono::nanoseconds timeout) const {
  driver_log.trace("waiting for HSP mark",
                   {{"register", kez::log::Hex{reg}},
                    {"expected", expected},
                    {"timeout_ms",
                     static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count())}});
  // The deadline uses the backend's clock. The register is read before the deadline is tested, so
  // a zero timeout still gets one read.
  const auto deadline = now() + std::chrono::duration_cast<Backend::Clock::duration>(timeout);
  while (true) {
    auto value = read_config(reg);
    if (!value) {
      return tl::unexpected(std::move(value.error()));
    }
    // Only the low 16 bits are compared, so an expected value above 0xFFFF never matches and the
    // wait ends in a timeout.
    const std::uint32_t observed = *value & 0xFFFF;
    if (observed == expected) {
      driver_log.trace("observed HSP mark",
                       {{"register", kez::log::Hex{reg}}, {"observed", observed}});
      return {};
    }
    if (now() >= deadline) {
      return tl::unexpected(DriverError::timeout(
          fmt::format("HSP register {}: expected {}, observed {}", hex(reg), expected, observed)));
    }
    // Waits kPollInterval between reads instead of spinning.
    sleep(kPollInterval);
  }
}

Result<void> Device::clear_host_sync_marks() const {
  // Both registers are zeroed and checked by reading back. The first write, read or check that
  // fails stops the loop, so the second register may stay uncleared.
  for (const std::uint32_t reg : {kHspMarkRegister, kHspExternalSyncRegister}) {
    if (auto written = write_config(reg, 0); !written) {
      return written;
    }
    auto value = read_config(reg);
    if (!value) {
      return tl::unexpected(std::move(value.error()));
    }
    const std::uint32_t observed = *value & 0xFFFF;
    if (observed != 0) {
      return tl::unexpected(DriverError::invalid(
          fmt::format("HSP register {} did not clear: observed {}", hex(reg), observed)));
    }
  }
  return {};
}

Result<void> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
  const auto deadline = now() + std::chrono::duration_cast<Backend::Clock::duration>(timeout);
  while (true) {
    auto control = read_config(kAutoloaderControlRegister);
    if (!control) {
      return tl::unexpected(std::move(control.error()));
    }
    // The operation is finished once the busy bit reads clear.
    if ((*control & kAutoloaderBusy) == 0) {
      return {};
    }
    if (now() >= deadline) {
      return tl::unexpected(DriverError::timeout("hardware autoloader"));
    }
    sleep(kPollInterval);
  }
}

}  // namespace kez::driver

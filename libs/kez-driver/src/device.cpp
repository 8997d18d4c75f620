/*
 * Owns an open device file and its mapped configuration space, with every syscall and access going
 * through a Backend. open_with opens the file, maps the space, then issues the attach and set-ID
 * ioctls; initialize runs the monitoring and ICU reset sequence afterwards. Register reads and
 * writes pass an offset check before touching the mapping. The mailbox and host-buffer calls
 * funnel through ioctl_pointer or ioctl_value, which turn a nonzero return into an I/O error built
 * from errno.
 */
#include "kez/driver/device.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "driver_log.hpp"
#include "kez/base/hex.hpp"
#include "kez/driver/linux_backend.hpp"

namespace kez::driver {

using kez::base::hex;

Result<Device> Device::open(std::string_view path) { return open_with(linux_backend(), path); }

Result<Device> Device::open_with(std::unique_ptr<Backend> backend, std::string_view path) {
  driver_log.info("opening KEZ device", {{"path", path}});
  // A NUL would cut the C string short, so a different path would be opened.
  if (path.find('\0') != std::string_view::npos) {
    return tl::unexpected(DriverError::invalid("NUL in path"));
  }
  const std::string c_path(path);
  const int fd = backend->open(c_path.c_str());
  if (fd < 0) {
    return tl::unexpected(io_error("open KEZ device"));
  }
  std::byte* config = backend->map(fd, kConfigSpaceSize);
  if (config == nullptr) {
    // errno is read before close, which may overwrite it.
    const int error_number = errno;
    backend->close(fd);
    return tl::unexpected(io_error("map configuration BAR", error_number));
  }
  // From here the Device owns descriptor and mapping, so a failed ioctl below unmaps and closes
  // them through its destructor.
  Device device(std::move(backend), fd, config);
  if (auto attached = device.ioctl_value(ioctl::kAttach, 0, "attach KEZ"); !attached) {
    return tl::unexpected(std::move(attached.error()));
  }
  if (auto identified = device.ioctl_value(ioctl::kSetId, 0, "set KEZ ID"); !identified) {
    return tl::unexpected(std::move(identified.error()));
  }
  driver_log.info("KEZ device attached", {{"path", path}});
  return device;
}

Device::Device(Device&& other) noexcept
    : backend_(std::move(other.backend_)),
      fd_(std::exchange(other.fd_, -1)),
      config_(std::exchange(other.config_, nullptr)) {}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    release();
    backend_ = std::move(other.backend_);
    fd_ = std::exchange(other.fd_, -1);
    config_ = std::exchange(other.config_, nullptr);
  }
  return *this;
}

Device::~Device() { release(); }

// A moved-from Device has no backend, so release does nothing for it and each mapping and
// descriptor is freed once.
void Device::release() {
  if (backend_) {
    backend_->unmap(config_, kConfigSpaceSize);
    backend_->close(fd_);
    backend_.reset();
  }
}

Result<void> Device::initialize() const {
  driver_log.info("initializing KEZ device");
  if (auto stopped = ioctl_value(ioctl::kStopMonitoring, 0, "stop monitoring"); !stopped) {
    return stopped;
  }
  const MailboxMessage reset{{0x4078020E, 0, 0, 0, 0}};
  auto response = mailbox(reset);
  if (!response) {
    return tl::unexpected(std::move(response.error()));
  }
  // Only the upper 16 bits must echo the request: for 0x4078020E both must give 0x4078.
  if ((response->words[0] >> 16) != (reset.words[0] >> 16)) {
    return tl::unexpected(DriverError::invalid("unexpected ICU reset response"));
  }
  if (auto r = ioctl_value(ioctl::kStartMonitoring, 0, "start monitoring"); !r) {
    return r;
  }
  if (auto r = ioctl_value(ioctl::kAccumulateErrors, 0, "accumulate errors"); !r) {
    return r;
  }
  if (auto r = ioctl_value(ioctl::kNotifyReset, 0, "notify reset"); !r) {
    return r;
  }
  const std::uint32_t secondary_id = 0;
  // This ID goes by address, unlike the earlier requests that pass 0 by value.
  if (auto r = ioctl_pointer(ioctl::kSetSecondaryId, &secondary_id, "set secondary KEZ ID"); !r) {
    return r;
  }
  driver_log.info("KEZ device initialized");
  return {};
}

Result<void> Device::ioctl_value(std::uint64_t request, std::uint64_t value,
                                 std::string_view operation) const {
  if (backend_->ioctl(fd_, request, static_cast<std::uintptr_t>(value)) != 0) {
    return tl::unexpected(io_error(operation));
  }
  return {};
}

Result<void> Device::ioctl_pointer(std::uint64_t request, const void* value,
                                   std::string_view operation) const {
  if (backend_->ioctl(fd_, request, reinterpret_cast<std::uintptr_t>(value)) != 0) {
    return tl::unexpected(io_error(operation));
  }
  return {};
}

Result<MailboxMessage> Device::mailbox(const MailboxMessage& request) const {
  MailboxMessage response{};
  // Both messages go by address inside one argument; response starts zero-initialised and is
  // returned as the ioctl left it.
  const MailboxArgument argument{reinterpret_cast<std::uint64_t>(&request),
                                 reinterpret_cast<std::uint64_t>(&response)};
  if (auto sent = ioctl_pointer(ioctl::kMailbox, &argument, "ICU mailbox transaction"); !sent) {
    return tl::unexpected(std::move(sent.error()));
  }
  return response;
}

Result<void> Device::check_offset(std::uint32_t offset) {
  // A 4-byte access must be aligned and end inside the 0x80000-byte space: 0x7FFFC is the last
  // start, covering bytes up to 0x7FFFF.
  if (offset % 4 != 0 || offset > kMaxConfigOffset) {
    return tl::unexpected(DriverError::invalid("configuration offset " + hex(offset)));
  }
  return {};
}

Result<std::uint32_t> Device::read_config(std::uint32_t offset) const {
  if (auto checked = check_offset(offset); !checked) {
    return tl::unexpected(std::move(checked.error()));
  }
  return backend_->load32(config_, offset);
}

Result<void> Device::write_config(std::uint32_t offset, std::uint32_t value) const {
  if (auto checked = check_offset(offset); !checked) {
    return checked;
  }
  backend_->store32(config_, offset, value);
  return {};
}

Backend::Clock::time_point Device::now() const { return backend_->now(); }

void Device::sleep(std::chrono::nanoseconds duration) const {
  // duration_cast truncates toward zero when the backend clock's tick is coarser than a
  // nanosecond.
  backend_->sleep(std::chrono::duration_cast<Backend::Clock::duration>(duration));
}

Result<void> Device::attach_buffer(std::uint32_t index, const std::byte* address,
                                   std::size_t size) const {
  // The size must fit the ioctl argument's 32-bit field; a 0-byte buffer is refused before the
  // kernel sees it.
  if (size > 0xFFFFFFFFU) {
    return tl::unexpected(DriverError::invalid("host buffer too large"));
  }
  if (size == 0) {
    return tl::unexpected(DriverError::invalid("empty host buffer"));
  }
  const AttachBufferData data{index, static_cast<std::uint32_t>(size),
                              reinterpret_cast<std::uint64_t>(address)};
  return ioctl_pointer(ioctl::kAttachBuffer, &data, "attach host buffer");
}

void Device::detach_buffer(std::uint32_t index) const {
  // The result is dropped, so BufferAttachment's destructor can call this; a failed detach leaves
  // no trace.
  static_cast<void>(backend_->ioctl(fd_, ioctl::kDetachBuffer, index));
}

Result<void> Device::detach_all_buffers() const {
  return ioctl_value(ioctl::kDetachAllBuffers, 0, "detach all host buffers");
}

}  // namespace kez::driver

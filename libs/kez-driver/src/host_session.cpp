/*
 * Lays out each host page of an exchange protocol at a page-aligned offset inside one host buffer,
 * then attaches those ranges to the device in the protocol's attach order. create_with_page_size
 * computes every offset and the total size, allocates the buffer once and hands the offset table
 * to the session. attach first clears the device's attachments, then records each index it
 * attaches so that a failed attach or the destructor can detach them in reverse. A move empties
 * the source's list, so only the new owner detaches.
 */
#include "kez/driver/host_session.hpp"

#include <unistd.h>

#include <bit>
#include <string>

#include "driver_log.hpp"
#include "kez/base/checked.hpp"

namespace kez::driver {

Result<HostSession> HostSession::create(const Device& device, package::HostExchange protocol) {
  return create_with_page_size(device, std::move(protocol), ::sysconf(_SC_PAGESIZE));
}

Result<HostSession> HostSession::create_with_page_size(const Device& device,
                                                       package::HostExchange protocol,
                                                       long page_size) {
  // A page size of 0, of -1 (the result of a failed sysconf) or one that is not a power of two,
  // such as 3000, is rejected before any offset is computed.
  if (page_size <= 0 || !std::has_single_bit(static_cast<unsigned long>(page_size))) {
    return tl::unexpected(DriverError::invalid("invalid host page size"));
  }
  const auto alignment = static_cast<std::size_t>(page_size);
  std::unordered_map<std::uint32_t, HostPageRange> pages;
  std::size_t size = 0;
  for (const package::HostPage& page : protocol.pages) {
    // Each page starts at the first multiple of the page size at or after the previous page's end.
    // With 4096-byte pages, pages of 100 and 5000 bytes get offsets 0 and 4096, and the arena is
    // 4096 + 5000 = 9096 bytes, because the end is not rounded up.
    const auto offset = base::align_up(size, alignment);
    const auto page_size_bytes = base::checked_narrow<std::size_t>(page.size);
    // An alignment, narrowing or addition that overflows gives nullopt, and creation fails with no
    // buffer allocated.
    const auto end =
        offset && page_size_bytes ? base::checked_add(*offset, *page_size_bytes) : std::nullopt;
    if (!end) {
      return tl::unexpected(DriverError::invalid("host page arena is too large"));
    }
    // A repeated page index keeps only the later range, but the earlier range still takes up room
    // in the arena.
    pages.insert_or_assign(page.index, HostPageRange{*offset, *page_size_bytes});
    size = *end;
  }
  auto storage = HostBuffer::allocate(size);
  if (!storage) {
    return tl::unexpected(std::move(storage.error()));
  }
  return HostSession(device, std::move(protocol), std::move(*storage), std::move(pages));
}

HostSession::HostSession(HostSession&& other) noexcept
    : protocol_(std::move(other.protocol_)),
      device_(other.device_),
      storage_(std::move(other.storage_)),
      pages_(std::move(other.pages_)),
      attached_pages_(std::exchange(other.attached_pages_, {})) {}

HostSession::~HostSession() { detach_attached(); }

void HostSession::detach_attached() {
  // Detaches in the reverse of attach order.
  for (auto index = attached_pages_.rbegin(); index != attached_pages_.rend(); ++index) {
    device_->detach_buffer(*index);
  }
  attached_pages_.clear();
}

Result<void> HostSession::attach() {
  driver_log.info("attaching host exchange pages", {{"pages", protocol_.attach_order.size()}});
  // Starts from a device with no buffers attached, whatever an earlier session left there.
  if (auto r = device_->detach_all_buffers(); !r) {
    return r;
  }
  for (const std::uint32_t index : protocol_.attach_order) {
    const auto page = pages_.find(index);
    if (page == pages_.end()) {
      // An index in attach_order with no page fails here. Pages attached earlier in this loop stay
      // attached and listed until the destructor runs.
      return tl::unexpected(DriverError::invalid("missing host page " + std::to_string(index)));
    }
    // The host-buffer configuration register is written again before every attach, which is the
    // same write that Loader::load makes before it attaches its transport buffer.
    if (auto r = device_->write_config(kHostBufferConfigRegister, kHostBufferConfigValue); !r) {
      return r;
    }
    if (auto r =
            device_->attach_buffer(index, storage_.data() + page->second.offset, page->second.size);
        !r) {
      // On a failed attach, every page this call attached is detached and the list is emptied
      // before the error is returned.
      detach_attached();
      return r;
    }
    attached_pages_.push_back(index);
  }
  return {};
}

}  // namespace kez::driver

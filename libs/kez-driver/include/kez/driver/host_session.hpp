#pragma once

// The host memory behind an application's host exchange: one pinned arena
// with every page at a page-aligned offset, each page attached to the device
// under its index. Pages are detached (last first) when the session ends.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "kez/driver/device.hpp"
#include "kez/driver/host_buffer.hpp"
#include "kez/package/host_exchange.hpp"

namespace kez::driver {

struct HostPageRange {
  std::size_t offset = 0;
  std::size_t size = 0;
  bool operator==(const HostPageRange&) const = default;
};

class HostSession {
 public:
  // Lays out and allocates the arena with the system's memory page size.
  [[nodiscard]] static Result<HostSession> create(const Device& device,
                                                  package::HostExchange protocol);
  // The same with a given page size (which must be a power of two).
  [[nodiscard]] static Result<HostSession> create_with_page_size(const Device& device,
                                                                 package::HostExchange protocol,
                                                                 long page_size);

  HostSession(HostSession&& other) noexcept;
  HostSession& operator=(HostSession&&) = delete;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();  // detaches every attached page, last first

  // Detaches every earlier buffer of the device, then attaches the pages of
  // `attach_order` in order; on a failed attachment the pages attached so far
  // are detached again.
  [[nodiscard]] Result<void> attach();

  [[nodiscard]] const package::HostExchange& protocol() const { return protocol_; }
  [[nodiscard]] const HostBuffer& storage() const { return storage_; }
  [[nodiscard]] const std::unordered_map<std::uint32_t, HostPageRange>& pages() const {
    return pages_;
  }
  [[nodiscard]] const std::vector<std::uint32_t>& attached_pages() const { return attached_pages_; }

 private:
  HostSession(const Device& device, package::HostExchange protocol, HostBuffer storage,
              std::unordered_map<std::uint32_t, HostPageRange> pages)
      : protocol_(std::move(protocol)),
        device_(&device),
        storage_(std::move(storage)),
        pages_(std::move(pages)) {}
  void detach_attached();

  package::HostExchange protocol_;
  const Device* device_;
  HostBuffer storage_;
  std::unordered_map<std::uint32_t, HostPageRange> pages_;
  std::vector<std::uint32_t> attached_pages_;
};

}  // namespace kez::driver

#pragma once

// Host memory shared with the device: a pre-faulted anonymous mapping and the
// attachment of such memory to the device under an index.

#include <cstddef>
#include <cstdint>
#include <span>

#include "kez/driver/device.hpp"

namespace kez::driver {

class HostBuffer {
 public:
  // `size` zeroed bytes of anonymous private memory, pre-faulted. A size of 0
  // fails as the mapping does.
  [[nodiscard]] static Result<HostBuffer> allocate(std::size_t size);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();  // unmaps

  [[nodiscard]] std::byte* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<std::byte> bytes_mut() const { return {data_, size_}; }

 private:
  HostBuffer(std::byte* data, std::size_t size) : data_(data), size_(size) {}
  void release();

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// Host memory attached to the device under `index` for the attachment's
// lifetime; the destructor detaches it.
class BufferAttachment {
 public:
  [[nodiscard]] static Result<BufferAttachment> attach(const Device& device, std::uint32_t index,
                                                       const std::byte* address, std::size_t size);

  BufferAttachment(BufferAttachment&& other) noexcept;
  BufferAttachment& operator=(BufferAttachment&&) = delete;
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

  [[nodiscard]] std::uint32_t index() const { return index_; }

 private:
  BufferAttachment(const Device& device, std::uint32_t index) : device_(&device), index_(index) {}

  const Device* device_;
  std::uint32_t index_;
};

}  // namespace kez::driver

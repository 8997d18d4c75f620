#include "kez/driver/host_buffer.hpp"

#include <sys/mman.h>

#include <utility>

namespace kez::driver {

Result<HostBuffer> HostBuffer::allocate(std::size_t size) {
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (mapping == MAP_FAILED) {
    return tl::unexpected(io_error("allocate pinned host buffer"));
  }
  // An anonymous mapping is zero-filled by the kernel as it populates it;
  // storing zeros over it again would cost a pass over every byte.
  return HostBuffer(static_cast<std::byte*>(mapping), size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() {
  if (data_ != nullptr) {
    static_cast<void>(::munmap(data_, size_));
    data_ = nullptr;
  }
}

Result<BufferAttachment> BufferAttachment::attach(const Device& device, std::uint32_t index,
                                                  const std::byte* address, std::size_t size) {
  if (auto attached = device.attach_buffer(index, address, size); !attached) {
    return tl::unexpected(std::move(attached.error()));
  }
  return BufferAttachment(device, index);
}

BufferAttachment::BufferAttachment(BufferAttachment&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)), index_(other.index_) {}

BufferAttachment::~BufferAttachment() {
  if (device_ != nullptr) {
    device_->detach_buffer(index_);
  }
}

}  // namespace kez::driver

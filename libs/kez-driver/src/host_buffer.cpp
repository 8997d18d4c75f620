#include "kez/driver/host_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

namespace kez::driver {

Result<HostBuffer> HostBuffer::allocate(std::size_t size) {
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    return tl::unexpected(io_error("allocate pinned host buffer"));
  }
  // Buffers of megabytes are faulted in as huge pages where the kernel
  // offers them: a few faults instead of one per 4 KiB. The advice is only
  // a preference, so its failure changes nothing.
  static_cast<void>(::madvise(mapping, size, MADV_HUGEPAGE));
  // Pre-faulted, as pinned memory is; an anonymous mapping is zero-filled by
  // the kernel as it populates it, so nothing stores zeros over it again.
  if (::madvise(mapping, size, MADV_POPULATE_WRITE) != 0) {
    auto* bytes = static_cast<volatile std::byte*>(mapping);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (std::size_t at = 0; at < size; at += page) {
      bytes[at] = std::byte{0};  // a kernel without populate advice: touch each page
    }
  }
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

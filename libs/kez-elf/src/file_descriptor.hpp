/*
 * Holds one POSIX descriptor, with -1 meaning none, and closes it on destruction; a move hands the
 * descriptor over and leaves the source at -1, and copies are refused.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace kez::elf::detail {

// Owns one open descriptor and closes it on every exit path.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      // The previous descriptor goes into a temporary, which closes it at the end of this block.
      FileDescriptor old(std::exchange(fd_, std::exchange(other.fd_, -1)));
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace kez::elf::detail

/*
 * Implements Backend directly on POSIX calls: opening the device file, mapping its configuration
 * space shared and read-write, ioctl, and 32-bit loads and stores through volatile pointers, so
 * that each access is emitted and none is merged or dropped. linux_backend() returns a new
 * instance that the caller owns.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kez/driver/linux_backend.hpp"

namespace kez::driver {

namespace {

// The real device file: syscalls and volatile accesses to the mapped
// configuration space, so that every access reaches the card in order.
class LinuxBackend final : public Backend {
 public:
  int open(const char* path) override { return ::open(path, O_RDWR | O_CLOEXEC); }

  std::byte* map(int fd, std::size_t length) override {
    void* mapping = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Failure is reported as nullptr, and errno is left as mmap set it.
    return mapping == MAP_FAILED ? nullptr : static_cast<std::byte*>(mapping);
  }

  void unmap(std::byte* config, std::size_t length) override {
    // Errors from munmap and close are discarded.
    static_cast<void>(::munmap(config, length));
  }

  void close(int fd) override { static_cast<void>(::close(fd)); }

  int ioctl(int fd, std::uint64_t request, std::uintptr_t argument) override {
    return ::ioctl(fd, static_cast<unsigned long>(request), argument);  // NOLINT
  }

  std::uint32_t load32(std::byte* config, std::uint32_t offset) override {
    return *reinterpret_cast<volatile std::uint32_t*>(config + offset);  // NOLINT
  }

  void store32(std::byte* config, std::uint32_t offset, std::uint32_t value) override {
    *reinterpret_cast<volatile std::uint32_t*>(config + offset) = value;  // NOLINT
  }

  Clock::time_point now() override { return Clock::now(); }

  void sleep(Clock::duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::unique_ptr<Backend> linux_backend() { return std::make_unique<LinuxBackend>(); }

}  // namespace kez::driver

#pragma once

// The kernel-interface layer: everything device access asks of the operating
// system for one device, and nothing more. It is the one place where a real
// card, the simulated card and the recording backend of the tests differ, so
// it is a narrow abstract interface owned by `Device` (one instance per open
// device) rather than a variant: the simulated card lives in a library above
// this one and plugs in without kez-driver knowing its type. Everything else
// in kez-driver and in the diagnostic run is plain code on top of `Device`.
//
// Conventions are those of the system calls they stand for: a failing `open`
// returns a negative value, a failing `map` returns nullptr, a failing `ioctl`
// returns non-zero, and each sets errno. `unmap` and `close` never report.
// Register accesses take the mapping that `map` returned and a byte offset
// already checked by the caller; they are one aligned 32-bit access each.
// Every wait of the driver reads `now` and sleeps through `sleep`, so that a
// backend may run in virtual time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kez::driver {

class Backend {
 public:
  using Clock = std::chrono::steady_clock;

  Backend() = default;
  virtual ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Opens the device read-write and close-on-exec.
  virtual int open(const char* path) = 0;
  // Maps `length` bytes of the configuration space, shared and read-write.
  virtual std::byte* map(int fd, std::size_t length) = 0;
  virtual void unmap(std::byte* config, std::size_t length) = 0;
  virtual void close(int fd) = 0;
  // One ioctl with a single argument (a value or an address).
  virtual int ioctl(int fd, std::uint64_t request, std::uintptr_t argument) = 0;
  virtual std::uint32_t load32(std::byte* config, std::uint32_t offset) = 0;
  virtual void store32(std::byte* config, std::uint32_t offset, std::uint32_t value) = 0;
  // Monotonic clock and sleep.
  virtual Clock::time_point now() = 0;
  virtual void sleep(Clock::duration duration) = 0;
};

// Real syscalls and volatile accesses to the mapping.
[[nodiscard]] std::unique_ptr<Backend> linux_backend();

// The prefix of device paths that name the simulated card ("sim:k910").
inline constexpr std::string_view kSimulatedPathPrefix = "sim:";

// The backend for "sim:" paths. Its `open` decides whether the path names a
// simulated card; one that does not fails like an absent device file (ENOENT).
[[nodiscard]] std::unique_ptr<Backend> simulated_backend();

}  // namespace kez::driver

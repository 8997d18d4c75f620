#pragma once

// The kernel-interface layer: everything device access asks of the operating
// system for one device, and nothing more. It is the one place where a real
// card, the simulated card and the recording backend of the tests differ, so
// it is a narrow abstract interface owned by `Device` (one instance per open
// device) rather than a variant. It lives in a header-only target of its own
// so that a card backend is built against it alone and handed to
// `Device::open_with` without kez-driver knowing its type. Everything else in
// kez-driver and in the diagnostic run is plain code on top of `Device`.
//
// Conventions are those of the system calls they stand for: a failing `open`
// returns a negative value, a failing `map` returns nullptr, a failing `ioctl`
// returns non-zero, and each sets errno. `unmap` and `close` never report.
// Register accesses take the mapping that `map` returned and a byte offset
// already checked by the caller; they are one aligned 32-bit access each.
//
// Every wait of the driver reads the clock through `now`. Mark, autoloader
// and completion polls also sleep 100 us through `sleep` between reads;
// tile-debug waits poll without sleeping. A backend may therefore run in
// virtual time, advanced by the host's sleeps and by a fixed cost per register
// access, so that a 10-second timeout resolves at once.

#include <chrono>
#include <cstddef>
#include <cstdint>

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

}  // namespace kez::driver

#pragma once

// A test-only backend between the stack and the card: it passes everything
// through unchanged unless its filter drops a register store or answers an
// ioctl itself. A filter that only looks sees everything the host asks.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "kez/driver/backend.hpp"

namespace kez::sim::test {

inline constexpr std::uint32_t kAutoloaderControl = 0x2068;

// What the host has done so far, as a filter sees it.
struct HostProgress {
  bool autoloader_used = false;  // loading has begun: the configuration replay is over
};

struct Filter {
  // True: the store never reaches the card.
  std::function<bool(const HostProgress&, std::uint32_t offset, std::uint32_t value)> drop_store =
      [](const HostProgress&, std::uint32_t, std::uint32_t) { return false; };
  // True: the request is answered here, as if the card had taken it, and
  // never reaches the card.
  std::function<bool(std::uint64_t request, std::uintptr_t argument)> swallow_ioctl =
      [](std::uint64_t, std::uintptr_t) { return false; };
};

class FilteringBackend final : public driver::Backend {
 public:
  FilteringBackend(std::unique_ptr<driver::Backend> card, Filter filter)
      : card_(std::move(card)), filter_(std::move(filter)) {}

  int open(const char* path) override { return card_->open(path); }
  std::byte* map(int fd, std::size_t length) override { return card_->map(fd, length); }
  void unmap(std::byte* config, std::size_t length) override { card_->unmap(config, length); }
  void close(int fd) override { card_->close(fd); }
  int ioctl(int fd, std::uint64_t request, std::uintptr_t argument) override {
    return filter_.swallow_ioctl(request, argument) ? 0 : card_->ioctl(fd, request, argument);
  }
  std::uint32_t load32(std::byte* config, std::uint32_t offset) override {
    return card_->load32(config, offset);
  }
  void store32(std::byte* config, std::uint32_t offset, std::uint32_t value) override {
    progress_.autoloader_used |= offset == kAutoloaderControl;
    if (!filter_.drop_store(progress_, offset, value)) {
      card_->store32(config, offset, value);
    }
  }
  Clock::time_point now() override { return card_->now(); }
  void sleep(Clock::duration duration) override { card_->sleep(duration); }

 private:
  std::unique_ptr<driver::Backend> card_;
  Filter filter_;
  HostProgress progress_;
};

}  // namespace kez::sim::test

#include <cerrno>
#include <thread>

#include "kez/driver/backend.hpp"

namespace kez::driver {

namespace {

// Stands in for the simulated card until it is built: no "sim:" path names a
// card, so opening one fails as an absent device file does. The simulated
// card plugs in here: its library implements `Backend` (open decides from the
// path, map hands out its configuration space, ioctl answers the driver's
// requests, load32/store32 run its register model, now/sleep its virtual
// clock) and this function returns that backend instead.
class AbsentSimulatedCard final : public Backend {
 public:
  int open(const char* /*path*/) override {
    errno = ENOENT;
    return -1;
  }
  std::byte* map(int /*fd*/, std::size_t /*length*/) override {
    errno = ENODEV;
    return nullptr;
  }
  void unmap(std::byte* /*config*/, std::size_t /*length*/) override {}
  void close(int /*fd*/) override {}
  int ioctl(int /*fd*/, std::uint64_t /*request*/, std::uintptr_t /*argument*/) override {
    errno = ENOTTY;
    return -1;
  }
  std::uint32_t load32(std::byte* /*config*/, std::uint32_t /*offset*/) override { return 0; }
  void store32(std::byte* /*config*/, std::uint32_t /*offset*/, std::uint32_t /*value*/) override {}
  Clock::time_point now() override { return Clock::now(); }
  void sleep(Clock::duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::unique_ptr<Backend> simulated_backend() { return std::make_unique<AbsentSimulatedCard>(); }

}  // namespace kez::driver

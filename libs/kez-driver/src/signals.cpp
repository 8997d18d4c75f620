#include <pthread.h>

#include <csignal>

#include "kez/driver/device.hpp"

namespace kez::driver {

Result<void> block_device_interrupt_signals() {
  sigset_t all{};
  if (sigfillset(&all) != 0) {
    return tl::unexpected(io_error("block device interrupt signals"));
  }
  // pthread_sigmask reports its error as the result, not through errno.
  if (const int error_number = pthread_sigmask(SIG_BLOCK, &all, nullptr); error_number != 0) {
    return tl::unexpected(io_error("block device interrupt signals", error_number));
  }
  return {};
}

}  // namespace kez::driver

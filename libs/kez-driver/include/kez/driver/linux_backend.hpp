#pragma once

// The backend of real device files.

#include <memory>

#include "kez/driver/backend.hpp"

namespace kez::driver {

// Real syscalls and volatile accesses to the mapping.
[[nodiscard]] std::unique_ptr<Backend> linux_backend();

}  // namespace kez::driver

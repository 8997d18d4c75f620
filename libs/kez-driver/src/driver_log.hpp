/*
 * Log target for the driver's messages, named kez_driver.
 */
#pragma once

#include "kez/base/log.hpp"

namespace kez::driver {

inline constexpr kez::log::Target driver_log{"kez_driver"};

}  // namespace kez::driver

/*
 * Declares the one log target that the simulator's files send their debug messages through.
 */
#pragma once

#include "kez/base/log.hpp"

namespace kez::sim {

inline constexpr kez::log::Target sim_log{"kez_sim"};

}  // namespace kez::sim

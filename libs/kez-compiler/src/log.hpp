/*
 * Declares the compiler's logging target, named kez_compiler, for its log calls.
 */
#pragma once

#include "kez/base/log.hpp"

namespace kez::compiler {

inline constexpr kez::log::Target log{"kez_compiler"};

}  // namespace kez::compiler

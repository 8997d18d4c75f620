#pragma once

// The exchange timing model on physical tile numbers: how far a word travels
// between two tiles, when it reaches the destination's input multiplexer, and
// how many exchange cycles each instruction word occupies.

#include <tl/expected.hpp>

#include <cstdint>

#include "kez/exchange/error.hpp"

namespace kez::exchange {

// Signed column displacement from source to destination, in mux steps.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// Send direction code: 1 when the displacement is positive, else 2.
// (Multicast sends use 3.)
[[nodiscard]] std::uint32_t direction(std::uint32_t source, std::uint32_t destination);

// Cycles from a send on `source` to the arrival of its first word at the
// input multiplexer of `destination`.
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// Exchange cycles that `instruction` occupies: delays and sends their length,
// every other word 0.
[[nodiscard]] std::uint32_t instruction_advance(std::uint32_t instruction);

// Rewrites a delay, PIC delay or XPIC delay in place so that it occupies
// exactly `advance` cycles. Leaves the word unchanged on error.
[[nodiscard]] tl::expected<void, ExchangeError> set_instruction_advance(std::uint32_t& instruction,
                                                                        std::uint32_t advance);

}  // namespace kez::exchange

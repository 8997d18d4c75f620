#pragma once

// The exception code of a worker context's status word (bits 4-7).

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace kez::driver {

struct TileException {
  enum Value : std::uint8_t {
    None = 0,
    RetirementBreak = 1,
    PatchedBreak0 = 2,
    PatchedBreak1 = 3,
    BreakOnSync = 4,
    FloatingPoint = 5,
    MemoryConflict = 6,
    InvalidExchangeConfiguration = 7,
    InvalidMemoryAddress = 8,
    InvalidOperand = 9,
    InvalidProgramCounter = 10,
    DataBreak = 11,
    InvalidInstruction = 12,
    ExchangeError = 13,
    MemoryError = 14,
    InstructionBreak = 15,
  };

  Value value = None;

  // Every status word names one exception.
  [[nodiscard]] static constexpr TileException from_status(std::uint32_t status) {
    return TileException{static_cast<Value>((status >> 4) & 0xF)};
  }
  // "TEXCPT_NONE", "TEXCPT_FP", ...: also the display text.
  [[nodiscard]] std::string_view architecture_name() const;

  bool operator==(const TileException&) const = default;
};

}  // namespace kez::driver

template <>
struct fmt::formatter<kez::driver::TileException> : fmt::formatter<std::string_view> {
  auto format(const kez::driver::TileException& exception, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(exception.architecture_name(), context);
  }
};

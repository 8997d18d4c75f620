#pragma once

// Strict parsing of numeric arguments: decimal, or hexadecimal with "0x".
// A value that does not fit its type is an error, never wrapped.

#include <CLI/CLI.hpp>

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "kez/base/checked.hpp"

namespace kez::inspect {

template <std::unsigned_integral T>
[[nodiscard]] std::optional<T> parse_number(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return kez::base::checked_narrow<T>(value);
}

// A CLI11 check that accepts exactly the strings parse_number<T> accepts.
template <std::unsigned_integral T>
[[nodiscard]] CLI::Validator number_validator() {
  const std::string range = "a number from 0 to " + std::to_string(std::numeric_limits<T>::max());
  return CLI::Validator(
      [range](std::string& text) -> std::string {
        if (parse_number<T>(text)) {
          return {};
        }
        return "'" + text + "' is not " + range;
      },
      "UINT", "number");
}

}  // namespace kez::inspect

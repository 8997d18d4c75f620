#pragma once

// Numbers on the command line: decimal, or hexadecimal with "0x". A value
// outside its option's range is a usage error (CLI::ValidationError) naming
// the option and what it accepts, raised while the command line is parsed.

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kez/base/checked.hpp"

namespace kez::cli {

// A value that does not fit T is an error, never wrapped.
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

// The value of `option` from `min` to `max`, or a usage error.
template <std::unsigned_integral T>
[[nodiscard]] T checked_number(const std::string& option, const std::string& text, T min, T max) {
  const auto value = parse_number<T>(text);
  if (!value || *value < min || *value > max) {
    throw CLI::ValidationError(
        fmt::format("{} must be a number from {} to {} (got '{}')", option, min, max, text));
  }
  return *value;
}

// A number from `min` to `max` stored in `value` (a T, or std::optional<T>).
template <std::unsigned_integral T, class Value>
CLI::Option* add_number_option(CLI::App& command, const std::string& name, Value& value, T min,
                               T max, const std::string& description) {
  return command
      .add_option_function<std::string>(
          name,
          [&value, name, min, max](const std::string& text) {
            value = checked_number(name, text, min, max);
          },
          fmt::format("{}, {}..{}", description, min, max))
      ->type_name("NUMBER");
}

// Comma-separated numbers, each from `min` to `max`, in the order given.
template <std::unsigned_integral T>
CLI::Option* add_number_list_option(CLI::App& command, const std::string& name,
                                    std::vector<T>& values, T min, T max,
                                    const std::string& description) {
  return command
      .add_option_function<std::vector<std::string>>(
          name,
          [&values, name, min, max](const std::vector<std::string>& texts) {
            values.clear();
            for (const auto& text : texts) {
              values.push_back(checked_number(name, text, min, max));
            }
          },
          fmt::format("{}, each {}..{}", description, min, max))
      ->delimiter(',')
      ->type_name("LIST");
}

}  // namespace kez::cli

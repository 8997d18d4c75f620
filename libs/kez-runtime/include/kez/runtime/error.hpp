#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace kez::runtime {

// The runtime's general error: a display text and, where one exists, the
// display text of the underlying error it was raised for.
struct Error {
  std::string message;
  std::optional<std::string> cause;

  bool operator==(const Error&) const = default;
};

[[nodiscard]] inline Error make_error(std::string message) { return Error{std::move(message), {}}; }

// An error whose text is that of `underlying` (any error type with a fmt
// formatter), keeping it as the cause.
template <class Underlying>
[[nodiscard]] Error error_from(const Underlying& underlying) {
  std::string text = fmt::format("{}", underlying);
  return Error{text, text};
}

}  // namespace kez::runtime

template <>
struct fmt::formatter<kez::runtime::Error> : fmt::formatter<std::string_view> {
  auto format(const kez::runtime::Error& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.message, context);
  }
};

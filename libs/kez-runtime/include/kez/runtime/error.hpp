#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kez/compiler/error.hpp"
#include "kez/driver/error.hpp"
#include "kez/elf/error.hpp"
#include "kez/exchange/error.hpp"
#include "kez/package/error.hpp"

namespace kez::runtime {

// The lower error an Error was raised for, kept as its own type so that a
// caller can tell, say, an absent card (a driver Io error) from a timeout.
using Cause = std::variant<compiler::CompileError, exchange::ExchangeError, elf::ElfError,
                           package::PackageError, driver::DriverError>;

namespace detail {
template <class T, class Variant>
struct is_alternative : std::false_type {};
template <class T, class... Alternatives>
struct is_alternative<T, std::variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};
}  // namespace detail

// The lower error types an Error can keep as its cause.
template <class T>
concept CauseError = detail::is_alternative<T, Cause>::value;

// The runtime's general error: a display text and, where one exists, the
// lower error it was raised for.
struct Error {
  std::string message;
  std::optional<Cause> cause;

  // The cause if it is a `T`; null otherwise or without a cause.
  template <CauseError T>
  [[nodiscard]] const T* cause_as() const {
    return cause ? std::get_if<T>(&*cause) : nullptr;
  }

  bool operator==(const Error&) const = default;
};

[[nodiscard]] inline Error make_error(std::string message) { return Error{std::move(message), {}}; }

// An error whose text is that of `lower`, keeping `lower` as the cause.
template <CauseError Lower>
[[nodiscard]] Error error_from(const Lower& lower) {
  return Error{fmt::format("{}", lower), Cause{std::in_place_type<Lower>, lower}};
}

}  // namespace kez::runtime

template <>
struct fmt::formatter<kez::runtime::Error> : fmt::formatter<std::string_view> {
  auto format(const kez::runtime::Error& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.message, context);
  }
};

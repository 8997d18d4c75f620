#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kez::base {

// The one way every subsystem's error shows what it is. The error defines
// `kind()`, the variant of its alternatives, `cause()`, the display text of
// the lower error it wraps (if any), and `cause_as<C>()`, that lower error
// itself if it is a C; this base adds `is<K>()` and `as<K>()` for one
// alternative.
template <class Error>
class ErrorKind {
 public:
  template <class K>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<K>(self().kind());
  }
  template <class K>
  [[nodiscard]] const K* as() const {
    return std::get_if<K>(&self().kind());
  }

  bool operator==(const ErrorKind&) const = default;

 private:
  [[nodiscard]] const Error& self() const { return static_cast<const Error&>(*this); }
};

// An error type that shows its kind through ErrorKind.
template <class E>
concept KindedError = std::is_base_of_v<ErrorKind<E>, E>;

// The display text of such an error: its message() or its message.
template <KindedError E>
[[nodiscard]] std::string display_text(const E& error) {
  if constexpr (requires { error.message(); }) {
    return error.message();
  } else {
    return error.message;
  }
}

}  // namespace kez::base

// Every such error formats as its display text.
template <kez::base::KindedError E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(const E& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(kez::base::display_text(error), context);
  }
};

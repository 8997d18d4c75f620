#pragma once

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

}  // namespace kez::base

#pragma once

// PackageError: the one error type of the application package library.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "kez/base/error_kind.hpp"

namespace kez::package {

class PackageError : public base::ErrorKind<PackageError> {
 public:
  // Errors of a package's serialized file form; each keeps the display text
  // of the underlying error, which is also its cause.
  struct Serialization {
    std::string error;
    bool operator==(const Serialization&) const = default;
  };
  struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
  };
  struct Utf8 {
    std::string error;
    bool operator==(const Utf8&) const = default;
  };
  struct SchemaEnum {
    std::string error;
    bool operator==(const SchemaEnum&) const = default;
  };
  // A package that breaks a structural rule; no cause.
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };

  using Variant = std::variant<Serialization, Io, Utf8, SchemaEnum, Invalid>;

  PackageError(Variant variant)
      : variant_(std::move(variant)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] static PackageError invalid(std::string message) {
    return PackageError(Invalid{std::move(message)});
  }

  [[nodiscard]] const Variant& kind() const { return variant_; }

  // The display text, e.g. "invalid package: application has no tiles".
  [[nodiscard]] std::string message() const;
  // The display text of the underlying error; nothing for Invalid.
  [[nodiscard]] std::optional<std::string> cause() const;
  // The wrapped error if it is a C: the operating-system error of an Io
  // error (the others are kept only as text).
  template <class C>
  [[nodiscard]] const C* cause_as() const {
    static_assert(std::is_same_v<C, std::error_code>, "a PackageError wraps only these");
    const auto* io = as<Io>();
    return io != nullptr ? &io->error : nullptr;
  }

  bool operator==(const PackageError&) const = default;

 private:
  Variant variant_;
};

}  // namespace kez::package

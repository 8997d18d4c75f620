#pragma once

// PackageError: the one error type of the application package library.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace kez::package {

class PackageError {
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

  [[nodiscard]] const Variant& variant() const { return variant_; }
  [[nodiscard]] bool is_invalid() const { return std::holds_alternative<Invalid>(variant_); }

  // The display text, e.g. "invalid package: application has no tiles".
  [[nodiscard]] std::string message() const;
  // The display text of the underlying error; nothing for Invalid.
  [[nodiscard]] std::optional<std::string> cause() const;

  bool operator==(const PackageError&) const = default;

 private:
  Variant variant_;
};

}  // namespace kez::package

template <>
struct fmt::formatter<kez::package::PackageError> : fmt::formatter<std::string_view> {
  auto format(const kez::package::PackageError& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.message(), context);
  }
};

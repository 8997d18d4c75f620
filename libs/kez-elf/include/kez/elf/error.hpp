#pragma once

// The one error type of the kernel toolchain driver, object inspection and
// the tile-image linker.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "kez/base/error_kind.hpp"

namespace kez::elf {

class ElfError : public base::ErrorKind<ElfError> {
 public:
  // An operating-system I/O error.
  struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
  };
  // An error of the ELF object reader.
  struct Object {
    std::string message;
    bool operator==(const Object&) const = default;
  };
  // A JSON decoding error (nothing decodes JSON yet; completes the type).
  struct Json {
    std::string message;
    bool operator==(const Json&) const = default;
  };
  // An SDK tool that did not succeed.
  struct Tool {
    std::string message;
    bool operator==(const Tool&) const = default;
  };
  // Any check of a kernel object or any linker failure.
  struct Link {
    std::string message;
    bool operator==(const Link&) const = default;
  };

  using Variant = std::variant<Io, Object, Json, Tool, Link>;

  // The wrapped errors convert implicitly, as do the message variants.
  ElfError(Io value) : value_(std::move(value)) {}        // NOLINT(google-explicit-constructor)
  ElfError(std::error_code error) : value_(Io{error}) {}  // NOLINT(google-explicit-constructor)
  ElfError(Object value) : value_(std::move(value)) {}    // NOLINT(google-explicit-constructor)
  ElfError(Json value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  ElfError(Tool value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  ElfError(Link value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)

  [[nodiscard]] static ElfError io(std::error_code error) { return Io{error}; }
  [[nodiscard]] static ElfError io_errno(int code) {
    return Io{std::error_code(code, std::system_category())};
  }
  [[nodiscard]] static ElfError object(std::string message) { return Object{std::move(message)}; }
  [[nodiscard]] static ElfError tool(std::string message) { return Tool{std::move(message)}; }
  [[nodiscard]] static ElfError link(std::string message) { return Link{std::move(message)}; }

  [[nodiscard]] const Variant& kind() const { return value_; }

  // "I/O error: {error}", "object error: {error}", "JSON error: {error}",
  // "tool failed: {message}" or "link error: {message}".
  [[nodiscard]] std::string message() const;
  // The display text of the wrapped error for Io, Object and Json; nothing
  // for Tool and Link.
  [[nodiscard]] std::optional<std::string> cause() const;
  // The wrapped error if it is a C: the operating-system error of an Io
  // error (the reader's and the JSON errors are kept only as text).
  template <class C>
  [[nodiscard]] const C* cause_as() const {
    static_assert(std::is_same_v<C, std::error_code>, "an ElfError wraps only these");
    const auto* io = as<Io>();
    return io != nullptr ? &io->error : nullptr;
  }

  bool operator==(const ElfError&) const = default;

 private:
  Variant value_;
};

// How an operating-system error is shown: the system's text, as everywhere in the stack.
[[nodiscard]] std::string describe_io_error(std::error_code error);

}  // namespace kez::elf

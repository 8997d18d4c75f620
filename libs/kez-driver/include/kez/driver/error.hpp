#pragma once

// DriverError: the one error type of device access. Its display texts are
// fixed; the Package and Elf variants keep the lower error as their cause.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "kez/base/error_kind.hpp"
#include "kez/package/error.hpp"

namespace kez::driver {

// An error of the ELF object reader (libelf) while reading the bootloader file.
struct ElfReaderError {
  std::string message;
  bool operator==(const ElfReaderError&) const = default;
};

struct DriverError : base::ErrorKind<DriverError> {
  // A failed operating-system or driver call: the step that failed and errno.
  struct Io {
    std::string_view operation;  // static text
    std::error_code source;
    bool operator==(const Io&) const = default;
  };
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  struct Timeout {
    std::string message;
    bool operator==(const Timeout&) const = default;
  };
  struct Package {
    package::PackageError error;
    bool operator==(const Package&) const = default;
  };
  struct Elf {
    ElfReaderError error;
    bool operator==(const Elf&) const = default;
  };

  using Variant = std::variant<Io, Invalid, Timeout, Package, Elf>;

  DriverError(Io io) : kind_(std::move(io)) {}  // NOLINT(google-explicit-constructor)
  DriverError(Invalid invalid)
      : kind_(std::move(invalid)) {}  // NOLINT(google-explicit-constructor)
  DriverError(Timeout timeout)
      : kind_(std::move(timeout)) {}  // NOLINT(google-explicit-constructor)
  DriverError(Package package)
      : kind_(std::move(package)) {}               // NOLINT(google-explicit-constructor)
  DriverError(Elf elf) : kind_(std::move(elf)) {}  // NOLINT(google-explicit-constructor)
  // Wrapping conversions used wherever a lower error is propagated.
  DriverError(package::PackageError error) : kind_(Package{std::move(error)}) {}  // NOLINT
  DriverError(ElfReaderError error) : kind_(Elf{std::move(error)}) {}             // NOLINT

  [[nodiscard]] static DriverError invalid(std::string message) {
    return Invalid{std::move(message)};
  }
  [[nodiscard]] static DriverError timeout(std::string message) {
    return Timeout{std::move(message)};
  }

  // The display text, e.g. "device timeout: hardware autoloader".
  [[nodiscard]] std::string message() const;
  // The variant with its payload, as diagnostic summaries show a failed
  // result: Timeout("stopping tile context"), Io { operation: "...", source: ... }.
  [[nodiscard]] std::string error_form() const;

  [[nodiscard]] const Variant& kind() const { return kind_; }
  // The display text of the underlying error, where one is kept.
  [[nodiscard]] std::optional<std::string> cause() const;
  // The underlying error if it is a C: the PackageError of a Package error,
  // the ElfReaderError of an Elf error, the operating-system error of an Io
  // error.
  template <class C>
  [[nodiscard]] const C* cause_as() const {
    if constexpr (std::is_same_v<C, package::PackageError>) {
      const auto* wrapped = as<Package>();
      return wrapped != nullptr ? &wrapped->error : nullptr;
    } else if constexpr (std::is_same_v<C, ElfReaderError>) {
      const auto* wrapped = as<Elf>();
      return wrapped != nullptr ? &wrapped->error : nullptr;
    } else {
      static_assert(std::is_same_v<C, std::error_code>, "a DriverError wraps only these");
      const auto* io = as<Io>();
      return io != nullptr ? &io->source : nullptr;
    }
  }

  bool operator==(const DriverError&) const = default;

 private:
  Variant kind_;
};

// `text` in double quotes, with quotes and backslashes escaped and control
// characters written as escapes (\n, \t, \r, \0, \u{1b}).
[[nodiscard]] std::string quoted(std::string_view text);

// An Io error of `operation` from the calling thread's errno.
[[nodiscard]] DriverError io_error(std::string_view operation);
[[nodiscard]] DriverError io_error(std::string_view operation, int error_number);

}  // namespace kez::driver

template <>
struct fmt::formatter<kez::driver::ElfReaderError> : fmt::formatter<std::string_view> {
  auto format(const kez::driver::ElfReaderError& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.message, context);
  }
};

#pragma once

// DriverError: the one error type of device access. Its display texts are
// fixed; the Package and Elf variants keep the lower error as their cause.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "kez/package/error.hpp"

namespace kez::driver {

// An error of the ELF object reader (libelf) while reading the bootloader file.
struct ElfReaderError {
  std::string message;
  bool operator==(const ElfReaderError&) const = default;
};

struct DriverError {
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

  std::variant<Io, Invalid, Timeout, Package, Elf> value;

  DriverError(Io io) : value(std::move(io)) {}  // NOLINT(google-explicit-constructor)
  DriverError(Invalid invalid)
      : value(std::move(invalid)) {}  // NOLINT(google-explicit-constructor)
  DriverError(Timeout timeout)
      : value(std::move(timeout)) {}  // NOLINT(google-explicit-constructor)
  DriverError(Package package)
      : value(std::move(package)) {}               // NOLINT(google-explicit-constructor)
  DriverError(Elf elf) : value(std::move(elf)) {}  // NOLINT(google-explicit-constructor)
  // Wrapping conversions used wherever a lower error is propagated.
  DriverError(package::PackageError error) : value(Package{std::move(error)}) {}  // NOLINT
  DriverError(ElfReaderError error) : value(Elf{std::move(error)}) {}             // NOLINT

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

  [[nodiscard]] bool is_timeout() const { return std::holds_alternative<Timeout>(value); }
  // The underlying error, where one is kept.
  [[nodiscard]] const package::PackageError* package_cause() const;
  [[nodiscard]] const ElfReaderError* elf_cause() const;
  [[nodiscard]] const std::error_code* os_cause() const;

  bool operator==(const DriverError&) const = default;
};

// `text` in double quotes, with quotes and backslashes escaped and control
// characters written as escapes (\n, \t, \r, \0, \u{1b}).
[[nodiscard]] std::string quoted(std::string_view text);

// An Io error of `operation` from the calling thread's errno.
[[nodiscard]] DriverError io_error(std::string_view operation);
[[nodiscard]] DriverError io_error(std::string_view operation, int error_number);

}  // namespace kez::driver

template <>
struct fmt::formatter<kez::driver::DriverError> : fmt::formatter<std::string_view> {
  auto format(const kez::driver::DriverError& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.message(), context);
  }
};

template <>
struct fmt::formatter<kez::driver::ElfReaderError> : fmt::formatter<std::string_view> {
  auto format(const kez::driver::ElfReaderError& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.message, context);
  }
};

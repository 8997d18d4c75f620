/*
 * Renders a DriverError in three forms by visiting its variant: message for people, error_form as
 * a debug-style structure with quoted strings, and cause as the underlying text where one exists.
 * quoted escapes text in the manner of a string literal. io_error pairs an errno value with the
 * operation that failed.
 */
#include "kez/driver/error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "kez/base/file_io.hpp"
#include "kez/base/overloaded.hpp"

namespace kez::driver {

using base::Overloaded;

std::string DriverError::message() const {
  return std::visit(
      Overloaded{
          [](const Io& io) {
            return fmt::format("{}: {}", io.operation, base::os_error_text(io.source));
          },
          [](const Invalid& invalid) { return "invalid device data: " + invalid.message; },
          [](const Timeout& timeout) { return "device timeout: " + timeout.message; },
          [](const Package& package) { return fmt::format("package error: {}", package.error); },
          [](const Elf& elf) { return fmt::format("ELF error: {}", elf.error); },
      },
      kind_);
}

std::string DriverError::error_form() const {
  return std::visit(
      Overloaded{
          [](const Io& io) {
            // Doubled braces are fmt's escape for literal ones; on Linux a failed open with ENOENT
            // gives Io { operation: "open KEZ device", source: Os { code: 2, message: "..." } }.
            return fmt::format("Io {{ operation: {}, source: Os {{ code: {}, message: {} }} }}",
                               driver::quoted(io.operation), io.source.value(),
                               driver::quoted(io.source.message()));
          },
          [](const Invalid& invalid) {
            return fmt::format("Invalid({})", driver::quoted(invalid.message));
          },
          [](const Timeout& timeout) {
            return fmt::format("Timeout({})", driver::quoted(timeout.message));
          },
          [](const Package& package) { return fmt::format("Package({})", package.error); },
          [](const Elf& elf) { return fmt::format("Elf({})", elf.error); },
      },
      kind_);
}

// Invalid and Timeout carry only their own text, so they have no cause.
std::optional<std::string> DriverError::cause() const {
  return std::visit(
      Overloaded{
          [](const Io& io) -> std::optional<std::string> { return base::os_error_text(io.source); },
          [](const Invalid&) -> std::optional<std::string> { return std::nullopt; },
          [](const Timeout&) -> std::optional<std::string> { return std::nullopt; },
          [](const Package& package) -> std::optional<std::string> {
            return package.error.message();
          },
          [](const Elf& elf) -> std::optional<std::string> { return elf.error.message; },
      },
      kind_);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // U+0080..U+009F are control characters too (0xC2 0x80..0x9F in UTF-8).
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// errno is read at call time, so this must follow the failing call with nothing in between that
// may set errno.
DriverError io_error(std::string_view operation) { return io_error(operation, errno); }

DriverError io_error(std::string_view operation, int error_number) {
  return DriverError::Io{operation, std::error_code(error_number, std::system_category())};
}

}  // namespace kez::driver

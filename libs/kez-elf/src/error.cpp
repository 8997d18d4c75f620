/*
 * Renders ElfError as text through std::visit over an Overloaded set with one lambda per Variant
 * alternative; adding an alternative without a matching lambda here fails to compile.
 */
#include "kez/elf/error.hpp"

#include <fmt/format.h>

#include "kez/base/file_io.hpp"
#include "kez/base/overloaded.hpp"

namespace kez::elf {

using base::Overloaded;

// Io errors take their text from base::os_error_text, so message and cause show the same system
// text.
std::string describe_io_error(std::error_code error) { return base::os_error_text(error); }

std::string ElfError::message() const {
  return std::visit(Overloaded{
                        [](const Io& e) { return "I/O error: " + describe_io_error(e.error); },
                        [](const Object& e) { return "object error: " + e.message; },
                        [](const Json& e) { return "JSON error: " + e.message; },
                        [](const Tool& e) { return "tool failed: " + e.message; },
                        [](const Link& e) { return "link error: " + e.message; },
                    },
                    value_);
}

// Each lambda names its return type because std::visit needs one common type, and a bare
// std::string or std::nullopt would not match.
std::optional<std::string> ElfError::cause() const {
  return std::visit(
      Overloaded{
          [](const Io& e) -> std::optional<std::string> { return describe_io_error(e.error); },
          [](const Object& e) -> std::optional<std::string> { return e.message; },
          [](const Json& e) -> std::optional<std::string> { return e.message; },
          [](const Tool&) -> std::optional<std::string> { return std::nullopt; },
          [](const Link&) -> std::optional<std::string> { return std::nullopt; },
      },
      value_);
}

}  // namespace kez::elf

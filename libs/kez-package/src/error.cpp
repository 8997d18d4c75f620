/*
 * Turns each PackageError kind into text. message() puts the kind's label before its stored text,
 * and cause() returns that text alone; an Io error is rendered through base::os_error_text in
 * both.
 */
#include "kez/package/error.hpp"

#include <fmt/format.h>

#include "kez/base/file_io.hpp"
#include "kez/base/overloaded.hpp"

namespace kez::package {

using base::Overloaded;

// Every kind, Invalid included, yields a labelled line; only the label differs between the text
// kinds.
std::string PackageError::message() const {
  return std::visit(
      Overloaded{
          [](const Serialization& e) { return fmt::format("Cap'n Proto error: {}", e.error); },
          [](const Io& e) { return fmt::format("I/O error: {}", base::os_error_text(e.error)); },
          [](const Utf8& e) { return fmt::format("invalid UTF-8 text: {}", e.error); },
          [](const SchemaEnum& e) { return fmt::format("unknown schema enum value: {}", e.error); },
          [](const Invalid& e) { return fmt::format("invalid package: {}", e.message); },
      },
      variant_);
}

// Invalid gives nullopt, so a structural failure can be told apart from a wrapped error.
std::optional<std::string> PackageError::cause() const {
  return std::visit(
      Overloaded{
          [](const Serialization& e) -> std::optional<std::string> { return e.error; },
          [](const Io& e) -> std::optional<std::string> { return base::os_error_text(e.error); },
          [](const Utf8& e) -> std::optional<std::string> { return e.error; },
          [](const SchemaEnum& e) -> std::optional<std::string> { return e.error; },
          [](const Invalid&) -> std::optional<std::string> { return std::nullopt; },
      },
      variant_);
}

}  // namespace kez::package

#pragma once

// The schedule compiler's one error type.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>

#include "kez/exchange/error.hpp"

namespace kez::compiler {

class CompileError {
 public:
  // The schedule itself is malformed.
  struct Graph {
    std::string message;
    bool operator==(const Graph&) const = default;
  };
  // A tensor region the lowering needs is missing.
  struct Memory {
    std::string message;
    bool operator==(const Memory&) const = default;
  };
  // The exchange encoder refused a plan, shift, patch or composition.
  struct Exchange {
    exchange::ExchangeError error;
    bool operator==(const Exchange&) const = default;
  };
  using Variant = std::variant<Graph, Memory, Exchange>;

  CompileError(Graph graph) : value_(std::move(graph)) {}     // NOLINT(google-explicit-constructor)
  CompileError(Memory memory) : value_(std::move(memory)) {}  // NOLINT(google-explicit-constructor)
  CompileError(Exchange exchange)
      : value_(std::move(exchange)) {}  // NOLINT(google-explicit-constructor)
  // Exchange-encoder failures inside the compiler become Exchange errors.
  CompileError(exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : value_(Exchange{std::move(error)}) {}

  [[nodiscard]] static CompileError graph(std::string message) {
    return CompileError(Graph{std::move(message)});
  }
  [[nodiscard]] static CompileError memory(std::string message) {
    return CompileError(Memory{std::move(message)});
  }

  [[nodiscard]] const Variant& value() const { return value_; }
  // The display text.
  [[nodiscard]] std::string message() const;
  // The wrapped exchange error of an Exchange error; nothing for the others.
  [[nodiscard]] const exchange::ExchangeError* cause() const;

  bool operator==(const CompileError&) const = default;

 private:
  Variant value_;
};

}  // namespace kez::compiler

template <>
struct fmt::formatter<kez::compiler::CompileError> : fmt::formatter<std::string_view> {
  auto format(const kez::compiler::CompileError& error, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(error.message(), context);
  }
};

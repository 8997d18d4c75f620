#pragma once

// The schedule compiler's one error type.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kez/base/error_kind.hpp"
#include "kez/exchange/error.hpp"

namespace kez::compiler {

class CompileError : public base::ErrorKind<CompileError> {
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

  [[nodiscard]] const Variant& kind() const { return value_; }
  // The display text.
  [[nodiscard]] std::string message() const;
  // The display text of the wrapped exchange error of an Exchange error;
  // nothing for the others.
  [[nodiscard]] std::optional<std::string> cause() const;
  // The wrapped error if it is a C (only an Exchange error wraps one).
  template <class C>
  [[nodiscard]] const C* cause_as() const {
    static_assert(std::is_same_v<C, exchange::ExchangeError>, "a CompileError wraps only these");
    const auto* wrapped = as<Exchange>();
    return wrapped != nullptr ? &wrapped->error : nullptr;
  }

  bool operator==(const CompileError&) const = default;

 private:
  Variant value_;
};

}  // namespace kez::compiler

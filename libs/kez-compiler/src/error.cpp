/*
 * Builds a compile error's display text by visiting its variant with one formatting overload per
 * kind, each adding its own prefix; cause() gives the wrapped exchange error's text, present only
 * for Exchange errors.
 */
#include "kez/compiler/error.hpp"

#include <fmt/format.h>

namespace kez::compiler {

std::string CompileError::message() const {
  struct Display {
    std::string operator()(const Graph& graph) const {
      return fmt::format("invalid graph: {}", graph.message);
    }
    std::string operator()(const Memory& memory) const {
      return fmt::format("SRAM allocation failed: {}", memory.message);
    }
    std::string operator()(const Exchange& exchange) const {
      return fmt::format("exchange lowering failed: {}", exchange.error);
    }
  };
  return std::visit(Display{}, value_);
}

std::optional<std::string> CompileError::cause() const {
  if (const auto* wrapped = cause_as<exchange::ExchangeError>()) {
    // The wrapped error's own message, without the prefix that message() adds.
    return wrapped->message();
  }
  return std::nullopt;
}

}  // namespace kez::compiler

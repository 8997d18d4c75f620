#pragma once

// What the stack must answer for a graph, worked out from the graph alone
// (and the host input words, host_data.hpp): the words of every output and
// host output after a clean run, or the documented error the compiler or
// the packaging answers with. Nothing here calls the stack.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kez/runtime/executable_graph.hpp"

namespace kez::random_graphs {

// A message, exact or known only around a part the graph does not fix (the
// end of the runtime data region, say).
struct ErrorPattern {
  std::string prefix;
  std::string suffix;
  bool exact = true;

  [[nodiscard]] static ErrorPattern whole(std::string message) {
    return ErrorPattern{std::move(message), {}, true};
  }
  [[nodiscard]] static ErrorPattern around(std::string prefix, std::string suffix) {
    return ErrorPattern{std::move(prefix), std::move(suffix), false};
  }
  [[nodiscard]] bool matches(std::string_view message) const;
  [[nodiscard]] std::string text() const;
  bool operator==(const ErrorPattern&) const = default;
};

struct Expectation {
  // Errors the stack may answer with, in the order the stack checks them.
  std::vector<ErrorPattern> errors;
  // Whether a clean run is right too; false when some error is certain.
  bool may_run = true;
  // Every output's words, "runtime-completion" included, when may_run.
  std::map<std::string, std::vector<std::uint32_t>> outputs;
  // Every host output's words in the host pages, when may_run.
  std::map<std::string, std::vector<std::uint32_t>> host_outputs;
  // Why some output word cannot be known from the graph (a generator fault:
  // such a graph proves nothing).
  std::vector<std::string> unknowns;
};

[[nodiscard]] Expectation expect(const runtime::ExecutableGraph& graph);

}  // namespace kez::random_graphs

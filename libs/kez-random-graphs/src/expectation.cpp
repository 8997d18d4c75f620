/*
 * Predicts a graph's outcome in stages that share one Verdicts record: the tile count check, the
 * schedule walk, the package walk, then evaluation. Each later stage runs only while no earlier
 * one has made failure certain, and the record's errors and unknowns end up in the Expectation.
 */
#include "kez/random_graphs/expectation.hpp"

#include "meaning.hpp"

namespace kez::random_graphs {

bool ErrorPattern::matches(std::string_view message) const {
  if (exact) {
    return message == prefix;
  }
  // The length check keeps prefix and suffix from overlapping: with prefix "ab" and suffix "bc",
  // the message "abc" does not match even though it starts and ends right.
  return message.size() >= prefix.size() + suffix.size() && message.starts_with(prefix) &&
         message.ends_with(suffix);
}

std::string ErrorPattern::text() const { return exact ? prefix : prefix + "…" + suffix; }

Expectation expect(const runtime::ExecutableGraph& graph) {
  detail::Verdicts verdicts;
  Expectation expectation;
  if (graph.schedule.tile_count != detail::kTiles) {
    verdicts.fail(ErrorPattern::whole(
        "the direct K910 runtime requires a schedule for every discovered tile"));
  } else {
    const auto walk = detail::walk_schedule(graph.schedule, verdicts);
    if (!verdicts.certain) {
      auto memory = detail::walk_package(graph, walk, verdicts);
      if (!verdicts.certain) {
        auto evaluated = detail::evaluate(graph, walk, std::move(memory), verdicts);
        expectation.outputs = std::move(evaluated.outputs);
        expectation.host_outputs = std::move(evaluated.host_outputs);
      }
    }
  }
  expectation.errors = std::move(verdicts.errors);
  expectation.may_run = !verdicts.certain;
  expectation.unknowns = std::move(verdicts.unknowns);
  return expectation;
}

}  // namespace kez::random_graphs

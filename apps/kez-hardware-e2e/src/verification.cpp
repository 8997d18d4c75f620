/*
 * Checks the device results of a run against what the case predicts. check_bindings walks the
 * graph's outputs in order, finds each one's expected words by output name through expected_for,
 * compares them with compare, and last compares the completion binding with the single word 1,
 * recording one outcome per binding whether it passed or failed. verify_results takes those
 * outcomes, returns the first failure in that order, and otherwise counts the bindings and words
 * covered. difference_report builds the message for a binding whose words differ.
 */
#include "verification.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kez/driver/error.hpp"

namespace kez::hardware_e2e {
namespace {

std::string word_list(const std::vector<std::uint32_t>& words) {
  return fmt::format("[{:#x}]", fmt::join(words, ", "));
}

// The words the case predicts for an output, or nothing for an output the
// harness has no expectation for.
const std::vector<std::uint32_t>* expected_for(const acceptance::AcceptanceCase& made,
                                               const std::string& name,
                                               std::vector<std::uint32_t>& sum) {
  // The sum is a single word, so it is built in the caller's buffer and a pointer to that buffer
  // is returned; the buffer must outlive the pointer, which is why check_bindings declares it
  // inside its loop.
  if (name == "sum") {
    sum = {made.expected_sum};
    return &sum;
  }
  if (name == "permutation") {
    return &made.expected_permutation;
  }
  // Both multicast outputs are checked against the same expected words.
  if (name == "multicast-tap" || name == "relay-destination") {
    return &made.expected_multicast;
  }
  return nullptr;
}

// A missing binding and differing words both fail with ResultDiffers; the words are compared
// element by element and by length.
Step<void> compare(const runtime::DiagnosticResults& results, const std::string& name,
                   const std::vector<std::uint32_t>& expected) {
  const auto actual = results.bindings.find(name);
  if (actual == results.bindings.end()) {
    return fail(ExitStatus::ResultDiffers,
                fmt::format("the device results have no output {}", driver::quoted(name)));
  }
  if (actual->second != expected) {
    return fail(ExitStatus::ResultDiffers, difference_report(name, actual->second, expected));
  }
  return {};
}

}  // namespace

std::string difference_report(const std::string& name, const std::vector<std::uint32_t>& actual,
                              const std::vector<std::uint32_t>& expected) {
  // std::mismatch over both ranges stops at the shorter end. For actual [1, 2, 5] and expected [1,
  // 2, 3] the first index is 2, giving "differs at word 2". When the lengths differ, the count
  // message is used instead, even if the shorter one is a prefix of the longer.
  const auto mismatch =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto first = static_cast<std::size_t>(mismatch.first - actual.begin());
  const std::string where =
      actual.size() == expected.size()
          ? fmt::format("differs at word {}", first)
          : fmt::format("has {} words where {} are expected", actual.size(), expected.size());
  return fmt::format("output {} {}: actual {} expected {}", driver::quoted(name), where,
                     word_list(actual), word_list(expected));
}

std::vector<BindingOutcome> check_bindings(const acceptance::AcceptanceCase& made,
                                           const runtime::DiagnosticResults& results) {
  std::vector<BindingOutcome> outcomes;
  const auto record = [&](const std::string& name, const Step<void>& compared) {
    // A passing Step records no failure, and a failing one records a copy of its Failure.
    outcomes.push_back({name, compared ? std::nullopt : std::optional(compared.error())});
  };
  for (const auto& output : made.graph.outputs) {
    std::vector<std::uint32_t> sum;
    const auto* expected = expected_for(made, output.name, sum);
    // An output with no expectation is recorded as a failure rather than skipped, so an added
    // graph output cannot pass without being compared.
    if (expected == nullptr) {
      record(output.name,
             fail(ExitStatus::ResultDiffers,
                  "acceptance graph contains unchecked output " + driver::quoted(output.name)));
      continue;
    }
    record(output.name, compare(results, output.name, *expected));
  }
  const std::string completion(runtime::kCompletionBinding);
  // The completion word is compared after every output, so it is always the last outcome.
  record(completion, compare(results, completion, {1}));
  return outcomes;
}

Step<Compared> verify_results(const acceptance::AcceptanceCase& made,
                              const runtime::DiagnosticResults& results) {
  Compared compared;
  // Every comparison has already run by this point. The completion word counts as an output here,
  // so the "all" case reports outputs=5.
  for (auto& outcome : check_bindings(made, results)) {
    if (outcome.failure) {
      return tl::unexpected(std::move(*outcome.failure));
    }
    // A passing comparison found its binding among the results.
    compared.words += results.bindings.at(outcome.name).size();
    ++compared.outputs;
  }
  return compared;
}

}  // namespace kez::hardware_e2e

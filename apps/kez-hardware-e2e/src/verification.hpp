#pragma once

// The comparison that decides a run: every output of the graph must hold
// exactly the words the case predicts, and the completion word must be 1.
// The first difference ends it.

#include <cstdint>
#include <string>
#include <vector>

#include "failure.hpp"
#include "junit_report.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::hardware_e2e {

// Each output's comparison, then the completion word's, each with the
// fatal message it gives when it fails.
[[nodiscard]] std::vector<BindingOutcome> check_bindings(const acceptance::AcceptanceCase& made,
                                                         const runtime::DiagnosticResults& results);

// What a passing comparison covered: the outputs (the completion word
// among them) and the words they hold.
struct Compared {
  std::size_t outputs = 0;
  std::size_t words = 0;
  bool operator==(const Compared&) const = default;
};

// The first failing binding of check_bindings ends the run.
[[nodiscard]] Step<Compared> verify_results(const acceptance::AcceptanceCase& made,
                                            const runtime::DiagnosticResults& results);

// "output {name} differs at word {i}: actual [...] expected [...]", every
// word of both shown.
[[nodiscard]] std::string difference_report(const std::string& name,
                                            const std::vector<std::uint32_t>& actual,
                                            const std::vector<std::uint32_t>& expected);

}  // namespace kez::hardware_e2e

#pragma once

// A run as a JUnit XML report (KEZ_REPORT=FILE), for lab schedulers and CI
// that read test results rather than log lines: one test case per output
// binding compared, or one error case naming the step where the run
// stopped, and the time each step took.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"

namespace kez::hardware_e2e {

// One binding's comparison: passed, or the fatal message it would give.
struct BindingOutcome {
  std::string name;
  std::optional<Failure> failure;
  bool operator==(const BindingOutcome&) const = default;
};

struct StepDuration {
  std::string name;
  double seconds = 0;
};

// What the report needs to know of a run, gathered as it goes.
class RunRecord {
 public:
  using Clock = std::chrono::steady_clock;

  RunRecord(std::string case_name, std::string device);

  // Ends the current step (if any) and starts `name`.
  void enter(std::string_view name);
  // Ends the current step.
  void finish();

  // The comparison's outcome per binding, once it ran.
  std::optional<std::vector<BindingOutcome>> bindings;

  [[nodiscard]] const std::string& case_name() const { return case_name_; }
  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] const std::vector<StepDuration>& steps() const { return steps_; }
  // The step running when the run stopped (the last one entered).
  [[nodiscard]] const std::string& last_step() const { return last_step_; }
  [[nodiscard]] std::chrono::system_clock::time_point started() const { return started_; }
  // Wall time since the record was made, to the millisecond.
  [[nodiscard]] double elapsed_seconds() const;

 private:
  std::string case_name_;
  std::string device_;
  std::vector<StepDuration> steps_;
  std::string last_step_;
  std::optional<Clock::time_point> step_start_;
  std::chrono::system_clock::time_point started_;
  Clock::time_point steady_started_;
};

// The report of a run that ended with `outcome`: a passing or failing case
// per binding when the comparison ran, else one error case with the fatal
// message.
[[nodiscard]] std::string junit_report(const RunRecord& record, const Step<void>& outcome);

// Writes the report through a temporary file beside `path`; failure:
// "KEZ_REPORT: cannot write {path}: {operating-system error}", status Usage.
[[nodiscard]] Step<void> write_junit_report(const std::filesystem::path& path,
                                            const std::string& report);

}  // namespace kez::hardware_e2e

/*
 * Records a run's steps with their times and turns the record and the run's outcome into a JUnit
 * XML report, then writes it to a file. A RunRecord is entered step by step: enter closes the
 * running step and starts the next, finish closes the last, and each closed step becomes a named
 * duration. junit_report makes one test case per compared binding, failing those that carry a
 * failure, plus one error test case named after the last step when the run failed with no binding
 * failing. write_junit_report reports a write failure as a usage failure prefixed with
 * "KEZ_REPORT: ".
 */
#include "junit_report.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "kez/base/file_io.hpp"
#include "kez/base/xml.hpp"

namespace kez::hardware_e2e {
namespace {

using base::XmlAttributes;
using base::XmlWriter;

// The words used as the type attribute of failure and error elements; "unknown" covers a value
// outside the enumerators.
std::string_view status_name(ExitStatus status) {
  switch (status) {
    case ExitStatus::Passed:
      return "passed";
    case ExitStatus::ResultDiffers:
      return "result differs";
    case ExitStatus::Usage:
      return "usage or environment";
    case ExitStatus::Build:
      return "build";
    case ExitStatus::Device:
      return "device";
  }
  return "unknown";
}

std::string seconds(double value) { return fmt::format("{:.6f}", value); }

// Year-month-dayThour:minute:second in UTC with no zone suffix; if gmtime_r cannot convert the
// time, the epoch's text is returned instead.
std::string timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t time = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  if (gmtime_r(&time, &utc) == nullptr) {
    return "1970-01-01T00:00:00";
  }
  std::array<char, 32> text{};
  const auto length = std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &utc);
  return {text.data(), length};
}

std::string host_name() {
  std::array<char, 256> name{};
  // The array starts zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it without a terminator.
  if (gethostname(name.data(), name.size() - 1) != 0) {
    return "localhost";
  }
  return name.data();
}

}  // namespace

// Two clocks: system_clock gives the report's timestamp, while Clock, which also times the steps,
// gives elapsed_seconds.
RunRecord::RunRecord(std::string case_name, std::string device)
    : case_name_(std::move(case_name)),
      device_(std::move(device)),
      started_(std::chrono::system_clock::now()),
      steady_started_(Clock::now()) {}

// Truncated to whole milliseconds before dividing, so 1234.9 ms reports 1.234.
double RunRecord::elapsed_seconds() const {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - steady_started_);
  return static_cast<double>(millis.count()) / 1000.0;
}

// Calling finish first closes the previous step, so steps never overlap and each enter records the
// one before it.
void RunRecord::enter(std::string_view name) {
  finish();
  last_step_ = name;
  step_start_ = Clock::now();
}

void RunRecord::finish() {
  // With no step running this does nothing, so a second finish, or one before any enter, adds no
  // entry.
  if (!step_start_) {
    return;
  }
  const std::chrono::duration<double> took = Clock::now() - *step_start_;
  steps_.push_back({last_step_, took.count()});
  step_start_.reset();
}

std::string junit_report(const RunRecord& record, const Step<void>& outcome) {
  // The total is the sum of the recorded steps, so time before the first enter or after the last
  // finish is left out.
  double total = 0;
  for (const auto& step : record.steps()) {
    total += step.seconds;
  }
  std::size_t failures = 0;
  const std::size_t compared = record.bindings ? record.bindings->size() : 0;
  if (record.bindings) {
    for (const auto& binding : *record.bindings) {
      failures += binding.failure ? 1 : 0;
    }
  }
  // A run that stopped before every binding was compared (or after, in a
  // way no binding explains) is an error of the step it stopped in.
  const bool stopped = !outcome && failures == 0;
  const std::string tests = std::to_string(compared + (stopped ? 1 : 0));
  const std::string failed = std::to_string(failures);
  const std::string errors = stopped ? "1" : "0";
  const std::string suite = "kez-hardware-e2e." + record.case_name();
  const auto problem = [](const Failure& failure) -> XmlAttributes {
    return {{"message", failure.message}, {"type", std::string(status_name(failure.status))}};
  };

  XmlWriter xml(2);
  xml.open("testsuites", {{"name", "kez-hardware-e2e"},
                          {"tests", tests},
                          {"failures", failed},
                          {"errors", errors},
                          {"time", seconds(total)}});
  xml.open("testsuite", {{"name", suite},
                         {"tests", tests},
                         {"failures", failed},
                         {"errors", errors},
                         {"skipped", "0"},
                         {"time", seconds(total)},
                         {"timestamp", timestamp(record.started())},
                         {"hostname", host_name()}});
  xml.open("properties");
  const auto property = [&](std::string_view name, std::string value) {
    xml.empty("property", {{"name", std::string(name)}, {"value", std::move(value)}});
  };
  property("case", record.case_name());
  property("device", record.device());
  // A passing outcome reports 0, a failing one its Failure's status.
  property("exit_status",
           std::to_string(static_cast<int>(outcome ? ExitStatus::Passed : outcome.error().status)));
  for (const auto& step : record.steps()) {
    // Each step gives a property such as "step.graph.seconds".
    property("step." + step.name + ".seconds", seconds(step.seconds));
  }
  xml.close();
  if (record.bindings) {
    for (const auto& binding : *record.bindings) {
      const XmlAttributes names{{"classname", suite}, {"name", binding.name}};
      // A passing binding is an empty testcase element; a failing one holds a failure element with
      // its message as text.
      if (!binding.failure) {
        xml.empty("testcase", names);
        continue;
      }
      xml.open("testcase", names);
      xml.text("failure", problem(*binding.failure), binding.failure->message);
      xml.close();
    }
  }
  // The error test case is named after the step the run stopped in.
  if (stopped) {
    xml.open("testcase", {{"classname", suite}, {"name", record.last_step()}});
    xml.text("error", problem(outcome.error()), outcome.error().message);
    xml.close();
  }
  return xml.finish();
}

Step<void> write_junit_report(const std::filesystem::path& path, const std::string& report) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(report.data());
  // The report's bytes are written unchanged.
  if (auto written = base::write_file(path, {bytes, report.size()}); !written) {
    return fail(ExitStatus::Usage, "KEZ_REPORT: " + written.error());
  }
  return {};
}

}  // namespace kez::hardware_e2e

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

using base::xml_escape;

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

std::string attribute(std::string_view name, std::string_view value) {
  return fmt::format(" {}=\"{}\"", name, xml_escape(value));
}

// "<tag message=... type=...>message</tag>" for a failure or an error.
std::string problem(std::string_view tag, const Failure& failure) {
  return fmt::format("      <{}{}{}>{}</{}>\n", tag, attribute("message", failure.message),
                     attribute("type", status_name(failure.status)), xml_escape(failure.message),
                     tag);
}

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
  if (gethostname(name.data(), name.size() - 1) != 0) {
    return "localhost";
  }
  return name.data();
}

}  // namespace

RunRecord::RunRecord(std::string case_name, std::string device)
    : case_name_(std::move(case_name)),
      device_(std::move(device)),
      started_(std::chrono::system_clock::now()) {}

void RunRecord::enter(std::string_view name) {
  finish();
  last_step_ = name;
  step_start_ = Clock::now();
}

void RunRecord::finish() {
  if (!step_start_) {
    return;
  }
  const std::chrono::duration<double> took = Clock::now() - *step_start_;
  steps_.push_back({last_step_, took.count()});
  step_start_.reset();
}

std::string junit_report(const RunRecord& record, const Step<void>& outcome) {
  double total = 0;
  for (const auto& step : record.steps()) {
    total += step.seconds;
  }
  const std::string suite = "kez-hardware-e2e." + record.case_name();
  std::string cases;
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t errors = 0;
  if (record.bindings) {
    for (const auto& binding : *record.bindings) {
      ++tests;
      const std::string head = fmt::format("    <testcase{}{}", attribute("classname", suite),
                                           attribute("name", binding.name));
      if (!binding.failure) {
        cases += head + "/>\n";
        continue;
      }
      ++failures;
      cases += head + ">\n" + problem("failure", *binding.failure) + "    </testcase>\n";
    }
  }
  // A run that stopped before every binding was compared (or after, in a
  // way no binding explains) is an error of the step it stopped in.
  if (!outcome && failures == 0) {
    ++tests;
    ++errors;
    cases += fmt::format("    <testcase{}{}>\n", attribute("classname", suite),
                         attribute("name", record.last_step())) +
             problem("error", outcome.error()) + "    </testcase>\n";
  }

  std::string properties;
  const auto property = [&](std::string_view name, std::string_view value) {
    properties +=
        fmt::format("      <property{}{}/>\n", attribute("name", name), attribute("value", value));
  };
  property("case", record.case_name());
  property("device", record.device());
  property("exit_status",
           std::to_string(static_cast<int>(outcome ? ExitStatus::Passed : outcome.error().status)));
  for (const auto& step : record.steps()) {
    property("step." + step.name + ".seconds", seconds(step.seconds));
  }

  const std::string counts =
      fmt::format(" tests=\"{}\" failures=\"{}\" errors=\"{}\"", tests, failures, errors);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites{}{}{}>\n"
      "  <testsuite{}{} skipped=\"0\"{}{}{}>\n"
      "    <properties>\n{}    </properties>\n"
      "{}"
      "  </testsuite>\n"
      "</testsuites>\n",
      attribute("name", "kez-hardware-e2e"), counts, attribute("time", seconds(total)),
      attribute("name", suite), counts, attribute("time", seconds(total)),
      attribute("timestamp", timestamp(record.started())), attribute("hostname", host_name()),
      properties, cases);
}

Step<void> write_junit_report(const std::filesystem::path& path, const std::string& report) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(report.data());
  if (auto written = base::write_file(path, {bytes, report.size()}); !written) {
    return fail(ExitStatus::Usage, "KEZ_REPORT: " + written.error());
  }
  return {};
}

}  // namespace kez::hardware_e2e

// The simulated card's trace through the real binary: the tiles it follows
// by default, a whole file from runs that fail, and the usage errors of its
// two variables.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "harness_runner.hpp"
#include "kez/acceptance/acceptance.hpp"
#include "kez/exchange/topology.hpp"

namespace kez::hardware_e2e::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Fixture that points KEZ_SIM_TRACE at trace.json in the scratch directory for every run and reads
// that file back as JSON.
class TraceE2e : public HarnessTest {
 protected:
  std::map<std::string, std::string> environment() const {
    auto variables = card_environment();
    // Every run here writes a trace unless a case overrides this variable.
    variables["KEZ_SIM_TRACE"] = trace_path().string();
    return variables;
  }
  fs::path trace_path() const { return scratch_ / "trace.json"; }
  HarnessRun run(const std::map<std::string, std::string>& environment) const {
    return run_harness(environment, {}, scratch_);
  }
  json trace() const {
    const std::string text = slurp(trace_path());
    // With allow_exceptions set to false, a malformed or empty file gives a discarded value
    // instead of throwing, and the tests check for this with is_discarded().
    return json::parse(text, nullptr, false);
  }
  // The supervisor threads the trace names.
  static std::set<std::string> threads(const json& trace) {
    // Thread names come from Trace Event Format metadata events, those with ph "M" and name
    // "thread_name", whose name sits in args.name.
    std::set<std::string> names;
    for (const auto& event : trace["traceEvents"]) {
      if (event["ph"] == "M" && event["name"] == "thread_name") {
        names.insert(event["args"]["name"].get<std::string>());
      }
    }
    return names;
  }
};

TEST_F(TraceE2e, ByDefaultTheOutputTilesAndTheirSendersAreTraced) {
  const auto result = run(environment());
  ASSERT_EQ(result.status, 0) << result.err;
  const json written = trace();
  ASSERT_FALSE(written.is_discarded());
  const auto made = acceptance::acceptance_case("point");
  ASSERT_TRUE(made);
  // The expected tiles are every output slice's tile as it stands, plus the source of each
  // transfer in the first phase's exchange. Those sources are mapped through
  // k910_logical_to_physical before comparison.
  std::set<std::uint32_t> expected;
  for (const auto& output : made->graph.outputs) {
    for (const auto& slice : output.slices) {
      expected.insert(slice.tile);
    }
  }
  for (const auto& transfer : made->graph.schedule.phases.front().exchange()->transfers) {
    expected.insert(exchange::k910_logical_to_physical(transfer.source_tile));
  }
  const auto named = threads(written);
  for (const auto tile : expected) {
    // A traced tile shows up as a thread named "tile N supervisor".
    EXPECT_TRUE(named.contains("tile " + std::to_string(tile) + " supervisor")) << tile;
  }
}

TEST_F(TraceE2e, AFailedRunLeavesAWholeTrace) {
  // The fault target is the tile of the first output's first slice.
  const std::string tap = [] {
    const auto made = acceptance::acceptance_case("point");
    return std::to_string(made->graph.outputs.front().slices.front().tile);
  }();
  // Each fault list makes the run fail. Even so, the trace must still parse as whole JSON and
  // contain a "card closed" event.
  const std::vector<std::string> fault_lists{"supervisor-hang=" + tap, "mark-stuck=3",
                                             "worker-exception=" + tap, "flip=" + tap + ":0:3"};
  for (const auto& faults : fault_lists) {
    SCOPED_TRACE(faults);
    // Removing the previous file first ensures that a trace left by an earlier iteration cannot
    // satisfy this iteration's checks.
    fs::remove(trace_path());
    auto environment = this->environment();
    environment["KEZ_SIM_FAULTS"] = faults;
    const auto result = run(environment);
    EXPECT_NE(result.status, 0);
    const json written = trace();
    ASSERT_FALSE(written.is_discarded());
    bool closed = false;
    for (const auto& event : written["traceEvents"]) {
      // The short-circuit keeps `closed` true once any event is found.
      closed = closed || event["name"] == "card closed";
    }
    EXPECT_TRUE(closed);
  }
}

TEST_F(TraceE2e, BadVariablesAreOneLine) {
  const std::string missing = (scratch_ / "missing" / "trace.json").string();
  // Each case sets its variables on top of the trace environment. An empty message means only a
  // substring of the line is checked.
  const struct {
    const char* name;
    std::map<std::string, std::string> changes;
    int status;
    std::string message;
  } cases[] = {
      {"a tile past the card",
       {{"KEZ_SIM_TRACE_TILES", "0-3,1472"}},
       2,
       "KEZ_SIM_TRACE_TILES: 1472: not a physical tile below 1472"},
      {"a range backwards",
       {{"KEZ_SIM_TRACE_TILES", "9-3"}},
       2,
       "KEZ_SIM_TRACE_TILES: 9-3: the range runs backwards"},
      {"not a number",
       {{"KEZ_SIM_TRACE_TILES", "tile0"}},
       2,
       "KEZ_SIM_TRACE_TILES: tile0: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"an unwritable trace",
       {{"KEZ_SIM_TRACE", missing}},
       2,
       "KEZ_SIM_TRACE: cannot write " + missing + ": No such file or directory"},
      {"an unwritable trace of a failed run",
       {{"KEZ_SIM_TRACE", missing}, {"KEZ_SIM_FAULTS", "mark-stuck=3"}},
       4,
       ""},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    auto environment = this->environment();
    for (const auto& [name, value] : bad.changes) {
      environment[name] = value;
    }
    const auto result = run(environment);
    EXPECT_EQ(result.status, bad.status) << result.err;
    // Every bad setting yields exactly one stderr line, including the failed run whose trace
    // cannot be written.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    if (!bad.message.empty()) {
      EXPECT_EQ(result.err, "kez-hardware-e2e: " + bad.message + "\n");
    } else {
      // The failed run keeps its own status 4. The trace error joins its line after "; " instead
      // of adding a second line.
      EXPECT_THAT(result.err, HasSubstr("; KEZ_SIM_TRACE: cannot write " + missing));
    }
  }
}

TEST_F(TraceE2e, HelpNamesBothVariables) {
  const auto result = run_harness({}, {"--help"}, scratch_);
  EXPECT_EQ(result.status, 0);
  // The trailing space keeps this match from being satisfied by KEZ_SIM_TRACE_TILES alone.
  EXPECT_THAT(result.out, HasSubstr("KEZ_SIM_TRACE "));
  EXPECT_THAT(result.out, HasSubstr("KEZ_SIM_TRACE_TILES"));
}

}  // namespace
}  // namespace kez::hardware_e2e::test

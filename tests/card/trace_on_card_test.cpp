// The card's trace of a run: the point-to-point words of "point" as flows
// whose cycles follow from the lowered programs and the stack's own timing
// model, a flipped word's capture, a hung tile's last state, and the trace
// written whole when the run fails or the file cannot be written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "card_fixture.hpp"
#include "kez/exchange/timing.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/isa/isa.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::sim::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tile T's process in the trace is T + 1, its supervisor thread 1.
std::int64_t pid(std::uint16_t tile) { return std::int64_t{tile} + 1; }

// The one transfer of "point": its physical tiles and its word count.
struct Transfer {
  std::uint16_t sender_logical = 0;
  std::uint16_t sender = 0;
  std::uint16_t receiver = 0;
  std::uint32_t words = 0;
};

// A word's flow: where it was sent and where it ended.
struct Flow {
  json start;
  json end;
  json slice;  // the endpoint's slice
};

class TraceOnCard : public WithDeviceKernels<> {
 protected:
  void SetUp() override {
    WithDeviceKernels<>::SetUp();
    std::string pattern = (fs::temp_directory_path() / "kez-card-trace-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    auto made = acceptance::acceptance_case("point");
    ASSERT_TRUE(made) << made.error().message;
    made_ = std::move(*made);
    const auto& transfers = made_.graph.schedule.phases.front().exchange()->transfers;
    ASSERT_EQ(transfers.size(), 1U);
    transfer_ = {transfers[0].source_tile, physical(transfers[0].source_tile),
                 physical(transfers[0].destination_tile), transfers[0].bytes / 4};
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  static std::uint16_t physical(std::uint16_t logical) {
    return exchange::k910_logical_to_physical(logical);
  }

  // Runs "point" on a fresh card traced into `path`; the run's result and the card.
  std::shared_ptr<CardProbe> run(const fs::path& path, const std::string& faults = "") {
    if (faults.empty()) {
      unsetenv("KEZ_SIM_FAULTS");
    } else {
      setenv("KEZ_SIM_FAULTS", faults.c_str(), 1);
    }
    auto packaged = package_case("point", objects_);
    EXPECT_TRUE(packaged) << packaged.error();
    auto probe = std::make_shared<CardProbe>();
    {
      CardOptions options;
      options.trace_path = path.string();
      options.trace_tiles = std::vector<std::uint16_t>{transfer_.sender, transfer_.receiver};
      auto device = driver::Device::open_with(backend(probe, options), kCardPath);
      EXPECT_TRUE(device) << device.error().message();
      if (packaged && device) {
        results_ = runtime::run_diagnostic_on(*device, packaged->app, sdk_bootloader(),
                                              captured_configuration());
      }
    }
    unsetenv("KEZ_SIM_FAULTS");
    return probe;
  }

  static json load(const fs::path& path) {
    const auto bytes = read_file(path);
    return json::parse(bytes.begin(), bytes.end(), nullptr, false);
  }

  // Every flow of the trace, by id.
  static std::map<std::uint64_t, Flow> flows(const json& trace) {
    std::map<std::uint64_t, Flow> found;
    for (const auto& event : trace["traceEvents"]) {
      if (event["ph"] == "s") {
        found[event["id"].get<std::uint64_t>()].start = event;
      } else if (event["ph"] == "f") {
        found[event["id"].get<std::uint64_t>()].end = event;
      }
    }
    for (auto& [id, flow] : found) {
      for (const auto& event : trace["traceEvents"]) {
        if (event["ph"] == "X" && event["pid"] == flow.end["pid"] &&
            event["ts"] == flow.end["ts"] && event.value("cat", "") == "exchange" &&
            event.value("dur", -1) == 1) {
          flow.slice = event;
        }
      }
    }
    return found;
  }

  // The slices of one tile's supervisor track in time order.
  static std::vector<json> states(const json& trace, std::uint16_t tile) {
    std::vector<json> found;
    for (const auto& event : trace["traceEvents"]) {
      if (event["ph"] == "X" && event["pid"] == pid(tile) && event["tid"] == 1 &&
          event["cat"] == "state") {
        found.push_back(event);
      }
    }
    std::sort(found.begin(), found.end(),
              [](const json& a, const json& b) { return a["ts"] < b["ts"]; });
    return found;
  }

  fs::path scratch_;
  acceptance::AcceptanceCase made_;
  Transfer transfer_;
  tl::expected<runtime::DiagnosticResults, runtime::Error> results_ =
      tl::unexpected(runtime::make_error(runtime::Error::Device{}, "not run"));
};

TEST_F(TraceOnCard, PointWordsFlowOnTheCyclesOfTheLoweredPrograms) {
  const auto path = scratch_ / "point.json";
  const auto probe = run(path);
  ASSERT_TRUE(results_) << results_.error().message.substr(0, 2000);
  EXPECT_EQ(trace_error(*probe->card), std::nullopt);
  const json trace = load(path);
  ASSERT_FALSE(trace.is_discarded());
  EXPECT_TRUE(trace.contains("displayTimeUnit"));

  // Every traced tile is named.
  std::set<std::string> threads;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "M" && event["name"] == "thread_name") {
      threads.insert(event["args"]["name"].get<std::string>());
    }
  }
  for (const auto tile : {transfer_.sender, transfer_.receiver}) {
    EXPECT_TRUE(threads.contains("tile " + std::to_string(tile) + " supervisor")) << tile;
  }

  // The send's cycle after the barrier, from the sender's lowered exchange
  // row: the cycles of the timed words before its send.
  const auto lowered = made_.graph.schedule.lower_tile_programs(exchange::Topology::k910());
  ASSERT_TRUE(lowered) << lowered.error().message();
  std::optional<std::int64_t> send_cycle;
  for (const auto& step : lowered->at(transfer_.sender_logical).steps) {
    const auto* exchange = std::get_if<compiler::LoweredTileStep::Exchange>(&step.kind);
    if (exchange == nullptr) {
      continue;
    }
    std::int64_t cycle = 0;
    for (const std::uint32_t word : exchange->row) {
      const auto decoded = isa::decode(word);
      if (decoded && decoded->op == isa::Op::Send) {
        send_cycle = cycle;
        break;
      }
      cycle += exchange::instruction_advance(word);
    }
  }
  ASSERT_TRUE(send_cycle);
  const std::int64_t time_to_mux = exchange::time_to_mux(transfer_.sender, transfer_.receiver);

  const auto all = flows(trace);
  std::vector<Flow> words;
  for (const auto& [id, flow] : all) {
    if (flow.start["pid"] == pid(transfer_.sender) && flow.end["pid"] == pid(transfer_.receiver)) {
      words.push_back(flow);
    }
  }
  ASSERT_EQ(words.size(), transfer_.words);
  std::sort(words.begin(), words.end(),
            [](const Flow& a, const Flow& b) { return a.start["ts"] < b.start["ts"]; });
  // The barrier the exchange follows: the last release before the first word.
  std::optional<std::int64_t> release;
  for (const auto& event : trace["traceEvents"]) {
    if (event["name"] == "global barrier released" && event["ts"] <= words.front().start["ts"]) {
      release = std::max(release.value_or(0), event["ts"].get<std::int64_t>());
    }
  }
  ASSERT_TRUE(release);
  for (std::uint32_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(i);
    const auto sent = words[i].start["ts"].get<std::int64_t>();
    const auto captured = words[i].end["ts"].get<std::int64_t>();
    EXPECT_EQ(sent - *release, *send_cycle + i);
    // A word that arrives by the receiver's clock before it left is taken
    // as it leaves; its slice keeps the arrival.
    EXPECT_LE(sent, captured);
    if (time_to_mux >= 0) {
      EXPECT_EQ(captured - sent, time_to_mux);
    } else {
      EXPECT_EQ(captured, sent);
      EXPECT_EQ(words[i].slice["args"]["arrival"].get<std::int64_t>() - sent, time_to_mux);
    }
    EXPECT_EQ(words[i].slice["name"], "captured");
    EXPECT_EQ(words[i].slice["args"]["value"], fmt::format("{:#x}", made_.expected_multicast[i]));
    EXPECT_EQ(words[i].slice["args"]["outcome"], "stored");
  }
  // The run ends with the receiver in its completion trap.
  const auto receiver = states(trace, transfer_.receiver);
  ASSERT_FALSE(receiver.empty());
  EXPECT_EQ(receiver.back()["name"], "completion trap");
}

TEST_F(TraceOnCard, AFlippedBitShowsInTheDamagedWordsCapture) {
  const auto path = scratch_ / "flip.json";
  constexpr std::uint32_t kWord = 5;
  constexpr std::uint32_t kBit = 7;
  run(path, fmt::format("flip={}:{}:{}", transfer_.receiver, kWord, kBit));
  ASSERT_TRUE(results_) << results_.error().message.substr(0, 2000);
  const json trace = load(path);
  ASSERT_FALSE(trace.is_discarded());
  std::vector<Flow> damaged;
  for (const auto& [id, flow] : flows(trace)) {
    if (flow.slice.value("name", "") == "captured damaged") {
      damaged.push_back(flow);
    }
  }
  ASSERT_EQ(damaged.size(), 1U);
  const auto& args = damaged[0].slice["args"];
  EXPECT_EQ(damaged[0].end["pid"], pid(transfer_.receiver));
  EXPECT_EQ(args["sent"], fmt::format("{:#x}", made_.expected_multicast[kWord]));
  EXPECT_EQ(args["value"], fmt::format("{:#x}", made_.expected_multicast[kWord] ^ (1U << kBit)));
}

TEST_F(TraceOnCard, AHungTileEndsTheTraceInItsState) {
  const auto path = scratch_ / "hang.json";
  run(path, fmt::format("supervisor-hang={}", transfer_.receiver));
  ASSERT_FALSE(results_);
  const json trace = load(path);
  ASSERT_FALSE(trace.is_discarded());
  const auto receiver = states(trace, transfer_.receiver);
  ASSERT_FALSE(receiver.empty());
  EXPECT_EQ(receiver.back()["name"], "hung (never blocks again)");
  // Its state lasts to the card's close, the trace's last moment.
  std::int64_t last = 0;
  for (const auto& event : trace["traceEvents"]) {
    if (event.contains("ts")) {
      last = std::max(last, event["ts"].get<std::int64_t>() + event.value("dur", 0));
    }
  }
  EXPECT_EQ(receiver.back()["ts"].get<std::int64_t>() + receiver.back()["dur"].get<std::int64_t>(),
            last);
}

TEST_F(TraceOnCard, AnUnwritableTraceIsReportedAndTheRunGoesOn) {
  const auto probe = run(scratch_ / "missing" / "trace.json");
  EXPECT_TRUE(results_) << results_.error().message.substr(0, 2000);
  const auto error = trace_error(*probe->card);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "cannot write " + (scratch_ / "missing" / "trace.json").string() +
                        ": No such file or directory");
}

// What the card computes does not depend on what it is asked to trace: "all"
// run traced (some tiles followed) and untraced leaves every tile's memory the same.
TEST_F(TraceOnCard, TracingChangesNothingTheCardComputes) {
  auto packaged = package_case("all", objects_);
  ASSERT_TRUE(packaged) << packaged.error();
  std::vector<std::uint16_t> followed{0, 9, 32, 53};
  for (std::uint16_t tile = 1000; tile < 1100; ++tile) {
    followed.push_back(tile);
  }
  std::vector<std::vector<std::uint64_t>> digests;
  for (const bool traced : {false, true}) {
    CardOptions options;
    if (traced) {
      options.trace_path = (scratch_ / "all.json").string();
      options.trace_tiles = followed;
    }
    auto probe = std::make_shared<CardProbe>();
    {
      auto device = driver::Device::open_with(backend(probe, options), kCardPath);
      ASSERT_TRUE(device) << device.error().message();
      const auto results = runtime::run_diagnostic_on(*device, packaged->app, sdk_bootloader(),
                                                      captured_configuration());
      ASSERT_TRUE(results) << results.error().message.substr(0, 2000);
    }
    auto& digest = digests.emplace_back();
    for (std::uint16_t tile = 0; tile < exchange::Topology::k910().tile_count(); ++tile) {
      digest.push_back(memory_digest(*probe->card, tile));
    }
  }
  EXPECT_TRUE(fs::exists(scratch_ / "all.json"));
  ASSERT_EQ(digests[0].size(), digests[1].size());
  for (std::size_t tile = 0; tile < digests[0].size(); ++tile) {
    EXPECT_EQ(digests[0][tile], digests[1][tile]) << "tile " << tile;
  }
}

TEST(TraceTileList, AMalformedListFailsTheOpen) {
  setenv("KEZ_SIM_TRACE_TILES", "0-3,1500", 1);
  auto device = open_card();
  unsetenv("KEZ_SIM_TRACE_TILES");
  ASSERT_FALSE(device);
  const auto* io = device.error().as<driver::DriverError::Io>();
  ASSERT_NE(io, nullptr) << device.error().message();
  EXPECT_EQ(io->source.value(), EINVAL);
}

}  // namespace
}  // namespace kez::sim::test

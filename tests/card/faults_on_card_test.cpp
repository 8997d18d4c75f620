// Every fault the card injects, through the driver and the diagnostic run:
// the text the stack reports for it, and the card as the driver leaves it
// (exchange blocks and CCSR restored once loading began, no host buffer
// attached, the card's clock past the deadline of a wait that timed out).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "card_fixture.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::sim::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kCcsr = 0x2000;
// Bits 1 and 10 are cleared while loading, so a restore is told from a mask.
constexpr std::uint32_t kConfiguredCcsr = 0xC06;
// What the card holds before anything is written: CCSR with its loading bits
// alone, the exchange blocks parked.
constexpr std::uint32_t kPowerUpCcsr = 0x402;
constexpr std::uint32_t kPowerUpXb = 0x7FFFFFA;
const std::vector<std::uint8_t> kConfiguration{'K', 'E', 'Z', 'C',  'F', 'G', '1',  0,    1, 0,
                                               0,   0,   0,   0x20, 0,   0,   0x06, 0x0C, 0, 0};

constexpr std::uint32_t xb(std::uint32_t i) { return (i < 8 ? 0x5404U : 0x19804U) + 0x400U * i; }

// How far the run got before the fault stopped it: Nothing means the
// device's open failed, so there is no device to look at.
enum class Reached { Nothing, Initialization, Configuration, Loading };

struct Tiles {
  std::uint16_t completion = 0;
  std::uint16_t worker = 0;
};

struct FaultCase {
  const char* name;
  std::function<std::string(const Tiles&)> faults;
  // Checks the run's error text.
  std::function<void(const std::string& error, const Tiles&)> check;
  Reached reached;
  bool timed_out;
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

std::function<void(const std::string&, const Tiles&)> is(std::string expected) {
  return [expected](const std::string& error, const Tiles&) { EXPECT_EQ(error, expected); };
}

std::function<void(const std::string&, const Tiles&)> starts_with(std::string prefix) {
  return [prefix](const std::string& error, const Tiles&) {
    EXPECT_EQ(error.substr(0, prefix.size()), prefix) << error.substr(0, 2000);
  };
}

constexpr const char* kNoCompletion =
    "diagnostic graph did not reach its completion trap; supervisor states: ";

// The completion wait gives up with tile T's worker 1 stopped on `exception`.
std::function<void(const std::string&, const Tiles&)> worker_stopped(std::string exception) {
  return [exception](const std::string& error, const Tiles& tiles) {
    starts_with(kNoCompletion)(error, tiles);
    // One entry of active_contexts: "T:[states]/[\"c1:NAME@pc\"]", quoted.
    const std::regex entry("\"" + std::to_string(tiles.worker) + R"(:\[[0-9, ]+\]/\[\\"c1:)" +
                           exception + R"(@0x[0-9a-f]+\\"\]")");
    EXPECT_TRUE(std::regex_search(error, entry)) << error.substr(0, 2000);
  };
}

std::string with_tile(const char* fault, std::uint16_t tile) {
  return std::string(fault) + "=" + std::to_string(tile);
}

const FaultCase kFaults[] = {
    {"MarkStuckOnTheFirstBatch", [](const Tiles&) { return "mark-stuck=0"; },
     is("device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
        "observed 1"),
     Reached::Loading, true},
    {"MarkStuckOnTheLastBatch", [](const Tiles&) { return "mark-stuck=22"; },
     is("device timeout: bootloader batch 22: device timeout: HSP register 0x302c: expected 0, "
        "observed 1"),
     Reached::Loading, true},
    {"CompletionTileHangs",
     [](const Tiles& t) { return with_tile("supervisor-hang", t.completion); },
     [](const std::string& error, const Tiles& t) {
       starts_with(kNoCompletion)(error, t);
       // Every other supervisor reached its trap; the hung one still runs.
       EXPECT_NE(error.find("1=1 [" + std::to_string(t.completion) + "]"), std::string::npos)
           << error.substr(0, 2000);
     },
     Reached::Loading, true},
    {"WorkerException", [](const Tiles& t) { return with_tile("worker-exception", t.worker); },
     worker_stopped("TEXCPT_INVALID_ADDR"), Reached::Loading, true},
    {"WorkerExchangeError",
     [](const Tiles& t) { return with_tile("worker-exception", t.worker) + ":13"; },
     worker_stopped("TEXCPT_EXERR"), Reached::Loading, true},
    {"AttachBufferFails", [](const Tiles&) { return "ioctl=attach-buffer:EIO"; },
     is("attach host buffer: Input/output error"), Reached::Configuration, false},
    {"MailboxFails", [](const Tiles&) { return "ioctl=mailbox:EBUSY"; },
     is("ICU mailbox transaction: Device or resource busy"), Reached::Initialization, false},
    {"DebugInstructionsFailOnTheCompletionTile",
     [](const Tiles& t) { return with_tile("tdi-fail", t.completion); },
     starts_with("invalid device data: TDI instruction failed with status 0x"), Reached::Loading,
     false},
    {"WrongIcuReply", [](const Tiles&) { return "icu-reply"; },
     is("invalid device data: unexpected ICU reset response"), Reached::Initialization, false},
    {"OpenFails", [](const Tiles&) { return "open=ENODEV"; }, is("open KEZ device: No such device"),
     Reached::Nothing, false},
    {"MapFails", [](const Tiles&) { return "map=ENOMEM"; },
     is("map configuration BAR: Cannot allocate memory"), Reached::Nothing, false},
    {"AttachFails", [](const Tiles&) { return "ioctl=attach:EIO"; },
     is("attach KEZ: Input/output error"), Reached::Nothing, false},
    {"SetIdFails", [](const Tiles&) { return "ioctl=set-id:EIO"; },
     is("set KEZ ID: Input/output error"), Reached::Nothing, false},
    {"StopMonitoringFails", [](const Tiles&) { return "ioctl=stop-monitoring:EIO"; },
     is("stop monitoring: Input/output error"), Reached::Initialization, false},
    {"StartMonitoringFails", [](const Tiles&) { return "ioctl=start-monitoring:EIO"; },
     is("start monitoring: Input/output error"), Reached::Initialization, false},
    {"AccumulateErrorsFails", [](const Tiles&) { return "ioctl=accumulate-errors:EIO"; },
     is("accumulate errors: Input/output error"), Reached::Initialization, false},
    {"NotifyResetFails", [](const Tiles&) { return "ioctl=notify-reset:EACCES"; },
     is("notify reset: Permission denied"), Reached::Initialization, false},
    {"SetSecondaryIdFails", [](const Tiles&) { return "ioctl=set-secondary-id:EIO"; },
     is("set secondary KEZ ID: Input/output error"), Reached::Initialization, false},
    {"AutoloaderStaysBusy", [](const Tiles&) { return "autoloader-busy"; },
     is("device timeout: hardware autoloader"), Reached::Configuration, false},
    {"SentinelNeverAcknowledged", [](const Tiles&) { return "mark-stuck=sentinel"; },
     is("device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, "
        "observed 1"),
     Reached::Loading, true},
    {"InitialSyncNeverCleared", [](const Tiles&) { return "mark-stuck=start"; },
     is("device timeout: application initial sync: device timeout: HSP register 0x302c: "
        "expected 0, observed 23"),
     Reached::Loading, true},
    {"DebugInstructionNeverFinishes",
     [](const Tiles& t) { return with_tile("tdi-busy", t.completion); },
     is("device timeout: TDI instruction"), Reached::Loading, false},
    {"ContextNeverStops",
     [](const Tiles& t) {
       return with_tile("supervisor-hang", t.completion) + "," + with_tile("no-stop", t.completion);
     },
     [](const std::string& error, const Tiles& t) {
       starts_with(kNoCompletion)(error, t);
       // The running supervisor cannot be stopped to read its output.
       EXPECT_NE(error.find("@" + std::to_string(t.completion) +
                            ":0x53000=error(device timeout: stopping tile context)"),
                 std::string::npos)
           << error.substr(0, 2000);
     },
     Reached::Loading, true},
    {"CompletionWordStaysZero",
     [](const Tiles& t) { return with_tile("drop-stores", t.completion); },
     is("diagnostic completion rendezvous preceded the completion store"), Reached::Loading, false},
};

class FaultsOnCard : public WithDeviceKernels<::testing::TestWithParam<FaultCase>> {
 protected:
  static void SetUpTestSuite() {
    WithDeviceKernels::SetUpTestSuite();
    if (!failure_.empty()) {
      return;
    }
    auto packaged = package_case("point", objects_);
    if (!packaged) {
      failure_ = packaged.error();
      return;
    }
    app_ = std::move(packaged->app);
    tiles_.completion = static_cast<std::uint16_t>(packaged->completion.tile);
    tiles_.worker = exchange::k910_logical_to_physical(100);
  }

  // The device stays open, so the card is seen as the driver left it and
  // not as a close would.
  struct Run {
    std::string error;
    std::shared_ptr<CardProbe> probe = std::make_shared<CardProbe>();
    std::optional<driver::Device> device;
  };
  // Opens the card with `faults` and runs the packaged case on it.
  static Run run(const std::string& faults) {
    Run run;
    EXPECT_EQ(setenv("KEZ_SIM_FAULTS", faults.c_str(), 1), 0);
    auto device = open_card(run.probe);
    unsetenv("KEZ_SIM_FAULTS");
    if (!device) {
      run.error = device.error().message();
      return run;
    }
    run.device.emplace(std::move(*device));
    const auto results =
        runtime::run_diagnostic_on(*run.device, app_, sdk_bootloader(), kConfiguration);
    if (!results) {
      run.error = results.error().message;
    }
    return run;
  }

  static inline package::Application app_;
  static inline Tiles tiles_;
};

TEST_P(FaultsOnCard, FailsWithItsTextAndLeavesTheCardRestored) {
  const FaultCase& fault = GetParam();
  auto result = run(fault.faults(tiles_));
  ASSERT_FALSE(result.error.empty()) << "the run passed despite " << fault.faults(tiles_);
  fault.check(result.error, tiles_);
  if (fault.reached == Reached::Nothing) {
    // Nothing of the device is left open or mapped.
    EXPECT_FALSE(result.probe->open);
    EXPECT_FALSE(result.probe->mapped);
    return;
  }
  ASSERT_TRUE(result.probe->card);
  const Card& card = *result.probe->card;
  EXPECT_TRUE(attached_buffers(card).empty());
  const bool loaded = fault.reached == Reached::Loading;
  for (std::uint32_t i = 0; i < 16; ++i) {
    const std::uint32_t restored = i < 8 ? 0x2 : 0x20820A;
    EXPECT_EQ(register_value(card, xb(i)), loaded ? restored : kPowerUpXb)
        << "exchange block " << i;
  }
  EXPECT_EQ(register_value(card, kCcsr),
            fault.reached == Reached::Initialization ? kPowerUpCcsr : kConfiguredCcsr);
  const auto elapsed = virtual_time(card) - driver::Backend::Clock::time_point{};
  if (fault.timed_out) {
    EXPECT_GE(elapsed, 10s);
  } else {
    EXPECT_LT(elapsed, 10s);
  }
  // Once the device is dropped, the process holds no descriptor or mapping of it.
  EXPECT_TRUE(result.probe->open);
  result.device.reset();
  EXPECT_FALSE(result.probe->open);
  EXPECT_FALSE(result.probe->mapped);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsOnCard, ::testing::ValuesIn(kFaults),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

class MalformedFaultList : public ::testing::TestWithParam<const char*> {};

TEST_P(MalformedFaultList, FailsTheOpen) {
  ASSERT_EQ(setenv("KEZ_SIM_FAULTS", GetParam(), 1), 0);
  auto probe = std::make_shared<CardProbe>();
  const auto device = open_card(probe);
  unsetenv("KEZ_SIM_FAULTS");
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "open KEZ device: Invalid argument");
  EXPECT_FALSE(probe->card);
}

INSTANTIATE_TEST_SUITE_P(Lists, MalformedFaultList,
                         ::testing::Values("mark-stuck=x", "icu-reply,melt=1", "tdi-fail=1472"));

}  // namespace
}  // namespace kez::sim::test

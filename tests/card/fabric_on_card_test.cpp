// The multicast epoch with a relay, as the compiler composes it, on the
// card: the payload reaches every receiver only when every send, switch and
// receive pointer sits on its cycle. Each mutation of one word loses data.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "card_fixture.hpp"
#include "kez/exchange/timing.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::sim::test {
namespace {

// Each receiver's copy of the payload is read back from this address.
constexpr std::uint32_t kStaging = acceptance::kMulticastStagingAddress;
constexpr std::uint16_t kSender = 0;
constexpr std::uint16_t kReceivers[] = {274, 736, 1286};  // 736 relays to 1286

// Tiles are named by logical number throughout. Card memory reads and route directions need the
// physical number.
std::uint16_t physical(std::uint16_t logical) {
  return exchange::k910_logical_to_physical(logical);
}

// One word of one tile's composed exchange program replaced.
struct WordChange {
  // The same logical number indexes the lowered programs.
  std::uint16_t tile;
  std::uint32_t from;
  std::uint32_t to;
};

// Every change in a mutation is applied in one run. The receivers in short_receivers must not hold
// the payload whole, and every other receiver must.
struct Mutation {
  const char* name;
  std::vector<WordChange> changes;
  std::vector<std::uint16_t> short_receivers;
};

class FabricOnCard : public WithDeviceKernels<> {
 protected:
  // The multicast case is lowered once per test. Each run mutates a copy of that lowering.
  void SetUp() override {
    WithDeviceKernels<>::SetUp();
    auto made = acceptance::acceptance_case("multicast");
    ASSERT_TRUE(made) << made.error().message;
    made_ = std::move(*made);
    auto lowered = made_.graph.schedule.lower_tile_programs(exchange::Topology::k910());
    ASSERT_TRUE(lowered) << lowered.error().message();
    lowered_ = std::move(*lowered);
  }

  // Runs the graph with the changes made to the lowered programs; the card
  // afterwards, and whether the run came back.
  std::shared_ptr<CardProbe> run(const std::vector<WordChange>& changes) {
    // Copying keeps lowered_ unmutated, so mutations in a loop do not accumulate.
    auto programs = lowered_;
    for (const auto& change : changes) {
      std::size_t replaced = 0;
      for (auto& step : programs.at(change.tile).steps) {
        if (auto* exchange = std::get_if<compiler::LoweredTileStep::Exchange>(&step.kind)) {
          for (auto& word : exchange->row) {
            if (word == change.from) {
              word = change.to;
              ++replaced;
            }
          }
        }
      }
      // `from` must match exactly one word in that tile's exchange rows. A change that matched
      // nothing, or several words, would test something else.
      EXPECT_EQ(replaced, 1U) << "tile " << change.tile << " word " << std::hex << change.from;
    }
    // Packages the given programs as they are, so the mutated words reach the card.
    const auto packaged = runtime::package_graph_with_layout(made_.graph, objects_, programs);
    EXPECT_TRUE(packaged) << packaged.error().message;
    auto probe = std::make_shared<CardProbe>();
    auto device = open_card(probe);
    EXPECT_TRUE(device) << device.error().message();
    // Failures are recorded without returning, so the probe still reaches the caller; results_ is
    // assigned only when packaging and open both succeed.
    if (packaged && device) {
      results_ = runtime::run_diagnostic_on(*device, packaged->application, sdk_bootloader(),
                                            captured_configuration());
    }
    return probe;
  }

  // The 64 payload words in a receiver's staging buffer, as the card holds them.
  std::vector<std::uint32_t> received(const Card& card, std::uint16_t logical) const {
    // Reads four bytes per expected payload word.
    const auto bytes = read_memory(card, physical(logical), kStaging,
                                   4 * static_cast<std::uint32_t>(made_.expected_multicast.size()));
    std::vector<std::uint32_t> words;
    // Assembles each word little-endian: bytes 01 02 03 04 give 0x04030201. A trailing partial
    // word is dropped.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      words.push_back(static_cast<std::uint32_t>(bytes[i]) | bytes[i + 1] << 8 |
                      bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24);
    }
    return words;
  }

  acceptance::AcceptanceCase made_;
  std::vector<compiler::LoweredTileProgram> lowered_;
  // Starts as an error, so a test that reads results_ without a run fails.
  tl::expected<runtime::DiagnosticResults, runtime::Error> results_ =
      tl::unexpected(runtime::make_error(runtime::Error::Device{}, "not run"));
};

// Pins the composed rows, so the `from` words in the mutation table below are known to exist. Each
// list must equal one whole exchange row of its tile.
TEST_F(FabricOnCard, ComposedProgramsAreTheOnesMutatedBelow) {
  const std::map<std::uint16_t, std::vector<std::uint32_t>> composed{
      {0, {0x41800003, 0x40A00016, 0x7FEC2003, 0x40A000C4, 0x43A00000}},
      {274, {0x41800003, 0x64000000, 0x61994C00, 0x6402C640, 0x40A00038, 0x40A000A1, 0x43A00000}},
      {736,
       {0x41800003, 0x6404C000, 0x61994C00, 0x6402C640, 0x40A00038, 0x40A00000, 0x7FEA6002,
        0x40A0004D, 0x43A00000}},
      {1286, {0x41800003, 0x40A0008D, 0x64050020, 0x61994C00, 0x6402C640, 0x40A00038, 0x43A00000}},
  };
  for (const auto& [tile, words] : composed) {
    std::vector<std::vector<std::uint32_t>> rows;
    for (const auto& step : lowered_.at(tile).steps) {
      if (const auto* exchange = std::get_if<compiler::LoweredTileStep::Exchange>(&step.kind)) {
        rows.push_back(exchange->row);
      }
    }
    EXPECT_THAT(rows, ::testing::Contains(words)) << "tile " << tile;
  }
}

// With no mutation, every staging buffer and both readback bindings hold the expected payload.
TEST_F(FabricOnCard, PayloadArrivesWholeAtEveryReceiver) {
  const auto probe = run({});
  ASSERT_TRUE(results_) << results_.error().message.substr(0, 2000);
  for (const auto receiver : kReceivers) {
    EXPECT_EQ(received(*probe->card, receiver), made_.expected_multicast) << receiver;
  }
  EXPECT_EQ(results_->bindings.at("multicast-tap"), made_.expected_multicast);
  EXPECT_EQ(results_->bindings.at("relay-destination"), made_.expected_multicast);
}

TEST_F(FabricOnCard, OneWordOffLosesThePayload) {
  // Which receivers a send restricted to one route direction still reaches.
  const auto direction_to = [](std::uint16_t receiver) {
    return exchange::direction(physical(kSender), physical(receiver));
  };
  // Receivers that direction 2 does not reach from the sender. Because 736 relays to 1286, missing
  // 736 means 1286 is missed as well.
  std::vector<std::uint16_t> missed_by_direction_2;
  for (const auto receiver : {std::uint16_t{274}, std::uint16_t{736}}) {
    if (direction_to(receiver) != 2) {
      missed_by_direction_2.push_back(receiver);
    }
  }
  if (std::find(missed_by_direction_2.begin(), missed_by_direction_2.end(), 736) !=
      missed_by_direction_2.end()) {
    missed_by_direction_2.push_back(1286);
  }
  // An empty list would make the direction mutation expect no loss at all.
  ASSERT_FALSE(missed_by_direction_2.empty());

  // Each timing mutation shifts one delay and shifts the paired delay the other way, so the total
  // stays the same: 22 + 196 = 21 + 197 = 218 cycles for the sender.
  const Mutation mutations[] = {
      // The sender's delay before the send, the trailing delay keeping the horizon.
      {"send one cycle earlier",
       {{0, 0x40A00016, 0x40A00015}, {0, 0x40A000C4, 0x40A000C5}},
       {274, 736, 1286}},
      {"send one cycle later",
       {{0, 0x40A00016, 0x40A00017}, {0, 0x40A000C4, 0x40A000C3}},
       {274, 736, 1286}},
      {"relay sends one cycle later",
       {{736, 0x40A00000, 0x40A00001}, {736, 0x40A0004D, 0x40A0004C}},
       {1286}},
      {"receive pointer one word off", {{274, 0x61994C00, 0x61994C01}}, {274}},
      {"multiplexer selects another tile", {{274, 0x64000000, 0x64000001}}, {274}},
      {"multiplexer switches one cycle late",
       {{736, 0x6404C000, 0x64050000}, {736, 0x6402C640, 0x64028640}},
       {736, 1286}},
      {"send in route direction 2 only", {{0, 0x7FEC2003, 0x7FEC2002}}, missed_by_direction_2},
  };
  // Each mutation gets a fresh card. Whether the run itself succeeded is not asserted; only the
  // staging buffers are judged.
  for (const auto& mutation : mutations) {
    SCOPED_TRACE(mutation.name);
    const auto probe = run(mutation.changes);
    // The card must exist even when the run failed.
    ASSERT_TRUE(probe->card);
    for (const auto receiver : kReceivers) {
      const bool short_expected =
          std::find(mutation.short_receivers.begin(), mutation.short_receivers.end(), receiver) !=
          mutation.short_receivers.end();
      if (short_expected) {
        EXPECT_NE(received(*probe->card, receiver), made_.expected_multicast) << receiver;
      } else {
        EXPECT_EQ(received(*probe->card, receiver), made_.expected_multicast) << receiver;
      }
    }
  }
}

// The fault list is read when the card is opened, so it is set only around open_card. Per the
// expectation below, it targets bit 31 of payload word 5 at the physical tile of receiver 274.
TEST_F(FabricOnCard, AFlippedBitChangesExactlyTheWordItTargets) {
  const auto tap = physical(274);
  const std::string faults = "flip=" + std::to_string(tap) + ":5:31";
  ASSERT_EQ(setenv("KEZ_SIM_FAULTS", faults.c_str(), 1), 0);
  auto probe = std::make_shared<CardProbe>();
  auto device = open_card(probe);
  unsetenv("KEZ_SIM_FAULTS");
  ASSERT_TRUE(device) << device.error().message();
  // Packages with the compiler's own lowering, not a mutated copy.
  const auto packaged = runtime::package_graph(made_.graph, objects_);
  ASSERT_TRUE(packaged);
  const auto results =
      runtime::run_diagnostic_on(*device, *packaged, sdk_bootloader(), captured_configuration());
  ASSERT_TRUE(results) << results.error().message.substr(0, 2000);
  auto expected = made_.expected_multicast;
  expected[5] ^= 0x80000000U;
  EXPECT_EQ(received(*probe->card, 274), expected);
  // The relay path to 736 and 1286 does not pass through 274, so their payloads stay intact.
  EXPECT_EQ(received(*probe->card, 736), made_.expected_multicast);
  EXPECT_EQ(received(*probe->card, 1286), made_.expected_multicast);
}

}  // namespace
}  // namespace kez::sim::test

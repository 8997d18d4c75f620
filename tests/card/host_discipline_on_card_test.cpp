// The whole stack on a card that sees one host request dropped or bent: a
// test-only backend passes everything else through unchanged. Each omission
// makes the diagnostic run fail with the error the card's rule predicts, and
// the card's event names the rule.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "card_events.hpp"
#include "card_fixture.hpp"
#include "filtering_backend.hpp"
#include "kez/driver/records.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::sim::test {
namespace {

// Each parameter wraps the fixture's card backend in a FilteringBackend whose Filter drops or
// answers one kind of host request. The test then runs the diagnostic on the `point` application
// and compares the start of the run's error with the expected prefix. It also looks for the
// expected text in the first refusal among the card events recorded during that run. The
// application is packaged once per suite and shared through app_.
constexpr std::uint32_t kCcsr = 0x2000;
constexpr std::uint32_t kHostBufferConfig = 0x3044;
constexpr std::uint32_t kXbSecondary = 0x20820A;

// Register offset of exchange block i: blocks 0 to 7 count from 0x5404, later ones from 0x19804,
// 0x400 apart; xb(13) = 0x19804 + 13 * 0x400 = 0x1CC04.
constexpr std::uint32_t xb(std::uint32_t i) { return (i < 8 ? 0x5404U : 0x19804U) + 0x400U * i; }

struct Omission {
  const char* name;
  Filter filter;
  std::string error;  // the start of the run's error text
  std::string named;  // part of the card's first refusal
};

// Lets gtest print a parameter by its name rather than as raw bytes.
void PrintTo(const Omission& omission, std::ostream* out) { *out << omission.name; }

constexpr const char* kNoCompletion =
    "diagnostic graph did not reach its completion trap; supervisor states: ";

// The ICU reset answered by the filter as the card would, never reaching it.
bool swallow_icu_reset(std::uint64_t request, std::uintptr_t argument) {
  // Every request other than a mailbox exchange goes on to the card.
  if (request != driver::ioctl::kMailbox) {
    return false;
  }
  driver::MailboxArgument exchange{};
  // The argument is read as the address of a MailboxArgument, and the fixed reply is copied to the
  // buffer its received field points at.
  std::memcpy(&exchange, reinterpret_cast<const void*>(argument), sizeof(exchange));
  driver::MailboxMessage reply{};
  reply.words[0] = 0x40780000;
  std::memcpy(reinterpret_cast<void*>(exchange.received), &reply, sizeof(reply));
  return true;
}

const Omission kOmissions[] = {
    {"IcuResetNeverReachesTheCard",
     {.swallow_ioctl = swallow_icu_reset},
     "device timeout: hardware autoloader",
     "autoloader request before the ICU reset was answered"},
    {"ConfigurationReplayDropped",
     {.drop_store =
          [](const HostProgress& progress, std::uint32_t offset, std::uint32_t) {
            // Drops every store made before the first autoloader store, except those to 0x302C and
            // 0x3030.
            return !progress.autoloader_used && offset != 0x302C && offset != 0x3030;
          }},
     kNoCompletion,
     "CCSR holds 0x402 when the tiles are to be released"},
    {"HostBufferWindowNeverOpened",
     {.drop_store = [](const HostProgress&, std::uint32_t offset,
                       std::uint32_t) { return offset == kHostBufferConfig; }},
     "attach host buffer: Input/output error",
     "attached while register 0x3044 holds 0x0"},
    {"CcsrNotRestoredAfterTheLoad",
     {.drop_store =
          [](const HostProgress& progress, std::uint32_t offset, std::uint32_t value) {
            // Drops only CCSR stores that set both bits of 0x402 once loading has begun; other
            // CCSR stores still reach the card.
            return progress.autoloader_used && offset == kCcsr && (value & 0x402) == 0x402;
          }},
     kNoCompletion,
     "CCSR holds 0x804 when the tiles are to be released"},
    {"SecondaryBlocksNotRestoredAfterTheLoad",
     {.drop_store =
          [](const HostProgress& progress, std::uint32_t offset, std::uint32_t value) {
            // Drops only the store of kXbSecondary to block 13 once loading has begun; a store of
            // another value there still goes through.
            return progress.autoloader_used && offset == xb(13) && value == kXbSecondary;
          }},
     kNoCompletion,
     "exchange block 13 holds 0x7fffffa when the tiles are to be released"},
};

class HostDisciplineOnCard : public WithDeviceKernels<::testing::TestWithParam<Omission>> {
 protected:
  // Returns early if the base setup failed or app_ is already set, so the case is packaged at most
  // once; a packaging error is kept in failure_.
  static void SetUpTestSuite() {
    WithDeviceKernels::SetUpTestSuite();
    if (!failure_.empty() || app_) {
      return;
    }
    auto packaged = package_case("point", objects_);
    if (!packaged) {
      failure_ = packaged.error();
      return;
    }
    app_ = std::move(packaged->app);
  }

  static inline std::optional<package::Application> app_;
};

TEST_P(HostDisciplineOnCard, FailsTheRunAsTheCardsRulePredicts) {
  const Omission& omission = GetParam();
  ASSERT_NE(recorder(), nullptr) << "another log subscriber was installed first";
  auto device = driver::Device::open_with(
      std::make_unique<FilteringBackend>(backend(), omission.filter), kCardPath);
  ASSERT_TRUE(device) << device.error().message();
  // Recording is started and stopped around the run alone, so events hold only this run's card
  // events.
  recorder()->start();
  const auto results =
      runtime::run_diagnostic_on(*device, *app_, sdk_bootloader(), captured_configuration());
  const auto events = recorder()->stop();
  ASSERT_FALSE(results) << "the run passed without " << omission.name;
  // Only the first omission.error.size() characters are compared, so messages ending in variable
  // detail, as kNoCompletion's supervisor states do, still match.
  EXPECT_EQ(results.error().message.substr(0, omission.error.size()), omission.error)
      << results.error().message.substr(0, 600);
  const auto* refusal = first_refusal(events);
  ASSERT_NE(refusal, nullptr) << "the card named no mistake";
  // The refusal's fields are dumped to JSON text and searched for the fragment, so it may appear
  // anywhere in them.
  EXPECT_NE((*refusal)["fields"].dump().find(omission.named), std::string::npos) << refusal->dump();
}

INSTANTIATE_TEST_SUITE_P(Omissions, HostDisciplineOnCard, ::testing::ValuesIn(kOmissions),
                         [](const auto& omission) { return std::string(omission.param.name); });

// The same stack with nothing dropped passes, so each omission above is what fails.
TEST_F(HostDisciplineOnCard, NothingDroppedPasses) {
  // A default Filter drops no store and answers no ioctl, so this backend passes everything
  // through.
  auto device =
      driver::Device::open_with(std::make_unique<FilteringBackend>(backend(), Filter{}), kCardPath);
  ASSERT_TRUE(device) << device.error().message();
  const auto results =
      runtime::run_diagnostic_on(*device, *app_, sdk_bootloader(), captured_configuration());
  ASSERT_TRUE(results) << results.error().message.substr(0, 2000);
}

}  // namespace
}  // namespace kez::sim::test

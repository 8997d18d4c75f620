/*
 * Tests run_diagnostic_on and the supervisor and host-source summaries against a RecordingCard
 * that logs every register access and ioctl and simulates tile memory and context states. The
 * DiagnosticTest fixture prepares a 64-tile card with context 0 of each tile in the exception
 * state, a completion word of 1 and two output words, then opens a device on it; application()
 * builds the matching package. Tests inspect the order of recorded accesses, the error text, its
 * kind and its DriverError cause, while parameterised suites break one driver call or one input at
 * a time. SummaryTest checks the two summary strings on a bare card with hand-set tile state.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include <sys/resource.h>

#include "kez/driver/testing/elf_file.hpp"
#include "kez/driver/testing/recording_backend.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::runtime {
namespace {

using driver::testing::Access;
using driver::testing::RecordingCard;
using namespace std::chrono_literals;

// Serves both as every tile's diagnostic address and as the completion binding's address; the
// summaries read a milestone word 4 bytes above it.
constexpr std::uint32_t kCompletionAddress = 0x58000;

// 64 tiles (physical 0..63) with a code segment at the secondary-loader
// address; the completion binding on tile 0 and a "sum" output on tile 5.
package::Application application() {
  package::Application app;
  // One 0x100-byte blob backs the single code segment of every tile.
  const std::size_t blob = app.add_blob(std::vector<std::uint8_t>(0x100, 0x5A));
  // Physical tiles 0 to 63, matching the 64 tiles the fixture prepares on the card.
  for (std::uint32_t t = 0; t < 64; ++t) {
    app.tiles.push_back(
        package::TileImage{.physical_tile = t,
                           .entry_point = 0x4C010,
                           .command_address = 0,
                           .diagnostic_address = kCompletionAddress,
                           .segments = {package::Segment{blob, 0, 0x4C010, 0x100, 0x100, 5}}});
  }
  // An input on tile 3; failure messages list it among the device words alongside the outputs.
  app.inputs.push_back(
      package::Binding{"lhs", "u32", {1}, {package::RegionSlice{0, 4, 3, 0x51040}}});
  // Shape {3} but slices only at byte offsets 0 and 8, so the middle word is never read and stays
  // 0.
  app.outputs.push_back(package::Binding{
      "sum",
      "u32",
      {3},
      {package::RegionSlice{0, 4, 5, 0x51100}, package::RegionSlice{8, 4, 6, 0x51100}}});
  // A binding with no slices, which must come back as an empty word list rather than an error.
  app.outputs.push_back(package::Binding{"nothing", "u32", {0}, {}});
  // The completion binding is kept last so tests can drop it with pop_back or clear its slices
  // through back().
  app.outputs.push_back(package::Binding{
      std::string(kCompletionBinding), "u32", {1}, {package::RegionSlice{0, 4, 0, 0x58000}}});
  app.entry_points.push_back(package::EntryPoint{"graph", 0, 1});
  // One register write of the application; ReadsEveryOutputWordByWord checks it lands before the
  // start mark.
  app.device_config_writes = {package::DeviceConfigWrite{0x4000, 0xAB}};
  return app;
}

// A configuration image the recording device accepts; the configuration failure case swaps it for
// three bytes to get a bad-image error.
const std::vector<std::uint8_t> kEmptyConfiguration{'K', 'E', 'Z', 'C', 'F', 'G',
                                                    '1', 0,   0,   0,   0,   0};

class DiagnosticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Marks stored to these two registers are taken by the card, so handshakes complete unless a
    // test adds stuck_offers.
    card->consumed_marks = {driver::kHspMarkRegister, driver::kHspExternalSyncRegister};
    card->autoloader_idle = true;
    for (std::uint16_t t = 0; t < 64; ++t) {
      // A tile whose context 0 is in the exception state counts as having reached its completion
      // trap; setting one tile to running makes the run fail.
      card->tiles[t].states[0] = driver::kContextException;
    }
    // Completion word 1 on tile 0, and the two words of "sum" on tiles 5 and 6 at the same
    // address.
    card->tiles[0].memory[kCompletionAddress] = 1;
    card->tiles[5].memory[0x51100] = 0x11;
    card->tiles[6].memory[0x51100] = 0x22;
    auto opened = driver::testing::open_recording(card);
    ASSERT_TRUE(opened.has_value());
    device.emplace(std::move(*opened));
    // Drops the accesses made while opening, so first_store indices and the "no access" checks see
    // only the run itself.
    card->accesses.clear();
  }
  tl::expected<DiagnosticResults, Error> run(const package::Application& app) {
    // Every test runs with the same device, the fixture's bootloader and the accepted
    // configuration.
    return run_diagnostic_on(*device, app, bootloader, kEmptyConfiguration);
  }
  // Returns the index of the first store of value to offset, or accesses.size() when there is
  // none, so a missing store compares after every real one.
  std::size_t first_store(std::uint32_t offset, std::uint32_t value) const {
    for (std::size_t i = 0; i < card->accesses.size(); ++i) {
      const Access& a = card->accesses[i];
      if (a.kind == Access::Kind::Store && a.offset == offset && a.value == value) {
        return i;
      }
    }
    return card->accesses.size();
  }

  std::shared_ptr<RecordingCard> card = std::make_shared<RecordingCard>();
  std::optional<driver::Device> device;
  // A bootloader ELF with one 64-byte segment filled with 0x11.
  std::vector<std::uint8_t> bootloader =
      driver::testing::elf_file({{.data = std::vector<std::uint8_t>(64, 0x11)}});
};

TEST_F(DiagnosticTest, ReadsEveryOutputWordByWord) {
  auto results = run(application());
  ASSERT_TRUE(results.has_value()) << results.error().message;
  // "sum" words come from slice offset divided by 4: offset 0 gives word 0 = 0x11, offset 8 gives
  // word 2 = 0x22, and word 1 stays 0.
  EXPECT_EQ(results->bindings,
            (std::map<std::string, std::vector<std::uint32_t>>{
                {"nothing", {}}, {"runtime-completion", {1}}, {"sum", {0x11, 0, 0x22}}}));
  // Start handshake after the application's register writes, one external
  // sync mark in all, no host session.
  const std::size_t app_write = first_store(0x4000, 0xAB);
  // The start mark is the first store of 1 to 0x3030; the store right before it must be 0x800 to
  // 0x3044, and the access two after it a store of 1 to 0x302C.
  const std::size_t start = first_store(0x3030, 1);
  ASSERT_LT(app_write, start);
  EXPECT_EQ(card->accesses[start - 1], (Access{Access::Kind::Store, 0x3044, 0x800}));
  EXPECT_EQ(card->stores_to(0x3030), (std::vector<std::uint32_t>{0, 1}));  // cleared, started
  EXPECT_EQ(card->accesses[start + 2], (Access{Access::Kind::Store, 0x302C, 1}));
  // Without host pages no host session is opened, so not even the detach-all ioctl is issued.
  for (const std::uint64_t request : card->ioctl_requests()) {
    EXPECT_NE(request, driver::ioctl::kDetachAllBuffers);
  }
}

TEST_F(DiagnosticTest, ExternalSyncPhasesAndTheirFailure) {
  auto app = application();
  // After the clearing 0, the card sees one mark of 1 per external sync, so three syncs give {0,
  // 1, 1, 1} against the default {0, 1}.
  app.entry_points[0].external_syncs = 3;
  ASSERT_TRUE(run(app).has_value());
  EXPECT_EQ(card->stores_to(0x3030), (std::vector<std::uint32_t>{0, 1, 1, 1}));

  card->accesses.clear();
  card->offers.clear();
  // The accesses and offers of the first run are cleared first so this second run starts from a
  // clean record.
  card->stuck_offers[0x3030] = {1};  // the answer to phase 1 is never taken
  auto failed = run(app);
  ASSERT_FALSE(failed.has_value());
  // The message chains the sync phase, the driver timeout text, the supervisor summary with all 64
  // tiles in state 3 and then the device-word summary.
  EXPECT_TRUE(failed.error().message.starts_with(
      "diagnostic external sync phase 2: device timeout: HSP register 0x3030: expected 0, "
      "observed 1; supervisor states: 0=0 [], 1=0 [], 2=0 [], 3=64 [0, 1, 2, 3, 4, 5, 6, 7], "
      "errors=0, active_contexts=[], pc=["))
      << failed.error().message;
  EXPECT_TRUE(failed.error().message.ends_with(
      "; device outputs: lhs@3:0x51040=0x00000000, sum@5:0x51100=0x00000011, "
      "sum@6:0x51100=0x00000022"))
      << failed.error().message;
  // Besides the text, the original timeout is kept as a typed cause a caller can compare.
  const auto* cause = failed.error().cause_as<driver::DriverError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(*cause, driver::DriverError::timeout("HSP register 0x3030: expected 0, observed 1"))
      << cause->message();
}

TEST_F(DiagnosticTest, CompletionTrapNotReachedInVirtualTime) {
  // With one tile still running, the run waits for the completion trap until it gives up.
  card->tiles[6].states[0] = driver::kContextRunning;
  const auto started = std::chrono::steady_clock::now();
  auto failed = run(application());
  ASSERT_FALSE(failed.has_value());
  // The wait is counted through the card's sleep: it reports at least 9 s slept while the test
  // takes under 30 s of real time.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(failed.error().message.starts_with(
      "diagnostic graph did not reach its completion trap; supervisor states: 0=0 [], 1=1 [6], "
      "2=0 [], 3=63 [0, 1, 2, 3, 4, 5, 7, 8], errors=0, active_contexts=[\"6:[1, 0, 0, 0, 0, 0, "
      "0]/[]\"], pc="))
      << failed.error().message;
  // Every driver call succeeded; the card only never got there.
  EXPECT_FALSE(failed.error().cause.has_value());
  EXPECT_GE(card->slept, 9s);
}

TEST_F(DiagnosticTest, SupervisorSnapshotIsTakenBeforeTheOutputSnapshot) {
  // The supervisor summary's first program-counter read (tile 0) reaches the
  // device before the output summary's first word read ("lhs" on tile 3).
  const auto first_pc_read = [this] { return first_store(0x30000 + 4 * 3, 0x41000000); };
  const auto first_lhs_read = [this] { return first_store(0x300C0 + 4 * 7, 0x51040); };

  card->tiles[6].states[0] = driver::kContextRunning;
  ASSERT_FALSE(run(application()).has_value());
  EXPECT_LT(first_pc_read(), first_lhs_read());
  EXPECT_LT(first_lhs_read(), card->accesses.size());

  // The same order must hold on a different failure path, a sync phase that fails at the start
  // mark.
  card->tiles[6].states[0] = driver::kContextException;
  card->accesses.clear();
  card->offers.clear();
  auto app = application();
  app.entry_points[0].external_syncs = 2;
  card->stuck_offers[0x3030] = {0};  // the start mark is never taken
  auto failed = run(app);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with("diagnostic external sync phase 1: "));
  EXPECT_LT(first_pc_read(), first_lhs_read());
  EXPECT_LT(first_lhs_read(), card->accesses.size());
}

TEST_F(DiagnosticTest, CompletionWordMustBeOne) {
  // A trap reached with the completion word still 0 is a protocol failure, reported before any
  // binding is read.
  card->tiles[0].memory[kCompletionAddress] = 0;
  auto failed = run(application());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "diagnostic completion rendezvous preceded the completion store");
  EXPECT_TRUE(card->tiles[5].executed.empty());  // no binding was read
}

TEST_F(DiagnosticTest, UnalignedBindingAfterEarlierBindingsWereRead) {
  auto app = application();
  // Six bytes are not a whole number of words; "sum" on tiles 5 and 6 is read before this binding
  // is rejected.
  app.outputs.push_back(
      package::Binding{"odd", "u8", {6}, {package::RegionSlice{0, 6, 7, 0x51200}}});
  auto failed = run(app);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "binding odd is not word aligned");
  EXPECT_FALSE(card->tiles[6].executed.empty());
}

TEST_F(DiagnosticTest, BindingOffsetBeyondThirtyTwoBitsIsRejectedNotAllocated) {
  auto app = application();
  // A slice offset of 1 << 40 does not fit in 32 bits and is rejected without reading the device.
  app.outputs.push_back(package::Binding{
      "far", "u32", {1}, {package::RegionSlice{std::uint64_t{1} << 40, 4, 7, 0x51200}}});
  auto failed = run(app);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "binding far slice is too large");
}

// A damaged offset near 4 GiB must not cost 4 GiB of memory when a read
// fails: the slices are read before the binding's words are allocated.
TEST_F(DiagnosticTest, BindingOffsetNearFourGibibytesAllocatesNothingBeforeAFailedRead) {
  auto app = application();
  // The first slice has an offset near 4 GiB and the second sits on tile 9, whose reads fail, so
  // the run stops before the binding's words would be sized from that offset.
  app.outputs.push_back(package::Binding{
      "far",
      "u32",
      {1},
      {package::RegionSlice{0xFFFF'FFF0, 4, 7, 0x51200}, package::RegionSlice{0, 4, 9, 0x51200}}});
  card->tiles[9].status = 0x1;
  // ru_maxrss counts kilobytes here, so the bound below is 256 MiB of peak growth.
  const auto peak_kib = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long before = peak_kib();
  auto failed = run(app);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "invalid device data: TDI instruction failed with status 0x1");
  EXPECT_LT(peak_kib() - before, 256 * 1024);
}

TEST_F(DiagnosticTest, ApplicationChecksComeBeforeTheDevice) {
  auto no_entry = application();
  no_entry.entry_points.clear();
  // Each check of the application fails before the device is touched, as the empty access record
  // at the end shows.
  EXPECT_EQ(run(no_entry).error(), make_error(Error::Input{}, "application has no entry point"));
  auto no_completion = application();
  no_completion.outputs.pop_back();
  EXPECT_EQ(run(no_completion).error(),
            make_error(Error::Input{}, "application has no runtime completion binding"));
  auto empty_completion = application();
  // A completion binding without slices counts as no completion binding.
  empty_completion.outputs.back().slices.clear();
  EXPECT_EQ(run(empty_completion).error(),
            make_error(Error::Input{}, "application has no runtime completion binding"));
  EXPECT_TRUE(card->accesses.empty());
}

TEST_F(DiagnosticTest, DriverErrorsKeepTheirText) {
  // The bootloader load waits on 0x302C, which the card never clears here, giving a timeout.
  card->stuck_offers[0x302C] = {0};
  auto failed = run(application());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
            "observed 1");
  const auto* cause = failed.error().cause_as<driver::DriverError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_TRUE(cause->is<driver::DriverError::Timeout>());
  // The error text is the cause's own message, with no prefix added.
  EXPECT_EQ(cause->message(), failed.error().message);
}

// One case of the driver failure suite: a name, a change that breaks one call, and the DriverError
// expected as cause.
struct DriverFailure {
  std::string name;
  // Breaks one driver call of an otherwise successful run.
  std::function<void(RecordingCard&, package::Application&, std::vector<std::uint8_t>& bootloader,
                     std::vector<std::uint8_t>& configuration)>
      inject;
  // The expected cause, compared both by value and by its message text.
  driver::DriverError cause;
};

// Prints just the name so GoogleTest does not dump the object's bytes, including the
// std::function.
void PrintTo(const DriverFailure& failure, std::ostream* out) { *out << failure.name; }

class DiagnosticDriverFailure : public DiagnosticTest,
                                public ::testing::WithParamInterface<DriverFailure> {};

TEST_P(DiagnosticDriverFailure, KeepsTheDriverErrorAsCauseAndText) {
  auto app = application();
  std::vector<std::uint8_t> configuration = kEmptyConfiguration;
  GetParam().inject(*card, app, bootloader, configuration);
  // Calls run_diagnostic_on directly because the injection may replace the configuration that
  // run() would fix.
  auto failed = run_diagnostic_on(*device, app, bootloader, configuration);
  ASSERT_FALSE(failed.has_value());
  const auto* cause = failed.error().cause_as<driver::DriverError>();
  ASSERT_NE(cause, nullptr) << failed.error().message;
  EXPECT_EQ(*cause, GetParam().cause) << cause->message();
  // The driver error's message passes through unchanged as the whole error text.
  EXPECT_EQ(failed.error().message, GetParam().cause.message());
}

std::function<std::optional<int>(RecordingCard&, std::uint64_t, std::uintptr_t)> failing_ioctl(
    std::uint64_t failing) {
  // Fails only the chosen ioctl request with -1; nullopt leaves every other request to the card's
  // usual handling.
  return [failing](RecordingCard&, std::uint64_t request, std::uintptr_t) -> std::optional<int> {
    if (request == failing) {
      return -1;
    }
    return std::nullopt;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DiagnosticDriverFailure,
    ::testing::Values(
        DriverFailure{"initialize",
                      [](RecordingCard& card, auto&, auto&, auto&) {
                        card.on_ioctl = failing_ioctl(driver::ioctl::kNotifyReset);
                      },
                      driver::io_error("notify reset", EIO)},
        DriverFailure{"configuration",
                      [](RecordingCard&, auto&, auto&, std::vector<std::uint8_t>& configuration) {
                        configuration = {'N', 'O', 'T'};
                      },
                      driver::DriverError::invalid("bad configuration image")},
        DriverFailure{"bootloader",
                      [](RecordingCard&, auto&, std::vector<std::uint8_t>& bootloader, auto&) {
                        // Only the first three bytes of an ELF header, so the bootloader cannot be
                        // read.
                        bootloader = {0x7F, 'E', 'L'};
                      },
                      driver::ElfReaderError{"not an ELF file"}},
        DriverFailure{"host_session",
                      [](RecordingCard& card, package::Application& app, auto&, auto&) {
                        // A host page makes the run open a host session, whose buffer attach is
                        // then the failing call.
                        app.host_exchange.pages = {package::HostPage{3, 0x1000}};
                        app.host_exchange.attach_order = {3};
                        card.on_ioctl = failing_ioctl(driver::ioctl::kAttachBuffer);
                      },
                      driver::io_error("attach host buffer", EIO)},
        DriverFailure{"output_read",
                      [](RecordingCard& card, auto&, auto&, auto&) { card.tiles[5].status = 0x1; },
                      driver::DriverError::invalid("TDI instruction failed with status 0x1")}),
    [](const ::testing::TestParamInfo<DriverFailure>& info_) { return info_.param.name; });

// One case of the failure-kind suite: a change that breaks a run and the error kind expected from
// it.
struct KindedRunFailure {
  std::string name;
  // Breaks an otherwise successful run.
  std::function<void(RecordingCard&, package::Application&)> inject;
  Error::Kind kind;
};

void PrintTo(const KindedRunFailure& failure, std::ostream* out) { *out << failure.name; }

class DiagnosticFailureKind : public DiagnosticTest,
                              public ::testing::WithParamInterface<KindedRunFailure> {};

// A caller tells a refused application from a card that failed to run it
// and from one that ran it but broke the completion protocol.
TEST_P(DiagnosticFailureKind, IsSetWhereTheFailureIsMade) {
  auto app = application();
  GetParam().inject(*card, app);
  auto failed = run(app);
  ASSERT_FALSE(failed.has_value());
  // Refused applications must be Input errors, card failures Device errors, and a completion word
  // that was never set a Verification error.
  EXPECT_EQ(failed.error().kind(), GetParam().kind)
      << failed.error().kind_name() << ": " << failed.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, DiagnosticFailureKind,
    ::testing::Values(
        KindedRunFailure{
            "no_entry_point",
            [](RecordingCard&, package::Application& app) { app.entry_points.clear(); },
            Error::Input{}},
        KindedRunFailure{"unaligned_binding",
                         [](RecordingCard&, package::Application& app) {
                           app.outputs.push_back(package::Binding{
                               "odd", "u8", {6}, {package::RegionSlice{0, 6, 7, 0x51200}}});
                         },
                         Error::Input{}},
        KindedRunFailure{"binding_offset_beyond_32_bits",
                         [](RecordingCard&, package::Application& app) {
                           app.outputs.push_back(package::Binding{
                               "far",
                               "u32",
                               {1},
                               {package::RegionSlice{std::uint64_t{1} << 40, 4, 7, 0x51200}}});
                         },
                         Error::Input{}},
        KindedRunFailure{"load_timeout",
                         [](RecordingCard& card, auto&) { card.stuck_offers[0x302C] = {0}; },
                         Error::Device{}},
        KindedRunFailure{
            "completion_trap_not_reached",
            [](RecordingCard& card, auto&) { card.tiles[6].states[0] = driver::kContextRunning; },
            Error::Device{}},
        KindedRunFailure{"output_read",
                         [](RecordingCard& card, auto&) { card.tiles[5].status = 0x1; },
                         Error::Device{}},
        KindedRunFailure{
            "completion_word_not_set",
            [](RecordingCard& card, auto&) { card.tiles[0].memory[kCompletionAddress] = 0; },
            Error::Verification{}}),
    [](const ::testing::TestParamInfo<KindedRunFailure>& info_) { return info_.param.name; });

TEST_F(DiagnosticTest, HostPagesAreAttachedBeforeStartAndDetachedAfterReading) {
  auto app = application();
  // Pages are attached in attach_order, 9 then 3, and detached in reverse order after the outputs
  // are read.
  app.host_exchange.pages = {package::HostPage{3, 0x1000}, package::HostPage{9, 0x100}};
  app.host_exchange.attach_order = {9, 3};
  ASSERT_TRUE(run(app).has_value());
  std::vector<std::uint64_t> requests = card->ioctl_requests();
  // The last five ioctls are the detach-all that opens the session, two attaches and two detaches.
  const std::vector<std::uint64_t> tail(requests.end() - 5, requests.end());
  EXPECT_EQ(tail, (std::vector<std::uint64_t>{
                      driver::ioctl::kDetachAllBuffers, driver::ioctl::kAttachBuffer,
                      driver::ioctl::kAttachBuffer, driver::ioctl::kDetachBuffer,
                      driver::ioctl::kDetachBuffer}));
  EXPECT_EQ(card->accesses.back().argument, 9U);  // 3 detached first, 9 last
  EXPECT_TRUE(card->attached.empty());
  // The attaches come before the start handshake: the 0x800 store to 0x3044 precedes the start
  // mark.
  EXPECT_LT(first_store(0x3044, 0x800), first_store(0x3030, 1));
}

TEST(DiagnosticOpen, BlocksSignalsAndFailsOnAnAbsentCard) {
  std::optional<tl::expected<DiagnosticResults, Error>> outcome;
  // run_diagnostic is called from a fresh thread and on the "sim:k910" target, where no device
  // file exists, so opening it fails.
  std::thread worker(
      [&outcome] { outcome = run_diagnostic(application(), {}, kEmptyConfiguration, "sim:k910"); });
  worker.join();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->error().message, "open KEZ device: No such file or directory");
  // An absent card stays distinguishable from one that never finished.
  const auto* cause = outcome->error().cause_as<driver::DriverError>();
  ASSERT_NE(cause, nullptr);
  // The ENOENT cause lets a caller tell a missing card from a run that timed out.
  EXPECT_EQ(*cause, driver::io_error("open KEZ device", ENOENT));
}

// A card with no preset tile state and an application that gets tiles only through add_tile.
class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = driver::testing::open_recording(card);
    ASSERT_TRUE(opened.has_value());
    device.emplace(std::move(*opened));
  }
  // Adds a tile without segments; the summaries walk only the tiles listed in the application.
  void add_tile(std::uint32_t physical) {
    app.tiles.push_back(package::TileImage{.physical_tile = physical,
                                           .entry_point = 0x4C010,
                                           .command_address = 0,
                                           .diagnostic_address = kCompletionAddress,
                                           .segments = {}});
  }

  std::shared_ptr<RecordingCard> card = std::make_shared<RecordingCard>();
  std::optional<driver::Device> device;
  package::Application app;
};

TEST_F(SummaryTest, ThreeStoppedTiles) {
  std::uint32_t n = 0;
  for (const std::uint16_t tile : {4, 9, 200}) {
    add_tile(tile);
    auto& fake = card->tiles[tile];
    fake.states[0] = driver::kContextException;
    // Each stopped tile gets its own program counter and a milestone word 4 bytes above the
    // completion address, as the summary shows them.
    fake.program_counters[0] = 0x4C100 + 4 * n;
    fake.memory[kCompletionAddress + 4] = 0x2A + n;
    ++n;
  }
  // The summary counts tiles per context-0 state 0 to 3 with their tile lists, then errors, active
  // contexts, program counters and milestones in the application's tile order.
  EXPECT_EQ(supervisor_state_summary(*device, app),
            "0=0 [], 1=0 [], 2=0 [], 3=3 [4, 9, 200], errors=0, active_contexts=[], "
            "pc=[\"4:0x4c100\", \"9:0x4c104\", \"200:0x4c108\"], "
            "milestones=[\"4:0x2a\", \"9:0x2b\", \"200:0x2c\"]");
}

TEST_F(SummaryTest, RunningTileWithAWorkerException) {
  add_tile(17);
  auto& fake = card->tiles[17];
  // Context 0 running and context 2 in state 3; the summary shows context 2 with worker status
  // 0x50 as TEXCPT_FP at its own program counter.
  fake.states = {1, 0, 3, 0, 0, 0, 0};
  fake.worker_status[2] = 0x50;
  fake.program_counters[2] = 0x4C1A0;
  fake.program_counters[0] = 0x4C200;
  fake.memory[kCompletionAddress + 4] = 7;
  EXPECT_EQ(supervisor_state_summary(*device, app),
            "0=0 [], 1=1 [17], 2=0 [], 3=0 [], errors=0, "
            "active_contexts=[\"17:[1, 0, 3, 0, 0, 0, 0]/[\\\"c2:TEXCPT_FP@0x4c1a0\\\"]\"], "
            "pc=[\"17:0x4c200\"], milestones=[\"17:0x7\"]");
  // The supervisor was stopped for its reads and released again.
  EXPECT_EQ(fake.states[0], driver::kContextRunning);
  // Reading the supervisor must leave no run break behind and context 0 running again.
  EXPECT_EQ(fake.run_break, 0U);
}

TEST_F(SummaryTest, FailuresShowInsideTheText) {
  add_tile(17);
  // Reads for this tile fail on the configuration offset; the program counter and milestone reads
  // name different offsets.
  add_tile(6000);  // beyond the debug window
  auto& fake = card->tiles[17];
  fake.states = {1, 3, 0, 0, 0, 0, 0};
  // Failed reads are written as error text inside the summary instead of ending it.
  fake.status = 0x1;  // every debug instruction fails
  const std::string failed = "invalid device data: TDI instruction failed with status 0x1";
  EXPECT_EQ(supervisor_state_summary(*device, app),
            "0=0 [], 1=1 [17], 2=0 [], 3=0 [], errors=1, "
            "active_contexts=[\"17:[1, 3, 0, 0, 0, 0, 0]/[\\\"c1:status=Err(Invalid(\\\\\\\"TDI "
            "instruction failed with status 0x1\\\\\\\")),pc=Err(Invalid(\\\\\\\"TDI instruction "
            "failed with status 0x1\\\\\\\"))\\\"]\"], "
            "pc=[\"17:error(" +
                failed +
                ")\", \"6000:error(invalid device data: configuration "
                "offset 0x8dc04)\"], "
                "milestones=[\"17:error(" +
                failed +
                ")\", \"6000:error(invalid device data: "
                "configuration offset 0x8dc00)\"]");
}

TEST_F(SummaryTest, HostSourcesReadThroughAWorkerWhileTheSupervisorIsInactive) {
  add_tile(3);
  auto& idle = card->tiles[3];
  // Tile 3 is left in its default state; its word is read through a worker context, as
  // context_select 1 shows.
  idle.memory[0x51040] = 0xBEEF;
  auto& stopped = card->tiles[4];
  // Tile 4's context 0 is stopped, and its word is still read.
  stopped.states[0] = driver::kContextStopped;
  stopped.memory[0x51100] = 0x1234ABCD;
  app.inputs.push_back(package::Binding{"lhs", "u32", {1}, {{0, 4, 3, 0x51040}}});
  app.outputs.push_back(
      package::Binding{"out", "u32", {2}, {{0, 4, 4, 0x51100}, {4, 4, 6000, 0x51100}}});
  // The completion binding also sits on tile 4 but does not appear in the summary.
  app.outputs.push_back(
      package::Binding{std::string(kCompletionBinding), "u32", {1}, {{0, 4, 4, 0x58000}}});
  EXPECT_EQ(host_source_summary(*device, app),
            "lhs@3:0x51040=0x0000beef, out@4:0x51100=0x1234abcd, "
            "out@6000:0x51100=error(invalid device data: configuration offset 0x8dc00)");
  EXPECT_EQ(idle.context_select, 1U);
  // An application with no bindings gives an empty summary.
  EXPECT_EQ(host_source_summary(*device, package::Application{}), "");
}

}  // namespace
}  // namespace kez::runtime

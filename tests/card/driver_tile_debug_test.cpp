// The driver's tile-debug operations against the card, which executes the
// driver's debug instruction words through the real interpreter. Tiles are
// put into real states by loading and running a packaged acceptance case;
// a forwarding backend records every register access the driver makes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "card_fixture.hpp"
#include "kez/driver/loader.hpp"
#include "kez/driver/tile_exception.hpp"
#include "kez/isa/interpreter.hpp"
#include "kez/isa/isa.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::sim::test {
namespace {

using driver::DriverError;
using driver::TileException;
namespace tdi = driver::tdi;

constexpr std::uint32_t kImageBase = runtime::kSupportImageBase;

struct Access {
  bool store = false;
  std::uint32_t offset = 0;
  std::uint32_t value = 0;
  bool operator==(const Access&) const = default;
};

// Forwards everything to the card and records each register access.
class RecordingCardBackend final : public driver::Backend {
 public:
  RecordingCardBackend(std::unique_ptr<driver::Backend> card,
                       std::shared_ptr<std::vector<Access>> accesses)
      : card_(std::move(card)), accesses_(std::move(accesses)) {}

  int open(const char* path) override { return card_->open(path); }
  std::byte* map(int fd, std::size_t length) override { return card_->map(fd, length); }
  void unmap(std::byte* config, std::size_t length) override { card_->unmap(config, length); }
  void close(int fd) override { card_->close(fd); }
  int ioctl(int fd, std::uint64_t request, std::uintptr_t argument) override {
    return card_->ioctl(fd, request, argument);
  }
  std::uint32_t load32(std::byte* config, std::uint32_t offset) override {
    const std::uint32_t value = card_->load32(config, offset);
    accesses_->push_back({false, offset, value});
    return value;
  }
  void store32(std::byte* config, std::uint32_t offset, std::uint32_t value) override {
    accesses_->push_back({true, offset, value});
    card_->store32(config, offset, value);
  }
  Clock::time_point now() override { return card_->now(); }
  void sleep(Clock::duration duration) override { card_->sleep(duration); }

 private:
  std::unique_ptr<driver::Backend> card_;
  std::shared_ptr<std::vector<Access>> accesses_;
};

// How far the card has got before a test looks at it.
enum class Stage {
  Fresh,      // just opened: every context inactive, memory zero
  Loaded,     // loaded only: every loaded supervisor running, waiting at its external sync
  Completed,  // after a diagnostic run: output supervisors stopped in their completion trap
  Stalled,    // after a diagnostic run that failed on an injected worker exception
};

constexpr std::uint32_t kInjectedException = 5;

std::uint32_t window(std::uint16_t tile, std::uint32_t reg) {
  return driver::kTileDebugWindow + 0x40U * tile + 4U * reg;
}

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset = 0) {
  return static_cast<std::uint32_t>(bytes.at(offset)) |
         static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8 |
         static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16 |
         static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24;
}

class DriverTileDebugOnCard : public WithDeviceKernels<> {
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
    completion_ = packaged->completion;
    // The reads below take the first word of the image as the word at the base.
    const auto& image = *std::find_if(app_->tiles.begin(), app_->tiles.end(),
                                      [](const auto& t) { return t.physical_tile == tile(); });
    std::uint32_t lowest = package::kTileWindowEnd;
    for (const auto& segment : image.segments) {
      lowest = std::min(lowest, segment.address);
    }
    if (lowest != kImageBase) {
      failure_ = fmt::format("tile {} has its image at {:#x}", tile(), lowest);
    }
  }

  // The output tile that holds the completion word: loaded, and stopped in
  // its completion trap once the run completes.
  static std::uint16_t tile() { return static_cast<std::uint16_t>(completion_->tile); }

  // Opens a fresh card, with `faults` in KEZ_SIM_FAULTS while it opens, and
  // takes it to `stage`; the accesses made so far are forgotten.
  void open(Stage stage, const std::string& faults = "") {
    if (!faults.empty()) {
      setenv("KEZ_SIM_FAULTS", faults.c_str(), 1);
    }
    auto opened = driver::Device::open_with(
        std::make_unique<RecordingCardBackend>(backend(probe_), accesses_), kCardPath);
    unsetenv("KEZ_SIM_FAULTS");
    ASSERT_TRUE(opened) << opened.error().message();
    device_.emplace(std::move(*opened));
    switch (stage) {
      case Stage::Fresh:
        break;
      case Stage::Loaded: {
        ASSERT_TRUE(device_->initialize());
        ASSERT_TRUE(device_->replay_configuration(captured_configuration()));
        auto loader = driver::Loader::create(*device_, sdk_bootloader());
        ASSERT_TRUE(loader) << loader.error().message();
        const auto loaded = loader->load(*app_, 0);
        ASSERT_TRUE(loaded) << loaded.error().message();
        break;
      }
      case Stage::Completed:
      case Stage::Stalled: {
        const auto run =
            runtime::run_diagnostic_on(*device_, *app_, sdk_bootloader(), captured_configuration());
        ASSERT_EQ(run.has_value(), stage == Stage::Completed)
            << (run ? std::string("run completed") : run.error().message.substr(0, 2000));
        break;
      }
    }
    accesses_->clear();
  }

  std::vector<std::uint32_t> stores_to(std::uint32_t offset) const {
    std::vector<std::uint32_t> values;
    for (const Access& a : *accesses_) {
      if (a.store && a.offset == offset) {
        values.push_back(a.value);
      }
    }
    return values;
  }
  std::uint32_t memory_word(std::uint32_t address) const {
    return word_at(read_memory(*probe_->card, tile(), address, 4));
  }
  void expect_instruction_at(std::uint32_t address, isa::Op op) const {
    const std::uint32_t word = memory_word(address);
    const auto instruction = isa::decode(word);
    ASSERT_TRUE(instruction) << fmt::format("{:#x} at {:#x}", word, address);
    EXPECT_EQ(instruction->op, op) << isa::disassemble(word) << fmt::format(" at {:#x}", address);
  }
  std::uint32_t image_first_word() const { return word_at(*app_->tile_image(tile())); }
  std::uint32_t state(std::uint32_t context) const {
    return device_->tile_context_state(tile(), context).value();
  }

  static inline std::optional<package::Application> app_;
  static inline std::optional<package::RegionSlice> completion_;

  std::shared_ptr<CardProbe> probe_ = std::make_shared<CardProbe>();
  std::shared_ptr<std::vector<Access>> accesses_ = std::make_shared<std::vector<Access>>();
  std::optional<driver::Device> device_;
};

// A memory word read through each kind of context, with the control writes
// the context's state calls for and the state it is left in.
TEST_F(DriverTileDebugOnCard, ReadsAMemoryWordThroughEachKindOfContext) {
  struct Case {
    const char* name;
    Stage stage;
    std::uint32_t context;
    bool inactive_read;       // through read_tile_word_from_inactive_context
    std::uint32_t run_break;  // set (and the context resumed) before the read
    std::uint32_t state_before;
    std::vector<std::uint32_t> run_break_writes;
    std::vector<std::uint32_t> resume_writes;
    std::uint32_t state_after;
  };
  const Case cases[] = {
      {"running supervisor", Stage::Loaded, 0, false, 0, 1, {0x1, 0x0}, {0x1}, 1},
      // Someone else stopped it, and a resume cannot undo their run-break bit:
      // the driver reads through it as it is and leaves it so.
      {"supervisor held by a run-break bit", Stage::Loaded, 0, false, 0x1, 2, {}, {}, 2},
      {"supervisor stopped in its completion trap", Stage::Completed, 0, false, 0, 3, {}, {}, 3},
      {"inactive worker", Stage::Loaded, 3, true, 0, 0, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open(c.stage));
    if (c.run_break != 0) {
      ASSERT_TRUE(device_->write_tile_debug(tile(), tdi::kRunBreak, c.run_break));
      ASSERT_TRUE(device_->write_tile_debug(tile(), tdi::kResume, c.run_break));
    }
    ASSERT_EQ(state(c.context), c.state_before);
    accesses_->clear();

    const auto word =
        c.inactive_read
            ? device_->read_tile_word_from_inactive_context(tile(), c.context, kImageBase)
            : device_->read_tile_word_from_context(tile(), c.context, kImageBase, false);
    ASSERT_TRUE(word) << word.error().message();
    EXPECT_EQ(*word, image_first_word());
    EXPECT_EQ(*word, memory_word(kImageBase));

    EXPECT_EQ(stores_to(window(tile(), tdi::kRunBreak)), c.run_break_writes);
    EXPECT_EQ(stores_to(window(tile(), tdi::kResume)), c.resume_writes);
    // Apart from those: the address, then each instruction armed, aimed and written.
    std::vector<Access> protocol;
    for (const Access& a : *accesses_) {
      if (a.store && a.offset != window(tile(), tdi::kRunBreak) &&
          a.offset != window(tile(), tdi::kResume)) {
        protocol.push_back(a);
      }
    }
    std::vector<Access> expected{{true, window(tile(), tdi::kDebugData), kImageBase}};
    for (const std::uint32_t instruction : {0x41010070U, 0x01F01000U, 0x43008070U}) {
      expected.push_back({true, window(tile(), tdi::kCommand), tdi::kExecuteCommand});
      expected.push_back({true, window(tile(), tdi::kContextSelect), c.context});
      expected.push_back({true, window(tile(), tdi::kInstruction), instruction});
    }
    EXPECT_EQ(protocol, expected);

    EXPECT_EQ(device_->read_tile_debug(tile(), tdi::kRunBreak), c.run_break);
    EXPECT_EQ(state(c.context), c.state_after);
  }
}

TEST_F(DriverTileDebugOnCard, ChecksTheAddressBeforeTouchingTheDevice) {
  ASSERT_NO_FATAL_FAILURE(open(Stage::Completed));
  struct Case {
    std::uint32_t address;
    bool readable;
  };
  const Case cases[] = {
      {0x4C000, true}, {0xE7FFC, true}, {0x4BFFC, false}, {0xE8000, false}, {0x4C002, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    accesses_->clear();
    const auto word = device_->read_tile_word(tile(), c.address);
    if (c.readable) {
      ASSERT_TRUE(word) << word.error().message();
      EXPECT_EQ(*word, memory_word(c.address));
      EXPECT_FALSE(accesses_->empty());
    } else {
      EXPECT_EQ(word.error(),
                DriverError::invalid(fmt::format("invalid tile memory address {:#x}", c.address)));
      EXPECT_TRUE(accesses_->empty());
    }
  }
  // The word the tile stored before its trap.
  EXPECT_EQ(device_->read_tile_word(tile(), completion_->tile_address), 1U);
}

// The program counter of a supervisor stopped for the read, or already
// stopped, lies just past the external sync it waits at or on its trap.
TEST_F(DriverTileDebugOnCard, ReadsTheProgramCounterWhereTheSupervisorWaits) {
  struct Case {
    const char* name;
    Stage stage;
    std::int32_t instruction_offset;  // of the instruction the supervisor waits at
    isa::Op op;
    std::uint32_t state;  // before and after
  };
  const Case cases[] = {
      {"at its external sync", Stage::Loaded, -4, isa::Op::Esync, driver::kContextRunning},
      {"in its completion trap", Stage::Completed, 0, isa::Op::Trap, driver::kContextException},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open(c.stage));
    const auto pc = device_->read_tile_program_counter(tile(), 0);
    ASSERT_TRUE(pc) << pc.error().message();
    expect_instruction_at(*pc + c.instruction_offset, c.op);
    EXPECT_EQ(state(0), c.state);
  }
}

TEST_F(DriverTileDebugOnCard, ReadsAWorkerStoppedOnAnException) {
  ASSERT_NO_FATAL_FAILURE(
      open(Stage::Stalled, fmt::format("worker-exception={}:{}", tile(), kInjectedException)));
  ASSERT_EQ(state(1), driver::kContextException);
  ASSERT_EQ(state(0), driver::kContextRunning);  // waiting at the barrier for its worker
  accesses_->clear();
  const auto status = device_->read_tile_worker_status(tile(), 1);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, kInjectedException << 4);
  EXPECT_EQ(TileException::from_status(*status).value, TileException::FloatingPoint);
  // The worker stopped where its supervisor arrived at the barrier.
  const auto worker_pc = device_->read_tile_program_counter(tile(), 1);
  ASSERT_TRUE(worker_pc) << worker_pc.error().message();
  expect_instruction_at(*worker_pc - 4, isa::Op::Sync);
  EXPECT_TRUE(stores_to(window(tile(), tdi::kRunBreak)).empty());
  EXPECT_TRUE(stores_to(window(tile(), tdi::kResume)).empty());
  EXPECT_EQ(device_->read_tile_program_counter(tile(), 0), *worker_pc);
  EXPECT_EQ(state(0), driver::kContextRunning);
  EXPECT_EQ(state(1), driver::kContextException);
}

TEST_F(DriverTileDebugOnCard, NeverStartedSupervisorTimesOutWithItsRunBreakBitLeftSet) {
  ASSERT_NO_FATAL_FAILURE(open(Stage::Fresh));
  ASSERT_EQ(state(0), driver::kContextInactive);
  accesses_->clear();
  const auto word = device_->read_tile_word(tile(), kImageBase);
  EXPECT_EQ(word.error(), DriverError::timeout("stopping tile context"));
  EXPECT_EQ(word.error().message(), "device timeout: stopping tile context");
  EXPECT_EQ(stores_to(window(tile(), tdi::kRunBreak)), (std::vector<std::uint32_t>{0x1}));
  EXPECT_TRUE(stores_to(window(tile(), tdi::kResume)).empty());
  EXPECT_TRUE(stores_to(window(tile(), tdi::kInstruction)).empty());
  EXPECT_EQ(device_->read_tile_debug(tile(), tdi::kRunBreak), 0x1U);
  EXPECT_EQ(state(0), driver::kContextInactive);
}

TEST_F(DriverTileDebugOnCard, FailingInstructionStillRestoresAndResumes) {
  ASSERT_NO_FATAL_FAILURE(open(Stage::Loaded, fmt::format("tdi-fail={}", tile())));
  const auto word = device_->read_tile_word(tile(), kImageBase);
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().message(), "invalid device data: TDI instruction failed with status 0xe1");
  EXPECT_EQ(stores_to(window(tile(), tdi::kRunBreak)), (std::vector<std::uint32_t>{0x1, 0x0}));
  EXPECT_EQ(stores_to(window(tile(), tdi::kResume)), (std::vector<std::uint32_t>{0x1}));
  // The first failing instruction ends the read.
  EXPECT_EQ(stores_to(window(tile(), tdi::kInstruction)), (std::vector<std::uint32_t>{0x41010070}));
  EXPECT_EQ(state(0), driver::kContextRunning);
}

// A supervisor whose run-break bit is set when the tiles start stays stopped
// at its entry, so the load's initial synchronisation never completes; once
// the host clears the bit and resumes it, it reaches its external sync.
TEST_F(DriverTileDebugOnCard, RunBreakHoldsASupervisorAtTheStart) {
  ASSERT_NO_FATAL_FAILURE(open(Stage::Fresh));
  ASSERT_TRUE(device_->initialize());
  ASSERT_TRUE(device_->replay_configuration(captured_configuration()));
  ASSERT_TRUE(device_->write_tile_debug(tile(), tdi::kRunBreak, 0x1));
  auto loader = driver::Loader::create(*device_, sdk_bootloader());
  ASSERT_TRUE(loader) << loader.error().message();
  const auto loaded = loader->load(*app_, 0);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().rfind("device timeout: application initial sync: ", 0), 0U)
      << loaded.error().message();
  EXPECT_EQ(state(0), driver::kContextStopped);
  EXPECT_EQ(device_->read_tile_program_counter(tile(), 0), kImageBase);

  ASSERT_TRUE(device_->write_tile_debug(tile(), tdi::kRunBreak, 0));
  ASSERT_TRUE(device_->write_tile_debug(tile(), tdi::kResume, 0x1));
  EXPECT_EQ(state(0), driver::kContextRunning);
  EXPECT_EQ(register_value(*probe_->card, driver::kHspMarkRegister), 0U);
}

// Tiles 1472 and up are not on the card: their debug windows answer nothing
// (reads give all ones, writes are dropped), so an instruction never completes.
TEST_F(DriverTileDebugOnCard, AbsentTilesAnswerNothing) {
  ASSERT_NO_FATAL_FAILURE(open(Stage::Fresh));
  for (const std::uint16_t absent : {1472, 5119}) {
    SCOPED_TRACE(absent);
    ASSERT_TRUE(device_->write_tile_debug(absent, tdi::kDebugData, 5));
    EXPECT_EQ(device_->read_tile_debug(absent, tdi::kDebugData), 0xFFFFFFFFU);
    EXPECT_EQ(device_->read_tile_debug(absent, tdi::kContextState), 0xFFFFFFFFU);
    EXPECT_EQ(device_->read_tile_word(absent, kImageBase).error(),
              DriverError::timeout("TDI instruction"));
  }
}

TEST_F(DriverTileDebugOnCard, TilesBeyondTheWindowFailTheOffsetCheck) {
  ASSERT_NO_FATAL_FAILURE(open(Stage::Fresh));
  EXPECT_EQ(device_->read_tile_word(5120, kImageBase).error(),
            DriverError::invalid("configuration offset 0x80004"));
  EXPECT_TRUE(accesses_->empty());
}

// The card reports exceptions in the driver's codes.
TEST(TileExceptionCodes, CardAndDriverNameEveryCodeAlike) {
  for (std::uint32_t code = 0; code < 16; ++code) {
    EXPECT_EQ(isa::exception_name(static_cast<isa::Exception>(code)),
              TileException::from_status(code << 4).architecture_name())
        << code;
  }
}

}  // namespace
}  // namespace kez::sim::test

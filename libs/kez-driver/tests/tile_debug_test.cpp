#include <gtest/gtest.h>

#include "kez/driver/device.hpp"
#include "kez/driver/testing/recording_backend.hpp"
#include "kez/driver/tile_exception.hpp"
#include "recording_device_test.hpp"

namespace kez::driver {
namespace {

using testing::Access;
using testing::FakeTile;
using testing::RecordingCard;

constexpr std::uint16_t kTile = 17;

std::uint32_t window(std::uint32_t reg, std::uint16_t tile = kTile) {
  return 0x30000 + 0x40 * tile + 4 * reg;
}

class TileDebugTest : public test::RecordingDeviceTest {
 protected:
  void SetUp() override {
    RecordingDeviceTest::SetUp();
    FakeTile& t = card->tiles[kTile];
    t.memory[0x4C000] = 0x11111111;
    t.memory[0xE7FFC] = 0x22222222;
    t.memory[0x50000] = 0xCAFEF00D;
  }
  FakeTile& tile() { return card->tiles[kTile]; }
  std::vector<std::uint32_t> control_writes() const {
    std::vector<std::uint32_t> offsets;
    for (const Access& a : card->of_kind(Access::Kind::Store)) {
      if (a.offset == window(tdi::kRunBreak) || a.offset == window(tdi::kResume)) {
        offsets.push_back(a.offset);
      }
    }
    return offsets;
  }
};

TEST_F(TileDebugTest, StoppedOrDeclaredQuiescentContextsAreReadWithoutControlWrites) {
  tile().states[0] = kContextException;
  EXPECT_EQ(device->read_tile_word(kTile, 0x50000), 0xCAFEF00DU);
  tile().states[3] = kContextInactive;
  EXPECT_EQ(device->read_tile_word_from_inactive_context(kTile, 3, 0x4C000), 0x11111111U);
  tile().states[0] = kContextStopped;
  EXPECT_EQ(device->read_tile_word(kTile, 0xE7FFC), 0x22222222U);
  EXPECT_TRUE(control_writes().empty());
}

TEST_F(TileDebugTest, InstructionProtocolOrder) {
  tile().states[2] = kContextStopped;
  tile().debug_data = 0;
  ASSERT_EQ(device->read_tile_word_from_context(kTile, 2, 0x4C000, false), 0x11111111U);
  std::vector<Access> stores = card->of_kind(Access::Kind::Store);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> written;
  for (const Access& a : stores) {
    written.emplace_back(a.offset, a.value);
  }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{
      {window(7), 0x4C000},    {window(9), 6}, {window(4), 2},
      {window(3), 0x41010070}, {window(9), 6}, {window(4), 2},
      {window(3), 0x01F01000}, {window(9), 6}, {window(4), 2},
      {window(3), 0x43008070}};
  EXPECT_EQ(written, expected);
}

TEST_F(TileDebugTest, RunningContextWithClearBitIsStoppedAndResumed) {
  tile().states[0] = kContextRunning;
  tile().run_break = 0x40;
  ASSERT_EQ(device->read_tile_word(kTile, 0x50000), 0xCAFEF00DU);
  EXPECT_EQ(card->stores_to(window(tdi::kRunBreak)), (std::vector<std::uint32_t>{0x41, 0x40}));
  EXPECT_EQ(card->stores_to(window(tdi::kResume)), (std::vector<std::uint32_t>{0x1}));
  EXPECT_EQ(tile().run_break, 0x40U);
  EXPECT_EQ(tile().states[0], kContextRunning);
}

TEST_F(TileDebugTest, RunningContextWithBitAlreadySetIsNotResumed) {
  tile().states[2] = kContextRunning;
  tile().run_break = 0x4;
  tile().program_counters[2] = 0x4C1A0;
  ASSERT_EQ(device->read_tile_program_counter(kTile, 2), 0x4C1A0U);
  EXPECT_EQ(card->stores_to(window(tdi::kRunBreak)), (std::vector<std::uint32_t>{0x4, 0x4}));
  EXPECT_TRUE(card->stores_to(window(tdi::kResume)).empty());
}

TEST_F(TileDebugTest, FailingOperationStillRestoresRunBreak) {
  tile().states[1] = kContextRunning;
  tile().status = 0x31;
  auto status = device->read_tile_worker_status(kTile, 1);
  EXPECT_EQ(status.error(), DriverError::invalid("TDI instruction failed with status 0x31"));
  EXPECT_EQ(card->stores_to(window(tdi::kRunBreak)), (std::vector<std::uint32_t>{0x2, 0x0}));
  EXPECT_EQ(card->stores_to(window(tdi::kResume)), (std::vector<std::uint32_t>{0x2}));
  EXPECT_EQ(tile().executed, (std::vector<std::uint32_t>{0x41000001}));
}

TEST_F(TileDebugTest, ContextThatDoesNotStopTimesOutWithBitLeftSet) {
  tile().states[0] = kContextRunning;
  tile().stops_on_break = false;
  EXPECT_EQ(device->read_tile_word(kTile, 0x50000).error(),
            DriverError::timeout("stopping tile context"));
  EXPECT_EQ(card->stores_to(window(tdi::kRunBreak)), (std::vector<std::uint32_t>{0x1}));
  EXPECT_TRUE(card->stores_to(window(tdi::kResume)).empty());
  EXPECT_TRUE(card->of_kind(Access::Kind::Sleep).empty());  // busy poll
  // An inactive context is not quiescent unless declared so.
  card->accesses.clear();
  tile().run_break = 0;
  EXPECT_EQ(device->read_tile_word_from_context(kTile, 4, 0x50000, false).error(),
            DriverError::timeout("stopping tile context"));
}

TEST_F(TileDebugTest, InstructionStatusWords) {
  tile().states[0] = kContextException;
  struct Case {
    std::uint32_t status;
    std::uint32_t busy_reads;
    std::optional<DriverError> error;
  };
  const Case cases[] = {
      {0x10, 0, std::nullopt},
      {0x0, 3, std::nullopt},
      {0x1, 0, DriverError::invalid("TDI instruction failed with status 0x1")},
      {0x31, 0, DriverError::invalid("TDI instruction failed with status 0x31")},
      {0x1, 1000000, DriverError::timeout("TDI instruction")},  // 0x9: still executing
  };
  for (const Case& c : cases) {
    tile().status = c.status;
    tile().busy_reads = c.busy_reads;
    auto executed = device->execute_tile_instruction(kTile, 0, 0x41000000);
    if (c.error) {
      EXPECT_EQ(executed.error(), *c.error) << c.status;
    } else {
      EXPECT_TRUE(executed.has_value()) << c.status;
    }
  }
}

TEST_F(TileDebugTest, AddressesOutsideTheWindowNeverReachTheDevice) {
  for (const std::uint32_t address : {0x4BFFCU, 0xE8000U, 0x4C002U}) {
    EXPECT_EQ(device->read_tile_word(kTile, address).error(),
              DriverError::invalid(fmt::format("invalid tile memory address {:#x}", address)));
  }
  EXPECT_TRUE(card->accesses.empty());
}

TEST_F(TileDebugTest, WorkerOnlyReadsRejectTheSupervisor) {
  EXPECT_EQ(device->read_tile_word_from_inactive_context(kTile, 0, 0x50000).error(),
            DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  EXPECT_EQ(device->read_tile_worker_status(kTile, 0).error(),
            DriverError::invalid("worker status requires a worker context"));
  EXPECT_TRUE(card->accesses.empty());
}

TEST_F(TileDebugTest, TilesBeyondTheWindowFailTheOffsetCheck) {
  EXPECT_EQ(device->read_tile_word(5120, 0x50000).error(),
            DriverError::invalid("configuration offset 0x80004"));
  EXPECT_TRUE(device->read_tile_debug(5119, 15).has_value());
  EXPECT_EQ(card->accesses.back().offset, 0x7FFFCU);
}

TEST_F(TileDebugTest, ContextStates) {
  tile().states = {3, 1, 0, 2, 0, 0, 3};
  for (std::uint32_t c = 0; c < 7; ++c) {
    EXPECT_EQ(device->tile_context_state(kTile, c), tile().states[c]) << c;
  }
}

TEST(TileExceptionTest, FromStatusAndNames) {
  EXPECT_EQ(TileException::from_status(0xF0).value, TileException::InstructionBreak);
  EXPECT_EQ(TileException::from_status(0x0F).value, TileException::None);
  EXPECT_EQ(TileException::from_status(0x150).value, TileException::FloatingPoint);
  EXPECT_EQ(TileException::from_status(0x150).architecture_name(), "TEXCPT_FP");
  EXPECT_EQ(fmt::format("{}", TileException::from_status(0x80)), "TEXCPT_INVALID_ADDR");
  EXPECT_EQ(TileException{TileException::InvalidExchangeConfiguration}.architecture_name(),
            "TEXCPT_EXCONF");
  EXPECT_EQ(TileException{TileException::InvalidInstruction}.architecture_name(),
            "TEXCPT_INVALID_INSTR");
}

}  // namespace
}  // namespace kez::driver

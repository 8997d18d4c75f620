// The tile-debug register protocol on the recording backend, for what the
// simulated card never shows: statuses it does not produce and a context
// that does not stop. Reads through real contexts run against the card
// (platform/sim/tests/driver_tile_debug_test.cpp).

#include <gtest/gtest.h>

#include "kez/driver/device.hpp"
#include "kez/driver/testing/recording_backend.hpp"
#include "kez/driver/tile_exception.hpp"
#include "recording_device_test.hpp"

namespace kez::driver {
namespace {

using testing::Access;
using testing::FakeTile;

// Drives Device's tile-debug calls against a RecordingCard whose FakeTile at kTile is seeded per
// test, then checks both the returned DriverError and the exact traffic the card recorded:
// register stores, sleeps, or no access at all. TileDebugTest inherits the fixture that opens the
// device and clears the opening accesses, so each test sees only its own traffic. window computes
// the byte offset of one register of one tile, which assertions compare with recorded offsets. The
// final test checks TileException decoding and naming and needs no device.
constexpr std::uint16_t kTile = 17;

// Each tile owns 0x40 bytes above 0x30000, room for sixteen 4-byte registers; for example register
// 2 of tile 17 is 0x30000 + 0x440 + 8 = 0x30448.
std::uint32_t window(std::uint32_t reg, std::uint16_t tile = kTile) {
  return 0x30000 + 0x40 * tile + 4 * reg;
}

class TileDebugTest : public test::RecordingDeviceTest {
 protected:
  // The fake tile at kTile in card->tiles; tests change its fields before calling the device.
  FakeTile& tile() { return card->tiles[kTile]; }
};

TEST_F(TileDebugTest, ContextThatDoesNotStopTimesOutWithBitLeftSet) {
  tile().states[0] = kContextRunning;
  tile().stops_on_break = false;
  EXPECT_EQ(device->read_tile_word(kTile, 0x50000).error(),
            DriverError::timeout("stopping tile context"));
  // The timeout leaves the break request written exactly once and never undone by a store to the
  // resume register.
  EXPECT_EQ(card->stores_to(window(tdi::kRunBreak)), (std::vector<std::uint32_t>{0x1}));
  EXPECT_TRUE(card->stores_to(window(tdi::kResume)).empty());
  EXPECT_TRUE(card->of_kind(Access::Kind::Sleep).empty());  // busy poll
  // An inactive context is not quiescent unless declared so.
  card->accesses.clear();
  // Zeroing the fake's run_break field starts the second call afresh; reading context 4 with false
  // must then also time out.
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
  // Each case sets the status the fake reports and its busy_reads count: 0x10, and 0x0 after 3
  // busy reads, succeed; 0x1 and 0x31 fail with the status in the text; the 1000000-read case
  // expects the timeout, not the status error.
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
  // None of the three addresses is accepted, and the empty access log afterwards shows the check
  // happens before any register traffic.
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

// Tile 5120's window would start at 0x30000 + 0x40 * 5120 = 0x80000, and the error names 0x80004,
// window(1, 5120); register 15 of tile 5119 is 0x7FFFC, the last word below 0x80000, and is read.
TEST_F(TileDebugTest, TilesBeyondTheWindowFailTheOffsetCheck) {
  EXPECT_EQ(device->read_tile_word(5120, 0x50000).error(),
            DriverError::invalid("configuration offset 0x80004"));
  EXPECT_TRUE(device->read_tile_debug(5119, 15).has_value());
  EXPECT_EQ(card->accesses.back().offset, 0x7FFFCU);
}

TEST_F(TileDebugTest, ContextStates) {
  tile().states = {3, 1, 0, 2, 0, 0, 3};
  // Contexts 0 through 6 each read back the state seeded in the fake, covering values 0 to 3 in
  // mixed order.
  for (std::uint32_t c = 0; c < 7; ++c) {
    EXPECT_EQ(device->tile_context_state(kTile, c), tile().states[c]) << c;
  }
}

// from_status maps 0xF0, 0x0F and 0x150 to fixed kinds, and the fmt formatter prints the same
// TEXCPT_ name that architecture_name returns.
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

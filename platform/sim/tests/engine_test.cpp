// The tiles and the fabric on hand-written programs: each error the fabric
// can meet stops the tile the way hardware shows it.

#include <gtest/gtest.h>

#include <vector>

#include "../src/engine.hpp"
#include "../src/fabric_timing.hpp"
#include "kez/isa/isa.hpp"
#include "program_rig.hpp"

namespace kez::sim {
namespace {

using isa::Exception;
using isa::Op;
using rig::delay;
using rig::kEntry;
using rig::kNone;
using rig::pic;
using rig::Rig;
using rig::send;
using rig::sender;
using rig::sync;
using rig::trap;
using rig::word;
using rig::xpic;

// In the tests below tile 2 selects sender() from cycle 0 and sets its
// receive pointer (when asked) at cycle 1.

TEST(Engine, CapturedWordsAreStoredAtTheReceivePointer) {
  Rig rig;
  rig.fill_sender_words(4);
  rig.load(0, sender(4));
  rig.load(2, {sync(3), xpic(0, 0), pic(120, 0x14000 | 0x10), xpic(0, kNone), sync(3), trap()});
  rig.engine.start(kEntry);
  ASSERT_EQ(rig.state(2), ContextState::Exception);
  EXPECT_EQ(rig.exception(2), Exception::None);
  // The first word left at 30 and arrived at 30 + time_to_mux(0, 2).
  const auto arrival = 30 + time_to_mux(0, 2);
  ASSERT_GE(arrival, 0);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rig.tiles[2].memory.load(0x50040 + 4 * i), 0xA0 + i) << i;
  }
}

// A second receive in one interval waits for its own PIC delay: the pointer
// the first receive left behind does not take its words.
TEST(Engine, EachReceiveWaitsForItsOwnPointer) {
  Rig rig;
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig.tiles[0].memory.store(0x60000 + 4 * i, 0xA0 + i));
    ASSERT_TRUE(rig.tiles[4].memory.store(0x60000 + 4 * i, 0xB0 + i));
  }
  rig.load(0, sender(2));
  // Tile 4 sends at cycle 200; its words reach tile 2 at 179 and 180.
  rig.load(4, {sync(3), delay(199), send(2, 3, 0x60000), delay(200), sync(3), trap()});
  rig.load(2, {sync(3), xpic(0, 0), pic(60, 0x14000 | 0x10), xpic(0, kNone), delay(99), xpic(0, 4),
               delay(199), xpic(0, kNone), pic(0, 0x14000 | 0x20), sync(3), trap()});
  rig.engine.start(kEntry);
  ASSERT_EQ(rig.state(2), ContextState::Exception);
  EXPECT_EQ(rig.exception(2), Exception::None);
  EXPECT_EQ(rig.tiles[2].memory.load(0x50040), 0xA0U);
  EXPECT_EQ(rig.tiles[2].memory.load(0x50044), 0xA1U);
  EXPECT_EQ(rig.tiles[2].memory.load(0x50048), 0U);
  EXPECT_EQ(rig.tiles[2].memory.load(0x50080), 0xB0U);
  EXPECT_EQ(rig.tiles[2].memory.load(0x50084), 0xB1U);
}

TEST(Engine, FabricErrorsStopTheTile) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> receiver;
    std::uint32_t words;
    Exception exception;
  };
  const Case cases[] = {
      // No receive pointer: 53 words overflow the 52-word FIFO.
      {"FIFO overflow",
       {sync(3), xpic(0, 0), delay(300), sync(3), trap()},
       53,
       Exception::ExchangeError},
      // 52 words fit, but nobody stores them before the barrier.
      {"held words at the barrier",
       {sync(3), xpic(0, 0), delay(300), sync(3), trap()},
       52,
       Exception::ExchangeError},
      {"send in no route direction",
       {sync(3), send(1, 0, 0x60000), sync(3), trap()},
       1,
       Exception::InvalidExchangeConfiguration},
      {"send-off without a send",
       {sync(3), word({Op::SendOff, {0, 3, 0}}), sync(3), trap()},
       1,
       Exception::InvalidExchangeConfiguration},
      {"send past tile memory",
       {sync(3), send(4, 3, 0xE7FF8), sync(3), trap()},
       1,
       Exception::InvalidMemoryAddress},
      // The word arrives at cycle 2, after the receiver's sync at cycle 1.
      {"word arriving after the receiver's sync",
       {sync(3), xpic(0, 0), sync(3), trap()},
       1,
       Exception::ExchangeError},
      {"XPIC selecting no tile of the card and not 0x640",
       {sync(3), xpic(0, 1472), sync(3), trap()},
       1,
       Exception::InvalidExchangeConfiguration},
      {"PIC with receive bit 14 alone",
       {sync(3), pic(0, 0x4000 | 0x10), sync(3), trap()},
       1,
       Exception::InvalidExchangeConfiguration},
      {"PIC with receive bit 16 alone",
       {sync(3), pic(0, 0x10000 | 0x10), sync(3), trap()},
       1,
       Exception::InvalidExchangeConfiguration},
      {"send-off with bit 20 set",
       {sync(3), send(1, 3, 0x60000), 0x70100003, sync(3), trap()},
       1,
       Exception::InvalidExchangeConfiguration},
      {"write to a special register the tile does not have",
       {sync(3), word({Op::Put, {0x55, 0}}), sync(3), trap()},
       1,
       Exception::InvalidExchangeConfiguration},
      {"sync with an unknown selector",
       {sync(3), sync(2), trap()},
       1,
       Exception::InvalidExchangeConfiguration},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.load(0, sender(c.words));
    rig.load(2, c.receiver);
    rig.engine.start(kEntry);
    EXPECT_EQ(rig.state(2), ContextState::Exception);
    EXPECT_EQ(rig.exception(2), c.exception);
  }
}

TEST(Engine, AReceivePointerLeavingMemoryStopsTheReceiver) {
  Rig rig;
  // 64 words, then 144 send-offs of 4096 words: more than the 0x90004
  // bytes from the highest receive pointer to the end of memory.
  const std::uint32_t send_off = word({Op::SendOff, {4095, 3, 0}});
  rig.load(0, {sync(3), delay(29), send(64, 3, 0x4C000), word({Op::Setzi, {5, 143}}), send_off,
               word({Op::Brnzdec, {5, kEntry + 16}}), sync(3), trap()});
  rig.load(2, {sync(3), xpic(0, 0), pic(0, 0x14000 | 0x1FFF), delay(0x7FFFF), delay(0x7FFFF),
               delay(0x7FFFF), sync(3), trap()});
  rig.engine.start(kEntry);
  EXPECT_EQ(rig.state(2), ContextState::Exception);
  EXPECT_EQ(rig.exception(2), Exception::InvalidMemoryAddress);
}

TEST(Engine, TheBarrierWaitsForEveryLoadedTile) {
  Rig rig;
  rig.load(0, {sync(3), trap()});
  rig.load(2, {sync(3), trap()});
  rig.load(4, {word({Op::Esync, {}}), sync(3), trap()});
  rig.engine.start(kEntry);
  EXPECT_EQ(rig.state(0), ContextState::Running);
  EXPECT_EQ(rig.tiles[0].wait, Wait::Barrier);
  EXPECT_EQ(rig.tiles[4].wait, Wait::ExternalSync);
  rig.engine.release_external_sync();
  for (const std::uint16_t tile : {0, 2, 4}) {
    EXPECT_EQ(rig.state(tile), ContextState::Exception) << tile;
    EXPECT_EQ(rig.exception(tile), Exception::None) << tile;
  }
}

TEST(Engine, ATileThatNeverBlocksIsTakenToRunForever) {
  Rig rig;
  rig.load(0, {word({Op::Jmp, {kEntry}})});
  rig.engine.start(kEntry);
  EXPECT_EQ(rig.state(0), ContextState::Running);
  EXPECT_EQ(rig.tiles[0].wait, Wait::Forever);
}

// Sending for ever without a barrier: the words it has sent are forgotten
// once no multiplexer can take them, and its clock's limit ends it as hung.
TEST(Engine, ATileThatSendsWithoutSyncingIsTakenToRunForever) {
  Rig rig;
  rig.load(0, {sync(3), send(64, 3, 0x60000), word({Op::Jmp, {kEntry + 4}})});
  rig.load(2, {sync(3), sync(3), trap()});
  rig.engine.start(kEntry);
  EXPECT_EQ(rig.state(0), ContextState::Running);
  EXPECT_EQ(rig.tiles[0].wait, Wait::Forever);
}

TEST(Engine, RunBreakHoldsASupervisorAtItsStart) {
  Rig rig;
  rig.load(0, {sync(3), trap()});
  rig.tiles[0].run_break = 1;
  rig.engine.start(kEntry);
  EXPECT_EQ(rig.state(0), ContextState::Stopped);
  EXPECT_EQ(rig.tiles[0].supervisor().pc, kEntry);
}

}  // namespace
}  // namespace kez::sim

/*
 * Checks the helpers that turn nine-word exchange rows into a tile's plan program. offset_plan
 * delays a row by inserting a delay after its kSyncExchange. The patch functions write a sender or
 * receiver address into its first send or PIC delay, and finalize_point_receiver turns a row led
 * by a patch index into a plain row. plan_event_cycles sums its timed words. PlanProgramBuilder
 * appends row bodies on a shared cycle clock, shortening each row's first delay so its events keep
 * their absolute cycles, and finish pads to a horizon and closes with kReturnM10; the row
 * functions leave a row as it was when they fail.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kez/exchange/instructions.hpp"
#include "kez/exchange/plan_program.hpp"
#include "kez/exchange/timing.hpp"
#include "kez/exchange/topology.hpp"

namespace kez::exchange {
namespace {

ExchangeError schedule(std::string_view text) { return ExchangeError::Schedule{text}; }

// encode_send(3, 1, 0) takes 4 cycles, its first operand plus one.
const std::uint32_t kSend4 = *encode_send(3, 1, 0);

TEST(OffsetPlanTest, InsertsOneDelayAfterTheSync) {
  // Offsetting by 5 inserts delay(4) at index 1 and moves each later word right by one, dropping
  // the last, zero word.
  ExchangeRow row{kSyncExchange, delay(9), kSend4, kReturnM10, 0, 0, 0, 0, 0};
  ASSERT_TRUE(offset_plan(row, 5));
  EXPECT_EQ(row, (ExchangeRow{kSyncExchange, delay(4), delay(9), kSend4, kReturnM10, 0, 0, 0, 0}));

  ExchangeRow widest{kSyncExchange, kSend4, kReturnM10, 0, 0, 0, 0, 0, 0};
  // The widest offset, 0x80000, uses the full delay field as delay(0x7FFFF); with the 4-cycle send
  // the row spans 0x80004 cycles.
  ASSERT_TRUE(offset_plan(widest, 0x80000));
  EXPECT_EQ(widest[1], delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(widest), 0x80000U + 4);
}

TEST(OffsetPlanTest, ZeroCyclesLeaveAnyRowUnchanged) {
  // With zero cycles nothing is checked, so even a row without sync or return passes.
  ExchangeRow row{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const ExchangeRow before = row;
  EXPECT_TRUE(offset_plan(row, 0));
  EXPECT_EQ(row, before);
}

TEST(OffsetPlanTest, RejectsRowsItCannotShift) {
  struct Case {
    ExchangeRow row;
    std::uint32_t cycles;
    std::string_view text;
  };
  // A row must start with kSyncExchange, hold kReturnM10, and have a slot after the return to
  // shift into; cycles above 0x80000 also fail as range.
  const Case cases[] = {
      {{0, kSend4, kReturnM10, 0, 0, 0, 0, 0, 0}, 1, "plan offset entry"},
      {{kSyncExchange, kSend4, 0, 0, 0, 0, 0, 0, 0}, 1, "plan offset return"},
      {{kSyncExchange, 1, 2, 3, 4, 5, 6, 7, kReturnM10}, 1, "plan offset range"},
      {{kSyncExchange, kSend4, kReturnM10, 0, 0, 0, 0, 0, 0}, 0x80001, "plan offset range"},
  };
  for (const auto& c : cases) {
    ExchangeRow row = c.row;
    const auto result = offset_plan(row, c.cycles);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), schedule(c.text));
    EXPECT_EQ(row, c.row);
  }
  // A return at index 7 still has the last word to move into.
  ExchangeRow fits{kSyncExchange, 1, 2, 3, 4, 5, 6, kReturnM10, 0};
  // Two cycles insert delay(1) and push the return into index 8.
  ASSERT_TRUE(offset_plan(fits, 2));
  EXPECT_EQ(fits, (ExchangeRow{kSyncExchange, delay(1), 1, 2, 3, 4, 5, 6, kReturnM10}));
}

TEST(PatchSenderAddressTest, SetsTheFirstSendOnly) {
  const std::uint32_t tail = send_off(0, 1, 0);
  ExchangeRow row{
      kSyncExchange, delay(3), *encode_send(63, 1, 0), tail, kSend4, kReturnM10, 0, 0, 0};
  // Only the first encode_send word is patched, with address / 4: 0x61000 / 4 = 0x18400; the
  // send_off and the later send are left alone.
  ASSERT_TRUE(patch_sender_address(row, 0x61000));
  EXPECT_EQ(row[2], *encode_send(63, 1, 0x18400));
  EXPECT_EQ(row[3], tail);
  EXPECT_EQ(row[4], kSend4);

  // 0xFFFFC is the largest address, filling the 18-bit field with 0x3FFFF.
  ASSERT_TRUE(patch_sender_address(row, 0xFFFFC));
  EXPECT_EQ(row[2], *encode_send(63, 1, 0x3FFFF));
}

TEST(PatchSenderAddressTest, RejectsUnencodableAddresses) {
  ExchangeRow row{kSyncExchange, kSend4, kReturnM10, 0, 0, 0, 0, 0, 0};
  const ExchangeRow before = row;
  // Addresses must be 4-byte aligned and below 0x100000, and the row stays unchanged.
  EXPECT_EQ(patch_sender_address(row, 0x1002).error().message(),
            "tile address 0x1002 is not encodable");
  EXPECT_EQ(patch_sender_address(row, 0x100000).error().message(),
            "tile address 0x100000 is not encodable");
  EXPECT_EQ(row, before);
  // send_off does not count as a send, so a row without an encode_send word fails with an Address
  // error carrying the given address.
  ExchangeRow no_send{kSyncExchange, delay(1), send_off(0, 1, 0), kReturnM10, 0, 0, 0, 0, 0};
  EXPECT_EQ(patch_sender_address(no_send, 0x1000).error(),
            ExchangeError{ExchangeError::Address{0x1000}});
}

TEST(PatchReceiverAddressTest, WritesTheWindowWordIntoTheFirstPicDelay) {
  // The address goes into the first PIC delay, not the XPIC before it or the PIC after it.
  const std::uint32_t first = delay_pic(52, 1, 0x2A000 | 0x1FFF);
  const std::uint32_t second = delay_pic(3, 0, 0);
  ExchangeRow row{kSyncExchange, delay_xpic(112, 0, 9), first, second, kReturnM10, 0, 0, 0, 0};
  // (0x53000 - 0x50000) / 4 = 0xC00 fills bits 12-0.
  ASSERT_TRUE(patch_receiver_address(row, 0x53000));
  // Bits 12-0 replaced, bits 14 and 16 set, every other bit (17, 15, 13) kept.
  EXPECT_EQ(row[2], (first & ~0x1FFFU) | 0xC00U | 0x14000U);
  EXPECT_EQ(row[1], delay_xpic(112, 0, 9));
  EXPECT_EQ(row[3], second);

  // 0x57FFC is the top of the window: 0x7FFC / 4 = 0x1FFF.
  ASSERT_TRUE(patch_receiver_address(row, 0x57FFC));
  EXPECT_EQ(row[2] & 0x1FFFU, 0x1FFFU);
}

TEST(PatchReceiverAddressTest, RejectsAddressesOutsideTheWindow) {
  ExchangeRow row{kSyncExchange, delay_pic(1, 0, 0), kReturnM10, 0, 0, 0, 0, 0, 0};
  const ExchangeRow before = row;
  // The window runs from 0x50000 to 0x57FFC in 4-byte steps; each address outside it or misaligned
  // fails with its own value.
  for (const std::uint32_t address : {0x4FFFCU, 0x58000U, 0x50002U, 0U}) {
    EXPECT_EQ(patch_receiver_address(row, address).error(),
              ExchangeError{ExchangeError::Address{address}});
  }
  EXPECT_EQ(row, before);
  // An XPIC delay alone does not take the address.
  ExchangeRow no_pic{kSyncExchange, delay_xpic(1, 0, 0), kReturnM10, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(patch_receiver_address(no_pic, 0x50000).error(),
            ExchangeError{ExchangeError::Address{0x50000}});
}

TEST(FinalizePointReceiverTest, DropsThePatchIndexAndNamesTheSender) {
  const auto plan = Topology::k910().point_to_point(2, 0, 4);
  ASSERT_TRUE(plan);
  // Word 0 of the planned receiver is a patch index. The result drops it, shifts the rest left and
  // ends with 0, then writes 9 into the low 13 bits of the indexed word, here the XPIC delay at
  // index 1.
  const auto row = finalize_point_receiver(plan->receiver, 9);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0], kSyncExchange);
  EXPECT_EQ((*row)[1], delay_xpic(112, 0, 9));
  for (std::size_t i = 2; i < 8; ++i) {
    EXPECT_EQ((*row)[i], plan->receiver[i + 1]);
  }
  EXPECT_EQ((*row)[8], 0U);

  // Only the low 13 bits of the patched word change.
  const ExchangeRow raw{2, 10, 11, 0xFFFFFFFF, 13, 14, 15, 16, 17};
  // Index 2 points into the shifted row, at the former 0xFFFFFFFF, whose low 13 bits become
  // 0x1FFE.
  const auto patched = finalize_point_receiver(raw, 0x1FFF - 1);
  ASSERT_TRUE(patched);
  EXPECT_EQ(*patched, (ExchangeRow{10, 11, 0xFFFFFFFE, 13, 14, 15, 16, 17, 0}));
}

TEST(FinalizePointReceiverTest, RejectsBadIndexOrSource) {
  const ExchangeError error = schedule("point receiver patch index");
  // Index 8 fails, and so does a value of 0x2000, which needs 14 bits; index 7 with 0x1FFF is
  // accepted.
  EXPECT_EQ(finalize_point_receiver(ExchangeRow{8}, 0).error(), error);
  EXPECT_EQ(finalize_point_receiver(ExchangeRow{1}, 0x2000).error(), error);
  EXPECT_TRUE(finalize_point_receiver(ExchangeRow{7}, 0x1FFF));
}

TEST(PlanEventCyclesTest, SumsAdvancesAndDetectsOverflow) {
  // Words without an advance (sync, return and zeros) add nothing to the sum.
  const ExchangeRow row{
      kSyncExchange, delay(9), kSend4, delay_xpic(112, 0, 0), kReturnM10, 0, 0, 0, 0};
  EXPECT_EQ(plan_event_cycles(row), 10U + 4 + 113);
  // 0x2000 words of 0x80000 cycles make exactly 2^32.
  const std::vector<std::uint32_t> huge(0x2000, delay(0x7FFFF));
  EXPECT_EQ(plan_event_cycles(huge).error(), schedule("plan event horizon overflow"));
  const std::vector<std::uint32_t> fits(0x1FFF, delay(0x7FFFF));
  // 0x1FFF such words make 2^32 - 0x80000, which still fits in 32 bits.
  EXPECT_EQ(plan_event_cycles(fits), 0x1FFFU * 0x80000U);
}

class PlanProgramBuilderTest : public ::testing::Test {
 protected:
  // A 20-cycle sender role: delay of 16 then a 4-word send.
  const ExchangeRow sender{kSyncExchange, delay(15), kSend4, kReturnM10, 0, 0, 0, 0, 0};
  // A receiver role whose first event (the XPIC delay) ends at cycle 113.
  const ExchangeRow receiver{kSyncExchange,
                             delay_xpic(112, 0, 9),
                             delay_pic(51, 0, 0x14000),
                             delay(5),
                             kReturnM10,
                             0,
                             0,
                             0,
                             0};
  PlanProgramBuilder builder;
};

TEST_F(PlanProgramBuilderTest, NewBuilderHoldsTheSync) {
  EXPECT_EQ(builder.words, std::vector<std::uint32_t>{kSyncExchange});
  EXPECT_EQ(builder.event_cycles, 0U);
}

TEST_F(PlanProgramBuilderTest, LaterRowsKeepTheirAbsoluteCycles) {
  ASSERT_TRUE(builder.append_scheduled_row(sender));
  EXPECT_EQ(builder.event_cycles, 20U);
  // The receiver's XPIC delay ends at cycle 113 while the clock stands at 20, so it shrinks to an
  // advance of 93, delay_xpic(92); neither row's sync or return is copied.
  ASSERT_TRUE(builder.append_scheduled_row(receiver));
  EXPECT_EQ(builder.words,
            (std::vector<std::uint32_t>{kSyncExchange, delay(15), kSend4, delay_xpic(92, 0, 9),
                                        delay_pic(51, 0, 0x14000), delay(5)}));
  // The clock ends on the last event: 113, then the PIC's 52 and the delay's 6.
  EXPECT_EQ(builder.event_cycles, 113U + 52 + 6);

  auto program = builder.finish(200);
  ASSERT_TRUE(program);
  EXPECT_EQ(program->back(), kReturnM10);
  // finish fills the 29 cycles left to 200 with delay(28) before the return.
  EXPECT_EQ((*program)[program->size() - 2], delay(200 - 171 - 1));
  EXPECT_EQ(plan_event_cycles(*program), 200U);
}

TEST_F(PlanProgramBuilderTest, RowsWithoutTimedWordsDoNotStartTheClock) {
  const ExchangeRow untimed{kSyncExchange, kSyncIdle, kReturnM10, 0, 0, 0, 0, 0, 0};
  // A row without a timed word is accepted while the clock is still 0 and its kSyncIdle body goes
  // in; the same row fails in RowErrors once the clock has run.
  ASSERT_TRUE(builder.append_scheduled_row(untimed));
  ASSERT_TRUE(builder.append_scheduled_row(receiver));
  // Still nothing timed before the receiver: its body goes in unchanged.
  EXPECT_EQ(builder.words[2], delay_xpic(112, 0, 9));
}

TEST_F(PlanProgramBuilderTest, OverlappingRolesFail) {
  ASSERT_TRUE(builder.append_scheduled_row(sender));
  // delay(19) ends at cycle 20, exactly where the clock stands, so the row would not start after
  // the last event and counts as an overlap.
  const ExchangeRow early{kSyncExchange, delay(19), kSend4, kReturnM10, 0, 0, 0, 0, 0};
  EXPECT_EQ(builder.append_scheduled_row(early).error().message(),
            "exchange schedule is not encodable: overlapping tile exchange roles");
}

TEST_F(PlanProgramBuilderTest, RowErrors) {
  ASSERT_TRUE(builder.append_scheduled_row(sender));
  struct Case {
    ExchangeRow row;
    std::string_view text;
  };
  // Each case runs on a copy of the builder at cycle 20. A row must start with kSyncExchange and
  // hold kReturnM10, and once the clock runs it needs a timed word whose first one is a delay
  // form. The 128-cycle PIC delay ends after 20 and is accepted, marked by an empty text.
  const Case cases[] = {
      {{kSyncIdle, delay(50), kReturnM10, 0, 0, 0, 0, 0, 0}, "exchange row entry"},
      {{kSyncExchange, delay(50), 0, 0, 0, 0, 0, 0, 0}, "exchange row return"},
      {{kSyncExchange, kSyncIdle, kReturnM10, 0, 0, 0, 0, 0, 0}, "exchange row has no timed event"},
      {{kSyncExchange, *encode_send(63, 1, 0), kReturnM10, 0, 0, 0, 0, 0, 0},
       "first scheduled event is not a delay"},
      {{kSyncExchange, delay_pic(127, 0, 0), kReturnM10, 0, 0, 0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    PlanProgramBuilder copy = builder;
    const auto result = copy.append_scheduled_row(c.row);
    if (c.text.empty()) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error(), schedule(c.text));
    }
  }
}

TEST_F(PlanProgramBuilderTest, FinishPadsToTheHorizon) {
  ASSERT_TRUE(builder.append_scheduled_row(sender));
  {
    PlanProgramBuilder copy = builder;
    // A horizon equal to the clock adds no padding; one cycle more adds delay(0).
    EXPECT_EQ(copy.finish(20),
              (std::vector<std::uint32_t>{kSyncExchange, delay(15), kSend4, kReturnM10}));
  }
  {
    PlanProgramBuilder copy = builder;
    EXPECT_EQ(copy.finish(21),
              (std::vector<std::uint32_t>{kSyncExchange, delay(15), kSend4, delay(0), kReturnM10}));
  }
  {
    PlanProgramBuilder copy = builder;
    // A horizon before the last event fails.
    EXPECT_EQ(copy.finish(19).error(), schedule("plan horizon precedes tile events"));
  }
  {
    // One delay pads at most 0x80000 cycles; more would be cut short.
    PlanProgramBuilder copy = builder;
    EXPECT_TRUE(copy.finish(20 + 0x80000));
    PlanProgramBuilder beyond = builder;
    EXPECT_EQ(beyond.finish(20 + 0x80001).error(), schedule("plan horizon padding overflow"));
  }
  // An empty builder closes straight away: sync, then return.
  EXPECT_EQ(PlanProgramBuilder{}.finish(0),
            (std::vector<std::uint32_t>{kSyncExchange, kReturnM10}));
}

}  // namespace
}  // namespace kez::exchange

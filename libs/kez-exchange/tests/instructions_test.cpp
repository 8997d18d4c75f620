/*
 * Checks the exchange error texts and the instruction-word encoders that exchange programs are
 * built from. Checked encoders return a Schedule error naming the operand when a value does not
 * fit its field, while unchecked ones mask it. instruction_advance reads the cycle count of a
 * timed word, and set_instruction_advance rewrites only that field of a delay word, leaving the
 * word unchanged on failure. The timing helpers map a pair of positions to a displacement, a time
 * to the multiplexer and a direction.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kez/exchange/error.hpp"
#include "kez/exchange/instructions.hpp"
#include "kez/exchange/timing.hpp"

namespace kez::exchange {
namespace {

// Schedule errors carry only their text, so this builds the values the checks compare against.
ExchangeError schedule(std::string_view text) { return ExchangeError::Schedule{text}; }

TEST(ExchangeErrorTest, DisplayTexts) {
  struct Case {
    ExchangeError error;
    std::string text;
  };
  const Case cases[] = {
      {ExchangeError::Tile{1472}, "logical tile 1472 is out of range"},
      {ExchangeError::DuplicateTile{}, "exchange endpoints must be distinct"},
      {ExchangeError::Count{0}, "exchange count 0 is outside 1..=4148"},
      {ExchangeError::ReceiverSet{}, "invalid multicast receiver set"},
      {schedule("sender delay"), "exchange schedule is not encodable: sender delay"},
      {ExchangeError::Address{0x1002}, "tile address 0x1002 is not encodable"},
      {ExchangeError::Address{0}, "tile address 0x0 is not encodable"},
      {ExchangeError::HostPacket{}, "host exchange address or length is not encodable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  // Schedule errors compare by their text, not by where the text lives.
  const std::string owned = "sender delay";
  EXPECT_EQ(schedule(owned), schedule("sender delay"));
  EXPECT_NE(schedule("sender delay"), schedule("multicast start cycle"));
  // Count errors compare their number as well.
  EXPECT_NE(ExchangeError{ExchangeError::Count{1}}, ExchangeError{ExchangeError::Count{2}});
  EXPECT_TRUE(ExchangeError{ExchangeError::ReceiverSet{}}.is<ExchangeError::ReceiverSet>());
}

TEST(InstructionsTest, CheckedEncodersAcceptTheirFieldLimits) {
  // 63, 7 and 0x3FFFF fill every send field, giving 0x7FFFFFFF.
  EXPECT_EQ(encode_send(63, 7, 0x3FFFF), 0x7FFFFFFFU);
  EXPECT_EQ(encode_send(0, 1, 0), 0x78000001U);
  // Call targets must be 4-byte aligned and below 0x200000, making 0x1FFFFC the largest accepted.
  EXPECT_EQ(encode_call_m_immediate(2, 0x1FFFFC), 0x1827FFFFU);
  EXPECT_EQ(encode_setzi_m(15, 0xFFFFF), 0x19FFFFFFU);
  EXPECT_EQ(encode_br_m(10), kReturnM10);
  EXPECT_EQ(encode_br_m(15), 0x43F00000U);
  EXPECT_EQ(encode_put_special_m(0xA0, 8), 0x438080A0U);
  EXPECT_EQ(encode_put_special_m(0xA6, 15), 0x43F080A6U);
}

TEST(InstructionsTest, CheckedEncodersRejectOperandsOutsideTheirFields) {
  const ExchangeError send = schedule("send instruction operand");
  EXPECT_EQ(encode_send(64, 0, 0).error(), send);
  EXPECT_EQ(encode_send(0, 8, 0).error(), send);
  EXPECT_EQ(encode_send(0, 0, 0x40000).error(), send);
  EXPECT_EQ(encode_call_m_immediate(2, 0x200000).error(), schedule("call operand"));
  // 0x1002 is in range but not 4-byte aligned.
  EXPECT_EQ(encode_call_m_immediate(2, 0x1002).error(), schedule("call operand"));
  EXPECT_EQ(encode_call_m_immediate(16, 0).error(), schedule("call operand"));
  EXPECT_EQ(encode_setzi_m(15, 0x100000).error(), schedule("setzi operand"));
  EXPECT_EQ(encode_setzi_m(16, 0).error(), schedule("setzi operand"));
  EXPECT_EQ(encode_br_m(16).error(), schedule("branch register"));
  EXPECT_EQ(encode_put_special_m(0xA0, 16).error(), schedule("put source register"));
}

TEST(InstructionsTest, UncheckedEncodersMaskTheirOperands) {
  EXPECT_EQ(delay(5), 0x40A00005U);
  // Masked to 19 bits: 0xFFFFFFFF keeps 0x7FFFF.
  EXPECT_EQ(delay(0xFFFFFFFF), 0x40A7FFFFU);
  EXPECT_EQ(delay_pic(0xFF, 3, 0xFFFFFFFF), 0x63FFFFFFU);
  // Operands beyond their fields vanish: 0x80 and 0x40000 leave nothing, and a middle operand of 2
  // adds nothing while 3 sets a bit.
  EXPECT_EQ(delay_pic(0x80, 2, 0x40000), 0x60000000U);
  EXPECT_EQ(delay_xpic(0x1FFF, 3, 0xFFFFFFFF), 0x67FFFFFFU);
  EXPECT_EQ(delay_xpic(0x1000, 2, 0x2000), 0x64000000U);
  // 112 lands at bit 14: 0x70 << 14 = 0x1C0000.
  EXPECT_EQ(delay_xpic(112, 0, 0), 0x641C0000U);
  // 4083 = 4148 - 65: low six bits 0x33, high six bits 0x3F.
  EXPECT_EQ(send_off(4083, 1, 0), 0x70000000U | (0x33U << 21) | (0x3FU << 14) | 1U);
  EXPECT_EQ(send_off(1, 3, 0), 0x70200003U);
  EXPECT_EQ(send_off(0, 0xF, 0xFFFF), 0x70003FFFU);
  EXPECT_EQ(sans(0), kSansIdle);
  EXPECT_EQ(sync(3), kSyncExchange);
  EXPECT_EQ(sync(1), kSyncIdle);
  EXPECT_EQ(sync(15), kSyncHost);
  EXPECT_EQ(br_m(10), kReturnM10);
  EXPECT_EQ(setzi_m(8, 0x640), 0x19800640U);
  EXPECT_EQ(put_special_from_m8(0xA0), 0x438080A0U);
  EXPECT_EQ(put_special_from_m8(0xA6), 0x438080A6U);
}

TEST(InstructionAdvanceTest, CountsTheCyclesOfTimedWords) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
  };
  // Timed words advance by their count field plus one: delay(5) takes 6 cycles, an XPIC count of
  // 112 takes 113, and a send whose first operand is 63 takes 64; sync, return, setzi, call and 0
  // take none.
  const Case cases[] = {
      {delay(5), 6},
      {delay(0x7FFFF), 0x80000},
      {delay_pic(5, 1, 0x3FFFF), 6},
      {delay_xpic(112, 1, 0x1FFF), 113},
      {send_off(4083, 1, 0), 4084},
      {*encode_send(63, 7, 0x3FFFF), 64},
      {*encode_send(0, 1, 0), 1},
      {kSyncExchange, 0},
      {kReturnM10, 0},
      {*encode_setzi_m(8, 1), 0},
      {*encode_call_m_immediate(2, 0x1000), 0},
      {0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(instruction_advance(c.word), c.advance) << std::hex << c.word;
  }
}

TEST(InstructionAdvanceTest, SetRewritesOnlyTheDelayField) {
  // The field holds the advance minus one, so an advance of 1 writes delay(0) and 0x80000 is the
  // largest a plain delay takes.
  std::uint32_t word = delay(100);
  ASSERT_TRUE(set_instruction_advance(word, 1));
  EXPECT_EQ(word, 0x40A00000U);
  ASSERT_TRUE(set_instruction_advance(word, 0x80000));
  EXPECT_EQ(word, 0x40A7FFFFU);

  word = delay_pic(5, 1, 0x3FFFF);
  // PIC delays top out at an advance of 0x80 and XPIC delays at 0x1000, and their other operands
  // are kept.
  ASSERT_TRUE(set_instruction_advance(word, 0x80));
  EXPECT_EQ(word, delay_pic(0x7F, 1, 0x3FFFF));

  word = delay_xpic(112, 1, 9);
  ASSERT_TRUE(set_instruction_advance(word, 93));
  EXPECT_EQ(word, delay_xpic(92, 1, 9));
  ASSERT_TRUE(set_instruction_advance(word, 0x1000));
  EXPECT_EQ(word, delay_xpic(0xFFF, 1, 9));
}

TEST(InstructionAdvanceTest, SetLeavesTheWordUnchangedOnError) {
  struct Case {
    std::uint32_t word;
    std::uint32_t advance;
    std::string_view text;
  };
  // A zero advance, an advance beyond the field, and a word outside the three delay forms (send,
  // send_off, sync here) each fail with their own text.
  const Case cases[] = {
      {delay(100), 0, "zero event advance"},
      {delay(100), 0x80001, "delay advance overflow"},
      {delay_pic(5, 0, 0), 0x81, "PIC delay advance overflow"},
      {delay_xpic(5, 0, 0), 0x1001, "XPIC delay advance overflow"},
      {*encode_send(3, 1, 0), 2, "first scheduled event is not a delay"},
      {send_off(0, 1, 0), 2, "first scheduled event is not a delay"},
      {kSyncExchange, 2, "first scheduled event is not a delay"},
  };
  for (const auto& c : cases) {
    std::uint32_t word = c.word;
    const auto result = set_instruction_advance(word, c.advance);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), schedule(c.text));
    // The word stays as it was after each failure.
    EXPECT_EQ(word, c.word);
  }
}

TEST(TimingTest, RouteDisplacementAndTimeToMux) {
  // Displacement is not symmetric: 0 to 4 gives 7 but 4 to 0 gives -5, and 0 to 2 gives 2 while 2
  // to 0 gives 1.
  EXPECT_EQ(route_displacement(0, 2), 2);
  EXPECT_EQ(route_displacement(2, 0), 1);
  EXPECT_EQ(route_displacement(0, 4), 7);
  EXPECT_EQ(route_displacement(4, 0), -5);

  EXPECT_EQ(time_to_mux(0, 2), -28);
  EXPECT_EQ(time_to_mux(2, 0), -29);
  EXPECT_EQ(time_to_mux(0, 9), -23);
  EXPECT_EQ(time_to_mux(0, 32), -4);
  EXPECT_EQ(time_to_mux(32, 53), 20);
}

TEST(TimingTest, DirectionFollowsTheSignOfTheDisplacement) {
  // Positive displacements give direction 1 and negative ones 2, as route_displacement(4, 0) = -5
  // shows.
  EXPECT_EQ(direction(0, 2), 1U);
  EXPECT_EQ(direction(2, 0), 1U);
  EXPECT_EQ(direction(4, 0), 2U);
}

}  // namespace
}  // namespace kez::exchange

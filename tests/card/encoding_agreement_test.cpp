// The host's exchange encoders and the card's instruction table are written
// apart; only here do they meet. Every word the encoders make, and every
// word of every acceptance case's lowered exchange programs, must decode on
// the card to the instruction the host meant, occupying the cycles the host
// timed it for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kez/acceptance/acceptance.hpp"
#include "kez/exchange/instructions.hpp"
#include "kez/exchange/timing.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/isa/isa.hpp"

namespace kez::sim::test {
namespace {

using isa::Instruction;
using isa::Op;

// Pairs an encoded word with the instruction the card must decode it to; expect_meant checks the
// decode and the cycle count of each pair.
struct Meant {
  std::uint32_t word;
  Instruction instruction;  // `Target` operands hold byte addresses
};

// The disassembly is used only to label failure messages.
std::string shown(std::uint32_t word) { return isa::disassemble(word); }

// Checks one word three ways: the card decodes it, the decode equals the host's meaning, and the
// card's cycle count for the decoded instruction equals the host's timing of the raw word. A
// failed decode returns from this helper only, so the caller goes on to the next word.
void expect_meant(const Meant& meant) {
  const auto decoded = isa::decode(meant.word);
  ASSERT_TRUE(decoded) << std::hex << meant.word;
  EXPECT_EQ(*decoded, meant.instruction) << std::hex << meant.word << " " << shown(meant.word);
  EXPECT_EQ(isa::advance_cycles(*decoded), exchange::instruction_advance(meant.word))
      << shown(meant.word);
}

// Covers each register 0 to 15. Several operand lists end in the all-ones value of the field that
// meant_by reads (0x7FFFF for Delay's 19 bits, 0x3FFFF and 0x7F for DelayPic), so the top of each
// field is exercised.
TEST(EncodingAgreement, EveryEncoderAcrossItsOperands) {
  std::vector<Meant> words;
  for (std::uint8_t reg = 0; reg < 16; ++reg) {
    for (const std::uint32_t imm : {0U, 1U, 0x4C010U, 0xFFFFFU}) {
      // The encode_ forms return a wrapped word that is unwrapped here; br_m gives a bare word,
      // and both spellings must mean the same Br.
      words.push_back({*exchange::encode_setzi_m(reg, imm), {Op::Setzi, {reg, imm}}});
    }
    words.push_back({*exchange::encode_br_m(reg), {Op::Br, {reg}}});
    words.push_back({exchange::br_m(reg), {Op::Br, {reg}}});
    for (const std::uint8_t special : {0x70, 0xA4, 0xA6, 0xA7}) {
      words.push_back({*exchange::encode_put_special_m(special, reg), {Op::Put, {special, reg}}});
    }
    for (const std::uint32_t target : {0U, 0x4C010U, 0x1FFFFCU}) {
      words.push_back({*exchange::encode_call_m_immediate(reg, target), {Op::Call, {reg, target}}});
    }
  }
  // The register operand is fixed at 8 in this form.
  words.push_back({exchange::put_special_from_m8(0xA6), {Op::Put, {0xA6, 8}}});
  for (const std::uint8_t selector : {0, 1, 3, 7, 15, 255}) {
    words.push_back({exchange::sync(selector), {Op::Sync, {selector}}});
    words.push_back({exchange::sans(selector), {Op::Sans, {selector}}});
  }
  for (const std::uint32_t cycles : {0U, 5U, 0x7FFFFU}) {
    words.push_back({exchange::delay(cycles), {Op::Delay, {cycles}}});
  }
  for (const std::uint32_t a : {0U, 51U, 0x7FU}) {
    for (const std::uint32_t c : {0U, 0x14C00U, 0x3FFFFU}) {
      words.push_back({exchange::delay_pic(a, 1, c), {Op::DelayPic, {a, 1, c}}});
    }
  }
  for (const std::uint32_t a : {0U, 112U, 0xFFFU}) {
    for (const std::uint32_t c : {0U, 32U, 0x640U, 0x1FFFU}) {
      words.push_back({exchange::delay_xpic(a, 0, c), {Op::DelayXpic, {a, 0, c}}});
    }
  }
  for (const std::uint32_t count : {0U, 63U}) {
    for (const std::uint32_t direction : {1U, 2U, 3U}) {
      for (const std::uint32_t base : {0U, 0x14C00U, 0x3FFFFU}) {
        // The encoder takes the base in words, but the meant Target holds bytes, so the base is
        // scaled by four: 0x14C00 becomes 0x53000.
        words.push_back({*exchange::encode_send(count, direction, base),
                         {Op::Send, {count, direction, base * 4}}});
      }
    }
  }
  // 64 is the first count that needs the upper count field, and 4095 fills both fields. For
  // example, 4083 = 63*64 + 51 puts 51 in the low field and 63 in the high field.
  for (const std::uint32_t count : {0U, 64U, 4083U, 4095U}) {
    words.push_back({exchange::send_off(count, 3, 0x7FF), {Op::SendOff, {count, 3, 0x7FF}}});
  }
  for (const auto& meant : words) {
    expect_meant(meant);
  }
}

// What the host meant by a word of a lowered exchange program, read from
// the encoders' field layout.
Instruction meant_by(std::uint32_t word) {
  // Extracts `width` bits starting at `lsb`, widened to the operand type.
  const auto bits = [word](unsigned lsb, unsigned width) {
    return static_cast<std::int64_t>((word >> lsb) & ((1U << width) - 1));
  };
  // Words whose bits are fixed except for one small field are matched first. Sync and Sans vary
  // only in their low 8 bits, Br only in its register at bits 20 to 23, and Delay only in its low
  // 19 bits.
  if ((word & 0xFFFFFF00U) == 0x41800000U) {
    return {Op::Sync, {bits(0, 8)}};
  }
  if ((word & 0xFFFFFF00U) == 0x40C00000U) {
    return {Op::Sans, {bits(0, 8)}};
  }
  if ((word & 0xFF0FFFFFU) == 0x43000000U) {
    return {Op::Br, {bits(20, 4)}};
  }
  if ((word & 0xFFF80000U) == 0x40A00000U) {
    return {Op::Delay, {bits(0, 19)}};
  }
  // The top 6 bits pick the two timed-delay forms; the top 5 bits pick the two send forms in the
  // switch below.
  switch (word & 0xFC000000U) {
    case 0x60000000U:
      return {Op::DelayPic, {bits(19, 7), bits(18, 1), bits(0, 18)}};
    case 0x64000000U:
      return {Op::DelayXpic, {bits(14, 12), bits(13, 1), bits(0, 13)}};
    default:
      break;
  }
  switch (word & 0xF8000000U) {
    case 0x78000000U:
      // The base field counts words, so it is scaled by four to the byte address that Target
      // holds.
      return {Op::Send, {bits(21, 6), bits(0, 3), bits(3, 18) * 4}};
    case 0x70000000U:
      // The 12-bit count is split: the low 6 bits sit at bit 21 and the high 6 bits at bit 14.
      return {Op::SendOff, {bits(21, 6) | bits(14, 6) << 6, bits(0, 3), bits(3, 11)}};
    default:
      break;
  }
  // An unknown word fails the test but still returns a default instruction, so expect_meant also
  // reports the mismatch.
  ADD_FAILURE() << "not an exchange program word: " << std::hex << word;
  return {};
}

// Lowers each acceptance case for the k910 topology and checks each word of each exchange row up
// to the return.
TEST(EncodingAgreement, EveryWordOfTheAcceptanceExchangePrograms) {
  for (const char* name : {"reduction", "permutation", "multicast", "all"}) {
    SCOPED_TRACE(name);
    const auto made = acceptance::acceptance_case(name);
    ASSERT_TRUE(made) << made.error().message;
    const auto programs = made->graph.schedule.lower_tile_programs(exchange::Topology::k910());
    ASSERT_TRUE(programs) << programs.error().message();
    std::size_t checked = 0;
    for (const auto& program : *programs) {
      for (const auto& step : program.steps) {
        // Only exchange steps carry encoded rows.
        const auto* exchange = std::get_if<compiler::LoweredTileStep::Exchange>(&step.kind);
        if (exchange == nullptr) {
          continue;
        }
        // Words after the program's return are padding of the idle row.
        for (const std::uint32_t word : exchange->row) {
          expect_meant({word, meant_by(word)});
          ++checked;
          // The return word is checked itself before the scan of the row stops.
          if (word == exchange::br_m(10)) {
            break;
          }
        }
      }
    }
    // Keeps a case with no exchange words from passing without checking anything.
    EXPECT_GT(checked, 0U);
  }
}

}  // namespace
}  // namespace kez::sim::test

/*
 * Tests the instruction table together with encode, decode and disassemble. The tests cover round
 * trips for every row, encodings that cannot overlap, and the fixed words of generated programs.
 * They also cover rejection of unknown words and out-of-range operands, exchange cycle counts and
 * mnemonic lookup.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kez/isa/isa.hpp"

namespace kez::isa {
namespace {

// One known encoding: the 32-bit word, its exact disassembly, and the decoded form it must equal.
struct Case {
  std::uint32_t word;
  std::string text;
  Instruction instruction;
};

// Every row of the table appears here at least once; the fixed words of the
// host stack are written out as the host writes them.
const std::vector<Case>& cases() {
  // A function-local static, built on first use and shared by two tests. In the send-off case the
  // count splits across two fields: the low field 0x33 and the high field 0x3F give 0x3F << 6 |
  // 0x33 = 0xFF3 (4083). Send's base field counts words: 0x782A2003 holds 0x14400 in bits 20-3,
  // and 0x14400 * 4 = 0x51000.
  static const std::vector<Case> all{
      {0x41800003, "sync 0x3", {Op::Sync, {3}}},
      {0x4180000F, "sync 0xf", {Op::Sync, {15}}},
      {0x43A00000, "br $m10", {Op::Br, {10}}},
      {0x43000000, "br $m0", {Op::Br, {0}}},
      {0x40C00000, "sans 0x0", {Op::Sans, {0}}},
      {0x40C00001, "sans 0x1", {Op::Sans, {1}}},
      {0x19FFFFFF, "setzi $m15, 0xfffff", {Op::Setzi, {15, 0xFFFFF}}},
      {0x19800640, "setzi $m8, 0x640", {Op::Setzi, {8, 0x640}}},
      {0x1827FFFF, "call $m2, 0x1ffffc", {Op::Call, {2, 0x1FFFFC}}},
      {0x43F080A7, "put 0xa7, $m15", {Op::Put, {0xA7, 15}}},
      {0x438080A6, "put 0xa6, $m8", {Op::Put, {0xA6, 8}}},
      {0x438080A0, "put 0xa0, $m8", {Op::Put, {0xA0, 8}}},
      {0x40A00005, "delay 0x5", {Op::Delay, {5}}},
      {0x40A00001, "delay 0x1", {Op::Delay, {1}}},
      {0x60000000 | (5u << 19) | (1u << 18) | 0x14123,
       "delay-pic 0x5, 0x1, 0x14123",
       {Op::DelayPic, {5, 1, 0x14123}}},
      {0x64000000 | (0xFFFu << 14) | (1u << 13) | 0x640,
       "delay-xpic 0xfff, 0x1, 0x640",
       {Op::DelayXpic, {0xFFF, 1, 0x640}}},
      {0x7FFFFFFF, "send 0x3f, 0x7, 0xffffc", {Op::Send, {63, 7, 0xFFFFC}}},
      {0x782A2003, "send 0x1, 0x3, 0x51000", {Op::Send, {1, 3, 0x51000}}},
      {0x70200003, "send-off 0x1, 0x3, 0x0", {Op::SendOff, {1, 3, 0}}},
      {0x70000000 | (0x33u << 21) | (0x3Fu << 14) | 1,
       "send-off 0xff3, 0x1, 0x0",
       {Op::SendOff, {4083, 1, 0}}},
      // The five tile-debug words.
      {0x41010070, "get $m1, 0x70", {Op::Get, {1, 0x70}}},
      {0x01F01000, "ldw $m0, $m1, 0x0", {Op::Ldw, {0, 1, 0}}},
      {0x43008070, "put 0x70, $m0", {Op::Put, {0x70, 0}}},
      {0x41000000, "get $m0, 0x0", {Op::Get, {0, 0}}},
      {0x41000001, "get $m0, 0x1", {Op::Get, {0, 1}}},
      // Kernel instructions.
      {0x02F23018, "stw $m2, $m3, 0x18", {Op::Stw, {2, 3, 0x18}}},
      {0x10123000, "add $m1, $m2, $m3", {Op::Add, {1, 2, 3}}},
      {0x11FED000, "sub $m15, $m14, $m13", {Op::Sub, {15, 14, 13}}},
      {0x1222FFFF, "addi $m2, $m2, -1", {Op::Addi, {2, 2, -1}}},
      {0x12348000, "addi $m3, $m4, -32768", {Op::Addi, {3, 4, -32768}}},
      {0x1A513004, "brz $m5, 0x4c010", {Op::Brz, {5, 0x4C010}}},
      {0x1B513004, "brnz $m5, 0x4c010", {Op::Brnz, {5, 0x4C010}}},
      {0x1C213004, "brnzdec $m2, 0x4c010", {Op::Brnzdec, {2, 0x4C010}}},
      {0x1D013004, "jmp 0x4c010", {Op::Jmp, {0x4C010}}},
      {0x42A30000, "callr $m10, $m3", {Op::Callr, {10, 3}}},
      {0x44000000, "trap 0x0", {Op::Trap, {0}}},
      {0x45000000, "esync", {Op::Esync, {}}},
  };
  return all;
}

// Checks all three directions per case: encoding gives the word, decoding gives back the
// instruction, and disassembly gives the exact text.
TEST(IsaTable, EncodeDecodeAndDisassembleRoundTrip) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.text);
    const auto encoded = encode(c.instruction);
    // The encoder's error message is printed when encoding is refused.
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    EXPECT_EQ(*encoded, c.word);
    const auto decoded = decode(c.word);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.instruction);
    EXPECT_EQ(disassemble(c.word), c.text);
  }
}

// Fails when a row is added without a case, so every row keeps round-trip coverage.
TEST(IsaTable, EveryRowIsCoveredByTheCases) {
  for (const auto& def : instruction_table()) {
    bool covered = false;
    for (const auto& c : cases()) {
      covered = covered || c.instruction.op == def.op;
    }
    EXPECT_TRUE(covered) << def.mnemonic;
  }
}

// Two properties are checked per row. First, a row's match has no bits inside its own operand
// fields. Second, on the bits that both rows of a pair fix, their matches differ. Together these
// mean no word can decode as two rows.
TEST(IsaTable, NoTwoRowsShareAWord) {
  const auto table = instruction_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].match & table[i].field_mask(), 0u) << table[i].mnemonic;
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      const std::uint32_t both = table[i].fixed_mask() & table[j].fixed_mask();
      EXPECT_NE((table[i].match ^ table[j].match) & both, 0u)
          << table[i].mnemonic << " overlaps " << table[j].mnemonic;
    }
  }
}

// Every fixed word that the generated supervisor programs, idle rows and host
// transfer programs contain is an instruction of the table.
TEST(IsaTable, FixedWordsOfGeneratedProgramsDecode) {
  const std::vector<std::pair<std::uint32_t, Op>> words{
      {0x43F080A7, Op::Put},   {0x43F080A4, Op::Put},     {0x19800001, Op::Setzi},
      {0x438080A6, Op::Put},   {0x41800003, Op::Sync},    {0x43000000, Op::Br},
      {0x40C00000, Op::Sans},  {0x41800001, Op::Sync},    {0x40C00001, Op::Sans},
      {0x43A00000, Op::Br},    {0x438080A0, Op::Put},     {0x19800640, Op::Setzi},
      {0x4180000F, Op::Sync},  {0x41800007, Op::Sync},    {0x41800000, Op::Sync},
      {0x40A00001, Op::Delay}, {0x70200003, Op::SendOff}, {0x782A2013, Op::Send},
      {0x19800605, Op::Setzi}, {0x19800032, Op::Setzi},
  };
  for (const auto& [word, op] : words) {
    const auto decoded = decode(word);
    ASSERT_TRUE(decoded.has_value()) << std::hex << word;
    EXPECT_EQ(decoded->op, op) << std::hex << word;
    // Re-encoding gives the identical word, so decoding drops no bits of these words.
    EXPECT_EQ(encode(*decoded).value(), word);
  }
}

// 0x43000001, for example, has bit 0 set where br fixes a zero, and bit 15 clear where put fixes a
// one. Such words fall back to a ".word 0x" listing; rfind at position 0 acts as a starts-with
// test.
TEST(IsaTable, UnknownWordsDoNotDecode) {
  for (const std::uint32_t word :
       {0x00000000u, 0xFFFFFFFFu, 0x43000001u, 0x41800100u, 0x18080000u, 0x44000010u}) {
    EXPECT_FALSE(decode(word).has_value()) << std::hex << word;
    EXPECT_EQ(disassemble(word).rfind(".word 0x", 0), 0u);
  }
}

// Each operand exceeds its field. Register 16 needs five bits, 0x100000 needs 21. Call's word
// target tops out at 0x1FFFFC and needs 4-byte alignment, so 0x1002 fails. Send's count allows 63
// at most, addi's signed 16 bits allow -32768..32767, and sync's selector allows 255. Send-off's
// 12 bits stop at 4095, and ldw's offset at 0xFFF.
TEST(IsaTable, EncodeRejectsOperandsOutsideTheirFields) {
  const std::vector<Instruction> bad{
      {Op::Setzi, {16, 0}},       {Op::Setzi, {1, 0x100000}}, {Op::Call, {2, 0x200000}},
      {Op::Call, {2, 0x1002}},    {Op::Send, {64, 3, 0}},     {Op::Addi, {1, 1, 32768}},
      {Op::Addi, {1, 1, -32769}}, {Op::Sync, {256}},          {Op::SendOff, {4096, 1, 0}},
      {Op::Ldw, {0, 1, 0x1000}},
  };
  for (const auto& instruction : bad) {
    const auto encoded = encode(instruction);
    EXPECT_FALSE(encoded.has_value()) << definition(instruction.op).mnemonic;
  }
  // The message names the operand, the mnemonic and the rejected value in decimal.
  EXPECT_EQ(encode({Op::Setzi, {1, 0x100000}}).error(),
            "operand imm of setzi is out of range: 1048576");
}

// Cycle counts are field value plus one: delay 5 gives 6, send count_minus_one 1 gives 2, send-off
// 4083 gives 4084, delay-pic a = 5 gives 6, and delay-xpic a = 7 gives 8. Sync and setzi advance
// nothing.
TEST(IsaTable, AdvanceCyclesOfExchangeInstructions) {
  const auto cycles = [](std::uint32_t word) { return advance_cycles(*decode(word)); };
  EXPECT_EQ(cycles(0x40A00005), 6u);
  EXPECT_EQ(cycles(0x41800003), 0u);
  EXPECT_EQ(cycles(0x782A2003), 2u);
  EXPECT_EQ(cycles(0x70000000 | (0x33u << 21) | (0x3Fu << 14) | 1), 4084u);
  EXPECT_EQ(cycles(0x60000000 | (5u << 19)), 6u);
  EXPECT_EQ(cycles(0x64000000 | (7u << 14)), 8u);
  EXPECT_EQ(cycles(0x19800001), 0u);
}

// Hyphenated mnemonics match as written, and an unknown name yields nullptr.
TEST(IsaTable, MnemonicLookup) {
  ASSERT_NE(find_mnemonic("send-off"), nullptr);
  EXPECT_EQ(find_mnemonic("send-off")->op, Op::SendOff);
  EXPECT_EQ(find_mnemonic("frobnicate"), nullptr);
}

}  // namespace
}  // namespace kez::isa

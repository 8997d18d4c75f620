/*
 * Drives the interpreter over a flat context whose memory spans kBase up to kBase + kSize.
 * `execute` runs one given word against the context, while `step` fetches the word at the program
 * counter and reports the next pc. Each test checks the outcome kind the caller must act on:
 * continue, sync, external sync, exchange, trap or fault.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "kez/isa/flat_context.hpp"
#include "kez/isa/interpreter.hpp"

namespace kez::isa {
namespace {

// The memory window is 0x4C000 up to 0x4D000 exclusive. The fault cases below sit just outside
// these edges.
constexpr std::uint32_t kBase = 0x4C000;
constexpr std::uint32_t kSize = 0x1000;

// gtest builds a fresh fixture per test, so each test starts with its own zeroed context.
class Interpreter : public ::testing::Test {
 protected:
  FlatContext ctx{kBase, kSize};

  // Places words at `at` and points the program counter there.
  void program(std::uint32_t at, const std::vector<std::uint32_t>& words) {
    // An ASSERT failure here returns only from this helper, not from the calling test.
    for (std::size_t i = 0; i < words.size(); ++i) {
      ASSERT_TRUE(ctx.store_word(at + static_cast<std::uint32_t>(4 * i), words[i]));
    }
    ctx.set_pc(at);
  }
};

// get $m1, 0x70 copies the debug-data special (0x4C800) into $m1. ldw $m0, $m1, 0x0 then loads
// 0xCAFEF00D, and put 0x70, $m0 writes it back to the special.
TEST_F(Interpreter, TileDebugWordsReadMemoryPcAndStatus) {
  ctx.set_pc(0x4C100);
  ASSERT_TRUE(ctx.store_word(0x4C800, 0xCAFEF00D));
  ctx.specials[kSpecialDebugData] = 0x4C800;
  for (const std::uint32_t word : {0x41010070u, 0x01F01000u, 0x43008070u}) {
    EXPECT_EQ(execute(ctx, word).kind, OutcomeKind::Continue);
  }
  EXPECT_EQ(ctx.specials[kSpecialDebugData], 0xCAFEF00Du);

  // get $m0, 0x0 reads the pc (0x4C100) and put publishes it through the debug-data special.
  for (const std::uint32_t word : {0x41000000u, 0x43008070u}) {
    execute(ctx, word);
  }
  EXPECT_EQ(ctx.specials[kSpecialDebugData], 0x4C100u);

  ctx.status = 0x83;
  // get $m0, 0x1 reads the status register, 0x83 here.
  for (const std::uint32_t word : {0x41000001u, 0x43008070u}) {
    execute(ctx, word);
  }
  EXPECT_EQ(ctx.specials[kSpecialDebugData], 0x83u);
  // Executing a word never moves the program counter by itself.
  EXPECT_EQ(ctx.pc(), 0x4C100u);
}

TEST_F(Interpreter, ArithmeticWrapsAround) {
  // 0xFFFFFFFF + 2 wraps to 1, and 1 - 3 wraps to 0xFFFFFFFE. The addi field 0xFFFF sign-extends
  // to -1, so 0 - 1 gives 0xFFFFFFFF. Three steps of 4 bytes end at 0x4C00C.
  program(0x4C000, {0x10123000, 0x11456000, 0x1277FFFF});  // add, sub $m4=$m5-$m6, addi $m7-1
  ctx.m[2] = 0xFFFFFFFF;
  ctx.m[3] = 2;
  ctx.m[5] = 1;
  ctx.m[6] = 3;
  ctx.m[7] = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(step(ctx).kind, OutcomeKind::Continue);
  }
  EXPECT_EQ(ctx.m[1], 1u);
  EXPECT_EQ(ctx.m[4], 0xFFFFFFFEu);
  EXPECT_EQ(ctx.m[7], 0xFFFFFFFFu);
  EXPECT_EQ(ctx.pc(), 0x4C00Cu);
}

TEST_F(Interpreter, CallsBranchesAndCountedLoops) {
  ctx.m[2] = 2;
  ctx.m[3] = 0x4C200;
  // The call word's link field (bits 23-20) is 0xA. Its target field 0x13080 counts words, so the
  // target is 0x13080 * 4 = 0x4C200.
  program(0x4C000, {0x18A13080, 0x42930000, 0x1C213000, 0x1A113000, 0x1B113000});
  EXPECT_EQ(step(ctx).next_pc, 0x4C200u);  // call $m10, 0x4c200
  EXPECT_EQ(ctx.m[10], 0x4C004u);
  // Each taken branch moved the pc, so the pc is reset to the next word under test.
  ctx.set_pc(0x4C004);
  EXPECT_EQ(step(ctx).next_pc, 0x4C200u);  // callr $m9, $m3
  EXPECT_EQ(ctx.m[9], 0x4C008u);

  // With $m2 = 2, brnzdec is taken twice (2 to 1, then 1 to 0). At zero it neither branches nor
  // decrements.
  ctx.set_pc(0x4C008);  // brnzdec $m2, 0x4c000
  EXPECT_EQ(step(ctx).next_pc, 0x4C000u);
  EXPECT_EQ(ctx.m[2], 1u);
  ctx.set_pc(0x4C008);
  step(ctx);
  EXPECT_EQ(ctx.m[2], 0u);
  ctx.set_pc(0x4C008);
  EXPECT_EQ(step(ctx).next_pc, 0x4C00Cu);  // falls through at zero
  EXPECT_EQ(ctx.m[2], 0u);

  // brz and brnz both test $m1 with target field 0x13000, i.e. 0x4C000. With $m1 = 0, brz jumps
  // and brnz falls through.
  ctx.m[1] = 0;
  ctx.set_pc(0x4C00C);
  EXPECT_EQ(step(ctx).next_pc, 0x4C000u);  // brz taken
  ctx.set_pc(0x4C010);
  EXPECT_EQ(step(ctx).next_pc, 0x4C014u);  // brnz not taken
}

TEST_F(Interpreter, SynchronisationAndTrapsAreOutcomes) {
  // sync, esync and send are handed back to the caller as outcomes. Sync carries its selector (3)
  // and the exchange outcome carries the decoded send. Delay continues, and trap reports its code
  // (0).
  program(0x4C000, {0x41800003, 0x45000000, 0x782A2003, 0x40A00005, 0x44000000});
  const auto sync = step(ctx);
  EXPECT_EQ(sync.kind, OutcomeKind::Sync);
  EXPECT_EQ(sync.code, 3u);
  EXPECT_EQ(step(ctx).kind, OutcomeKind::ExternalSync);
  const auto send = step(ctx);
  EXPECT_EQ(send.kind, OutcomeKind::Exchange);
  EXPECT_EQ(send.instruction->op, Op::Send);
  EXPECT_EQ(step(ctx).kind, OutcomeKind::Continue);  // delay
  const auto trap = step(ctx);
  EXPECT_EQ(trap.kind, OutcomeKind::Trap);
  EXPECT_EQ(trap.code, 0u);
}

// Each faulting word must leave the pc on itself so the fault points at the instruction that
// raised it.
TEST_F(Interpreter, FaultsCarryTheExceptionAndKeepThePc) {
  struct FaultCase {
    std::uint32_t word;
    std::uint32_t base;
    Exception exception;
  };
  // 0x4D000 is exactly kBase + kSize, the first byte past memory. 0x43F08001 is put to special
  // 0x01, which get reads as status.
  const std::vector<FaultCase> faults{
      {0x00000000, 0, Exception::InvalidInstruction},
      {0x01F01000, 0x4C002, Exception::InvalidMemoryAddress},  // unaligned
      {0x01F01000, 0x4D000, Exception::InvalidMemoryAddress},  // past the end
      {0x02F01000, 0x4BFFC, Exception::InvalidMemoryAddress},  // below the start
      {0x43F08001, 0, Exception::InvalidOperand},              // put to the status register
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(disassemble(f.word));
    program(0x4C000, {f.word});
    // $m1 is the base register of the ldw/stw cases. The other words ignore it.
    ctx.m[1] = f.base;
    const auto outcome = step(ctx);
    EXPECT_EQ(outcome.kind, OutcomeKind::Fault);
    EXPECT_EQ(outcome.exception, f.exception);
    EXPECT_EQ(ctx.pc(), 0x4C000u);
  }
  // Both an unaligned pc and one outside the window fault with InvalidProgramCounter before any
  // word is fetched.
  ctx.set_pc(0x4C002);
  EXPECT_EQ(step(ctx).exception, Exception::InvalidProgramCounter);
  ctx.set_pc(0x90000);
  EXPECT_EQ(step(ctx).exception, Exception::InvalidProgramCounter);
}

TEST(ExceptionNames, ArchitectureNames) {
  EXPECT_EQ(exception_name(Exception::InvalidInstruction), "TEXCPT_INVALID_INSTR");
  EXPECT_EQ(exception_name(Exception::InstructionBreak), "TEXCPT_IBRK");
  EXPECT_EQ(exception_name(Exception::None), "TEXCPT_NONE");
}

}  // namespace
}  // namespace kez::isa

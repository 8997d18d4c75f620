/*
 * Checks that the static code generator turns a lowered tile program, its exchange plan addresses,
 * host transfer runs and profile addresses into the expected instruction words, and that it
 * reports the exact error text when an input cannot be emitted. The generate helper calls emit
 * with a symbol table that maps runtime routine names to fixed addresses. It then unpacks the byte
 * output into 32-bit words, so the result can be compared with sequences built from the setzi and
 * call encoders. One parameterised test drives the failure cases and can drop symbols from the
 * table. The last tests cover TileCode refusing unencodable operands and patching a setzi
 * immediate in place.
 */
#include "kez/runtime/static_codegen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kez/exchange/instructions.hpp"

namespace kez::runtime::static_codegen {
namespace {

using compiler::LoweredComputeCommand;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each routine gets its own address, so a call word in an expected sequence shows which routine is
// called.
constexpr std::uint32_t kBarrier = 0x4C100;
constexpr std::uint32_t kRepeat = 0x4C200;
constexpr std::uint32_t kHostRun = 0x4C300;
constexpr std::uint32_t kSample = 0x4C400;
constexpr std::uint32_t kComplete = 0x4C500;
constexpr std::uint32_t kAdd = 0x4C600;
// The first word of every emitted exchange step, whether that step is idle or active.
constexpr std::uint32_t kSync = 0x41800003;

// Contains every symbol these tests look up; the failure cases erase entries from a copy to
// trigger the missing-symbol errors.
SymbolTable runtime_symbols() {
  return {{"kez_stack_static_worker_barrier", kBarrier}, {"kez_stack_static_repeat_call", kRepeat},
          {"kez_stack_static_host_run", kHostRun},       {"kez_stack_static_sample_cycle", kSample},
          {"kez_stack_static_complete", kComplete},      {"kez_stack_add_u32", kAdd}};
}

std::uint32_t setzi(std::uint8_t reg, std::uint32_t value) {
  return *exchange::encode_setzi_m(reg, value);
}
// The argument order is target first, then register, which is the reverse of
// encode_call_m_immediate.
std::uint32_t call(std::uint32_t target, std::uint8_t reg) {
  return *exchange::encode_call_m_immediate(reg, target);
}

// Rebuilds little-endian 32-bit words; a trailing group of fewer than four bytes is dropped, so 6
// bytes yield one word.
std::vector<std::uint32_t> words_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    words.push_back(static_cast<std::uint32_t>(bytes[i]) |
                    static_cast<std::uint32_t>(bytes[i + 1]) << 8U |
                    static_cast<std::uint32_t>(bytes[i + 2]) << 16U |
                    static_cast<std::uint32_t>(bytes[i + 3]) << 24U);
  }
  return words;
}

LoweredTileStep exchange_step(std::vector<std::uint32_t> row) {
  return {LoweredTileStep::Exchange{0, 0, std::move(row)}};
}
// An idle and an active exchange differ only in their rows, and only the active one makes the
// generator call the worker barrier before the plan.
LoweredTileStep idle_exchange() {
  return exchange_step({0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0});
}
LoweredTileStep active_exchange() { return exchange_step({kSync, 0x43A00000}); }

// Every command writes to 0x60000 and names add_u32, which the generator resolves to the
// kez_stack_add_u32 symbol.
LoweredComputeCommand add_command(std::vector<std::uint32_t> inputs,
                                  std::vector<std::uint32_t> arguments = {}) {
  LoweredComputeCommand command;
  command.output_address = 0x60000;
  command.input_addresses = std::move(inputs);
  command.arguments = std::move(arguments);
  command.specialization.operation = "add_u32";
  return command;
}

// Passes emit's error through unchanged so tests can compare its message; the defaults mean no
// host code, no profiling and the full symbol table.
tl::expected<std::vector<std::uint32_t>, Error> generate(
    const LoweredTileProgram& program, std::vector<std::uint32_t> plans, const HostCode& host = {},
    std::vector<std::uint32_t> profile = {}, bool aggregate = false,
    const SymbolTable& symbols = runtime_symbols()) {
  auto bytes = emit(program, symbols, plans, host, profile, aggregate);
  if (!bytes) {
    return tl::unexpected(bytes.error());
  }
  return words_of(*bytes);
}

// With only an idle exchange there is no worker set-up and no barrier call, so the plan call is
// followed directly by the completion words.
TEST(StaticCodegen, IdleExchangeCallsOnlyThePlan) {
  const LoweredTileProgram program{3, {idle_exchange()}};
  const auto words = generate(program, {0x58000});
  ASSERT_TRUE(words) << words.error().message;
  EXPECT_THAT(*words, ElementsAre(kSync, call(0x58000, 10), setzi(0, kComplete), 0x43000000U));
}

TEST(StaticCodegen, ActiveExchangeAndComputeInStepOrder) {
  LoweredTileProgram program{7,
                             {active_exchange(),
                              {compiler::LoweredTileStep::IdleCompute{}},
                              {add_command({0x51040, 0x60000}, {9, 8})},
                              idle_exchange()}};
  // Plans are used one per exchange step in order: 0x58000 goes to the active exchange and 0x58028
  // to the idle one, while the idle compute step emits no words.
  const auto words = generate(program, {0x58000, 0x58028});
  ASSERT_TRUE(words) << words.error().message;
  EXPECT_THAT(*words, ElementsAreArray<std::uint32_t>(
                          {// worker set-up, once, before the first step
                           0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6,
                           // active exchange: barrier then plan
                           kSync, call(kBarrier, 7), call(0x58000, 10),
                           // compute: output, two inputs, scalars in $m5.., kernel
                           setzi(2, 0x60000), setzi(3, 0x51040), setzi(4, 0x60000), setzi(5, 9),
                           setzi(6, 8), call(kAdd, 10),
                           // idle exchange: no barrier
                           kSync, call(0x58028, 10), setzi(0, kComplete), 0x43000000U}));
}

// Consecutive entries with the same active flag form one run. The two inactive 0x58010 entries
// become one repeat call with count 2 and the first entry's address. The two active entries become
// one host-run call with count 2, the first entry's table 0x58100 and run_state. Outputs form
// their own runs after the inputs.
TEST(StaticCodegen, HostPhasesCallOneRoutinePerRunOfEqualActivity) {
  HostCode host;
  host.inputs = {{0x58010, std::nullopt, false},
                 {0x58010, std::nullopt, false},
                 {0x58020, 0x58100, true},
                 {0x58030, std::nullopt, true},
                 {0x58010, std::nullopt, false}};
  host.outputs = {{0x58040, 0x58200, true}};
  host.run_state = 0x58300;
  const auto words = generate(LoweredTileProgram{0, {}}, {}, host);
  ASSERT_TRUE(words) << words.error().message;
  EXPECT_THAT(*words,
              ElementsAreArray<std::uint32_t>(
                  {setzi(2, 2), setzi(3, 0x58010), call(kRepeat, 9), setzi(2, 2), setzi(3, 0x58100),
                   setzi(4, 0x58300), call(kHostRun, 9), setzi(2, 1), setzi(3, 0x58010),
                   call(kRepeat, 9), setzi(2, 1), setzi(3, 0x58200), setzi(4, 0x58300),
                   call(kHostRun, 9), setzi(0, kComplete), 0x43000000U}));
}

// Per-step profiling samples once before the first step and once after each step, so two steps
// need three addresses; the idle compute step is sampled too.
TEST(StaticCodegen, CycleSamplesAfterEveryStepOrAroundTheWholeProgram) {
  const LoweredTileProgram program{0,
                                   {idle_exchange(), {compiler::LoweredTileStep::IdleCompute{}}}};
  const auto per_step = generate(program, {0x58000}, {}, {0x70000, 0x70004, 0x70008});
  ASSERT_TRUE(per_step) << per_step.error().message;
  EXPECT_THAT(*per_step, ElementsAreArray<std::uint32_t>(
                             {setzi(2, 0x70000), call(kSample, 10), kSync, call(0x58000, 10),
                              setzi(2, 0x70004), call(kSample, 10), setzi(2, 0x70008),
                              call(kSample, 10), setzi(0, kComplete), 0x43000000U}));

  // In aggregate mode the single address 0x70000 is sampled before the program, and the closing
  // sample goes to that address plus 4, 0x70004.
  const auto aggregate = generate(program, {0x58000}, {}, {0x70000}, true);
  ASSERT_TRUE(aggregate) << aggregate.error().message;
  EXPECT_THAT(*aggregate,
              ElementsAreArray<std::uint32_t>(
                  {setzi(2, 0x70000), call(kSample, 10), kSync, call(0x58000, 10),
                   setzi(2, 0x70004), call(kSample, 10), setzi(0, kComplete), 0x43000000U}));
}

// One rejected input: the emit arguments, the symbols to erase from the table, and the exact error
// text.
struct FailureCase {
  std::string name;
  LoweredTileProgram program;
  std::vector<std::uint32_t> plans;
  HostCode host;
  std::vector<std::uint32_t> profile;
  bool aggregate = false;
  std::vector<std::string> missing_symbols;
  std::string message;
};

class StaticCodegenFailure : public ::testing::TestWithParam<FailureCase> {};

// The listed symbols are erased from a fresh table before emitting, and the call must fail with
// exactly the stored message.
TEST_P(StaticCodegenFailure, ReportsTheMessage) {
  const auto& failure = GetParam();
  auto symbols = runtime_symbols();
  for (const auto& name : failure.missing_symbols) {
    symbols.erase(name);
  }
  const auto words = generate(failure.program, failure.plans, failure.host, failure.profile,
                              failure.aggregate, symbols);
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().message, failure.message);
}

const LoweredTileProgram kThreeExchanges{0, {idle_exchange(), active_exchange(), idle_exchange()}};

// Even an empty program needs the barrier and repeat symbols, and with both erased the barrier is
// the one reported. An active run whose first entry has no table is rejected. Input 0x100000 does
// not fit a setzi immediate, and plan 0x58002 is refused as a call operand.
INSTANTIATE_TEST_SUITE_P(
    Messages, StaticCodegenFailure,
    ::testing::Values(
        FailureCase{"three_inputs",
                    {12, {{add_command({0x51040, 0x60000, 0x60004})}}},
                    {},
                    {},
                    {},
                    false,
                    {},
                    "kernel add_u32 on tile 12 has 3 inputs; the current ABI requires two"},
        FailureCase{"six_scalars",
                    {0, {{add_command({0x51040, 0x60000}, {1, 2, 3, 4, 5, 6})}}},
                    {},
                    {},
                    {},
                    false,
                    {},
                    "kernel scalar arguments exceed the register ABI"},
        FailureCase{"unused_plan",
                    kThreeExchanges,
                    {0x58000, 0x58028, 0x58050, 0x58078},
                    {},
                    {},
                    false,
                    {},
                    "unused exchange plan address"},
        FailureCase{"missing_plan",
                    kThreeExchanges,
                    {0x58000, 0x58028},
                    {},
                    {},
                    false,
                    {},
                    "missing exchange plan address"},
        FailureCase{"repeat_call_needed_without_host_phases",
                    {0, {}},
                    {},
                    {},
                    {},
                    false,
                    {"kez_stack_static_repeat_call"},
                    "static runtime has no kez_stack_static_repeat_call symbol"},
        FailureCase{"barrier_needed_first",
                    {0, {}},
                    {},
                    {},
                    {},
                    false,
                    {"kez_stack_static_worker_barrier", "kez_stack_static_repeat_call"},
                    "static runtime has no kez_stack_static_worker_barrier symbol"},
        FailureCase{"missing_kernel",
                    {0, {{add_command({0x51040, 0x60000})}}},
                    {},
                    {},
                    {},
                    false,
                    {"kez_stack_add_u32"},
                    "static runtime has no kez_stack_add_u32 symbol"},
        FailureCase{"active_run_without_table",
                    {0, {}},
                    {},
                    HostCode{{}, {{0x58010, std::nullopt, true}}, 0x58100},
                    {},
                    false,
                    {},
                    "active host run has no descriptor table"},
        FailureCase{"aggregate_needs_one_address",
                    {0, {}},
                    {},
                    {},
                    {0x70000, 0x70004},
                    true,
                    {},
                    "aggregate profile requires one address"},
        FailureCase{"profile_count",
                    {0, {idle_exchange()}},
                    {0x58000},
                    {},
                    {0x70000},
                    false,
                    {},
                    "profile address count differs from tile step count"},
        FailureCase{"immediate_too_wide",
                    {0, {{add_command({0x51040, 0x100000})}}},
                    {},
                    {},
                    {},
                    false,
                    {},
                    "exchange schedule is not encodable: setzi operand"},
        FailureCase{"plan_not_word_aligned",
                    {0, {idle_exchange()}},
                    {0x58002},
                    {},
                    {},
                    false,
                    {},
                    "exchange schedule is not encodable: call operand"}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

// A refused operand appends nothing, so a failed call leaves no partial instruction behind.
TEST(TileCode, RefusedOperandsAppendNothing) {
  TileCode code;
  EXPECT_FALSE(code.setzi(16, 1));
  EXPECT_FALSE(code.jump(0x100000));
  EXPECT_FALSE(code.call(0x200000, 10));
  EXPECT_FALSE(code.put_special(0xA6, 16));
  EXPECT_TRUE(code.words.empty());
}

// The word at offset 1 reads 0x19212345 in little-endian order. Replacing its low 20 bits with
// 0xFFFFF gives 0x192FFFFF, so only the top bits 0x192 and the bytes outside that word survive.
// The offset does not need to be a multiple of four.
TEST(PatchSetziImmediate, ReplacesTheLowTwentyBits) {
  std::vector<std::uint8_t> bytes{0xAA, 0x45, 0x23, 0x21, 0x19, 0xBB};
  ASSERT_TRUE(patch_setzi_immediate(bytes, 1, 0xFFFFF));
  EXPECT_THAT(bytes, ElementsAre(0xAA, 0xFF, 0xFF, 0x2F, 0x19, 0xBB));
}

// A 21-bit value is rejected, and so is any offset whose four bytes would pass the 8-byte buffer,
// including SIZE_MAX - 1, where offset + 4 would wrap. The buffer stays unchanged, and offset 4,
// the last whole word, is still accepted.
TEST(PatchSetziImmediate, RejectsWideValuesAndOutOfRangeOffsets) {
  std::vector<std::uint8_t> bytes(8, 0);
  const auto original = bytes;
  for (const auto& [offset, value] : std::vector<std::pair<std::size_t, std::uint32_t>>{
           {0, 0x100000}, {5, 1}, {8, 1}, {SIZE_MAX - 1, 1}}) {
    const auto patched = patch_setzi_immediate(bytes, offset, value);
    ASSERT_FALSE(patched) << offset;
    EXPECT_EQ(patched.error().message, "setzi patch is outside its encoding range");
  }
  EXPECT_EQ(bytes, original);
  EXPECT_TRUE(patch_setzi_immediate(bytes, 4, 0));
}

}  // namespace
}  // namespace kez::runtime::static_codegen

// The device kernels built with the SDK tools, linked at the tile's entry
// point and run on one context through the instruction interpreter.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kez/isa/flat_context.hpp"
#include "kez/isa/interpreter.hpp"
#include "tool_runner.hpp"

#include "kez/elf/inspect.hpp"
#include "kez/elf/link.hpp"

namespace kez::sdk {
namespace {

using isa::OutcomeKind;

// kBase is where the linked image is written and where the start routine must sit; flat memory
// spans kMemoryStart up to kMemoryEnd.
constexpr std::uint32_t kBase = 0x4C010;
constexpr std::uint32_t kMemoryStart = 0x4C000;
constexpr std::uint32_t kMemoryEnd = 0xE8000;
constexpr std::uint32_t kReturn = 0x4FFF0;  // a return address that is never executed

// Encodes one instruction from its op and up to three operand values, with unused ones left zero.
std::uint32_t encode(isa::Op op, std::int64_t a = 0, std::int64_t b = 0, std::int64_t c = 0) {
  return *isa::encode(isa::Instruction{op, {a, b, c}});
}

// Assembles a device source with sovc into a .gp file, then has sov-objdump extract the kez21
// object from it; the returned bytes are the tool's captured standard output.
std::vector<std::uint8_t> compile(const testing::ScratchDir& dir, const std::string& name) {
  const auto gp = (dir.path / (name + ".gp")).string();
  const auto compiled = testing::run_tool(
      dir, "sovc",
      {"--target", "kez21", "-O2", std::string{KEZ_DEVICE_DIR} + "/" + name + ".S", "-o", gp});
  EXPECT_EQ(compiled.status, 0) << compiled.err;
  const auto extracted = testing::run_tool(dir, "sov-objdump", {"extract", "kez21", gp});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  return extracted.out;
}

struct RunResult {
  std::vector<isa::Outcome> events;  // everything but plain continues
  bool returned = false;             // reached kReturn
};

class Kernels : public ::testing::Test {
 protected:
  // Compiles and links once for the whole suite; the first object is the static runtime, which
  // later tests inspect by index 0.
  static void SetUpTestSuite() {
    testing::ScratchDir dir;
    objects_ = new std::vector<std::vector<std::uint8_t>>{compile(dir, "static_runtime"),
                                                          compile(dir, "add_u32")};
    const kez::elf::LinkOptions options{
        kBase,
        "kez_stack_static_start",
        {"kez_stack_add_u32", "kez_stack_static_complete", "kez_stack_static_host_run",
         "kez_stack_static_repeat_call", "kez_stack_static_worker_barrier"},
        {}};
    auto linked = kez::elf::link(*objects_, options);
    // A failed assertion here only leaves image_ null; SetUp then fails every test instead of
    // dereferencing it.
    ASSERT_TRUE(linked.has_value()) << linked.error().message();
    image_ = new kez::elf::LinkedImage(std::move(*linked));
  }
  static void TearDownTestSuite() {
    delete objects_;
    delete image_;
    objects_ = nullptr;
    image_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(image_, nullptr);
    // Each test gets a new context, so the image is written fresh and patches made by one test
    // never reach another.
    ASSERT_TRUE(ctx.write(kBase, image_->bytes));
  }

  static std::uint32_t symbol(const std::string& name) {
    const auto found = image_->symbols.find(name);
    EXPECT_NE(found, image_->symbols.end()) << name;
    // Returns 0 for a missing symbol after recording the failure, so the test goes on with a
    // visible error.
    return found == image_->symbols.end() ? 0 : found->second;
  }

  // Rewrites the immediate of the setzi at a patch site, as the packager does.
  void patch(const std::string& site, std::uint32_t value) {
    const std::uint32_t at = symbol(site);
    const auto word = ctx.load_word(at);
    ASSERT_TRUE(word.has_value());
    // Keeps the top 12 bits of the word and ORs the value into the low 20, so the value must fit
    // in 20 bits; for example, 0x58180 replaces whatever immediate the site held.
    ASSERT_TRUE(ctx.store_word(at, (*word & 0xFFF00000u) | value));
  }

  void place(std::uint32_t at, const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
      ASSERT_TRUE(ctx.store_word(at + static_cast<std::uint32_t>(4 * i), words[i]));
    }
  }

  // Returns 0xDEADDEAD when the context cannot load the address, so an out-of-range read shows up
  // as a mismatch.
  std::uint32_t word(std::uint32_t at) { return ctx.load_word(at).value_or(0xDEADDEAD); }

  // Runs from `pc` until the context returns to kReturn, traps or faults.
  // Synchronisations are released at once.
  RunResult run(std::uint32_t pc) {
    ctx.set_pc(pc);
    RunResult result;
    // The pc is checked before each step, so kReturn itself is never executed; the 100000-step cap
    // turns an endless loop into a test failure.
    for (int steps = 0; steps < 100000; ++steps) {
      if (ctx.pc() == kReturn) {
        result.returned = true;
        return result;
      }
      const auto outcome = isa::step(ctx);
      // Sync and ExternalSync events are recorded but do not stop the run; only Trap and Fault end
      // it early.
      if (outcome.kind != OutcomeKind::Continue) {
        result.events.push_back(outcome);
      }
      if (outcome.kind == OutcomeKind::Trap || outcome.kind == OutcomeKind::Fault) {
        return result;
      }
    }
    ADD_FAILURE() << "kernel did not finish";
    return result;
  }

  // Flat memory of 0x9C000 bytes from 0x4C000, covering the image at kBase, kReturn and every
  // address these tests touch.
  isa::FlatContext ctx{kMemoryStart, kMemoryEnd - kMemoryStart};
  static inline std::vector<std::vector<std::uint8_t>>* objects_ = nullptr;
  static inline kez::elf::LinkedImage* image_ = nullptr;
};

TEST_F(Kernels, ObjectsMeetTheKernelContract) {
  for (const auto& object : *objects_) {
    const auto summary = kez::elf::inspect_object(object);
    ASSERT_TRUE(summary.has_value()) << summary.error().message();
    for (const auto type : summary->relocation_types) {
      // Only relocation types 3, 4 and 8 may appear in a kernel object.
      EXPECT_TRUE(type == 3 || type == 4 || type == 8) << type;
    }
    // Each object must define every symbol it uses, leaving nothing for the linker to resolve from
    // elsewhere.
    EXPECT_TRUE(summary->undefined_symbols.empty());
  }
  const auto runtime = kez::elf::inspect_object(objects_->at(0));
  // The runtime's entry points and its four patch sites must all be defined in the runtime object.
  for (const std::string name :
       {"kez_stack_static_start", "kez_stack_static_worker_barrier", "kez_stack_static_repeat_call",
        "kez_stack_static_host_run", "kez_stack_static_complete",
        "kez_stack_static_program_address", "kez_stack_static_worker_sync_context_base",
        "kez_stack_static_worker_base", "kez_stack_static_completion_address"}) {
    EXPECT_NE(std::find(runtime->defined_symbols.begin(), runtime->defined_symbols.end(), name),
              runtime->defined_symbols.end())
        << name;
  }
}

TEST_F(Kernels, LinkedImageStartsWithTheStartCodeAndPatchSitesAreSetzi) {
  EXPECT_EQ(image_->entry, kBase);
  EXPECT_EQ(symbol("kez_stack_static_start"), kBase);
  for (const std::string site :
       {"kez_stack_static_program_address", "kez_stack_static_worker_sync_context_base",
        "kez_stack_static_worker_base", "kez_stack_static_completion_address"}) {
    const std::uint32_t at = symbol(site);
    ASSERT_GE(at, kBase);
    // Same as at - kBase + 4 <= size, so the whole word lies inside the image; with a 64-byte
    // image, a site at kBase + 60 passes and one at kBase + 64 fails.
    ASSERT_LT(at - kBase + 4, image_->bytes.size() + 1);
    const auto decoded = isa::decode(word(at));
    ASSERT_TRUE(decoded.has_value()) << site;
    EXPECT_EQ(decoded->op, isa::Op::Setzi) << site;
  }
  // Every word of the image is an instruction, and none is an arrival at the
  // global barrier.
  for (std::uint32_t at = kBase; at < kBase + image_->bytes.size(); at += 4) {
    const auto decoded = isa::decode(word(at));
    ASSERT_TRUE(decoded.has_value()) << std::hex << at;
    if (decoded->op == isa::Op::Sync) {
      EXPECT_NE(decoded->values[0], 1);
      EXPECT_NE(decoded->values[0], 3);
    }
  }
}

TEST_F(Kernels, AddU32AddsWithWrapAround) {
  // Sums wrap modulo 2^32: 0xFFFFFFFF + 2 gives 1, and 0x80000000 + 0x80000000 gives 0.
  const std::vector<std::array<std::uint32_t, 3>> cases{
      {2, 3, 5}, {0xFFFFFFFF, 2, 1}, {0x80000000, 0x80000000, 0}, {0, 0, 0}};
  for (const auto& [a, b, sum] : cases) {
    // The result word is prefilled with 0xEEEEEEEE so that a missing store cannot pass, even for
    // the 0 + 0 case.
    place(0x51040, {a, b, 0xEEEEEEEE});
    ctx.m[2] = 0x51048;
    ctx.m[3] = 0x51040;
    ctx.m[4] = 0x51044;
    // $m2 holds the result address, $m3 and $m4 the operand addresses and $m10 the return address;
    // the operands must come back unchanged.
    ctx.m[10] = kReturn;
    const auto result = run(symbol("kez_stack_add_u32"));
    EXPECT_TRUE(result.returned);
    EXPECT_TRUE(result.events.empty());
    EXPECT_EQ(word(0x51048), sum) << a << " + " << b;
    EXPECT_EQ(word(0x51040), a);
    EXPECT_EQ(word(0x51044), b);
  }
}

TEST_F(Kernels, RepeatCallCallsThePlanNTimes) {
  constexpr std::uint32_t kPlan = 0x4F100;
  constexpr std::uint32_t kCounter = 0x58400;
  // A plan that counts its calls and returns through $m10.
  place(kPlan,
        {encode(isa::Op::Setzi, 11, kCounter), encode(isa::Op::Ldw, 8, 11, 0),
         encode(isa::Op::Addi, 8, 8, 1), encode(isa::Op::Stw, 8, 11, 0), encode(isa::Op::Br, 10)});
  // n = 0 must return without calling the plan; the counter is reset before each n.
  for (const std::uint32_t n : {0u, 1u, 3u}) {
    place(kCounter, {0});
    ctx.m[2] = n;
    ctx.m[3] = kPlan;
    // repeat_call takes the count in $m2 and the plan in $m3 and returns through $m9, while the
    // plan returns through $m10.
    ctx.m[9] = kReturn;
    const auto result = run(symbol("kez_stack_static_repeat_call"));
    EXPECT_TRUE(result.returned);
    EXPECT_EQ(word(kCounter), n);
  }
  // With the idle host program as the plan, the only barrier arrivals are
  // the plan's own.
  constexpr std::uint32_t kIdle = 0x58000;
  place(kIdle, {0x40C00001, 0x41800001, 0x43A00000});
  ctx.m[2] = 2;
  ctx.m[3] = kIdle;
  ctx.m[9] = kReturn;
  const auto result = run(symbol("kez_stack_static_repeat_call"));
  EXPECT_TRUE(result.returned);
  // With n = 2, two code-1 Sync events mean one per run of the plan.
  ASSERT_EQ(result.events.size(), 2u);
  for (const auto& event : result.events) {
    EXPECT_EQ(event.kind, OutcomeKind::Sync);
    EXPECT_EQ(event.code, 1u);
  }
}

TEST_F(Kernels, HostRunWalksTheRunTable) {
  constexpr std::uint32_t kTable = 0x58100;
  constexpr std::uint32_t kState = 0x58200;
  constexpr std::uint32_t kLog = 0x4F800;
  constexpr std::uint32_t kStaging = 0x50180;
  constexpr std::uint32_t kDestination = 0x60000;
  // Phase program k: logs the first packet word it finds at 0x50008, then
  // fills the staging buffer with 0xD000 + k, 0xD001 + k, as a host read
  // would.
  const auto program = [&](std::uint32_t k) {
    // Ten words, 40 bytes, so programs 0 and 1 fit at 0x4F300 and 0x4F340 without overlapping.
    return std::vector<std::uint32_t>{
        encode(isa::Op::Setzi, 11, 0x50008),      encode(isa::Op::Ldw, 12, 11, 0),
        encode(isa::Op::Setzi, 11, kLog + 4 * k), encode(isa::Op::Stw, 12, 11, 0),
        encode(isa::Op::Setzi, 11, kStaging),     encode(isa::Op::Setzi, 12, 0xD000 + k),
        encode(isa::Op::Stw, 12, 11, 0),          encode(isa::Op::Addi, 12, 12, 1),
        encode(isa::Op::Stw, 12, 11, 4),          encode(isa::Op::Br, 10)};
  };
  place(0x4F300, program(0));
  place(0x4F340, program(1));
  // Packet words: descriptor 0 copies the first two, and descriptor 1 copies the third, from
  // 0x58308.
  place(0x58300, {0xAAAA0000, 0xAAAA0001, 0xBBBB0000});
  // Descriptor 0 stages two words for 0x60000; descriptor 1 copies nothing.
  place(kTable, {0x4F300, kDestination, kStaging, 2, 0x50008, 0x58300, 2,  //
                 0x4F340, 0, 0, 0, 0x50008, 0x58308, 1});
  place(kState, {0x11111111, 0x22222222});
  // The expectations below read each seven-word descriptor as program, staging destination,
  // staging source, staged word count, packet destination, packet source and packet word count;
  // $m2 is the descriptor count, $m3 the table, $m4 the state and $m9 the return.
  ctx.m[2] = 2;
  ctx.m[3] = kTable;
  ctx.m[4] = kState;
  ctx.m[9] = kReturn;
  ctx.m[15] = 0x58008;
  const auto result = run(symbol("kez_stack_static_host_run"));
  ASSERT_TRUE(result.returned);
  EXPECT_TRUE(result.events.empty());
  EXPECT_EQ(word(kLog), 0xAAAA0000u);  // packet copied before the program ran
  EXPECT_EQ(word(kLog + 4), 0xBBBB0000u);
  // Descriptor 1 copied only one packet word, so descriptor 0's second word is still at 0x5000C.
  EXPECT_EQ(word(0x5000C), 0xAAAA0001u);
  EXPECT_EQ(word(kDestination), 0xD000u);  // staged copy after descriptor 0 only
  EXPECT_EQ(word(kDestination + 4), 0xD001u);
  // Only two words are staged, so the next destination word stays zero; descriptor 1's count of 0
  // keeps program 1's staging writes from being copied.
  EXPECT_EQ(word(kDestination + 8), 0u);
  // Both state words, prefilled with nonzero values, must be cleared by the run.
  EXPECT_EQ(word(kState), 0u);
  EXPECT_EQ(word(kState + 4), 0u);
  EXPECT_EQ(ctx.m[15], 0x58008u);  // left for the worker set-up

  // No descriptors: nothing runs.
  place(kLog, {0, 0});
  // With $m2 = 0 the table is never used; otherwise program 0 would write its packet word into the
  // cleared log.
  ctx.m[2] = 0;
  ctx.m[3] = kTable;
  ctx.m[9] = kReturn;
  EXPECT_TRUE(run(symbol("kez_stack_static_host_run")).returned);
  EXPECT_EQ(word(kLog), 0u);
}

TEST_F(Kernels, CompleteStoresOneAndStopsInTheCompletionTrap) {
  // The completion routine must store 1 at the patched address and then trap with code 0 as its
  // only event.
  patch("kez_stack_static_completion_address", 0x58180);
  const auto result = run(symbol("kez_stack_static_complete"));
  ASSERT_EQ(result.events.size(), 1u);
  EXPECT_EQ(result.events[0].kind, OutcomeKind::Trap);
  EXPECT_EQ(result.events[0].code, 0u);
  EXPECT_EQ(word(0x58180), 1u);
}

TEST_F(Kernels, StartWaitsForTheHostThenRunsTheProgramToCompletion) {
  constexpr std::uint32_t kProgram = 0x4F200;
  // All four patch sites are set as the packager would set them; the worker sync context base is 7
  // * 8 = 56.
  patch("kez_stack_static_program_address", kProgram);
  patch("kez_stack_static_worker_sync_context_base", 7 * 8);
  patch("kez_stack_static_worker_base", 0x58008);
  patch("kez_stack_static_completion_address", 0x58180);
  // The generated program's shape: a worker barrier call, then the jump to
  // the completion routine.
  place(kProgram,
        {encode(isa::Op::Call, 7, symbol("kez_stack_static_worker_barrier")),
         encode(isa::Op::Setzi, 0, symbol("kez_stack_static_complete")), encode(isa::Op::Br, 0)});
  // From the entry, the start code must wait for the host once (the ExternalSync that run releases
  // at once), jump to the patched program and finish in the completion trap.
  const auto result = run(image_->entry);
  ASSERT_EQ(result.events.size(), 2u);
  EXPECT_EQ(result.events[0].kind, OutcomeKind::ExternalSync);
  EXPECT_EQ(result.events[1].kind, OutcomeKind::Trap);
  EXPECT_EQ(result.events[1].code, 0u);
  EXPECT_EQ(word(0x58180), 1u);
  // The worker base 0x58008 ends up in $m15 and receives the sync context base value 56.
  EXPECT_EQ(word(0x58008), 56u);
  EXPECT_EQ(ctx.m[15], 0x58008u);
}

}  // namespace
}  // namespace kez::sdk

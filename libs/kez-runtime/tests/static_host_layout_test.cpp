/*
 * Tests the host-side layout of static runs: first the plan-region helpers, then
 * build_static_host_layout. That function places each host binding's slices into per-tile input
 * and output transfers and builds the host exchange protocol of pages, attach order, call slices
 * and command page. Destinations beyond the reach of host reads are staged in one shared buffer in
 * the low exchange window and keep their real address as the copy destination. The lower-level
 * pieces are also checked directly, mostly for their overflow errors: binding sizes, page-cut
 * slices, the low runtime range allocator and the phase count.
 */
#include "kez/runtime/static_host_layout.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "host_layout_fixtures.hpp"
#include "kez/runtime/plan_bytes.hpp"

namespace kez::runtime {
namespace {

using namespace host_layout_fixtures;

// ---- shared helpers ----

TEST(PlanBytes, AlignUpAndRangesOverlap) {
  // An already aligned value is returned unchanged, so 0xFFFFFFF8 does not wrap.
  EXPECT_EQ(align_up(0x58024, 8), 0x58028u);
  EXPECT_EQ(align_up(0x58028, 8), 0x58028u);
  EXPECT_EQ(align_up(0xFFFFFFF8, 8), 0xFFFFFFF8u);
  // Ranges are half-open: [0,8) and [8,12) only touch, so they do not overlap.
  EXPECT_TRUE(ranges_overlap(0, 8, 4, 12));
  EXPECT_TRUE(ranges_overlap(4, 5, 0, 8));
  EXPECT_FALSE(ranges_overlap(0, 8, 8, 12));
  EXPECT_FALSE(ranges_overlap(8, 12, 0, 8));
}

// The region starts at 0x58000, so address 0x58004 writes at index 4, and an empty write at the
// region's end is accepted.
TEST(PlanBytes, WriteStaysInsideTheRegion) {
  std::vector<std::uint8_t> region(8);
  const std::uint8_t bytes[] = {1, 2, 3, 4};
  ASSERT_TRUE(write_plan_bytes(region, 0x58004, bytes));
  EXPECT_EQ(region, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4}));
  ASSERT_TRUE(write_plan_bytes(region, 0x58008, {}));

  // 0x58005 needs bytes up to 0x58009, which is past the 8-byte region, and 0xFFFFFFFF is refused
  // rather than wrapping; no refused write changes the region.
  EXPECT_EQ(write_plan_bytes(region, 0x57FFC, bytes).error().message,
            "static plan address precedes plan region");
  EXPECT_EQ(write_plan_bytes(region, 0x58005, bytes).error().message,
            "static plan exceeds reserved plan region");
  EXPECT_EQ(write_plan_bytes(region, 0xFFFFFFFF, bytes).error().message,
            "static plan exceeds reserved plan region");
  EXPECT_EQ(region, (std::vector<std::uint8_t>{0, 0, 0, 0, 1, 2, 3, 4}));
}

// ---- host side ----

TEST(StaticHostLayout, GraphWithoutHostBindingsGetsTheDefaultProtocol) {
  // Without bindings every field keeps its default. Run state goes at plan_end rounded up to 4
  // (0x58003 becomes 0x58004) and takes 8 bytes.
  const auto built = build_static_host_layout(host_graph({}, {}));
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, StaticHostLayout{});

  for (const std::uint32_t plan_end : {0x58000u, 0x58003u}) {
    const auto plans = layout(5, {}, 0, plan_end);
    EXPECT_TRUE(plans.addresses.empty());
    EXPECT_TRUE(plans.packet_copies.empty());
    EXPECT_TRUE(plans.run_tables.empty());
    EXPECT_EQ(plans.run_state, align_up(plan_end, 4));
    EXPECT_EQ(plans.end, plans.run_state + 8);
  }
}

TEST(StaticHostLayout, InputBeyondHostReachIsStagedInTheReceiveWindow) {
  // 0x60000 is beyond host reach, so the input lands in the staging buffer at 0x50180 and keeps
  // 0x60000 as its copy destination; host data starts at offset 64.
  const auto built = build_static_host_layout(host_graph({binding({slice(0, 8, 5, 0x60000)})}, {}));
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->inputs, (std::vector{transfer(kIn, 5, 0x50180, 64, 8, 0x60000)}));
  EXPECT_TRUE(built->outputs.empty());

  package::HostExchange expected;
  expected.pages = {{0, 4096}, {1, 4096}};
  // The command page, page 1, is attached before data page 0.
  expected.attach_order = {1, 0};
  expected.calls = {package::HostCall{"graph", 0, 1, {HostSlice{0, 64, 0, 8}}, {}}};
  expected.command_page = 1;
  expected.command_offset = 0;
  expected.startup_mark = 23;
  EXPECT_EQ(built->protocol, expected);
}

// Staging candidates lie on a 0x20 grid starting at 0x50180. Only home allocations on a staged
// tile block a candidate, so a home range of 0x50184..0x501A4 rules out both 0x50180 and 0x501A0.
// A range that ends exactly at a candidate does not block it.
TEST(StaticHostLayout, StagingBufferAvoidsHomeAllocationsOfStagedTiles) {
  using compiler::AllocationKind;
  struct Case {
    const char* name;
    std::vector<compiler::Allocation> allocations;
    std::uint32_t staging;
  };
  const Case cases[] = {
      {"home on the staged tile", {allocation(AllocationKind::home(), 5, 0x50180, 0x20)}, 0x501A0},
      {"home straddling two candidates",
       {allocation(AllocationKind::home(), 5, 0x50184, 0x20)},
       0x501C0},
      {"exchange staging", {allocation(AllocationKind::staging(0), 5, 0x50180, 0x20)}, 0x50180},
      {"home on another tile", {allocation(AllocationKind::home(), 6, 0x50180, 0x20)}, 0x50180},
      {"home ending at the candidate",
       {allocation(AllocationKind::home(), 5, 0x50000, 0x180)},
       0x50180},
  };
  for (const auto& c : cases) {
    const auto built = build_static_host_layout(
        host_graph({binding({slice(0, 8, 5, 0x60000)})}, {}, c.allocations));
    ASSERT_TRUE(built) << c.name << ": " << built.error().message;
    EXPECT_EQ(built->inputs.at(0).tile_address, c.staging) << c.name;
    EXPECT_EQ(built->inputs.at(0).copy_destination, 0x60000u) << c.name;
  }
}

// A staged read sends two header words per packet from 0x50008; the staging
// buffer starts past the longest list, so that no data lands on a header
// not yet sent. Off the 64-byte grid a read goes in 32-byte packets.
TEST(StaticHostLayout, StagingBufferStartsPastThePacketWordsOfStagedReads) {
  // Headers start at 0x50008 and take 8 bytes per packet. Forty-seven packets end exactly at
  // 0x50180, while 48 end at 0x50188 and push staging to 0x501A0. Fifty-two packets end at
  // 0x501A8, which gives 0x501C0.
  struct Case {
    const char* name;
    std::uint64_t file_offset;
    std::uint32_t bytes;
    std::uint32_t staging;
  };
  const Case cases[] = {
      {"43 short packets end at 0x50160", 4, 43 * 32, 0x50180},
      {"47 short packets end at 0x50180", 4, 47 * 32, 0x50180},
      {"48 short packets end past it", 4, 48 * 32, 0x501A0},
      {"52 short packets", 4, 52 * 32, 0x501C0},
      {"on the grid: one long packet per KiB", 0, 4032, 0x50180},
  };
  for (const auto& c : cases) {
    const auto built = build_static_host_layout(
        host_graph({binding({slice(c.file_offset, c.bytes, 5, 0x60000)})}, {}));
    ASSERT_TRUE(built) << c.name << ": " << built.error().message;
    ASSERT_EQ(built->inputs.size(), 1U) << c.name;
    EXPECT_EQ(built->inputs[0].tile_address, c.staging) << c.name;
  }
}

TEST(StaticHostLayout, InputsEndingAtTheReachOfHostReadsAreReadDirectly) {
  // Host reads reach up to 0x54000: 32 bytes at 0x53FE0 end exactly there and are read directly,
  // while 36 bytes go past it and are staged.
  const auto direct =
      build_static_host_layout(host_graph({binding({slice(0, 32, 5, 0x53FE0)})}, {}));
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->inputs, (std::vector{transfer(kIn, 5, 0x53FE0, 64, 32)}));

  const auto staged =
      build_static_host_layout(host_graph({binding({slice(0, 36, 5, 0x53FE0)})}, {}));
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->inputs, (std::vector{transfer(kIn, 5, 0x50180, 64, 36, 0x53FE0)}));
}

TEST(StaticHostLayout, OneStagingBufferOfTheLargestSizeServesEveryStagedTile) {
  // Tile 5 keeps 0x50180..0x501A0 busy; the 64-byte transfer of tile 6 must
  // fit beside it as well, so both share the first candidate free for both.
  const auto built = build_static_host_layout(
      host_graph({binding({slice(0, 8, 5, 0x60000)}), binding({slice(0, 64, 6, 0x60000)}),
                  binding({slice(0, 32, 7, 0x52000)})},
                 {}, {allocation(compiler::AllocationKind::home(), 5, 0x501A0, 0x20)}));
  ASSERT_TRUE(built) << built.error().message;
  // Host offsets advance per binding on 64-byte boundaries: 64, then 64 + 8 rounded up to 128,
  // then 128 + 64 = 192. Tile 7's address 0x52000 is within reach, so that slice is not staged.
  EXPECT_EQ(built->inputs, (std::vector{transfer(kIn, 5, 0x501C0, 64, 8, 0x60000),
                                        transfer(kIn, 6, 0x501C0, 128, 64, 0x60000),
                                        transfer(kIn, 7, 0x52000, 192, 32)}));
}

TEST(StaticHostLayout, SlicesAreCutAtHostPageBoundaries) {
  // The binding starts at host offset 64, so file offset 3968 is host 4032.
  const auto built =
      build_static_host_layout(host_graph({}, {binding({slice(3968, 100, 9, 0x52000)})}));
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->outputs, (std::vector{transfer(kOut, 9, 0x52000, 4032, 64),
                                         transfer(kOut, 9, 0x52040, 4096, 36)}));
  const auto& call = built->protocol.calls.at(0);
  // Phases follow host_transfer_phase_count, so two transfers give three.
  EXPECT_EQ(call.phases, 3u);
  EXPECT_TRUE(call.inputs.empty());
  EXPECT_EQ(call.outputs, (std::vector{HostSlice{0, 4032, 3968, 64}, HostSlice{1, 0, 4032, 36}}));
  // The data area ends at 64 + 4068: two data pages, then the command page.
  EXPECT_EQ(built->protocol.pages,
            (std::vector<package::HostPage>{{0, 4096}, {1, 4096}, {2, 4096}}));
  // The command page comes first in the attach order, followed by the data pages in page order.
  EXPECT_EQ(built->protocol.attach_order, (std::vector<std::uint32_t>{2, 0, 1}));
  EXPECT_EQ(built->protocol.command_page, 2u);
}

TEST(StaticHostLayout, BindingsFollowEachOtherOn64ByteBoundaries) {
  // Outputs continue the host data area after the inputs, while each
  // direction counts its flat data from 0.
  const auto built = build_static_host_layout(
      host_graph({binding({slice(0, 4, 5, 0x50000)}),
                  binding({slice(8, 8, 5, 0x50040), slice(0, 8, 6, 0x50020)})},
                 {binding({slice(0, 8, 5, 0x52000)})}));
  ASSERT_TRUE(built) << built.error().message;
  // The first binding holds 4 bytes at host 64, so the second binding starts at 128 and places its
  // slices by file offset, at 136 and 128. Its flat data starts after the first binding's 4 bytes,
  // which gives 12 and 4. The output starts at 192, the next boundary past 144, and four transfers
  // give seven phases.
  EXPECT_EQ(built->inputs,
            (std::vector{transfer(kIn, 5, 0x50000, 64, 4), transfer(kIn, 5, 0x50040, 136, 8),
                         transfer(kIn, 6, 0x50020, 128, 8)}));
  EXPECT_EQ(built->outputs, (std::vector{transfer(kOut, 5, 0x52000, 192, 8)}));
  const auto& call = built->protocol.calls.at(0);
  EXPECT_EQ(call.phases, 7u);
  EXPECT_EQ(call.inputs, (std::vector{HostSlice{0, 64, 0, 4}, HostSlice{0, 136, 12, 8},
                                      HostSlice{0, 128, 4, 8}}));
  EXPECT_EQ(call.outputs, (std::vector{HostSlice{0, 192, 0, 8}}));
  EXPECT_EQ(built->protocol.attach_order, (std::vector<std::uint32_t>{1, 0}));
}

TEST(StaticHostLayout, RejectsBindingsThatCannotBeLaidOutOrPlanned) {
  // 2^32, the first value that no longer fits the 32-bit fields.
  constexpr std::uint64_t kBig = 0x1'0000'0000;
  struct Case {
    const char* name;
    std::vector<Binding> inputs;
    std::vector<Binding> outputs;
    std::string message;
  };
  // Host data starts at 64, so offset 0xFFFFFFF0 overflows the binding offset. 0xFFFFFFA0 becomes
  // 0xFFFFFFE0, whose 32-byte page end reaches 2^32. 0xFFFFEFC0 + 0xFF0 ends at 0xFFFFFFF0, so the
  // next 64-byte boundary overflows. The same wrapping tile range gives its own message for an
  // input but a packet error for an output.
  const Case cases[] = {
      {"input below the receive window",
       {binding({slice(0, 8, 5, 0x4F000)})},
       {},
       kHostPacketMessage},
      {"misaligned output", {}, {binding({slice(0, 8, 5, 0x52002)})}, kHostPacketMessage},
      {"tile beyond 16 bits",
       {binding({slice(0, 8, 0x10005, 0x50000)})},
       {},
       kIntegerConversionMessage},
      {"size beyond 32 bits",
       {binding({slice(0, kBig, 5, 0x50000)})},
       {},
       kIntegerConversionMessage},
      {"file offset beyond 32 bits",
       {binding({slice(kBig, 8, 5, 0x50000)})},
       {},
       kIntegerConversionMessage},
      {"binding offset",
       {binding({slice(0xFFFFFFF0, 8, 5, 0x50000)})},
       {},
       "host binding offset overflow"},
      {"host page end at 4 GiB",
       {binding({slice(0xFFFFFFA0, 32, 5, 0x50000)})},
       {},
       "host page offset overflow"},
      {"tile range",
       {binding({slice(0, 32, 5, 0xFFFFFFE0)})},
       {},
       "host transfer tile range overflow"},
      {"tile range of an output", {}, {binding({slice(0, 32, 5, 0xFFFFFFE0)})}, kHostPacketMessage},
      {"binding after one ending near 4 GiB",
       {binding({slice(0xFFFFEFC0, 0xFF0, 5, 0x50000)}), binding({slice(0, 8, 5, 0x50000)})},
       {},
       "host binding offset overflow"},
      {"no room for staging",
       {binding({slice(0, 8, 5, 0x60000)})},
       {},
       "no exchange-window range is available for host runtime data"},
  };
  for (const auto& c : cases) {
    std::vector<compiler::Allocation> allocations;
    // A home allocation covering 0x50000..0x54000 on tile 5 leaves no candidate for the staging
    // buffer.
    if (std::string_view(c.name) == "no room for staging") {
      allocations.push_back(allocation(compiler::AllocationKind::home(), 5, 0x50000, 0x4000));
    }
    const auto built = build_static_host_layout(host_graph(c.inputs, c.outputs, allocations));
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().message, c.message) << c.name;
  }
}

TEST(StaticHostLayout, BindingSizeAndFileCursors) {
  // The size is the sum of the slice sizes, whatever the slice order or file offsets.
  EXPECT_EQ(binding_size(binding({})), 0u);
  EXPECT_EQ(binding_size(binding({slice(8, 8, 5, 0), slice(0, 4, 5, 0)})), 16u);
  EXPECT_EQ(binding_size(binding({slice(std::numeric_limits<std::uint64_t>::max() - 4, 8, 5, 0)}))
                .error()
                .message,
            "host binding size overflow");

  // With the file cursor near the 64-bit maximum, the file range check fails even for a zero-byte
  // slice.
  std::uint32_t host_cursor = 64;
  std::uint64_t file_cursor = std::numeric_limits<std::uint64_t>::max() - 8;
  std::vector<StaticHostTransfer> transfers;
  std::vector<HostSlice> slices;
  const Binding empty_tail[] = {binding({slice(16, 0, 5, 0x50000)})};
  EXPECT_EQ(append_host_bindings(empty_tail, kIn, host_cursor, file_cursor, transfers, slices)
                .error()
                .message,
            "host binding file range overflow");
}

TEST(StaticHostLayout, HostSlicesFollowPages) {
  std::vector<HostSlice> slices;
  // Host offset 4000 leaves 96 bytes on page 0, a full page follows, and the last 8 bytes go to
  // page 2; file offsets advance with them: 10, 106, 4202.
  ASSERT_TRUE(append_host_slices(slices, 4000, 10, 4200));
  EXPECT_EQ(slices, (std::vector{HostSlice{0, 4000, 10, 96}, HostSlice{1, 0, 106, 4096},
                                 HostSlice{2, 0, 4202, 8}}));

  slices.clear();
  // File offset max - 3 plus 8 bytes passes the 64-bit maximum.
  EXPECT_EQ(append_host_slices(slices, 0, std::numeric_limits<std::uint64_t>::max() - 3, 8)
                .error()
                .message,
            "host file offset overflow");
}

TEST(StaticHostLayout, LowRuntimeRange) {
  // Only allocations on the given tiles block a candidate, so with no tiles 0x50180 is free. For
  // tile 5, the home range 0x50180..0x501C0 moves the result to 0x501C0, and the reserved range
  // then moves it to 0x501E0.
  const auto schedule =
      schedule_with({allocation(compiler::AllocationKind::home(), 5, 0x50180, 0x40)});
  const std::set<std::uint16_t> tile5{5};
  const std::pair<std::uint32_t, std::uint32_t> reserved[] = {{0x501C0, 0x501E0}};
  EXPECT_EQ(allocate_low_runtime_range(schedule, 0x20, {}, {}), 0x50180u);
  EXPECT_EQ(allocate_low_runtime_range(schedule, 0x20, tile5, {}), 0x501C0u);
  EXPECT_EQ(allocate_low_runtime_range(schedule, 0x20, tile5, reserved), 0x501E0u);
  // 0x50180 + 0x3E80 is 0x54000, the end of the range, so one more byte finds no room, and a size
  // of 0xFFFFFFFF overflows.
  EXPECT_EQ(allocate_low_runtime_range(schedule, 0x3E80, {}, {}), 0x50180u);
  EXPECT_EQ(allocate_low_runtime_range(schedule, 0x3E81, {}, {}).error().message,
            "no exchange-window range is available for host runtime data");
  EXPECT_EQ(allocate_low_runtime_range(schedule, 0xFFFFFFFF, {}, {}).error().message,
            "low runtime allocation overflow");

  // An allocation whose tile is outside the board blocks every candidate.
  const auto outside = schedule_with(
      {compiler::Allocation{compiler::AllocationKind::staging(0), {}, 1472, 0, 4, 0, 1}});
  EXPECT_EQ(allocate_low_runtime_range(outside, 0x20, {}, {}).error().message,
            "no exchange-window range is available for host runtime data");
}

TEST(StaticHostLayout, HostTransferPhaseCount) {
  // The count is 2n - 1 for n > 0 (3 gives 5), so 0x80000000 is the largest n whose count fits 32
  // bits.
  EXPECT_EQ(host_transfer_phase_count(0), 0u);
  EXPECT_EQ(host_transfer_phase_count(1), 1u);
  EXPECT_EQ(host_transfer_phase_count(3), 5u);
  EXPECT_EQ(host_transfer_phase_count(0x80000000), 0xFFFFFFFFu);
  EXPECT_EQ(host_transfer_phase_count(0x80000001).error().message, "host phase count overflow");
}

}  // namespace
}  // namespace kez::runtime

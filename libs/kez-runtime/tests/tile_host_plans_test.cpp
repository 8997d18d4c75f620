/*
 * Checks how one tile's host-phase plans are laid out in the plan region and then written. The
 * fixture `layout` gives each phase a program address, an optional packet copy and an optional
 * run-table address, plus the run-state and end addresses. `written_region` runs the writer over
 * that layout so the bytes can be compared word by word. Phases a tile takes no part in point at
 * one shared idle program, consecutive active input phases share one run table, and identical
 * phases share program and packet words. The last tests cover address overflow, target errors and
 * the writer's own checks against an edited layout.
 */
#include <gtest/gtest.h>

#include "host_layout_fixtures.hpp"
#include "kez/exchange/instructions.hpp"
#include "kez/runtime/plan_bytes.hpp"
#include "kez/runtime/static_host_layout.hpp"

namespace kez::runtime {
namespace {

using namespace host_layout_fixtures;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kReturn = 0x43A00000;
const Words kIdle = {0x40C00001, 0x41800001, 0x43A00000};
// Shared tail of the expected host programs below; it ends in kReturn.
const Words kEpilogue = {0x41800007, 0x19800640, 0x438080A0, kReturn};

// A two-word send from `address`, as the host programs encode it.
std::uint32_t send(std::uint32_t address) {
  // encode_send takes a word address, so the byte address is shifted right by 2.
  return exchange::encode_send(1, 3, address >> 2).value();
}

// Concatenates the parts in order; for example join({kIdle, {0, 0}}) gives the three idle words
// followed by two zeros.
Words join(std::initializer_list<Words> parts) {
  Words words;
  for (const auto& part : parts) {
    words.insert(words.end(), part.begin(), part.end());
  }
  return words;
}

// Tile 5 is its own xreq tile and xreq tile of target 7; tile 6 takes part
// in neither.
const StaticHostTransfer kStagedOnTile5 = transfer(kIn, 5, 0x50180, 64, 8, 0x60000);
const StaticHostTransfer kReadTile5 = transfer(kIn, 5, 0x50000, 64, 8);
const StaticHostTransfer kReadTile5Again = transfer(kIn, 5, 0x50020, 128, 8);
const StaticHostTransfer kWriteTile5 = transfer(kOut, 5, 0x52000, 192, 8);
const StaticHostTransfer kStagedOnTile7 = transfer(kIn, 7, 0x50180, 64, 8, 0x60000);

// The combined program of an 8-byte read on tile 5: the target's prefix, the
// xreq send, the header send.
const Words kCombinedRead5 = join({{0x19800605, 0x438080A0, 0x4180000F, 0x19800002, 0x438080A6,
                                    send(0x50000), send(0x50008), 0x41800000},
                                   kEpilogue});

TEST(TileHostPlans, StagedInputOnItsOwnXreqTile) {
  const StaticHostTransfer transfers[] = {kStagedOnTile5};
  // The program at 0x58010 is 12 words (48 bytes), so the packet words start at 0x58040. Its 4
  // packet words (16 bytes) put the run table at 0x58050. One 7-word descriptor (28 bytes) puts
  // the run state at 0x5806C, and its 2 words end the layout at 0x58074.
  const auto plans = layout(5, transfers, 1);
  EXPECT_EQ(plans.addresses, (Words{0x58010}));
  EXPECT_EQ(plans.packet_copies,
            (std::vector<std::optional<HostPacketCopy>>{HostPacketCopy{0x58040, 0x50000, 4}}));
  EXPECT_EQ(plans.run_tables, (std::vector<std::optional<std::uint32_t>>{0x58050}));
  EXPECT_EQ(plans.run_state, 0x5806Cu);
  EXPECT_EQ(plans.end, 0x58074u);

  const auto region = written_region(5, transfers, plans);
  // The 16 bytes below the program stay zero: no phase on tile 5 is inactive here, so nothing is
  // written at the start of the region.
  EXPECT_EQ(words_at(region, 0x58000, 4), (Words{0, 0, 0, 0}));
  EXPECT_EQ(words_at(region, 0x58010, 12), kCombinedRead5);
  EXPECT_EQ(words_at(region, 0x58040, 4), (Words{1, 0, 0xCC02820C, 0x80000102}));
  // One 7-word descriptor: the program address, the three words taken from the staged transfer,
  // then 0x50000 with the packet copy's address and word count.
  EXPECT_EQ(words_at(region, 0x58050, 7),
            (Words{0x58010, 0x60000, 0x50180, 2, 0x50000, 0x58040, 4}));
  EXPECT_EQ(words_at(region, 0x5806C, 2), (Words{0, 0}));
}

TEST(TileHostPlans, UninvolvedTileRunsTheSharedIdleProgram) {
  const StaticHostTransfer one[] = {kStagedOnTile5};
  // Tile 6 is idle, so its phase points at the idle program at the start of the region, with no
  // packet copy or run table. The run state follows the idle program's 12 bytes, at 0x5800C.
  const auto single = layout(6, one, 1);
  EXPECT_EQ(single.addresses, (Words{0x58000}));
  EXPECT_EQ(single.packet_copies, (std::vector<std::optional<HostPacketCopy>>{std::nullopt}));
  EXPECT_EQ(single.run_tables, (std::vector<std::optional<std::uint32_t>>{std::nullopt}));
  EXPECT_EQ(single.run_state, 0x5800Cu);
  EXPECT_EQ(single.end, 0x58014u);
  EXPECT_EQ(words_at(written_region(6, one, single), 0x58000, 5), join({kIdle, {0, 0}}));

  // Several phases share one idle program, placed after an unaligned plan end.
  const StaticHostTransfer three[] = {kReadTile5, kReadTile5Again, kWriteTile5};
  // 0x58024 is rounded up to 0x58028 before the idle program is placed, and the program's 12 bytes
  // put the run state at 0x58034.
  const auto shared = layout(6, three, 2, 0x58024);
  EXPECT_EQ(shared.addresses, (Words{0x58028, 0x58028, 0x58028}));
  EXPECT_EQ(shared.run_state, 0x58034u);
  EXPECT_EQ(shared.end, 0x5803Cu);
  // The leading zero is the gap left by that rounding.
  EXPECT_EQ(words_at(written_region(6, three, shared), 0x58024, 6), join({{0}, kIdle, {0, 0}}));
}

TEST(TileHostPlans, XreqOnlyAndTargetOnlyRoles) {
  const StaticHostTransfer transfers[] = {kStagedOnTile7};

  // Tile 5 only issues the request here, so its program stops after the single xreq send and its
  // packet copy holds 2 words instead of 4.
  const auto xreq = layout(5, transfers, 1);
  EXPECT_EQ(xreq.addresses, (Words{0x58010}));
  EXPECT_EQ(xreq.packet_copies[0], (HostPacketCopy{0x58030, 0x50000, 2}));
  EXPECT_EQ(xreq.run_tables[0], 0x58038u);
  EXPECT_EQ(xreq.end, 0x5805Cu);
  const auto xreq_region = written_region(5, transfers, xreq);
  EXPECT_EQ(words_at(xreq_region, 0x58010, 8),
            join({{0x19800605, 0x438080A0, 0x4180000F, send(0x50000)}, kEpilogue}));
  EXPECT_EQ(words_at(xreq_region, 0x58030, 2), (Words{2, 0}));
  // Only the target copies staged data into place.
  EXPECT_EQ(words_at(xreq_region, 0x58038, 7), (Words{0x58010, 0, 0, 0, 0x50000, 0x58030, 2}));

  // Tile 7's program sends from 0x50008, and its descriptor carries the staged transfer's words
  // that the xreq-only tile leaves zero.
  const auto target = layout(7, transfers, 1);
  EXPECT_EQ(target.addresses, (Words{0x58010}));
  EXPECT_EQ(target.packet_copies[0], (HostPacketCopy{0x5803C, 0x50008, 2}));
  EXPECT_EQ(target.run_tables[0], 0x58044u);
  EXPECT_EQ(target.end, 0x58068u);
  const auto target_region = written_region(7, transfers, target);
  EXPECT_EQ(
      words_at(target_region, 0x58010, 11),
      join({{0x19800605, 0x438080A0, 0x41800007, 0x19800002, 0x438080A6, send(0x50008), 0x41800000},
            kEpilogue}));
  EXPECT_EQ(words_at(target_region, 0x5803C, 2), (Words{0xCC03820C, 0x80000102}));
  EXPECT_EQ(words_at(target_region, 0x58044, 7),
            (Words{0x58010, 0x60000, 0x50180, 2, 0x50008, 0x5803C, 2}));

  EXPECT_TRUE(host_phase_is_active(5, kStagedOnTile7));
  EXPECT_TRUE(host_phase_is_active(7, kStagedOnTile7));
  EXPECT_FALSE(host_phase_is_active(6, kStagedOnTile7));
  // Even the transfer's own tile is not active when that tile index is 4096.
  EXPECT_FALSE(host_phase_is_active(4096, transfer(kIn, 4096, 0x50000, 0, 8)));
}

TEST(TileHostPlans, RunTablesStopAtTheEndOfTheInputPhases) {
  // Both reads share one program (they differ only in their headers); the
  // write is a program of its own, closed by a zero-byte read of 0x50160.
  const StaticHostTransfer transfers[] = {kReadTile5, kReadTile5Again, kWriteTile5};
  // With 2 input phases the run stops before the write. The two read descriptors fill the 14-word
  // table at 0x580B4, ending at 0x580EC, and the write starts a table of its own there, which
  // leaves the run state at 0x58108.
  const auto plans = layout(5, transfers, 2);
  // The write's program at 0x58060 is 15 words, so its 6 packet words start at 0x5809C and the
  // first run table starts at 0x580B4.
  EXPECT_EQ(plans.addresses, (Words{0x58010, 0x58010, 0x58060}));
  EXPECT_EQ(plans.packet_copies,
            (std::vector<std::optional<HostPacketCopy>>{HostPacketCopy{0x58040, 0x50000, 4},
                                                        HostPacketCopy{0x58050, 0x50000, 4},
                                                        HostPacketCopy{0x5809C, 0x50000, 6}}));
  EXPECT_EQ(plans.run_tables,
            (std::vector<std::optional<std::uint32_t>>{0x580B4, std::nullopt, 0x580EC}));
  EXPECT_EQ(plans.run_state, 0x58108u);
  EXPECT_EQ(plans.end, 0x58110u);

  const auto region = written_region(5, transfers, plans);
  EXPECT_EQ(words_at(region, 0x58040, 8),
            (Words{1, 0, 0xCC028200, 0x80000102, 1, 0, 0xCC028201, 0x80000202}));
  EXPECT_EQ(words_at(region, 0x5809C, 6),
            (Words{1, 0, 0x80028000, 0x80000302, 0xCC02820B, 0x80000000}));
  EXPECT_EQ(words_at(region, 0x580B4, 14), (Words{0x58010, 0, 0, 0, 0x50000, 0x58040, 4,  //
                                                  0x58010, 0, 0, 0, 0x50000, 0x58050, 4}));
  EXPECT_EQ(words_at(region, 0x580EC, 7), (Words{0x58060, 0, 0, 0, 0x50000, 0x5809C, 6}));

  // Counted as inputs, the same three phases form a single run.
  const auto one_run = layout(5, transfers, 3);
  EXPECT_EQ(one_run.run_tables,
            (std::vector<std::optional<std::uint32_t>>{0x580B4, std::nullopt, std::nullopt}));
  EXPECT_EQ(one_run.run_state, 0x58108u);
  EXPECT_EQ(words_at(written_region(5, transfers, one_run), 0x580EC, 7),
            (Words{0x58060, 0, 0, 0, 0x50000, 0x5809C, 6}));
}

TEST(TileHostPlans, InactivePhaseSplitsARun) {
  const StaticHostTransfer transfers[] = {kReadTile5, transfer(kIn, 9, 0x50000, 64, 8),
                                          kReadTile5Again};
  // The middle phase is on tile 9, so tile 5 gets the idle program for it. The reads on either
  // side fall into two runs of one descriptor each, 28 bytes apart.
  const auto plans = layout(5, transfers, 3);
  EXPECT_EQ(plans.addresses, (Words{0x58010, 0x58000, 0x58010}));
  EXPECT_EQ(plans.run_tables,
            (std::vector<std::optional<std::uint32_t>>{0x58060, std::nullopt, 0x5807C}));
  const auto region = written_region(5, transfers, plans);
  // The idle program is written although the tile is active elsewhere.
  EXPECT_EQ(words_at(region, 0x58000, 3), kIdle);
  // Two one-descriptor tables, back to back.
  EXPECT_EQ(words_at(region, 0x58060, 14), (Words{0x58010, 0, 0, 0, 0x50000, 0x58040, 4,  //
                                                  0x58010, 0, 0, 0, 0x50000, 0x58050, 4}));
}

TEST(TileHostPlans, IdenticalPhasesShareProgramAndPacketWords) {
  const StaticHostTransfer transfers[] = {kReadTile5, kReadTile5};
  // The packet words are shared at 0x58040, yet each phase keeps its own descriptor. The table at
  // 0x58050 holds two descriptors, so the run state is at 0x58050 + 56 = 0x58088.
  const auto plans = layout(5, transfers, 2);
  EXPECT_EQ(plans.addresses, (Words{0x58010, 0x58010}));
  EXPECT_EQ(plans.packet_copies[0], plans.packet_copies[1]);
  EXPECT_EQ(plans.packet_copies[0], (HostPacketCopy{0x58040, 0x50000, 4}));
  EXPECT_EQ(plans.run_tables, (std::vector<std::optional<std::uint32_t>>{0x58050, std::nullopt}));
  EXPECT_EQ(plans.run_state, 0x58088u);
}

TEST(TileHostPlans, AddressOverflowsNameWhatWasBeingPlaced) {
  // Tile 5's read: a 48-byte program and 16 bytes of packet words.
  const StaticHostTransfer one[] = {kReadTile5};
  struct Case {
    std::uint32_t plan_end;
    std::span<const StaticHostTransfer> transfers;
    const char* message;
  };
  // The passing case after the loop traces the steps. 0xFFFFFF74 rounds up to 0xFFFFFF78, and the
  // 12-byte idle slot plus another rounding put the program at 0xFFFFFF88. The packet words follow
  // at 0xFFFFFFB8, the descriptor at 0xFFFFFFC8 and the run state at 0xFFFFFFE4, ending at
  // 0xFFFFFFEC. Each failing plan_end pushes one of these steps past 0xFFFFFFFF, and the message
  // names that step. With no transfers only the 8-byte run state is placed, so 0xFFFFFFF8 already
  // overflows.
  const Case cases[] = {
      {0xFFFFFFFA, one, "static host plan address overflow"},
      {0xFFFFFFF0, one, "static host plan address overflow"},
      {0xFFFFFFB8, one, "static host packet address overflow"},
      {0xFFFFFFA8, one, "static host run descriptor address overflow"},
      {0xFFFFFF8C, one, "static host run state address overflow"},
      {0xFFFFFFF9, {}, "static host run state address overflow"},
      {0xFFFFFFF8, {}, "static host run state address overflow"},
  };
  for (const auto& c : cases) {
    const auto plans = layout_tile_host_plans(5, c.plan_end, c.transfers, c.transfers.size());
    ASSERT_FALSE(plans) << std::hex << c.plan_end;
    EXPECT_EQ(plans.error().message, c.message) << std::hex << c.plan_end;
  }
  EXPECT_EQ(layout_tile_host_plans(5, 0xFFFFFF74, one, 1)->end, 0xFFFFFFECu);
}

TEST(TileHostPlans, TargetErrorsReachEveryTile) {
  // Tile 9's transfer from 0x4F000 makes host_phase_instructions fail with HostPacket even when
  // asked for tile 6, which takes no part in it.
  const auto bad = transfer(kIn, 9, 0x4F000, 64, 8);
  EXPECT_TRUE(
      host_phase_instructions(6, bad, 0x50000).error().is<exchange::ExchangeError::HostPacket>());
  const StaticHostTransfer transfers[] = {bad};
  const auto plans = layout(6, transfers, 1);
  // Layout still succeeds here. The error only surfaces when the writer builds the instructions,
  // and it keeps the exchange error as its cause.
  std::vector<std::uint8_t> region(plans.end - kPlanRegionBase);
  const auto written = write_static_host_plans(
      6, {transfers, plans.addresses, plans.packet_copies, plans.run_tables}, region);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, kHostPacketMessage);
  EXPECT_EQ(written.error().cause,
            Cause{exchange::ExchangeError{exchange::ExchangeError::HostPacket{}}});
}

TEST(TileHostPlans, WriterRejectsALayoutItDisagreesWith) {
  const StaticHostTransfer transfers[] = {kStagedOnTile5};
  const auto plans = layout(5, transfers, 1);
  // Writes the given layout into a zeroed region of the given size and returns the writer's
  // message, or "ok".
  const auto write = [&](const TileHostPlans& edited, std::size_t region_bytes) {
    std::vector<std::uint8_t> region(region_bytes);
    const auto written = write_static_host_plans(
        5, {transfers, edited.addresses, edited.packet_copies, edited.run_tables}, region);
    return written ? std::string("ok") : written.error().message;
  };
  const std::size_t size = plans.end - kPlanRegionBase;
  EXPECT_EQ(write(plans, size), "ok");
  // Being 9 bytes short is enough for the writer to refuse the region.
  EXPECT_EQ(write(plans, size - 9), "static plan exceeds reserved plan region");

  auto no_copy = plans;
  no_copy.packet_copies[0].reset();
  EXPECT_EQ(write(no_copy, size), "active host phase has no packet copy");

  auto resized = plans;
  resized.packet_copies[0]->words = 3;
  EXPECT_EQ(write(resized, size), "host packet copy size changed after layout");

  auto below = plans;
  below.addresses[0] = 0x57FF0;
  EXPECT_EQ(write(below, size), "static plan address precedes plan region");

  auto short_tables = plans;
  // Every phase needs an entry in run_tables, even an empty one, so clearing the vector fails the
  // coverage check.
  short_tables.run_tables.clear();
  EXPECT_EQ(write(short_tables, size), "static host plans do not cover every host phase");
}

}  // namespace
}  // namespace kez::runtime

/*
 * Exercises package_graph and package_graph_with_layout. Both turn an ExecutableGraph and the
 * device kernel objects into a package::Application of per-tile images, blobs, bindings and host
 * exchange data; the second also returns the address layout it chose. Fixtures build 1472-tile
 * board graphs, optionally with pre-lowered per-tile exchange programs. Tests read little-endian
 * words back from segment blobs to check plan regions, programs and the immediates patched into
 * the linked support image. A parameterised suite checks the message, kind and lower cause of each
 * rejected graph. Other tests cover launch packing, program span limits, host input run tables,
 * patch symbols and link failures.
 */
#include "kez/runtime/package_graph.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "device_kernels.hpp"
#include "kez/base/hex.hpp"
#include "kez/elf/link.hpp"
#include "kez/exchange/instructions.hpp"
#include "kez/exchange/topology.hpp"

namespace kez::runtime {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::TensorId;
using ::testing::ElementsAre;

// The whole K910 board; a schedule with fewer tiles is rejected, as the tile_count failure case
// shows.
constexpr std::uint16_t kTiles = 1472;
// The exchange row given to every tile in every launch by idle_programs; tests compare plan-region
// words against it.
const std::vector<std::uint32_t> kIdleRow = {0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

// A home allocation lives from 0 with no end, and its size defaults to one word.
Allocation home(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                std::uint32_t size = 4) {
  return Allocation{AllocationKind::home(),      TensorId{tensor}, tile, address, size, 0,
                    compiler::kUnboundedLifetime};
}

Allocation staging(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                   std::uint32_t size = 4) {
  // Staging allocations here live only from 0 to 1, unlike home ones.
  return Allocation{AllocationKind::staging(0), TensorId{tensor}, tile, address, size, 0, 1};
}

// One add_u32 command on the given tile, with tensor 0 in every tensor slot; overlong_program
// counts each one as 16 bytes of program.
compiler::KernelCommand add(std::uint16_t tile) {
  return compiler::KernelCommand{tile, {TensorId{0}, TensorId{0}},     TensorId{0},
                                 {},   {"add_u32", {1}, "test", 4, 1}, {}};
}

// An otherwise empty graph whose schedule covers all kTiles tiles.
ExecutableGraph board_graph() {
  ExecutableGraph graph;
  graph.schedule.tile_count = kTiles;
  return graph;
}

// Every tile with one exchange step per row list entry; `rows[k]` is the
// row of tile `tile` in launch k when `tile` is the given one, else idle.
std::vector<LoweredTileProgram> idle_programs(std::size_t launches) {
  std::vector<LoweredTileProgram> programs;
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    LoweredTileProgram program{tile, {}};
    for (std::size_t k = 0; k < launches; ++k) {
      // Launch k, with 0 in the next field and the idle row. Tests that need an active row edit
      // the step afterwards, as LaunchesArePackedInOrderAtEightByteSlots does.
      program.steps.push_back({LoweredTileStep::Exchange{k, 0, kIdleRow}});
    }
    programs.push_back(std::move(program));
  }
  return programs;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  // Uses bounds-checked at(), so an offset past the end of the blob throws std::out_of_range
  // instead of reading stray memory.
  return static_cast<std::uint32_t>(bytes.at(offset)) |
         static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8U |
         static_cast<std::uint32_t>(bytes.at(offset + 2)) << 16U |
         static_cast<std::uint32_t>(bytes.at(offset + 3)) << 24U;
}

const std::vector<std::uint8_t>& bytes_of(const package::Application& app,
                                          const package::Segment& segment) {
  // Segments refer to blobs by index, which lets several tiles share one blob.
  return app.blobs.at(segment.blob).bytes;
}

const package::TileImage& image_of(const package::Application& app, std::uint16_t logical) {
  // Application tiles are keyed by physical number, so the logical index is mapped through the
  // K910 table first; a missing tile fails the test.
  const auto physical = exchange::k910_logical_to_physical(logical);
  const auto found = std::find_if(app.tiles.begin(), app.tiles.end(),
                                  [&](const auto& tile) { return tile.physical_tile == physical; });
  EXPECT_NE(found, app.tiles.end());
  return *found;
}

class PackageGraph : public testing::WithDeviceKernels<> {
 protected:
  // Returns the application together with the chosen layout. When lowered programs are given, they
  // are used as the per-tile programs.
  static tl::expected<PackagedGraph, Error> package(
      const ExecutableGraph& graph,
      std::optional<std::vector<LoweredTileProgram>> lowered = std::nullopt) {
    return package_graph_with_layout(graph, objects_, std::move(lowered));
  }

  // The runtime linked as the pipeline links it for graphs without compute.
  static elf::LinkedImage runtime_image() {
    // Links at kSupportImageBase with kEntrySymbol and the four static runtime routines. The
    // support segment is checked byte for byte against this image, so its symbol offsets locate
    // the patch sites.
    elf::LinkOptions options{kSupportImageBase,
                             std::string(kEntrySymbol),
                             {"kez_stack_static_complete", "kez_stack_static_host_run",
                              "kez_stack_static_repeat_call", "kez_stack_static_worker_barrier"},
                             {}};
    auto image = elf::link(objects_, options);
    EXPECT_TRUE(image) << image.error().message();
    return *image;
  }

  static std::uint32_t patched(const package::Application& app, const package::TileImage& tile,
                               const elf::LinkedImage& image, const std::string& symbol) {
    // The symbol address minus the image base gives the byte offset into the support segment,
    // which holds the linked image.
    const auto offset = image.symbols.at(symbol) - image.base;
    // Keeps only the low 20 bits, the part package_graph overwrites with a per-tile constant; the
    // first test checks that the upper 12 bits stay as linked.
    return u32_at(bytes_of(app, tile.segments.at(0)), offset) & 0xFFFFFU;
  }
};

TEST_F(PackageGraph, WithoutExchangesTheRuntimeRegionEndsAt0x58184) {
  const auto packaged = package(board_graph());
  ASSERT_TRUE(packaged) << packaged.error().message;
  const auto& app = packaged->application;
  const auto& layout = packaged->layout;
  const auto image = runtime_image();

  // With no launches there are no plans, so plan_end stays at the region start and the 8 bytes
  // that follow plan_end make up the whole plan segment.
  EXPECT_EQ(layout.plan_end, 0x58000U);
  EXPECT_TRUE(layout.plan_addresses.empty());
  EXPECT_EQ(layout.completion_address, 0x58180U);
  EXPECT_EQ(layout.image_bytes, image.bytes.size());
  // The program follows the support image at the next 8-byte boundary. For example, an image of
  // 0x1234 bytes gives (0x4C010 + 0x1234 + 7) & ~7 = 0x4D248.
  EXPECT_EQ(layout.program_base, (0x4C010U + layout.image_bytes + 7U) & ~7U);

  ASSERT_EQ(app.tiles.size(), kTiles);
  EXPECT_TRUE(std::is_sorted(app.tiles.begin(), app.tiles.end(), [](const auto& a, const auto& b) {
    return a.physical_tile < b.physical_tile;
  }));
  for (const auto& tile : app.tiles) {
    EXPECT_EQ(tile.entry_point, 0x4C010U);
    EXPECT_EQ(tile.command_address, 0U);
    EXPECT_EQ(tile.diagnostic_address, 0x58180U);
    ASSERT_EQ(tile.segments.size(), 3U);
    EXPECT_EQ(tile.segments[0].address, 0x4C010U);
    EXPECT_EQ(tile.segments[1].address, layout.program_base);
    // The plan segment is exactly the 8 bytes after an empty plan area, the same words that sit at
    // offset 0x24 when there is one launch.
    EXPECT_EQ(tile.segments[2], (package::Segment{tile.segments[2].blob, 0, 0x58000, 8, 8, 5}));
    for (const auto& segment : tile.segments) {
      EXPECT_GE(segment.address, tile.segments[0].address);
      EXPECT_EQ(segment.flags, 5U);
    }
  }

  // Per-tile constants land in the four setzi immediates and nowhere else.
  const auto& tile5 = image_of(app, 5);
  // Each patch site holds this tile's value. The worker base at 0x58008 lies just past the 8-byte
  // plan segment, and the completion word is at 0x58180, which ends the runtime region at 0x58184.
  EXPECT_EQ(patched(app, tile5, image, "kez_stack_static_program_address"), layout.program_base);
  EXPECT_EQ(patched(app, tile5, image, "kez_stack_static_worker_sync_context_base"), 40U);
  EXPECT_EQ(patched(app, tile5, image, "kez_stack_static_worker_base"), 0x58008U);
  EXPECT_EQ(patched(app, tile5, image, "kez_stack_static_completion_address"), 0x58180U);
  const auto& support = bytes_of(app, tile5.segments[0]);
  ASSERT_EQ(support.size(), image.bytes.size());
  // Counts the words that differ from the linked image. Only the four patched immediates may
  // change, and in every word the upper 12 bits must match.
  std::size_t differing_words = 0;
  for (std::size_t offset = 0; offset + 4 <= support.size(); offset += 4) {
    const auto ours = u32_at(support, offset);
    const auto linked = u32_at(image.bytes, offset);
    differing_words += ours != linked ? 1 : 0;
    EXPECT_EQ(ours & 0xFFF00000U, linked & 0xFFF00000U);
  }
  EXPECT_LE(differing_words, 4U);

  // Support copies differ by tile number; programs and plan regions are shared.
  EXPECT_EQ(app.blobs.size(), kTiles + 2U);

  const auto physical0 = exchange::k910_logical_to_physical(0);
  ASSERT_EQ(app.outputs.size(), 1U);
  // Even with no graph outputs, the package reports the completion word, read from logical tile 0
  // at 0x58180.
  EXPECT_EQ(app.outputs[0],
            (package::Binding{"runtime-completion", "u32", {1}, {{0, 4, physical0, 0x58180}}}));
  EXPECT_EQ(layout.completion_physical_tile, physical0);
  ASSERT_EQ(app.entry_points.size(), 1U);
  EXPECT_EQ(app.entry_points[0], (package::EntryPoint{"graph", 0, 1}));
  EXPECT_EQ(app.host_exchange, package::HostExchange{});
  EXPECT_EQ(app.compiler_version, "0.1.0");

  // The plain entry point must build exactly the application that the layout-returning variant
  // builds.
  const auto plain = package_graph(board_graph(), objects_);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(*plain, app);
}

TEST_F(PackageGraph, OneNineWordLaunchMovesTheWorkerArea) {
  const auto packaged = package(board_graph(), idle_programs(1));
  ASSERT_TRUE(packaged) << packaged.error().message;
  const auto& app = packaged->application;
  EXPECT_THAT(packaged->layout.plan_addresses, ElementsAre(0x58000U));
  // The nine-word row fills 0x58000..0x58024. Eight bytes of state follow, up to 0x5802C, and the
  // worker base rounds that up to 0x58030.
  EXPECT_EQ(packaged->layout.plan_end, 0x58024U);
  EXPECT_EQ(packaged->layout.completion_address, 0x58180U);

  const auto& tile = image_of(app, 9);
  ASSERT_EQ(tile.segments.size(), 3U);
  const auto& region = bytes_of(app, tile.segments[2]);
  // 0x24 bytes of row plus the 8 trailing bytes.
  ASSERT_EQ(region.size(), 0x2CU);
  for (std::size_t i = 0; i < kIdleRow.size(); ++i) {
    EXPECT_EQ(u32_at(region, 4 * i), kIdleRow[i]);
  }
  EXPECT_EQ(u32_at(region, 0x24), 0U);  // the host-run state
  EXPECT_EQ(patched(app, tile, runtime_image(), "kez_stack_static_worker_base"), 0x58030U);
}

TEST_F(PackageGraph, LaunchesArePackedInOrderAtEightByteSlots) {
  auto programs = idle_programs(2);
  // Tile 3 takes part in launch 1 with a ten-word row.
  auto& row = std::get<LoweredTileStep::Exchange>(programs[3].steps[1].kind).row;
  // A ten-word row makes launch 1's slot 40 bytes. Launch 0 takes 36 bytes, ending at 0x58024, so
  // launch 1 starts at 0x58028 and ends at 0x58050.
  row = {0x41800003, 1, 2, 3, 4, 5, 6, 7, 8, 0x43A00000};
  const auto packaged = package(board_graph(), programs);
  ASSERT_TRUE(packaged) << packaged.error().message;
  const auto& app = packaged->application;
  EXPECT_THAT(packaged->layout.plan_addresses, ElementsAre(0x58000U, 0x58028U));
  EXPECT_EQ(packaged->layout.plan_end, 0x58050U);
  EXPECT_EQ(packaged->layout.completion_address, 0x581C0U);

  const auto& active = bytes_of(app, image_of(app, 3).segments[2]);
  const auto& idle = bytes_of(app, image_of(app, 4).segments[2]);
  // Both regions are 0x50 plan bytes plus the trailing 8, because each launch has one address for
  // all tiles whatever row a tile runs.
  ASSERT_EQ(active.size(), 0x58U);
  ASSERT_EQ(idle.size(), 0x58U);
  for (std::size_t i = 0; i < row.size(); ++i) {
    EXPECT_EQ(u32_at(active, 0x28 + 4 * i), row[i]);
  }
  EXPECT_EQ(u32_at(idle, 0x28), kIdleRow[0]);
  // 0x4C is 0x28 + 36, the tenth word of the idle tile's launch-1 slot, just past its nine-word
  // row.
  EXPECT_EQ(u32_at(idle, 0x4C), 0U);  // after a shorter row the slot stays zero
  // Only the active tile's program runs the worker set-up and the barrier.
  EXPECT_GT(image_of(app, 3).segments[1].file_size, image_of(app, 4).segments[1].file_size);
}

TEST(PackedAddresses, PlacesAlignedSlotsAndRejectsOverflow) {
  const std::vector<std::size_t> two = {36, 40};
  // A 36-byte slot at 0x58000 ends at 0x58024; the next slot rounds up to 0x58028 and its 40 bytes
  // end at 0x58050.
  EXPECT_EQ(packed_addresses(0x58000, two, 8), (PackedAddresses{{0x58000, 0x58028}, 0x58050}));
  EXPECT_EQ(packed_addresses(0x58000, {}, 8), (PackedAddresses{{}, 0x58000}));
  const std::vector<std::size_t> unaligned_end = {3};
  // Only slot starts are aligned: 0x58001 rounds up to 0x58008, but the end 0x5800B is left
  // unaligned.
  EXPECT_EQ(packed_addresses(0x58001, unaligned_end, 8), (PackedAddresses{{0x58008}, 0x5800B}));

  const std::vector<std::size_t> to_top = {8};
  // 0xFFFFFFF0 + 8 still fits in 32 bits.
  EXPECT_EQ(packed_addresses(0xFFFFFFF0, to_top, 8).value().end, 0xFFFFFFF8U);
  const std::vector<std::size_t> past_top = {16};
  // 0xFFFFFFF0 + 16 reaches 2^32, which no longer fits in a 32-bit address.
  EXPECT_EQ(packed_addresses(0xFFFFFFF0, past_top, 8).error().message,
            "packed runtime region overflow");
  const std::vector<std::size_t> empty_slot = {0};
  // Aligning 0xFFFFFFF9 up to 8 already reaches 2^32, so even an empty slot overflows.
  EXPECT_EQ(packed_addresses(0xFFFFFFF9, empty_slot, 8).error().message,
            "packed runtime region overflow");
  const std::vector<std::size_t> huge = {std::size_t{1} << 33};
  // A size of 2^33 fails its narrowing to 32 bits, and that error reaches the caller unchanged.
  EXPECT_EQ(packed_addresses(0x58000, huge, 8).error().message,
            "out of range integral type conversion attempted");
}

struct Failure {
  // Also serves as the generated test name through the lambda passed to INSTANTIATE_TEST_SUITE_P.
  std::string name;
  ExecutableGraph graph;
  Error::Kind kind;
  std::string message;
  // The lower error kept with the message; none for the runtime's own checks.
  std::optional<Cause> cause = std::nullopt;
};

// Shown only when the cause comparison fails; each alternative of Cause must be formattable by
// fmt.
std::string cause_text(const std::optional<Cause>& cause) {
  return cause ? std::visit([](const auto& lower) { return fmt::format("{}", lower); }, *cause)
               : "no cause";
}

class PackageGraphFailure : public PackageGraph, public ::testing::WithParamInterface<Failure> {};

TEST_P(PackageGraphFailure, ReportsTheMessage) {
  const auto packaged = package(GetParam().graph);
  ASSERT_FALSE(packaged);
  EXPECT_EQ(packaged.error().message, GetParam().message);
  EXPECT_EQ(packaged.error().cause, GetParam().cause) << cause_text(packaged.error().cause);
  // The kind is compared as well, so a right message with the wrong category still fails.
  EXPECT_EQ(packaged.error().kind(), GetParam().kind) << packaged.error().kind_name();
}

ExecutableGraph with_allocation(Allocation allocation) {
  auto graph = board_graph();
  graph.schedule.allocations.push_back(allocation);
  return graph;
}

// A tile sending to itself.
ExecutableGraph unlowerable_exchange() {
  auto graph = board_graph();
  graph.schedule.phases.push_back(
      compiler::Phase{compiler::Phase::Exchange{{{TensorId{0}, 4, 5, 5}}}});
  return graph;
}

ExecutableGraph short_board() {
  auto graph = board_graph();
  graph.schedule.tile_count = kTiles - 1;
  // Would fail the lowering; the board check comes first.
  graph.schedule.phases.push_back(
      compiler::Phase{compiler::Phase::Exchange{{{TensorId{0}, 4, 5000, 0}}}});
  return graph;
}

// An output without slices does not fix the completion tile. The later output, which has a slice,
// names tile 0xFFFF, outside the schedule.
ExecutableGraph foreign_completion_tile() {
  auto graph = board_graph();
  graph.outputs.push_back({"out", "u32", {1}, {}});
  graph.outputs.push_back({"later", "u32", {1}, {{0, 4, 0xFFFF, 0x60000}}});
  return graph;
}

ExecutableGraph conflicting_initializers() {
  auto graph = with_allocation(home(0, 5, 0x60000, 16));
  // The first buffer's second word (2) and the second buffer (3) both cover 0x60004 with different
  // values.
  graph.initial_buffers = {{5, 0x60000, {1, 2}}, {5, 0x60004, {3}}};
  return graph;
}

ExecutableGraph reserved_output_name() {
  auto graph = board_graph();
  // Takes the name package_graph uses for its own completion output, so the package check sees a
  // duplicate binding.
  graph.outputs.push_back({"runtime-completion", "u32", {1}, {{0, 4, 0, 0x60000}}});
  return graph;
}

ExecutableGraph overlong_program() {
  auto graph = board_graph();
  graph.schedule.allocations.push_back(home(0, 0, 0x60000));
  compiler::Phase::Compute compute{compiler::OpId{0}, {}};
  // 1100 commands at 16 bytes each give 17600 bytes, more than the 0x3FF0 bytes between 0x4C010
  // and 0x50000, even before the support image takes its share.
  compute.commands.assign(1100, add(0));  // 16 bytes each
  graph.schedule.phases.push_back(compiler::Phase{compute});
  return graph;
}

ExecutableGraph host_output_at(std::uint32_t address) {
  auto graph = board_graph();
  // An eight-byte output on physical tile 5; callers pass 0x60002, which is not on a four-byte
  // boundary.
  graph.host_outputs.push_back({"out", "u32", {2}, {{0, 8, 5, address}}});
  return graph;
}

// A staged input whose tile keeps the whole receive window above 0x50180.
ExecutableGraph staged_input_without_room() {
  // Tile 0's tensor covers 0x50180 up to 0x54000.
  auto graph = with_allocation(home(9, 0, 0x50180, 0x54000 - 0x50180));
  graph.host_inputs.push_back(
      {"in", "u32", {2}, {{0, 8, exchange::k910_logical_to_physical(0), 0x60000}}});
  return graph;
}

// Cases with no Cause come from the runtime's own checks; the others also carry the lower error
// they wrap.
INSTANTIATE_TEST_SUITE_P(
    Messages, PackageGraphFailure,
    ::testing::Values(
        Failure{"tile_count", short_board(), Error::Input{},
                "the direct K910 runtime requires a schedule for every discovered tile"},
        Failure{"runtime_region", with_allocation(home(7, 3, 0x58100, 0x100)), Error::Layout{},
                "static runtime 0x58000..0x58184 overlaps tensor 7 on tile 3 at 0x58100..0x58200"},
        Failure{"support_image", with_allocation(staging(1, 0, 0x4C000, 0x20)), Error::Layout{},
                "static runtime 0x58000..0x58184 overlaps tensor 1 on tile 0 at 0x4c000..0x4c020"},
        Failure{"allocation_overflow", with_allocation(home(1, 0, 0xFFFFFFF0, 0x20)),
                Error::Layout{}, "allocation address overflow"},
        Failure{"allocation_tile", with_allocation(home(4, kTiles, 0x60000)), Error::Input{},
                "allocation of tensor 4 names tile 1472 outside the schedule"},
        Failure{"completion_tile", foreign_completion_tile(), Error::Input{},
                "diagnostic completion tile is outside the schedule"},
        Failure{"conflicting_initializers", conflicting_initializers(), Error::Layout{},
                "conflicting initializers on tile 5"},
        Failure{"lowering", unlowerable_exchange(), Error::Input{},
                "invalid graph: invalid exchange transfer",
                Cause{compiler::CompileError::graph("invalid exchange transfer")}},
        Failure{
            "reserved_output_name", reserved_output_name(), Error::Layout{},
            "invalid package: empty or duplicate binding runtime-completion",
            Cause{package::PackageError::invalid("empty or duplicate binding runtime-completion")}},
        Failure{"host_output_off_the_word_grid", host_output_at(0x60002), Error::CodeGeneration{},
                "host exchange address or length is not encodable",
                Cause{exchange::ExchangeError{exchange::ExchangeError::HostPacket{}}}},
        Failure{"no_staging_buffer", staged_input_without_room(), Error::Layout{},
                "no exchange-window range is available for host runtime data"}),
    [](const ::testing::TestParamInfo<Failure>& info_) { return info_.param.name; });

TEST_F(PackageGraph, ProgramsMustEndWithinTheExecutableSpan) {
  const auto packaged = package(overlong_program());
  ASSERT_FALSE(packaged);
  // The regex leaves the program bounds open because they depend on the linked image size; only
  // the 0x4c start and the 0x5 prefix of the end are fixed.
  EXPECT_THAT(packaged.error().message,
              ::testing::MatchesRegex("generated tile program 0x4c[0-9a-f]+\\.\\.0x5[0-9a-f]+ "
                                      "exceeds the executable span ending at 0x50000"));
}

TEST_F(PackageGraph, TensorsMayTouchButNotOverlapTheLongestProgram) {
  // Tile 0 computes and so has the longest program; tile 9 only idles.
  auto graph = board_graph();
  graph.schedule.allocations.push_back(home(0, 0, 0x60000));
  graph.schedule.phases.push_back(
      compiler::Phase{compiler::Phase::Compute{compiler::OpId{0}, {add(0), add(0)}}});
  const auto baseline = package(graph);
  ASSERT_TRUE(baseline) << baseline.error().message;
  // program_end is where tile 0's longer program ends, and tensors on every tile must start at or
  // above it, even on tiles with shorter programs.
  const auto end = baseline->layout.program_end;
  const auto& apps = baseline->application;
  EXPECT_EQ(baseline->layout.program_base + image_of(apps, 0).segments[1].file_size, end);
  ASSERT_LT(image_of(apps, 9).segments[1].file_size, image_of(apps, 0).segments[1].file_size);

  auto touching = graph;
  touching.schedule.allocations.push_back(home(3, 9, end, 4));
  touching.schedule.allocations.push_back(home(4, 9, 0x57FF0, 0x10));  // ends at 0x58000
  // One tensor starts exactly at program_end and the other ends exactly at the runtime region
  // start; touching on either side is accepted.
  EXPECT_TRUE(package(touching)) << package(touching).error().message;

  auto overlapping = graph;
  // Starting 4 bytes before program_end overlaps the longest program, and the error reports that
  // overlap as the runtime range.
  overlapping.schedule.allocations.push_back(home(3, 9, end - 4, 4));
  const auto failed = package(overlapping);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            fmt::format("static runtime 0x58000..0x58184 overlaps tensor 3 on tile 9 at {}..{}",
                        base::hex(end - 4), base::hex(end)));
}

TEST_F(PackageGraph, HostInputsGetPlansRunTablesAndRuntimeCalls) {
  const auto topology = exchange::Topology::k910();
  const auto& map = topology.logical_to_physical;
  // The binding names physical tile 5, so the home allocation goes on whichever logical tile maps
  // to it.
  const auto logical5 =
      static_cast<std::uint16_t>(std::find(map.begin(), map.end(), 5) - map.begin());
  ASSERT_LT(logical5, kTiles);
  auto graph = board_graph();
  graph.schedule.allocations.push_back(home(0, logical5, 0x60000, 8));
  graph.host_inputs.push_back({"in", "u32", {2}, {{0, 8, 5, 0x60000}}});
  const auto packaged = package(graph);
  ASSERT_TRUE(packaged) << packaged.error().message;
  const auto& app = packaged->application;
  EXPECT_EQ(app.inputs, graph.host_inputs);
  ASSERT_EQ(app.host_exchange.calls.size(), 1U);
  EXPECT_EQ(app.host_exchange.pages.size(), 2U);
  const auto image = runtime_image();
  const auto host_run = image.symbols.at("kez_stack_static_host_run");
  const auto repeat = image.symbols.at("kez_stack_static_repeat_call");

  // The target, its own xreq tile, runs the transfer from a run table.
  const auto& target = image_of(app, logical5);
  EXPECT_EQ(target.diagnostic_address, 0x58200U);
  const auto& region = bytes_of(app, target.segments.at(2));
  ASSERT_EQ(region.size(), 0x74U);
  // A seven-word run-table entry at offset 0x50, or 0x58050; 0x60000 is the binding's tile
  // address.
  const std::vector<std::uint32_t> descriptor = {0x58010, 0x60000, 0x50180, 2, 0x50000, 0x58040, 4};
  for (std::size_t i = 0; i < descriptor.size(); ++i) {
    EXPECT_EQ(u32_at(region, 0x50 + 4 * i), descriptor[i]);
  }
  const auto& program = bytes_of(app, target.segments.at(1));
  ASSERT_GE(program.size(), 16U);
  // The program sets three registers from immediates, two of them pointing at the run table
  // (0x58050) and just past its seven words (0x58050 + 0x1C = 0x5806C), then calls the host-run
  // routine.
  EXPECT_EQ(u32_at(program, 0), *exchange::encode_setzi_m(2, 1));
  EXPECT_EQ(u32_at(program, 4), *exchange::encode_setzi_m(3, 0x58050));
  EXPECT_EQ(u32_at(program, 8), *exchange::encode_setzi_m(4, 0x5806C));
  EXPECT_EQ(u32_at(program, 12), *exchange::encode_call_m_immediate(9, host_run));

  // Every other tile repeats the shared idle program once.
  const auto other_logical = static_cast<std::uint16_t>(logical5 == 0 ? 1 : 0);
  const auto& other = image_of(app, other_logical);
  EXPECT_EQ(other.diagnostic_address, 0x58180U);
  EXPECT_EQ(bytes_of(app, other.segments.at(2)).size(), 0x14U);
  const auto& idle_program = bytes_of(app, other.segments.at(1));
  ASSERT_GE(idle_program.size(), 12U);
  // Idle tiles point their repeat call at the plan region start.
  EXPECT_EQ(u32_at(idle_program, 4), *exchange::encode_setzi_m(3, 0x58000));
  EXPECT_EQ(u32_at(idle_program, 8), *exchange::encode_call_m_immediate(9, repeat));
}

TEST_F(PackageGraph, EveryPatchSiteMustBeARuntimeSymbol) {
  // Rebuilds the runtime from its assembly source with every occurrence of the completion patch
  // label renamed, so the routine's code is kept but the symbol that package_graph looks up is
  // gone.
  std::ifstream in(std::filesystem::path(KEZ_DEVICE_DIR) / "static_runtime.S");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The completion routine keeps its code but no longer announces its patch site.
  const std::string label = "kez_stack_static_completion_address";
  // Searching again from the same position is enough, because the replacement text does not
  // contain the label.
  for (auto at = text.find(label); at != std::string::npos; at = text.find(label, at)) {
    text.replace(at, label.size(), "completion_site");
  }
  const auto runtime = testing::build_kernel_text(text, "static_runtime");
  ASSERT_TRUE(runtime) << runtime.error();
  // The rebuilt runtime is packaged together with objects_[1].
  const std::vector<std::vector<std::uint8_t>> objects = {*runtime, objects_.at(1)};
  const auto packaged = package_graph(board_graph(), objects);
  ASSERT_FALSE(packaged);
  EXPECT_EQ(packaged.error().message,
            "static runtime has no kez_stack_static_completion_address symbol");
}

TEST_F(PackageGraph, LinkFailureKeepsTheElfError) {
  // Linking objects_[1] alone fails; the package error must carry that ElfError as its cause and
  // reuse its message.
  const std::vector<std::vector<std::uint8_t>> objects = {objects_.at(1)};
  const auto packaged = package_graph(board_graph(), objects);
  ASSERT_FALSE(packaged);
  const auto* cause = packaged.error().cause_as<elf::ElfError>();
  ASSERT_NE(cause, nullptr) << packaged.error().message;
  EXPECT_TRUE(cause->is<elf::ElfError::Link>()) << cause->message();
  EXPECT_EQ(packaged.error().message, cause->message());
}

TEST_F(PackageGraph, PreLoweredProgramsMustAgreeOnLaunches) {
  auto programs = idle_programs(1);
  // Tile 700 now has no launch while every other tile has one.
  programs[700].steps.clear();
  const auto packaged = package(board_graph(), programs);
  ASSERT_FALSE(packaged);
  EXPECT_EQ(packaged.error().message, "per-tile programs disagree on exchange launch count");
}

TEST_F(PackageGraph, TensorMemoryAndCompletionFollowTheGraph) {
  auto graph = board_graph();
  graph.schedule.allocations = {home(0, 5, 0x60000, 8), home(1, 5, 0x61000, 4)};
  graph.initial_buffers = {{5, 0x60000, {0x11223344, 0x55667788}}};
  const auto physical5 = exchange::k910_logical_to_physical(5);
  graph.outputs.push_back({"empty", "u32", {0}, {}});
  graph.outputs.push_back({"sum", "u32", {1}, {{0, 4, physical5, 0x60004}}});
  const auto packaged = package(graph);
  ASSERT_TRUE(packaged) << packaged.error().message;
  const auto& app = packaged->application;
  // "sum" is the only output with a slice, and its physical tile maps back to logical tile 5.
  EXPECT_EQ(packaged->layout.completion_logical_tile, 5U);

  const auto& tile = image_of(app, 5);
  ASSERT_EQ(tile.segments.size(), 5U);
  // The initial buffer's two words appear as little-endian bytes in a segment at the tensor's home
  // address.
  EXPECT_EQ(tile.segments[3], (package::Segment{tile.segments[3].blob, 0, 0x60000, 8, 8, 3}));
  EXPECT_THAT(bytes_of(app, tile.segments[3]),
              ElementsAre(0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55));
  // The second tensor has no initializer but still gets its own segment.
  EXPECT_EQ(tile.segments[4].address, 0x61000U);
  // Tile 6 has no allocations, so it keeps only the three runtime segments.
  EXPECT_EQ(image_of(app, 6).segments.size(), 3U);

  ASSERT_EQ(app.outputs.size(), 3U);
  // The appended completion output reads the completion word on the tile chosen from "sum".
  EXPECT_EQ(app.outputs[2].slices.at(0),
            (package::RegionSlice{0, 4, physical5, packaged->layout.completion_address}));
}

}  // namespace
}  // namespace kez::runtime

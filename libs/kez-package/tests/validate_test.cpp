/*
 * Tests Application::validate by breaking one rule at a time in the valid_application baseline and
 * checking the exact message, or success where the change stays within the rules. Cases that break
 * two rules at once fix the order of checks, since the reported error shows which rule is examined
 * first. Two more tests check that the baseline passes unchanged and that a default Application is
 * rejected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "kez/package/application.hpp"
#include "test_application.hpp"

namespace kez::package {
namespace {

// kU32Max + 1 gives a slice size that cannot narrow to 32 bits. kU64Max gives offsets whose sum
// with a nonzero size wraps.
constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

// One case: a test name, an edit to the baseline, and the expected message.
struct Case {
  std::string name;
  std::function<void(Application&)> change;
  std::string message;  // empty: the changed application stays valid
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Indexes tiles by position, not by physical number: tile 0 is physical 5 and tile 1 is physical
// 7.
Segment& segment(Application& app, std::size_t tile, std::size_t index) {
  return app.tiles[tile].segments[index];
}

// In the segment cases, 0xFFFFFF00 + 0x100 reaches 2^32 and reports overflow, while + 0xFF fits
// but lies outside the window. 0xE7FF0 + 0x10 ends exactly at 0xE8000 and passes, 0x11 does not,
// and even an empty segment at 0x4BFFC is rejected. Tile 7's range ends at 0x80 + 0x80 = 0x100, so
// offset 0x81 runs one byte past its blob.
const std::vector<Case> kCases = {
    // -- tiles and configuration writes
    {"NoTilesWinsOverAnythingElse",
     [](Application& app) {
       // No tiles is checked first, so the bad write and the empty binding added here go
       // unreported.
       app.tiles.clear();
       app.device_config_writes.push_back({0x12, 0});
       app.inputs.push_back(Binding{});
     },
     "application has no tiles"},
    {"DuplicateConfigWrite",
     [](Application& app) {
       // The baseline already writes offset 0x10; a different value does not make the write
       // distinct.
       app.device_config_writes.push_back({0x10, 5});
     },
     "unaligned or duplicate device configuration write"},
    {"UnalignedConfigWrite", [](Application& app) { app.device_config_writes[1].offset = 0x12; },
     "unaligned or duplicate device configuration write"},
    {"ConfigWritesBeforeTiles",
     [](Application& app) {
       // 0x11 % 4 = 1 is unaligned, so the duplicate tile 5 below is never reached.
       app.device_config_writes[0].offset = 0x11;
       app.tiles[1].physical_tile = 5;
     },
     "unaligned or duplicate device configuration write"},
    {"DuplicatePhysicalTile", [](Application& app) { app.tiles[1].physical_tile = 5; },
     "duplicate physical tile 5"},

    // -- segments
    {"SegmentAddressOverflow",
     [](Application& app) { segment(app, 0, 1) = Segment{1, 0, 0xFFFFFF00, 0, 0x100, 3}; },
     "segment address overflow"},
    {"SegmentEndingAtTopOfAddressSpaceIsOutsideWindow",
     [](Application& app) { segment(app, 0, 1) = Segment{1, 0, 0xFFFFFF00, 0, 0x100 - 1, 3}; },
     "invalid segment on tile 5"},
    {"SegmentBelowWindow",
     [](Application& app) { segment(app, 0, 1) = Segment{1, 0, 0x4BFFC, 0, 0, 3}; },
     "invalid segment on tile 5"},
    {"EmptySegmentAtWindowEnd",
     [](Application& app) { segment(app, 0, 1) = Segment{1, 0, 0xE8000, 0, 0, 3}; }, ""},
    {"SegmentEndingAtWindowEnd",
     [](Application& app) { segment(app, 0, 1) = Segment{1, 0, 0xE7FF0, 4, 0x10, 3}; }, ""},
    {"SegmentPastWindowEnd",
     [](Application& app) { segment(app, 0, 1) = Segment{1, 0, 0xE7FF0, 4, 0x11, 3}; },
     "invalid segment on tile 5"},
    {"FileSizeAboveMemorySize", [](Application& app) { segment(app, 0, 1).memory_size = 3; },
     "invalid segment on tile 5"},
    {"BlobIndexOutOfRange", [](Application& app) { segment(app, 1, 0).blob = 3; },
     "invalid segment on tile 7"},
    {"BlobRangePastBlobEnd", [](Application& app) { segment(app, 1, 0).blob_offset = 0x81; },
     "invalid segment on tile 7"},
    {"BlobRangeOverflows", [](Application& app) { segment(app, 1, 0).blob_offset = kU64Max; },
     "invalid segment on tile 7"},
    {"EmptyFileRangeFromEmptyBlob",
     [](Application& app) { segment(app, 1, 0) = Segment{2, 0, 0x4C010, 0, 0x100, 5}; }, ""},

    // -- overlaps
    {"OverlappingSegments",
     [](Application& app) {
       // 0x4C0FF starts before the first segment's end at 0x4C100. Ranges print as
       // start..exclusive end.
       app.tiles[0].segments = {Segment{0, 0, 0x4C000, 0, 0x100, 5},
                                Segment{0, 0, 0x4C0FF, 0, 0x10, 3}};
     },
     "overlapping segments on tile 5: 0x4c000..0x4c100 and 0x4c0ff..0x4c10f"},
    {"TouchingSegments",
     [](Application& app) {
       app.tiles[0].segments = {Segment{0, 0, 0x4C000, 0, 0x100, 5},
                                Segment{0, 0, 0x4C100, 0, 0x100, 3}};
     },
     ""},
    {"OverlapReportedInAddressOrder",
     [](Application& app) {
       // Listed out of order; after sorting, 0x4C000..0x4D001 comes first and 0x4D000 starts
       // before its end.
       app.tiles[0].segments = {Segment{0, 0, 0x4D000, 0, 0x100, 3},
                                Segment{0, 0, 0x60000, 0, 0x10, 3},
                                Segment{0, 0, 0x4C000, 0, 0x1001, 5}};
     },
     "overlapping segments on tile 5: 0x4c000..0x4d001 and 0x4d000..0x4d100"},
    {"SameStartSortedByEnd",
     [](Application& app) {
       // Equal starts sort by end, so the shorter range is named first.
       app.tiles[0].segments = {Segment{0, 0, 0x4C000, 0, 0x100, 5},
                                Segment{0, 0, 0x4C000, 0, 0x10, 3}};
     },
     "overlapping segments on tile 5: 0x4c000..0x4c010 and 0x4c000..0x4c100"},
    {"EmptySegmentInsideAnotherDoesNotOverlap",
     [](Application& app) { segment(app, 0, 1) = Segment{2, 0, 0x4C080, 0, 0, 3}; }, ""},
    {"InvalidSegmentBeforeOverlapOfSameTile",
     [](Application& app) {
       // Blob 9 does not exist, and all segments are bounds-checked before overlaps.
       app.tiles[0].segments = {Segment{0, 0, 0x4C000, 0, 0x100, 5},
                                Segment{0, 0, 0x4C010, 0, 0x100, 3},
                                Segment{9, 0, 0x60000, 0, 0x10, 3}};
     },
     "invalid segment on tile 5"},
    {"WholeTileCheckedBeforeNextTile",
     [](Application& app) {
       // 0x4C020..0x4C024 lies inside the code segment 0x4C010..0x4C110, and tile 0's overlap is
       // found before tile 1's duplicate number.
       app.tiles[0].segments.push_back(Segment{0, 0, 0x4C020, 0, 4, 3});
       app.tiles[1].physical_tile = 5;
     },
     "overlapping segments on tile 5: 0x4c010..0x4c110 and 0x4c020..0x4c024"},

    // -- bindings
    {"EmptyBindingName", [](Application& app) { app.outputs[0].name.clear(); },
     "empty or duplicate binding "},
    {"OutputNamedLikeAnInput", [](Application& app) { app.outputs[0].name = "lhs"; },
     "empty or duplicate binding lhs"},
    {"WeightNamedLikeAnOutput",
     [](Application& app) {
       app.weights.push_back(Binding{"sum", "u32", {}, {}});
     },
     "empty or duplicate binding sum"},
    {"SliceTooLarge",
     [](Application& app) { app.outputs[0].slices[1].size = std::uint64_t{kU32Max} + 1; },
     "binding sum slice is too large"},
    {"SliceAddressOverflow",
     [](Application& app) {
       // 0xFFFFFFF0 + 0x20 passes 2^32, which gives a message of its own, separate from leaving
       // the window.
       app.outputs[0].slices[1] = RegionSlice{0, 0x20, 7, 0xFFFFFFF0};
     },
     "binding address overflow"},
    {"SliceEndingAtWindowEnd",
     [](Application& app) {
       // 0xE7FFC + 4 ends exactly at the window end; the next case's 8 bytes run past it.
       app.outputs[0].slices[1] = RegionSlice{0, 4, 7, 0xE7FFC};
     },
     ""},
    {"SlicePastWindowEnd",
     [](Application& app) {
       app.outputs[0].slices[1] = RegionSlice{0, 8, 7, 0xE7FFC};
     },
     "binding sum references invalid tile memory"},
    {"SliceBelowWindow", [](Application& app) { app.inputs[0].slices[0].tile_address = 0x4BFFF; },
     "binding lhs references invalid tile memory"},
    {"SliceOnUnknownTile", [](Application& app) { app.outputs[0].slices[0].tile = 6; },
     "binding sum references invalid tile memory"},
    {"SliceFileOffsetsNotExamined",
     [](Application& app) { app.outputs[0].slices[1].file_offset = kU64Max; }, ""},
    {"InputsCheckedBeforeOutputs",
     [](Application& app) {
       // Both name unknown tile 6; inputs come first, so lhs is reported.
       app.outputs[0].slices[0].tile = 6;
       app.inputs[0].slices[0].tile = 6;
     },
     "binding lhs references invalid tile memory"},
    {"TilesCheckedBeforeBindings",
     [](Application& app) {
       // File size 0x101 exceeds tile 7's memory size of 0x100, and tiles are checked before
       // binding names.
       app.inputs[0].name.clear();
       segment(app, 1, 0).file_size = 0x101;
     },
     "invalid segment on tile 7"},

    // -- host pages and startup protocol
    {"DuplicatePageIndex", [](Application& app) { app.host_exchange.pages[1].index = 3; },
     "invalid host page table"},
    {"AttachOrderNamesMissingPage",
     [](Application& app) { app.host_exchange.attach_order.push_back(4); },
     "invalid host page table"},
    {"BindingsCheckedBeforePages",
     [](Application& app) {
       app.host_exchange.attach_order.push_back(4);
       app.outputs[0].name = "lhs";
     },
     "empty or duplicate binding lhs"},
    {"MissingCommandPage", [](Application& app) { app.host_exchange.command_page = 4; },
     "invalid host startup protocol"},
    {"MissingCommandPageWithoutCalls",
     [](Application& app) {
       // Without calls, the command page is never looked up.
       app.host_exchange.command_page = 4;
       app.host_exchange.calls.clear();
     },
     ""},
    {"CommandWordAtPageEnd",
     [](Application& app) { app.host_exchange.command_offset = 0x1000 - 4; }, ""},
    {"CommandWordPastPageEnd",
     [](Application& app) { app.host_exchange.command_offset = 0x1000 - 3; },
     "invalid host startup protocol"},
    {"CommandWordOffsetOverflows",
     [](Application& app) { app.host_exchange.command_offset = kU64Max - 1; },
     "invalid host startup protocol"},
    {"PageTableBeforeStartup",
     [](Application& app) {
       // The page table is checked before the startup protocol.
       app.host_exchange.command_page = 4;
       app.host_exchange.attach_order.push_back(4);
     },
     "invalid host page table"},

    // -- host calls
    {"CallOutputOnMissingPage",
     [](Application& app) { app.host_exchange.calls[0].outputs[0].page = 4; },
     "host call exchange references missing page"},
    {"CallInputPastPageEnd",
     [](Application& app) { app.host_exchange.calls[0].inputs[0].page_offset = 0xFC1; },
     "host call exchange exceeds page bounds"},
    {"CallSliceEndingAtPageEnd",
     [](Application& app) { app.host_exchange.calls[0].inputs[0].page_offset = 0xFC0; }, ""},
    {"CallSliceOverflows",
     [](Application& app) { app.host_exchange.calls[0].outputs[0].page_offset = kU64Max; },
     "host call exchange exceeds page bounds"},
    {"CallInputsBeforeOutputs",
     [](Application& app) {
       // Page 3 holds 0x1000 bytes: a 0x40-byte input at 0xFC0 ends at the page end, and one at
       // 0xFC1 runs a byte over. Here the 0x2000-byte input is reported before the output's
       // unknown page.
       app.host_exchange.calls[0].outputs[0].page = 4;
       app.host_exchange.calls[0].inputs[0].size = 0x2000;
     },
     "host call exchange exceeds page bounds"},
    {"CallsInOrder",
     [](Application& app) {
       // The later call's slice at 0x1000 also exceeds page 3, but the earlier call is reported.
       app.host_exchange.calls[0].outputs[0].page = 4;
       app.host_exchange.calls.push_back(HostCall{"later", 2, 1, {HostSlice{3, 0x1000, 0, 1}}, {}});
     },
     "host call exchange references missing page"},
    {"StartupBeforeCalls",
     [](Application& app) {
       // 0x1000 + 4 runs past page 3, and startup is checked before calls.
       app.host_exchange.command_offset = 0x1000;
       app.host_exchange.calls[0].outputs[0].page = 4;
     },
     "invalid host startup protocol"},
    {"HostSliceFileOffsetsNotExamined",
     [](Application& app) { app.host_exchange.calls[0].inputs[0].file_offset = kU64Max; }, ""},

    // -- entry points
    {"EntryPointsNotExamined",
     [](Application& app) {
       app.entry_points = {EntryPoint{"", 7, 0}, EntryPoint{"", 7, kU32Max}};
     },
     ""},
};

class Validate : public ::testing::TestWithParam<Case> {};

TEST_P(Validate, ReportsTheFirstBrokenRule) {
  Application app = testing::valid_application();
  GetParam().change(app);
  const auto result = app.validate();
  // An empty message means the change must stay valid; if it does not, the unexpected error is
  // printed.
  if (GetParam().message.empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    ASSERT_FALSE(result.has_value());
    // The whole PackageError is compared, so both the kind and the exact text must match.
    EXPECT_EQ(result.error(), PackageError::invalid(GetParam().message));
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, Validate, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return p.param.name; });

TEST(ValidateApplication, AcceptsTheBaseApplicationAndLeavesItUnchanged) {
  const Application app = testing::valid_application();
  const Application copy = app;
  EXPECT_TRUE(app.validate().has_value());
  // validate is const, and comparing with the copy shows the application was left as it was.
  EXPECT_EQ(app, copy);
}

TEST(ValidateApplication, RejectsADefaultApplication) {
  EXPECT_EQ(Application{}.validate().error().message(),
            "invalid package: application has no tiles");
}

}  // namespace
}  // namespace kez::package

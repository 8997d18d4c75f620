/*
 * Tests tile image reconstruction: placement relative to the lowest address, image size, overlaps,
 * the full window, tile lookup, bounds errors without validate, and the trace event. Most cases
 * use one_tile, whose two distinct blobs make each copied byte traceable to its source.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kez/base/log_subscriber.hpp"
#include "kez/package/application.hpp"
#include "test_application.hpp"

namespace kez::package {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An application with one tile (physical 3) holding `segments`; blob 0 counts
// 1, 2, 3, ... and blob 1 is 0xEE repeated.
Application one_tile(std::vector<Segment> segments) {
  Application app;
  Bytes counting(64);
  for (std::size_t i = 0; i < counting.size(); ++i) {
    counting[i] = static_cast<std::uint8_t>(i + 1);
  }
  app.add_blob(counting);
  app.add_blob(Bytes(64, 0xEE));
  // Only physical_tile and segments are set; other tile fields keep their defaults.
  app.tiles.push_back(TileImage{.physical_tile = 3, .segments = std::move(segments)});
  return app;
}

TEST(TileImage, PlacesFileBytesAtTheirOffsetFromTheLoadBaseAndZeroFillsTheRest) {
  // 8 bytes at 0x4C010 and a 16-byte segment at 0x4C020 whose first 4 bytes
  // come from the blob (offset 8 of blob 0).
  const Application app =
      one_tile({Segment{0, 0, 0x4C010, 8, 8, 5}, Segment{0, 8, 0x4C020, 4, 16, 3}});
  ASSERT_TRUE(app.validate().has_value());
  const auto image = app.tile_image(3);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // With load base 0x4C010, the second segment lands at 0x10, giving 32 bytes. Its file bytes come
  // from blob 0 at offset 8, so they are 9 to 12; its other 12 bytes stay zero.
  Bytes expected(32, 0);
  for (std::uint8_t i = 0; i < 8; ++i) {
    expected[i] = i + 1;
  }
  for (std::uint8_t i = 0; i < 4; ++i) {
    expected[16 + i] = 9 + i;
  }
  EXPECT_EQ(*image, expected);
}

TEST(TileImage, SizeIsSetByTheFurthestMemoryEndEvenOfAnEarlierOrEmptySegment) {
  // Listed out of address order: the first segment reaches furthest and the
  // lowest address belongs to an empty segment.
  const Application app =
      one_tile({Segment{1, 0, 0x4C100, 2, 0x40, 3}, Segment{0, 0, 0x4C0F8, 4, 4, 3},
                Segment{0, 0, 0x4C0F0, 0, 0, 3}});
  ASSERT_TRUE(app.validate().has_value());
  const auto image = app.tile_image(3);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // The load base is the empty segment's 0x4C0F0, and the first segment ends at 0x10 + 0x40 =
  // 0x50.
  Bytes expected(0x50, 0);
  expected[0x10] = expected[0x11] = 0xEE;
  expected[0x08] = 1;
  expected[0x09] = 2;
  expected[0x0A] = 3;
  expected[0x0B] = 4;
  EXPECT_EQ(*image, expected);
}

TEST(TileImage, ALaterSegmentOverwritesAnEarlierOneWhereTheyOverlap) {
  // Validation rejects this; reconstruction still stays defined.
  const Application app =
      one_tile({Segment{1, 0, 0x4C000, 8, 8, 3}, Segment{0, 0, 0x4C004, 2, 2, 3}});
  EXPECT_FALSE(app.validate().has_value());
  const auto image = app.tile_image(3);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // The 0xEE segment is copied first, then blob 0's bytes 1 and 2 overwrite offsets 4 and 5.
  EXPECT_EQ(*image, (Bytes{0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 0xEE, 0xEE}));
}

TEST(TileImage, CoversTheWholeWindow) {
  Application app = one_tile({Segment{0, 0, 0x4C000, 1, 1, 5}, Segment{0, 63, 0xE7FFF, 1, 1, 3}});
  ASSERT_TRUE(app.validate().has_value());
  const auto image = app.tile_image(3);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // One byte at 0x4C000 and one at 0xE7FFF give 0xE8000 - 0x4C000 = 0x9C000 bytes. The last byte
  // is blob 0's offset 63, which holds 64.
  ASSERT_EQ(image->size(), 0x9C000u);
  EXPECT_EQ(image->front(), 1);
  EXPECT_EQ(image->back(), 64);
}

TEST(TileImage, UsesTheFirstTileWithTheNumber) {
  Application app = testing::valid_application();
  app.tiles.push_back(TileImage{.physical_tile = 5, .segments = {Segment{1, 0, 0x4C000, 4, 4, 3}}});
  const auto image = app.tile_image(5);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // The first tile 5 spans from 0x4C010 to its data segment's end at 0x51040 + 0x10.
  EXPECT_EQ(image->size(), 0x51050u - 0x4C010u);
  const auto other = app.tile_image(7);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->size(), 0x100u);
  // Tile 7 copies the code blob from offset 0x80, so its first byte is 0x80.
  EXPECT_EQ(other->front(), 0x80);
}

// One failure case: the segments for one_tile, the tile number asked for, and the expected
// message.
struct Failure {
  std::string name;
  std::vector<Segment> segments;
  std::uint32_t tile;
  std::string message;
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

// As a blob offset, 2^64 - 1 makes offset plus file size wrap in 64 bits.
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

// The bounds validation guarantees are checked again, so an unvalidated
// application yields an error instead of reading outside a blob or the window.
const std::vector<Failure> kFailures = {
    {"UnknownTile", {Segment{0, 0, 0x4C000, 4, 4, 3}}, 4, "unknown tile 4"},
    {"NoSegments", {}, 3, "tile has no loadable segments"},
    {"AddressPlusSizeOverflows",
     {Segment{0, 0, 0xFFFFFFF0, 0, 0x10, 3}},
     3,
     "segment address overflow"},
    {"BelowWindow", {Segment{0, 0, 0x4BFFF, 1, 1, 3}}, 3, "invalid segment on tile 3"},
    {"PastWindow", {Segment{0, 0, 0xE7FFF, 2, 2, 3}}, 3, "invalid segment on tile 3"},
    {"HugeSpanFromWindowStart",
     {Segment{0, 0, 0x4C000, 0, 0, 3}, Segment{0, 0, 0xFFFF0000, 0, 0xFFFF, 3}},
     3,
     "invalid segment on tile 3"},
    {"FileLargerThanMemory", {Segment{0, 0, 0x4C000, 8, 4, 3}}, 3, "invalid segment on tile 3"},
    {"MissingBlob", {Segment{2, 0, 0x4C000, 0, 4, 3}}, 3, "invalid segment on tile 3"},
    {"ReadPastBlobEnd", {Segment{0, 60, 0x4C000, 8, 8, 3}}, 3, "invalid segment on tile 3"},
    {"BlobOffsetOverflows",
     {Segment{0, kU64Max, 0x4C000, 2, 2, 3}},
     3,
     "invalid segment on tile 3"},
};

class TileImageFailure : public ::testing::TestWithParam<Failure> {};

// tile_image runs without validate here. HugeSpanFromWindowStart ends at 0xFFFFFFFF without
// overflowing, so only the window check keeps the image from spanning nearly 2^32 bytes.
// ReadPastBlobEnd needs 60 + 8 = 68 bytes of a 64-byte blob.
TEST_P(TileImageFailure, IsInvalid) {
  const Application app = one_tile(GetParam().segments);
  const auto image = app.tile_image(GetParam().tile);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), PackageError::invalid(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(Bounds, TileImageFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& p) { return p.param.name; });

TEST(TileImage, ReportsTheReconstructionAsATraceEventOfThePackageLibrary) {
  // Only kez_package is let through at trace level, so the event's target is
  // part of what is checked.
  static std::ostringstream stream;
  const log::Filter filter{log::Level::Info, {{"kez_package", log::Level::Trace}}};
  // The sink writes into the static stream, which stays alive after this test returns.
  ASSERT_TRUE(log::install_subscriber(std::make_unique<log::Subscriber>(
      filter, log::Format::Text, std::make_shared<spdlog::sinks::ostream_sink_mt>(stream))));

  const Application app =
      one_tile({Segment{0, 0, 0x4C010, 8, 8, 5}, Segment{0, 8, 0x4C020, 4, 16, 3}});
  ASSERT_TRUE(app.tile_image(3).has_value());
  // Only the end of the output is compared, so whatever the text format writes before the level is
  // left out; load_base is printed in lowercase hex.
  EXPECT_TRUE(stream.str().ends_with(
      " TRACE reconstructing tile image physical_tile=3 load_base=0x4c010 image_bytes=32\n"))
      << stream.str();
}

}  // namespace
}  // namespace kez::package

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "kez/runtime/package_segments.hpp"

namespace kez::runtime {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::TensorId;
using ::testing::ElementsAre;

Allocation region(AllocationKind kind, std::uint16_t tile, std::uint32_t address,
                  std::uint32_t size) {
  return Allocation{kind, TensorId{0}, tile, address, size, 0, compiler::kUnboundedLifetime};
}

// Tile 5 has a home and a touching staging range (merged), one range apart
// and an empty allocation; tile 6 overlaps tile 5's first range in address.
class InitialSegments : public ::testing::Test {
 protected:
  InitialSegments() {
    graph_.schedule.allocations = {
        region(AllocationKind::home(), 5, 0x60100, 4),
        region(AllocationKind::staging(2), 5, 0x60008, 8),
        region(AllocationKind::home(), 5, 0x60000, 8),
        region(AllocationKind::home(), 5, 0x70000, 0),
        region(AllocationKind::home(), 6, 0x60000, 4),
    };
  }

  tl::expected<std::vector<package::Segment>, Error> segments(std::uint16_t tile = 5) {
    std::vector<package::Segment> out;
    auto appended = append_initial_segments(app_, out, graph_, initial_map(graph_), tile);
    if (!appended) {
      return tl::unexpected(appended.error());
    }
    return out;
  }

  ExecutableGraph graph_;
  package::Application app_;
};

TEST_F(InitialSegments, MergedRangesTakeTheBuffersThatFitWhole) {
  graph_.initial_buffers = {
      {5, 0x60000, {1}},                        // replaced by the later buffer with the same key
      {5, 0x60004, {8}},                        // overlaps the later buffer with equal bytes
      {5, 0x60000, {7, 8}}, {5, 0x6000C, {9}},  // inside the staging part of the merged range
      {5, 0x60100, {1, 2}},                     // straddles the end of its range: dropped
      {5, 0x70000, {3}},                        // outside every range: dropped
      {5, 0x60008, {}},                         // empty: ignored
      {6, 0x60008, {0xAA}},                     // another tile
  };
  const auto made = segments();
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_EQ(made->size(), 2U);
  EXPECT_EQ((*made)[0], (package::Segment{(*made)[0].blob, 0, 0x60000, 16, 16, 3}));
  EXPECT_THAT(app_.blobs.at((*made)[0].blob).bytes,
              ElementsAre(7, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0));
  EXPECT_EQ((*made)[1], (package::Segment{(*made)[1].blob, 0, 0x60100, 4, 4, 3}));
  EXPECT_THAT(app_.blobs.at((*made)[1].blob).bytes, ElementsAre(0, 0, 0, 0));

  // Tile 6's zero-filled range shares the blob of tile 5's second range.
  const auto other = segments(6);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1U);
  EXPECT_EQ((*other)[0].blob, (*made)[1].blob);
  EXPECT_EQ(segments(7).value().size(), 0U);
}

TEST_F(InitialSegments, DifferingOverlapsAndOverflowsFail) {
  graph_.initial_buffers = {{5, 0x60000, {7, 8}}, {5, 0x60004, {0x108}}};
  EXPECT_EQ(segments().error().message, "conflicting initializers on tile 5");

  graph_.initial_buffers = {{5, 0xFFFFFFFC, {1, 2}}};
  EXPECT_EQ(segments().error().message, "initializer range overflow");
  EXPECT_TRUE(segments(7));  // a tile without ranges never looks at its buffers

  graph_.schedule.allocations.push_back(region(AllocationKind::home(), 5, 0xFFFFFFFC, 8));
  EXPECT_EQ(segments().error().message, "allocation range overflow");
}

}  // namespace
}  // namespace kez::runtime

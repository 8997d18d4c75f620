/*
 * Checks two runtime basics. words_to_bytes writes each 32-bit word as four little-endian bytes,
 * keeping the words in input order. A copied ExecutableGraph is a separate deep value: editing the
 * copy's initial buffer leaves the source untouched.
 */
#include "kez/runtime/executable_graph.hpp"

#include <gtest/gtest.h>

namespace kez::runtime {
namespace {

TEST(WordsToBytes, LaysWordsDownLittleEndianInOrder) {
  const std::vector<std::uint32_t> one{0x11223344};
  EXPECT_EQ(words_to_bytes(one), (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));

  const std::vector<std::uint32_t> two{0x01020304, 0xA0B0C0D0};
  EXPECT_EQ(words_to_bytes(two),
            (std::vector<std::uint8_t>{0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0}));

  EXPECT_TRUE(words_to_bytes({}).empty());
}

TEST(ExecutableGraph, CopiesAreIndependentValues) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 2;
  graph.initial_buffers.push_back(InitialBuffer{1, 0x60000, {7}});
  graph.outputs.push_back(package::Binding{"sum", "u32", {1}, {{0, 4, 2, 0x60000}}});

  ExecutableGraph copy = graph;
  EXPECT_EQ(copy, graph);
  // Changing one word of the copy must make the two graphs compare unequal, so equality looks into
  // buffer contents and not just the sizes.
  copy.initial_buffers.front().words.front() = 8;
  EXPECT_NE(copy, graph);
  EXPECT_EQ(graph.initial_buffers.front().words.front(), 7U);
}

}  // namespace
}  // namespace kez::runtime

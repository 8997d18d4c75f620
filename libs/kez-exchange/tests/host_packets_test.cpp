/*
 * Checks the host exchange packet helpers, from tile numbers up to whole transfer plans. It covers
 * tile validation and the hierarchy, multiplexer and route values derived from a tile. It also
 * covers the Short or Long size class of an offset and length, the packed address-length word, and
 * the two-word headers for each direction. Last come the planners, which cut a transfer into
 * chunks that each carry a header. The planners rest on the size and header encoders, so a bad
 * tile, address or length anywhere in a plan fails the whole plan, and every failure here is
 * compared against one HostPacket error value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kez/exchange/host_packets.hpp"

namespace kez::exchange {
namespace {

// HostPacket carries no data, so this single value matches every host packet failure; the checks
// below show that a call fails, not which of its checks failed.
const ExchangeError kHostPacket = ExchangeError::HostPacket{};

// Tiles 0 to 4095 are accepted and 4096 fails in every helper. Route word 0 is the value shifted
// left by 15, even for 0xFFFF beyond the tile range, and both route words reappear inside the
// headers tested below.
TEST(HostTileTest, HierarchyAndMultiplexer) {
  EXPECT_EQ(host_hierarchy(1410), (HostHierarchy{0, 1410}));
  EXPECT_EQ(host_hierarchy(7), (HostHierarchy{5, 7}));
  EXPECT_EQ(host_mux_for_tile(1410), 0x600U);
  EXPECT_EQ(host_mux_for_tile(5), 0x605U);
  EXPECT_EQ(host_mux_for_tile(0x3F), 0x63DU);
  EXPECT_TRUE(validate_host_tile(4095));
  EXPECT_EQ(validate_host_tile(4096).error(), kHostPacket);
  EXPECT_EQ(host_hierarchy(4096).error(), kHostPacket);
  EXPECT_EQ(host_mux_for_tile(4096).error().message(),
            "host exchange address or length is not encodable");
  EXPECT_EQ(host_route_word0(5), 5U << 15);
  EXPECT_EQ(host_route_word0(0xFFFF), 0xFFFFU << 15);
  EXPECT_EQ(host_route_word1(5), 0x80000000U);
  EXPECT_EQ(host_route_word1(4), 0U);
}

// The table marks the rules. Long takes offset and length multiples of 64 up to 1024 bytes, and
// Short takes 4-byte aligned pieces such as (0, 60) and (4, 4). A zero or non-multiple-of-4 length
// fails, as does a misaligned offset, 1088 bytes, or a length above 60 that is no multiple of 64
// or sits at an offset that is not.
TEST(HostPacketSizeTest, Classes) {
  struct Case {
    std::uint32_t offset, bytes;
    std::optional<HostPacketSize> size;
  };
  const Case cases[] = {
      {0, 60, HostPacketSize::Short},  {0, 64, HostPacketSize::Long}, {32, 64, std::nullopt},
      {0, 1024, HostPacketSize::Long}, {0, 1088, std::nullopt},       {2, 8, std::nullopt},
      {4, 4, HostPacketSize::Short},   {0, 0, std::nullopt},          {0, 62, std::nullopt},
      {64, 96, std::nullopt},
  };
  // On failure the streamed offset and length name the case that broke.
  for (const auto& c : cases) {
    const auto size = host_packet_size(c.offset, c.bytes);
    if (c.size) {
      EXPECT_EQ(size, *c.size) << c.offset << "," << c.bytes;
    } else {
      EXPECT_EQ(size.error(), kHostPacket) << c.offset << "," << c.bytes;
    }
  }
}

// The expected values follow (address / unit) << 4 | (bytes / unit), with 4-byte units for Short
// and 64-byte units for Long: (8, 12, Short) gives 2 << 4 | 3 = 0x23 and (0x100, 64, Long) gives 4
// << 4 | 1 = 0x41. A 1024-byte Long length is 16 units and leaves 0 in the 4-bit field, and Short
// addresses stop below 0x20000000.
TEST(HostAddressLengthTest, UnitsAndLimit) {
  EXPECT_EQ(host_address_length(0, 1024, HostPacketSize::Long), 0U);
  EXPECT_EQ(host_address_length(0x100, 64, HostPacketSize::Long), 0x41U);
  EXPECT_EQ(host_address_length(8, 12, HostPacketSize::Short), 0x23U);
  EXPECT_EQ(host_address_length(0x1FFFFFFC, 4, HostPacketSize::Short), 0x7FFFFFF1U);
  EXPECT_EQ(host_address_length(0x20000000, 4, HostPacketSize::Short).error(), kHostPacket);
  EXPECT_EQ(host_address_length(0xFFFFFFC0, 64, HostPacketSize::Long), 0x3FFFFFF1U);
}

// Word 1 is route word 1 or'd with the address-length word, so tile 5 with (0x100, 64) gives
// 0x80000000 | 0x41. Word 0 has high bits that differ by direction and size (0xEC long read, 0xCC
// short read, 0xA0 long write, 0x80 short write here) plus the tile's route word 0. Reads add
// 0x200 plus the tile address's 32-byte index in the 0x50000 window: 0x28000 + 0x200 + (0x50160 -
// 0x50000) / 32 = 0x2820B.
TEST(HostHeaderTest, ReadWriteAndZeroByteHeaders) {
  EXPECT_EQ(host_to_tile_packet(5, 0x50160, 0x100, 64), (HostPacketHeader{0xEC02820B, 0x80000041}));
  EXPECT_EQ(host_to_tile_packet(4, 0x53FE0, 8, 12), (HostPacketHeader{0xCC0203FF, 0x00000023}));
  EXPECT_EQ(tile_to_host_packet(2, 8, 12), (HostPacketHeader{0x80010000, 0x00000023}));
  EXPECT_EQ(tile_to_host_packet(5, 0, 256), (HostPacketHeader{0xA0028000, 0x80000004}));
  // A zero-byte read is the Short read header with an address-length word of 0.
  EXPECT_EQ(zero_byte_read_packet(5, 0x50160), (HostPacketHeader{0xCC02820B, 0x80000000}));
}

TEST(HostHeaderTest, ChecksInOrder) {
  // Tile, then tile address, then size.
  EXPECT_EQ(host_to_tile_packet(4096, 0x54000, 2, 0).error(), kHostPacket);
  // The read window covers 0x50000 up to 0x53FE0 on a 32-byte grid, so the first and last
  // addresses lie outside it and 0x50010 is off the grid; both read-header builders reject them
  // even with a valid size.
  for (const std::uint32_t address : {0x54000U, 0x50010U, 0x4FFE0U}) {
    EXPECT_EQ(host_to_tile_packet(5, address, 0x100, 64).error(), kHostPacket) << address;
    EXPECT_EQ(zero_byte_read_packet(5, address).error(), kHostPacket) << address;
  }
  // Offset 32 is no multiple of 64, so 64 bytes there fit neither size class.
  EXPECT_EQ(host_to_tile_packet(5, 0x50000, 32, 64).error(), kHostPacket);
  // 0x20000000 is past the Short address range seen in the address-length checks.
  EXPECT_EQ(host_to_tile_packet(5, 0x50000, 0x20000000, 4).error(), kHostPacket);
  EXPECT_EQ(tile_to_host_packet(4096, 0, 4).error(), kHostPacket);
  EXPECT_EQ(tile_to_host_packet(5, 0, 1088).error(), kHostPacket);
  EXPECT_EQ(zero_byte_read_packet(4096, 0x50000).error(), kHostPacket);
}

// Keeps only where a chunk lands and how big it is, so plans compare without their headers; the
// defaulted == compares the three fields.
struct ChunkShape {
  std::uint32_t tile_address, host_offset, bytes;
  bool operator==(const ChunkShape&) const = default;
};

std::vector<ChunkShape> shapes(const std::vector<HostTransferChunk>& chunks) {
  std::vector<ChunkShape> result;
  for (const auto& c : chunks) result.push_back({c.tile_address, c.host_offset, c.bytes});
  return result;
}

// From host offset 0xFC0 the first chunk stops at host offset 0x1000, the next takes the largest
// 64-byte multiple of the 136 bytes left (128) as one Long packet, and the 8-byte tail goes Short.
// Tile addresses advance by the same byte counts.
TEST(HostPlanTest, ReadStopsAtHostPages) {
  const auto chunks = plan_host_to_tile(5, 0x50000, 0xFC0, 200);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(shapes(*chunks),
            (std::vector<ChunkShape>{
                {0x50000, 0xFC0, 64}, {0x50040, 0x1000, 128}, {0x500C0, 0x1080, 8}}));
  // Word 1 follows the address-length rule: 0xFC0 / 64 = 0x3F with one unit gives 0x3F1, 0x1000 /
  // 64 = 0x40 with two units gives 0x402, and the Short tail has 0x1080 / 4 = 0x420 with two
  // units, 0x4202. Word 0 carries tile indexes 0, 2 and 6 for 0x50000, 0x50040 and 0x500C0.
  EXPECT_EQ((*chunks)[0].header, (HostPacketHeader{0xEC028200, 0x800003F1}));
  EXPECT_EQ((*chunks)[1].header, (HostPacketHeader{0xEC028202, 0x80000402}));
  EXPECT_EQ((*chunks)[2].header, (HostPacketHeader{0xCC028206, 0x80004202}));
}

// Host offset 4 fits no Long packet, so the plan uses 32-byte Short chunks, which keep each next
// tile address on the 32-byte read grid, and ends with the 36 bytes left in one Short chunk.
TEST(HostPlanTest, OffGridOffsetsUseShortPackets) {
  const auto chunks = plan_host_to_tile(5, 0x50000, 4, 100);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(shapes(*chunks),
            (std::vector<ChunkShape>{{0x50000, 4, 32}, {0x50020, 36, 32}, {0x50040, 68, 36}}));
  for (const auto& c : *chunks) {
    EXPECT_EQ(c.header.word0 & 0xEC000200, 0xCC000200U);  // Short read opcode
  }
}

// Writes are cut into 256-byte chunks even when aligned, while a 1024-byte read goes in one Long
// packet whose 16 units wrap to a length field of 0 in word 1.
TEST(HostPlanTest, LongChunkLimits) {
  const auto write = plan_tile_to_host(5, 0x52000, 0, 1024);
  ASSERT_TRUE(write);
  EXPECT_EQ(shapes(*write),
            (std::vector<ChunkShape>{
                {0x52000, 0, 256}, {0x52100, 256, 256}, {0x52200, 512, 256}, {0x52300, 768, 256}}));
  // Write word 0 has no tile-address bits, so it is the same for each chunk; word 1 tracks the
  // host offset: 256 / 64 = 4 gives 0x40 plus four units, 0x44.
  EXPECT_EQ((*write)[1].header, (HostPacketHeader{0xA0028000, 0x80000044}));

  const auto read = plan_host_to_tile(5, 0x50000, 0, 1024);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1U);
  EXPECT_EQ((*read)[0].header, (HostPacketHeader{0xEC028200, 0x80000000}));
}

TEST(HostPlanTest, Rejections) {
  // Argument checks of the planners.
  EXPECT_EQ(plan_host_to_tile(5, 0x50000, 0, 0).error(), kHostPacket);
  EXPECT_EQ(plan_host_to_tile(5, 0x50000, 0, 6).error(), kHostPacket);
  // Read tile addresses must sit on the 32-byte grid, and host offsets must be 4-byte aligned.
  EXPECT_EQ(plan_host_to_tile(5, 0x50010, 0, 8).error(), kHostPacket);
  EXPECT_EQ(plan_host_to_tile(5, 0x50000, 2, 8).error(), kHostPacket);
  // Write tile addresses only need 4-byte alignment: 0x52002 fails while 0x52004 plans.
  EXPECT_EQ(plan_tile_to_host(5, 0x52002, 0, 8).error(), kHostPacket);
  EXPECT_TRUE(plan_tile_to_host(5, 0x52004, 0, 8));
  // A 28-byte chunk up to the page end leaves the next read chunk off the
  // 32-byte grid.
  EXPECT_EQ(plan_host_to_tile(5, 0x50000, 0xFE4, 64).error(), kHostPacket);
  // Advancing past the end of the 32-bit address space.
  EXPECT_EQ(plan_tile_to_host(5, 0xFFFFFFFC, 0, 4).error(), kHostPacket);
  EXPECT_EQ(plan_tile_to_host(5, 0, 0xFFFFFFFC, 4).error(), kHostPacket);
  // An encoder error ends the plan.
  EXPECT_EQ(plan_tile_to_host(4096, 0, 0, 4).error(), kHostPacket);
}

// The encoder accepts anything, so the HostPacket error here can only come from
// plan_host_transfer's own checks of its arguments.
TEST(HostPlanTest, SharedChunkingRejectsLongLimitsBelowOnePacket) {
  const HostPacketEncoder any = [](std::uint32_t, std::uint32_t, std::uint32_t) {
    return tl::expected<HostPacketHeader, ExchangeError>(HostPacketHeader{});
  };
  EXPECT_EQ(plan_host_transfer(0, 0, 128, 0, any).error(), kHostPacket);
}

}  // namespace
}  // namespace kez::exchange

/*
 * Checks that write_gp and read_gp round-trip a metadata string and object bytes, and that read_gp
 * refuses bad magic, length mismatches, checksum damage and unknown versions with exact messages.
 */
#include <vector>

#include <gtest/gtest.h>

#include "kez/sdk/gp.hpp"

namespace kez::sdk {
namespace {

TEST(GpFile, RoundTrip) {
  const GpFile file{"{\"a\":1}\n", {0x7F, 'E', 'L', 'F', 1, 1}};
  const auto bytes = write_gp(file);
  EXPECT_EQ(bytes.size(), kGpHeaderSize + file.metadata.size() + file.object.size());
  const auto read = read_gp(bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, file);
}

TEST(GpFile, DamagedFilesAreRejected) {
  const auto good = write_gp({"{}", {1, 2, 3, 4}});
  auto bad_magic = good;
  bad_magic[0] = 'X';
  EXPECT_EQ(read_gp(bad_magic).error(), "not a .gp file (bad magic)");
  EXPECT_EQ(read_gp(std::vector<std::uint8_t>(good.begin(), good.begin() + 10)).error(),
            "not a .gp file (bad magic)");
  auto truncated = good;
  truncated.pop_back();
  // The header declares 2 metadata and 4 object bytes; after dropping one byte, only 5 follow the
  // header.
  EXPECT_EQ(read_gp(truncated).error(),
            ".gp sizes do not match the file: header says 2 + 4 bytes, file has 5");
  auto flipped = good;
  flipped.back() ^= 0x10;
  EXPECT_EQ(read_gp(flipped).error(), ".gp checksum mismatch");
  auto version = good;
  // Byte 8 holds the version.
  version[8] = 9;
  EXPECT_EQ(read_gp(version).error(), "unsupported .gp version 9");
}

}  // namespace
}  // namespace kez::sdk

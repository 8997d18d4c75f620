/*
 * Tests apply_relocation and aligned_offset against fixed tables. Each relocation row patches an
 * 8-byte image filled with 0xAA at offset 0, then compares either the bytes or the exact error
 * text. A failing row must also leave the image unchanged. Further tests check the bit split of
 * type 9, bounds checks near the image end and near SIZE_MAX, and rounding an offset so that the
 * absolute address is aligned.
 */
#include "relocate.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "elf_builder.hpp"

namespace kez::elf::detail {
namespace {

// Image address passed as the last argument. The error texts for types 6 and 9 report values
// measured from it, so base + 2 is reported as 0x2.
constexpr std::uint32_t base = 0x4C010;

// One table row: relocation type, the value to write, and either the expected bytes or, when error
// is non-empty, the exact message.
struct Case {
  std::uint32_t type;
  std::uint64_t value;
  std::vector<std::uint8_t>
      expected;  // the 8-byte image after relocating at offset 0; empty: error
  std::string error;
};

// Every relocation type on an image filled with 0xAA, so that kept bits show.
TEST(ApplyRelocation, EveryTypeOfTheTable) {
  // Fields that end inside a byte keep its other bits. For example, type 3 with 0x12345 writes
  // 0x45, 0x23 and a low nibble of 1 into 0xAA, giving 0xA1. Scaled types store a quotient: type 6
  // stores 0x40 / 4 = 0x10, type 15 stores 0x4C010 / 16 = 0x4C01 and type 16 stores 0x4C020 / 32 =
  // 0x2601. A value that is not a multiple of the scale, or whose quotient overflows the field,
  // fails instead.
  const std::vector<Case> cases{
      {0, 0xFFFFFFFFFFFF, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {1, 0xFF, {0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {1, 0x100, {}, "link error: unrepresentable relocation type 1 value 0x100"},
      {2, 0xFFFF, {0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {2, 0x10000, {}, "link error: unrepresentable relocation type 2 value 0x10000"},
      {3, 0xFFFFF, {0xFF, 0xFF, 0xAF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {3, 0x12345, {0x45, 0x23, 0xA1, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {3, 0x100000, {}, "link error: unrepresentable relocation type 3 value 0x100000"},
      {4, 0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {4, 0x100000000, {}, "link error: unrepresentable relocation type 4 value 0x100000000"},
      {5, 0x0102030405060708, {8, 7, 6, 5, 4, 3, 2, 1}, ""},
      {6, base + 0x40, {0x10, 0x00, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {6, base - 4, {}, "link error: unrepresentable relocation type 6 value 0x4c00c"},
      {6, base + 2, {}, "link error: unrepresentable relocation type 6 value 0x2"},
      {6, base + 0x40000, {}, "link error: unrepresentable relocation type 6 value 0x10000"},
      {7, 0x4C010, {0x04, 0x30, 0xA9, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {7, 0x4C012, {}, "link error: unrepresentable relocation type 7 value 0x4c012"},
      {7, 0x100000, {}, "link error: unrepresentable relocation type 7 value 0x40000"},
      {8, 0x100000, {0x00, 0x00, 0xAC, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {8, 0x200000, {}, "link error: unrepresentable relocation type 8 value 0x80000"},
      {9, base + 0x12344, {0xD1, 0xA8, 0xA4, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {9, base + 0x12346, {}, "link error: unrepresentable relocation type 9 value 0x5e356"},
      {9, base - 4, {}, "link error: unrepresentable relocation type 9 value 0x4c00c"},
      {9, base + 0x40000, {}, "link error: unrepresentable relocation type 9 value 0x10000"},
      {10, 0, {}, "link error: unknown Vantrel relocation 10"},
      {13, 0, {}, "link error: unknown Vantrel relocation 13"},
      {14, 0x7FFF8, {0xFF, 0xFF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {14, 0x4, {}, "link error: unrepresentable relocation type 14 value 0x4"},
      {14, 0x80000, {}, "link error: unrepresentable relocation type 14 value 0x10000"},
      {15, 0x4C010, {0x01, 0x4C, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {15, 0x4C018, {}, "link error: unrepresentable relocation type 15 value 0x4c018"},
      {16, 0x4C020, {0x01, 0x26, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {16, 0x4C010, {}, "link error: unrepresentable relocation type 16 value 0x4c010"},
      {17, 0x1FFFFF, {0xFF, 0xFF, 0xBF, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}, ""},
      {17, 0x200000, {}, "link error: unrepresentable relocation type 17 value 0x200000"},
      {18, 0, {}, "link error: unknown Vantrel relocation 18"},
      {0xFFFFFF, 0, {}, "link error: unknown Vantrel relocation 16777215"},
  };
  for (const Case& c : cases) {
    // A fresh image per row, so that one row's writes cannot leak into the next.
    std::vector<std::uint8_t> image(8, 0xAA);
    const auto result = apply_relocation(image, 0, c.type, c.value, base);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << "type " << c.type << ": " << result.error().message();
      EXPECT_EQ(image, c.expected) << "type " << c.type << " value " << c.value;
    } else {
      ASSERT_FALSE(result.has_value()) << "type " << c.type << " value " << c.value;
      EXPECT_EQ(result.error().message(), c.error);
      // A failing relocation must write no partial bytes, so the image must still hold its initial
      // fill.
      EXPECT_EQ(image, std::vector<std::uint8_t>(8, 0xAA))
          << "image touched by a failing relocation";
    }
  }
}

// Starting from all ones shows every bit the relocation does not own as a 1 in the result.
TEST(ApplyRelocation, Type9SplitsTheWordOffset) {
  std::vector<std::uint8_t> image = testing::words({0xFFFFFFFF});
  ASSERT_TRUE(apply_relocation(image, 0, 9, base + 0x12344, base).has_value());
  // 0x12344 / 4 = 0x48D1: bits 0-11 = 0x8D1, bits 16-19 = 0x4, all others kept.
  EXPECT_EQ(testing::word_at(image, 0), 0xFFF4F8D1U);
}

// Every row writes the value 4 near or past the end of an 8-byte image. Type 17 at SIZE_MAX - 1
// must be reported as outside the section rather than wrap its end computation. Type 0, which
// changes no bytes, is accepted even at SIZE_MAX.
TEST(ApplyRelocation, AccessesPastTheImageEnd) {
  struct Edge {
    std::uint32_t type;
    std::size_t location;
    std::string error;
  };
  const std::vector<Edge> edges{
      {1, 8, "link error: unrepresentable relocation type 1 value 0x4"},
      {2, 7, "link error: relocation outside section"},
      {3, 5, "link error: relocation outside section"},
      {4, 5, "link error: relocation outside section"},
      {5, 1, "link error: relocation outside section"},
      {17, SIZE_MAX - 1, "link error: relocation outside section"},
      {0, SIZE_MAX, ""},
  };
  for (const Edge& e : edges) {
    std::vector<std::uint8_t> image(8, 0);
    const auto result = apply_relocation(image, e.location, e.type, 4, base);
    if (e.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      ASSERT_FALSE(result.has_value()) << "type " << e.type;
      EXPECT_EQ(result.error().message(), e.error);
    }
  }
  std::vector<std::uint8_t> image(8, 0);
  // A 4-byte write that ends exactly at the image end is accepted.
  EXPECT_TRUE(apply_relocation(image, 4, 4, 0x11223344, base).has_value());
  EXPECT_EQ(testing::word_at(image, 4), 0x11223344U);
}

// The result is the offset at which address plus offset is aligned. For example, 0x4C010 + 0
// rounds up to 0x4C020 for alignment 32, giving 0x10, and 0x4C014 rounds up to 0x4C018 for
// alignment 8, giving 8.
TEST(AlignedOffset, AppliesToTheAbsoluteAddress) {
  EXPECT_EQ(aligned_offset(0x4C010, 0, 32), 0x10U);
  EXPECT_EQ(aligned_offset(0x4C010, 0, 16), 0U);
  EXPECT_EQ(aligned_offset(0x4C010, 1, 1), 1U);
  EXPECT_EQ(aligned_offset(0x4C010, 4, 8), 8U);
  EXPECT_EQ(aligned_offset(0x4C010, 0, 3).error().message(),
            "link error: non-power-of-two section alignment");
  // SIZE_MAX added to the address overflows before any rounding, while SIZE_MAX - 2 rounded up to
  // a multiple of 8 overflows in the rounding itself.
  EXPECT_EQ(aligned_offset(0x4C010, SIZE_MAX, 1).error().message(),
            "link error: image address overflow");
  EXPECT_EQ(aligned_offset(0, SIZE_MAX - 2, 8).error().message(), "link error: alignment overflow");
}

}  // namespace
}  // namespace kez::elf::detail

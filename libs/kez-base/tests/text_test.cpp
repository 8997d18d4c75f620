/*
 * Unit tests for blank trimming, UTF-8 validity checking and single-character UTF-8 decoding, each
 * run on small literal inputs.
 */
#include "kez/base/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kez::base {
namespace {

TEST(Text, TrimBlanksTakesSpacesAndTabsFromBothEnds) {
  EXPECT_EQ(trim_blanks(" \t a b\t "), "a b");
  EXPECT_EQ(trim_blanks("a"), "a");
  EXPECT_EQ(trim_blanks(" \t "), "");
  EXPECT_EQ(trim_blanks(""), "");
  // A newline is not a blank here, so text framed by newlines comes back unchanged.
  EXPECT_EQ(trim_blanks("\na\n"), "\na\n");
}

TEST(Text, Utf8AcceptsWellFormedCharactersOnly) {
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"ascii", "plain text", true},
      {"empty", "", true},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"stray continuation", "a\x80", false},
      {"overlong two bytes", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x80\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut off by the end", "\xE2\x82", false},
      {"lead without continuation", "\xC3(", false},
      {"byte 0xFF", "\xFF", false},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case's name, since the loop alone would not show which case
    // failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
}

TEST(Text, Utf8CharacterAtDecodesOneCharacter) {
  const std::string text = "a\xE2\x82\xAC";
  // Offset 1 is the lead byte of the three-byte sequence after the one-byte 'a', so the decoded
  // length is 3.
  const auto euro = utf8_character_at(text, 1);
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->code, U'\u20AC');
  EXPECT_EQ(euro->length, 3U);
  EXPECT_FALSE(utf8_character_at(text, 2));  // inside the character
  // An offset equal to the text size is past the last byte and decodes to nothing.
  EXPECT_FALSE(utf8_character_at(text, text.size()));
}

}  // namespace
}  // namespace kez::base

/*
 * Unit tests for xml_escape and XmlWriter: which characters become entity references, which bytes
 * become backslash-x escapes, and how the writer indents, escapes attribute values and text, and
 * closes elements still open.
 */
#include "kez/base/xml.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kez::base {
namespace {

TEST(Xml, EscapesWhatXmlCannotCarryLiterally) {
  EXPECT_EQ(xml_escape("a<b & \"c\" 'd' >"), "a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt;");
  EXPECT_EQ(xml_escape("\t\n\r"), "&#9;&#10;&#13;");
  // Control bytes, DEL and NUL come out as backslash-x hex escapes rather than the numeric
  // references used for tab, newline and carriage return; the explicit length 3 keeps the embedded
  // NUL in the string.
  EXPECT_EQ(xml_escape(std::string("\x01\x7f\0", 3)), "\\x01\\x7f\\x00");
  // Kept: valid UTF-8. Replaced byte by byte: a stray continuation byte, a
  // truncated sequence, an overlong form, a surrogate, U+FFFF.
  EXPECT_EQ(xml_escape("\u00e9\u2192\U0001F600"), "\u00e9\u2192\U0001F600");
  EXPECT_EQ(xml_escape("\x80"), "\\x80");
  EXPECT_EQ(xml_escape("\xe2\x86"), "\\xe2\\x86");
  EXPECT_EQ(xml_escape("\xc0\xaf"), "\\xc0\\xaf");
  EXPECT_EQ(xml_escape("\xed\xa0\x80"), "\\xed\\xa0\\x80");
  EXPECT_EQ(xml_escape("\xef\xbf\xbf"), "\\xef\\xbf\\xbf");
}

TEST(Xml, WriterIndentsNestsEscapesAndClosesWhatIsOpen) {
  // The 2 is the indent width: each nesting level adds two spaces, as the expected output shows.
  XmlWriter xml(2);
  xml.open("a", {{"k", "x\"<y"}});
  xml.empty("b", {});
  xml.open("c");
  xml.text("d", {{"n", "1"}}, "p & q");
  // finish closes c and then a, both still open, after the XML declaration line.
  EXPECT_EQ(xml.finish(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<a k=\"x&quot;&lt;y\">\n"
            "  <b/>\n"
            "  <c>\n"
            "    <d n=\"1\">p &amp; q</d>\n"
            "  </c>\n"
            "</a>\n");
}

}  // namespace
}  // namespace kez::base

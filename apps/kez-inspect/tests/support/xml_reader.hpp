/*
 * Parses a whole XML text into a tree of Element values, after first checking every byte as UTF-8
 * and as a character XML allows. Reader keeps a cursor at_ into the text and the first error
 * message. Its recursive element() parses tags, attributes and content, calling attribute_value()
 * for quoted values and reference() for '&'. Each step reports failure by returning false. parse()
 * yields a Parsed holding either the root or an error with the byte offset, and because at_ is
 * never reset, a second parse() call would start where the first stopped.
 */
#pragma once

// A strict reader of the XML the tools write (SVG timelines, JUnit reports),
// for tests: it accepts a document only if it is well-formed (one root,
// matching tags, quoted and unique attributes, only the five predefined
// entities and character references, no bare '<' or '&', only characters
// XML 1.0 allows, valid UTF-8) and gives back its elements. No DTDs,
// namespaces are plain names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kez::testing::xml {

// One parsed element. Attributes keep document order, and children are held by value, so the whole
// tree belongs to its root.
struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
  std::string text;  // all character data directly inside, concatenated

  // A linear search returning the first match; the pointer points into attributes and becomes
  // invalid if that vector changes.
  [[nodiscard]] const std::string* attribute(std::string_view key) const {
    for (const auto& [name_, value] : attributes) {
      if (name_ == key) {
        return &value;
      }
    }
    return nullptr;
  }
  // Returns a copy. An attribute that is present but empty gives "", not the fallback.
  [[nodiscard]] std::string attribute_or(std::string_view key, std::string fallback = "") const {
    const auto* value = attribute(key);
    return value != nullptr ? *value : fallback;
  }
  // Every element below this one (not itself) named `tag` ("" for all), in
  // document order.
  [[nodiscard]] std::vector<const Element*> find_all(std::string_view tag) const {
    std::vector<const Element*> found;
    collect(tag, found);
    return found;
  }

 private:
  // Pre-order, depth first: each child is added before its own descendants, which yields document
  // order.
  void collect(std::string_view tag, std::vector<const Element*>& found) const {
    for (const auto& child : children) {
      if (tag.empty() || child.name == tag) {
        found.push_back(&child);
      }
      child.collect(tag, found);
    }
  }
};

// On success root is set and error is empty; on failure it is the reverse.
struct Parsed {
  std::optional<Element> root;
  std::string error;  // with the byte offset, when `root` is empty
};

class Reader {
 public:
  // Keeps only a view, so the text must outlive the Reader; the Elements it returns own copies of
  // what they hold.
  explicit Reader(std::string_view text) : text_(text) {}

  Parsed parse() {
    Parsed parsed;
    // The character check covers the whole text before any structure, so an encoding error is
    // reported even when a structural error comes earlier; its message already carries the offset.
    if (!valid_characters()) {
      parsed.error = error_;
      return parsed;
    }
    if (starts("<?xml")) {
      const auto end = text_.find("?>", at_);
      if (end == std::string_view::npos) {
        return failure("unterminated XML declaration");
      }
      // The declaration is skipped without being parsed.
      at_ = end + 2;
    }
    misc();
    if (!starts("<")) {
      return failure("no root element");
    }
    Element root;
    if (!element(root)) {
      // failure() adds the offset where element() stopped.
      return failure(error_);
    }
    misc();
    // Only comments, processing instructions and white space may follow the root.
    if (at_ != text_.size()) {
      return failure("content after the root element");
    }
    parsed.root = std::move(root);
    return parsed;
  }

 private:
  Parsed failure(const std::string& message) {
    Parsed parsed;
    parsed.error = message + " at byte " + std::to_string(at_);
    return parsed;
  }
  // Only the first message is kept, so the innermost failure, which is raised first, survives as
  // the calls unwind.
  bool fail(std::string message) {
    if (error_.empty()) {
      error_ = std::move(message);
    }
    return false;
  }
  // At the end of the text the remaining suffix is empty, so this returns false there.
  bool starts(std::string_view prefix) const { return text_.substr(at_).starts_with(prefix); }
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skip_space() {
    while (at_ < text_.size() && space(text_[at_])) {
      ++at_;
    }
  }
  static bool name_char(char c, bool first) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes 0x80 and up count as letters, so non-ASCII characters (already checked as UTF-8) may
    // appear in names; digits, '-' and '.' may not start one.
    const bool letter =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
    return letter || (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
  }

  // Every byte forms a character XML 1.0 allows.
  bool valid_characters() {
    for (std::size_t i = 0; i < text_.size();) {
      const auto lead = static_cast<unsigned char>(text_[i]);
      std::size_t length = 1;
      std::uint32_t code = lead;
      if (lead >= 0x80) {
        // Lead bytes from 0x80 to 0xC1 are continuation bytes or would start an overlong two-byte
        // form, so they get length 0 and fail.
        length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
        if (length == 0 || lead > 0xF4 || i + length > text_.size()) {
          at_ = i;
          return fail("invalid UTF-8 at byte " + std::to_string(i));
        }
        // Keeps the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three, 0x07
        // for four. For C3 A9: 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        code = lead & (0xFFU >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
          const auto next = static_cast<unsigned char>(text_[i + k]);
          if ((next & 0xC0U) != 0x80U) {
            return fail("invalid UTF-8 at byte " + std::to_string(i));
          }
          code = (code << 6U) | (next & 0x3FU);
        }
      }
      // Rejects overlong three- and four-byte forms; surrogates and values past 0x10FFFF fall
      // outside allowed().
      if (!allowed(code) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000)) {
        return fail("character not allowed in XML at byte " + std::to_string(i));
      }
      i += length;
    }
    return true;
  }
  static bool allowed(std::uint32_t code) {
    // The XML 1.0 Char production: tab, newline and carriage return, with all other control
    // characters, surrogates, 0xFFFE and 0xFFFF excluded.
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
  }

  // Comments, processing instructions and white space between elements.
  void misc() {
    while (true) {
      skip_space();
      if (starts("<!--")) {
        const auto end = text_.find("-->", at_ + 4);
        // An unterminated comment or instruction consumes the rest of the text, so the caller's
        // next check sees the end.
        at_ = end == std::string_view::npos ? text_.size() : end + 3;
      } else if (starts("<?")) {
        const auto end = text_.find("?>", at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  bool name(std::string& out) {
    const std::size_t start = at_;
    // The first character is checked on its own, since digits, '-' and '.' cannot start a name.
    if (at_ >= text_.size() || !name_char(text_[at_], true)) {
      return fail("expected a name at byte " + std::to_string(at_));
    }
    while (at_ < text_.size() && name_char(text_[at_], false)) {
      ++at_;
    }
    out = std::string(text_.substr(start, at_ - start));
    return true;
  }

  // A reference after '&': appends its character.
  bool reference(std::string& out) {
    const auto end = text_.find(';', at_);
    // at_ is on the '&'; the ';' must come within 12 bytes, or the '&' counts as bare.
    if (end == std::string_view::npos || end - at_ > 12) {
      return fail("bare '&' at byte " + std::to_string(at_));
    }
    const auto entity = text_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    if (entity == "amp") {
      out += '&';
    } else if (entity == "lt") {
      out += '<';
    } else if (entity == "gt") {
      out += '>';
    } else if (entity == "quot") {
      out += '"';
    } else if (entity == "apos") {
      out += '\'';
    } else if (entity.size() > 1 && entity[0] == '#') {
      // Only a lower-case 'x' marks hex, so '#X41' fails as malformed. For '#x41' the digits are
      // 41, the code is 0x41, and the character appended is 'A'.
      const bool hex = entity[1] == 'x';
      const auto digits = entity.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      for (const char c : digits) {
        const int digit = c >= '0' && c <= '9'          ? c - '0'
                          : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : -1;
        // Checked before each multiply: once code passes 0x10FFFF, the next digit fails, so the
        // 32-bit value cannot overflow.
        if (digit < 0 || code > 0x10FFFF) {
          return fail("malformed character reference");
        }
        code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      }
      // Refuses '&#x;', which has no digits, and codes outside the Char production, such as 0 or a
      // surrogate.
      if (digits.empty() || !allowed(code)) {
        return fail("character reference to a character XML does not allow");
      }
      append_utf8(code, out);
    } else {
      return fail("unknown entity '" + std::string(entity) + "'");
    }
    return true;
  }
  // Encodes a code point already accepted by allowed(); for example 0xE9 becomes C3 A9.
  static void append_utf8(std::uint32_t code, std::string& out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  bool attribute_value(std::string& out) {
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
      return fail("unquoted attribute value at byte " + std::to_string(at_));
    }
    // Either quote may open the value, and the other kind may then appear inside it.
    const char quote = text_[at_++];
    while (at_ < text_.size() && text_[at_] != quote) {
      if (text_[at_] == '<') {
        return fail("'<' in an attribute value at byte " + std::to_string(at_));
      }
      if (text_[at_] == '&') {
        if (!reference(out)) {
          return false;
        }
        // reference() has already moved at_ past the ';'.
        continue;
      }
      out += text_[at_++];
    }
    if (at_ >= text_.size()) {
      return fail("unterminated attribute value");
    }
    ++at_;
    return true;
  }

  bool element(Element& out) {
    // On entry at_ is on the '<'.
    ++at_;  // '<'
    if (!name(out.name)) {
      return false;
    }
    while (true) {
      // before lets the loop require white space between the name or previous value and the next
      // attribute; in <a b="1"c="2"> nothing is skipped before c, so it fails.
      const std::size_t before = at_;
      skip_space();
      if (starts("/>")) {
        at_ += 2;
        return true;
      }
      if (starts(">")) {
        ++at_;
        break;
      }
      if (at_ == before) {
        return fail("expected white space before an attribute at byte " + std::to_string(at_));
      }
      std::string key;
      std::string value;
      if (!name(key)) {
        return false;
      }
      skip_space();
      if (!starts("=")) {
        return fail("attribute without '=' at byte " + std::to_string(at_));
      }
      ++at_;
      skip_space();
      if (!attribute_value(value)) {
        return false;
      }
      // Checked after the value is read, against the attributes stored so far.
      if (out.attribute(key) != nullptr) {
        return fail("repeated attribute '" + key + "'");
      }
      out.attributes.emplace_back(std::move(key), std::move(value));
    }
    // Content up to the matching end tag.
    while (true) {
      // Reaching the end here means this element has no end tag.
      if (at_ >= text_.size()) {
        return fail("element '" + out.name + "' is not closed");
      }
      if (starts("</")) {
        at_ += 2;
        std::string closing;
        if (!name(closing)) {
          return false;
        }
        skip_space();
        // White space may come before '>' in an end tag, but not right after '</', where name()
        // fails.
        if (closing != out.name || !starts(">")) {
          return fail("'" + out.name + "' closed by '" + closing + "'");
        }
        ++at_;
        return true;
      }
      if (starts("<!--")) {
        const auto end = text_.find("-->", at_ + 4);
        if (end == std::string_view::npos) {
          return fail("unterminated comment");
        }
        at_ = end + 3;
      } else if (starts("<![CDATA[")) {
        const auto end = text_.find("]]>", at_ + 9);
        if (end == std::string_view::npos) {
          return fail("unterminated CDATA section");
        }
        // CDATA is added to text as it stands, with no reference expansion.
        out.text += text_.substr(at_ + 9, end - at_ - 9);
        at_ = end + 3;
      } else if (starts("<")) {
        Element child;
        if (!element(child)) {
          return false;
        }
        out.children.push_back(std::move(child));
      } else if (text_[at_] == '&') {
        if (!reference(out.text)) {
          return false;
        }
      } else if (starts("]]>")) {
        return fail("']]>' in character data");
      } else {
        // Character data is kept byte for byte, white space included.
        out.text += text_[at_++];
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

// Parses with a new Reader for each call.
[[nodiscard]] inline Parsed parse(std::string_view text) { return Reader(text).parse(); }

}  // namespace kez::testing::xml

/*
 * Escapes text for XML and builds indented XML documents as a string. xml_escape replaces the five
 * markup characters and tab, newline and carriage return with references. It copies valid UTF-8
 * through and turns every byte that is not an XML character into literal "\xNN" text. XmlWriter
 * keeps a stack of open tags: each open pushes one, each close pops and closes the innermost.
 * Indentation is stack depth times indent_. finish closes whatever is still open and hands back
 * the document.
 */
#include "kez/base/xml.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "kez/base/text.hpp"

namespace kez::base {

// Tab, newline and carriage return become character references, so attribute values keep them
// instead of being normalised to blanks.
std::string xml_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    switch (c) {
      case '&':
        escaped += "&amp;";
        ++at;
        continue;
      case '<':
        escaped += "&lt;";
        ++at;
        continue;
      case '>':
        escaped += "&gt;";
        ++at;
        continue;
      case '"':
        escaped += "&quot;";
        ++at;
        continue;
      case '\'':
        escaped += "&apos;";
        ++at;
        continue;
      case '\t':
        escaped += "&#9;";
        ++at;
        continue;
      case '\n':
        escaped += "&#10;";
        ++at;
        continue;
      case '\r':
        escaped += "&#13;";
        ++at;
        continue;
      default:
        break;
    }
    const auto byte = static_cast<std::uint8_t>(c);
    // Controls other than tab and the line ends, and U+FFFE and U+FFFF, are
    // not XML characters.
    const auto character = byte < 0x20 || byte == 0x7F ? std::nullopt : utf8_character_at(text, at);
    if (!character || character->code == 0xFFFE || character->code == 0xFFFF) {
      // Escapes one byte at a time. An invalid three-byte run therefore becomes three escapes, for
      // example "\xff" for a lone 0xFF, and scanning resumes at the next byte.
      escaped += fmt::format("\\x{:02x}", byte);
      ++at;
      continue;
    }
    escaped.append(text.substr(at, character->length));
    at += character->length;
  }
  return escaped;
}

XmlWriter::XmlWriter(std::size_t indent) : indent_(indent) {}

void XmlWriter::start_tag(std::string_view tag, const XmlAttributes& attributes) {
  // Indents by the current depth: with indent_ 2, a tag inside two open elements starts four
  // blanks in.
  document_.append(open_.size() * indent_, ' ');
  document_ += '<';
  document_ += tag;
  for (const auto& [name, value] : attributes) {
    // Attribute values are escaped, while names and tags are written as given.
    document_ += fmt::format(" {}=\"{}\"", name, xml_escape(value));
  }
}

void XmlWriter::open(std::string_view tag, const XmlAttributes& attributes) {
  start_tag(tag, attributes);
  document_ += ">\n";
  open_.emplace_back(tag);
}

void XmlWriter::close() {
  // Closing with nothing open is a no-op.
  if (open_.empty()) {
    return;
  }
  // The closing tag lines up with its opening tag, one level shallower than the element's content.
  document_.append((open_.size() - 1) * indent_, ' ');
  document_ += fmt::format("</{}>\n", open_.back());
  open_.pop_back();
}

void XmlWriter::empty(std::string_view tag, const XmlAttributes& attributes) {
  start_tag(tag, attributes);
  document_ += "/>\n";
}

void XmlWriter::text(std::string_view tag, const XmlAttributes& attributes, std::string_view text) {
  start_tag(tag, attributes);
  // Writes the whole element on one line, with its content escaped.
  document_ += fmt::format(">{}</{}>\n", xml_escape(text), tag);
}

std::string XmlWriter::finish() {
  while (!open_.empty()) {
    close();
  }
  // Moves the buffer out, so the writer is not meant to be reused after finish.
  return std::move(document_);
}

}  // namespace kez::base

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kez::base {

// `text` as XML character data or attribute value: the markup characters as
// entity references, tab, line feed and carriage return as character
// references (attribute values keep them), and whatever XML 1.0 cannot carry
// (other control characters, bytes that are not UTF-8, U+FFFE and U+FFFF) as
// the visible text "\xNN" per byte.
[[nodiscard]] std::string xml_escape(std::string_view text);

// Attributes in the order they are written; values are escaped on output.
using XmlAttributes = std::vector<std::pair<std::string_view, std::string>>;

// Builds one XML document in memory, an element per line, indented by
// `indent` spaces per level, every value escaped so that the document is
// well-formed whatever the strings hold. Elements must be closed in order;
// `finish` closes what is still open and returns the document.
class XmlWriter {
 public:
  explicit XmlWriter(std::size_t indent);

  void open(std::string_view tag, const XmlAttributes& attributes = {});
  void close();
  // An element without children.
  void empty(std::string_view tag, const XmlAttributes& attributes);
  // An element holding only `text`.
  void text(std::string_view tag, const XmlAttributes& attributes, std::string_view text);

  [[nodiscard]] std::string finish();

 private:
  void start_tag(std::string_view tag, const XmlAttributes& attributes);

  std::size_t indent_;
  std::string document_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::vector<std::string> open_;
};

}  // namespace kez::base

#pragma once

// A small SVG writer: elements, attributes and text, every value escaped so
// that the document is well-formed XML whatever the strings hold.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kez::inspect {

// Attributes in the order they are written; values are escaped on output.
using Attributes = std::vector<std::pair<std::string_view, std::string>>;

// Builds one SVG document in memory. Elements must be closed in order;
// `finish` closes what is still open and returns the document.
class SvgWriter {
 public:
  SvgWriter(double width, double height);

  void open(std::string_view tag, const Attributes& attributes = {});
  void close();
  // An element without children.
  void empty(std::string_view tag, const Attributes& attributes);
  // An element holding only `text`.
  void text(std::string_view tag, const Attributes& attributes, std::string_view text);
  // A <title> child: the tooltip viewers show for its parent.
  void title(std::string_view text) { this->text("title", {}, text); }

  [[nodiscard]] std::string finish();

 private:
  void start_tag(std::string_view tag, const Attributes& attributes);

  std::string document_;
  std::vector<std::string> open_;
};

// A number as SVG coordinates are written: at most two decimals, no
// trailing zeros.
[[nodiscard]] std::string coordinate(double value);

}  // namespace kez::inspect

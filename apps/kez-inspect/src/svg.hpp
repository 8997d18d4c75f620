#pragma once

// An SVG document: XML elements, attributes and text, every value escaped.

#include <string>
#include <string_view>

#include "kez/base/xml.hpp"

namespace kez::inspect {

using Attributes = base::XmlAttributes;

// An XML writer whose document is an SVG picture of the given size.
class SvgWriter : public base::XmlWriter {
 public:
  SvgWriter(double width, double height);

  // A <title> child: the tooltip viewers show for its parent.
  void title(std::string_view text) { this->text("title", {}, text); }
};

// A number as SVG coordinates are written: at most two decimals, no
// trailing zeros.
[[nodiscard]] std::string coordinate(double value);

}  // namespace kez::inspect

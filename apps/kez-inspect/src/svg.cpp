/*
 * Opens the root svg element, whose width, height and viewBox use coordinate, which rounds to
 * hundredths and drops trailing zeros: 2.50 becomes 2.5.
 */
#include "svg.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kez::inspect {

std::string coordinate(double value) {
  std::string text = fmt::format("{:.2f}", std::round(value * 100.0) / 100.0);
  while (text.back() == '0') {
    text.pop_back();
  }
  if (text.back() == '.') {
    text.pop_back();
  }
  // A small negative such as -0.001 rounds to -0.00, trims to -0 and is written as 0.
  return text == "-0" ? "0" : text;
}

SvgWriter::SvgWriter(double width, double height) : XmlWriter(1) {
  open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
               {"width", coordinate(width)},
               {"height", coordinate(height)},
               {"viewBox", fmt::format("0 0 {} {}", coordinate(width), coordinate(height))},
               {"font-family", "sans-serif"}});
}

}  // namespace kez::inspect

#include "svg.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "kez/base/xml.hpp"

namespace kez::inspect {

using base::xml_escape;

std::string coordinate(double value) {
  std::string text = fmt::format("{:.2f}", std::round(value * 100.0) / 100.0);
  while (text.back() == '0') {
    text.pop_back();
  }
  if (text.back() == '.') {
    text.pop_back();
  }
  return text == "-0" ? "0" : text;
}

SvgWriter::SvgWriter(double width, double height) {
  document_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  open("svg", {{"xmlns", "http://www.w3.org/2000/svg"},
               {"width", coordinate(width)},
               {"height", coordinate(height)},
               {"viewBox", fmt::format("0 0 {} {}", coordinate(width), coordinate(height))},
               {"font-family", "sans-serif"}});
}

void SvgWriter::start_tag(std::string_view tag, const Attributes& attributes) {
  document_.append(open_.size() * 1, ' ');
  document_ += '<';
  document_ += tag;
  for (const auto& [name, value] : attributes) {
    document_ += fmt::format(" {}=\"{}\"", name, xml_escape(value));
  }
}

void SvgWriter::open(std::string_view tag, const Attributes& attributes) {
  start_tag(tag, attributes);
  document_ += ">\n";
  open_.emplace_back(tag);
}

void SvgWriter::close() {
  if (open_.empty()) {
    return;
  }
  document_.append((open_.size() - 1) * 1, ' ');
  document_ += fmt::format("</{}>\n", open_.back());
  open_.pop_back();
}

void SvgWriter::empty(std::string_view tag, const Attributes& attributes) {
  start_tag(tag, attributes);
  document_ += "/>\n";
}

void SvgWriter::text(std::string_view tag, const Attributes& attributes, std::string_view text) {
  start_tag(tag, attributes);
  document_ += fmt::format(">{}</{}>\n", xml_escape(text), tag);
}

std::string SvgWriter::finish() {
  while (!open_.empty()) {
    close();
  }
  return std::move(document_);
}

}  // namespace kez::inspect

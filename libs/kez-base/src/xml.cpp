#include "kez/base/xml.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace kez::base {
namespace {

// Length of the UTF-8 sequence at `at` if it encodes a character XML
// allows, else 0.
std::size_t valid_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07U;
  } else {
    return 0;
  }
  if (at + length > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) {
      return 0;
    }
    code = (code << 6U) | (byte(i) & 0x3FU);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF) {
    return 0;
  }
  return length;
}

}  // namespace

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
    const std::size_t length = byte < 0x20 || byte == 0x7F ? 0 : valid_sequence(text, at);
    if (length == 0) {
      escaped += fmt::format("\\x{:02x}", byte);
      ++at;
      continue;
    }
    escaped.append(text.substr(at, length));
    at += length;
  }
  return escaped;
}

}  // namespace kez::base

/*
 * Decodes one UTF-8 character at a byte offset and checks whole strings with it. utf8_character_at
 * rejects truncated sequences, stray continuation bytes, overlong forms, surrogates and code
 * points above U+10FFFF. valid_utf8 steps through the text by each decoded length. The empty
 * string counts as valid.
 */
#include "kez/base/text.hpp"

#include <cstdint>

namespace kez::base {

std::optional<Utf8Character> utf8_character_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) {
    return std::nullopt;
  }
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return Utf8Character{lead, 1};
  }
  std::size_t length = 0;
  char32_t code = 0;
  // Leads 0xC0 and 0xC1 can only start overlong two-byte forms, and 0xF5 and above only values
  // past U+10FFFF, so these ranges exclude them up front.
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
    return std::nullopt;  // a continuation byte, or a lead only overlong or too large forms use
  }
  // A sequence cut off by the end of the text is invalid rather than read past the end.
  if (text.size() - at < length) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) {
      return std::nullopt;
    }
    code = (code << 6U) | (byte(i) & 0x3FU);
  }
  // Two-byte overlongs are already excluded by the lead range. For example, E0 80 80 decodes to 0,
  // below 0x800, and is rejected.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  // For example, ED A0 80 decodes to U+D800, a UTF-16 surrogate half.
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF) {
    return std::nullopt;
  }
  return Utf8Character{code, length};
}

bool valid_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto character = utf8_character_at(text, at);
    if (!character) {
      return false;
    }
    at += character->length;
  }
  return true;
}

}  // namespace kez::base

#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kez::base {

// The text without the spaces and tabs around it.
[[nodiscard]] constexpr std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// One character of UTF-8 text: its code point and how many bytes encode it.
struct Utf8Character {
  char32_t code = 0;
  std::size_t length = 0;
};

// The well-formed UTF-8 character that starts at byte `at` (no stray
// continuation byte, no overlong form, no surrogate, nothing above
// U+10FFFF, not cut off by the end), or nothing.
[[nodiscard]] std::optional<Utf8Character> utf8_character_at(std::string_view text, std::size_t at);

// Every byte of `text` belongs to a well-formed UTF-8 character.
[[nodiscard]] bool valid_utf8(std::string_view text);

}  // namespace kez::base

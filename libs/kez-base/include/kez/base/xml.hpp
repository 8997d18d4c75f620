#pragma once

#include <string>
#include <string_view>

namespace kez::base {

// `text` as XML character data or attribute value: the markup characters as
// entity references, tab, line feed and carriage return as character
// references (attribute values keep them), and whatever XML 1.0 cannot carry
// (other control characters, bytes that are not UTF-8, U+FFFE and U+FFFF) as
// the visible text "\xNN" per byte.
[[nodiscard]] std::string xml_escape(std::string_view text);

}  // namespace kez::base

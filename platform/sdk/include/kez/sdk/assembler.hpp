#pragma once

// Assembles tile assembly in the GNU as style: sections with flags, labels,
// `.globl`/`.weak`/`.type`/`.size`, `.align`/`.balign`/`.p2align`, `.word`,
// `.zero`/`.space`, `.set`/`.equ`, comments (`#`, `//`, `/* */`) and `;` as
// a statement separator. Every symbolic operand becomes a relocation.

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kez/sdk/object.hpp"

namespace kez::sdk {

struct SourceError {
  std::string file;
  std::size_t line = 0;
  std::string message;
  // "file:line: error: message"
  [[nodiscard]] std::string display() const;
  bool operator==(const SourceError&) const = default;
};

[[nodiscard]] tl::expected<ObjectModel, SourceError> assemble(std::string_view source,
                                                              std::string_view file_name);

}  // namespace kez::sdk

#pragma once

// Text listing of the code sections of a tile ELF object: labels, offsets,
// words, instructions and the relocations that apply to them.

#include <cstdint>
#include <span>
#include <string>

#include <tl/expected.hpp>

namespace kez::sdk {

[[nodiscard]] tl::expected<std::string, std::string> disassemble_object(
    std::span<const std::uint8_t> object);

}  // namespace kez::sdk

#pragma once

// Whole-file reads and writes for the SDK tools.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace kez::sdk {

[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> read_file(
    const std::string& path);
[[nodiscard]] tl::expected<void, std::string> write_file(const std::string& path,
                                                         const std::vector<std::uint8_t>& bytes);

}  // namespace kez::sdk

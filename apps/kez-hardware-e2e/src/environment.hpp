#pragma once

// The run's configuration from the environment, and whole-file reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "failure.hpp"

namespace kez::hardware_e2e {

// The variable's value when it is set and valid UTF-8.
[[nodiscard]] std::optional<std::string> unicode_env(const char* name);

// The value, or "{name} must be set for the hardware test".
[[nodiscard]] Step<std::string> required_env(const char* name);

// The raw value whenever the variable is set, even empty or not UTF-8.
[[nodiscard]] std::optional<std::string> raw_env(const char* name);

// The whole file, or "{what} {path}: {operating-system error}".
[[nodiscard]] Step<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path,
                                                              const char* what);

}  // namespace kez::hardware_e2e

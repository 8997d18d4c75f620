#pragma once

// The run's private work directory for the kernel builds:
// "kez-stack-e2e-{pid}" in the system temporary directory. A shared
// temporary directory lets anyone create that name first, so the directory
// is made with mode 0700, and one that already exists is used only when it
// is a real directory (not a link) owned by this user and not writable by
// group or others.

#include <filesystem>

#include "failure.hpp"

namespace kez::hardware_e2e {

// Fails when TMPDIR names something that is not a directory.
[[nodiscard]] Step<std::filesystem::path> work_directory_path();

// Creates or vets the directory; a refusal leaves whatever is there untouched.
[[nodiscard]] Step<void> prepare_work_directory(const std::filesystem::path& path);

// Removes the directory and everything in it; errors are ignored.
void remove_work_directory(const std::filesystem::path& path);

}  // namespace kez::hardware_e2e

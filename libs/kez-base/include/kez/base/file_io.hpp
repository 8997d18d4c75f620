#pragma once

// Whole-file reads and writes and checked writes to standard output, with one
// message form for their failures.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

namespace kez::base {

// One display form for operating-system errors: the system's text, e.g. "No such file or
// directory".
[[nodiscard]] std::string os_error_text(int error_number);
[[nodiscard]] std::string os_error_text(std::error_code error);

// The whole file. A directory, or anything unreadable: "cannot read {path}: {os error text}".
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, std::string> read_file(
    const std::filesystem::path& path);

// Writes `bytes` as the whole content of `path`. A regular file (or none yet) is replaced through a
// temporary file beside it, renamed into place only after every write, the final flush and close
// succeeded (the temporary is removed on failure; the old file stays untouched). Anything else that
// exists (a device such as /dev/full or /dev/null, a pipe) is written directly and never removed.
// Failure: "cannot write {path}: {os error text}".
[[nodiscard]] tl::expected<void, std::string> write_file(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes);

// Writes text to an already open descriptor (standard output), retrying short writes and EINTR; a
// failed write: "cannot write {what}: {os error text}".
[[nodiscard]] tl::expected<void, std::string> write_all(int fd, std::string_view text,
                                                        std::string_view what);

}  // namespace kez::base

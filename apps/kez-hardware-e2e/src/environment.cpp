/*
 * Reads environment variables at three strictnesses and whole files through POSIX calls, turning
 * each failure into a Step failure with the usage status. raw_env returns any set value;
 * unicode_env builds on it and drops values that are not valid UTF-8; required_env turns an absent
 * or invalid value into a message naming the variable.
 */
#include "environment.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "kez/base/file_io.hpp"
#include "kez/base/text.hpp"

namespace kez::hardware_e2e {

std::optional<std::string> raw_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::optional<std::string> unicode_env(const char* name) {
  auto value = raw_env(name);
  if (!value || !base::valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

// An unset variable and one whose bytes are not UTF-8 give the same message.
Step<std::string> required_env(const char* name) {
  auto value = unicode_env(name);
  if (!value) {
    return fail(ExitStatus::Usage, fmt::format("{} must be set for the hardware test", name));
  }
  return *value;
}

Step<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path,
                                                const char* what) {
  const auto failed = [&](int error) {
    return fail(ExitStatus::Usage,
                fmt::format("{} {}: {}", what, path.string(), base::os_error_text(error)));
  };
  // O_CLOEXEC keeps the descriptor from passing to any program this process executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return failed(errno);
  }
  std::vector<std::uint8_t> bytes;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  // Opening a directory read-only succeeds, so it is refused here as EISDIR in the same message
  // form.
  if (S_ISDIR(status.st_mode)) {
    ::close(fd);
    return failed(EISDIR);
  }
  // Reads 64 KiB at a time until read returns 0; an interrupted read is retried, any other error
  // closes the descriptor and fails.
  std::uint8_t buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (got == 0) {
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fd);
  return bytes;
}

}  // namespace kez::hardware_e2e

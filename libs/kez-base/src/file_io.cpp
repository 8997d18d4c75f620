#include "kez/base/file_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace kez::base {
namespace {

// strerror_r is the XSI variant (returns int) or the GNU one (returns the text) depending on
// feature macros; these take either.
[[maybe_unused]] const char* strerror_result(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerror_result(const char* result, const char* /*buffer*/) {
  return result;
}

std::string failure(std::string_view verb, const std::filesystem::path& path, int error) {
  return fmt::format("cannot {} {}: {}", verb, path.string(), os_error_text(error));
}

// Closes on scope exit unless released; close errors matter only where release() is checked.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  [[nodiscard]] int get() const { return fd_; }
  // Closes now: 0, or the errno of a failed close (a deferred write error on some file systems).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Every byte or an errno. A descriptor inherited in non-blocking mode (EAGAIN) is waited on rather
// than reported as a failure.
int write_fully(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(fd, data, size);
    if (done < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd wait{fd, POLLOUT, 0};
        if (::poll(&wait, 1, -1) < 0 && errno != EINTR) {
          return errno;
        }
        continue;
      }
      return errno;
    }
    if (done == 0) {
      return EIO;  // no progress and no error: never spin on it
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return 0;
}

// A name for the temporary beside `target` that no other writer picks: process id and a
// per-process counter mixed with the clock, retried on collision by the caller.
std::filesystem::path temporary_beside(const std::filesystem::path& target) {
  static std::atomic<std::uint64_t> counter{0};
  const auto clock =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::uint64_t tag = (static_cast<std::uint64_t>(::getpid()) << 32) ^
                            (counter.fetch_add(1) * 0x9E3779B97F4A7C15u) ^ clock;
  // Bounded so that the temporary's name stays within NAME_MAX for any target name.
  std::string stem = target.filename().string().substr(0, 200);
  return target.parent_path() / fmt::format(".{}.{:016x}.tmp", stem, tag);
}

tl::expected<void, std::string> write_in_place(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes) {
  // No O_TRUNC and no O_CREAT: this path is only for things that exist and are not files.
  Descriptor fd{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)};
  if (fd.get() < 0) {
    return tl::unexpected(failure("write", path, errno));
  }
  if (const int error = write_fully(fd.get(), bytes.data(), bytes.size()); error != 0) {
    return tl::unexpected(failure("write", path, error));
  }
  if (const int error = fd.close(); error != 0) {
    return tl::unexpected(failure("write", path, error));
  }
  return {};
}

tl::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                             const std::filesystem::path& target,
                                             const struct stat* existing,
                                             std::span<const std::uint8_t> bytes) {
  std::filesystem::path temporary;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temporary = temporary_beside(target);
    // 0666 lets the umask decide a new file's mode, as for any file the user creates.
    raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (raw < 0 && errno != EEXIST) {
      return tl::unexpected(failure("write", path, errno));
    }
  }
  if (raw < 0) {
    return tl::unexpected(failure("write", path, EEXIST));
  }
  Descriptor fd{raw};
  const auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    return tl::unexpected(failure("write", path, error));
  };
  if (existing != nullptr && ::fchmod(fd.get(), existing->st_mode & 07777) != 0) {
    return fail(errno);
  }
  if (const int error = write_fully(fd.get(), bytes.data(), bytes.size()); error != 0) {
    return fail(error);
  }
  // Flushed before the rename so that a crash leaves the old content or the new one, never an
  // empty file, and so that deferred write errors are seen while the old file is still in place.
  if (::fsync(fd.get()) != 0) {
    return fail(errno);
  }
  if (const int error = fd.close(); error != 0) {
    return fail(error);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256] = {};
  return strerror_result(::strerror_r(error_number, buffer, sizeof buffer), buffer);
}

std::string os_error_text(std::error_code error) { return error.message(); }

tl::expected<std::vector<std::uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  Descriptor fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (fd.get() < 0) {
    return tl::unexpected(failure("read", path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return tl::unexpected(failure("read", path, errno));
  }
  if (S_ISDIR(info.st_mode)) {
    return tl::unexpected(failure("read", path, EISDIR));
  }
  // A regular file is read in one call: its size plus one byte to see the end at once.
  std::vector<std::uint8_t> bytes(S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) + 1
                                                        : std::size_t{65536});
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      bytes.resize(bytes.size() * 2);
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return tl::unexpected(failure("read", path, errno));
    }
    if (got == 0) {
      break;
    }
    used += static_cast<std::size_t>(got);
  }
  bytes.resize(used);
  return bytes;
}

tl::expected<void, std::string> write_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes) {
  if (path.empty()) {
    return tl::unexpected(failure("write", path, ENOENT));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      return tl::unexpected(failure("write", path, errno));
    }
    return replace_file(path, path, nullptr, bytes);
  }
  if (!S_ISREG(info.st_mode)) {
    return write_in_place(path, bytes);
  }
  // A symbolic link keeps pointing where it did: the file it names is replaced, not the link.
  std::error_code error;
  const auto target =
      std::filesystem::is_symlink(path, error) ? std::filesystem::canonical(path, error) : path;
  if (error) {
    return tl::unexpected(failure("write", path, error.value()));
  }
  return replace_file(path, target, &info, bytes);
}

tl::expected<void, std::string> write_all(int fd, std::string_view text, std::string_view what) {
  const int error =
      write_fully(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (error != 0) {
    return tl::unexpected(fmt::format("cannot write {}: {}", what, os_error_text(error)));
  }
  return {};
}

}  // namespace kez::base

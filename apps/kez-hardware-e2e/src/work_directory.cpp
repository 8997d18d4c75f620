/*
 * Names, creates or vets, and removes the run's work directory. work_directory_path puts a name
 * built from the process id in the temporary directory, prepare_work_directory either creates the
 * directory or checks the entry already at that path, and remove_work_directory deletes it. Each
 * refusal goes through refuse, with the Usage status and the same advice about TMPDIR.
 */
#include "work_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "kez/base/file_io.hpp"

namespace kez::hardware_e2e {
namespace {

tl::unexpected<Failure> refuse(const std::filesystem::path& path, const std::string& why) {
  return fail(ExitStatus::Usage, fmt::format("work directory {} {}; remove it or set TMPDIR "
                                             "to a private directory",
                                             path.string(), why));
}

}  // namespace

Step<std::filesystem::path> work_directory_path() {
  std::error_code error;
  const auto base = std::filesystem::temp_directory_path(error);
  if (error) {
    return fail(ExitStatus::Usage, fmt::format("no temporary directory for the work directory "
                                               "(check TMPDIR): {}",
                                               error.message()));
  }
  // The process id makes the name differ between concurrent runs, and the end-to-end test uses it
  // to predict the path from the child's pid.
  return base / ("kez-stack-e2e-" + std::to_string(::getpid()));
}

Step<void> prepare_work_directory(const std::filesystem::path& path) {
  // mkdir fails with EEXIST for any existing entry at the path, a dangling symbolic link included,
  // and that leads to the checks below.
  if (::mkdir(path.c_str(), 0700) == 0) {
    return {};
  }
  if (errno != EEXIST) {
    // errno is saved before formatting, which may change it.
    const int error = errno;
    return fail(ExitStatus::Usage, fmt::format("cannot create work directory {}: {}", path.string(),
                                               base::os_error_text(error)));
  }
  struct stat status {};
  // lstat rather than stat, so a link is examined as itself and not as its target.
  if (::lstat(path.c_str(), &status) != 0) {
    return refuse(path, "cannot be examined");
  }
  if (S_ISLNK(status.st_mode)) {
    return refuse(path, "is a symbolic link");
  }
  if (!S_ISDIR(status.st_mode)) {
    return refuse(path, "exists and is not a directory");
  }
  // Ownership is compared with the effective user, the same user whose mkdir would have created
  // the directory.
  if (status.st_uid != ::geteuid()) {
    return refuse(path, fmt::format("belongs to user {}", status.st_uid));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(path, "is writable by group or others");
  }
  return {};
}

void remove_work_directory(const std::filesystem::path& path) {
  std::error_code ignored;
  // Errors are only collected; a missing path or a partial removal leaves the run's result
  // unchanged.
  std::filesystem::remove_all(path, ignored);
}

}  // namespace kez::hardware_e2e

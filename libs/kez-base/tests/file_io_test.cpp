/*
 * Exercises write_file, read_file, write_all and os_error_text against the real file system, in
 * private scratch directories. The write cases compare a Snapshot of the target before and after.
 * A failed write must leave type, mode and content untouched, with no temporary left beside it. A
 * successful one must replace regular files, keeping their mode, but write devices in place. Extra
 * cases cover a failure after the temporary exists, forced by a file size limit. Others cover
 * symbolic links, short writes through a pipe, and the exact error texts.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kez/base/file_io.hpp"

namespace kez::base {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Creates a unique directory under the system temporary path and removes it recursively on
// destruction, ignoring errors. Copying is deleted, so two objects never remove the same
// directory.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "kez-file-io-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why it gets the string's own mutable buffer.
    path = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

void spill(const fs::path& path, std::string_view text) {
  // Creates or truncates the file and writes the text unchanged.
  std::ofstream(path, std::ios::binary) << text;
}

Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as no bytes.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a failed write must leave as it was: kind, mode and, for a regular file, the content.
struct Snapshot {
  fs::file_type type = fs::file_type::not_found;
  mode_t mode = 0;
  std::optional<Bytes> content;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const fs::path& path) {
  Snapshot shot;
  // symlink_status and lstat describe a link itself, not the file it points to.
  shot.type = fs::symlink_status(path).type();
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    shot.mode = info.st_mode;
  }
  if (shot.type == fs::file_type::regular) {
    // Content is kept only for regular files. Directories and devices compare by type and mode
    // alone.
    shot.content = slurp(path);
  }
  return shot;
}

// Temporaries of write_file are hidden `.NAME.*.tmp` entries beside their target.
std::vector<std::string> temporaries_beside(const fs::path& target) {
  std::vector<std::string> found;
  std::error_code error;
  // The error_code overload yields no entries for a missing parent, as in the "missing directory"
  // case, instead of throwing.
  for (const auto& entry : fs::directory_iterator(target.parent_path(), error)) {
    const auto name = entry.path().filename().string();
    // For target "x.gp", an entry such as ".x.gp.123.tmp" matches.
    if (name.starts_with("." + target.filename().string() + ".") && name.ends_with(".tmp")) {
      found.push_back(name);
    }
  }
  return found;
}

// A node of the system's null (1, 3) or full (1, 7) device. Made privately in `dir` where the user
// may, so that a faulty write_file that replaced or removed it could never damage the machine's own
// /dev; otherwise the system's node, which such a user cannot replace either.
std::optional<fs::path> device_node(const fs::path& dir, const char* name, unsigned minor) {
  const fs::path node = dir / name;
  // Creating a character device usually needs privilege. An unprivileged run fails here and falls
  // back to /dev.
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) {
    return node;
  }
  if (::geteuid() == 0) {
    return std::nullopt;  // privileged yet without mknod: the system's node is not safe to use
  }
  return fs::path{"/dev"} / name;
}

struct WriteCase {
  std::string name;
  // A nullopt target means the case is skipped.
  std::function<std::optional<fs::path>(const fs::path& dir)> prepare;  // the target, if any
  Bytes bytes;
  std::string error_text;  // empty: the write succeeds
};

TEST(WriteFile, ReplacesFilesWritesOtherThingsInPlaceAndLeavesNothingBehindOnFailure) {
  const std::vector<WriteCase> cases{
      {"new file", [](const fs::path& dir) { return dir / "new.gp"; }, bytes_of("abc"), ""},
      {"existing file keeps its mode",
       [](const fs::path& dir) {
         spill(dir / "old.gp", "old content that is longer");
         fs::permissions(dir / "old.gp",
                         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         return dir / "old.gp";
       },
       bytes_of("new"), ""},
      {"zero length over an existing file",
       [](const fs::path& dir) {
         spill(dir / "empty.gp", "something");
         return dir / "empty.gp";
       },
       {},
       ""},
      {"null device", [](const fs::path& dir) { return device_node(dir, "null", 3); },
       bytes_of("x"), ""},
      {"full device", [](const fs::path& dir) { return device_node(dir, "full", 7); },
       bytes_of("x"), "No space left on device"},
      {"directory",
       [](const fs::path& dir) {
         fs::create_directory(dir / "sub");
         return dir / "sub";
       },
       bytes_of("x"), "Is a directory"},
      {"missing directory", [](const fs::path& dir) { return dir / "none" / "x.gp"; },
       bytes_of("x"), "No such file or directory"},
      {"a file as directory",
       [](const fs::path& dir) {
         spill(dir / "plain", "");
         return dir / "plain" / "x.gp";
       },
       bytes_of("x"), "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto prepared = c.prepare(dir.path);
    if (!prepared) {
      std::cerr << c.name << ": skipped, no private device node can be made\n";
      continue;
    }
    const fs::path target = *prepared;
    // Taken before writing, so a failure can be shown to have changed nothing.
    const Snapshot before = snapshot(target);
    const auto written = write_file(target, c.bytes);
    const Snapshot after = snapshot(target);
    // Applies to every case, whether the write succeeded or failed.
    EXPECT_EQ(temporaries_beside(target), std::vector<std::string>{});
    if (!c.error_text.empty()) {
      ASSERT_FALSE(written.has_value());
      // The message names the path and then the system's text for the error.
      EXPECT_EQ(written.error(), "cannot write " + target.string() + ": " + c.error_text);
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_TRUE(written.has_value()) << written.error();
    // A new or replaced regular file must hold exactly the bytes written. The mode is compared
    // only when an old file existed.
    if (before.type == fs::file_type::regular || before.type == fs::file_type::not_found) {
      EXPECT_EQ(after.content, c.bytes);
      if (before.type == fs::file_type::regular) {
        EXPECT_EQ(after.mode, before.mode);
      }
    } else {
      EXPECT_EQ(after.type, before.type);  // a device is written, never replaced or removed
    }
  }
}

TEST(WriteFile, AFailedReplaceLeavesTheOldFileAndNoTemporary) {
  ScratchDir dir;
  const fs::path target = dir.path / "kept.gp";
  spill(target, "old");
  // A file size limit makes the write itself fail (EFBIG), after the temporary was created.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto written = write_file(target, Bytes(4096, 0xAB));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, saved_handler);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "cannot write " + target.string() + ": File too large");
  EXPECT_EQ(slurp(target), bytes_of("old"));
  EXPECT_EQ(temporaries_beside(target), std::vector<std::string>{});
}

TEST(WriteFile, ASymbolicLinkStaysALinkToTheReplacedFile) {
  ScratchDir dir;
  spill(dir.path / "real.gp", "old");
  // A relative link target resolves against the link's own directory, so this link points at the
  // real file beside it.
  fs::create_symlink("real.gp", dir.path / "link.gp");
  ASSERT_TRUE(write_file(dir.path / "link.gp", bytes_of("new")).has_value());
  EXPECT_TRUE(fs::is_symlink(dir.path / "link.gp"));
  // The write went through the link to the real file, and the link itself survives.
  EXPECT_EQ(slurp(dir.path / "real.gp"), bytes_of("new"));
}

struct ReadCase {
  std::string name;
  std::function<fs::path(const fs::path& dir)> prepare;  // returns the source
  // When content is nullopt, error_text is the expected reason.
  std::optional<Bytes> content;                          // none: the read fails
  std::string error_text;
};

TEST(ReadFile, ReadsWholeFilesAndNamesWhatCannotBeRead) {
  const std::vector<ReadCase> cases{
      {"file",
       [](const fs::path& dir) {
         spill(dir / "f", std::string(100000, 'q'));
         return dir / "f";
       },
       Bytes(100000, 'q'), ""},
      {"empty file",
       [](const fs::path& dir) {
         spill(dir / "e", "");
         return dir / "e";
       },
       Bytes{}, ""},
      {"null device", [](const fs::path&) { return fs::path{"/dev/null"}; }, Bytes{}, ""},
      {"missing", [](const fs::path& dir) { return dir / "none.S"; }, std::nullopt,
       "No such file or directory"},
      {"directory", [](const fs::path& dir) { return dir; }, std::nullopt, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path source = c.prepare(dir.path);
    const auto read = read_file(source);
    if (c.content) {
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(*read, *c.content);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), "cannot read " + source.string() + ": " + c.error_text);
    }
  }
}

TEST(WriteAll, DeliversEveryByteThroughShortWritesAndNamesAFailure) {
  // More than a pipe holds, so the writer sees short writes while the reader drains.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // One megabyte with a single distinct byte, so lost, repeated or shifted chunks change the
  // received text.
  std::string text(1 << 20, 'z');
  text[12345] = 'a';
  std::string received;
  // Drains until read returns 0, which happens only once the write end is closed.
  std::thread reader([&] {
    char chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(ends[0], chunk, sizeof chunk)) > 0) {
      received.append(chunk, static_cast<std::size_t>(got));
    }
  });
  const auto written = write_all(ends[1], text, "standard output");
  ::close(ends[1]);
  reader.join();
  ::close(ends[0]);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(received, text);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(write_all(full, "x", "standard output").error(),
            "cannot write standard output: No space left on device");
  ::close(full);
  // An invalid descriptor reports EBADF under the caller's label.
  EXPECT_EQ(write_all(-1, "x", "the listing").error(),
            "cannot write the listing: Bad file descriptor");
}

TEST(OsErrorText, IsTheSystemsText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_text(ENOSPC), "No space left on device");
  // Numbers the system does not know still get its own "Unknown error N" text.
  EXPECT_EQ(os_error_text(123456), "Unknown error 123456");
}

}  // namespace
}  // namespace kez::base

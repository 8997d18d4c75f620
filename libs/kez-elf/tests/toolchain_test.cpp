/*
 * Tests Toolchain, run, display_exit_status, device_kernel_sources and ElfError. Most tests use a
 * fake SDK of shell scripts in a temporary directory, which record their arguments to files.
 * Per-test hook files change how those scripts behave. compile and build_kernels are driven
 * through these scripts. The tests check the exact argument vectors, where tool output goes, which
 * artifacts exist after each kind of failure, and the error text and kind returned.
 */
#include "kez/elf/toolchain.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "elf_builder.hpp"

namespace kez::elf {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

// Reads the whole file as bytes. A missing file gives an empty string, which CapturedStreams
// relies on when standard error was closed.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// owner_all sets the execute bit for the owner so the script can be run, and replaces any other
// permission bits.
void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A fake SDK in a temporary directory. The compiler records its arguments
// and writes the file after "-o"; the dumper records its arguments, prints
// a prepared object for "extract" and "{}" for "metadata". Each tool's
// behaviour can be replaced through a hook file.
class FakeSdk : public ::testing::Test {
 protected:
  // mkdtemp rewrites the X characters of pattern in place, so root_ takes the created directory's
  // name.
  void SetUp() override {
    char pattern[] = "/tmp/kez-elf-toolchain-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "bin");
    object_ = root_ / "prepared.o";
    write_object(
        testing::build_object({.sections = {{.name = ".text", .data = testing::words({0})}},
                               .symbols = {{.name = "kez_stack_k", .section = 0}}}));
    // The compiler script overwrites sovc.args on every call, so the file holds only the last
    // invocation. It sources its hook before writing, so a hook can exit early or print. It then
    // writes to the argument that follows -o.
    write_script(
        root_ / "bin" / "sovc",
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (root_ / "sovc.args").string() +
            "'\n"
            "if [ -f '" +
            (root_ / "sovc.hook").string() + "' ]; then . '" + (root_ / "sovc.hook").string() +
            "'; fi\n"
            "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
            "printf 'gp' > \"$out\"\n");
    // The dumper script appends to objdump.args, so successive calls accumulate in order. Its hook
    // is sourced before the default case, so a hook can print a different object and exit first.
    write_script(root_ / "bin" / "sov-objdump",
                 "printf '%s\\n' \"$@\" >> '" + (root_ / "objdump.args").string() +
                     "'\n"
                     "if [ -f '" +
                     (root_ / "objdump.hook").string() + "' ]; then . '" +
                     (root_ / "objdump.hook").string() +
                     "'; fi\n"
                     "case \"$1\" in extract) cat '" +
                     object_.string() + "' ;; metadata) printf '{}' ;; esac\n");
    toolchain_ = Toolchain::from_sdk(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void write_object(const std::vector<std::uint8_t>& bytes) {
    std::ofstream(object_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  void hook(const std::string& tool, const std::string& body) {
    std::ofstream(root_ / (tool + ".hook")) << body;
  }

  // The source path holds a space and "$(x)", so any shell expansion would change the argument the
  // compiler records. The output directory does not exist beforehand.
  tl::expected<KernelArtifact, ElfError> compile(const std::vector<std::string>& flags = {}) {
    return toolchain_.compile(root_ / "src dir" / "k$(x).S", root_ / "out" / "nested", "add_u32",
                              flags);
  }

  fs::path root_;
  fs::path object_;
  Toolchain toolchain_;
};

// from_sdk appends bin/ to the SDK path for both tools and sets kez21 as the target.
TEST(Toolchain, FromSdkPlacesToolsUnderBin) {
  EXPECT_EQ(Toolchain::from_sdk("/opt/sdk"),
            (Toolchain{"/opt/sdk/bin/sovc", "/opt/sdk/bin/sov-objdump", "kez21"}));
}

TEST_F(FakeSdk, CompilesWithExactArgumentVectors) {
  const auto artifact = compile();
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  const fs::path out = root_ / "out" / "nested";
  // Artifact names come from the kernel name with .gp, .o and .json in the output directory.
  EXPECT_EQ(*artifact,
            (KernelArtifact{out / "add_u32.gp", out / "add_u32.o", out / "add_u32.json"}));
  // The source path reaches the tool verbatim: no shell expands it.
  EXPECT_THAT(read_lines(root_ / "sovc.args"),
              ElementsAre("--target", "kez21", "-O2", (root_ / "src dir" / "k$(x).S").string(),
                          "-o", (out / "add_u32.gp").string()));
  // The dumper runs extract, then metadata, each with the target and the compiled .gp path.
  EXPECT_THAT(read_lines(root_ / "objdump.args"),
              ElementsAre("extract", "kez21", (out / "add_u32.gp").string(), "metadata", "kez21",
                          (out / "add_u32.gp").string()));
  // The .o file holds exactly what extract printed, and inspect parses it back to its single
  // symbol.
  EXPECT_EQ(read_text(artifact->object), read_text(object_));
  EXPECT_EQ(read_text(artifact->metadata), "{}");
  const auto summary = artifact->inspect();
  ASSERT_TRUE(summary.has_value());
  EXPECT_THAT(summary->defined_symbols, ElementsAre("kez_stack_k"));
}

// The process's standard output redirected into a file and its standard
// error into another (or closed) until `release`, which restores both and
// returns what each received.
class CapturedStreams {
 public:
  // Both streams are flushed before duplication, so earlier buffered output is not written into
  // the capture files. err_ is removed first, so with standard error closed it stays absent and
  // reads as empty.
  CapturedStreams(const fs::path& directory, bool close_error)
      : out_(directory / "captured.out"), err_(directory / "captured.err") {
    fs::remove(err_);
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(STDOUT_FILENO);
    saved_err_ = ::dup(STDERR_FILENO);
    redirect(STDOUT_FILENO, out_);
    if (close_error) {
      ::close(STDERR_FILENO);
    } else {
      redirect(STDERR_FILENO, err_);
    }
  }
  // dup2 puts the saved descriptors back on 1 and 2 before the copies are closed.
  std::pair<std::string, std::string> release() {
    ::dup2(saved_out_, STDOUT_FILENO);
    ::dup2(saved_err_, STDERR_FILENO);
    ::close(saved_out_);
    ::close(saved_err_);
    return {read_text(out_), read_text(err_)};
  }

 private:
  // The descriptor is closed after dup2, leaving only the target number open on the file.
  static void redirect(int target, const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, target);
    ::close(fd);
  }

  fs::path out_;
  fs::path err_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// The hook makes the compiler print to its standard output. When standard error is open, that text
// must arrive there. When it is closed, the text appears nowhere captured and the build still
// succeeds.
TEST_F(FakeSdk, CompilerOutputNeverReachesTheCallersStandardOutput) {
  hook("sovc", "echo compiler-chatter\n");
  struct Case {
    bool close_error;
    std::string err;  // what standard error receives
  };
  for (const Case& c : {Case{false, "compiler-chatter\n"}, Case{true, ""}}) {
    CapturedStreams captured(root_, c.close_error);
    const auto artifact = compile();
    const auto [out, err] = captured.release();
    ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
    EXPECT_EQ(out, "") << "standard error closed: " << c.close_error;
    EXPECT_EQ(err, c.err) << "standard error closed: " << c.close_error;
  }
}

// Flags appear after -O2 and before the source path, in the order given.
TEST_F(FakeSdk, FlagsGoBetweenOptimisationAndSource) {
  fs::create_directories(root_ / "out" / "nested");  // an existing directory is accepted
  ASSERT_TRUE(compile({"-DFOO=1", "-g"}).has_value());
  EXPECT_THAT(read_lines(root_ / "sovc.args"),
              ElementsAre("--target", "kez21", "-O2", "-DFOO=1", "-g",
                          (root_ / "src dir" / "k$(x).S").string(), "-o",
                          (root_ / "out" / "nested" / "add_u32.gp").string()));
}

TEST_F(FakeSdk, ToolFailuresStopTheBuild) {
  struct Case {
    std::string tool;
    std::string hook;
    std::string message;
    bool object_created;
    bool metadata_created;
  };
  const std::vector<Case> cases{
      {"sovc", "exit 2\n", "tool failed: sovc exited with exit status: 2", false, false},
      {"objdump", "[ \"$1\" = extract ] && kill -9 $$\n",
       "tool failed: sov-objdump extract exited with signal: 9 (SIGKILL)", true, false},
      {"objdump", "[ \"$1\" = metadata ] && exit 1\n",
       "tool failed: sov-objdump metadata exited with exit status: 1", true, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "out");
    fs::remove(root_ / "sovc.hook");
    fs::remove(root_ / "objdump.hook");
    hook(c.tool, c.hook);
    const auto artifact = compile();
    ASSERT_FALSE(artifact.has_value()) << c.message;
    EXPECT_EQ(artifact.error().message(), c.message);
    EXPECT_TRUE(artifact.error().is<ElfError::Tool>());
    EXPECT_EQ(artifact.error().cause(), std::nullopt);
    EXPECT_EQ(fs::exists(root_ / "out" / "nested" / "add_u32.o"), c.object_created) << c.message;
    EXPECT_EQ(fs::exists(root_ / "out" / "nested" / "add_u32.json"), c.metadata_created)
        << c.message;
  }
}

// A missing compiler yields an I/O error whose cause is the ENOENT error code.
TEST_F(FakeSdk, MissingOrUnrunnableToolIsAnIoError) {
  fs::remove(root_ / "bin" / "sovc");
  auto artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), "I/O error: No such file or directory");
  ASSERT_NE(artifact.error().cause_as<std::error_code>(), nullptr);
  EXPECT_EQ(*artifact.error().cause_as<std::error_code>(),
            std::error_code(ENOENT, std::system_category()));

  write_script(root_ / "bin" / "sovc", "exit 0\n");
  // With read and write but no execute permission the compiler cannot be run. For a root user only
  // the error kind is checked.
  fs::permissions(root_ / "bin" / "sovc", fs::perms::owner_read | fs::perms::owner_write);
  artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  if (geteuid() != 0) {
    EXPECT_EQ(artifact.error().message(), "I/O error: Permission denied");
  } else {
    EXPECT_TRUE(artifact.error().is<ElfError::Io>()) << artifact.error().message();
  }
}

// A regular file named out blocks directory creation, so the compiler is never run and no argument
// file appears.
TEST_F(FakeSdk, OutputDirectoryThatCannotBeCreated) {
  std::ofstream(root_ / "out") << "a file";
  const auto artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), "I/O error: Not a directory");
  EXPECT_FALSE(fs::exists(root_ / "sovc.args"));
}

// The extracted object is checked after extraction. Both a different machine field and non-ELF
// bytes fail as link errors.
TEST_F(FakeSdk, ExtractedObjectMustBeForTheTileProcessor) {
  write_object(testing::build_object({.machine = 0x3E}));
  auto artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), "link error: ELF machine 0x3e is not Vantrel");

  std::ofstream(object_) << "not an object at all";
  artifact = compile();
  ASSERT_FALSE(artifact.has_value());
  EXPECT_EQ(artifact.error().message(), "link error: kernel object is not little-endian ELF32");
}

// Source paths are joined onto the directory without normalising it: ".." stays in place, a
// trailing slash is not doubled, and an empty directory leaves bare file names. The static runtime
// kernel always comes first.
TEST(DeviceKernelSources, LinkOrderAndBuildNamesUnderTheDirectoryAsGiven) {
  struct Case {
    fs::path device;
    std::string prefix;
  };
  for (const Case& c : {Case{"/opt/device", "/opt/device/"},
                        Case{"sdk/../device/", "sdk/../device/"}, Case{"", ""}}) {
    std::vector<std::pair<std::string, std::string>> kernels;
    for (const KernelSource& kernel : device_kernel_sources(c.device)) {
      kernels.emplace_back(kernel.source.native(), kernel.name);
    }
    EXPECT_THAT(kernels, ElementsAre(Pair(c.prefix + "static_runtime.S", "exchange-e2e"),
                                     Pair(c.prefix + "add_u32.S", "add-u32-e2e")))
        << c.device;
  }
}

// Two kernels whose extracted objects differ, so that order shows in the
// result; the second is built from "b.S" into "second".
class FakeSdkKernels : public FakeSdk {
 protected:
  // The second object differs in contents and symbol, so a swapped or repeated result would fail
  // the comparison.
  void SetUp() override {
    FakeSdk::SetUp();
    work_ = root_ / "work" / "nested";
    second_object_ =
        testing::build_object({.sections = {{.name = ".text", .data = testing::words({7, 8})}},
                               .symbols = {{.name = "kez_stack_second", .section = 0}}});
    std::ofstream(root_ / "second.o", std::ios::binary)
        .write(reinterpret_cast<const char*>(second_object_.data()),
               static_cast<std::streamsize>(second_object_.size()));
    // $3 is the .gp path given to the dumper. Only extract of second.gp prints second.o and exits,
    // so all other calls fall through to the default behaviour.
    extract_second_ = "case \"$1 $3\" in \"extract \"*/second.gp) cat '" +
                      (root_ / "second.o").string() + "'; exit 0 ;; esac\n";
    hook("objdump", extract_second_);
  }

  tl::expected<std::vector<std::vector<std::uint8_t>>, ElfError> build(
      const std::vector<std::string>& flags = {}) {
    const std::vector<KernelSource> kernels{{root_ / "src" / "a.S", "first"},
                                            {root_ / "src" / "b.S", "second"}};
    return toolchain_.build_kernels(kernels, work_, flags);
  }

  // The compiler's source argument is third from the end, before -o and the output path. Fewer
  // than three recorded lines yield an empty string.
  std::string last_compiled_source() {
    const auto arguments = read_lines(root_ / "sovc.args");
    return arguments.size() < 3 ? ""
                                : fs::path(arguments[arguments.size() - 3]).filename().string();
  }

  fs::path work_;
  std::vector<std::uint8_t> second_object_;
  std::string extract_second_;
};

TEST_F(FakeSdkKernels, BuildsEachKernelInOrderIntoTheWorkDirectory) {
  const auto objects = build({"-g"});
  ASSERT_TRUE(objects.has_value()) << objects.error().message();
  const std::string first = read_text(object_);
  EXPECT_THAT(*objects,
              ElementsAre(std::vector<std::uint8_t>(first.begin(), first.end()), second_object_));
  EXPECT_THAT(
      read_lines(root_ / "objdump.args"),
      ElementsAre("extract", "kez21", (work_ / "first.gp").string(), "metadata", "kez21",
                  (work_ / "first.gp").string(), "extract", "kez21", (work_ / "second.gp").string(),
                  "metadata", "kez21", (work_ / "second.gp").string()));
  // The last compilation, of the second kernel, was given the flags too.
  EXPECT_THAT(read_lines(root_ / "sovc.args"),
              ElementsAre("--target", "kez21", "-O2", "-g", (root_ / "src" / "b.S").string(), "-o",
                          (work_ / "second.gp").string()));
  EXPECT_TRUE(fs::exists(work_ / "first.json"));
  EXPECT_TRUE(fs::exists(work_ / "second.json"));
}

TEST_F(FakeSdkKernels, FirstFailureEndsTheBuild) {
  struct Case {
    std::string tool;
    std::string hook;
    std::string message;
    std::string last_source;  // the last kernel the compiler was asked for
  };
  const std::vector<Case> cases{
      {"sovc", "case \"$*\" in *a.S*) exit 2 ;; esac\n",
       "tool failed: sovc exited with exit status: 2", "a.S"},
      {"sovc", "case \"$*\" in *b.S*) exit 3 ;; esac\n",
       "tool failed: sovc exited with exit status: 3", "b.S"},
      // The first object is replaced by a directory once it is written.
      {"objdump",
       "case \"$1 $3\" in \"metadata \"*/first.gp) rm \"${3%.gp}.o\"; mkdir \"${3%.gp}.o\" ;; "
       "esac\n",
       "I/O error: Is a directory", "a.S"},
      {"objdump", "case \"$1 $3\" in \"extract \"*/first.gp) printf junk; exit 0 ;; esac\n",
       "link error: kernel object is not little-endian ELF32", "a.S"},
  };
  for (const Case& c : cases) {
    // sovc.args is not removed here, so every case must compile something before it fails.
    fs::remove_all(root_ / "work");
    fs::remove(root_ / "sovc.hook");
    hook("objdump", extract_second_);
    hook(c.tool, c.tool == "objdump" ? c.hook + extract_second_ : c.hook);
    const auto objects = build();
    ASSERT_FALSE(objects.has_value()) << c.message;
    EXPECT_EQ(objects.error().message(), c.message);
    // A failure while building a.S must end the build before b.S is compiled. The directory case
    // shows the object is read only after metadata has run.
    EXPECT_EQ(last_compiled_source(), c.last_source) << c.message;
  }
}

TEST(Run, RedirectsStandardOutputIntoTheGivenDescriptor) {
  char name[] = "/tmp/kez-elf-run-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Arguments reach the program without a shell, so "$HOME" stays literal, and its standard output
  // goes to fd.
  ASSERT_TRUE(run(Command{"/bin/echo", {"a b", "$HOME"}, fd}, "echo").has_value());
  close(fd);
  EXPECT_EQ(read_text(name), "a b $HOME\n");
  fs::remove(name);
}

// A status from W_EXITCODE is shown as an exit status. A raw signal number is shown as a signal
// with its name, WCOREFLAG adds "(core dumped)", and real-time signals are named relative to
// SIGRTMIN.
TEST(Run, DisplaysWaitStatuses) {
  EXPECT_EQ(display_exit_status(W_EXITCODE(0, 0)), "exit status: 0");
  EXPECT_EQ(display_exit_status(W_EXITCODE(2, 0)), "exit status: 2");
  EXPECT_EQ(display_exit_status(W_EXITCODE(255, 0)), "exit status: 255");
  EXPECT_EQ(display_exit_status(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(display_exit_status(SIGSEGV | WCOREFLAG), "signal: 11 (SIGSEGV) (core dumped)");
  EXPECT_EQ(display_exit_status(SIGABRT | WCOREFLAG), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_EQ(display_exit_status(SIGRTMIN + 2),
            fmt::format("signal: {} (SIGRTMIN+2)", SIGRTMIN + 2));
}

// Each kind has its own message prefix, and formatting with fmt gives the same text as message().
// The I/O, object and JSON kinds expose a cause, while tool and link errors do not.
TEST(ElfErrorDisplay, TextsAndCauses) {
  struct Case {
    ElfError error;
    std::string message;
    std::optional<std::string> cause;
  };
  const std::vector<Case> cases{
      {ElfError::io_errno(ENOENT), "I/O error: No such file or directory",
       "No such file or directory"},
      {ElfError::object("bad section"), "object error: bad section", "bad section"},
      {ElfError::Json{"unexpected end"}, "JSON error: unexpected end", "unexpected end"},
      {ElfError::tool("sovc exited with exit status: 1"),
       "tool failed: sovc exited with exit status: 1", std::nullopt},
      {ElfError::link("undefined symbol x"), "link error: undefined symbol x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    EXPECT_EQ(c.error.cause(), c.cause);
  }
  EXPECT_EQ(ElfError::link("a"), ElfError::link("a"));
  // Equal text is not enough for equality: the kind must match too.
  EXPECT_NE(ElfError::link("a"), ElfError::tool("a"));
}

}  // namespace
}  // namespace kez::elf

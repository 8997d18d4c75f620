/*
 * Runs the SDK tools sovc and sov-objdump as child processes through run_tool, each in a scratch
 * directory, and checks their exit status, standard output and standard error word for word. A
 * sovc build of the add kernel feeds the later cases. Its .gp container is read with read_gp,
 * damaged, rewritten with write_gp and handed to each sov-objdump command. The tests expect status
 * 0 for success, 1 for a failure while running and 2 for a command-line mistake. Each error must
 * be one line on standard error with nothing on standard output. A failed build must leave the
 * output path as it was, with no hidden entries beside it.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kez/sdk/gp.hpp"
#include "tool_runner.hpp"

namespace kez::sdk {
namespace {

namespace fs = std::filesystem;

using testing::run_tool;
using testing::RunOptions;
using testing::ScratchDir;

// KEZ_DEVICE_DIR is a macro supplied at compile time. kAddSource is the kernel that every build
// expected to succeed here assembles.
const std::string kDevice = KEZ_DEVICE_DIR;
const std::string kAddSource = kDevice + "/add_u32.S";

// True only when the text's sole newline is its last character: "a\n" passes, while "", "a" and
// "a\nb\n" fail. It checks that an error is exactly one line.
bool one_line(const std::string& text) {
  return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

// Kind and content of what is at a path, to see that a failed build left it as it was.
struct PathState {
  // not_found is the default, so a path with nothing at it compares equal before and after a run
  // that created nothing.
  fs::file_type type = fs::file_type::not_found;
  std::vector<std::uint8_t> content;
  bool operator==(const PathState&) const = default;
};

PathState state_of(const fs::path& path) {
  // symlink_status records a symlink at the path as itself rather than following it. Content is
  // read only for regular files, so directories and device nodes compare by type alone.
  PathState state{fs::symlink_status(path).type(), {}};
  if (state.type == fs::file_type::regular) {
    state.content = testing::slurp(path);
  }
  return state;
}

// Entries a writer could have left beside its target: hidden temporaries.
std::vector<std::string> hidden_entries(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code error;
  // The error_code overload gives an end iterator for a directory that cannot be opened, so a
  // missing parent yields no entries instead of throwing.
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    // Any name beginning with a dot counts, including ones not made by the tool.
    if (entry.path().filename().string().starts_with(".")) {
      found.push_back(entry.path().filename().string());
    }
  }
  return found;
}

// Checks each output against the built container: extract must print the object exactly, metadata
// must print JSON naming the target and first symbol, and disasm must list the symbol's label and
// an add instruction.
TEST(SdkTools, CompileExtractMetadataAndDisassemble) {
  ScratchDir dir;
  const auto gp = (dir.path / "add.gp").string();
  const auto compiled =
      run_tool(dir, "sovc", {"--target", "kez21", "-O2", kDevice + "/add_u32.S", "-o", gp});
  ASSERT_EQ(compiled.status, 0) << compiled.err;

  const auto container = read_gp(testing::slurp(gp));
  ASSERT_TRUE(container.has_value()) << container.error();

  const auto extracted = run_tool(dir, "sov-objdump", {"extract", "kez21", gp});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(extracted.out, container->object);
  // At least 20 bytes keeps index 18 inside the object. Offset 18 is where the ELF header's
  // machine field starts.
  ASSERT_GE(extracted.out.size(), 20u);
  EXPECT_EQ(extracted.out[18], 0xF8);

  const auto metadata = run_tool(dir, "sov-objdump", {"metadata", "kez21", gp});
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  // With allow_exceptions false, bad JSON yields a discarded value instead of throwing; the next
  // assertion checks for it.
  const auto json = nlohmann::json::parse(metadata.out.begin(), metadata.out.end(), nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  EXPECT_EQ(json["target"], "kez21");
  EXPECT_EQ(json["symbols"][0]["name"], "kez_stack_add_u32");

  const auto listing = run_tool(dir, "sov-objdump", {"disasm", "kez21", gp});
  ASSERT_EQ(listing.status, 0) << listing.err;
  const std::string text(listing.out.begin(), listing.out.end());
  EXPECT_NE(text.find("kez_stack_add_u32:\n"), std::string::npos) << text;
  EXPECT_NE(text.find("add $m0, $m0, $m1"), std::string::npos) << text;
}

TEST(SdkTools, SovcFailsNamingFileAndLine) {
  ScratchDir dir;
  const auto source = (dir.path / "bad.S").string();
  testing::spill(source, "    .text\n    bogus $m1, 2\n");
  const auto gp = (dir.path / "bad.gp").string();
  const auto result = run_tool(dir, "sovc", {"--target", "kez21", "-O2", source, "-o", gp});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(source + ":2: error: unknown mnemonic 'bogus'"), std::string::npos)
      << result.err;
  EXPECT_FALSE(std::filesystem::exists(gp));
}

TEST(SdkTools, BadInvocationsExitNonZero) {
  ScratchDir dir;
  const auto src = kDevice + "/add_u32.S";
  const auto gp = (dir.path / "x.gp").string();
  // Four usage mistakes (an unknown target, no -o, an unknown option, no --target) must each exit
  // 2 with a "sovc: " prefix.
  const std::vector<std::vector<std::string>> sovc_cases{
      {"--target", "kez99", "-O2", src, "-o", gp},
      {"--target", "kez21", "-O2", src},
      {"--target", "kez21", "-O2", "--frob", src, "-o", gp},
      {"-O2", src, "-o", gp},
  };
  for (const auto& args : sovc_cases) {
    const auto result = run_tool(dir, "sovc", args);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("sovc: "), std::string::npos);
  }
  // A source that does not exist is a runtime failure, status 1, not a usage mistake.
  const auto missing =
      run_tool(dir, "sovc", {"--target", "kez21", "-O2", (dir.path / "none.S").string(), "-o", gp});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot read"), std::string::npos);

  const auto not_gp = (dir.path / "not.gp").string();
  testing::spill(not_gp, "hello");
  const auto bad_file = run_tool(dir, "sov-objdump", {"extract", "kez21", not_gp});
  EXPECT_NE(bad_file.status, 0);
  EXPECT_NE(bad_file.err.find("not a .gp file"), std::string::npos) << bad_file.err;
  EXPECT_TRUE(bad_file.out.empty());
  // No sovc call above succeeds, so gp should not exist and metadata on it must fail.
  EXPECT_NE(run_tool(dir, "sov-objdump", {"metadata", "kez21", gp}).status, 0);
  // An unknown command, an unsupported target and too few arguments are usage mistakes, status 2,
  // whatever the file holds.
  EXPECT_EQ(run_tool(dir, "sov-objdump", {"dump", "kez21", not_gp}).status, 2);
  EXPECT_EQ(run_tool(dir, "sov-objdump", {"extract", "kez7", not_gp}).status, 2);
  EXPECT_EQ(run_tool(dir, "sov-objdump", {"extract", "kez21"}).status, 2);
}

// Help on standard output with status 0; every command-line mistake one line
// naming the help, status 2.
TEST(SdkTools, HelpAndCommandLineMistakesFollowOneConvention) {
  ScratchDir dir;
  // Both the long and short help flags, for both tools.
  for (const std::string tool : {"sovc", "sov-objdump"}) {
    for (const std::string flag : {"--help", "-h"}) {
      const auto help = run_tool(dir, tool, {flag});
      EXPECT_EQ(help.status, 0) << tool;
      const std::string text(help.out.begin(), help.out.end());
      EXPECT_NE(text.find("Usage: " + tool), std::string::npos) << text;
      EXPECT_EQ(help.err, "");
    }
  }
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string message;
  };
  // Each message is the middle of the full expected line "TOOL: MESSAGE; see 'TOOL --help'\n".
  // Arguments naming files that do not exist still give status 2, since the command line is
  // rejected first.
  const Case cases[] = {
      {"sovc", {}, "missing --target"},
      {"sovc",
       {"--target", "kez99", "x.S", "-o", "x.gp"},
       "unsupported target 'kez99' (supported: kez21)"},
      {"sovc", {"--target", "kez21", "x.S"}, "missing -o OUT.gp"},
      {"sovc", {"--target", "kez21", "--frob", "x.S"}, "unknown option '--frob'"},
      {"sovc", {"--target"}, "--target needs a value"},
      {"sov-objdump", {}, "expects a command, the target and a file, got 0 arguments"},
      {"sov-objdump",
       {"extract", "kez21"},
       "expects a command, the target and a file, got 2 arguments"},
      {"sov-objdump",
       {"dump", "kez21", "x.gp"},
       "unknown command 'dump' (extract, metadata, disasm)"},
      {"sov-objdump", {"extract", "kez7", "x.gp"}, "unsupported target 'kez7' (supported: kez21)"},
  };
  for (const auto& c : cases) {
    const auto result = run_tool(dir, c.tool, c.args);
    EXPECT_EQ(result.status, 2) << c.message;
    // Exact equality, so a second line or any extra text fails the case.
    EXPECT_EQ(result.err, c.tool + ": " + c.message + "; see '" + c.tool + " --help'\n");
    EXPECT_TRUE(result.out.empty());
  }
}

struct OutputCase {
  std::string name;
  std::string source;  // empty: the add kernel, which assembles
  // The output path, prepared in the scratch directory; none when it cannot be made safely.
  std::function<std::optional<fs::path>(const ScratchDir&)> output;
  // A file size limit for the child, passed as the second RunOptions field; the 512-byte case
  // relies on it to cut the write short.
  std::optional<rlim_t> file_size_limit;
  std::string message;  // "OUT" stands for the output path, "SRC" for the source
};

TEST(SdkTools, AFailedBuildLeavesWhatWasAtTheOutputPath) {
  // A file with known content, so the test can see whether a failed build replaced or truncated
  // it.
  const auto existing = [](const ScratchDir& dir) -> std::optional<fs::path> {
    testing::spill(dir.path / "old.gp", "the previous build");
    return dir.path / "old.gp";
  };
  const std::vector<OutputCase> cases{
      {"assembly error over an existing file", "  bogus $m1\n", existing, std::nullopt,
       "SRC:1: error: unknown mnemonic 'bogus'"},
      // The object (392 bytes) fits under the limit, the .gp file (1010 bytes) does not.
      {"write cut short over an existing file", "", existing, 512,
       "sovc: cannot write OUT: File too large"},
      {"full device", "", [](const ScratchDir& dir) { return testing::full_device(dir); },
       std::nullopt, "sovc: cannot write OUT: No space left on device"},
      {"directory", "",
       [](const ScratchDir& dir) -> std::optional<fs::path> {
         fs::create_directory(dir.path / "out");
         return dir.path / "out";
       },
       std::nullopt, "sovc: cannot write OUT: Is a directory"},
      {"missing directory", "",
       [](const ScratchDir& dir) -> std::optional<fs::path> { return dir.path / "none" / "x.gp"; },
       std::nullopt, "sovc: cannot write OUT: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // The lambda prepares the output path. Only the full-device case can return nothing, and it is
    // then skipped with a warning rather than failed.
    const auto output = c.output(dir);
    if (!output) {
      GTEST_LOG_(WARNING) << c.name << ": skipped, no private device node can be made";
      continue;
    }
    // An empty source means the add kernel, which assembles, so the failure has to come from
    // writing the output.
    std::string source = kAddSource;
    if (!c.source.empty()) {
      source = (dir.path / "k.S").string();
      testing::spill(source, c.source);
    }
    // Taken after the lambda ran, so the comparison is against what the case prepared.
    const PathState before = state_of(*output);
    const auto result = run_tool(dir, "sovc", {"--target", "kez21", "-O2", source, "-o", *output},
                                 RunOptions{std::nullopt, c.file_size_limit});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(one_line(result.err)) << result.err;
    std::string message = c.message;
    // Assembly errors name the source (SRC) and write failures name the output (OUT). For example,
    // the directory case's "sovc: cannot write OUT: Is a directory" becomes "sovc: cannot write
    // <scratch>/out: Is a directory". Only the first occurrence is replaced.
    message.replace(message.find(c.source.empty() ? "OUT" : "SRC"), 3,
                    c.source.empty() ? output->string() : source);
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_EQ(state_of(*output), before);
    // Checked in the output's parent, where a writer would put a temporary. For the missing
    // directory the iterator yields nothing.
    EXPECT_EQ(hidden_entries(output->parent_path()), std::vector<std::string>{});
  }
}

struct FailureCase {
  std::string name;
  std::string tool;
  std::vector<std::string> args;
  // When set, the tool's standard output is sent to this path instead of being captured.
  std::optional<fs::path> stdout_path;
  std::string message;
};

TEST(SdkTools, EveryFailureIsStatusOneAndOneLine) {
  ScratchDir dir;
  const auto gp = (dir.path / "add.gp").string();
  // Asserted, so the sov-objdump cases below work from a valid .gp.
  ASSERT_EQ(run_tool(dir, "sovc", {"--target", "kez21", "-O2", kAddSource, "-o", gp}).status, 0);
  const auto unaligned = (dir.path / "unaligned.S").string();
  testing::spill(unaligned, ".text\n  .zero 2\n  br $m10\n");
  const auto long_line = (dir.path / "long.S").string();
  // One line of "@" and 2^20 x's. The expected message quotes only its first 80 characters (the
  // "@" and 79 x's) followed by "...".
  testing::spill(long_line, "  @" + std::string(1 << 20, 'x') + "\n");
  // May be empty when no device node can be made; the standard-output cases are then not added.
  const auto full = testing::full_device(dir);
  const auto sovc = [](const std::string& source) {
    return std::vector<std::string>{"--target", "kez21", "-O2", source, "-o", "x.gp"};
  };
  std::vector<FailureCase> cases{
      {"directory as source", "sovc", sovc(dir.path.string()), std::nullopt,
       "sovc: cannot read " + dir.path.string() + ": Is a directory"},
      {"directory as .gp file",
       "sov-objdump",
       {"disasm", "kez21", dir.path.string()},
       std::nullopt,
       "sov-objdump: cannot read " + dir.path.string() + ": Is a directory"},
      {"instruction after 2 bytes of data", "sovc", sovc(unaligned), std::nullopt,
       unaligned + ":3: error: instruction at offset 0x2 of .text is not word-aligned"},
      {"a megabyte line", "sovc", sovc(long_line), std::nullopt,
       long_line + ":1: error: cannot parse '@" + std::string(79, 'x') + "...'"},
      {"line break in a path", "sovc", sovc((dir.path / "a\nb.S").string()), std::nullopt,
       "sovc: cannot read " + dir.path.string() + "/a\\x0ab.S: No such file or directory"},
  };
  // Each sov-objdump command writes its standard output to the full device node and must report
  // the failed write with status 1.
  for (const char* command : {"extract", "metadata", "disasm"}) {
    if (full) {
      cases.push_back({std::string{command} + " to a full device",
                       "sov-objdump",
                       {command, "kez21", gp},
                       *full,
                       "sov-objdump: cannot write standard output: No space left on device"});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file size limit stays unset for these cases.
    const auto result = run_tool(dir, c.tool, c.args, RunOptions{c.stdout_path, std::nullopt});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.message + "\n");
    EXPECT_TRUE(result.out.empty());
  }
  if (full) {
    // The node must still be a character device afterwards, so no tool replaced it with a regular
    // file.
    EXPECT_EQ(fs::status(*full).type(), fs::file_type::character);
  }
}

struct GpDamage {
  std::string name;
  // Edits the parsed container before write_gp rebuilds the bytes, so these cases get past the
  // checksum and reach the object and metadata checks. damage_container instead alters the
  // finished bytes.
  std::function<void(GpFile&)> damage_contents;  // rewritten with a valid checksum
  std::function<void(std::vector<std::uint8_t>&)> damage_container;
  std::string message;
};

TEST(SdkTools, EveryCommandRefusesADamagedGpFile) {
  ScratchDir dir;
  const auto good = (dir.path / "add.gp").string();
  ASSERT_EQ(run_tool(dir, "sovc", {"--target", "kez21", "-O2", kAddSource, "-o", good}).status, 0);
  const auto container = read_gp(testing::slurp(good));
  ASSERT_TRUE(container.has_value()) << container.error();
  const std::vector<GpDamage> damages{
      {"bad magic", nullptr, [](auto& bytes) { bytes[0] = 'X'; }, "not a .gp file (bad magic)"},
      {"checksum", nullptr, [](auto& bytes) { bytes.back() ^= 1; }, ".gp checksum mismatch"},
      // The metadata records the source path, so its size depends on where the tree lies.
      {"file cut short", nullptr, [](auto& bytes) { bytes.pop_back(); },
       fmt::format(".gp sizes do not match the file: header says {} + {} bytes, file has {}",
                   container->metadata.size(), container->object.size(),
                   container->metadata.size() + container->object.size() - 1)},
      {"zero-length object", [](GpFile& gp) { gp.object.clear(); }, nullptr,
       "damaged object: not an ELF object"},
      {"object of text", [](GpFile& gp) { gp.object.assign(5, 'x'); }, nullptr,
       "damaged object: not an ELF object"},
      {"object cut short", [](GpFile& gp) { gp.object.resize(gp.object.size() / 2); }, nullptr,
       "damaged object: section headers lie outside the object"},
      {"object for another machine", [](GpFile& gp) { gp.object[18] = 3; }, nullptr,
       "damaged object: ELF machine 0x3 is not the tile processor"},
      {"metadata not JSON", [](GpFile& gp) { gp.metadata = "{not json"; }, nullptr,
       "damaged metadata: not JSON (error at byte 3)"},
      {"empty metadata", [](GpFile& gp) { gp.metadata.clear(); }, nullptr,
       "damaged metadata: not JSON (error at byte 1)"},
      {"metadata of another format",
       [](GpFile& gp) { gp.metadata = R"({"format": "other", "version": 1})"; }, nullptr,
       "damaged metadata: not sov-gp-metadata"},
      {"metadata of another version",
       [](GpFile& gp) { gp.metadata = R"({"format": "sov-gp-metadata", "version": 2})"; }, nullptr,
       "damaged metadata: not version 1"},
  };
  for (const auto& damage : damages) {
    // Each damage starts from a fresh copy of the good container.
    GpFile contents = *container;
    if (damage.damage_contents) {
      damage.damage_contents(contents);
    }
    auto bytes = write_gp(contents);
    if (damage.damage_container) {
      damage.damage_container(bytes);
    }
    const auto path = dir.path / "damaged.gp";
    // Every damage is written to the same path in turn.
    testing::spill(path, std::string(bytes.begin(), bytes.end()));
    for (const char* command : {"extract", "metadata", "disasm"}) {
      SCOPED_TRACE(damage.name + ", " + command);
      const auto result = run_tool(dir, "sov-objdump", {command, "kez21", path.string()});
      EXPECT_EQ(result.status, 1);
      // The message is the same for all three commands, so each command must check the whole
      // container before doing its own work.
      EXPECT_EQ(result.err, "sov-objdump: " + path.string() + ": " + damage.message + "\n");
      EXPECT_TRUE(result.out.empty());
    }
  }
}

TEST(SdkTools, ASourcePathThatIsNotUtf8IsRecordedLossily) {
  ScratchDir dir;
  // Bytes 0xFF and 0xFE are never valid UTF-8, so the file name cannot be recorded as it is.
  const auto source = (dir.path / "k\xff\xfe.S").string();
  fs::copy_file(kAddSource, source);
  const auto gp = (dir.path / "k.gp").string();
  const auto compiled = run_tool(dir, "sovc", {"--target", "kez21", "-O2", source, "-o", gp});
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  const auto metadata = run_tool(dir, "sov-objdump", {"metadata", "kez21", gp});
  ASSERT_EQ(metadata.status, 0) << metadata.err;
  const auto json = nlohmann::json::parse(metadata.out.begin(), metadata.out.end(), nullptr, false);
  ASSERT_FALSE(json.is_discarded());
  // Each invalid byte must become U+FFFD in the recorded source path.
  EXPECT_EQ(json["source"], (dir.path / "k\uFFFD\uFFFD.S").string());
}

}  // namespace
}  // namespace kez::sdk

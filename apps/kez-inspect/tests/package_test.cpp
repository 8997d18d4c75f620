/*
 * Runs the package command in-process against the SDK at KEZ_SDK_ROOT. It checks the JSON summary
 * of the memory layout, the text view of one tile with its disassembly, and the one-line errors
 * for SDK paths that cannot be used. Every check goes through run_command and reads the status and
 * both captured streams.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_command.hpp"

namespace kez::inspect {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;

Outcome run(std::vector<std::string> args) { return testing::run_command(std::move(args)); }

// The "point" case has one 9-word launch, so its memory map is the one the
// packaging lays out for a single exchange: plans end at 0x58024 and the
// completion word sits at 0x58180.
TEST(PackageCommand, SummarisesAPackagedCaseBuiltWithTheSdk) {
  const Outcome result = run({"package", "--case", "point", "--sdk", KEZ_SDK_ROOT, "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const auto summary = nlohmann::json::parse(result.out);
  EXPECT_EQ(summary["tiles"], 1472);
  EXPECT_EQ(summary["exchange_launches"], 1);
  EXPECT_EQ(summary["plan_end"], 0x58024);
  EXPECT_EQ(summary["completion_address"], 0x58180);
  // program_base must be 8-byte aligned.
  EXPECT_EQ(summary["program_base"].get<std::uint32_t>() % 8, 0u);
  // program_base is the first multiple of 8 at or past 0x4C010 plus the image size. For
  // image_bytes 10: 0x4C01A, plus 7 is 0x4C021, and dividing then multiplying by 8 gives 0x4C020.
  EXPECT_EQ(summary["program_base"].get<std::uint32_t>(),
            (0x4C010 + summary["image_bytes"].get<std::uint32_t>() + 7) / 8 * 8);
  EXPECT_GT(summary["max_program_bytes"].get<std::uint32_t>(), 0u);
  // The runtime completion output is the last one listed.
  EXPECT_EQ(summary["outputs"].back()["name"], "runtime-completion");
  EXPECT_EQ(summary["entry_points"][0]["name"], "graph");
}

TEST(PackageCommand, ShowsOneTileWithItsDisassembledProgram) {
  const Outcome result = run({"package", "--case", "point", "--sdk", KEZ_SDK_ROOT, "--tile", "0"});
  ASSERT_EQ(result.code, 0) << result.err;
  // Matched in lower-case hex, the way the text view prints addresses.
  EXPECT_NE(result.out.find("segment 0x4c010"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("sync 0x3"), std::string::npos) << result.out;
}

// SDK paths the file system refuses end in one line naming the path, never
// in a filesystem exception.
TEST(PackageCommand, FailuresNameTheCauseOnStandardError) {
  std::string pattern = (fs::temp_directory_path() / "kez-inspect-sdk-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // Two links that point at each other, so resolving either one fails with too many levels of
  // symbolic links.
  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  std::ofstream(dir / "file") << "not a directory";
  // Here sovc exists, but as a directory: present, yet not an executable file.
  fs::create_directories(dir / "directory-tools" / "bin" / "sovc");
  const std::string too_long = "/" + std::string(5000, 'x');

  struct Case {
    std::string sdk;
    std::string message;
  };
  for (const auto& [sdk, message] : {
           Case{"/nonexistent-sdk", "no SDK tool at /nonexistent-sdk/bin/sovc"},
           Case{(dir / "loop-a").string(), "cannot use SDK tool " + (dir / "loop-a").string() +
                                               "/bin/sovc: Too many levels of symbolic links"},
           Case{too_long, "cannot use SDK tool " + too_long + "/bin/sovc: File name too long"},
           Case{(dir / "file").string(),
                "cannot use SDK tool " + (dir / "file").string() + "/bin/sovc: Not a directory"},
           Case{(dir / "directory-tools").string(), "SDK tool " +
                                                        (dir / "directory-tools").string() +
                                                        "/bin/sovc is not an executable file"},
       }) {
    // Status 1, a single line on standard error naming the path, and nothing on standard output.
    const Outcome result = run({"package", "--case", "point", "--sdk", sdk});
    EXPECT_EQ(result.code, 1) << message;
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_EQ(result.out, "");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kez::inspect

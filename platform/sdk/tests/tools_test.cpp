#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kez/sdk/gp.hpp"
#include "tool_runner.hpp"

namespace kez::sdk {
namespace {

using testing::run_tool;
using testing::ScratchDir;

const std::string kDevice = KEZ_DEVICE_DIR;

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
  ASSERT_GE(extracted.out.size(), 20u);
  EXPECT_EQ(extracted.out[18], 0xF8);

  const auto metadata = run_tool(dir, "sov-objdump", {"metadata", "kez21", gp});
  ASSERT_EQ(metadata.status, 0) << metadata.err;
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
  EXPECT_NE(run_tool(dir, "sov-objdump", {"metadata", "kez21", gp}).status, 0);
  EXPECT_EQ(run_tool(dir, "sov-objdump", {"dump", "kez21", not_gp}).status, 2);
  EXPECT_EQ(run_tool(dir, "sov-objdump", {"extract", "kez7", not_gp}).status, 2);
  EXPECT_EQ(run_tool(dir, "sov-objdump", {"extract", "kez21"}).status, 2);
}

}  // namespace
}  // namespace kez::sdk

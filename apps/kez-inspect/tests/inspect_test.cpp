#include <gtest/gtest.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kez/exchange/topology.hpp"
#include "run_command.hpp"

namespace kez::inspect {
namespace {

using kez::exchange::Topology;

using testing::Outcome;

Outcome run(std::vector<std::string> args) { return testing::run_command(std::move(args)); }

TEST(InspectCommands, TopologyJsonListsPhysicalTilesInLogicalOrder) {
  const Outcome result = run({"topology", "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const auto json = nlohmann::json::parse(result.out);
  EXPECT_EQ(json["tiles"].get<std::vector<std::uint16_t>>(), Topology::k910().logical_to_physical);
  EXPECT_EQ(json["tiles"][45], 1410);
}

TEST(InspectCommands, TopologyTextIsReadable) {
  const Outcome result = run({"topology"});
  ASSERT_EQ(result.code, 0);
  EXPECT_NE(result.out.find("1472 tiles"), std::string::npos);
  EXPECT_NE(result.out.find("     45      1410  (0x582)"), std::string::npos) << result.out;
}

TEST(InspectCommands, PointToPointPrintsBothRawRows) {
  const Outcome result = run({"plan", "point-to-point", "--sender", "780", "--receiver", "0x2D",
                              "--words", "4148", "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const auto plan = Topology::k910().point_to_point(780, 45, 4148);
  ASSERT_TRUE(plan);
  const auto json = nlohmann::json::parse(result.out);
  EXPECT_EQ(json, (nlohmann::json{{"sender", plan->sender}, {"receiver", plan->receiver}}));
  EXPECT_EQ(json["receiver"][0], 1);
}

TEST(InspectCommands, MulticastKeepsReceiverOrderAndOffset) {
  const Outcome result = run({"plan", "multicast", "--sender", "3", "--receivers", "9,4,1471",
                              "--words", "52", "--offset", "17", "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const std::vector<std::uint16_t> receivers{9, 4, 1471};
  const auto plan = Topology::k910().multicast(3, receivers, 52, 17);
  ASSERT_TRUE(plan);
  EXPECT_EQ(nlohmann::json::parse(result.out),
            (nlohmann::json{{"sender", plan->sender}, {"receivers", plan->receivers}}));

  const Outcome text =
      run({"plan", "multicast", "--sender", "3", "--receivers", "9", "--words", "1"});
  ASSERT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("[0] 0x41800003"), std::string::npos) << text.out;
}

TEST(InspectCommands, PlanningErrorsGoToStandardError) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"plan", "point-to-point", "--sender", "1", "--receiver", "2", "--words", "0"},
       "exchange count 0 is outside 1..=4148\n"},
      {{"plan", "point-to-point", "--sender", "1472", "--receiver", "2", "--words", "1", "--json"},
       "logical tile 1472 is out of range\n"},
      {{"plan", "multicast", "--sender", "1", "--receivers", "2,2", "--words", "1"},
       "invalid multicast receiver set\n"},
      {{"plan", "multicast", "--sender", "1", "--receivers", "2", "--words", "1", "--offset",
        "4095"},
       "exchange schedule is not encodable: multicast start cycle\n"},
  };
  for (const auto& c : cases) {
    const Outcome result = run(c.args);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
  }
}

TEST(InspectCommands, InvalidNumbersAreParseErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"plan", "point-to-point", "--sender", "65536", "--receiver", "2", "--words", "1"},
      {"plan", "point-to-point", "--sender", "-1", "--receiver", "2", "--words", "1"},
      {"plan", "point-to-point", "--sender", "1", "--receiver", "2", "--words", "4294967296"},
      {"plan", "point-to-point", "--sender", "1", "--receiver", "2", "--words", " 7"},
      {"plan", "multicast", "--sender", "1", "--receivers", "2,x", "--words", "1"},
      {"plan", "multicast", "--sender", "1", "--receivers", "2", "--words", "1", "--offset", "0x"},
      {"plan", "multicast", "--sender", "1", "--words", "1"},
      {"plan"},
      {},
  };
  for (const auto& args : cases) {
    const Outcome result = run(args);
    EXPECT_NE(result.code, 0);
    EXPECT_NE(result.err, "");
    EXPECT_EQ(result.out, "");
  }
}

// The installed binary, end to end: exit status and the two streams.
class InspectBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kez-inspect-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Outcome exec(const std::string& args) {
    const auto out = dir / "out";
    const auto err = dir / "err";
    const std::string command =
        std::string(KEZ_INSPECT_BINARY) + " " + args + " >" + out.string() + " 2>" + err.string();
    const int status = std::system(command.c_str());
    Outcome result;
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir;
};

TEST_F(InspectBinary, PrintsPlansAndReportsFailures) {
  const Outcome plan = exec("plan multicast --sender 45 --receivers 0,2 --words 65 --json");
  ASSERT_EQ(plan.code, 0) << plan.err;
  const std::vector<std::uint16_t> receivers{0, 2};
  const auto expected = Topology::k910().multicast(45, receivers, 65, 0);
  ASSERT_TRUE(expected);
  EXPECT_EQ(nlohmann::json::parse(plan.out),
            (nlohmann::json{{"sender", expected->sender}, {"receivers", expected->receivers}}));

  const Outcome same = exec("plan point-to-point --sender 5 --receiver 5 --words 3");
  EXPECT_EQ(same.code, 1);
  EXPECT_EQ(same.err, "exchange endpoints must be distinct\n");
  EXPECT_EQ(same.out, "");

  const Outcome bad = exec("plan point-to-point --sender 70000 --receiver 5 --words 3");
  EXPECT_NE(bad.code, 0);
  EXPECT_NE(bad.err.find("70000"), std::string::npos) << bad.err;

  const Outcome topology = exec("topology --json");
  ASSERT_EQ(topology.code, 0);
  EXPECT_EQ(nlohmann::json::parse(topology.out)["tiles"].size(), 1472U);
}

}  // namespace
}  // namespace kez::inspect

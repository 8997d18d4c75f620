// The command-line convention every program shares, on a small program with
// a subcommand and a numeric option.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kez/cli/numbers.hpp"
#include "kez/cli/parse.hpp"

namespace kez::cli {
namespace {

// What one parse left behind: the status parse returned, the text written to each stream, and the
// tile --tile stored, which stays 0 when the option's function never ran.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
  std::uint16_t tile = 0;
};

// Builds a fresh program each call, so no state carries between cases, then prepends "prog" as
// argv[0]; the argv pointers point into the strings of `args`, which lives until this function
// returns.
Outcome run(std::vector<std::string> args) {
  CLI::App app{"A small program", "prog"};
  Outcome outcome;
  auto* show = app.add_subcommand("show", "Show a tile");
  add_number_option<std::uint16_t>(*show, "--tile", outcome.tile, 0, 1471, "Tile");
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  std::ostringstream out;
  std::ostringstream err;
  outcome.status = parse(app, static_cast<int>(argv.size()), argv.data(), out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

TEST(CommandLine, MistakesAreOneLineNamingTheHelpOfTheirCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // 0x5c0 is 1472, one past the range, so it fails the range check rather than the parse; only
  // '--bogus' is reported against 'prog', the rest against 'prog show'.
  const Case cases[] = {
      {{"--bogus"}, "prog: unexpected argument '--bogus'; see 'prog --help'\n"},
      {{"show", "--tile", "x"},
       "prog: --tile must be a number from 0 to 1471 (got 'x'); see 'prog show --help'\n"},
      {{"show", "--tile", "0x5c0"},
       "prog: --tile must be a number from 0 to 1471 (got '0x5c0'); see 'prog show --help'\n"},
      {{"show", "--tile"}, "prog: --tile needs a value; see 'prog show --help'\n"},
      {{"show", "--tile", "1", "--tile", "2"},
       "prog: --tile is given more than once; see 'prog show --help'\n"},
  };
  for (const auto& c : cases) {
    const auto outcome = run(c.args);
    // Streaming c.err labels a failing comparison with the case it came from.
    EXPECT_EQ(outcome.status, kExitUsage) << c.err;
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(outcome.out, "");
  }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
  const auto outcome = run({"show", "--help"});
  EXPECT_EQ(outcome.status, 0);
  // add_number_option appends the range to the description, so the help shows "Tile, 0..1471".
  EXPECT_NE(outcome.out.find("Tile, 0..1471"), std::string::npos) << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

TEST(CommandLine, AnAcceptedLineLetsTheProgramGoOn) {
  // 0x2d is 45, so this also shows the hexadecimal prefix is honoured.
  const auto outcome = run({"show", "--tile", "0x2d"});
  EXPECT_EQ(outcome.status, std::nullopt) << outcome.err;
  EXPECT_EQ(outcome.tile, 45);
}

}  // namespace
}  // namespace kez::cli

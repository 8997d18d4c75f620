/*
 * Checks the kez-inspect command line in two ways. In-process runs go through run_command and
 * compare the JSON with plans built directly from Topology::k910(). End-to-end runs use the
 * installed binary through the shell. Each check reads an Outcome holding a status and both output
 * streams: 0 for success, 1 for a failure while working (planning, writing output, temporary or
 * SDK directories) and 2 for a command-line mistake. The InspectBinary fixture gives each test a
 * fresh directory with the captured streams, a TMPDIR for the tool and, on request, an SDK whose
 * compiler runs extra shell commands first.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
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

namespace fs = std::filesystem;
using kez::exchange::Topology;

using testing::Outcome;

// Each test passes only the arguments after the program name; run_command prepends the name
// itself.
Outcome run(std::vector<std::string> args) { return testing::run_command(std::move(args)); }

TEST(InspectCommands, TopologyJsonListsPhysicalTilesInLogicalOrder) {
  const Outcome result = run({"topology", "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const auto json = nlohmann::json::parse(result.out);
  // The whole list must equal the logical_to_physical table, so entry i of "tiles" is the physical
  // tile of logical tile i; the check on entry 45 pins one value independently of that table.
  EXPECT_EQ(json["tiles"].get<std::vector<std::uint16_t>>(), Topology::k910().logical_to_physical);
  EXPECT_EQ(json["tiles"][45], 1410);
}

TEST(InspectCommands, TopologyTextIsReadable) {
  const Outcome result = run({"topology"});
  ASSERT_EQ(result.code, 0);
  EXPECT_NE(result.out.find("1472 tiles"), std::string::npos);
  // The row is matched with its padding: logical number, physical number, then the physical number
  // in hex (1410 is 0x582).
  EXPECT_NE(result.out.find("     45      1410  (0x582)"), std::string::npos) << result.out;
}

TEST(InspectCommands, PointToPointPrintsBothRawRows) {
  // The receiver is given in hex; 0x2D is 45, the value the expected plan below is built with, so
  // hex input must parse to the same tile.
  const Outcome result = run({"plan", "point-to-point", "--sender", "780", "--receiver", "0x2D",
                              "--words", "4148", "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  // 4148 is the top of the --words range, so this plans the largest point-to-point transfer.
  const auto plan = Topology::k910().point_to_point(780, 45, 4148);
  ASSERT_TRUE(plan);
  const auto json = nlohmann::json::parse(result.out);
  // The whole document is compared, so no key besides sender and receiver may appear.
  EXPECT_EQ(json, (nlohmann::json{{"sender", plan->sender}, {"receiver", plan->receiver}}));
  EXPECT_EQ(json["receiver"][0], 1);
}

TEST(InspectCommands, MulticastKeepsReceiverOrderAndOffset) {
  // The receivers are out of order and include the highest tile, 1471; the expected plan takes
  // them in the same order, so any reordering by the tool fails the comparison.
  const Outcome result = run({"plan", "multicast", "--sender", "3", "--receivers", "9,4,1471",
                              "--words", "52", "--offset", "17", "--json"});
  ASSERT_EQ(result.code, 0) << result.err;
  const std::vector<std::uint16_t> receivers{9, 4, 1471};
  const auto plan = Topology::k910().multicast(3, receivers, 52, 17);
  ASSERT_TRUE(plan);
  EXPECT_EQ(nlohmann::json::parse(result.out),
            (nlohmann::json{{"sender", plan->sender}, {"receivers", plan->receivers}}));

  // Without --json the plan prints as text rows, each prefixed by its index, and the first row is
  // matched as fixed text.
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
  // The repeated receiver in 2,2 passes the option checks because each value is in range, and is
  // rejected by planning; offset 4095 is inside the option's range but cannot be encoded as a
  // start cycle.
  const Case cases[] = {
      {{"plan", "multicast", "--sender", "1", "--receivers", "2,2", "--words", "1"},
       "invalid multicast receiver set\n"},
      {{"plan", "multicast", "--sender", "1", "--receivers", "2", "--words", "1", "--offset",
        "4095"},
       "exchange schedule is not encodable: multicast start cycle\n"},
  };
  // Planning failures exit 1, unlike the usage errors below, which exit 2; the message is all of
  // standard error, and nothing goes to standard output.
  for (const auto& c : cases) {
    const Outcome result = run(c.args);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "");
  }
}

// Every command-line mistake: status 2, one line saying what is wrong (with
// the range or the choices) and naming the help of the command it concerns.
TEST(InspectCommands, CommandLineMistakesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string command;  // whose help the hint names
  };
  const std::string p2p = "kez-inspect plan point-to-point";
  const std::string multicast = "kez-inspect plan multicast";
  // The expected text lists the commands in this exact order, so reordering the registered
  // commands changes the message and fails these cases.
  const std::string commands = "topology, plan, graph, lower, package, timeline";
  // Notes on the cases: '--bogus' before any command counts as a missing command. The sender cases
  // cover one past the top, a value beyond 16 bits and a negative. 0x5C0 is 1472, so hex input is
  // range-checked like decimal. 4294967296 is 2^32. ' 7' shows that leading white space is
  // refused.
  const Case cases[] = {
      // Commands missing or unknown.
      {{}, "missing command; the commands are: " + commands, "kez-inspect"},
      {{"bogus"}, "unknown command 'bogus'; the commands are: " + commands, "kez-inspect"},
      {{"--bogus"}, "missing command; the commands are: " + commands, "kez-inspect"},
      {{"plan"},
       "missing command; the commands are: point-to-point, multicast",
       "kez-inspect plan"},
      {{"plan", "broadcast"},
       "unknown command 'broadcast'; the commands are: point-to-point, multicast",
       "kez-inspect plan"},
      // Arguments the command does not take.
      {{"topology", "--bogus"}, "unexpected argument '--bogus'", "kez-inspect topology"},
      {{"topology", "--sender", "1"}, "unexpected argument '--sender'", "kez-inspect topology"},
      {{"graph", "--case", "all", "extra"}, "unexpected argument 'extra'", "kez-inspect graph"},
      // Options missing, without a value or repeated.
      {{"plan", "multicast", "--sender", "1", "--words", "1"},
       "--receivers is required",
       multicast},
      {{"graph", "--case"}, "--case needs a value", "kez-inspect graph"},
      {{"graph", "--case", "all", "--case", "point"},
       "--case is given more than once",
       "kez-inspect graph"},
      // Numbers outside their option's range or no numbers at all.
      {{"plan", "point-to-point", "--sender", "1472", "--receiver", "2", "--words", "1"},
       "--sender must be a number from 0 to 1471 (got '1472')",
       p2p},
      {{"plan", "point-to-point", "--sender", "65536", "--receiver", "2", "--words", "1"},
       "--sender must be a number from 0 to 1471 (got '65536')",
       p2p},
      {{"plan", "point-to-point", "--sender", "-1", "--receiver", "2", "--words", "1"},
       "--sender must be a number from 0 to 1471 (got '-1')",
       p2p},
      {{"plan", "point-to-point", "--sender", "1", "--receiver", "0x5C0", "--words", "1"},
       "--receiver must be a number from 0 to 1471 (got '0x5C0')",
       p2p},
      {{"plan", "point-to-point", "--sender", "1", "--receiver", "2", "--words", "0"},
       "--words must be a number from 1 to 4148 (got '0')",
       p2p},
      {{"plan", "point-to-point", "--sender", "1", "--receiver", "2", "--words", "4149"},
       "--words must be a number from 1 to 4148 (got '4149')",
       p2p},
      {{"plan", "point-to-point", "--sender", "1", "--receiver", "2", "--words", "4294967296"},
       "--words must be a number from 1 to 4148 (got '4294967296')",
       p2p},
      {{"plan", "point-to-point", "--sender", "1", "--receiver", "2", "--words", " 7"},
       "--words must be a number from 1 to 4148 (got ' 7')",
       p2p},
      {{"plan", "multicast", "--sender", "1", "--receivers", "2,x", "--words", "1"},
       "--receivers must be a number from 0 to 1471 (got 'x')",
       multicast},
      {{"plan", "multicast", "--sender", "1", "--receivers", "2,1472", "--words", "1"},
       "--receivers must be a number from 0 to 1471 (got '1472')",
       multicast},
      {{"plan", "multicast", "--sender", "1", "--receivers", "2", "--words", "1", "--offset", "0x"},
       "--offset must be a number from 0 to 4294967295 (got '0x')",
       multicast},
      {{"lower", "--case", "point", "--tile", "tile0"},
       "--tile must be a number from 0 to 1471 (got 'tile0')",
       "kez-inspect lower"},
      {{"package", "--case", "point", "--sdk", KEZ_SDK_ROOT, "--tile", "1472"},
       "--tile must be a number from 0 to 1471 (got '1472')",
       "kez-inspect package"},
  };
  for (const auto& c : cases) {
    const Outcome result = run(c.args);
    EXPECT_EQ(result.code, 2) << c.message;
    // Traced for the first case: "kez-inspect: missing command; the commands are: topology, ...;
    // see 'kez-inspect --help'" and a newline, one line in all.
    EXPECT_EQ(result.err, "kez-inspect: " + c.message + "; see '" + c.command + " --help'\n");
    EXPECT_EQ(result.out, "");
  }
}

// Help is what was asked for: standard output, status 0, and it states what
// each option accepts.
TEST(InspectCommands, HelpStatesWhatOptionsAccept) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  };
  // -h works like --help, and help is still printed when other options such as --case point come
  // before it.
  const Case cases[] = {
      {{"--help"}, {"topology", "plan", "graph", "lower", "package"}},
      {{"plan", "--help"}, {"point-to-point", "multicast"}},
      {{"plan", "point-to-point", "--help"},
       {"Sending logical tile, 0..1471", "Receiving logical tile, 0..1471",
        "Words to send, 1..4148"}},
      {{"plan", "multicast", "-h"}, {"comma-separated, each 0..1471", "Words to send, 1..4148"}},
      {{"graph", "--help"},
       {"all, reduction, reduction-permutation, permutation, point, fanout, multicast"}},
      {{"lower", "--case", "point", "--help"}, {"step list to print, 0..1471"}},
      {{"package", "--help"}, {"program to print, 0..1471"}},
  };
  for (const auto& c : cases) {
    const Outcome result = run(c.args);
    // Help is a success: status 0 and nothing on standard error.
    EXPECT_EQ(result.code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    for (const auto& mention : c.mentions) {
      EXPECT_NE(result.out.find(mention), std::string::npos) << mention << " in\n" << result.out;
    }
  }
}

// The installed binary, end to end: exit status and the two streams. Its
// work directories go to `tmp`, so that one left behind shows.
class InspectBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kez-inspect-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in pattern's buffer in place, so pattern afterwards names the
    // directory it created.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // tmp is a separate, empty subdirectory, so leftovers() sees only what the tool created there.
    tmp = dir / "tmp";
    fs::create_directory(tmp);
  }
  // Removes the whole tree, including the captured streams and any wrapped SDK.
  void TearDown() override { fs::remove_all(dir); }

  // Runs `args` through the shell after the variable assignments in
  // `environment`; standard output goes to `stdout_redirect` when one is
  // given, else it is captured. A death by signal N shows as 128 + N.
  Outcome exec(const std::string& args, const std::string& environment = "",
               const std::string& stdout_redirect = "") {
    const auto out = dir / "out";
    const auto err = dir / "err";
    // When standard output is redirected elsewhere, a stale out file from an earlier call would
    // otherwise be read back; removing it makes slurp return "" instead, while err is rewritten by
    // 2> on every call.
    fs::remove(out);
    // TMPDIR comes first so that a TMPDIR=... in environment overrides it: the shell applies the
    // assignments left to right.
    const std::string command =
        "TMPDIR=" + tmp.string() + " " + environment + " " + KEZ_INSPECT_BINARY + " " + args + " " +
        (stdout_redirect.empty() ? ">" + out.string() : stdout_redirect) + " 2>" + err.string();
    const int status = std::system(command.c_str());
    Outcome result;
    // std::system returns a wait status. Exit 2 gives 2, and death by SIGTERM (15) gives 143, the
    // same number a shell reports.
    result.code = WIFEXITED(status)     ? WEXITSTATUS(status)
                  : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                        : -1;
    result.out = slurp(out);
    result.err = slurp(err);
    return result;
  }

  // A missing file opens as a failed stream and yields an empty string.
  static std::string slurp(const fs::path& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  // An SDK whose compiler runs the shell commands `prelude`, then the real
  // compiler.
  fs::path wrapped_sdk(const std::string& prelude) {
    const auto bin = dir / "sdk" / "bin";
    fs::create_directories(bin);
    // Checked because wrapped_sdk is called once per signal in the termination test, and
    // create_symlink fails if the link already exists.
    if (!fs::is_symlink(bin / "sov-objdump")) {
      fs::create_symlink(fs::path(KEZ_SDK_ROOT) / "bin" / "sov-objdump", bin / "sov-objdump");
    }
    // The script is rewritten on every call. Its exec replaces the shell with the real compiler,
    // so the prelude runs with the tool as its parent and the compiler gets the same arguments.
    std::ofstream(bin / "sovc") << "#!/bin/sh\n"
                                << prelude << "exec '" << KEZ_SDK_ROOT << "/bin/sovc' \"$@\"\n";
    // owner_all replaces the mode with read, write and execute for the owner, which makes the
    // script runnable.
    fs::permissions(bin / "sovc", fs::perms::owner_all);
    return dir / "sdk";
  }

  // What the tool left in its temporary directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    // Names only, not recursive; an empty result means the tool removed its work directory.
    for (const auto& entry : fs::directory_iterator(tmp)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir;
  fs::path tmp;
};

TEST_F(InspectBinary, PrintsPlansAndReportsFailures) {
  const Outcome plan = exec("plan multicast --sender 45 --receivers 0,2 --words 65 --json");
  ASSERT_EQ(plan.code, 0) << plan.err;
  const std::vector<std::uint16_t> receivers{0, 2};
  const auto expected = Topology::k910().multicast(45, receivers, 65, 0);
  ASSERT_TRUE(expected);
  EXPECT_EQ(nlohmann::json::parse(plan.out),
            (nlohmann::json{{"sender", expected->sender}, {"receivers", expected->receivers}}));

  // Equal endpoints pass the option checks, since 5 is in range, and fail in planning, hence
  // status 1.
  const Outcome same = exec("plan point-to-point --sender 5 --receiver 5 --words 3");
  EXPECT_EQ(same.code, 1);
  EXPECT_EQ(same.err, "exchange endpoints must be distinct\n");
  EXPECT_EQ(same.out, "");

  // 70000 does not fit in 16 bits, yet it gets the same range message, not a conversion error.
  const Outcome bad = exec("plan point-to-point --sender 70000 --receiver 5 --words 3");
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(bad.err,
            "kez-inspect: --sender must be a number from 0 to 1471 (got '70000'); "
            "see 'kez-inspect plan point-to-point --help'\n");
  EXPECT_EQ(bad.out, "");

  const Outcome help = exec("plan --help");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("point-to-point"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");

  const Outcome topology = exec("topology --json");
  ASSERT_EQ(topology.code, 0);
  // One entry for each logical tile, 0 to 1471.
  EXPECT_EQ(nlohmann::json::parse(topology.out)["tiles"].size(), 1472U);
}

// Output that never arrived is a failure, whatever the command printed.
TEST_F(InspectBinary, StandardOutputThatCannotBeWrittenFails) {
  struct Case {
    std::string args;
    std::string redirect;
    std::string message;
  };
  const std::string full = "cannot write standard output: No space left on device\n";
  // /dev/full opens but fails every write with "No space left on device", and >&- closes
  // descriptor 1, giving "Bad file descriptor"; help is included because it writes to standard
  // output too.
  const Case cases[] = {
      {"topology", ">/dev/full", full},
      {"topology --json", ">/dev/full", full},
      {"plan point-to-point --sender 1 --receiver 2 --words 3", ">/dev/full", full},
      {"--help", ">/dev/full", full},
      {"graph --case point", ">&-", "cannot write standard output: Bad file descriptor\n"},
  };
  for (const auto& c : cases) {
    const Outcome result = exec(c.args, "", c.redirect);
    // Status 1 even though the command's own work succeeded.
    EXPECT_EQ(result.code, 1) << c.args << " " << c.redirect;
    EXPECT_EQ(result.err, c.message) << c.args << " " << c.redirect;
  }
}

TEST_F(InspectBinary, UnusableTemporaryDirectoriesFailInOneLine) {
  // A regular file where a directory is expected, for the "Not a directory" case.
  std::ofstream(dir / "file") << "not a directory";
  // A 5001-byte path, too long for the file system, so creating anything under it fails with "File
  // name too long".
  const std::string too_long = "/" + std::string(5000, 'x');
  struct Case {
    std::string tmpdir;
    std::string message;
  };
  const Case cases[] = {
      {(dir / "missing").string(), "No such file or directory"},
      {(dir / "file").string(), "Not a directory"},
      {too_long, "File name too long"},
  };
  for (const auto& c : cases) {
    // package is used because it needs a work directory; the TMPDIR in environment overrides the
    // fixture's.
    const Outcome result =
        exec(std::string("package --case point --sdk ") + KEZ_SDK_ROOT, "TMPDIR=" + c.tmpdir);
    EXPECT_EQ(result.code, 1) << c.message;
    EXPECT_EQ(result.err,
              "cannot create a work directory in " + c.tmpdir + ": " + c.message + "\n");
    EXPECT_EQ(result.out, "");
  }
}

// A tool's output would corrupt the JSON document; it is a diagnostic.
TEST_F(InspectBinary, SdkToolOutputStaysOutOfStandardOutput) {
  // The note goes to the compiler's standard output, which the tool must send to standard error
  // instead.
  const auto sdk = wrapped_sdk("echo 'sovc: a note'\n");
  const Outcome result = exec("package --case point --json --sdk " + sdk.string());
  ASSERT_EQ(result.code, 0) << result.err;
  // With exceptions off, malformed input gives a discarded value instead of a throw, so the
  // assertion can show the raw output.
  const auto summary = nlohmann::json::parse(result.out, nullptr, false);
  ASSERT_FALSE(summary.is_discarded()) << result.out;
  EXPECT_EQ(summary["tiles"], 1472);
  // Two copies, because for this case the compiler runs twice.
  EXPECT_EQ(result.err, "sovc: a note\nsovc: a note\n");
  // The work directory is removed after a normal run too.
  EXPECT_TRUE(leftovers().empty());
}

// The signal, sent by the compiler to the tool mid-build, still ends the
// tool, but only after its work directory is gone.
TEST_F(InspectBinary, TerminationSignalsRemoveTheWorkDirectory) {
  struct Case {
    std::string name;
    int number;
  };
  for (const auto& c : {Case{"INT", SIGINT}, Case{"TERM", SIGTERM}, Case{"HUP", SIGHUP}}) {
    // The default action, whatever the test runner inherited (nohup, a
    // background job), in this process and so in the tool.
    struct sigaction fallback {};
    struct sigaction previous {};
    fallback.sa_handler = SIG_DFL;
    // A disposition of "ignore" survives exec, so without SIG_DFL here the tool could inherit an
    // ignored signal and keep running; previous is saved so it can be restored.
    ASSERT_EQ(sigaction(c.number, &fallback, &previous), 0);
    // The prelude runs inside the compiler script, whose parent is the tool, so the signal reaches
    // the tool in the middle of its build.
    const auto sdk = wrapped_sdk("kill -" + c.name + " $PPID\n");
    const Outcome result = exec("package --case point --json --sdk " + sdk.string());
    // Restored right after the run, so later cases and tests keep the runner's own handling.
    sigaction(c.number, &previous, nullptr);
    // The code is 128 + N whether the shell passes the death on as its exit status or dies of the
    // same signal.
    EXPECT_EQ(result.code, 128 + c.number) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << c.name;
    // Nothing was printed and nothing is left in tmp, so the cleanup ran before the tool died.
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace kez::inspect

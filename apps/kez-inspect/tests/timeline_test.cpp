// kez-inspect timeline: the SVG is well-formed XML, shows what the exchange
// programs do (the relay of the worked example forwarding what it received),
// keeps to its row limit, and refuses bad options as usage errors.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kez/acceptance/acceptance.hpp"
#include "run_command.hpp"
#include "svg.hpp"
#include "timeline.hpp"
#include "xml_reader.hpp"

namespace kez::inspect {
namespace {

namespace fs = std::filesystem;
namespace xml = kez::testing::xml;
using testing::Outcome;

Outcome run(std::vector<std::string> args) { return testing::run_command(std::move(args)); }

struct Flight {
  int from = 0;
  int to = 0;
  long sent = 0;
  long arrives = 0;
};

std::vector<Flight> flights_of(const xml::Element& svg) {
  std::vector<Flight> flights;
  for (const auto* line : svg.find_all("line")) {
    if (line->attribute_or("class") == "flight") {
      flights.push_back({std::stoi(line->attribute_or("data-from")),
                         std::stoi(line->attribute_or("data-to")),
                         std::stol(line->attribute_or("data-sent")),
                         std::stol(line->attribute_or("data-arrives"))});
    }
  }
  return flights;
}

std::vector<std::string> row_labels(const xml::Element& svg) {
  std::vector<std::string> labels;
  for (const auto* text : svg.find_all("text")) {
    if (text->attribute_or("class") == "tile") {
      labels.push_back(text->find_all("tspan").at(0)->text);
    }
  }
  return labels;
}

// The worked example: tile 0 multicasts 64 words to 274 and 736, and 736
// relays them to 1286.
const std::map<std::uint16_t, std::vector<std::uint32_t>> kWorkedExample = {
    {0, {0x41800003, 0x40A00016, 0x7FEC2003, 0x40A000C4, 0x43A00000}},
    {274, {0x41800003, 0x64000000, 0x61994C00, 0x6402C640, 0x40A00038, 0x40A000A1, 0x43A00000}},
    {736,
     {0x41800003, 0x6404C000, 0x61994C00, 0x6402C640, 0x40A00038, 0x40A00000, 0x7FEA6002,
      0x40A0004D, 0x43A00000}},
    {1286, {0x41800003, 0x40A0008D, 0x64050020, 0x61994C00, 0x6402C640, 0x40A00038, 0x43A00000}},
};

// Per receiver, the (first sender, word) each stored word carries, in
// address order.
std::map<int, std::vector<std::pair<int, std::uint32_t>>> payload_by_receiver(
    const Timeline& timeline) {
  std::map<int, std::map<std::uint32_t, std::pair<int, std::uint32_t>>> by_address;
  for (const auto& flight : timeline.flights) {
    if (flight.stored) {
      by_address[flight.to][*flight.stored] = {flight.origin_tile, flight.origin_word};
    }
  }
  std::map<int, std::vector<std::pair<int, std::uint32_t>>> payload;
  for (const auto& [tile, words] : by_address) {
    for (const auto& [address, origin] : words) {
      payload[tile].push_back(origin);
    }
  }
  return payload;
}

std::vector<std::pair<int, std::uint32_t>> tile0_payload() {
  std::vector<std::pair<int, std::uint32_t>> words;
  for (std::uint32_t i = 0; i < 64; ++i) {
    words.emplace_back(0, i);
  }
  return words;
}

// Builds the timeline straight from the four tiles' programs on the k910 topology, without going
// through the command.
TEST(Timeline, WorkedExampleDeliversThePayloadToEveryReceiver) {
  const Timeline timeline = build_timeline(kWorkedExample, exchange::Topology::k910());
  EXPECT_EQ(timeline.active, (std::vector<std::uint16_t>{0, 274, 736, 1286}));
  // 128 words sent is 64 from tile 0's multicast plus 64 relayed by 736. Three receivers of 64
  // words each give the 192 flights checked next.
  EXPECT_EQ(timeline.words_sent, 128U);
  EXPECT_EQ(timeline.program_end.at(0), 284);
  EXPECT_EQ(timeline.flights.size(), 192U);
  for (const auto& flight : timeline.flights) {
    // ASSERT rather than EXPECT, because the next check dereferences stored.
    ASSERT_TRUE(flight.stored);
    // Every receiver stores word n at 0x53000 plus four bytes per word. For example, word 5 lands
    // at 0x53000 + 20 = 0x53014.
    EXPECT_EQ(*flight.stored, 0x53000 + 4 * flight.origin_word);
    // The relay forwards from the staging buffer it fills.
    EXPECT_EQ(flight.value_address,
              flight.from == 0 ? 0x61000 + 4 * flight.word : 0x53000 + 4 * flight.word);
    // No flight, the relay's included, may leave its sender before the word it carries has been
    // received there.
    EXPECT_FALSE(flight.sent_before_received);
  }
  const auto payload = payload_by_receiver(timeline);
  // Each of the three receivers, the relay's downstream 1286 included, must end with tile 0's
  // words 0 to 63 in address order. Comparing whole maps also fails if any other tile stored
  // words.
  EXPECT_EQ(payload, (std::map<int, std::vector<std::pair<int, std::uint32_t>>>{
                         {274, tile0_payload()}, {736, tile0_payload()}, {1286, tile0_payload()}}));
}

// Moving tile 0's send by one cycle either way leaves every receiver without
// its full payload, as it does on the card: the picture is only useful if it
// shows such a fault.
TEST(Timeline, ASendMovedByOneCycleLeavesEveryReceiverShort) {
  // Replaces the second word of tile 0's program with the values one below and one above the
  // worked example's 0x40A00016.
  for (const std::uint32_t delay : {0x40A00015U, 0x40A00017U}) {
    // A copy per variant, so each one starts from the unchanged example.
    auto rows = kWorkedExample;
    rows[0][1] = delay;
    const auto payload = payload_by_receiver(build_timeline(rows, exchange::Topology::k910()));
    for (const int receiver : {274, 736, 1286}) {
      // A receiver absent from the map stored nothing at all, which also counts as short.
      const auto found = payload.find(receiver);
      EXPECT_TRUE(found == payload.end() || found->second != tile0_payload())
          << "delay " << std::hex << delay << " still delivers the payload to " << std::dec
          << receiver;
    }
  }
}

TEST(TimelineCommand, WorkedExampleShowsTheRelayForwarding) {
  // Runs the real subcommand on the acceptance case multicast, phase 0, and takes the SVG from
  // standard output.
  const Outcome result = run({"timeline", "--case", "multicast", "--phase", "0"});
  ASSERT_EQ(result.code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto parsed = xml::parse(result.out);
  // A failed parse leaves root empty, and the parser's error text is then shown.
  ASSERT_TRUE(parsed.root) << parsed.error;
  const auto& svg = *parsed.root;
  EXPECT_EQ(svg.name, "svg");
  // Without --tiles, only the phase's four active tiles get rows, here in ascending order.
  EXPECT_EQ(row_labels(svg),
            (std::vector<std::string>{"tile 0", "tile 274", "tile 736", "tile 1286"}));

  const auto flights = flights_of(svg);
  // Groups flights by (from, to) and keeps drawing order within each route. Index i then pairs the
  // i-th word into the relay with the i-th word out of it.
  std::map<std::pair<int, int>, std::vector<Flight>> by_route;
  for (const auto& flight : flights) {
    by_route[{flight.from, flight.to}].push_back(flight);
  }
  // Exactly three routes: 0 to 274, 0 to 736, and 736 to 1286. Tile 0 has no direct route to 1286.
  ASSERT_EQ(by_route.size(), 3U);
  const auto& into_relay = by_route[std::pair(0, 736)];
  const auto& out_of_relay = by_route[std::pair(736, 1286)];
  ASSERT_EQ(into_relay.size(), 64U);
  ASSERT_EQ(out_of_relay.size(), 64U);
  EXPECT_EQ((by_route[{0, 274}].size()), 64U);
  // Both ends of the relay's work are on its own clock: each word leaves
  // only after it has arrived.
  for (std::size_t i = 0; i < 64; ++i) {
    // Strictly greater: a word leaving in the cycle it arrives would not count as received first.
    EXPECT_GT(out_of_relay[i].sent, into_relay[i].arrives) << "word " << i;
  }

  // Sends, switches and pointer settings are drawn on their tiles' rows.
  std::map<std::string, int> marks;
  // Counts marks over every element that find_all with an empty name returns, whatever the
  // element's name, keyed by class and data-tile.
  for (const auto* element : svg.find_all("")) {
    const auto kind = element->attribute_or("class");
    if (kind == "send" || kind == "switch" || kind == "pointer") {
      ++marks[kind + " " + element->attribute_or("data-tile")];
    }
  }
  // Map equality also fails on any send, switch or pointer mark drawn for a tile or kind not
  // listed here.
  EXPECT_EQ(marks, (std::map<std::string, int>{{"send 0", 1},
                                               {"send 736", 1},
                                               {"switch 274", 2},
                                               {"switch 736", 2},
                                               {"switch 1286", 2},
                                               {"pointer 274", 1},
                                               {"pointer 736", 1},
                                               {"pointer 1286", 1}}));
}

TEST(TimelineCommand, TilesAreDrawnInTheOrderGivenAndIdleOnesMarked) {
  // The list repeats 5 and names idle tiles 5 and 1, the latter through the range 0-1. Rows follow
  // first appearance, and the second 5 adds no row.
  const Outcome result =
      run({"timeline", "--case", "multicast", "--phase", "0", "--tiles", "1286,5,0-1,5"});
  ASSERT_EQ(result.code, 0) << result.err;
  const auto parsed = xml::parse(result.out);
  ASSERT_TRUE(parsed.root) << parsed.error;
  // A tile with nothing to do in the phase keeps its row, labelled "(idle)".
  EXPECT_EQ(row_labels(*parsed.root),
            (std::vector<std::string>{"tile 1286", "tile 5 (idle)", "tile 0", "tile 1 (idle)"}));
  // 736 is not drawn, so neither are the flights into or out of it.
  for (const auto& flight : flights_of(*parsed.root)) {
    EXPECT_NE(flight.from, 736);
    EXPECT_NE(flight.to, 736);
  }
}

TEST(TimelineCommand, ABigPhaseDrawsTheFirstRowsAndSaysHowManyAreLeftOut) {
  // Finds the first exchange phase of the permutation case instead of fixing its index.
  const auto made = acceptance::acceptance_case("permutation");
  ASSERT_TRUE(made);
  const auto& phases = made->graph.schedule.phases;
  const auto exchange = std::find_if(phases.begin(), phases.end(),
                                     [](const auto& phase) { return phase.exchange() != nullptr; });
  ASSERT_NE(exchange, phases.end());
  // The iterator distance is the phase index passed as --phase.
  const auto phase = std::to_string(exchange - phases.begin());
  const Outcome result = run({"timeline", "--case", "permutation", "--phase", phase});
  ASSERT_EQ(result.code, 0) << result.err;
  const auto parsed = xml::parse(result.out);
  ASSERT_TRUE(parsed.root) << parsed.error;
  // Only the first 40 tiles get rows.
  EXPECT_EQ(row_labels(*parsed.root).size(), 40U);
  std::vector<std::string> notes;
  for (const auto* text : parsed.root->find_all("text")) {
    if (text->attribute_or("class") == "left-out") {
      notes.push_back(text->text);
    }
  }
  // 40 drawn plus 1432 left out is 1472 tiles, the full range 0 to 1471 named by the --tiles usage
  // message.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "1432 more tiles not drawn (at most 40 rows; choose them with --tiles)"}));
}

TEST(TimelineCommand, WritesTheFileNamedByOutput) {
  // The process id in the name keeps concurrent runs of this test from sharing a directory.
  const fs::path directory =
      fs::temp_directory_path() / ("kez-timeline-" + std::to_string(getpid()));
  fs::create_directories(directory);
  const fs::path file = directory / "phase.svg";
  const Outcome result =
      run({"timeline", "--case", "multicast", "--phase", "0", "-o", file.string()});
  EXPECT_EQ(result.code, 0) << result.err;
  // With -o, nothing goes to standard output.
  EXPECT_EQ(result.out, "");
  std::ifstream in(file);
  const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The file must equal, byte for byte, what the same command prints without -o.
  EXPECT_EQ(written, run({"timeline", "--case", "multicast", "--phase", "0"}).out);
  // The directory holds only the written file, with nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);

  // Its parent directory does not exist, so the write must fail.
  const fs::path missing = directory / "missing" / "phase.svg";
  const Outcome unwritable =
      run({"timeline", "--case", "multicast", "--phase", "0", "-o", missing.string()});
  // A failed write exits with status 1, not the usage status 2. The message carries the system's
  // error text.
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_EQ(unwritable.err, "cannot write " + missing.string() + ": No such file or directory\n");
  fs::remove_all(directory);
}

TEST(TimelineCommand, BadPhasesAndTilesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Case all's exchange phases. The message lists every one of them.
  const std::string all_phases = "0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 23";
  const std::string tiles =
      "--tiles must be logical tiles from 0 to 1471 or ranges A-B of them, comma-separated (got ";
  // Cases cover --phase values that are not numbers, not exchange phases, negative, or too large
  // for any integer, and a missing --phase. For --tiles they cover a tile past 1471, a reversed
  // range, a range past 1471, a non-number item, a double dash and an empty list. With "1,x", only
  // the bad item 'x' is quoted.
  const Case cases[] = {
      {{"--case", "multicast", "--phase", "zero"},
       "--phase must be an exchange phase of case multicast: 0 (got 'zero')"},
      {{"--case", "multicast", "--phase", "1"},
       "--phase must be an exchange phase of case multicast: 0 (got '1')"},
      {{"--case", "multicast", "--phase", "-1"},
       "--phase must be an exchange phase of case multicast: 0 (got '-1')"},
      {{"--case", "multicast", "--phase", "99999999999999999999999"},
       "--phase must be an exchange phase of case multicast: 0 (got '99999999999999999999999')"},
      {{"--case", "all", "--phase", "1"},
       "--phase must be an exchange phase of case all: " + all_phases + " (got '1')"},
      {{"--case", "multicast"}, "--phase is required"},
      {{"--case", "multicast", "--phase", "0", "--tiles", "1472"}, tiles + "'1472')"},
      {{"--case", "multicast", "--phase", "0", "--tiles", "3-1"}, tiles + "'3-1')"},
      {{"--case", "multicast", "--phase", "0", "--tiles", "0-1472"}, tiles + "'0-1472')"},
      {{"--case", "multicast", "--phase", "0", "--tiles", "1,x"}, tiles + "'x')"},
      {{"--case", "multicast", "--phase", "0", "--tiles", "1--2"}, tiles + "'1--2')"},
      {{"--case", "multicast", "--phase", "0", "--tiles", ""}, tiles + "'')"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"timeline"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome result = run(args);
    // Every usage error exits with status 2.
    EXPECT_EQ(result.code, 2) << c.message;
    // One line on standard error: program prefix, reason, then a pointer to the subcommand's help.
    // Standard output stays empty.
    EXPECT_EQ(result.err, "kez-inspect: " + c.message + "; see 'kez-inspect timeline --help'\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(Svg, EscapesTextAndAttributes) {
  SvgWriter svg(10, 10);
  // A CDATA terminator, markup, double quotes, an ampersand, a control byte, a byte that is not
  // valid UTF-8, an apostrophe and a newline, used both as text and as an attribute.
  const std::string nasty = "]]> <tag attr=\"x\"> & \x02 \xff '\n";
  svg.text("text", {{"data-note", nasty}}, nasty);
  const auto parsed = xml::parse(svg.finish());
  ASSERT_TRUE(parsed.root) << parsed.error;
  // After the round trip, the control byte and the invalid byte read back as the four-character
  // escapes \x02 and \xff. Every other character reads back unchanged, in text and attribute
  // alike.
  const std::string readable = "]]> <tag attr=\"x\"> & \\x02 \\xff '\n";
  // The text element is the root's first child.
  EXPECT_EQ(parsed.root->children.at(0).text, readable);
  EXPECT_EQ(parsed.root->children.at(0).attribute_or("data-note"), readable);
}

}  // namespace
}  // namespace kez::inspect

// The trace's tile list, and what the trace draws of the fabric's words on
// hand-written programs: captured, dropped, lost into an error, never captured.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "../src/engine.hpp"
#include "../src/fabric_timing.hpp"
#include "../src/trace.hpp"
#include "kez/isa/isa.hpp"
#include "kez/sim/card.hpp"
#include "program_rig.hpp"

namespace kez::sim {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rig::delay;
using rig::kEntry;
using rig::kNone;
using rig::pic;
using rig::Rig;
using rig::sender;
using rig::sync;
using rig::trap;
using rig::xpic;

// Turns a per-tile flag vector into the ascending list of flagged tile numbers, so parse results
// can be compared as plain lists; for example, {true, false, true} gives {0, 2}.
std::vector<std::uint32_t> selected(const std::vector<bool>& flags) {
  std::vector<std::uint32_t> tiles;
  for (std::uint32_t tile = 0; tile < flags.size(); ++tile) {
    if (flags[tile]) {
      tiles.push_back(tile);
    }
  }
  return tiles;
}

TEST(TraceTiles, ListsAndRangesSelectTheirTiles) {
  // Spaces around entries and around a range's dash are accepted. Tile 2 also falls inside 0-3 and
  // appears once, because the result is a set of flags. The output comes back in tile order,
  // whatever order the entries were written in.
  const auto tiles = parse_trace_tiles(" 0-3, 17 ,1470 - 1471,2");
  ASSERT_TRUE(tiles) << tiles.error();
  EXPECT_EQ(selected(*tiles), (std::vector<std::uint32_t>{0, 1, 2, 3, 17, 1470, 1471}));
  const auto all = parse_trace_tiles("all");
  ASSERT_TRUE(all) << all.error();
  // "all" must be the whole value (see the "all,3" case below); it selects every one of the 1472
  // tiles.
  EXPECT_EQ(selected(*all).size(), 1472U);
  const auto one = parse_trace_tiles("5-5");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(selected(*one), (std::vector<std::uint32_t>{5}));
}

// Each message names the entry it rejects. Out-of-range tiles, a backwards range, a sign, three
// parts, a number too large and "all" mixed with other entries each get their own wording. An
// empty entry, including one left by a trailing comma, has no text to name, so its message names
// none.
TEST(TraceTiles, MistakesNameTheEntry) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"0-3,1472", "1472: not a physical tile below 1472"},
      {"1400-1500", "1400-1500: not a physical tile below 1472"},
      {"9-3", "9-3: the range runs backwards"},
      {"3,x", "x: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"-4", "-4: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"1-2-3", "1-2-3: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"+7", "+7: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"99999999999", "99999999999: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
      {"1,,2", "empty entry; name tiles as 0-3,17,1400-1471 or all"},
      {"1,", "empty entry; name tiles as 0-3,17,1400-1471 or all"},
      {"all,3", "all: not a tile number or range (e.g. 0-3,17,1400-1471 or all)"},
  };
  for (const auto& mistake : cases) {
    SCOPED_TRACE(mistake.text);
    const auto tiles = parse_trace_tiles(mistake.text);
    ASSERT_FALSE(tiles);
    EXPECT_EQ(tiles.error(), mistake.error);
    // The checker without a result must give the same message as the parser, entry for entry.
    EXPECT_EQ(trace_tiles_error(mistake.text), mistake.error);
  }
}

// Empty or whitespace-only input is not an error for trace_tiles_error: it returns std::nullopt
// rather than a message.
TEST(TraceTiles, ABlankValueCountsAsUnset) {
  EXPECT_EQ(trace_tiles_error(""), std::nullopt);
  EXPECT_EQ(trace_tiles_error(" \t"), std::nullopt);
}

// Tiles 0 (sender(), `words` words) and 2 (receiver) with every tile
// traced; the trace as written when the run ends.
json traced_run(std::uint32_t words, const std::vector<std::uint32_t>& receiver) {
  const fs::path path =
      fs::temp_directory_path() / ("kez-sim-trace-test-" + std::to_string(getpid()) + ".json");
  Rig rig;
  rig.fill_sender_words(words);
  rig.load(0, sender(words));
  rig.load(2, receiver);
  const Trace::Clock::time_point host{};
  // Every tile is flagged, so both tile 0's and tile 2's tracks are written.
  Trace trace(path.string(), std::vector<bool>(kTileCount, true), host);
  rig.engine.set_trace(&trace);
  rig.engine.start(kEntry);
  // The run is started first, and the trace is finished before the file is read back; the finish
  // must report no error.
  EXPECT_EQ(rig.engine.finish_trace(), std::nullopt);
  std::ifstream in(path);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(path);
  // With no callback and exceptions off, malformed output gives a discarded value instead of
  // throwing, which each test asserts against.
  return json::parse(text, nullptr, false);
}

// The names of the slices that end the words' flows, with their outcomes, on tile T's track.
std::multiset<std::string> endings(const json& trace, std::uint16_t tile) {
  // Works in two passes: first the timestamps of flow ends ("f") on the tile's track, then the
  // exchange slices starting at those timestamps, apart from "send". A multiset keeps one entry
  // per word, so three stored words count three times.
  std::multiset<std::string> found;
  std::set<std::int64_t> ends;
  for (const auto& event : trace["traceEvents"]) {
    // Tracks are numbered tile + 1, so tile 0 is pid 1.
    if (event["ph"] == "f" && event["pid"] == tile + 1) {
      ends.insert(event["ts"].get<std::int64_t>());
    }
  }
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "X" && event["pid"] == tile + 1 && event["cat"] == "exchange" &&
        event["name"] != "send" && ends.contains(event["ts"].get<std::int64_t>())) {
      found.insert(event["name"].get<std::string>() + ": " +
                   event["args"]["outcome"].get<std::string>());
    }
  }
  return found;
}

// The last state slice of tile T's supervisor.
std::string last_state(const json& trace, std::uint16_t tile) {
  std::string name;
  // Starting below zero lets a slice at timestamp 0 count; with >=, the later slice in file order
  // wins a tie.
  std::int64_t at = -1;
  for (const auto& event : trace["traceEvents"]) {
    if (event["ph"] == "X" && event["pid"] == tile + 1 && event["cat"] == "state" &&
        event["ts"].get<std::int64_t>() >= at) {
      at = event["ts"].get<std::int64_t>();
      name = event["name"].get<std::string>();
    }
  }
  return name;
}

TEST(TraceOfTheFabric, EveryWordEndsWhereItWentOrWasLost) {
  // The first word reaches tile 2 at `arrival`; a window that closes two
  // cycles later takes two words.
  const auto arrival = static_cast<std::uint32_t>(30 + time_to_mux(0, 2));
  ASSERT_GE(arrival, 1U);
  const std::string stopped =
      "stopped on " + std::string(isa::exception_name(isa::Exception::ExchangeError));
  // In order, the cases are these. A long window stores all three words. A window closing at
  // `arrival` takes the first two words and drops the other two. A selection without a receive
  // pointer turns both words into an exchange error and stops tile 2. With no selection, the
  // endings fall on sender tile 0's track and tile 2 completes.
  const struct {
    const char* name;
    std::uint32_t words;
    std::vector<std::uint32_t> receiver;
    std::multiset<std::string> receiver_endings;
    std::multiset<std::string> sender_endings;
    std::string receiver_state;
  } cases[] = {
      {"all stored",
       3,
       {sync(3), xpic(0, 0), pic(120, 0x14000 | 0x10), xpic(0, kNone), sync(3), trap()},
       {"captured: stored", "captured: stored", "captured: stored"},
       {},
       "completion trap"},
      {"the window closes early",
       4,
       {sync(3), xpic(0, 0), pic(arrival, 0x14000 | 0x10), xpic(0, kNone), delay(200), sync(3),
        trap()},
       {"captured: stored", "captured: stored",
        "dropped: multiplexer not selecting the sender at the arrival",
        "dropped: multiplexer not selecting the sender at the arrival"},
       {},
       "completion trap"},
      {"no receive pointer at the barrier",
       2,
       {sync(3), xpic(0, 0), delay(300), sync(3), trap()},
       {"captured into an error: no receive pointer at the barrier",
        "captured into an error: no receive pointer at the barrier"},
       {},
       stopped},
      {"nobody selects the sender",
       2,
       {sync(3), delay(300), sync(3), trap()},
       {},
       {"never captured: no multiplexer selected the sender",
        "never captured: no multiplexer selected the sender"},
       "completion trap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh rig and a fresh trace file through traced_run.
    const json trace = traced_run(c.words, c.receiver);
    ASSERT_FALSE(trace.is_discarded());
    EXPECT_EQ(endings(trace, 2), c.receiver_endings);
    EXPECT_EQ(endings(trace, 0), c.sender_endings);
    EXPECT_EQ(last_state(trace, 2), c.receiver_state);
  }
}

TEST(TraceOfTheFabric, AFifoOverflowLosesEveryHeldWord) {
  // All 53 words are selected at tile 2 with no receive pointer.
  const json trace = traced_run(53, {sync(3), xpic(0, 0), delay(300), sync(3), trap()});
  ASSERT_FALSE(trace.is_discarded());
  const auto ends = endings(trace, 2);
  EXPECT_EQ(ends.count("captured into an error: incoming FIFO overflow"), 53U);
  // The size check proves that no word ends in any other way.
  EXPECT_EQ(ends.size(), 53U);
  EXPECT_EQ(last_state(trace, 2),
            "stopped on " + std::string(isa::exception_name(isa::Exception::ExchangeError)));
}

}  // namespace
}  // namespace kez::sim

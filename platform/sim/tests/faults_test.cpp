/*
 * Tests parse_faults on comma-separated fault lists. A blank list gives a default Faults, and each
 * kind sets its own field. A malformed entry makes the whole list fail with that entry and a
 * non-empty reason. The README's fault table must match fault_descriptions() row for row.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "../src/faults.hpp"
#include "kez/driver/records.hpp"

namespace kez::sim {
namespace {

TEST(Faults, EmptyListInjectsNothing) {
  // A list of only a space still parses and counts as empty.
  const auto faults = parse_faults(" ");
  ASSERT_TRUE(faults.has_value());
  EXPECT_EQ(*faults, Faults{});
}

TEST(Faults, EveryKindParses) {
  const auto faults = parse_faults(
      "mark-stuck=3, supervisor-hang=274,worker-exception=12:5,worker-exception=13,"
      "ioctl=attach-buffer:EIO,ioctl=mailbox:16,tdi-fail=0,icu-reply,flip=736:5:31,"
      "open=ENODEV,map=12,autoloader-busy,mark-stuck=sentinel,mark-stuck=start,tdi-busy=9,"
      "no-stop=10,drop-stores=11");
  ASSERT_TRUE(faults.has_value()) << faults.error().entry << ": " << faults.error().reason;
  EXPECT_EQ(faults->stuck_batches, std::set<std::uint32_t>{3});
  EXPECT_EQ(faults->hung_supervisors, std::set<std::uint16_t>{274});
  EXPECT_EQ(faults->worker_exceptions.at(12), 5);
  // A worker-exception with no code is expected to store 8.
  EXPECT_EQ(faults->worker_exceptions.at(13), 8);
  // An errno may be given by its symbolic name or as a plain number, as with mailbox:16.
  EXPECT_EQ(faults->failing_requests.at(driver::ioctl::kAttachBuffer), EIO);
  EXPECT_EQ(faults->failing_requests.at(driver::ioctl::kMailbox), 16);
  // Tile 0 is accepted: a zero value is not treated as missing.
  EXPECT_EQ(faults->failing_debug_tiles, std::set<std::uint16_t>{0});
  EXPECT_TRUE(faults->wrong_icu_reply);
  // The flip is keyed by tile 736 and holds word 5 and bit 31, the highest bit allowed.
  ASSERT_EQ(faults->flips.count(736), 1U);
  EXPECT_EQ(faults->flips.find(736)->second, (BitFlip{5, 31}));
  EXPECT_EQ(faults->open_errno, ENODEV);
  EXPECT_EQ(faults->map_errno, 12);
  EXPECT_TRUE(faults->autoloader_busy);
  EXPECT_TRUE(faults->stuck_sentinel);
  EXPECT_TRUE(faults->stuck_start);
  EXPECT_EQ(faults->busy_debug_tiles, std::set<std::uint16_t>{9});
  EXPECT_EQ(faults->unstoppable_tiles, std::set<std::uint16_t>{10});
  EXPECT_EQ(faults->dropped_stores, std::set<std::uint16_t>{11});
}

TEST(Faults, MalformedEntriesAreNamed) {
  const struct {
    const char* list;
    const char* entry;
  } cases[] = {
      {"mark-stuck", "mark-stuck"},
      {"mark-stuck=x", "mark-stuck=x"},
      {"icu-reply,supervisor-hang=1472", "supervisor-hang=1472"},
      {"tdi-fail=-1", "tdi-fail=-1"},
      {"worker-exception=3:0", "worker-exception=3:0"},
      {"worker-exception=3:16", "worker-exception=3:16"},
      {"ioctl=frobnicate:EIO", "ioctl=frobnicate:EIO"},
      {"ioctl=attach:ENOPE", "ioctl=attach:ENOPE"},
      {"flip=1:2:32", "flip=1:2:32"},
      {"flip=1:2", "flip=1:2"},
      {"icu-reply=1", "icu-reply=1"},
      {"mark-stuck=1,,icu-reply", ""},
      {"melt=1", "melt=1"},
      {"mark-stuck=finish", "mark-stuck=finish"},
      {"open=", "open="},
      {"map=EWHAT", "map=EWHAT"},
      {"autoloader-busy=1", "autoloader-busy=1"},
      {"no-stop=1472", "no-stop=1472"},
  };
  // The cases test bounds. Tile 1472 is one past the limit, exception codes 0 and 16 fall outside
  // 1..15, and bit 32 is past 31. An empty entry between commas is reported as the empty string.
  for (const auto& c : cases) {
    const auto faults = parse_faults(c.list);
    ASSERT_FALSE(faults.has_value()) << c.list;
    EXPECT_EQ(faults.error().entry, c.entry) << c.list;
    EXPECT_FALSE(faults.error().reason.empty());
  }
}

// Each kind's message says what its value must be, in the words the table gives.
TEST(Faults, ReasonsNameWhatTheValueMustBe) {
  const struct {
    const char* entry;
    const char* reason;
  } cases[] = {
      {"mark-stuck", "mark-stuck takes a batch number, sentinel or start"},
      {"icu-reply=1", "icu-reply takes no value"},
      {"melt=1", "unknown fault"},
      {"open=", "open takes an errno, e.g. open=ENODEV"},
      {"map=EWHAT", "map takes an errno, e.g. map=ENODEV"},
      {"flip=1:2", "flip takes a physical tile, a word index and a bit 0..31"},
      {"no-stop=1472", "no-stop takes a physical tile below 1472"},
      {"worker-exception=3:0",
       "worker-exception takes a physical tile and an optional exception code 1..15"},
      {"ioctl=attach:ENOPE",
       "ioctl takes a request name and an errno, e.g. ioctl=attach-buffer:EIO"},
  };
  for (const auto& c : cases) {
    const auto faults = parse_faults(c.entry);
    ASSERT_FALSE(faults.has_value()) << c.entry;
    EXPECT_EQ(faults.error().reason, c.reason);
  }
}

// The README's table of faults is the card's own table, row for row.
TEST(Faults, TheReadmeListsEveryFaultOfTheTable) {
  // KEZ_SIM_README names the README's path.
  std::ifstream in(KEZ_SIM_README);
  ASSERT_TRUE(in) << KEZ_SIM_README;
  std::vector<std::string> rows;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // Collection starts at the table header and keeps only lines that begin with "| `", which
    // skips the separator row. It stops at the first empty line after the table.
    if (line == "| Entry | Effect |") {
      inside = true;
    } else if (inside && line.starts_with("| `")) {
      rows.push_back(line);
    } else if (inside && line.empty()) {
      break;
    }
  }
  std::vector<std::string> expected;
  // Each description is rebuilt in the README's exact row format, so any wording or order
  // difference fails the test.
  for (const auto& fault : fault_descriptions()) {
    expected.push_back("| `" + fault.syntax + "` | " + fault.effect + " |");
  }
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace kez::sim

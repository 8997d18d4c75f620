#include <gtest/gtest.h>

#include <cerrno>

#include "../src/faults.hpp"
#include "kez/driver/records.hpp"

namespace kez::sim {
namespace {

TEST(Faults, EmptyListInjectsNothing) {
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
  EXPECT_EQ(faults->worker_exceptions.at(13), 8);
  EXPECT_EQ(faults->failing_requests.at(driver::ioctl::kAttachBuffer), EIO);
  EXPECT_EQ(faults->failing_requests.at(driver::ioctl::kMailbox), 16);
  EXPECT_EQ(faults->failing_debug_tiles, std::set<std::uint16_t>{0});
  EXPECT_TRUE(faults->wrong_icu_reply);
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
  for (const auto& c : cases) {
    const auto faults = parse_faults(c.list);
    ASSERT_FALSE(faults.has_value()) << c.list;
    EXPECT_EQ(faults.error().entry, c.entry) << c.list;
    EXPECT_FALSE(faults.error().reason.empty());
  }
}

}  // namespace
}  // namespace kez::sim

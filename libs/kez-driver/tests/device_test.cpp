/*
 * Tests Device against the recording backend. Each fixture test opens a device on a shared
 * RecordingCard and scripts loads, stores or ioctls through its hooks. It then checks the recorded
 * access sequence, the error text and the virtual clock. Other tests cover the real Device::open,
 * the error forms, little-endian reads, exchange block addresses and signal blocking, none of
 * which need a card.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "exchange_blocks.hpp"
#include "kez/driver/device.hpp"
#include "kez/driver/testing/recording_backend.hpp"

namespace kez::driver {
namespace {

using testing::Access;
using testing::RecordingCard;
using namespace std::chrono_literals;

std::vector<std::uint8_t> configuration_file(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
  // The layout is an 8-byte magic, a little-endian record count, then one offset and value pair of
  // 8 bytes per record. One record gives 8 + 4 + 8 = 20 bytes.
  std::vector<std::uint8_t> bytes{'K', 'E', 'Z', 'C', 'F', 'G', '1', 0};
  auto put = [&bytes](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  };
  put(static_cast<std::uint32_t>(records.size()));
  for (const auto& [offset, value] : records) {
    put(offset);
    put(value);
  }
  return bytes;
}

class DeviceTest : public ::testing::Test {
 protected:
  Device open() {
    auto device = testing::open_recording(card);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(device.has_value());
    // Drops the accesses made while opening, so each test sees only its own.
    card->accesses.clear();
    return std::move(*device);
  }
  std::shared_ptr<RecordingCard> card = std::make_shared<RecordingCard>();
};

TEST_F(DeviceTest, OpenAttachesAndDestructionUnmapsAndCloses) {
  {
    auto device = testing::open_recording(card);
    ASSERT_TRUE(device.has_value());
    // Opening issues exactly these two requests, in this order.
    EXPECT_EQ(card->ioctl_requests(), (std::vector<std::uint64_t>{0xC008ED0A, 0xC008ED0E}));
    EXPECT_FALSE(card->closed);
  }
  // The mapping and descriptor are released only once the device leaves scope.
  EXPECT_TRUE(card->unmapped);
  EXPECT_TRUE(card->closed);
}

TEST_F(DeviceTest, OpenFailures) {
  card->open_errno = ENOENT;
  auto absent = testing::open_recording(card);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "open KEZ device: No such file or directory");

  card->open_errno = 0;
  card->map_errno = ENOMEM;
  auto unmapped = testing::open_recording(card);
  ASSERT_FALSE(unmapped.has_value());
  EXPECT_EQ(unmapped.error().message(), "map configuration BAR: Cannot allocate memory");
  // A map failure closes the descriptor but has no mapping to unmap.
  EXPECT_TRUE(card->closed);
  EXPECT_FALSE(card->unmapped);

  auto nul = Device::open_with(testing::recording_backend(card), std::string_view("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  // A path with an embedded NUL is rejected with an invalid error instead of being cut short.
  EXPECT_EQ(nul.error(), DriverError::invalid("NUL in path"));
}

TEST_F(DeviceTest, FailedAttachReleasesTheDevice) {
  card->on_ioctl = [](RecordingCard&, std::uint64_t request, std::uintptr_t) -> std::optional<int> {
    // The scripted -1 makes the backend set EIO, which gives the expected message.
    return request == ioctl::kSetId ? std::optional<int>(-1) : std::nullopt;
  };
  auto device = testing::open_recording(card);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message(), "set KEZ ID: Input/output error");
  // A failure after mapping still releases both the mapping and the descriptor.
  EXPECT_TRUE(card->unmapped);
  EXPECT_TRUE(card->closed);
}

TEST(DeviceOpen, SimulatedPathWithoutCardFailsLikeAbsentFile) {
  // With no file of this name in the working directory, the failure comes from open itself.
  auto device = Device::open("sim:k910");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message(), "open KEZ device: No such file or directory");
}

// `open` gives "sim:" paths no meaning of its own: a file of that name is
// opened and mapped like any other, and only the driver's first ioctl fails.
TEST(DeviceOpen, SimulatedPathIsAnOrdinaryFilePath) {
  const std::filesystem::path previous = std::filesystem::current_path();
  std::string directory_template =
      (std::filesystem::temp_directory_path() / "kez-device-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX part of the template in place.
  ASSERT_NE(::mkdtemp(directory_template.data()), nullptr);
  const std::filesystem::path directory(directory_template);
  std::ofstream(directory / "sim:k910").put('\0');
  // The relative path resolves in the temporary directory.
  std::filesystem::current_path(directory);
  auto device = Device::open("sim:k910");
  // The working directory is restored and the directory removed before any ASSERT, which would
  // otherwise return with the directory still changed.
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(directory);
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error().message(), "attach KEZ: Inappropriate ioctl for device");
}

TEST_F(DeviceTest, InitializeIssuesRequestsInOrder) {
  Device device = open();
  MailboxMessage seen{};
  card->on_ioctl = [&seen](RecordingCard&, std::uint64_t request,
                           std::uintptr_t argument) -> std::optional<int> {
    if (request == ioctl::kMailbox) {
      MailboxArgument mailbox{};
      std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
      std::memcpy(&seen, reinterpret_cast<const void*>(mailbox.sent), sizeof seen);
      MailboxMessage reply{{0x4078FFFF, 1, 2, 3, 4}};
      std::memcpy(reinterpret_cast<void*>(mailbox.received), &reply, sizeof reply);
      return 0;
    }
    if (request == ioctl::kSetSecondaryId) {
      std::uint32_t value = 1;
      std::memcpy(&value, reinterpret_cast<const void*>(argument), sizeof value);
      // The script succeeds only when the value pointed to is 0, so initialize must send 0.
      return value == 0 ? 0 : -1;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(device.initialize().has_value());
  // This reply is accepted, while InitializeFailures shows a reply that is rejected.
  EXPECT_EQ(seen, (MailboxMessage{{0x4078020E, 0, 0, 0, 0}}));
  // All six requests are issued, in this order.
  EXPECT_EQ(card->ioctl_requests(), (std::vector<std::uint64_t>{0xED22, 0xC008ED1F, 0xED23, 0xED24,
                                                                0x4004ED2D, 0x4008ED2F}));
}

TEST_F(DeviceTest, InitializeFailures) {
  Device device = open();
  card->on_ioctl = [](RecordingCard&, std::uint64_t request,
                      std::uintptr_t argument) -> std::optional<int> {
    if (request == ioctl::kMailbox) {
      MailboxArgument mailbox{};
      std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
      MailboxMessage reply{{0x4079020E}};
      std::memcpy(reinterpret_cast<void*>(mailbox.received), &reply, sizeof reply);
      return 0;
    }
    return std::nullopt;
  };
  EXPECT_EQ(device.initialize().error().message(),
            "invalid device data: unexpected ICU reset response");
  // A rejected reset reply stops initialize after the first two requests.
  EXPECT_EQ(card->ioctl_requests(), (std::vector<std::uint64_t>{0xED22, 0xC008ED1F}));

  card->accesses.clear();
  card->on_ioctl = [](RecordingCard&, std::uint64_t request, std::uintptr_t) -> std::optional<int> {
    // A non-zero scripted result of 1 becomes an EIO failure.
    return request == ioctl::kAccumulateErrors ? std::optional<int>(1) : std::nullopt;
  };
  EXPECT_EQ(device.initialize().error().message(), "accumulate errors: Input/output error");
  // The failing request is the last one issued, so initialize stops there.
  EXPECT_EQ(card->ioctl_requests().back(), 0xED24U);
}

TEST_F(DeviceTest, ConfigurationOffsets) {
  Device device = open();
  struct Case {
    std::uint32_t offset;
    bool valid;
  };
  // Valid offsets are 4-byte aligned and below 0x80000. 0x7FFFE is in range but misaligned, while
  // 0xFFFFFFFC is aligned but out of range.
  for (const Case c : {Case{0, true}, Case{0x7FFFC, true}, Case{0x80000, false}, Case{0x3, false},
                       Case{0x7FFFE, false}, Case{0xFFFFFFFC, false}}) {
    auto read = device.read_config(c.offset);
    auto written = device.write_config(c.offset, 1);
    // The offset is streamed so a failure names the case.
    EXPECT_EQ(read.has_value(), c.valid) << c.offset;
    EXPECT_EQ(written.has_value(), c.valid) << c.offset;
    if (!c.valid) {
      EXPECT_EQ(read.error().message(),
                fmt::format("invalid device data: configuration offset {:#x}", c.offset));
    }
  }
  // Invalid offsets never reach the device.
  EXPECT_EQ(card->accesses.size(), 4U);
}

TEST_F(DeviceTest, WriteSyncMarkChecksMarkFirstThenRegister) {
  Device device = open();
  // 0x3034 is not one of the two accepted registers, 0x302C and 0x3030.
  EXPECT_EQ(device.write_sync_mark(0x3034, 1).error(),
            DriverError::invalid("0x3034 is not an HSP synchronization control register"));
  EXPECT_EQ(device.write_sync_mark(0x302C, 0x10000).error(),
            DriverError::invalid("HSP mark out of range"));
  // An invalid register with an out-of-range mark reports the mark, so the mark is checked first.
  EXPECT_EQ(device.write_sync_mark(0x3034, 0x10000).error(),
            DriverError::invalid("HSP mark out of range"));
  EXPECT_TRUE(card->accesses.empty());

  ASSERT_TRUE(device.write_sync_mark(0x3030, 0xFFFF).has_value());
  ASSERT_TRUE(device.set_mark(7).has_value());
  // Each accepted write is followed by a read of the same register. set_mark writes 0x302C.
  EXPECT_EQ(card->accesses, (std::vector<Access>{{Access::Kind::Store, 0x3030, 0xFFFF},
                                                 {Access::Kind::Load, 0x3030, 0xFFFF},
                                                 {Access::Kind::Store, 0x302C, 7},
                                                 {Access::Kind::Load, 0x302C, 7}}));
}

TEST_F(DeviceTest, WaitMarkReadsAtLeastOnceAndIgnoresUpperBits) {
  Device device = open();
  card->registers[0x302C] = 0xABCD0005;
  // Only the low 16 bits are compared, so 0xABCD0005 matches 5. A zero timeout still allows one
  // read and no sleep.
  ASSERT_TRUE(device.wait_mark(0x302C, 5, 0ns).has_value());
  EXPECT_EQ(card->of_kind(Access::Kind::Load).size(), 1U);
  EXPECT_TRUE(card->of_kind(Access::Kind::Sleep).empty());
}

TEST_F(DeviceTest, WaitMarkTimesOutInVirtualTime) {
  Device device = open();
  card->registers[0x3030] = 0x10001;
  const auto started = std::chrono::steady_clock::now();
  auto waited = device.wait_mark(0x3030, 0, 10s);
  ASSERT_FALSE(waited.has_value());
  // The observed value is the low half of 0x10001.
  EXPECT_EQ(waited.error().message(),
            "device timeout: HSP register 0x3030: expected 0, observed 1");
  // The 10s timeout passes on the virtual clock, so the test finishes in real time far sooner.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Each access also costs virtual time, so total sleep stays somewhat under the timeout.
  EXPECT_GE(card->slept, 9s);
  EXPECT_LE(card->slept, 10s);
  for (const Access& sleep : card->of_kind(Access::Kind::Sleep)) {
    // Every wait between reads sleeps 100us.
    EXPECT_EQ(sleep.slept, 100us);
  }
  // The deadline is only tested after a read.
  EXPECT_EQ(card->accesses.back().kind, Access::Kind::Load);
}

TEST_F(DeviceTest, WaitMarkSeesAMarkThatArrivesLate) {
  Device device = open();
  int reads = 0;
  card->on_load = [&reads](RecordingCard&, std::uint32_t) -> std::optional<std::uint32_t> {
    // The first four reads return 1 and the fifth returns 0.
    return ++reads < 5 ? 1U : 0U;
  };
  ASSERT_TRUE(device.wait_mark(0x302C, 0, 10s).has_value());
  EXPECT_EQ(reads, 5);
  // One sleep separates each pair of reads, giving four sleeps for five reads.
  EXPECT_EQ(card->of_kind(Access::Kind::Sleep).size(), 4U);
}

TEST_F(DeviceTest, AutoloaderWait) {
  Device device = open();
  card->registers[0x2068] = 0x13F;
  // With bit 0x100 of this register set, the wait runs out its 2s; with the bit clear, it succeeds
  // even with no time allowed.
  EXPECT_EQ(device.wait_autoloader(2s).error(), DriverError::timeout("hardware autoloader"));
  EXPECT_GE(card->slept, 1900ms);
  card->registers[0x2068] = 0x3F;
  EXPECT_TRUE(device.wait_autoloader(0s).has_value());
}

TEST_F(DeviceTest, ClearHostSyncMarksVerifiesBothRegisters) {
  Device device = open();
  // After every store to 0x3030, the register is forced non-zero, so the read-back finds it
  // uncleared.
  card->on_store = [](RecordingCard& c, std::uint32_t offset, std::uint32_t) {
    if (offset == 0x3030) {
      c.registers[offset] = 0x20003;
    }
  };
  EXPECT_EQ(device.clear_host_sync_marks().error(),
            DriverError::invalid("HSP register 0x3030 did not clear: observed 3"));
  // 0x302C is still written 0 exactly once.
  EXPECT_EQ(card->stores_to(0x302C), (std::vector<std::uint32_t>{0}));
}

TEST_F(DeviceTest, ReplaySkipsHspRecordsAndClearsBoth) {
  Device device = open();
  // Both registers are preset so the final clear is visible.
  card->registers[0x302C] = 9;
  card->registers[0x3030] = 9;
  const auto file = configuration_file(
      {{0x100, 1}, {0x302C, 5}, {0x200, 2}, {0x3030, 6}, {0x302C, 7}, {0x100, 3}});
  ASSERT_TRUE(device.replay_configuration(file).has_value());
  std::vector<Access> stores = card->of_kind(Access::Kind::Store);
  // Records for the two HSP registers are dropped and the rest replay in file order. Afterwards
  // both registers are cleared, 0x302C first.
  EXPECT_EQ(stores, (std::vector<Access>{{Access::Kind::Store, 0x100, 1},
                                         {Access::Kind::Store, 0x200, 2},
                                         {Access::Kind::Store, 0x100, 3},
                                         {Access::Kind::Store, 0x302C, 0},
                                         {Access::Kind::Store, 0x3030, 0}}));
  EXPECT_EQ(card->value(0x302C), 0U);

  card->accesses.clear();
  // An image with no records still clears both registers.
  ASSERT_TRUE(device.replay_configuration(configuration_file({})).has_value());
  EXPECT_EQ(card->stores_to(0x302C), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(card->stores_to(0x3030), (std::vector<std::uint32_t>{0}));
}

TEST_F(DeviceTest, ReplayRejectsBadImages) {
  Device device = open();
  auto one = configuration_file({{0x100, 1}});
  const std::vector<std::uint8_t> short_by_one(one.begin(), one.end() - 1);
  auto long_by_one = one;
  long_by_one.push_back(0);
  auto bad_magic = one;
  // Byte 6 is the magic's '1'.
  bad_magic[6] = '2';
  // 11 bytes end before the 4-byte record count is complete.
  const std::vector<std::uint8_t> eleven(one.begin(), one.begin() + 11);
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  for (const Case& c :
       {Case{short_by_one, "bad configuration image size"},
        Case{long_by_one, "bad configuration image size"}, Case{eleven, "bad configuration image"},
        Case{bad_magic, "bad configuration image"}}) {
    EXPECT_EQ(device.replay_configuration(c.bytes).error(), DriverError::invalid(c.message));
  }
  // Images are validated before any write reaches the card.
  EXPECT_TRUE(card->accesses.empty());
}

TEST_F(DeviceTest, ReplayStopsAtABadOffsetAfterEarlierRecords) {
  Device device = open();
  for (const std::uint32_t bad : {0x80000U, 0x3U}) {
    card->accesses.clear();
    auto result =
        device.replay_configuration(configuration_file({{0x100, 1}, {bad, 2}, {0x104, 3}}));
    EXPECT_EQ(result.error(), DriverError::invalid(fmt::format("configuration offset {:#x}", bad)));
    // Records before a bad offset are already written; records after it are not.
    EXPECT_EQ(card->of_kind(Access::Kind::Store),
              (std::vector<Access>{{Access::Kind::Store, 0x100, 1}}));
  }
}

TEST_F(DeviceTest, AttachBuffer) {
  Device device = open();
  std::array<std::byte, 16> memory{};
  // 1 << 32 is one more than the largest size accepted below, 0xFFFFFFFF.
  EXPECT_EQ(device.attach_buffer(3, memory.data(), std::size_t{1} << 32).error(),
            DriverError::invalid("host buffer too large"));
  EXPECT_EQ(device.attach_buffer(3, memory.data(), 0).error(),
            DriverError::invalid("empty host buffer"));
  // Both size checks fail before any ioctl is issued.
  EXPECT_TRUE(card->accesses.empty());

  ASSERT_TRUE(device.attach_buffer(3, memory.data(), 0xFFFFFFFF).has_value());
  EXPECT_EQ(card->attach_requests,
            (std::vector<AttachBufferData>{
                {3, 0xFFFFFFFF, reinterpret_cast<std::uint64_t>(memory.data())}}));

  // From here on, every ioctl fails.
  card->on_ioctl = [](RecordingCard&, std::uint64_t, std::uintptr_t) -> std::optional<int> {
    return -1;
  };
  EXPECT_EQ(device.attach_buffer(4, memory.data(), 4).error().message(),
            "attach host buffer: Input/output error");
  // detach_buffer returns no result, so its failure is not reported.
  device.detach_buffer(4);  // ignored failure
  EXPECT_EQ(device.detach_all_buffers().error().message(),
            "detach all host buffers: Input/output error");
  // The detach request for index 4 is the access just before detach-all, and its argument is the
  // index value itself.
  EXPECT_EQ(card->accesses[card->accesses.size() - 2].argument, 4U);
}

TEST(ReadU32, LittleEndianAndTruncated) {
  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5};
  EXPECT_EQ(read_u32(bytes, 0), 0x04030201U);
  // Any byte offset works, not only multiples of four.
  EXPECT_EQ(read_u32(bytes, 1), 0x05040302U);
  // Offset 2 would need bytes 2 to 5 of a 5-byte vector, so the read is truncated.
  EXPECT_EQ(read_u32(bytes, 2).error(), DriverError::invalid("truncated data"));
  EXPECT_EQ(read_u32(bytes, 9).error(), DriverError::invalid("truncated data"));
}

TEST(ExchangeBlock, AddressesOfTheSixteenInstances) {
  const std::vector<std::uint32_t> expected{0x5404,  0x5804,  0x5C04,  0x6004,  0x6404,  0x6804,
                                            0x6C04,  0x7004,  0x1B804, 0x1BC04, 0x1C004, 0x1C404,
                                            0x1C804, 0x1CC04, 0x1D004, 0x1D404};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(xb::address(i), expected[i]) << i;
  }
}

TEST(DriverErrorText, DisplayAndErrorForms) {
  const DriverError io = io_error("attach KEZ", ENOENT);
  EXPECT_EQ(io.message(), "attach KEZ: No such file or directory");
  EXPECT_EQ(io.error_form(),
            "Io { operation: \"attach KEZ\", source: Os { code: 2, message: \"No such file or "
            "directory\" } }");
  ASSERT_NE(io.cause_as<std::error_code>(), nullptr);
  EXPECT_EQ(io.cause_as<std::error_code>()->value(), ENOENT);
  EXPECT_EQ(DriverError::timeout("stopping tile context").error_form(),
            "Timeout(\"stopping tile context\")");
  // Quote, backslash and newline are escaped inside the quoted form.
  EXPECT_EQ(DriverError::invalid("a \"b\"\\\n").error_form(), "Invalid(\"a \\\"b\\\"\\\\\\n\")");
  // Control characters, also those beyond ASCII, are escapes; other text is kept.
  EXPECT_EQ(quoted("\x1b\x7f|\xc2\x85|\xc2\x9f|\xc2\xa0|\xc3\xa9"),
            "\"\\u{1b}\\u{7f}|\\u{85}|\\u{9f}|\xc2\xa0|\xc3\xa9\"");
  const DriverError package = package::PackageError::invalid("application has no tiles");
  EXPECT_EQ(package.message(), "package error: invalid package: application has no tiles");
  ASSERT_NE(package.cause_as<kez::package::PackageError>(), nullptr);
  const DriverError elf = ElfReaderError{"not an ELF file"};
  EXPECT_EQ(elf.message(), "ELF error: not an ELF file");
  EXPECT_EQ(fmt::format("{}", DriverError::timeout("x")), "device timeout: x");
}

TEST(Signals, BlockEverySignalInTheCallingThread) {
  bool blocked = false;
  // The signals are blocked in a fresh thread so the test thread's mask is unchanged. An ASSERT
  // failure inside the lambda only returns from the lambda.
  std::thread worker([&blocked] {
    ASSERT_TRUE(block_device_interrupt_signals().has_value());
    sigset_t current{};
    // A null set with SIG_BLOCK changes nothing and only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &current);
    blocked = sigismember(&current, SIGINT) == 1 && sigismember(&current, SIGTERM) == 1 &&
              sigismember(&current, SIGUSR1) == 1;
  });
  worker.join();
  EXPECT_TRUE(blocked);
}

}  // namespace
}  // namespace kez::driver

/*
 * Tests Loader and its helpers against a recording card that LoadingCard turns into a model
 * device. Each nonzero store to the HSP mark register is captured as an Offer, and its mark is
 * read back once and then cleared, unless that offer is marked stuck. A load installs the
 * bootloader, switches the XB and CCSR registers, and offers a mark for each batch written into
 * the attached transport buffer. It then offers an all-0xFF sentinel and a final mark, restores
 * the registers and detaches. The tests check store order, the buffer contents at each offer,
 * batch validation and restoration after every failure.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "exchange_blocks.hpp"
#include "kez/driver/host_buffer.hpp"
#include "kez/driver/loader.hpp"
#include "kez/driver/testing/elf_file.hpp"
#include "kez/driver/testing/recording_backend.hpp"
#include "kez/driver/testing/transport_reference.hpp"
#include "recording_device_test.hpp"
#include "test_application.hpp"

namespace kez::driver {
namespace {

using testing::Access;
using testing::RecordingCard;

// All bits are set, so any bit the loader clears shows up in the stored CCSR value, and
// restoration can be checked against one exact value.
constexpr std::uint32_t kSavedCcsr = 0xFFFFFFFF;

// Copies four bytes in host byte order, which avoids an unaligned pointer cast. The tests compare
// the result with little-endian table and header fields.
std::uint32_t le32(const std::byte* at) {
  std::uint32_t v = 0;
  std::memcpy(&v, at, 4);
  return v;
}

// What the device saw each time the host offered a mark.
struct Offer {
  std::uint32_t mark = 0;
  std::vector<std::byte> head;  // batch table and the first frame
  std::vector<std::uint32_t> xb;
  std::uint32_t ccsr = 0;
  // True only when every byte of the attached buffer was 0xFF at the time of the offer.
  bool sentinel = false;
};

// A device that consumes every offered mark (clearing it once the host has
// read it back), except the offer numbered `stuck`; its autoloader is never busy.
struct LoadingCard {
  // The hooks capture this and stay installed on the shared card, so the model must outlive every
  // load that uses the card, and it must not be moved.
  explicit LoadingCard(std::shared_ptr<RecordingCard> c, int stuck_offer = -1)
      : card(std::move(c)), stuck(stuck_offer) {
    card->registers[kCcsrRegister] = kSavedCcsr;
    card->on_load = [this](RecordingCard& rc,
                           std::uint32_t offset) -> std::optional<std::uint32_t> {
      // The busy bit always reads clear, so every autoloader poll succeeds at once.
      if (offset == kAutoloaderControlRegister) {
        return rc.value(offset) & ~kAutoloaderBusy;
      }
      // The first read after an offer returns the mark and clears the register. Later reads return
      // 0, which is the value the host waits for after reading its mark back.
      if (offset == kHspMarkRegister && pending) {
        pending = false;
        const std::uint32_t value = rc.value(offset);
        rc.registers[offset] = 0;
        return value;
      }
      return std::nullopt;
    };
    card->on_store = [this](RecordingCard& rc, std::uint32_t offset, std::uint32_t value) {
      // Zero stores to the mark register are not offers, so only the host's nonzero marks are
      // captured.
      if (offset != kHspMarkRegister || value == 0) {
        return;
      }
      Offer offer;
      offer.mark = value;
      // The transport buffer is attachment 0, and its recorded address is dereferenced directly as
      // host memory.
      const auto buffer = rc.attached.at(0);
      const auto* bytes = reinterpret_cast<const std::byte*>(buffer.address);
      // 0x1400 bytes cover the 0x1000-byte table area plus the first 1024-byte frame.
      offer.head.assign(bytes, bytes + 0x1400);
      offer.sentinel =
          bytes[0] == std::byte{0xFF} &&
          std::all_of(bytes, bytes + buffer.size, [](std::byte b) { return b == std::byte{0xFF}; });
      for (std::size_t i = 0; i < 16; ++i) {
        offer.xb.push_back(rc.value(xb::address(i)));
      }
      offer.ccsr = rc.value(kCcsrRegister);
      if (inspect) {
        inspect(offer, {bytes, buffer.size});
      }
      // Offers are numbered from 0 before the push, so stuck = 3 leaves the fourth offer's mark
      // unread and the host times out waiting on it.
      pending = static_cast<int>(offers.size()) != stuck;
      offers.push_back(std::move(offer));
    };
  }

  std::shared_ptr<RecordingCard> card;
  int stuck;
  bool pending = false;
  std::vector<Offer> offers;
  // Sees the whole buffer at each offer.
  std::function<void(const Offer&, std::span<const std::byte>)> inspect;
};

// The bytes follow i * 7 + 3 mod 256, so neighbouring words differ and a shifted or reordered word
// store shows up.
std::vector<std::uint8_t> bootloader_bytes(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  return data;
}

class LoaderTest : public test::RecordingDeviceTest {
 protected:
  // Builds a loader from an ELF file with one default load segment. The default 5 bytes are padded
  // to a 1024-byte bootloader.
  Loader loader(std::size_t bootloader_size = 5) {
    auto created =
        Loader::create(*device, testing::elf_file({{.data = bootloader_bytes(bootloader_size)}}));
    EXPECT_TRUE(created.has_value());
    return std::move(*created);
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stores() const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const Access& a : card->of_kind(Access::Kind::Store)) {
      out.emplace_back(a.offset, a.value);
    }
    return out;
  }
  // The state expected after every load, whether it succeeded or failed: the first eight XB
  // registers hold 0x2, the other eight hold 0x20820A, CCSR holds its saved value, and no buffer
  // stays attached.
  void expect_restored() const {
    for (std::size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(card->value(xb::address(i)), i < 8 ? 0x2U : 0x20820AU) << i;
    }
    EXPECT_EQ(card->value(kCcsrRegister), kSavedCcsr);
    EXPECT_TRUE(card->attached.empty());
  }
};

TEST_F(LoaderTest, BootloaderSegmentSelection) {
  struct Case {
    std::vector<testing::TestSegment> segments;
    std::optional<std::size_t> padded;
    std::string message;
  };
  // Short images are padded to 1024 bytes, while 0x1000 stays as it is and 0x1001 exceeds the
  // descriptor area. A type-4 segment or an empty one does not count, and neither does the segment
  // at 0x50000. Two non-empty default segments are rejected.
  const std::vector<Case> cases = {
      {{{.data = bootloader_bytes(5)}}, 1024, ""},
      {{{.data = bootloader_bytes(0x1000)}}, 0x1000, ""},
      {{{.data = bootloader_bytes(1024)}, {.address = 0x50000, .data = bootloader_bytes(8)}},
       1024,
       ""},
      {{{.type = 4, .data = bootloader_bytes(8)}},
       {},
       "invalid device data: missing bootloader segment"},
      {{{.data = bootloader_bytes(0x1001)}},
       {},
       "invalid device data: bootloader exceeds descriptor area"},
      {{{.data = {}}}, {}, "invalid device data: missing bootloader segment"},
      {{{.data = {}}, {.data = bootloader_bytes(4)}}, 1024, ""},
      {{{.data = bootloader_bytes(4)}, {.data = bootloader_bytes(4)}},
       {},
       "invalid device data: multiple bootloader load segments"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto created = Loader::create(*device, testing::elf_file(cases[i].segments));
    if (cases[i].padded) {
      ASSERT_TRUE(created.has_value()) << i << ": " << created.error().message();
      EXPECT_EQ(created->bootloader().size(), *cases[i].padded) << i;
    } else {
      ASSERT_FALSE(created.has_value()) << i;
      EXPECT_EQ(created.error().message(), cases[i].message) << i;
    }
  }
  // Bytes that are not an ELF image fail in the ELF reader, and that reader's error is kept as the
  // cause.
  const std::vector<std::uint8_t> text{'n', 'o', 't', ' ', 'e', 'l', 'f'};
  auto not_elf = Loader::create(*device, text);
  ASSERT_FALSE(not_elf.has_value());
  EXPECT_NE(not_elf.error().cause_as<driver::ElfReaderError>(), nullptr);
  EXPECT_TRUE(not_elf.error().message().starts_with("ELF error: ")) << not_elf.error().message();
}

TEST_F(LoaderTest, InstallBootloaderWritesWordsThenTwoDescriptors) {
  LoadingCard model(card);
  const Loader full = loader(0x1000);
  // The argument 2048 is the tile count. It appears as 0x7FF, the count minus one, in the last
  // descriptor store, just as 64 tiles give 63 in the one-batch test.
  ASSERT_TRUE(full.install_bootloader(2048).has_value());
  // The control register is cleared, all 0x400 bootloader words are streamed to the data register,
  // and then two descriptor pairs are written. The 4 in the first pair follows the image size; the
  // 1024-byte image in the one-batch test gives 1.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{0x2068, 0}};
  for (std::size_t i = 0; i < 0x400; ++i) {
    expected.emplace_back(0x2070, *read_u32(full.bootloader(), 4 * i));
  }
  expected.insert(expected.end(), {{0x206C, (4U << 10) | 0x2000000},
                                   {0x2068, 0x3F | 0x100100},
                                   {0x206C, 4U | 0x209C000},
                                   {0x2068, (0x7FFU << 9) | 0x100 | 0x3F}});
  EXPECT_EQ(stores(), expected);
  // One control read after every 32nd word, plus the two busy polls.
  std::size_t control_reads = 0;
  for (const Access& a : card->of_kind(Access::Kind::Load)) {
    control_reads += a.offset == 0x2068 ? 1 : 0;
  }
  // 0x400 words form 32 groups of 32, which gives 32 reads before the two polls.
  EXPECT_EQ(control_reads, 32U + 2U);
}

TEST_F(LoaderTest, BusyAutoloaderTimesOut) {
  const Loader small = loader();
  // This replaces any earlier hook so that 0x100 is always set on the control register, and the
  // autoloader wait runs out of time.
  card->on_load = [](RecordingCard& rc, std::uint32_t offset) -> std::optional<std::uint32_t> {
    return offset == kAutoloaderControlRegister ? std::optional(rc.value(offset) | 0x100)
                                                : std::nullopt;
  };
  EXPECT_EQ(small.install_bootloader(64).error(), DriverError::timeout("hardware autoloader"));
}

TEST_F(LoaderTest, OneBatchLoadRegisterOrder) {
  LoadingCard model(card);
  const Loader small = loader();
  // 64 tiles make exactly one batch, and the second argument shows up as the first frame's tile
  // word, 100.
  const auto app = test::application(64, 100);
  ASSERT_TRUE(small.load(app, 0).has_value());

  // After the bootloader come the buffer configuration store, all 16 XB registers set to
  // 0x7FFFFFA, and CCSR with two bits cleared. The first eight XB registers are then set back to
  // 0x2. Three marks of 1 follow: the batch, the sentinel and the final mark.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{0x2068, 0}};
  for (std::size_t i = 0; i < 256; ++i) {
    expected.emplace_back(0x2070, *read_u32(small.bootloader(), 4 * i));
  }
  expected.insert(expected.end(), {{0x206C, (1U << 10) | 0x2000000},
                                   {0x2068, 0x3F | 0x100100},
                                   {0x206C, 1U | 0x209C000},
                                   {0x2068, (63U << 9) | 0x100 | 0x3F},
                                   {0x3044, 0x800}});
  for (std::size_t i = 0; i < 16; ++i) {
    expected.emplace_back(xb::address(i), 0x7FFFFFA);
  }
  expected.emplace_back(0x2000, kSavedCcsr & 0xFFFFFBFD);
  for (std::size_t i = 0; i < 8; ++i) {
    expected.emplace_back(xb::address(i), 0x2);
  }
  expected.insert(expected.end(), {{0x302C, 1}, {0x302C, 1}, {0x302C, 1}});
  for (int pass = 0; pass < 2; ++pass) {  // restore_all, then the guard's destructor
    for (std::size_t i = 0; i < 16; ++i) {
      expected.emplace_back(xb::address(i), i < 8 ? 0x2 : 0x20820A);
    }
    expected.emplace_back(0x2000, kSavedCcsr);
  }
  EXPECT_EQ(stores(), expected);
  // There are only two ioctls, the transport attach and the detach. The detach is the last access
  // of all, made after both restore passes.
  EXPECT_EQ(card->ioctl_requests(), (std::vector<std::uint64_t>{0xC008ED0B, 0xC008ED0C}));
  ASSERT_EQ(card->attach_requests.size(), 1U);
  EXPECT_EQ(card->attach_requests[0].index, 0U);
  EXPECT_EQ(card->attach_requests[0].size, kTransportSize);
  EXPECT_EQ(card->accesses.back().kind, Access::Kind::Ioctl);  // detached after restoring
  EXPECT_EQ(card->accesses.back().argument, 0U);
  expect_restored();

  ASSERT_EQ(model.offers.size(), 3U);
  // The XB and CCSR values as the device saw them at the first batch's mark.
  const Offer& batch = model.offers[0];
  EXPECT_EQ(batch.xb, (std::vector<std::uint32_t>{0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x2, 0x7FFFFFA,
                                                  0x7FFFFFA, 0x7FFFFFA, 0x7FFFFFA, 0x7FFFFFA,
                                                  0x7FFFFFA, 0x7FFFFFA, 0x7FFFFFA}));
  EXPECT_EQ(batch.ccsr, kSavedCcsr & 0xFFFFFBFD);
  // Images of 0x4134 bytes: 17 frames each, back to back from 0x1000.
  for (std::uint32_t k = 0; k < 64; ++k) {
    // Entry k is 8 bytes: the transport offset of tile k's first frame, then its frame count. With
    // 17 frames of 1024 bytes, tile 1 starts at 0x1000 + 0x4400.
    EXPECT_EQ(le32(&batch.head[8 * k]), 0x1000 + k * 17 * 1024) << k;
    EXPECT_EQ(le32(&batch.head[8 * k + 4]), 17U) << k;
  }
  // 64 entries fill 512 bytes, and the rest of the table area up to the first frame stays zero.
  EXPECT_TRUE(std::all_of(batch.head.begin() + 512, batch.head.begin() + 0x1000,
                          [](std::byte b) { return b == std::byte{0}; }));
  const std::byte* frame = &batch.head[0x1000];
  // The first frame header holds frame index 0, tile word 100, then two zero words, since more
  // frames follow. The payload starts at byte 16, and the 16 bytes from 1008 are 0xFF.
  EXPECT_EQ(le32(frame), 0U);
  EXPECT_EQ(le32(frame + 4), 100U);
  EXPECT_EQ(le32(frame + 8), 0U);
  EXPECT_EQ(le32(frame + 12), 0U);
  EXPECT_EQ(frame[16], std::byte{1});
  EXPECT_EQ(frame[1008], std::byte{0xFF});
  EXPECT_FALSE(batch.sentinel);
  // The second offer is the all-0xFF sentinel. The third carries the final mark; because 0 was
  // requested, that mark is the batch count, 1.
  EXPECT_TRUE(model.offers[1].sentinel);
  EXPECT_EQ(model.offers[2].mark, 1U);
}

TEST_F(LoaderTest, FullLoadEndsWithTheBatchCountOrTheFinalMark) {
  {
    LoadingCard model(card);
    // 2048 tiles make 32 batches, so there are 34 offers: the 32 batches, the sentinel, and a
    // final mark equal to the batch count, 32.
    ASSERT_TRUE(loader().load(test::application(2048), 0).has_value());
    ASSERT_EQ(model.offers.size(), 34U);
    EXPECT_EQ(model.offers.back().mark, 32U);
    EXPECT_EQ(le32(&model.offers[31].head[4]), 17U);
    // The last batch starts at tile 31 * 64 = 1984, and its first frame's tile word carries that
    // number.
    EXPECT_EQ(le32(&model.offers[31].head[0x1000 + 4]), 31U * 64);  // physical tile
  }
  {
    LoadingCard model(card);
    // A nonzero final mark is sent as given, in place of the batch count.
    ASSERT_TRUE(loader().load(test::application(64), 7).has_value());
    EXPECT_EQ(model.offers.back().mark, 7U);
  }
}

// Batches of unequal size, so that a short batch follows a long one: at
// every mark the device reads zeros wherever the batch wrote nothing, as if
// the whole buffer had been cleared before it.
TEST_F(LoaderTest, EveryBatchReadsZerosOutsideItsTableAndFrames) {
  auto app = test::application(256);
  std::vector<std::uint8_t> data(0x9000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 13 + 5);
  }
  const std::size_t blob = app.add_blob(data);
  const std::uint32_t sizes[] = {0x9000, 0x100, 0x5000, 0x100};  // bytes per tile, by batch
  for (std::size_t t = 0; t < app.tiles.size(); ++t) {
    // The per-tile size drops by 0 to 0x80 within a batch. Frame counts therefore vary inside a
    // batch as well as between the batches of 0x9000, 0x100, 0x5000 and 0x100 bytes.
    const std::uint32_t size = sizes[t / kBatchTiles] - (t % 3) * 0x40;
    app.tiles[t].segments = {package::Segment{blob, 0, 0x4C010, size, size, 5}};
    // Every other tile also has data after a gap, listed first: the frames
    // hold both in address order with zeros between and after them.
    if (t % 2 == 1) {
      // The gap grows with t, so no two tiles share the same layout.
      const auto data_address = static_cast<std::uint32_t>(0x4C010 + size + 0x7F0 + t);
      app.tiles[t].segments.insert(app.tiles[t].segments.begin(),
                                   package::Segment{blob, 0x123, data_address, 0x900, 0xC00, 3});
    }
  }
  LoadingCard model(card);
  std::vector<std::string> differences;
  model.inspect = [&](const Offer& offer, std::span<const std::byte> seen) {
    // inspect runs before the push, so offers.size() still counts only the earlier offers and
    // equals this batch's index.
    const std::size_t batch = model.offers.size();
    if (batch >= 4) {
      return;  // the sentinel and the final mark: checked elsewhere
    }
    // The reference is the whole buffer as the device should see it for the batch starting at this
    // tile, and it is compared byte for byte.
    auto expected = testing::transport_as_offered(app, batch * kBatchTiles);
    ASSERT_TRUE(expected.has_value()) << expected.error().message();
    if (const auto at = testing::first_difference(seen, *expected)) {
      differences.push_back(fmt::format("mark {} of batch {}: byte {:#x}", offer.mark, batch, *at));
    }
  };
  ASSERT_TRUE(loader().load(app, 0).has_value());
  // Four batches, then the sentinel, then the final mark.
  EXPECT_EQ(model.offers.size(), 6U);
  EXPECT_TRUE(differences.empty()) << fmt::format("{}", fmt::join(differences, "; "));
}

TEST_F(LoaderTest, IncompleteBatchesFailBeforeTouchingTheDevice) {
  LoadingCard model(card);
  const Loader small = loader();
  // 96 is not a multiple of 64, and 2112 is 33 full batches; both get the same error.
  for (const std::size_t tiles : {96U, 2112U}) {
    auto loaded = small.load(test::application(tiles), 0);
    EXPECT_EQ(loaded.error(), DriverError::invalid("tile count is not complete loader batches"));
  }
  // Zero tiles are rejected by the package check, and that check's error is kept as the cause.
  auto empty = small.load(test::application(0), 0);
  ASSERT_NE(empty.error().cause_as<package::PackageError>(), nullptr);
  EXPECT_EQ(empty.error().message(), "package error: invalid package: application has no tiles");
  // Neither these calls nor the loader's creation reached the card.
  EXPECT_TRUE(card->accesses.empty());
}

TEST_F(LoaderTest, StuckMarkInBatchThreeRestoresEverything) {
  // The fourth offer, which is batch 3's mark, is never consumed.
  LoadingCard model(card, 3);
  auto loaded = loader().load(test::application(256), 0);
  ASSERT_FALSE(loaded.has_value());
  // The wait on 0x302c still saw its mark of 1, and the error is wrapped with the batch number.
  EXPECT_EQ(loaded.error().message(),
            "device timeout: bootloader batch 3: device timeout: HSP register 0x302c: expected 0, "
            "observed 1");
  EXPECT_EQ(model.offers.size(), 4U);
  expect_restored();
  // The card's recorded sleep shows that the host waited at least nine seconds before giving up.
  EXPECT_GE(card->slept, std::chrono::seconds(9));
}

TEST_F(LoaderTest, SentinelAndFinalHandshakeFailuresAreNamed) {
  struct Case {
    int stuck;
    const char* prefix;
  };
  // With one batch, offer 1 is the sentinel and offer 2 is the final mark. A stuck handshake at
  // either step reports that step's own name.
  for (const Case c : {Case{1, "device timeout: execute sentinel: device timeout: HSP register"},
                       Case{2, "device timeout: application initial sync: device timeout: HSP"}}) {
    // Both cases share one card. Clearing its log and installing a fresh model, whose hooks
    // replace the old ones, resets what each case sees.
    card->accesses.clear();
    LoadingCard model(card, c.stuck);
    auto loaded = loader().load(test::application(64), 0);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message().starts_with(c.prefix)) << loaded.error().message();
    expect_restored();
  }
}

TEST_F(LoaderTest, TileNotAtTheSecondaryLoaderAddress) {
  LoadingCard model(card);
  auto app = test::application(128);
  // Tile 70 is in the second batch, so batch 0 is offered before the check fails, which leaves
  // exactly one offer.
  app.tiles[70].segments[0].address = 0x4C020;
  auto loaded = loader().load(app, 0);
  EXPECT_EQ(loaded.error(),
            DriverError::invalid("tile 70 does not begin at secondary-loader address 0x4c010"));
  EXPECT_EQ(model.offers.size(), 1U);
  expect_restored();
}

TEST(FrameTile, FramesAndFlags) {
  // 992 bytes fill exactly one frame's payload, while 993 bytes need two frames.
  std::vector<std::uint8_t> image(993, 0xAB);
  auto one = frame_tile(9, std::span(image).first(992));
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1024U);
  // Byte 11 is the top byte of the little-endian flags word at offset 8, and it is set only on the
  // last frame.
  EXPECT_EQ((*one)[8 + 3], 0x08);  // flags 0x08000000 on the only frame
  auto two = frame_tile(9, image);
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->size(), 2048U);
  const std::vector<std::uint8_t> header0(two->begin(), two->begin() + 16);
  // The header holds the frame index, the tile, the flags, then a zero word.
  EXPECT_EQ(header0, (std::vector<std::uint8_t>{0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const std::vector<std::uint8_t> header1(two->begin() + 1024, two->begin() + 1040);
  EXPECT_EQ(header1, (std::vector<std::uint8_t>{1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0}));
  EXPECT_EQ((*two)[1040], 0xAB);
  // The one-byte payload is followed by zeros up to 2032, and 16 bytes of 0xFF end the frame.
  EXPECT_TRUE(std::all_of(two->begin() + 1041, two->begin() + 2032, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(two->begin() + 2032, two->end(), [](auto b) { return b == 0xFF; }));
  EXPECT_EQ(frame_tile(9, {}).error(), DriverError::invalid("cannot frame empty tile image"));
}

TEST(HostBufferTest, ZeroedMappingAndEmptyFailure) {
  // A fresh allocation reads as zeros and keeps the exact size requested.
  auto buffer = HostBuffer::allocate(8192);
  ASSERT_TRUE(buffer.has_value());
  EXPECT_EQ(buffer->size(), 8192U);
  EXPECT_TRUE(std::all_of(buffer->bytes_mut().begin(), buffer->bytes_mut().end(),
                          [](std::byte b) { return b == std::byte{0}; }));
  // A zero size fails with the same message that HostSession::create reports for an empty
  // exchange.
  auto empty = HostBuffer::allocate(0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "allocate pinned host buffer: Invalid argument");
}

}  // namespace
}  // namespace kez::driver

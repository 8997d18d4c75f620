// A host written from the load protocol alone, word by word on the card's
// backend (not through the driver's device or loader), so the card is checked
// against a second, independent host: one script that loads the "point" case
// and starts its tiles, and a table of host mistakes, each one mutation of
// that script, with how the card refuses it and the mistake it names.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "card_events.hpp"
#include "card_fixture.hpp"
#include "kez/driver/records.hpp"

namespace kez::sim::test {
namespace {

using namespace std::chrono_literals;
namespace request = driver::ioctl;

// Offsets into the card's mapped registers, written and read only through the backend's store32
// and load32 on the mapping that run() sets up.
constexpr std::uint32_t kCcsr = 0x2000;
constexpr std::uint32_t kAutoloaderControl = 0x2068;
constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
constexpr std::uint32_t kAutoloaderData = 0x2070;
// Busy bit of the autoloader control word. Both autoloader requests set it when they are written,
// and wait_autoloader polls until the card clears it.
constexpr std::uint32_t kAutoloaderBusy = 0x100;
// Mark register of the load handshake: the host stores a nonzero value, and the card shows that it
// has consumed the offer by reading back zero.
constexpr std::uint32_t kMark = 0x302C;
constexpr std::uint32_t kExternalSync = 0x3030;
constexpr std::uint32_t kHostBufferConfig = 0x3044;

// The ICU mailbox request that initialize() sends; the reply's upper 16 bits must echo this
// value's upper 16 bits.
constexpr std::uint32_t kIcuReset = 0x4078020E;
constexpr std::uint32_t kBlockBytes = 1024;
constexpr std::uint32_t kTransportBytes = 0x2842000;
// Tiles framed per mark. Their 64 table entries of 8 bytes take 512 bytes, which fits below the
// first frame at kFirstFrame.
constexpr std::uint32_t kTilesPerBatch = 64;
constexpr std::uint32_t kFirstFrame = 0x1000;
// Each frame is 1024 bytes: a 16-byte header, kPayloadBytes of image, and a 16-byte tail of 0xFF,
// so 16 + 992 + 16 = 1024.
constexpr std::uint32_t kFrameBytes = 1024;
constexpr std::uint32_t kPayloadBytes = 992;
// Value of the third header word on an image's last frame only; every other frame carries zero
// there.
constexpr std::uint32_t kLastFrame = 0x08000000;
constexpr std::uint32_t kImageAddress = 0x4C010;
// The comparison in the passing test is clipped to the bytes below this address, that is 0x50000 -
// 0x4C010 = 0x3FF0 bytes of each image.
constexpr std::uint32_t kReceiveWindow = 0x50000;  // code ends below it

// The card's configuration leaves CCSR with bits the load must clear (1 and
// 10) and bits only the configuration sets (2 and 11).
constexpr std::uint32_t kConfiguredCcsr = 0xC06;
// Clears only bits 1 and 10, so applied to kConfiguredCcsr it gives 0xC06 & 0xFFFFFBFD = 0x804,
// the value named when CCSR is not restored before the start.
constexpr std::uint32_t kCcsrLoadingMask = 0xFFFFFBFD;
// During the load all 16 exchange blocks are first set to kXbLoading. Blocks 0 to 7 then go back
// to kXbPrimary, while 8 to 15 stay parked until the final mark is consumed.
constexpr std::uint32_t kXbLoading = 0x7FFFFFA;
constexpr std::uint32_t kXbPrimary = 0x2;
constexpr std::uint32_t kXbSecondary = 0x20820A;

// Register of exchange block i: blocks 0 to 7 count from 0x5404 and blocks 8 to 15 from 0x19804,
// with a step of 0x400 per index. So xb(7) is 0x7004 and xb(8) is 0x1B804.
constexpr std::uint32_t xb(std::uint32_t i) { return (i < 8 ? 0x5404U : 0x19804U) + 0x400U * i; }

// The card's words are little-endian, as the host's are.
static_assert(std::endian::native == std::endian::little);

// memcpy allows an unaligned read. The caller must leave at least 4 bytes after `at`, because no
// bounds are checked.
std::uint32_t get_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// Writes the four bytes in native order, which the static_assert pins to little-endian. As with
// get_u32, bounds are not checked.
void put_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

// The PT_LOAD segment at 0x4C000 of the ELF32 bootloader file, padded to
// whole autoloader blocks.
std::vector<std::uint8_t> bootloader_image(std::span<const std::uint8_t> file) {
  // 52 bytes is the size of an ELF32 file header; anything shorter yields an empty image.
  if (file.size() < 52) {
    return {};
  }
  // e_phoff, e_phentsize and e_phnum: where the program header table starts, how big each entry
  // is, and how many entries there are.
  const std::uint32_t table = get_u32(file, 28);
  const std::uint32_t entry_bytes = file[42] | file[43] << 8;
  const std::uint32_t entries = file[44] | file[45] << 8;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t at = table + std::size_t{i} * entry_bytes;
    // A program header entry is used only if all 32 bytes lie inside the file, p_type is 1
    // (PT_LOAD) and p_vaddr is 0x4C000. Any other entry is skipped.
    if (at + 32 > file.size() || get_u32(file, at) != 1 || get_u32(file, at + 8) != 0x4C000) {
      continue;
    }
    // p_offset and p_filesz. A segment reaching past the end of the file gives an empty image
    // instead of a partial one.
    const std::uint32_t offset = get_u32(file, at + 4);
    const std::uint32_t bytes = get_u32(file, at + 16);
    if (std::size_t{offset} + bytes > file.size()) {
      return {};
    }
    std::vector<std::uint8_t> image(file.begin() + offset, file.begin() + offset + bytes);
    // Rounds up to whole 1024-byte autoloader blocks, for example 700 bytes to 1024 and 1025 bytes
    // to 2048. install_bootloader divides by kBlockBytes and relies on this.
    image.resize((image.size() + kBlockBytes - 1) / kBlockBytes * kBlockBytes, 0);
    return image;
  }
  return {};
}

// Rewrites the header checksum: FNV-1a over the image bytes, the checksum
// field read as zero.
void seal(std::vector<std::uint8_t>& image) {
  // The hashed length comes from the header word at offset 8, capped at the image size. Bytes past
  // it, such as block padding, are outside the checksum.
  const std::size_t length = std::min<std::size_t>(get_u32(image, 8), image.size());
  std::uint32_t hash = 0x811C9DC5;
  for (std::size_t i = 0; i < length; ++i) {
    // 32-bit FNV-1a in which bytes 12 to 15, the checksum field itself, count as zero. Sealing
    // twice therefore gives the same result.
    hash = (hash ^ (i >= 12 && i < 16 ? 0U : image[i])) * 0x01000193;
  }
  put_u32(image, 12, hash);
}

// Where frame `frame` of table entry `entry` starts in the transport buffer.
std::size_t frame_at(std::span<const std::uint8_t> transport, std::uint32_t entry,
                     std::uint32_t frame) {
  // Table entry `entry` sits at 8 * entry and holds the offset of its first frame. Its frames
  // follow one another every kFrameBytes.
  return get_u32(transport, 8 * entry) + std::size_t{frame} * kFrameBytes;
}

std::uint32_t frames_of(std::span<const std::uint8_t> transport, std::uint32_t entry) {
  // The second word of a table entry is that entry's frame count.
  return get_u32(transport, 8 * entry + 4);
}

// The host's script; every default is the correct protocol.
struct Script {
  // Each field below removes or changes one step of the protocol. The default-constructed Script
  // is the passing run.
  bool attach_device = true;
  std::uint64_t stop_monitoring = request::kStopMonitoring;
  bool reset_icu = true;
  std::uint32_t icu_request = kIcuReset;
  bool restart_monitoring = true;
  // If set, monitoring starts before the ICU reset and is not restarted after it.
  bool monitoring_before_reset = false;  // start monitoring ahead of the ICU reset
  bool replay_configuration = true;
  bool install = true;
  bool stage = true;
  bool wait_for_autoloader = true;
  // Applied to a copy of the bootloader image before any word is streamed to the autoloader.
  std::function<void(std::vector<std::uint8_t>&)> edit_bootloader;
  std::optional<std::uint32_t> staged_blocks;  // the image's own count unless set
  std::optional<std::uint32_t> install_tiles;  // the package's tile count unless set
  bool open_host_window = true;                // 0x800 into 0x3044 before attaching
  // Index given to both the buffer attach and the detach ioctls.
  std::uint32_t transport_index = 0;
  // How many times the same attach ioctl is issued; a count above one repeats it with the same
  // index.
  int transport_attachments = 1;
  // ANDed with the CCSR value saved at the start of the load.
  std::uint32_t ccsr_loading_mask = kCcsrLoadingMask;
  // Register writes after the loading values are set, before the first batch.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> loading_writes;
  // Physical tiles in load order, and the framed batch before its mark.
  std::function<void(std::vector<std::uint32_t>&)> edit_order;
  // Called with the batch number and the whole transport buffer after the batch is framed and
  // before its mark is stored.
  std::function<void(std::uint32_t batch, std::span<std::uint8_t>)> edit_batch;
  // Offers the batch and goes on at once, without waiting for the mark.
  std::optional<std::uint32_t> no_wait_after_batch;
  // Touches the buffer after the batch's mark, before the mark is cleared.
  std::function<void(std::uint32_t batch, std::span<std::uint8_t>)> after_offer;
  // Register writes just before the sentinel is offered.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> before_sentinel_writes;
  // Number of batches framed before the sentinel.
  std::optional<std::uint32_t> sentinel_after;  // after every batch unless set
  // Value of the mark offered after the sentinel.
  std::optional<std::uint32_t> final_mark;      // the number of batches unless set
  // If false, blocks 8 to 15 keep kXbLoading after the load, while 0 to 7 are still rewritten.
  bool restore_secondary_blocks = true;         // exchange blocks 8..15 after the load
  bool restore_ccsr = true;
};

// The step the card refused: an ioctl failing with `error`, or a mark it
// left set (`error` 0, `mark` what the register still reads).
struct Refusal {
  // Name of the refused step, matched verbatim against each mistake's expected refusal.
  std::string step;
  // errno from a failed ioctl. It is 0 when the refusal is a poll that ran out of time.
  int error = 0;
  std::uint32_t mark = 0;
  bool operator==(const Refusal&) const = default;
};

// Lets gtest print a Refusal readably when EXPECT_EQ fails.
void PrintTo(const Refusal& refusal, std::ostream* out) {
  *out << "{" << refusal.step << ", errno " << refusal.error << ", mark " << refusal.mark << "}";
}

struct Package {
  std::vector<std::uint8_t> bootloader;
  // Kept in the application's tile order, which is the order load() frames and batches tiles
  // unless the script's edit_order changes it.
  std::vector<std::uint32_t> order;  // physical tiles as the application lists them
  package::Application app;
  package::RegionSlice completion;
};

// Drives the card through the backend alone: open and map, initialize(), the optional
// configuration replay, install_bootloader(), load(), then start(). Each stage stops at its first
// refusal. It holds the Script and Package by reference, so both must outlive the host.
class ScriptedHost {
 public:
  // `probe` is initialised by its default member initialiser before the constructor body runs, so
  // backend(probe) sees the shared probe.
  ScriptedHost(const Script& script, const Package& package) : script_(script), package_(package) {
    backend_ = backend(probe);
  }

  // Runs the script to its end, or to the first step the card refuses.
  std::optional<Refusal> run() {
    // A failed open skips the map, leaving config_ null, so both failures report the "open" step
    // with errno.
    fd_ = backend_->open(std::string(kCardPath).c_str());
    config_ = fd_ < 0 ? nullptr : backend_->map(fd_, 0x80000);
    if (config_ == nullptr) {
      return Refusal{"open", errno};
    }
    if (auto refused = initialize()) {
      return refused;
    }
    if (script_.replay_configuration) {
      // The configured values written here are the ones load() saves and restores. If this step is
      // skipped, the card's own CCSR is still there at the start.
      store(kCcsr, kConfiguredCcsr);
      for (std::uint32_t i = 0; i < 16; ++i) {
        store(xb(i), i < 8 ? kXbPrimary : kXbSecondary);
      }
    }
    if (script_.install) {
      if (auto refused = install_bootloader()) {
        return refused;
      }
    }
    if (auto refused = load()) {
      return refused;
    }
    return start();
  }

  std::shared_ptr<CardProbe> probe = std::make_shared<CardProbe>();

 private:
  std::optional<Refusal> call(std::string step, std::uint64_t number, std::uintptr_t argument) {
    // errno is cleared first so that the refusal carries only what this ioctl set.
    errno = 0;
    if (backend_->ioctl(fd_, number, argument) != 0) {
      return Refusal{std::move(step), errno};
    }
    return std::nullopt;
  }
  template <class T>
  std::optional<Refusal> call(std::string step, std::uint64_t number, const T* record) {
    // Passes the record's address as the ioctl argument, so the record must live until the call
    // returns.
    return call(std::move(step), number, reinterpret_cast<std::uintptr_t>(record));
  }
  void store(std::uint32_t offset, std::uint32_t value) {
    backend_->store32(config_, offset, value);
  }
  std::uint32_t load32(std::uint32_t offset) { return backend_->load32(config_, offset); }

  // Polls as the hardware is polled: 100 us apart, for 10 s of the card's clock.
  template <class Done>
  std::uint32_t poll(std::uint32_t offset, Done done) {
    // The deadline uses the backend's clock, and polling stops at the first value the predicate
    // accepts. Either way the last value read is returned, and the caller tests it again to tell
    // success from a timeout.
    const auto deadline = backend_->now() + 10s;
    while (true) {
      const std::uint32_t value = load32(offset);
      if (done(value) || backend_->now() >= deadline) {
        return value;
      }
      backend_->sleep(100us);
    }
  }

  // Offers `mark`; unless told not to, waits for the card to clear it.
  std::optional<Refusal> handshake(
      std::string step, std::uint32_t mark, bool wait = true,
      const std::function<void()>& meanwhile = [] {}) {
    // `meanwhile` runs after the mark is stored and before any waiting. This is how after_offer
    // can touch the buffer while the offer is still pending.
    store(kMark, mark);
    meanwhile();
    // With no wait, the offer stays pending. The next store to kMark then happens while the card
    // has not yet consumed this one.
    if (!wait) {
      return std::nullopt;
    }
    // The refusal records the mark still unconsumed at the deadline, for example 1 for a batch, or
    // 24 for a final mark of 24.
    const std::uint32_t left = poll(kMark, [](std::uint32_t value) { return value == 0; });
    if (left != 0) {
      return Refusal{std::move(step), 0, left};
    }
    return std::nullopt;
  }

  std::optional<Refusal> initialize() {
    if (script_.attach_device) {
      // Attach must come before any other ioctl; skipping it makes the next ioctl, set ID, fail
      // with EPERM.
      if (auto refused = call("attach", request::kAttach, std::uintptr_t{0})) {
        return refused;
      }
    }
    if (auto refused = call("set ID", request::kSetId, std::uintptr_t{0})) {
      return refused;
    }
    if (auto refused = call("stop monitoring", script_.stop_monitoring, std::uintptr_t{0})) {
      return refused;
    }
    if (script_.monitoring_before_reset) {
      if (auto refused = call("start monitoring", request::kStartMonitoring, std::uintptr_t{0})) {
        return refused;
      }
    }
    if (script_.reset_icu) {
      // The mailbox argument carries the addresses of the request and the reply, so both are
      // locals that stay alive through the call.
      const driver::MailboxMessage reset{{script_.icu_request, 0, 0, 0, 0}};
      driver::MailboxMessage reply{};
      const driver::MailboxArgument exchange{reinterpret_cast<std::uint64_t>(&reset),
                                             reinterpret_cast<std::uint64_t>(&reply)};
      if (auto refused = call("ICU mailbox", request::kMailbox, &exchange)) {
        return refused;
      }
      // Checked only when the mailbox ioctl succeeds. A failed request returns a refusal before
      // this point.
      EXPECT_EQ(reply.words[0] >> 16, kIcuReset >> 16);
    }
    // Monitoring is restarted only after the reset. If it was started early, it is not started a
    // second time.
    if (script_.restart_monitoring && !script_.monitoring_before_reset) {
      if (auto refused = call("start monitoring", request::kStartMonitoring, std::uintptr_t{0})) {
        return refused;
      }
    }
    for (const auto& [step, number] : {std::pair{"accumulate errors", request::kAccumulateErrors},
                                       {"notify reset", request::kNotifyReset}}) {
      if (auto refused = call(step, number, std::uintptr_t{0})) {
        return refused;
      }
    }
    const std::uint32_t secondary_id = 0;
    // The secondary ID record is passed by address; its value is 0.
    return call("set secondary ID", request::kSetSecondaryId, &secondary_id);
  }

  // Waits for the autoloader's request to finish; a request that never does
  // is refused at `step`, with the control register as it reads.
  std::optional<Refusal> wait_autoloader(std::string step) {
    if (!script_.wait_for_autoloader) {
      return std::nullopt;
    }
    // Only the busy bit counts; the other control bits stay as they were written.
    const auto idle = [](std::uint32_t value) { return (value & kAutoloaderBusy) == 0; };
    const std::uint32_t control = poll(kAutoloaderControl, idle);
    // If the card never clears busy, the refusal carries the control word as last read. For a
    // staging request that never finishes, that is kStagingRequest.
    if (!idle(control)) {
      return Refusal{std::move(step), 0, control};
    }
    return std::nullopt;
  }

  // The autoloader answers whether or not it takes the image: a refused
  // bootloader shows only as marks that are never consumed.
  std::optional<Refusal> install_bootloader() {
    std::vector<std::uint8_t> image = package_.bootloader;
    if (script_.edit_bootloader) {
      script_.edit_bootloader(image);
    }
    // Clears the control register before the data words; then the image is streamed one 32-bit
    // word at a time, 256 words for a one-block image.
    store(kAutoloaderControl, 0);
    for (std::size_t at = 0; at < image.size(); at += 4) {
      store(kAutoloaderData, get_u32(image, at));
    }
    const auto blocks = static_cast<std::uint32_t>(image.size() / kBlockBytes);
    if (script_.stage) {
      // The staging descriptor puts the block count at bit 10. staged_blocks can claim a count
      // that differs from the words streamed, such as 2 blocks for 256 words.
      store(kAutoloaderDescriptor, (script_.staged_blocks.value_or(blocks) << 10) | 0x2000000);
      store(kAutoloaderControl, 0x3F | 0x100100);
      if (auto refused = wait_autoloader("stage bootloader")) {
        return refused;
      }
    }
    const auto tiles = script_.install_tiles.value_or(package_.order.size());
    store(kAutoloaderDescriptor, blocks | 0x209C000);
    // The install request encodes the tile count minus one at bit 9. With install_tiles set to
    // 1000 that is 999 << 9, plus the busy bit.
    store(kAutoloaderControl, ((tiles - 1) << 9) | 0x100 | 0x3F);
    return wait_autoloader("install bootloader");
  }

  // Batch table and frames of 64 tiles from the start of the buffer.
  void frame_batch(std::span<const std::uint32_t> tiles) {
    // Frames are laid out one after another from kFirstFrame, across all entries of the batch.
    // Entry n's first frame follows entry n-1's last.
    std::uint32_t offset = kFirstFrame;
    for (std::uint32_t entry = 0; entry < tiles.size(); ++entry) {
      const auto image = *package_.app.tile_image(tiles[entry]);
      // The frame count is the image size divided by 992, rounded up. For example, 2500 bytes
      // needs 3 frames, the last carrying 2500 - 1984 = 516 bytes.
      const auto frames =
          static_cast<std::uint32_t>((image.size() + kPayloadBytes - 1) / kPayloadBytes);
      put_u32(transport_, 8 * entry, offset);
      put_u32(transport_, 8 * entry + 4, frames);
      for (std::uint32_t frame = 0; frame < frames; ++frame) {
        const std::span<std::uint8_t> bytes(transport_.data() + offset, kFrameBytes);
        put_u32(bytes, 0, frame);
        put_u32(bytes, 4, tiles[entry]);
        // Only the final frame of each image gets kLastFrame, so an image of one frame has it on
        // frame 0.
        put_u32(bytes, 8, frame + 1 == frames ? kLastFrame : 0);
        put_u32(bytes, 12, 0);
        const std::size_t first = std::size_t{frame} * kPayloadBytes;
        const std::size_t length = std::min<std::size_t>(kPayloadBytes, image.size() - first);
        // The payload is zeroed before the copy, so a short last frame is zero-padded and no bytes
        // from an earlier batch remain in it.
        std::fill(bytes.begin() + 16, bytes.begin() + 16 + kPayloadBytes, 0);
        std::memcpy(bytes.data() + 16, image.data() + first, length);
        // The 16-byte tail of every frame is set to 0xFF.
        std::fill(bytes.end() - 16, bytes.end(), 0xFF);
        offset += kFrameBytes;
      }
    }
  }

  std::optional<Refusal> load() {
    if (script_.open_host_window) {
      // The host window must be open before the attach; without it the attach fails with EIO.
      store(kHostBufferConfig, 0x800);
    }
    // The buffer is zeroed once per load. Later batches overwrite only their own table entries and
    // frames.
    transport_.assign(kTransportBytes, 0);
    const driver::AttachBufferData attachment{script_.transport_index, kTransportBytes,
                                              reinterpret_cast<std::uint64_t>(transport_.data())};
    for (int i = 0; i < script_.transport_attachments; ++i) {
      const auto step = "attach host buffer " + std::to_string(script_.transport_index);
      if (auto refused = call(step, request::kAttachBuffer, &attachment)) {
        return refused;
      }
    }
    // Saves CCSR before the loading bits are cleared; restore_ccsr writes this value back after
    // the final mark.
    const std::uint32_t saved_ccsr = load32(kCcsr);
    for (std::uint32_t i = 0; i < 16; ++i) {
      // All 16 blocks go to the loading value first, and only 0 to 7 are set back below. Blocks 8
      // to 15 stay parked for the whole transfer.
      store(xb(i), kXbLoading);
    }
    store(kCcsr, saved_ccsr & script_.ccsr_loading_mask);
    for (std::uint32_t i = 0; i < 8; ++i) {
      store(xb(i), kXbPrimary);
    }
    for (const auto& [offset, value] : script_.loading_writes) {
      store(offset, value);
    }

    std::vector<std::uint32_t> order = package_.order;
    if (script_.edit_order) {
      script_.edit_order(order);
    }
    // Integer division counts only whole batches of 64; the tables below expect 23 batches.
    const auto batches = static_cast<std::uint32_t>(order.size() / kTilesPerBatch);
    for (std::uint32_t batch = 0; batch < script_.sentinel_after.value_or(batches); ++batch) {
      // Batch b covers order[64b, 64b + 64). If sentinel_after is larger than the count of whole
      // batches, subspan would run past the order.
      frame_batch(std::span(order).subspan(batch * kTilesPerBatch, kTilesPerBatch));
      if (script_.edit_batch) {
        script_.edit_batch(batch, transport_);
      }
      // no_wait_after_batch equals at most one batch number, and only that batch's mark is left
      // unwaited.
      const bool wait = script_.no_wait_after_batch != batch;
      const auto meanwhile = [&] {
        if (script_.after_offer) {
          script_.after_offer(batch, transport_);
        }
      };
      if (auto refused = handshake("batch " + std::to_string(batch), 1, wait, meanwhile)) {
        return refused;
      }
    }
    for (const auto& [offset, value] : script_.before_sentinel_writes) {
      store(offset, value);
    }
    // The sentinel is the whole transport buffer set to 0xFF and offered with mark 1.
    std::fill(transport_.begin(), transport_.end(), 0xFF);
    if (auto refused = handshake("sentinel", 1)) {
      return refused;
    }
    // The final mark defaults to the batch count, so the card can compare it with the batches it
    // has consumed.
    if (auto refused = handshake("final mark", script_.final_mark.value_or(batches))) {
      return refused;
    }

    for (std::uint32_t i = 0; i < 16; ++i) {
      // Blocks 0 to 7 are rewritten to kXbPrimary every time; restore_secondary_blocks controls
      // only 8 to 15.
      if (i < 8 || script_.restore_secondary_blocks) {
        store(xb(i), i < 8 ? kXbPrimary : kXbSecondary);
      }
    }
    if (script_.restore_ccsr) {
      store(kCcsr, saved_ccsr);
    }
    // Detaches the index the script attached, after the exchange and CCSR state have been
    // restored.
    return call("detach host buffer", request::kDetachBuffer,
                std::uintptr_t{script_.transport_index});
  }

  // The start handshake: the release from the first external sync, then the
  // start mark, which the card clears once it has released the tiles.
  std::optional<Refusal> start() {
    // The host window value is written again before the external sync release and the start mark.
    store(kHostBufferConfig, 0x800);
    store(kExternalSync, 1);
    return handshake("start", 1);
  }

  // References to the caller's Script and Package, not copies.
  const Script& script_;
  const Package& package_;
  std::unique_ptr<driver::Backend> backend_;
  int fd_ = -1;
  // Register mapping returned by the backend. It is null until run() opens the card, and stays
  // null if opening or mapping fails.
  std::byte* config_ = nullptr;
  // Host memory whose address is handed to the card by the attach ioctl. It is sized in load() and
  // must not be reallocated while attached.
  std::vector<std::uint8_t> transport_;
};

class ScriptedHostTest : public WithDeviceKernels<::testing::Test> {
 protected:
  // Packaged once for every suite of the file.
  static void SetUpTestSuite() {
    // Package_ and package_failure_ are static and shared by every suite that derives from this
    // class. Once either is filled, later suites reuse the result instead of packaging again.
    if (!package_.order.empty() || !package_failure_.empty()) {
      return;
    }
    WithDeviceKernels::SetUpTestSuite();
    // A failure in the base class's setup is carried over so that each SetUp reports it.
    package_failure_ = failure_;
    if (!package_failure_.empty()) {
      return;
    }
    auto packaged = package_case("point", objects_);
    if (!packaged) {
      package_failure_ = packaged.error();
      return;
    }
    auto& app = packaged->app;
    for (const auto& tile : app.tiles) {
      const auto lowest =
          std::min_element(tile.segments.begin(), tile.segments.end(),
                           [](const auto& a, const auto& b) { return a.address < b.address; });
      // Every tile's lowest segment must start at kImageAddress; otherwise packaging fails for the
      // whole file and no tile order is kept.
      if (lowest == tile.segments.end() || lowest->address != kImageAddress) {
        package_failure_ =
            "tile " + std::to_string(tile.physical_tile) + " does not begin at 0x4c010";
        return;
      }
      package_.order.push_back(tile.physical_tile);
    }
    package_.app = std::move(app);
    package_.completion = packaged->completion;
    // An empty result means no PT_LOAD segment at 0x4C000, and SetUp's size assertion then fails.
    package_.bootloader = bootloader_image(sdk_bootloader());
  }

  void SetUp() override {
    ASSERT_TRUE(package_failure_.empty()) << package_failure_;
    // The one block the mistakes below are written for.
    ASSERT_EQ(package_.bootloader.size(), kBlockBytes);
    ASSERT_NE(recorder(), nullptr) << "another log subscriber was installed first";
  }

  // Runs `script`; what the card refused and the card's events meanwhile.
  struct Run {
    std::optional<Refusal> refusal;
    std::vector<nlohmann::json> events;
    std::shared_ptr<CardProbe> probe;
  };
  static Run run(const Script& script) {
    ScriptedHost host(script, package_);
    // Events are recorded only between start and stop, so each result holds only its own run's
    // events.
    recorder()->start();
    auto refusal = host.run();
    // The probe is returned so the test can read the card after the host is destroyed.
    return Run{std::move(refusal), recorder()->stop(), host.probe};
  }

  static inline Package package_;
  static inline std::string package_failure_;
};

TEST_F(ScriptedHostTest, CorrectScriptLoadsEveryTileAndStartsThem) {
  const auto result = run(Script{});
  EXPECT_EQ(result.refusal, std::nullopt);
  for (const auto& event : result.events) {
    // A passing run must produce no refusal events at all, not merely no refused step.
    EXPECT_FALSE(is_refusal(event)) << event.dump();
  }
  ASSERT_TRUE(result.probe->card);
  const Card& card = *result.probe->card;
  EXPECT_EQ(register_value(card, kMark), 0U);
  EXPECT_GT(instructions_executed(card), 0U);
  EXPECT_TRUE(attached_buffers(card).empty());
  // Released from the external sync, the tiles ran the case to its end.
  const auto completion = read_memory(card, static_cast<std::uint16_t>(package_.completion.tile),
                                      package_.completion.tile_address, 4);
  // The case's completion word reads 1, little-endian, only if the released tiles ran to their
  // end.
  EXPECT_EQ(completion, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  for (std::uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(register_value(card, xb(i)), i < 8 ? kXbPrimary : kXbSecondary) << i;
  }
  EXPECT_EQ(register_value(card, kCcsr), kConfiguredCcsr);
  for (std::size_t i = 0; i < package_.order.size(); ++i) {
    const auto tile = static_cast<std::uint16_t>(package_.order[i]);
    ASSERT_TRUE(tile_loaded(card, tile)) << tile;
    // The first and last tile of every batch hold exactly their image's code,
    // which the run leaves as it was.
    if (i % kTilesPerBatch == 0 || i % kTilesPerBatch == kTilesPerBatch - 1) {
      auto image = *package_.app.tile_image(tile);
      // Only code below kReceiveWindow is compared. The read is rounded up to whole words and then
      // cut back to the image length.
      image.resize(std::min<std::size_t>(image.size(), kReceiveWindow - kImageAddress));
      const auto words = static_cast<std::uint32_t>((image.size() + 3) / 4 * 4);
      auto held = read_memory(card, tile, kImageAddress, words);
      held.resize(image.size());
      EXPECT_EQ(held, image) << tile;
    }
  }
}

struct Mistake {
  const char* name;
  std::function<void(Script&)> mutate;
  Refusal refusal;
  // Matched as a substring of the first refusal event's serialized "fields", not of its message.
  const char* named;  // part of the first refusal event's fields
  const char* message = "host protocol violation refused";
};

void PrintTo(const Mistake& mistake, std::ostream* out) { *out << mistake.name; }

// Frames of entry `entry` in a batch, each by its offset and number.
void for_each_frame(std::span<std::uint8_t> transport, std::uint32_t entry,
                    const std::function<void(std::size_t, std::uint32_t, std::uint32_t)>& edit) {
  // Reads the frame count from the entry's table word, so it must run after frame_batch has filled
  // the batch.
  const std::uint32_t frames = frames_of(transport, entry);
  for (std::uint32_t frame = 0; frame < frames; ++frame) {
    edit(frame_at(transport, entry, frame), frame, frames);
  }
}

// Edits batch `batch` only.
std::function<void(Script&)> in_batch(std::uint32_t batch,
                                      std::function<void(std::span<std::uint8_t>)> edit) {
  // The editor is attached through edit_batch, so it runs after framing and before the mark. Other
  // batches go unchanged.
  return [batch, edit](Script& script) {
    script.edit_batch = [batch, edit](std::uint32_t offered, std::span<std::uint8_t> transport) {
      if (offered == batch) {
        edit(transport);
      }
    };
  };
}

// A header field changed and the checksum made right again.
std::function<void(Script&)> header_field(std::size_t at, std::uint32_t value) {
  return [at, value](Script& script) {
    script.edit_bootloader = [at, value](std::vector<std::uint8_t>& image) {
      // The field is changed and then resealed, so the card accepts the checksum and refuses only
      // the field.
      put_u32(image, at, value);
      seal(image);
    };
  };
}

// The usual refusal for a bad image: the first batch's mark is never consumed and still reads 1 at
// the deadline.
const Refusal kBatch0{"batch 0", 0, 1};

class HostMistake : public ScriptedHostTest, public ::testing::WithParamInterface<Mistake> {};

TEST_P(HostMistake, IsRefusedAndNamed) {
  // Each mistake is one mutation of the default script. The test checks the refused step, the
  // message of the first refusal event, and the named substring in its fields.
  const Mistake& mistake = GetParam();
  Script script;
  mistake.mutate(script);
  const auto result = run(script);
  EXPECT_EQ(result.refusal, mistake.refusal);
  // Only the first refusal event is checked; later events may follow from the same mistake.
  const auto first = std::find_if(result.events.begin(), result.events.end(), is_refusal);
  ASSERT_NE(first, result.events.end()) << "the card named no mistake";
  EXPECT_EQ((*first)["message"], mistake.message) << first->dump();
  EXPECT_NE((*first)["fields"].dump().find(mistake.named), std::string::npos) << first->dump();
}

// The autoloader answers even when it rejects the image, so every bootloader mistake shows at the
// first batch. The header offsets edited are 0, 4, 8, 20, 32, 36 and 44.
const Mistake kBootloaderMistakes[] = {
    {"CodeByteCorrupted",
     [](Script& s) { s.edit_bootloader = [](auto& image) { image[48] ^= 0x01; }; }, kBatch0,
     "checksum does not match"},
    {"WrongMagic", header_field(0, 0x4C425A4C), kBatch0, "bootloader magic is 0x4c425a4c"},
    {"WrongVersion", header_field(4, 3), kBatch0, "bootloader version is 0x3"},
    {"ImageBytesPastTheBlocks", header_field(8, 0x1001), kBatch0, "image length 4097"},
    {"EntryOutsideTheCode", header_field(20, 44), kBatch0, "entry offset 44"},
    {"WrongFramePayload", header_field(32, 1008), kBatch0, "frame payload bytes is 0x3f0"},
    {"WrongTilesPerBatch", header_field(36, 32), kBatch0, "tiles per batch is 0x20"},
    {"WrongLastFrameFlag", header_field(44, 0x04000000), kBatch0, "last-frame flag is 0x4000000"},
    {"PaddingNotZero",
     [](Script& s) { s.edit_bootloader = [](auto& image) { image[get_u32(image, 8)] = 1; }; },
     kBatch0, "padding after its image is not zero"},
};

// Requests whose shape is wrong but which the autoloader still completes, so each one shows when
// the first batch is offered.
const Mistake kAutoloaderMistakes[] = {
    {"StagingDescriptorOneBlockTooMany",
     [](Script& s) { s.staged_blocks = 2; },  // the image is one block
     kBatch0, "received 256 words for 2 blocks"},
    {"InstallBeforeStaging", [](Script& s) { s.stage = false; }, kBatch0,
     "installed before it was staged"},
    {"InstallForPartOfABatch", [](Script& s) { s.install_tiles = 1000; }, kBatch0,
     "installed for 1000 tiles"},
    {"NoBootloaderInstalled", [](Script& s) { s.install = false; }, kBatch0,
     "mark offered with no secondary bootloader installed"},
};

// Every frame mistake edits the buffer after framing, so the first batch is well formed except for
// the one change. The named text gives the entry and frame the card found.
const Mistake kFrameMistakes[] = {
    {"FrameNumberOutOfSequence", in_batch(0, [](auto t) { put_u32(t, frame_at(t, 0, 1), 2); }),
     kBatch0, "entry 0 frame 1: frame number out of sequence"},
    {"FrameForAnUnknownTile",
     in_batch(0,
              [](auto t) {
                // Tile 1472 is written into the tile word of every frame of entry 5.
                for_each_frame(t, 5, [&](std::size_t at, auto, auto) { put_u32(t, at + 4, 1472); });
              }),
     kBatch0, "entry 5 frames an unknown tile 1472"},
    {"FrameOfAnotherTileInsideAnImage",
     in_batch(0,
              [](auto t) { put_u32(t, frame_at(t, 0, 2) + 4, get_u32(t, frame_at(t, 1, 0) + 4)); }),
     kBatch0, "frame 2: frame for another tile inside one image"},
    {"LastFrameFlagOnTheFirstFrame",
     in_batch(0, [](auto t) { put_u32(t, frame_at(t, 3, 0) + 8, kLastFrame); }), kBatch0,
     "entry 3 frame 0: last-frame flag misplaced"},
    {"LastFrameFlagMissing",
     in_batch(0,
              [](auto t) {
                // Clears the flag on the last frame of entry 0, so that image has no last frame.
                for_each_frame(t, 0,
                               [&](std::size_t at, std::uint32_t frame, std::uint32_t frames) {
                                 if (frame + 1 == frames) {
                                   put_u32(t, at + 8, 0);
                                 }
                               });
              }),
     kBatch0, "last-frame flag misplaced"},
    {"ReservedFrameWordSet", in_batch(0, [](auto t) { put_u32(t, frame_at(t, 0, 0) + 12, 1); }),
     kBatch0, "frame 0: reserved frame word not zero"},
    {"FrameTailNotAllOnes",
     in_batch(2, [](auto t) { t[frame_at(t, 63, 0) + kFrameBytes - 1] = 0xFE; }),
     Refusal{"batch 2", 0, 1}, "batch 2 entry 63 frame 0: frame tail is not 0xff"},
    {"TableEntryPastTheBuffer",
     in_batch(0, [](auto t) { put_u32(t, 8 * 10 + 4, kTransportBytes / kFrameBytes); }), kBatch0,
     "entry 10 names no frames inside the transport buffer"},
    {"TileFramedTwiceInABatch",
     [](Script& s) { s.edit_order = [](auto& order) { order[7] = order[6]; }; }, kBatch0,
     "a second time"},
    {"TileFramedAgainInALaterBatch",
     [](Script& s) { s.edit_order = [](auto& order) { order[64 * 3 + 1] = order[0]; }; },
     Refusal{"batch 3", 0, 1}, "a second time"},
};

// Changes to the exchange and CCSR state, the transport attachment, the sentinel timing and the
// final mark. Each is refused at the first step where the card checks it.
const Mistake kLoadingStateMistakes[] = {
    {"PrimaryExchangeBlockLeftAtItsLoadingValue",
     [](Script& s) {
       // Writes block 3 back to the loading value after the primaries have been set, so batch 0 is
       // offered with it.
       s.loading_writes = {{xb(3), kXbLoading}};
     },
     kBatch0, "exchange block 3 holds 0x7fffffa"},
    {"SecondaryExchangeBlockNotParked",
     [](Script& s) {
       // Writes block 12 back to its secondary value during the transfer, when it should be
       // parked.
       s.loading_writes = {{xb(12), kXbSecondary}};
     },
     kBatch0, "exchange block 12 holds 0x20820a"},
    {"CcsrBit1LeftSet", [](Script& s) { s.ccsr_loading_mask = kCcsrLoadingMask | 0x2; }, kBatch0,
     "CCSR"},
    {"CcsrBit10LeftSet", [](Script& s) { s.ccsr_loading_mask = kCcsrLoadingMask | 0x400; }, kBatch0,
     "CCSR"},
    {"TransportAttachedAsBuffer1", [](Script& s) { s.transport_index = 1; },
     Refusal{"batch 0", 0, 1}, "mark offered without host buffer 0 attached"},
    {"SentinelAfterTheFirstBatch", [](Script& s) { s.sentinel_after = 1; },
     Refusal{"sentinel", 0, 1}, "execute sentinel after 1 of 23 batches"},
    {"FinalMarkOfOne", [](Script& s) { s.final_mark = 1; }, Refusal{"final mark", 0, 1},
     "final mark 1 does not name the 23 batches"},
    {"FinalMarkOneTooMany", [](Script& s) { s.final_mark = 24; }, Refusal{"final mark", 0, 24},
     "final mark 24 does not name the 23 batches"},
    {"TransportAttachedWithoutTheHostWindow", [](Script& s) { s.open_host_window = false; },
     Refusal{"attach host buffer 0", EIO}, "attached while register 0x3044 holds 0x0"},
    {"SentinelWithASecondaryBlockServing",
     [](Script& s) {
       // Un-parks block 9 just before the sentinel; it is accepted during the batches and refused
       // at the sentinel.
       s.before_sentinel_writes = {{xb(9), kXbSecondary}};
     },
     Refusal{"sentinel", 0, 1}, "exchange block 9 holds 0x20820a"},
    {"SecondaryBlocksLeftParkedAtTheStart", [](Script& s) { s.restore_secondary_blocks = false; },
     Refusal{"start", 0, 1}, "exchange block 8 holds 0x7fffffa when the tiles are to be released"},
    {"CcsrLeftWithoutItsLoadingBitsAtTheStart", [](Script& s) { s.restore_ccsr = false; },
     Refusal{"start", 0, 1}, "CCSR holds 0x804 when the tiles are to be released"},
};

// The autoloader's control word of the staging request, busy for ever.
constexpr std::uint32_t kStagingRequest = 0x3F | 0x100100;

// Bring-up mistakes in the wrong order make the staging request stay busy, so the wait times out
// with the control word as written. A configuration that is never replayed shows only at the
// start.
const Mistake kBringUpMistakes[] = {
    {"NoIcuReset", [](Script& s) { s.reset_icu = false; },
     Refusal{"stage bootloader", 0, kStagingRequest},
     "autoloader request before the ICU reset was answered"},
    {"MonitoringNotRestarted", [](Script& s) { s.restart_monitoring = false; },
     Refusal{"stage bootloader", 0, kStagingRequest}, "and monitoring restarted"},
    {"MonitoringRestartedBeforeTheReset", [](Script& s) { s.monitoring_before_reset = true; },
     Refusal{"stage bootloader", 0, kStagingRequest}, "and monitoring restarted"},
    {"ConfigurationNotReplayed", [](Script& s) { s.replay_configuration = false; },
     Refusal{"start", 0, 1}, "CCSR holds 0x402 when the tiles are to be released"},
};

// Violations of timing: a mark offered too soon, the buffer changed while an offer is pending, and
// the autoloader written without waiting.
const Mistake kHandshakeMistakes[] = {
    {"NextBatchOfferedWithoutWaiting", [](Script& s) { s.no_wait_after_batch = 0; },
     Refusal{"batch 1", 0, 1}, "mark register written while an offer is pending"},
    {"BufferRewrittenBeforeTheMarkCleared",
     [](Script& s) {
       s.after_offer = [](std::uint32_t batch, std::span<std::uint8_t> transport) {
         if (batch == 2) {
           transport[frame_at(transport, 0, 0) + 100] ^= 1;
         }
       };
     },
     Refusal{"batch 2", 0, 1}, "transport buffer changed between the offer and its consumption"},
    {"AutoloaderWrittenWhileARequestIsInProgress", [](Script& s) { s.wait_for_autoloader = false; },
     kBatch0, "autoloader written while a request is in progress"},
};

// Failures at the ioctl layer, refused with an errno instead of a timed-out poll.
const Mistake kKernelInterfaceMistakes[] = {
    {"UnknownIoctlRequest", [](Script& s) { s.stop_monitoring = _IO(0xED, 0x21); },
     Refusal{"stop monitoring", ENOTTY}, R"("request":"0xed21")", "unknown ioctl request refused"},
    {"UnknownIcuRequest", [](Script& s) { s.icu_request = 0x4078020F; },
     Refusal{"ICU mailbox", EINVAL}, "ICU request the card does not know"},
    {"IoctlBeforeAttach", [](Script& s) { s.attach_device = false; }, Refusal{"set ID", EPERM},
     "ioctl before the device was attached"},
    {"TransportAttachedTwice", [](Script& s) { s.transport_attachments = 2; },
     Refusal{"attach host buffer 0", EBUSY}, "host buffer index attached twice"},
};

// gtest uses each mistake's name as its parameter suffix, so names must be unique and contain only
// letters and digits.
std::string mistake_name(const ::testing::TestParamInfo<Mistake>& info) { return info.param.name; }

// Each table is its own instantiation, so a test's name shows its group and its mistake.
INSTANTIATE_TEST_SUITE_P(Bootloader, HostMistake, ::testing::ValuesIn(kBootloaderMistakes),
                         mistake_name);
INSTANTIATE_TEST_SUITE_P(Autoloader, HostMistake, ::testing::ValuesIn(kAutoloaderMistakes),
                         mistake_name);
INSTANTIATE_TEST_SUITE_P(Frames, HostMistake, ::testing::ValuesIn(kFrameMistakes), mistake_name);
INSTANTIATE_TEST_SUITE_P(LoadingState, HostMistake, ::testing::ValuesIn(kLoadingStateMistakes),
                         mistake_name);
INSTANTIATE_TEST_SUITE_P(BringUp, HostMistake, ::testing::ValuesIn(kBringUpMistakes), mistake_name);
INSTANTIATE_TEST_SUITE_P(Handshakes, HostMistake, ::testing::ValuesIn(kHandshakeMistakes),
                         mistake_name);
INSTANTIATE_TEST_SUITE_P(KernelInterface, HostMistake,
                         ::testing::ValuesIn(kKernelInterfaceMistakes), mistake_name);

}  // namespace
}  // namespace kez::sim::test

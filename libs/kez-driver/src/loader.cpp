/*
 * Loads an application onto the device through a secondary bootloader. Loader::create takes the
 * bootloader segment from the ELF file and pads it to whole frames. load validates the
 * application, streams the bootloader into the autoloader, and attaches one transport buffer as
 * buffer 0. Under an ExchangeBufferGuard it then fills that buffer one batch of framed tile images
 * at a time and hands each batch over with an HSP handshake. It ends with an all-0xFF execute
 * sentinel and a final mark, and the guard then restores the exchange-buffer registers and CCSR.
 * Each frame is a 16-byte header, a payload and a 16-byte tail.
 */
#include "kez/driver/loader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "bootloader_elf.hpp"
#include "driver_log.hpp"
#include "exchange_blocks.hpp"
#include "kez/base/hex.hpp"
#include "kez/base/little_endian.hpp"
#include "kez/driver/host_buffer.hpp"

namespace kez::driver {

namespace {

using namespace std::chrono_literals;

// Bounds each HSP wait for the device to clear the mark.
constexpr std::chrono::seconds kMarkTimeout = 10s;
constexpr std::chrono::seconds kAutoloaderTimeout = 2s;
// Each batch begins with a table of 8-byte entries, one per tile (image offset, then frame count).
// The framed images follow from 0x1000.
constexpr std::size_t kBatchTableOffset = 0;
constexpr std::size_t kFirstImageOffset = 0x1000;

// One HSP handshake: offer `mark`, wait for the device to clear it.
Result<void> handshake(const Device& device, std::uint32_t mark, const std::string& step) {
  // The wait runs only if setting the mark succeeded. Either failure is reported as a timeout
  // prefixed with the step name.
  auto done = device.set_mark(mark).and_then(
      [&] { return device.wait_mark(kHspMarkRegister, 0, kMarkTimeout); });
  if (!done) {
    return tl::unexpected(DriverError::timeout(step + ": " + done.error().message()));
  }
  return {};
}

}  // namespace

namespace {

std::size_t frame_count(std::size_t image_bytes) {
  // Ceiling division. With a payload of P bytes, an image of P bytes takes 1 frame and one of P +
  // 1 bytes takes 2.
  return (image_bytes + kFramePayload - 1) / kFramePayload;
}

// A frame's 16-byte header and its 16-byte tail of 0xff.
void write_header_and_tail(std::uint32_t physical_tile, std::size_t frame, std::size_t frames,
                           std::span<std::uint8_t> out) {
  const std::size_t at = frame * kFrameSize;
  // Header words are the frame number, the physical tile, the last-frame flag (on the final frame
  // only) and zero, stored little-endian. The tail fills bytes 1008 to 1023 of the frame.
  base::store_le32(out, at, static_cast<std::uint32_t>(frame));
  base::store_le32(out, at + 4, physical_tile);
  base::store_le32(out, at + 8, frame + 1 == frames ? kLastFrameFlag : 0);
  base::store_le32(out, at + 12, 0);
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at + 1008), 16, 0xFF);
}

// Writes every byte of the frames of `image` into `out`, which holds exactly them.
void write_frames(std::uint32_t physical_tile, std::span<const std::uint8_t> image,
                  std::span<std::uint8_t> out) {
  const std::size_t frames = frame_count(image.size());
  for (std::size_t frame = 0; frame < frames; ++frame) {
    write_header_and_tail(physical_tile, frame, frames, out);
    const std::size_t first = frame * kFramePayload;
    // Only the last frame can be short. For an image of P + 10 bytes, frame 1 copies 10 bytes and
    // zeroes the remaining P - 10.
    const std::size_t length = std::min(kFramePayload, image.size() - first);
    std::uint8_t* payload = out.data() + frame * kFrameSize + 16;
    std::memcpy(payload, image.data() + first, length);
    std::memset(payload + length, 0, kFramePayload - length);
  }
}

// Writes every byte of the frames of an image of `image_bytes` bytes into
// `out`, which holds exactly them. The image is never built apart from its
// frames: each payload is filled in one pass from the pieces that cover it
// (in order of offset, none overlapping, as validation ensures) and zeros
// between them, so that every byte is stored once.
void write_frames(std::uint32_t physical_tile, std::size_t image_bytes,
                  std::span<const package::ImagePiece> pieces, std::span<std::uint8_t> out) {
  const auto by_offset = [](const package::ImagePiece& a, const package::ImagePiece& b) {
    return a.offset < b.offset;
  };
  std::vector<package::ImagePiece> sorted;  // only when the segments were out of order
  // The copy and sort happen only when the pieces are out of order. The span is then rebound to
  // the sorted vector, which lives until the function returns.
  if (!std::is_sorted(pieces.begin(), pieces.end(), by_offset)) {
    sorted.assign(pieces.begin(), pieces.end());
    std::sort(sorted.begin(), sorted.end(), by_offset);
    pieces = sorted;
  }
  auto next = pieces.begin();
  const std::size_t frames = frame_count(image_bytes);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    write_header_and_tail(physical_tile, frame, frames, out);
    std::uint8_t* payload = out.data() + frame * kFrameSize + 16;
    const std::size_t start = frame * kFramePayload;  // image offset of payload[0]
    std::size_t filled = 0;
    while (filled < kFramePayload) {
      const std::size_t position = start + filled;
      // Skips pieces that end at or before this byte. Because the pieces are sorted and do not
      // overlap, next only moves forward, across frames as well.
      while (next != pieces.end() && next->offset + next->bytes.size() <= position) {
        ++next;  // ends before this byte
      }
      std::size_t length = kFramePayload - filled;
      // Inside a piece: copy up to the end of the piece or of the payload, whichever comes first.
      if (next != pieces.end() && next->offset <= position) {
        const std::size_t from = position - next->offset;
        length = std::min(length, next->bytes.size() - from);
        std::memcpy(payload + filled, next->bytes.data() + from, length);
      } else {
        // In a gap: zero up to the next piece's start, or to the end of the payload if no piece
        // remains. A 5-byte piece at offset 10 gives frame 0 ten zero bytes, then those 5 bytes,
        // then zeros to the end.
        if (next != pieces.end()) {
          length = std::min(length, next->offset - position);
        }
        std::memset(payload + filled, 0, length);
      }
      filled += length;
    }
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> frame_tile(std::uint32_t physical_tile,
                                             std::span<const std::uint8_t> image) {
  // An empty image would give frame_count 0, meaning no frames and no frame carrying the
  // last-frame flag.
  if (image.empty()) {
    return tl::unexpected(DriverError::invalid("cannot frame empty tile image"));
  }
  // The buffer is exactly frames times kFrameSize, which is the size write_frames requires of its
  // output.
  std::vector<std::uint8_t> framed(frame_count(image.size()) * kFrameSize);
  write_frames(physical_tile, image, framed);
  return framed;
}

Result<ExchangeBufferGuard> ExchangeBufferGuard::create(const Device& device) {
  ExchangeBufferGuard guard(device);
  auto ccsr = device.read_config(kCcsrRegister);
  if (!ccsr) {
    return tl::unexpected(std::move(ccsr.error()));
  }
  guard.saved_ccsr_ = *ccsr;
  for (std::size_t i = 0; i < guard.operational_.size(); ++i) {
    // Records the operational value for each register (registers 0 to 7 get control(0), 8 to 15
    // get control(1), and so on) while writing control(0x3F) to every register.
    guard.operational_[i] = xb::control(static_cast<std::uint32_t>(i / 8));
    if (auto r = device.write_config(xb::address(i), xb::control(0x3F)); !r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  // CCSR is saved, then rewritten masked by kCcsrLoadingMask. The read-back orders the write
  // before the later steps, as write_sync_mark does.
  if (auto r = device.write_config(kCcsrRegister, guard.saved_ccsr_ & kCcsrLoadingMask); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  if (auto r = device.read_config(kCcsrRegister); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return guard;
}

ExchangeBufferGuard::ExchangeBufferGuard(ExchangeBufferGuard&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      operational_(other.operational_),
      saved_ccsr_(other.saved_ccsr_) {}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  if (device_ != nullptr) {
    // The result is discarded because a destructor cannot report it. After an explicit
    // restore_all, this repeats the same writes.
    static_cast<void>(restore_all());
  }
}

Result<void> ExchangeBufferGuard::restore_primary() const {
  // Restores only the first eight registers, to control(0). The others stay at control(0x3F) until
  // restore_all.
  for (std::size_t i = 0; i < 8; ++i) {
    if (auto r = device_->write_config(xb::address(i), operational_[i]); !r) {
      return r;
    }
  }
  return {};
}

// Restores every register, then the saved CCSR, which is read back.
Result<void> ExchangeBufferGuard::restore_all() const {
  for (std::size_t i = 0; i < operational_.size(); ++i) {
    if (auto r = device_->write_config(xb::address(i), operational_[i]); !r) {
      return r;
    }
  }
  if (auto r = device_->write_config(kCcsrRegister, saved_ccsr_); !r) {
    return r;
  }
  if (auto r = device_->read_config(kCcsrRegister); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  return {};
}

Result<Loader> Loader::create(const Device& device, std::span<const std::uint8_t> bootloader_file) {
  auto segment = bootloader_segment(bootloader_file);
  if (!segment) {
    return tl::unexpected(std::move(segment.error()));
  }
  // A segment that occupies memory but brings no file data has nothing to
  // install; treat it as absent rather than describing zero blocks.
  if (segment->empty()) {
    return tl::unexpected(DriverError::invalid("missing bootloader segment"));
  }
  if (segment->size() > kMaxBootloaderSize) {
    return tl::unexpected(DriverError::invalid("bootloader exceeds descriptor area"));
  }
  // Rounds the segment up to whole frames with zero fill, so a segment of one frame plus one byte
  // becomes two frames.
  segment->resize((segment->size() + kFrameSize - 1) / kFrameSize * kFrameSize, 0);
  return Loader(device, std::move(*segment));
}

Result<void> Loader::install_bootloader(std::size_t tile_count) const {
  // Rejects zero tiles and counts above kMaxLoadTiles. load additionally requires whole batches.
  if (tile_count == 0 || tile_count > kMaxLoadTiles) {
    return tl::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  driver_log.debug("installing secondary bootloader",
                   {{"tile_count", tile_count}, {"bootloader_bytes", bootloader_.size()}});
  const Device& device = *device_;
  if (auto r = device.write_config(kAutoloaderControlRegister, 0); !r) {
    return r;
  }
  // Streams the bootloader as 32-bit words. After every 32nd word (i = 31, 63, and so on) the
  // control register is read back.
  for (std::size_t i = 0; i * 4 < bootloader_.size(); ++i) {
    const std::uint32_t word = *read_u32(bootloader_, i * 4);
    if (auto r = device.write_config(kAutoloaderDataRegister, word); !r) {
      return r;
    }
    if ((i & 0x1F) == 0x1F) {
      if (auto r = device.read_config(kAutoloaderControlRegister); !r) {
        return tl::unexpected(std::move(r.error()));
      }
    }
  }
  // For a 2048-byte bootloader, last = (512 - 1) & 0x3F = 0x3F, and for 4 tiles tiles_field = 3 <<
  // 9 = 0x600. blocks is the frame count.
  const auto blocks = static_cast<std::uint32_t>(bootloader_.size() / kFrameSize);
  const auto last = static_cast<std::uint32_t>(bootloader_.size() / 4 - 1) & 0x3F;
  const auto tiles_field = static_cast<std::uint32_t>(tile_count - 1) << 9;
  const std::pair<std::uint32_t, std::uint32_t> steps[] = {
      {(blocks << 10) | 0x2000000, last | 0x100100},
      {blocks | 0x209C000, tiles_field | 0x100 | last},
  };
  // Two descriptor and control writes. The autoloader must go idle after each one before the next
  // starts.
  for (const auto& [descriptor, control] : steps) {
    if (auto r = device.write_config(kAutoloaderDescriptorRegister, descriptor); !r) {
      return r;
    }
    if (auto r = device.write_config(kAutoloaderControlRegister, control); !r) {
      return r;
    }
    if (auto r = device.wait_autoloader(kAutoloaderTimeout); !r) {
      return r;
    }
  }
  return {};
}

Result<std::size_t> Loader::fill_batch(const package::Application& app, std::size_t first_tile,
                                       std::span<std::byte> transport,
                                       std::size_t previous_end) const {
  std::size_t offset = kFirstImageOffset;
  for (std::size_t k = 0; k < kBatchTiles; ++k) {
    const package::TileImage& tile = app.tiles[first_tile + k];
    const std::uint32_t physical = tile.physical_tile;
    // The tile's lowest-addressed segment must sit at kSupportImageBase. A tile with no segments
    // fails the same check.
    const auto lowest =
        std::min_element(tile.segments.begin(), tile.segments.end(),
                         [](const auto& a, const auto& b) { return a.address < b.address; });
    if (lowest == tile.segments.end() || lowest->address != package::kSupportImageBase) {
      return tl::unexpected(
          DriverError::invalid(fmt::format("tile {} does not begin at secondary-loader address {}",
                                           physical, base::hex(package::kSupportImageBase))));
    }
    const auto layout = app.tile_image_layout(tile);
    if (!layout) {
      return tl::unexpected(DriverError(layout.error()));
    }
    // Short images are padded with zeros to the bootloader's minimum.
    const std::size_t image_bytes = std::max(layout->bytes, kMinTileImage);
    const std::size_t framed = frame_count(image_bytes) * kFrameSize;
    // The frames must fit in what remains of the transport after the current offset.
    if (framed > transport.size() - offset) {
      return tl::unexpected(DriverError::invalid("tile batch exceeds transport"));
    }
    // Entry k holds this tile's image offset and its frame count.
    base::store_le32(transport, kBatchTableOffset + 8 * k, static_cast<std::uint32_t>(offset));
    base::store_le32(transport, kBatchTableOffset + 8 * k + 4,
                     static_cast<std::uint32_t>(framed / kFrameSize));
    write_frames(physical, image_bytes, layout->pieces,
                 {reinterpret_cast<std::uint8_t*>(transport.data()) + offset, framed});
    offset += framed;
  }
  // The device must see zeros wherever this batch wrote nothing. The table
  // and every byte of the frames were written whole; what the previous
  // batch wrote beyond them is cleared, and the rest never held anything.
  if (previous_end > offset) {
    std::fill(
        transport.begin() + static_cast<std::ptrdiff_t>(offset),
        transport.begin() + static_cast<std::ptrdiff_t>(std::min(previous_end, transport.size())),
        std::byte{0});
  }
  return offset;
}

Result<void> Loader::load(const package::Application& app, std::uint32_t final_mark) const {
  const Device& device = *device_;
  if (auto valid = app.validate(); !valid) {
    return tl::unexpected(DriverError(std::move(valid.error())));
  }
  const std::size_t tile_count = app.tiles.size();
  driver_log.info("loading application", {{"tile_count", tile_count}, {"final_mark", final_mark}});
  // A count of zero passes this test but is rejected by install_bootloader.
  if (tile_count % kBatchTiles != 0 || tile_count > kMaxLoadTiles) {
    return tl::unexpected(DriverError::invalid("tile count is not complete loader batches"));
  }
  if (auto r = install_bootloader(tile_count); !r) {
    return r;
  }
  // The host-buffer configuration write comes before buffer 0 is attached.
  if (auto r = device.write_config(kHostBufferConfigRegister, kHostBufferConfigValue); !r) {
    return r;
  }
  // Released in reverse order on every exit: guard (restores XB and CCSR),
  // attachment (detaches buffer 0), then the transport buffer.
  auto transport = HostBuffer::allocate(kTransportSize);
  if (!transport) {
    return tl::unexpected(std::move(transport.error()));
  }
  auto attachment = BufferAttachment::attach(device, 0, transport->data(), transport->size());
  if (!attachment) {
    return tl::unexpected(std::move(attachment.error()));
  }
  auto guard = ExchangeBufferGuard::create(device);
  if (!guard) {
    return tl::unexpected(std::move(guard.error()));
  }
  // During the batches only the first eight exchange-buffer registers are operational.
  if (auto r = guard->restore_primary(); !r) {
    return r;
  }
  const std::span<std::byte> bytes = transport->bytes_mut();
  const std::size_t batches = tile_count / kBatchTiles;
  // Holds where the previous batch ended, so that fill_batch can clear whatever that batch left
  // past its own end.
  std::size_t written = 0;  // the new buffer is all zeros
  for (std::size_t batch = 0; batch < batches; ++batch) {
    const std::size_t first_tile = batch * kBatchTiles;
    auto used = fill_batch(app, first_tile, bytes, written);
    if (!used) {
      return tl::unexpected(std::move(used.error()));
    }
    written = *used;
    // Every byte of the batch must be visible to the device before the mark.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    driver_log.debug("submitting application tile batch",
                     {{"batch", batch}, {"first_tile", first_tile}, {"transport_bytes", *used}});
    // Mark 1 is offered for each batch, and the device clears it once it has taken the batch.
    if (auto r = handshake(device, 1, fmt::format("bootloader batch {}", batch)); !r) {
      return r;
    }
  }
  // The whole buffer becomes 0xFF as the execute sentinel. The extra wait makes sure the mark is 0
  // before mark 1 is offered again.
  std::fill(bytes.begin(), bytes.end(), std::byte{0xFF});
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (auto r = device.wait_mark(kHspMarkRegister, 0, kMarkTimeout); !r) {
    return tl::unexpected(DriverError::timeout("before execute sentinel: " + r.error().message()));
  }
  if (auto r = handshake(device, 1, "execute sentinel"); !r) {
    return r;
  }
  // A final_mark of 0 means the number of batches is used instead, for example 3 for 12 tiles in
  // batches of 4.
  const std::uint32_t mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(batches);
  if (auto r = handshake(device, mark, "application initial sync"); !r) {
    return r;
  }
  // Restored explicitly so that a failure is reported. The guard's destructor later writes the
  // same values again.
  if (auto r = guard->restore_all(); !r) {
    return r;
  }
  driver_log.info("application loaded and initial synchronization completed",
                  {{"tile_count", tile_count}});
  return {};
}

}  // namespace kez::driver

// The secondary bootloader's side of loading: each non-zero mark offers the
// next batch of 64 framed tile images in host buffer 0, then the all-0xFF
// execute sentinel, then the final mark that starts the tiles. The device
// acts on an offer the handshake latency after the host's write and reads
// the buffer then; a consumed offer is acknowledged by clearing the mark
// register, a refused one never is, so the host's wait for the mark times
// out. Then the start handshake: an external-sync release, refused unless
// the card is back in its operating configuration, and the start mark,
// cleared once the tiles were released.

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "card.hpp"
#include "kez/base/bytes.hpp"
#include "load_protocol.hpp"
#include "sim_log.hpp"

namespace kez::sim {
namespace {

// One tile image found in a batch.
struct FramedImage {
  std::uint32_t tile = 0;
  std::span<const std::uint8_t> frames;  // whole frames, back to back
  std::vector<bool> empty_payloads;      // by frame: the payload is all zeros
};

// Bytes from the image address to the end of tile memory.
constexpr std::uint32_t kImageRoom = kMemoryEnd - load::kImageAddress;

}  // namespace

bool Card::exchange_blocks_hold_loading_values() const {
  for (std::uint32_t i = 0; i < reg::kExchangeBlocks; ++i) {
    const std::uint32_t expected = i < 8 ? reg::kExchangeBlockServing : reg::kExchangeBlockParked;
    if (registers_[reg::exchange_block(i) / 4] != expected) {
      refuse(fmt::format("exchange block {} holds {:#x} while tile images stream in, not {:#x}", i,
                         registers_[reg::exchange_block(i) / 4], expected));
      return false;
    }
  }
  if (const std::uint32_t set = registers_[reg::kCcsr / 4] & reg::kCcsrLoadingBits; set != 0) {
    refuse(fmt::format("CCSR {} while tile images stream in", set == reg::kCcsrLoadingBits
                                                                  ? "bits 1 and 10 are set"
                                                              : (set & 2U) != 0 ? "bit 1 is set"
                                                                                : "bit 10 is set"));
    return false;
  }
  return true;
}

void Card::mark_written(std::uint32_t value) {
  if (offer_pending_) {
    // The device reads the buffer when it acts on the mark; a host that
    // writes the mark again has not waited for it.
    refuse("mark register written while an offer is pending");
    offer_pending_ = false;
    loader_halted_ = true;
    std::erase_if(pending_,
                  [](const Action& action) { return action.kind == Deferred::MarkOffer; });
    return;
  }
  word(reg::kHspMark) = value;
  const std::uint32_t mark = value & 0xFFFF;
  if (mark == 0) {
    return;
  }
  if (trace_) {
    trace_->mark_written(value);
  }
  if (!brought_up()) {
    refuse("mark offered before the ICU reset was answered and monitoring restarted");
    return;
  }
  if (loader_halted_) {
    return;
  }
  if (phase_ == LoadPhase::Batches) {
    const auto transport = attachments_.find(load::kTransportIndex);
    if (transport == attachments_.end()) {
      offered_.clear();
    } else {
      offered_.take({transport->second.address, transport->second.size});
    }
  }
  offer_pending_ = true;
  defer(Deferred::MarkOffer, mark);
}

void Card::mark_consumed(std::uint32_t mark) {
  offer_pending_ = false;
  switch (phase_) {
    case LoadPhase::NoBootloader:
      refuse("mark offered with no secondary bootloader installed");
      return;
    case LoadPhase::Started:
      // The application's start mark: taken once the tiles were released.
      if (started_) {
        word(reg::kHspMark) = 0;
      }
      return;
    case LoadPhase::AwaitStart: {
      const std::uint32_t batches = load_tiles_ / load::kTilesPerBatch;
      if (mark != batches) {
        refuse(fmt::format("final mark {} does not name the {} batches loaded", mark, batches));
        return;
      }
      phase_ = LoadPhase::Started;
      start_pending_ = true;
      if (trace_) {
        trace_->tiles_started();
      }
      engine_.start(load::kImageAddress);
      after_run();
      return;
    }
    case LoadPhase::Batches:
      break;
  }
  const auto transport = attachments_.find(load::kTransportIndex);
  // The frames are compared entry by entry as the batch is taken.
  if (transport != attachments_.end() &&
      !offered_.table_unchanged({transport->second.address, transport->second.size})) {
    refuse_changed_transport();
    return;
  }
  if ((transport != attachments_.end() && offered_.sentinel()) ? take_sentinel() : take_batch()) {
    word(reg::kHspMark) = 0;
  }
}

void Card::refuse_changed_transport() {
  refuse("transport buffer changed between the offer and its consumption");
  loader_halted_ = true;
}

bool Card::take_batch() {
  const auto transport = attachments_.find(load::kTransportIndex);
  if (transport == attachments_.end()) {
    refuse("mark offered without host buffer 0 attached");
    return false;
  }
  const std::span<const std::uint8_t> buffer(transport->second.address, transport->second.size);
  const std::uint32_t batch = batches_taken_;
  if (batch * load::kTilesPerBatch >= load_tiles_) {
    refuse(fmt::format("batch {} offered beyond the {} tiles the bootloader loads", batch,
                       load_tiles_));
    return false;
  }
  if (faults_.stuck_batches.contains(batch)) {
    sim_log.debug("batch mark left set by an injected fault", {{"batch", batch}});
    return false;
  }
  if (!exchange_blocks_hold_loading_values()) {
    return false;
  }
  if (buffer.size() < load::kFirstFrameOffset) {
    refuse("host buffer 0 is smaller than the batch table");
    return false;
  }
  std::vector<FramedImage> images;
  std::set<std::uint32_t> seen;
  for (std::uint32_t entry = 0; entry < load::kTilesPerBatch; ++entry) {
    const std::uint32_t offset = load::read_u32(buffer, entry * load::kTableEntryBytes);
    const std::uint32_t frames = load::read_u32(buffer, entry * load::kTableEntryBytes + 4);
    const std::uint64_t end = std::uint64_t{offset} + std::uint64_t{frames} * load::kFrameBytes;
    if (frames == 0 || offset < load::kFirstFrameOffset || end > buffer.size()) {
      refuse(fmt::format("batch {} table entry {} names no frames inside the transport buffer",
                         batch, entry));
      return false;
    }
    // The last frame's payload is padded with zeros, so only the frames
    // before it must fit whole; the padding may run past the end of memory.
    if (std::uint64_t{frames - 1} * load::kFramePayloadBytes >= kImageRoom) {
      refuse(fmt::format("batch {} entry {} holds more than a tile's memory", batch, entry));
      return false;
    }
    const auto image = buffer.subspan(offset, std::uint64_t{frames} * load::kFrameBytes);
    std::vector<bool> empty_payloads;
    if (!offered_.frames_unchanged(entry, image, empty_payloads)) {
      refuse_changed_transport();
      return false;
    }
    const std::uint32_t tile = load::read_u32(image, 4);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      const auto bytes = image.subspan(std::uint64_t{frame} * load::kFrameBytes, load::kFrameBytes);
      const std::uint32_t flags = frame + 1 == frames ? load::kLastFrameFlag : 0;
      const bool tail_ok = std::all_of(bytes.end() - load::kFrameTailBytes, bytes.end(),
                                       [](std::uint8_t b) { return b == 0xFF; });
      std::string_view mistake;
      if (load::read_u32(bytes, 0) != frame) {
        mistake = "frame number out of sequence";
      } else if (load::read_u32(bytes, 4) != tile) {
        mistake = "frame for another tile inside one image";
      } else if (load::read_u32(bytes, 8) != flags) {
        mistake = "last-frame flag misplaced";
      } else if (load::read_u32(bytes, 12) != 0) {
        mistake = "reserved frame word not zero";
      } else if (!tail_ok) {
        mistake = "frame tail is not 0xff";
      }
      const std::uint64_t payload_start = std::uint64_t{frame} * load::kFramePayloadBytes;
      const auto past_end =
          payload_start + load::kFramePayloadBytes > kImageRoom
              ? bytes.subspan(load::kFrameHeaderBytes + (kImageRoom - payload_start),
                              payload_start + load::kFramePayloadBytes - kImageRoom)
              : bytes.first(0);
      if (mistake.empty() &&
          std::any_of(past_end.begin(), past_end.end(), [](std::uint8_t b) { return b != 0; })) {
        mistake = "image bytes past the end of tile memory";
      }
      if (!mistake.empty()) {
        refuse(fmt::format("batch {} entry {} frame {}: {}", batch, entry, frame, mistake));
        return false;
      }
    }
    if (tile >= tiles_.size()) {
      refuse(fmt::format("batch {} entry {} frames an unknown tile {}", batch, entry, tile));
      return false;
    }
    if (tiles_[tile].loaded || !seen.insert(tile).second) {
      refuse(fmt::format("batch {} loads tile {} a second time", batch, tile));
      return false;
    }
    images.push_back(FramedImage{tile, image, std::move(empty_payloads)});
  }
  for (const auto& image : images) {
    Tile& tile = tiles_[image.tile];
    tile.contexts = {};
    tile.wait = Wait::None;
    const auto frames = static_cast<std::uint32_t>(image.frames.size() / load::kFrameBytes);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
      const std::uint32_t start = frame * load::kFramePayloadBytes;
      const auto payload =
          image.frames.subspan(std::uint64_t{frame} * load::kFrameBytes + load::kFrameHeaderBytes,
                               std::min(load::kFramePayloadBytes, kImageRoom - start));
      // Zeros need not be read again: they only clear what is there.
      if (image.empty_payloads[frame]) {
        tile.memory.clear_bytes(load::kImageAddress + start, payload.size());
      } else {
        tile.memory.write_bytes(load::kImageAddress + start, payload);
      }
    }
    tile.loaded = true;
  }
  ++batches_taken_;
  if (trace_) {
    std::vector<std::uint16_t> loaded;
    loaded.reserve(images.size());
    for (const auto& image : images) {
      loaded.push_back(static_cast<std::uint16_t>(image.tile));
    }
    trace_->batch_loaded(batch, loaded);
  }
  sim_log.debug("tile batch loaded", {{"batch", batch}, {"first_tile", images.front().tile}});
  return true;
}

bool Card::take_sentinel() {
  const auto& transport = attachments_.at(load::kTransportIndex);
  if (!base::every_byte_is({transport.address, transport.size}, 0xFF)) {
    refuse(
        "execute sentinel offered, but the transport buffer is not all 0xff when the device "
        "takes it");
    loader_halted_ = true;
    return false;
  }
  if (faults_.stuck_sentinel) {
    sim_log.debug("execute sentinel left unacknowledged by an injected fault");
    return false;
  }
  if (batches_taken_ * load::kTilesPerBatch != load_tiles_) {
    refuse(fmt::format("execute sentinel after {} of {} batches", batches_taken_,
                       load_tiles_ / load::kTilesPerBatch));
    return false;
  }
  // The secondary bootloader hands the tiles over while the blocks still
  // hold their loading values.
  if (!exchange_blocks_hold_loading_values()) {
    return false;
  }
  phase_ = LoadPhase::AwaitStart;
  if (trace_) {
    trace_->sentinel_taken();
  }
  sim_log.debug("execute sentinel taken", {{"batches", batches_taken_}});
  return true;
}

std::optional<std::string> Card::start_refusal() const {
  for (std::uint32_t i = 0; i < reg::kExchangeBlocks; ++i) {
    const std::uint32_t held = registers_[reg::exchange_block(i) / 4];
    if (held != reg::exchange_block_operational(i)) {
      return fmt::format(
          "exchange block {} holds {:#x} when the tiles are to be released, not its operating "
          "value {:#x}",
          i, held, reg::exchange_block_operational(i));
    }
  }
  const std::uint32_t ccsr = registers_[reg::kCcsr / 4];
  if ((ccsr & reg::kCcsrOperational) != reg::kCcsrOperational) {
    return fmt::format(
        "CCSR holds {:#x} when the tiles are to be released, without all of its operating bits "
        "{:#x} (the loading bits restored, the configured bits replayed)",
        ccsr, reg::kCcsrOperational);
  }
  return std::nullopt;
}

void Card::external_sync_written(std::uint32_t value) {
  if (release_pending_) {
    refuse("external sync written while a release is pending");
    release_pending_ = false;
    std::erase_if(pending_,
                  [](const Action& action) { return action.kind == Deferred::ExternalRelease; });
    return;
  }
  word(reg::kHspExternalSync) = value;
  if (trace_) {
    trace_->external_sync_written(value);
  }
  if ((value & 0xFFFF) != 1 || phase_ != LoadPhase::Started) {
    return;
  }
  if (!brought_up()) {
    refuse("external sync written before the ICU reset was answered and monitoring restarted");
    return;
  }
  release_pending_ = true;
  defer(Deferred::ExternalRelease, 1);
}

void Card::external_release() {
  release_pending_ = false;
  if (!started_) {
    // The first release starts the application proper: the card must be
    // back in its operating configuration.
    if (const auto refusal = start_refusal()) {
      refuse(*refusal);
      return;
    }
    started_ = true;
    if ((word(reg::kHspMark) & 0xFFFF) != 0 && !offer_pending_) {
      word(reg::kHspMark) = 0;  // the start mark written before this release
    }
  }
  external_release_pending_ = true;
  engine_.release_external_sync();
  after_run();
}

void Card::after_run() {
  if (!engine_.all_at_external_sync()) {
    return;
  }
  if (start_pending_ && faults_.stuck_start) {
    sim_log.debug("final mark left set by an injected fault");
    start_pending_ = false;
  }
  if (start_pending_) {
    start_pending_ = false;
    word(reg::kHspMark) = 0;
    sim_log.debug("every supervisor reached its first external sync");
  }
  if (external_release_pending_) {
    external_release_pending_ = false;
    word(reg::kHspExternalSync) = 0;
    sim_log.debug("every supervisor reached the next external sync");
  }
}

}  // namespace kez::sim

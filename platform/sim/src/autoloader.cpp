// The hardware autoloader: it collects the bootloader image word by word,
// stages it with a first request and installs it on the tiles with a second.
// A request takes the handshake latency, with the busy bit set meanwhile; a
// write to the autoloader during a request is a host mistake. The card checks
// each step and the image itself; a refused installation leaves no secondary
// bootloader, so no later mark is ever consumed.

#include <fmt/format.h>

#include "card.hpp"
#include "load_protocol.hpp"
#include "sim_log.hpp"

namespace kez::sim {
namespace {

constexpr std::uint32_t kStageRequest = 0x100000;  // control bit of the first request
constexpr std::uint32_t kLastWordField = 0x3F;     // word index of a block's last word
constexpr std::uint32_t kStageDescriptor = 0x2000000;
constexpr std::uint32_t kInstallDescriptor = 0x209C000;
constexpr std::uint32_t kMaxWords = load::kBootloaderMaxBytes / 4;

}  // namespace

void Card::autoloader_written(std::uint32_t offset, std::uint32_t value) {
  if (autoloader_busy_) {
    refuse("autoloader written while a request is in progress");
    autoloader_ = Autoloader::Refused;
    return;
  }
  word(offset) = value;
  if (offset == reg::kAutoloaderData) {
    autoloader_data(value);
    return;
  }
  if (offset != reg::kAutoloaderControl) {
    return;
  }
  if (value == 0) {
    autoloader_ = Autoloader::Idle;
    autoloader_words_.clear();
    staged_bootloader_.clear();
    return;
  }
  if ((value & reg::kAutoloaderBusy) == 0) {
    return;
  }
  // A request: busy until it is done, or for ever on a card not brought up.
  autoloader_busy_ = true;
  if (!brought_up()) {
    refuse("autoloader request before the ICU reset was answered and monitoring restarted");
    return;
  }
  defer(Deferred::AutoloaderCommand, value, word(reg::kAutoloaderDescriptor));
}

void Card::autoloader_data(std::uint32_t value) {
  if (autoloader_ == Autoloader::Refused) {
    return;
  }
  if (autoloader_words_.size() == kMaxWords) {
    refuse("autoloader data beyond the 4 KiB descriptor area");
    autoloader_ = Autoloader::Refused;
    return;
  }
  autoloader_words_.push_back(value);
}

void Card::autoloader_command(std::uint32_t value, std::uint32_t descriptor) {
  autoloader_busy_ = false;
  if (autoloader_ == Autoloader::Refused) {
    return;
  }
  if ((value & kLastWordField) != kLastWordField) {
    refuse("autoloader request whose last-word field is not 0x3f");
    autoloader_ = Autoloader::Refused;
    return;
  }
  if ((value & kStageRequest) != 0) {
    const std::uint32_t blocks = (descriptor >> 10) & 0x7;
    if ((descriptor & ~(0x7U << 10)) != kStageDescriptor || blocks == 0 || blocks > 4) {
      refuse("autoloader staging descriptor is malformed");
      autoloader_ = Autoloader::Refused;
      return;
    }
    if (autoloader_words_.size() != blocks * load::kAutoloaderBlockBytes / 4) {
      refuse(fmt::format("autoloader received {} words for {} blocks", autoloader_words_.size(),
                         blocks));
      autoloader_ = Autoloader::Refused;
      return;
    }
    staged_bootloader_.clear();
    for (const std::uint32_t w : autoloader_words_) {
      for (int i = 0; i < 4; ++i) {
        staged_bootloader_.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
      }
    }
    if (auto reason = load::check_bootloader(staged_bootloader_)) {
      refuse(*reason);
      autoloader_ = Autoloader::Refused;
      return;
    }
    staged_blocks_ = blocks;
    autoloader_ = Autoloader::Staged;
    return;
  }
  if (autoloader_ != Autoloader::Staged) {
    refuse("bootloader installed before it was staged");
    autoloader_ = Autoloader::Refused;
    return;
  }
  if (descriptor != (staged_blocks_ | kInstallDescriptor)) {
    refuse("bootloader installation descriptor does not match the staged blocks");
    autoloader_ = Autoloader::Refused;
    return;
  }
  const std::uint32_t tiles = ((value >> 9) & 0x7FF) + 1;
  if (tiles % load::kTilesPerBatch != 0 || tiles > tiles_.size()) {
    refuse(fmt::format("bootloader installed for {} tiles, not whole batches of the card", tiles));
    autoloader_ = Autoloader::Refused;
    return;
  }
  autoloader_ = Autoloader::Idle;
  autoloader_words_.clear();
  phase_ = LoadPhase::Batches;
  load_tiles_ = tiles;
  batches_taken_ = 0;
  loader_halted_ = false;
  start_pending_ = false;
  started_ = false;
  external_release_pending_ = false;
  for (auto& tile : tiles_) {
    tile.loaded = false;
  }
  if (trace_) {
    trace_->bootloader_installed(tiles);
  }
  sim_log.debug("secondary bootloader installed",
                {{"tiles", tiles}, {"bootloader_bytes", staged_bootloader_.size()}});
}

}  // namespace kez::sim

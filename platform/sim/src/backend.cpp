// The card as the driver's backend: a "sim:k910" open makes a card, the
// mapping is its configuration space and every call goes to it.

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "card.hpp"
#include "fabric_timing.hpp"
#include "kez/sim/card.hpp"
#include "sim_log.hpp"

namespace kez::sim {
namespace {

// The descriptor the simulated driver hands out; any other is not ours.
constexpr int kDescriptor = 0x5A10;

// True for an empty string or only spaces and tabs; a newline or other whitespace counts as
// content.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

// Holds at most one card. card_ is kept after close, so a later open on the same backend gets
// EBUSY, and the probe still points at the card.
class CardBackend final : public driver::Backend {
 public:
  CardBackend(std::shared_ptr<CardProbe> probe, CardOptions options)
      : probe_(std::move(probe)), options_(std::move(options)) {}

  int open(const char* path) override {
    if (card_) {
      errno = EBUSY;
      return -1;
    }
    if (std::string_view(path) != kCardPath) {
      errno = ENOENT;
      return -1;
    }
    // The fault list is checked first, then the trace request, and an injected open errno is
    // applied last. A malformed trace tile list therefore gives EINVAL even when the fault list
    // asks for an open failure.
    const char* listed = std::getenv("KEZ_SIM_FAULTS");
    auto faults = parse_faults(listed == nullptr ? "" : listed);
    if (!faults) {
      sim_log.debug("malformed fault list",
                    {{"entry", faults.error().entry}, {"reason", faults.error().reason}});
      errno = EINVAL;
      return -1;
    }
    auto trace = trace_request();
    if (!trace) {
      sim_log.debug("malformed trace tile list", {{"reason", trace.error()}});
      errno = EINVAL;
      return -1;
    }
    // Fails before any card is made, so the probe's card stays unset.
    if (faults->open_errno) {
      sim_log.debug("open failed by an injected fault", {{"errno", *faults->open_errno}});
      errno = *faults->open_errno;
      return -1;
    }
    card_ = std::make_shared<Card>(std::move(*faults), std::move(*trace));
    if (probe_) {
      probe_->card = card_;
    }
    open_ = true;
    if (probe_) {
      probe_->open = true;
    }
    sim_log.debug("simulated card opened", {{"path", std::string_view(path)}});
    return kDescriptor;
  }
  std::byte* map(int fd, std::size_t length) override {
    if (!is_open(fd)) {
      return nullptr;
    }
    // Only a mapping of the whole configuration space is accepted.
    if (length != reg::kSpaceBytes) {
      errno = EINVAL;
      return nullptr;
    }
    if (const auto error = card_->faults().map_errno) {
      sim_log.debug("map failed by an injected fault", {{"errno", *error}});
      errno = *error;
      return nullptr;
    }
    mapped_ = true;
    if (probe_) {
      probe_->mapped = true;
    }
    // The pointer is the card's own configuration storage; no system mapping is made.
    return card_->mapping();
  }
  void unmap(std::byte* config, std::size_t length) override {
    // A pointer or length this backend did not hand out is ignored.
    if (mapped_ && card_ && config == card_->mapping() && length == reg::kSpaceBytes) {
      mapped_ = false;
      if (probe_) {
        probe_->mapped = false;
      }
    }
  }
  void close(int fd) override {
    if (is_open(fd)) {
      // Runs on every close of the open descriptor. The result is dropped here; trace_error
      // reports it from the card.
      static_cast<void>(card_->finish_trace());  // a failure is logged and kept on the card
      open_ = false;
      if (probe_) {
        probe_->open = false;
      }
    }
  }
  int ioctl(int fd, std::uint64_t request, std::uintptr_t argument) override {
    if (!is_open(fd)) {
      return -1;
    }
    return card_->ioctl(request, argument);
  }
  // Loads and stores ignore the pointer and the mapped flag. With no card, a load reads all ones
  // and a store is dropped.
  std::uint32_t load32(std::byte* /*config*/, std::uint32_t offset) override {
    return card_ ? card_->load(offset) : 0xFFFFFFFF;
  }
  void store32(std::byte* /*config*/, std::uint32_t offset, std::uint32_t value) override {
    if (card_) {
      card_->store(offset, value);
    }
  }
  // Without a card, time is the clock's epoch.
  Clock::time_point now() override { return card_ ? card_->now() : Clock::time_point{}; }
  void sleep(Clock::duration duration) override {
    if (card_) {
      card_->sleep(duration);
    }
  }

 private:
  // Sets EBADF for a closed or foreign descriptor; map and ioctl return failure with that errno.
  bool is_open(int fd) {
    if (!open_ || fd != kDescriptor) {
      errno = EBADF;
      return false;
    }
    return true;
  }

  // The trace the environment or the options ask for, if any.
  tl::expected<std::optional<TraceRequest>, std::string> trace_request() const {
    const char* tiles_text = std::getenv("KEZ_SIM_TRACE_TILES");
    std::optional<std::vector<bool>> tiles;
    // A non-blank KEZ_SIM_TRACE_TILES wins. Otherwise the options' list becomes one flag per tile,
    // and indices at or beyond kTileCount are ignored, so {2, 5} marks entries 2 and 5. With
    // neither, tiles stays empty and the card picks its own.
    if (tiles_text != nullptr && !blank(tiles_text)) {
      auto parsed = parse_trace_tiles(tiles_text);
      if (!parsed) {
        return tl::unexpected(parsed.error());
      }
      tiles = std::move(*parsed);
    } else if (options_.trace_tiles) {
      tiles.emplace(kTileCount, false);
      for (const std::uint16_t tile : *options_.trace_tiles) {
        if (tile < kTileCount) {
          (*tiles)[tile] = true;
        }
      }
    }
    const char* path = std::getenv("KEZ_SIM_TRACE");
    // An empty KEZ_SIM_TRACE falls back to the options path. With no path there is no trace, but a
    // bad tile list has already failed the request.
    std::string chosen = path != nullptr && *path != '\0' ? path : options_.trace_path;
    if (chosen.empty()) {
      return std::nullopt;
    }
    return TraceRequest{std::move(chosen), std::move(tiles)};
  }

  std::shared_ptr<CardProbe> probe_;
  CardOptions options_;
  std::shared_ptr<Card> card_;
  bool open_ = false;
  bool mapped_ = false;
};

}  // namespace

bool is_simulated_path(std::string_view path) { return path.starts_with(kPathPrefix); }

std::optional<std::string> fault_list_error(std::string_view faults) {
  const auto parsed = parse_faults(faults);
  if (parsed) {
    return std::nullopt;
  }
  return parsed.error().entry + ": " + parsed.error().reason;
}

std::optional<std::string> trace_tiles_error(std::string_view tiles) {
  // A blank list counts as unset, matching what open accepts.
  if (blank(tiles)) {
    return std::nullopt;
  }
  auto parsed = parse_trace_tiles(tiles);
  if (parsed) {
    return std::nullopt;
  }
  return parsed.error();
}

std::unique_ptr<driver::Backend> backend(std::shared_ptr<CardProbe> probe, CardOptions options) {
  return std::make_unique<CardBackend>(std::move(probe), std::move(options));
}

std::vector<std::uint8_t> read_memory(const Card& card, std::uint16_t tile, std::uint32_t address,
                                      std::uint32_t bytes) {
  // Rejects a bad tile, unaligned values and ranges outside the memory. address is checked against
  // kMemoryEnd first, so kMemoryEnd - address cannot wrap, and comparing bytes with it avoids
  // overflowing address + bytes. Zero bytes gives an empty result.
  if (tile >= kTileCount || address % 4 != 0 || bytes % 4 != 0 || address < kMemoryBase ||
      address > kMemoryEnd || bytes > kMemoryEnd - address) {
    return {};
  }
  std::vector<std::uint8_t> out;
  out.reserve(bytes);
  const auto& memory = card.tile(tile).memory;
  for (std::uint32_t at = address; at < address + bytes; at += 4) {
    const std::uint32_t value = *memory.load(at);
    for (int i = 0; i < 4; ++i) {
      // Each word is split into four bytes, least significant first.
      out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }
  return out;
}

bool tile_loaded(const Card& card, std::uint16_t tile) {
  return tile < kTileCount && card.tile(tile).loaded;
}

std::uint64_t memory_digest(const Card& card, std::uint16_t tile) {
  // The 64-bit FNV-1a offset basis. A tile that does not exist returns it unmixed, the same digest
  // as a tile of all zeros.
  std::uint64_t digest = 0xCBF29CE484222325;
  if (tile >= kTileCount) {
    return digest;
  }
  const auto mix = [&digest](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      digest = (digest ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001B3;
    }
  };
  const auto& memory = card.tile(tile).memory;
  // Absent and all-zero pages are skipped, so never-written and zeroed pages digest alike. The
  // page index is mixed before its words, so the same words at another page give a different
  // digest.
  for (std::uint32_t page = 0; page < TileMemory::kPageCount; ++page) {
    const std::uint32_t* words = memory.page_words(page);
    if (words == nullptr || std::all_of(words, words + TileMemory::kPageWords,
                                        [](std::uint32_t w) { return w == 0; })) {
      continue;
    }
    mix(page);
    std::for_each(words, words + TileMemory::kPageWords, mix);
  }
  return digest;
}

std::uint64_t instructions_executed(const Card& card) { return card.instructions_executed(); }

std::uint32_t register_value(const Card& card, std::uint32_t offset) {
  return card.register_value(offset);
}

std::vector<std::uint32_t> attached_buffers(const Card& card) { return card.attached_buffers(); }

driver::Backend::Clock::time_point virtual_time(const Card& card) { return card.now(); }

std::optional<std::string> trace_error(const Card& card) { return card.trace_error(); }

}  // namespace kez::sim

/*
 * Loads and stores each advance the card's virtual clock by access_cost and are appended to the
 * card's access log. A load takes its value from the first source that gives one: on_load, the
 * autoloader override, a pending consume-clear, the tile model, then the plain register map. A
 * store updates the tile model or the register map, arms a consume-clear for offered marks, then
 * calls on_store. Each ioctl is logged first and then answered by on_ioctl or by default_ioctl.
 * The card is shared with the test, so its state can be inspected after the device has released
 * the backend.
 */
#include "kez/driver/testing/recording_backend.hpp"

#include <cerrno>
#include <cstring>

namespace kez::driver::testing {

namespace {

// Returned by a successful open; every later call ignores the descriptor it is given.
constexpr int kFakeFd = 42;

// A tile debug access: the tile and register of `offset` when the tile is
// modelled.
struct WindowHit {
  FakeTile* tile;
  std::uint32_t reg;
};

std::optional<WindowHit> window_hit(RecordingCard& card, std::uint32_t offset) {
  if (offset < kTileDebugWindow) {
    return std::nullopt;
  }
  const std::uint32_t relative = offset - kTileDebugWindow;
  // Each tile spans 0x40 bytes of the window, which is sixteen 4-byte registers. For example,
  // window offset 0x48 is tile 1, register 2.
  const auto found = card.tiles.find(static_cast<std::uint16_t>(relative / 0x40));
  // The lookup used the truncated tile number, so numbers above 0xFFFF are rejected here rather
  // than matching a low tile. Offsets below the window, or in unmodelled tiles, go to the plain
  // register map.
  if (relative / 0x40 > 0xFFFF || found == card.tiles.end()) {
    return std::nullopt;
  }
  return WindowHit{&found->second, (relative % 0x40) / 4};
}

std::uint32_t tile_load(FakeTile& tile, std::uint32_t reg) {
  switch (reg) {
    case tdi::kContextState: {
      std::uint32_t value = 0;
      for (std::size_t c = 0; c < tile.states.size(); ++c) {
        // Two bits per context, context c at bits 2c and 2c+1. For example, states {1, 3, 0, ...}
        // read as 1 | 3 << 2 = 0xD.
        value |= (tile.states[c] & 3U) << (2 * c);
      }
      return value;
    }
    case tdi::kRunBreak:
      return tile.run_break;
    case tdi::kContextSelect:
      return tile.context_select;
    case tdi::kDebugData:
      return tile.debug_data;
    case tdi::kStatus:
      // After an instruction, the first busy_reads status reads also show bit 0x8, and later reads
      // show the plain status.
      if (tile.pending_busy > 0) {
        --tile.pending_busy;
        return tile.status | 0x8U;
      }
      return tile.status;
    default:
      return 0;
  }
}

void execute(FakeTile& tile, std::uint32_t instruction) {
  tile.executed.push_back(instruction);
  // Every instruction word is recorded and restarts the busy countdown, including words the model
  // does not recognise.
  tile.pending_busy = tile.busy_reads;
  // An out-of-range context selection falls back to context 0 rather than indexing past the
  // arrays.
  const std::size_t context = tile.context_select < tile.states.size() ? tile.context_select : 0;
  switch (instruction) {
    case 0x41010070:
      tile.scratch = tile.debug_data;
      break;
    case 0x01F01000: {
      const auto word = tile.memory.find(tile.scratch);
      // A word address absent from memory reads as 0.
      tile.scratch = word == tile.memory.end() ? 0 : word->second;
      break;
    }
    case 0x43008070:
      tile.debug_data = tile.scratch;
      break;
    case 0x41000000:
      tile.scratch = tile.program_counters[context];
      break;
    case 0x41000001:
      tile.scratch = tile.worker_status[context];
      break;
    default:
      break;
  }
}

void tile_store(FakeTile& tile, std::uint32_t reg, std::uint32_t value) {
  switch (reg) {
    case tdi::kRunBreak:
      tile.run_break = value;
      for (std::size_t c = 0; c < tile.states.size(); ++c) {
        // A run-break bit stops only a running context, and only when stops_on_break is set.
        // Contexts in other states keep their state.
        if ((value >> c & 1U) != 0 && tile.states[c] == kContextRunning && tile.stops_on_break) {
          tile.states[c] = kContextStopped;
        }
      }
      break;
    case tdi::kResume:
      for (std::size_t c = 0; c < tile.states.size(); ++c) {
        // Resume restarts only stopped contexts. Inactive or exception contexts are left alone.
        if ((value >> c & 1U) != 0 && tile.states[c] == kContextStopped) {
          tile.states[c] = kContextRunning;
        }
      }
      break;
    case tdi::kInstruction:
      execute(tile, value);
      break;
    case tdi::kContextSelect:
      tile.context_select = value;
      break;
    case tdi::kDebugData:
      tile.debug_data = value;
      break;
    default:
      break;
  }
}

int default_ioctl(RecordingCard& card, std::uint64_t request, std::uintptr_t argument) {
  if (request == ioctl::kMailbox) {
    MailboxArgument mailbox{};
    // The argument holds the address of a MailboxArgument, whose sent and received fields are
    // themselves addresses of MailboxMessage values.
    std::memcpy(&mailbox, reinterpret_cast<const void*>(argument), sizeof mailbox);
    MailboxMessage sent{};
    std::memcpy(&sent, reinterpret_cast<const void*>(mailbox.sent), sizeof sent);
    MailboxMessage reply{};
    // The reply echoes only the first sent word; the remaining words stay zero.
    reply.words[0] = sent.words[0];
    std::memcpy(reinterpret_cast<void*>(mailbox.received), &reply, sizeof reply);
  } else if (request == ioctl::kAttachBuffer) {
    AttachBufferData data{};
    std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof data);
    // Attachments are keyed by index, so attaching an index again replaces the earlier entry.
    card.attached[data.index] = data;
  } else if (request == ioctl::kDetachBuffer) {
    // For detach, the argument is the index itself, not an address.
    card.attached.erase(static_cast<std::uint32_t>(argument));
  } else if (request == ioctl::kDetachAllBuffers) {
    card.attached.clear();
  }
  // Requests the model does not handle succeed with 0.
  return 0;
}

class RecordingBackend final : public Backend {
 public:
  explicit RecordingBackend(std::shared_ptr<RecordingCard> card) : card_(std::move(card)) {}

  int open(const char* /*path*/) override {
    if (card_->open_errno != 0) {
      errno = card_->open_errno;
      return -1;
    }
    card_->opened = true;
    return kFakeFd;
  }

  std::byte* map(int /*fd*/, std::size_t /*length*/) override {
    if (card_->map_errno != 0) {
      errno = card_->map_errno;
      return nullptr;
    }
    // Gives open a non-null base. load32 and store32 ignore the base and consult the card instead.
    return reinterpret_cast<std::byte*>(card_.get());  // never dereferenced
  }

  void unmap(std::byte* /*config*/, std::size_t /*length*/) override { card_->unmapped = true; }
  void close(int /*fd*/) override { card_->closed = true; }

  int ioctl(int /*fd*/, std::uint64_t request, std::uintptr_t argument) override {
    // Logged before any scripting, so failed requests still appear in ioctl_requests.
    card_->accesses.push_back({Access::Kind::Ioctl, 0, 0, request, argument, {}});
    if (request == ioctl::kAttachBuffer) {
      AttachBufferData data{};
      std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof data);
      // Attach requests are collected even when the script then fails them.
      card_->attach_requests.push_back(data);
    }
    if (card_->on_ioctl) {
      if (auto scripted = card_->on_ioctl(*card_, request, argument)) {
        // A scripted failure sets errno to EIO, so the driver's message ends in "Input/output
        // error". The scripted value itself is returned, as 1 or -1 in the tests.
        if (*scripted != 0) {
          errno = EIO;
        }
        return *scripted;
      }
    }
    return default_ioctl(*card_, request, argument);
  }

  std::uint32_t load32(std::byte* /*config*/, std::uint32_t offset) override {
    card_->clock += std::chrono::duration_cast<Clock::duration>(card_->access_cost);
    std::optional<std::uint32_t> value;
    if (card_->on_load) {
      value = card_->on_load(*card_, offset);
    }
    if (!value && card_->autoloader_idle && offset == kAutoloaderControlRegister) {
      value = card_->value(offset) & ~kAutoloaderBusy;
    }
    if (const auto pending = card_->pending_clear.find(offset);
        !value && pending != card_->pending_clear.end() && pending->second) {
      pending->second = false;
      value = card_->value(offset);
      card_->registers[offset] = 0;
    }
    if (!value) {
      if (auto hit = window_hit(*card_, offset)) {
        value = tile_load(*hit->tile, hit->reg);
      } else {
        value = card_->value(offset);
      }
    }
    card_->accesses.push_back({Access::Kind::Load, offset, *value, 0, 0, {}});
    return *value;
  }

  void store32(std::byte* /*config*/, std::uint32_t offset, std::uint32_t value) override {
    card_->clock += std::chrono::duration_cast<Clock::duration>(card_->access_cost);
    // The store is logged before the model changes, so on_store sees it already recorded.
    card_->accesses.push_back({Access::Kind::Store, offset, value, 0, 0, {}});
    if (auto hit = window_hit(*card_, offset)) {
      tile_store(*hit->tile, hit->reg, value);
    } else {
      card_->registers[offset] = value;
    }
    // Only non-zero stores to consumed_marks registers count as offers, numbered from 0 per
    // register. For example, stuck_offers[r] = {1} makes the first offer clear on read while the
    // second stays.
    if (value != 0 && card_->consumed_marks.contains(offset)) {
      const std::size_t offer = card_->offers[offset]++;
      card_->pending_clear[offset] = !card_->stuck_offers[offset].contains(offer);
    }
    // on_store runs last, so a script can overwrite what the store just set.
    if (card_->on_store) {
      card_->on_store(*card_, offset, value);
    }
  }

  Clock::time_point now() override { return card_->clock; }

  void sleep(Clock::duration duration) override {
    // Time passes only on the virtual clock, and slept keeps the running total.
    card_->clock += duration;
    card_->slept += duration;
    card_->accesses.push_back({Access::Kind::Sleep, 0, 0, 0, 0, duration});
  }

 private:
  std::shared_ptr<RecordingCard> card_;
};

}  // namespace

std::vector<Access> RecordingCard::of_kind(Access::Kind kind) const {
  std::vector<Access> found;
  for (const Access& access : accesses) {
    if (access.kind == kind) {
      found.push_back(access);
    }
  }
  return found;
}

std::vector<std::uint32_t> RecordingCard::stores_to(std::uint32_t offset) const {
  std::vector<std::uint32_t> values;
  for (const Access& access : accesses) {
    if (access.kind == Access::Kind::Store && access.offset == offset) {
      values.push_back(access.value);
    }
  }
  return values;
}

std::vector<std::uint64_t> RecordingCard::ioctl_requests() const {
  std::vector<std::uint64_t> requests;
  for (const Access& access : accesses) {
    if (access.kind == Access::Kind::Ioctl) {
      requests.push_back(access.request);
    }
  }
  return requests;
}

std::uint32_t RecordingCard::value(std::uint32_t offset) const {
  const auto found = registers.find(offset);
  // An absent register reads as 0 without being inserted.
  return found == registers.end() ? 0 : found->second;
}

std::unique_ptr<Backend> recording_backend(std::shared_ptr<RecordingCard> card) {
  return std::make_unique<RecordingBackend>(std::move(card));
}

Result<Device> open_recording(std::shared_ptr<RecordingCard> card) {
  // The path is a fixed label; the backend's open ignores it.
  return Device::open_with(recording_backend(std::move(card)), "recording");
}

}  // namespace kez::driver::testing

#pragma once

// A backend for tests: it scripts register values and ioctl results, records
// every access in order and runs in virtual time (the clock advances only by
// sleeps and a fixed cost per access), so that long timeouts resolve at once.
// Tiles listed in `tiles` get a small model of the tile debug interface.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "kez/driver/backend.hpp"
#include "kez/driver/device.hpp"
#include "kez/driver/records.hpp"

namespace kez::driver::testing {

struct Access {
  enum class Kind { Load, Store, Ioctl, Sleep };
  Kind kind = Kind::Load;
  std::uint32_t offset = 0;          // Load, Store
  std::uint32_t value = 0;           // Load (value returned), Store (value written)
  std::uint64_t request = 0;         // Ioctl
  std::uint64_t argument = 0;        // Ioctl (value or address)
  std::chrono::nanoseconds slept{};  // Sleep
  bool operator==(const Access&) const = default;
};

// One tile's debug interface: context states, run-break and resume, and the
// five debug instruction words with the effect the driver relies on.
struct FakeTile {
  std::array<std::uint32_t, 7> states{};          // per context: 0 inactive .. 3 exception
  std::map<std::uint32_t, std::uint32_t> memory;  // word address -> word
  std::array<std::uint32_t, 7> program_counters{};
  std::array<std::uint32_t, 7> worker_status{};
  bool stops_on_break = true;    // a running context stops when its run-break bit is set
  std::uint32_t status = 0;      // status register after an instruction
  std::uint32_t busy_reads = 0;  // status reads that show "executing" after each instruction
  // Registers of the window.
  std::uint32_t run_break = 0;
  std::uint32_t context_select = 0;
  std::uint32_t debug_data = 0;
  std::uint32_t scratch = 0;
  std::uint32_t pending_busy = 0;
  std::vector<std::uint32_t> executed;  // instruction words, in order
};

struct RecordingCard {
  using Clock = Backend::Clock;

  std::map<std::uint32_t, std::uint32_t> registers;  // values of plain registers; absent = 0
  std::vector<Access> accesses;
  std::map<std::uint16_t, FakeTile> tiles;

  // Scripting: a value for a load (nothing: the register's value), an action
  // after a store, and the result of an ioctl (nothing: the default, 0 with an
  // echoed ICU mailbox reply).
  std::function<std::optional<std::uint32_t>(RecordingCard&, std::uint32_t offset)> on_load;
  std::function<void(RecordingCard&, std::uint32_t offset, std::uint32_t value)> on_store;
  std::function<std::optional<int>(RecordingCard&, std::uint64_t request, std::uintptr_t argument)>
      on_ioctl;

  // Registers the card clears once the host has read an offered non-zero
  // value back, as a device consuming what was offered; the offers listed in
  // `stuck_offers` (counted from 0 per register) stay uncleared.
  std::set<std::uint32_t> consumed_marks;
  std::map<std::uint32_t, std::set<std::size_t>> stuck_offers;
  std::map<std::uint32_t, std::size_t> offers;
  std::map<std::uint32_t, bool> pending_clear;
  // The autoloader's busy bit always reads as clear.
  bool autoloader_idle = false;

  int open_errno = 0;  // non-zero: open fails with it
  int map_errno = 0;   // non-zero: map fails with it
  bool opened = false;
  bool closed = false;
  bool unmapped = false;

  Clock::time_point clock{};
  std::chrono::nanoseconds access_cost{std::chrono::microseconds(1)};
  std::chrono::nanoseconds slept{};

  // Attachments seen by "attach host buffer", and the indices currently attached.
  std::vector<AttachBufferData> attach_requests;
  std::map<std::uint32_t, AttachBufferData> attached;

  // Accesses of one kind, or stores to one register, in order.
  [[nodiscard]] std::vector<Access> of_kind(Access::Kind kind) const;
  [[nodiscard]] std::vector<std::uint32_t> stores_to(std::uint32_t offset) const;
  [[nodiscard]] std::vector<std::uint64_t> ioctl_requests() const;
  [[nodiscard]] std::uint32_t value(std::uint32_t offset) const;
};

[[nodiscard]] std::unique_ptr<Backend> recording_backend(std::shared_ptr<RecordingCard> card);

// A device opened on the card (the path only appears in log events).
[[nodiscard]] Result<Device> open_recording(std::shared_ptr<RecordingCard> card);

}  // namespace kez::driver::testing

#pragma once

// Faults a test can inject into the card through KEZ_SIM_FAULTS, a
// comma-separated list read when the card is opened (tiles are physical tile
// numbers). One table in faults.cpp holds every kind: its syntax, effect,
// the value it takes and how it is applied; fault_descriptions() (card.hpp)
// lists it for help texts, and platform/sim/README.md follows it.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "kez/sim/card.hpp"

namespace kez::sim {

struct BitFlip {
  std::uint64_t word = 0;
  std::uint32_t bit = 0;
  bool operator==(const BitFlip&) const = default;
};

struct Faults {
  std::set<std::uint32_t> stuck_batches;
  std::set<std::uint16_t> hung_supervisors;
  std::map<std::uint16_t, std::uint8_t> worker_exceptions;  // tile -> exception code
  std::map<std::uint64_t, int> failing_requests;            // ioctl request -> errno
  std::set<std::uint16_t> failing_debug_tiles;
  bool wrong_icu_reply = false;
  std::multimap<std::uint16_t, BitFlip> flips;
  std::optional<int> open_errno;
  std::optional<int> map_errno;
  bool autoloader_busy = false;               // the busy bit never clears
  bool stuck_sentinel = false;                // the execute sentinel is never acknowledged
  bool stuck_start = false;                   // the final mark is never cleared
  std::set<std::uint16_t> busy_debug_tiles;   // debug instructions never finish
  std::set<std::uint16_t> unstoppable_tiles;  // run-break stops nothing
  std::set<std::uint16_t> dropped_stores;     // the tile's word stores do nothing

  bool operator==(const Faults&) const = default;
};

// The entry that does not parse, as the user wrote it, and why.
struct FaultError {
  std::string entry;
  std::string reason;
};

[[nodiscard]] tl::expected<Faults, FaultError> parse_faults(std::string_view text);

// The ioctl names the fault list uses, by request number ("attach", "mailbox", ...).
[[nodiscard]] std::optional<std::uint64_t> request_named(std::string_view name);

}  // namespace kez::sim

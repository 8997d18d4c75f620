#pragma once

// Faults a test can inject into the card through KEZ_SIM_FAULTS, a
// comma-separated list read when the card is opened:
//
//   mark-stuck=N            the loader never clears the mark of batch N
//   supervisor-hang=T       tile T's supervisor never completes: its completion trap does not stop
//   it worker-exception=T[:C]  worker 1 of tile T stops on exception C (default 8) when its
//                           supervisor first reaches the global barrier, which then waits for it
//   ioctl=NAME:ERRNO        the named request fails with ERRNO (a number or a name such as EIO)
//   tdi-fail=T              every instruction executed through tile T's debug interface fails
//   icu-reply               the ICU answers its reset request with a wrong reply
//   flip=T:N:B              bit B of the N-th word tile T captures from the exchange (from 0) is
//   flipped
//
// Tiles are physical tile numbers.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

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

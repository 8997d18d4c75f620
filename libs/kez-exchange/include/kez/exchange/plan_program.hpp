#pragma once

// Operations that make planned exchange rows usable (shift, address patches,
// point receiver finishing, cycle measure) and compose the rows one tile
// takes part in during an epoch into one exchange program.

#include <tl/expected.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "kez/exchange/error.hpp"
#include "kez/exchange/instructions.hpp"
#include "kez/exchange/topology.hpp"

namespace kez::exchange {

// First byte address of the exchange receive window.
inline constexpr std::uint32_t kReceiveWindowBase = 0x50000;
// Words of the receive window (0x50000 .. 0x57FFC).
inline constexpr std::uint32_t kReceiveWindowWords = 0x2000;

// Delays the whole row by `cycles` with one delay inserted after the sync.
// Errors: "plan offset entry", "plan offset return", "plan offset range".
[[nodiscard]] tl::expected<void, ExchangeError> offset_plan(ExchangeRow& row, std::uint32_t cycles);

// Sets the base word of the row's first send to byte_address / 4.
// Errors: Address.
[[nodiscard]] tl::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row,
                                                                     std::uint32_t byte_address);

// Points the row's first PIC delay at the receive-window word of
// byte_address. Errors: Address.
[[nodiscard]] tl::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row,
                                                                       std::uint32_t byte_address);

// Turns a raw point-to-point receiver row into an executable one naming its
// sender. Errors: "point receiver patch index".
[[nodiscard]] tl::expected<ExchangeRow, ExchangeError> finalize_point_receiver(
    const ExchangeRow& row, std::uint16_t source_physical);

// Total instruction_advance of the words. Errors: "plan event horizon overflow".
[[nodiscard]] tl::expected<std::uint32_t, ExchangeError> plan_event_cycles(
    std::span<const std::uint32_t> row);

// One tile's exchange program for one epoch, under construction.
struct PlanProgramBuilder {
  // The program so far, starting with the sync word.
  std::vector<std::uint32_t> words{kSyncExchange};
  // Cycle at which the program's last event ends.
  std::uint32_t event_cycles = 0;

  // Appends the row's body so that its events keep their cycles from the
  // sync: every row after the first timed one has its first timed word (a
  // delay of some kind) shortened by the cycles already taken. Nothing is
  // promised about the builder after a failed append.
  [[nodiscard]] tl::expected<void, ExchangeError> append_scheduled_row(const ExchangeRow& row);

  // The finished program, padded to occupy exactly `horizon` cycles and
  // ended with the return word. Consumes the builder's words.
  [[nodiscard]] tl::expected<std::vector<std::uint32_t>, ExchangeError> finish(
      std::uint32_t horizon);

  bool operator==(const PlanProgramBuilder&) const = default;
};

}  // namespace kez::exchange

#pragma once

// The one error type of the exchange encoder. Every fallible operation of
// kez_exchange returns it; `message()` is the fixed display text.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kez/base/error_kind.hpp"

namespace kez::exchange {

struct ExchangeError : base::ErrorKind<ExchangeError> {
  // A logical tile outside the topology.
  struct Tile {
    std::uint16_t tile = 0;
    bool operator==(const Tile&) const = default;
  };
  // Sender and receiver of a point-to-point transfer are the same tile.
  struct DuplicateTile {
    bool operator==(const DuplicateTile&) const = default;
  };
  // A word count outside 1..=4148.
  struct Count {
    std::uint32_t count = 0;
    bool operator==(const Count&) const = default;
  };
  // An empty, repeating or unknown multicast receiver list.
  struct ReceiverSet {
    bool operator==(const ReceiverSet&) const = default;
  };
  // Something of the schedule has no encoding; `text` is a fixed phrase
  // naming it (a string literal, never owned).
  struct Schedule {
    std::string_view text;
    bool operator==(const Schedule&) const = default;
  };
  // A tile byte address that an instruction field cannot hold.
  struct Address {
    std::uint32_t address = 0;
    bool operator==(const Address&) const = default;
  };
  // A host exchange tile, address, size, alignment or overflow problem.
  struct HostPacket {
    bool operator==(const HostPacket&) const = default;
  };

  using Variant =
      std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;

  template <class V>
  requires std::is_constructible_v<Variant, V> ExchangeError(V value)
      : kind_(value) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& kind() const { return kind_; }
  // The display text, e.g. "logical tile 1472 is out of range".
  [[nodiscard]] std::string message() const;
  // The encoder is the lowest layer: its errors wrap nothing.
  [[nodiscard]] std::optional<std::string> cause() const { return std::nullopt; }

  bool operator==(const ExchangeError&) const = default;

 private:
  Variant kind_;
};

}  // namespace kez::exchange

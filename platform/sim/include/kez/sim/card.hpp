#pragma once

// The simulated k910 card, reached through the device path "sim:k910".
// A program that accepts device paths opens a "sim:" path with this
// backend through `Device::open_with`; any other "sim:" name fails as an
// absent device file does (ENOENT). Faults to inject are read from
// KEZ_SIM_FAULTS when the card is opened (platform/sim/README.md); a
// malformed list makes the open fail with EINVAL. KEZ_SIM_TRACE names a
// file the card writes its run's trace to when the device is closed, and
// KEZ_SIM_TRACE_TILES the tiles it follows (a malformed list fails the
// open with EINVAL too).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kez/driver/backend.hpp"

namespace kez::sim {

inline constexpr std::string_view kPathPrefix = "sim:";
inline constexpr std::string_view kCardPath = "sim:k910";

[[nodiscard]] bool is_simulated_path(std::string_view path);

class Card;

// Lets a test look at the card behind a device once the device has opened it.
struct CardProbe {
  std::shared_ptr<const Card> card;
  bool open = false;    // the device file is open
  bool mapped = false;  // the configuration space is mapped
};

// One fault KEZ_SIM_FAULTS may name: how it is written and what it does.
struct FaultDescription {
  std::string syntax;  // e.g. "flip=T:N:B"
  std::string effect;
};

// Every fault the card can inject, from the one table its parser uses, in
// the order help texts and its README list them.
[[nodiscard]] std::vector<FaultDescription> fault_descriptions();

// What is wrong with a KEZ_SIM_FAULTS value ("{entry}: {reason}"), or
// nothing when the card would accept it.
[[nodiscard]] std::optional<std::string> fault_list_error(std::string_view faults);

// What is wrong with a KEZ_SIM_TRACE_TILES value ("0-3,17,1400-1471" or
// "all"; "{entry}: {reason}"), or nothing when the card would accept it.
// A value of only blanks names no tiles and counts as unset.
[[nodiscard]] std::optional<std::string> trace_tiles_error(std::string_view tiles);

// What a program hands the card it opens. The user's environment wins:
// KEZ_SIM_TRACE over `trace_path`, KEZ_SIM_TRACE_TILES over `trace_tiles`.
// With neither list the card follows the tiles of the first batch it loads.
struct CardOptions {
  std::string trace_path;  // empty: no trace
  std::optional<std::vector<std::uint16_t>> trace_tiles;
};

// A backend whose `open` makes a fresh card for "sim:k910".
[[nodiscard]] std::unique_ptr<driver::Backend> backend(std::shared_ptr<CardProbe> probe = nullptr,
                                                       CardOptions options = {});

// Bytes of a tile's memory as the card holds them (zero where never written);
// empty when the range is not inside 0x4C000..0xE8000 or the tile does not exist.
[[nodiscard]] std::vector<std::uint8_t> read_memory(const Card& card, std::uint16_t tile,
                                                    std::uint32_t address, std::uint32_t bytes);
[[nodiscard]] bool tile_loaded(const Card& card, std::uint16_t tile);
// A digest of a tile's whole memory (FNV-1a over every page that holds
// something other than zeros, with its place): two cards whose tile holds the
// same bytes give the same digest.
[[nodiscard]] std::uint64_t memory_digest(const Card& card, std::uint16_t tile);
// Instructions the tiles' supervisors have executed since the card was opened.
[[nodiscard]] std::uint64_t instructions_executed(const Card& card);
// A configuration register as the card holds it, read without side effects
// (0 for an offset outside the space).
[[nodiscard]] std::uint32_t register_value(const Card& card, std::uint32_t offset);
// Indices of the host buffers attached now, ascending.
[[nodiscard]] std::vector<std::uint32_t> attached_buffers(const Card& card);
// The card's virtual clock.
[[nodiscard]] driver::Backend::Clock::time_point virtual_time(const Card& card);
// Why the card's trace could not be written ("cannot write {path}: {reason}"),
// or nothing; the card writes it when the device closes or the card goes away.
[[nodiscard]] std::optional<std::string> trace_error(const Card& card);

}  // namespace kez::sim

#pragma once

// What the lowering produces: per-phase exchange programs and per-tile step
// lists.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "kez/compiler/model.hpp"
#include "kez/exchange/instructions.hpp"
#include "kez/exchange/topology.hpp"

namespace kez::compiler {

// How the rows of a group address tile memory; the lowering always patches
// absolute addresses.
enum class ExchangeAddressing : std::uint8_t { Relative = 0, Absolute = 1 };

struct ExchangeCost {
  // The phase's horizon in exchange cycles.
  std::uint64_t estimated_cycles = 0;
  // Words sent by all groups; a multicast group counts its words once.
  std::uint64_t payload_words = 0;
  // 1 when the phase has at least one group.
  std::uint32_t launches = 0;
  bool operator==(const ExchangeCost&) const = default;
};

// One source tile sending one tensor region to one or more tiles, with its
// final (shifted and patched) rows.
struct LoweredExchangeGroup {
  std::uint16_t source_tile = 0;
  std::vector<std::uint16_t> destination_tiles;  // ascending
  TensorId tensor;
  std::uint32_t bytes = 0;
  ExchangeAddressing addressing = ExchangeAddressing::Absolute;
  exchange::ExchangeRow sender{};
  std::vector<exchange::ExchangeRow> receivers;  // in destination_tiles order
  bool operator==(const LoweredExchangeGroup&) const = default;
};

// The exchange program of a tile that takes no part in an epoch.
inline constexpr exchange::ExchangeRow kIdleExchangeRow = {
    exchange::kSansIdle, exchange::kSyncIdle, exchange::kReturnM10, 0, 0, 0, 0, 0, 0};

struct LoweredExchangeEpoch {
  std::vector<LoweredExchangeGroup> groups;  // slot order, then group order
  // Composed exchange program of every tile that sends or receives.
  std::map<std::uint16_t, std::vector<std::uint32_t>> tile_rows;
  ExchangeCost cost;

  // The tile's composed program, or the idle row when it takes no part.
  [[nodiscard]] std::vector<std::uint32_t> row_for(std::uint16_t tile) const;
  bool operator==(const LoweredExchangeEpoch&) const = default;
};

struct LoweredExchangePhase {
  std::size_t phase = 0;                     // index in Schedule::phases
  std::vector<LoweredExchangeEpoch> epochs;  // one, or none without transfers
  ExchangeCost cost;
  bool operator==(const LoweredExchangePhase&) const = default;
};

// A kernel command with every tensor address resolved on its tile.
struct LoweredComputeCommand {
  OpId op;
  std::size_t phase = 0;
  TensorId output;
  std::uint32_t output_address = 0;
  std::vector<TensorId> inputs;
  std::vector<std::uint32_t> input_addresses;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  std::map<std::string, std::string> metadata;
  bool operator==(const LoweredComputeCommand&) const = default;
};

struct LoweredTileStep {
  // The tile's exchange program for one epoch of an exchange phase.
  struct Exchange {
    std::size_t phase = 0;
    std::size_t epoch = 0;
    std::vector<std::uint32_t> row;
    bool operator==(const Exchange&) const = default;
  };
  using Compute = LoweredComputeCommand;
  // The tile has no command in this compute phase.
  struct IdleCompute {
    OpId op;
    std::size_t phase = 0;
    bool operator==(const IdleCompute&) const = default;
  };

  std::variant<Exchange, Compute, IdleCompute> kind;
  bool operator==(const LoweredTileStep&) const = default;
};

struct LoweredTileProgram {
  std::uint16_t tile = 0;
  std::vector<LoweredTileStep> steps;
  bool operator==(const LoweredTileProgram&) const = default;
};

}  // namespace kez::compiler

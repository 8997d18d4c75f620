#pragma once

// The schedule's vocabulary: tensors, transfers, kernel commands, phases and
// the tensor regions that live in each tile's memory. Plain values only; the
// operations on a whole schedule live in schedule.hpp.

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kez::compiler {

// A tensor number; printed as the bare decimal number.
struct TensorId {
  std::size_t value = 0;
  friend auto operator<=>(const TensorId&, const TensorId&) = default;
};

// An operation number.
struct OpId {
  std::size_t value = 0;
  friend auto operator<=>(const OpId&, const OpId&) = default;
};

// One copy of a tensor region from one tile to another within an exchange phase.
struct Transfer {
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::uint16_t source_tile = 0;
  std::uint16_t destination_tile = 0;
  bool operator==(const Transfer&) const = default;
};

struct SpecializationKey {
  std::string operation;
  std::vector<std::size_t> shape;
  std::string role;
  std::uint32_t alignment = 0;
  std::uint8_t worker_count = 0;
  bool operator==(const SpecializationKey&) const = default;
};

// One kernel invocation on one tile.
struct KernelCommand {
  std::uint16_t tile = 0;
  std::vector<TensorId> inputs;
  TensorId output;
  std::vector<std::uint32_t> arguments;
  SpecializationKey specialization;
  std::map<std::string, std::string> metadata;
  bool operator==(const KernelCommand&) const = default;
};

// One step of a schedule: an exchange of tensor regions or a compute step.
struct Phase {
  struct Exchange {
    // Order matters: it decides how transfers are grouped.
    std::vector<Transfer> transfers;
    bool operator==(const Exchange&) const = default;
  };
  struct Compute {
    OpId op;
    std::vector<KernelCommand> commands;
    bool operator==(const Compute&) const = default;
  };

  std::variant<Exchange, Compute> kind;

  [[nodiscard]] const Exchange* exchange() const { return std::get_if<Exchange>(&kind); }
  [[nodiscard]] const Compute* compute() const { return std::get_if<Compute>(&kind); }
  Exchange* exchange() { return std::get_if<Exchange>(&kind); }
  Compute* compute() { return std::get_if<Compute>(&kind); }
  bool operator==(const Phase&) const = default;
};

// A tensor's permanent region, or a buffer that one exchange phase writes into.
struct AllocationKind {
  struct Home {
    bool operator==(const Home&) const = default;
  };
  struct ExchangeStaging {
    std::size_t phase = 0;
    bool operator==(const ExchangeStaging&) const = default;
  };

  std::variant<Home, ExchangeStaging> kind;

  [[nodiscard]] static AllocationKind home() { return AllocationKind{Home{}}; }
  [[nodiscard]] static AllocationKind staging(std::size_t phase) {
    return AllocationKind{ExchangeStaging{phase}};
  }
  [[nodiscard]] bool is_home() const { return std::holds_alternative<Home>(kind); }
  // The exchange phase a staging buffer belongs to; nothing for a home region.
  [[nodiscard]] std::optional<std::size_t> staging_phase() const {
    if (const auto* staging = std::get_if<ExchangeStaging>(&kind)) {
      return staging->phase;
    }
    return std::nullopt;
  }
  bool operator==(const AllocationKind&) const = default;
};

// Lifetime bound of a home region: it never ends.
inline constexpr std::size_t kUnboundedLifetime = std::numeric_limits<std::size_t>::max();

// One tensor region in one tile's memory. A region holds valid data at phase
// index i when live_from <= i < live_until.
struct Allocation {
  AllocationKind kind;
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::size_t live_from = 0;
  std::size_t live_until = 0;

  [[nodiscard]] bool live_at(std::size_t phase) const {
    return live_from <= phase && phase < live_until;
  }
  bool operator==(const Allocation&) const = default;
};

enum class Sharding : std::uint8_t { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

// Placement summary of one tensor; carried through, not read by the lowering.
struct Layout {
  TensorId tensor;
  std::vector<std::uint16_t> tiles;
  Sharding sharding = Sharding::Replicated;
  std::uint32_t alignment = 0;
  bool operator==(const Layout&) const = default;
};

}  // namespace kez::compiler

template <>
struct std::hash<kez::compiler::TensorId> {
  std::size_t operator()(const kez::compiler::TensorId& id) const noexcept {
    return std::hash<std::size_t>{}(id.value);
  }
};

template <>
struct fmt::formatter<kez::compiler::TensorId> : fmt::formatter<std::size_t> {
  auto format(const kez::compiler::TensorId& id, fmt::format_context& context) const {
    return fmt::formatter<std::size_t>::format(id.value, context);
  }
};

template <>
struct fmt::formatter<kez::compiler::OpId> : fmt::formatter<std::size_t> {
  auto format(const kez::compiler::OpId& id, fmt::format_context& context) const {
    return fmt::formatter<std::size_t>::format(id.value, context);
  }
};

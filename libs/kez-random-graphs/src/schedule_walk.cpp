// The compiler's documented checks in the order it makes them, and the
// addresses every transfer and addition resolves to.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "exchange_dependencies.hpp"
#include "meaning.hpp"

namespace kez::random_graphs::detail {
namespace {

using compiler::Allocation;
using compiler::Schedule;
using compiler::TensorId;

constexpr std::uint32_t kLargestCount = 4148;
// A later slot's rows are planned at the slot's start and then shifted by a
// delay of at most this many cycles.
constexpr std::uint32_t kLongestShift = 0x80000;
// Every row of a transfer ends at most count + 300 cycles after its slot
// starts (the route delay between two k910 tiles lies in -78..112).
constexpr std::uint32_t kLongestTail = 300;
constexpr std::uint32_t kReceiveWindow = 0x50000;
constexpr std::uint32_t kPlanBase = 0x58000;

ErrorPattern graph_error(const std::string& message) {
  return ErrorPattern::whole("invalid graph: " + message);
}
ErrorPattern memory_error(const std::string& message) {
  return ErrorPattern::whole("SRAM allocation failed: " + message);
}
ErrorPattern exchange_error(const std::string& message) {
  return ErrorPattern::whole("exchange lowering failed: " + message);
}
ErrorPattern address_error(std::uint32_t address) {
  return exchange_error(fmt::format("tile address {:#x} is not encodable", address));
}

class Allocations {
 public:
  explicit Allocations(const std::vector<Allocation>& allocations) {
    for (const auto& allocation : allocations) {
      by_key_[{allocation.tensor.value, allocation.tile}].push_back(&allocation);
    }
  }

  template <class Predicate>
  [[nodiscard]] const Allocation* first(TensorId tensor, std::uint16_t tile,
                                        Predicate predicate) const {
    const auto found = by_key_.find({tensor.value, tile});
    if (found == by_key_.end()) {
      return nullptr;
    }
    for (const auto* allocation : found->second) {
      if (predicate(*allocation)) {
        return allocation;
      }
    }
    return nullptr;
  }

  [[nodiscard]] const Allocation* home(TensorId tensor, std::uint16_t tile) const {
    return first(tensor, tile, [](const Allocation& a) { return a.kind.is_home(); });
  }
  [[nodiscard]] const Allocation* staging_of(TensorId tensor, std::uint16_t tile,
                                             std::size_t phase) const {
    return first(tensor, tile,
                 [&](const Allocation& a) { return a.kind.staging_phase() == phase; });
  }
  // A staging buffer of an earlier phase still live at `phase`.
  [[nodiscard]] const Allocation* earlier_staging(TensorId tensor, std::uint16_t tile,
                                                  std::size_t phase) const {
    return first(tensor, tile, [&](const Allocation& a) {
      const auto staged = a.kind.staging_phase();
      return staged && *staged < phase && a.live_from <= phase && phase < a.live_until;
    });
  }
  [[nodiscard]] bool held_before(TensorId tensor, std::uint16_t tile, std::size_t phase) const {
    return home(tensor, tile) != nullptr || earlier_staging(tensor, tile, phase) != nullptr;
  }

 private:
  std::map<std::pair<std::size_t, std::uint16_t>, std::vector<const Allocation*>> by_key_;
};

// Checks of a transfer list before any grouping.
bool transfers_valid(const std::vector<compiler::Transfer>& transfers, Verdicts& verdicts) {
  std::set<std::pair<std::uint16_t, std::size_t>> delivered;
  for (const auto& transfer : transfers) {
    if (transfer.source_tile == transfer.destination_tile || transfer.bytes == 0) {
      verdicts.fail(graph_error("invalid exchange transfer"));
      return false;
    }
    if (!delivered.insert({transfer.destination_tile, transfer.tensor.value}).second) {
      verdicts.fail(graph_error("multiple sends target one tensor region in an epoch"));
      return false;
    }
  }
  return true;
}

// The planner's checks of one transfer, or false after a certain error.
// Whether the compiler plans a transfer point to point or as part of a
// multicast depends on how it groups and orders them, which the graph does
// not fix: where the two answer differently, either is allowed.
bool plan_checks(const compiler::Transfer& transfer, std::uint32_t words,
                 std::uint64_t latest_offset, Verdicts& verdicts) {
  if (words > kLargestCount) {
    verdicts.fail(exchange_error(fmt::format("exchange count {} is outside 1..=4148", words)));
    return false;
  }
  if (transfer.source_tile >= kTiles) {
    verdicts.fail(
        exchange_error(fmt::format("logical tile {} is out of range", transfer.source_tile)));
    return false;
  }
  if (transfer.destination_tile >= kTiles) {
    verdicts.possible(
        exchange_error(fmt::format("logical tile {} is out of range", transfer.destination_tile)));
    verdicts.fail(exchange_error("invalid multicast receiver set"));
    return false;
  }
  // A transfer that the compiler puts into a later slot is shifted by at
  // most the length of every transfer before it in the phase.
  if (latest_offset > kLongestShift) {
    verdicts.possible(exchange_error("exchange schedule is not encodable: plan offset range"));
  }
  return true;
}

struct PhaseResult {
  ExchangeStep step;
  std::size_t longest_row_words = 0;  // 0 without a launch
};

bool walk_exchange(const Allocations& allocations, std::size_t p,
                   const std::vector<compiler::Transfer>& transfers, Verdicts& verdicts,
                   PhaseResult& result) {
  result.step.phase = p;
  if (!transfers_valid(transfers, verdicts)) {
    return false;
  }
  const auto order = dependency_order(transfers, [&](TensorId tensor, std::uint16_t tile) {
    return allocations.held_before(tensor, tile, p);
  });
  if (!order) {
    verdicts.fail(graph_error("exchange staging dependencies contain a cycle"));
    return false;
  }

  std::uint64_t latest_offset = 0;
  for (const std::size_t index : *order) {
    const auto& transfer = transfers[index];
    if (transfer.bytes % 4 != 0) {
      verdicts.fail(graph_error(
          fmt::format("tensor {} exchange size is not whole words", transfer.tensor.value)));
      return false;
    }
    const std::uint32_t words = transfer.bytes / 4;
    const bool held = allocations.held_before(transfer.tensor, transfer.source_tile, p);
    const Allocation* source =
        held ? allocations.earlier_staging(transfer.tensor, transfer.source_tile, p) : nullptr;
    if (held && source == nullptr) {
      source = allocations.home(transfer.tensor, transfer.source_tile);
    }
    if (source == nullptr) {
      source = allocations.staging_of(transfer.tensor, transfer.source_tile, p);
    }
    if (source == nullptr) {
      verdicts.fail(memory_error(fmt::format("missing source allocation for tensor {} on tile {}",
                                             transfer.tensor.value, transfer.source_tile)));
      return false;
    }
    const auto* staging = allocations.staging_of(transfer.tensor, transfer.destination_tile, p);
    if (staging == nullptr) {
      verdicts.fail(memory_error(fmt::format("missing staging allocation for tensor {} on tile {}",
                                             transfer.tensor.value, transfer.destination_tile)));
      return false;
    }
    if (!plan_checks(transfer, words, latest_offset, verdicts)) {
      return false;
    }
    if (source->address % 4 != 0 || (source->address >> 2) > 0x3FFFF) {
      verdicts.fail(address_error(source->address));
      return false;
    }
    if (staging->address < kReceiveWindow || staging->address % 4 != 0 ||
        ((staging->address - kReceiveWindow) >> 2) > 0x1FFF) {
      verdicts.fail(address_error(staging->address));
      return false;
    }
    latest_offset += words + kLongestTail + 1;
    result.step.moves.push_back(Move{transfer.tensor,
                                     transfer.source_tile,
                                     source->address,
                                     words,
                                     {{transfer.destination_tile, staging->address}},
                                     !held});
  }

  if (!transfers.empty()) {
    // A composed program: its sync, at most seven words per row a tile takes
    // part in, a padding delay and its return; tiles without a part get the
    // nine-word idle row. Counting transfers, not the compiler's groups,
    // bounds it from above.
    std::map<std::uint16_t, std::size_t> roles;
    for (const auto& transfer : transfers) {
      ++roles[transfer.source_tile];
      ++roles[transfer.destination_tile];
    }
    std::size_t most = 0;
    for (const auto& [tile, count] : roles) {
      most = std::max(most, count);
    }
    result.longest_row_words = std::max<std::size_t>(9, 3 + 7 * most);
  }
  return true;
}

std::uint32_t align(std::uint64_t value, std::uint64_t alignment) {
  return static_cast<std::uint32_t>((value + alignment - 1) / alignment * alignment);
}

void walk_compute(const Schedule& schedule, const Allocations& allocations,
                  std::vector<Step>& steps, Verdicts& verdicts) {
  // The lowering resolves addresses tile by tile, each tile in phase order.
  struct Placed {
    std::size_t phase;
    const compiler::KernelCommand* command;
  };
  std::vector<std::vector<Placed>> by_tile(schedule.tile_count);
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* compute = schedule.phases[p].compute()) {
      for (const auto& command : compute->commands) {
        if (command.tile < schedule.tile_count) {
          by_tile[command.tile].push_back(Placed{p, &command});
        }
      }
    }
  }
  std::map<std::size_t, std::vector<Add>> adds;
  for (std::uint16_t tile = 0; tile < schedule.tile_count; ++tile) {
    for (const auto& [phase, command] : by_tile[tile]) {
      const auto* output = allocations.home(command->output, tile);
      if (output == nullptr) {
        verdicts.fail(memory_error(fmt::format("missing home allocation for tensor {} on tile {}",
                                               command->output.value, tile)));
        return;
      }
      std::vector<std::uint32_t> inputs;
      for (const auto input : command->inputs) {
        const auto* staging = allocations.first(input, tile, [&](const Allocation& a) {
          return a.kind.staging_phase().has_value() && a.live_until == phase;
        });
        const auto* found = staging != nullptr ? staging : allocations.home(input, tile);
        if (found == nullptr) {
          verdicts.fail(memory_error(
              fmt::format("missing home allocation for tensor {} on tile {}", input.value, tile)));
          return;
        }
        inputs.push_back(found->address);
      }
      if (inputs.size() == 2) {
        adds[phase].push_back(Add{tile, output->address, inputs[0], inputs[1]});
      }
    }
  }
  for (auto& step : steps) {
    if (auto* compute = std::get_if<ComputeStep>(&step)) {
      compute->adds = std::move(adds[compute->phase]);
    }
  }
}

}  // namespace

ScheduleWalk walk_schedule(const Schedule& schedule, Verdicts& verdicts) {
  ScheduleWalk walk;
  const Allocations allocations(schedule.allocations);
  std::uint64_t plan_end = kPlanBase;
  std::size_t exchange_steps = 0;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const auto& phase = schedule.phases[p];
    if (const auto* exchange = phase.exchange()) {
      PhaseResult result;
      if (!walk_exchange(allocations, p, exchange->transfers, verdicts, result)) {
        return walk;
      }
      if (result.longest_row_words != 0) {
        plan_end = align(plan_end, 8) + 4 * result.longest_row_words;
        ++exchange_steps;
      }
      walk.steps.emplace_back(std::move(result.step));
    } else {
      walk.steps.emplace_back(ComputeStep{p, {}});
    }
  }
  walk_compute(schedule, allocations, walk.steps, verdicts);

  // Idle host program, worker area, completion word.
  const std::uint32_t workers = align(plan_end, 8) + 8;
  walk.runtime_end_bound = align(align(workers, 8) + 7 * 48, 64) + 4;

  std::vector<std::size_t> commands(schedule.tile_count, 0);
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.compute()) {
      for (const auto& command : compute->commands) {
        if (command.tile < schedule.tile_count) {
          ++commands[command.tile];
        }
      }
    }
  }
  const auto most = commands.empty() ? 0 : *std::max_element(commands.begin(), commands.end());
  walk.longest_program_steps = exchange_steps + most;
  return walk;
}

}  // namespace kez::random_graphs::detail

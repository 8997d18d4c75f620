// The compiler's documented checks in the order it makes them, and the
// addresses every transfer and addition resolves to.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "exchange_order.hpp"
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
// Every row of a group ends between count + 58 and count + 300 cycles after
// its slot starts (the route delay between two k910 tiles lies in -78..112).
constexpr std::uint32_t kShortestTail = 58;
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

// The rows one group gets, or nothing after a certain error.
bool plan_checks(const Group& group, std::uint32_t words, bool first_slot, std::uint32_t offset_low,
                 std::uint32_t offset_high, Verdicts& verdicts) {
  if (words > kLargestCount) {
    verdicts.fail(exchange_error(fmt::format("exchange count {} is outside 1..=4148", words)));
    return false;
  }
  const bool point = first_slot && group.destinations.size() == 1;
  if (point) {
    for (const auto tile : {group.source, group.destinations.front()}) {
      if (tile >= kTiles) {
        verdicts.fail(exchange_error(fmt::format("logical tile {} is out of range", tile)));
        return false;
      }
    }
    return true;
  }
  if (group.source >= kTiles) {
    verdicts.fail(exchange_error(fmt::format("logical tile {} is out of range", group.source)));
    return false;
  }
  if (std::any_of(group.destinations.begin(), group.destinations.end(),
                  [](std::uint16_t tile) { return tile >= kTiles; })) {
    verdicts.fail(exchange_error("invalid multicast receiver set"));
    return false;
  }
  if (offset_low > kLongestShift) {
    verdicts.fail(exchange_error("exchange schedule is not encodable: plan offset range"));
    return false;
  }
  if (offset_high > kLongestShift) {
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
  const auto groups = group_transfers(transfers);
  const auto colours = colour_groups(groups);
  const auto slots = order_slots(groups, colours, [&](TensorId tensor, std::uint16_t tile) {
    return allocations.held_before(tensor, tile, p);
  });
  if (!slots) {
    verdicts.fail(graph_error("exchange staging dependencies contain a cycle"));
    return false;
  }

  std::uint32_t offset_low = 0;
  std::uint32_t offset_high = 0;
  for (std::size_t k = 0; k < slots->size(); ++k) {
    std::uint32_t slot_words = 0;
    for (const auto g : (*slots)[k]) {
      const auto& group = groups[g];
      if (group.bytes % 4 != 0) {
        verdicts.fail(graph_error(
            fmt::format("tensor {} exchange size is not whole words", group.tensor.value)));
        return false;
      }
      const std::uint32_t words = group.bytes / 4;
      const bool held = allocations.held_before(group.tensor, group.source, p);
      const Allocation* source =
          held ? allocations.earlier_staging(group.tensor, group.source, p) : nullptr;
      if (held && source == nullptr) {
        source = allocations.home(group.tensor, group.source);
      }
      if (source == nullptr) {
        source = allocations.staging_of(group.tensor, group.source, p);
      }
      if (source == nullptr) {
        verdicts.fail(memory_error(fmt::format("missing source allocation for tensor {} on tile {}",
                                               group.tensor.value, group.source)));
        return false;
      }
      Move move{group.tensor, group.source, source->address, words, {}, !held};
      for (const auto tile : group.destinations) {
        const auto* staging = allocations.staging_of(group.tensor, tile, p);
        if (staging == nullptr) {
          verdicts.fail(memory_error(fmt::format(
              "missing staging allocation for tensor {} on tile {}", group.tensor.value, tile)));
          return false;
        }
        move.destinations.emplace_back(tile, staging->address);
      }
      if (!plan_checks(group, words, k == 0, offset_low, offset_high, verdicts)) {
        return false;
      }
      if (move.source_address % 4 != 0 || (move.source_address >> 2) > 0x3FFFF) {
        verdicts.fail(address_error(move.source_address));
        return false;
      }
      for (const auto& [tile, address] : move.destinations) {
        if (address < kReceiveWindow || address % 4 != 0 ||
            ((address - kReceiveWindow) >> 2) > 0x1FFF) {
          verdicts.fail(address_error(address));
          return false;
        }
      }
      slot_words = std::max(slot_words, words);
      result.step.moves.push_back(std::move(move));
    }
    // Every later slot starts one cycle after all rows before it ended.
    offset_low = offset_low + slot_words + kShortestTail + 1;
    offset_high = offset_high + slot_words + kLongestTail + 1;
  }

  if (!groups.empty()) {
    std::map<std::uint16_t, std::size_t> roles;
    for (const auto& group : groups) {
      ++roles[group.source];
      for (const auto tile : group.destinations) {
        ++roles[tile];
      }
    }
    std::size_t most = 0;
    for (const auto& [tile, count] : roles) {
      most = std::max(most, count);
    }
    // A composed program: its sync, at most seven words per row, a padding
    // delay and its return.
    // Tiles without a part get the nine-word idle row.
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

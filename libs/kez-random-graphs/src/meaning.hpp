#pragma once

// The meaning of a schedule as moves of words between tile addresses and
// additions of words on one tile, with the verdicts met on the way there.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kez/compiler/schedule.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/random_graphs/expectation.hpp"
#include "kez/runtime/executable_graph.hpp"
#include "kez/runtime/package_graph.hpp"

namespace kez::random_graphs::detail {

inline constexpr std::uint16_t kTiles = exchange::kK910TileCount;
inline constexpr std::string_view kCompletionName = runtime::kCompletionBinding;

struct Move {
  compiler::TensorId tensor;
  std::uint16_t source = 0;
  std::uint32_t source_address = 0;
  std::uint32_t words = 0;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> destinations;  // tile, address
  bool relay = false;  // the source forwards what this phase delivers to it
};

struct ExchangeStep {
  std::size_t phase = 0;
  std::vector<Move> moves;
};

struct Add {
  std::uint16_t tile = 0;
  std::uint32_t output = 0;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
};

struct ComputeStep {
  std::size_t phase = 0;
  std::vector<Add> adds;  // tiles ascending, each tile's commands in order
};

using Step = std::variant<ExchangeStep, ComputeStep>;

// Errors collected in the order the stack checks; the first certain one ends
// the walk.
struct Verdicts {
  std::vector<ErrorPattern> errors;
  bool certain = false;
  // What the graph leaves open (a generator fault: the answer is unknown).
  std::vector<std::string> unknowns;

  void possible(ErrorPattern error) { errors.push_back(std::move(error)); }
  void fail(ErrorPattern error) {
    errors.push_back(std::move(error));
    certain = true;
  }
};

struct ScheduleWalk {
  std::vector<Step> steps;  // in phase order
  // An upper bound of the end of every tile's runtime data region.
  std::uint32_t runtime_end_bound = 0;
  // Exchange and compute steps of the longest tile program.
  std::size_t longest_program_steps = 0;
};

// The compiler's checks and the moves and additions of a schedule that
// passes them.
[[nodiscard]] ScheduleWalk walk_schedule(const compiler::Schedule& schedule, Verdicts& verdicts);

// One tile's memory as far as the graph fixes it: the allocation ranges as
// loaded, and whatever the run writes elsewhere.
class TileMemory {
 public:
  void add_range(std::uint32_t start, const std::vector<std::uint8_t>& bytes) {
    ranges_[start] = std::vector<std::int16_t>(bytes.begin(), bytes.end());
  }
  [[nodiscard]] std::optional<std::uint32_t> load(std::uint32_t address) const;
  // The words of `bytes` bytes from `address` (a last partial word whole),
  // or the address of the first word the graph does not fix.
  [[nodiscard]] tl::expected<std::vector<std::uint32_t>, std::uint32_t> load_words(
      std::uint64_t address, std::uint64_t bytes) const;
  void store(std::uint32_t address, std::optional<std::uint32_t> word);

 private:
  [[nodiscard]] std::optional<std::uint8_t> byte(std::uint32_t address) const;
  // Bytes of the loaded ranges; -1 once a byte no longer has a known value.
  std::map<std::uint32_t, std::vector<std::int16_t>> ranges_;
  std::map<std::uint32_t, std::optional<std::uint8_t>> elsewhere_;
};

// Memory of every logical tile before the run.
using Memory = std::vector<TileMemory>;

// The packaging checks that follow the lowering, and the memory the
// packaged graph loads.
[[nodiscard]] Memory walk_package(const runtime::ExecutableGraph& graph, const ScheduleWalk& walk,
                                  Verdicts& verdicts);

// The packaging's checks of the host layout (host_walk.cpp).
void check_host_layout(const runtime::ExecutableGraph& graph, Verdicts& verdicts);

// The host exchange on tile memory (host_walk.cpp): the physical tiles that
// take part in a host phase (targets and their xreq tiles), their scratch
// made unknown, host inputs written at their slices, host outputs read.
[[nodiscard]] std::set<std::uint16_t> host_phase_tiles(const runtime::ExecutableGraph& graph);
// A bound on the bytes the host plans add to one tile's static runtime.
[[nodiscard]] std::uint64_t host_plan_bytes_bound(const runtime::ExecutableGraph& graph);
void forget_host_scratch(Memory& memory, const std::set<std::uint16_t>& physical_tiles);
void write_host_inputs(const runtime::ExecutableGraph& graph, Memory& memory, Verdicts& verdicts);
[[nodiscard]] std::map<std::string, std::vector<std::uint32_t>> read_host_outputs(
    const runtime::ExecutableGraph& graph, const Memory& memory, Verdicts& verdicts);

// What a run leaves: every output's words, "runtime-completion" included,
// and every host output's words in the host pages.
struct Evaluated {
  std::map<std::string, std::vector<std::uint32_t>> outputs;
  std::map<std::string, std::vector<std::uint32_t>> host_outputs;
};

// The outputs after the host inputs, the steps and the host outputs ran;
// reasons a word cannot be known go to the verdicts' unknowns.
[[nodiscard]] Evaluated evaluate(const runtime::ExecutableGraph& graph, const ScheduleWalk& walk,
                                 Memory memory, Verdicts& verdicts);

}  // namespace kez::random_graphs::detail

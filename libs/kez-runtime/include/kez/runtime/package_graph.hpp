#pragma once

// The packaging pipeline: an executable graph and the compiled kernel objects
// in, a validated loadable Application out. All tiles share one memory map:
// the linked support image at 0x4C010, the tile's generated program after it,
// and from 0x58000 the packed exchange plans, the tile's host plans, the
// worker synchronisation area and the completion word.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kez/compiler/lowered.hpp"
#include "kez/package/application.hpp"
#include "kez/runtime/error.hpp"
#include "kez/runtime/executable_graph.hpp"
#include "kez/runtime/package_segments.hpp"

namespace kez::runtime {

using package::kSupportImageBase;
// The longest generated program must end at or below this address.
inline constexpr std::uint32_t kExecutableSpanEnd = 0x50000;
// Exchange plan slots start 8-aligned from the plan region base.
inline constexpr std::uint32_t kExchangePlanAlignment = 8;
// The worker synchronisation area: 7 contexts of 48 bytes, 8-aligned.
inline constexpr std::uint32_t kWorkerAreaAlignment = 8;
inline constexpr std::uint32_t kWorkerAreaBytes = 7 * 48;
inline constexpr std::uint32_t kCompletionAlignment = 64;
inline constexpr std::uint32_t kCompletionWordBytes = 4;
inline constexpr std::string_view kEntrySymbol = "kez_stack_static_start";
// The output binding of the completion tile's completion word.
inline constexpr std::string_view kCompletionBinding = "runtime-completion";
inline constexpr std::string_view kGraphEntryPointName = "graph";

// The memory-map facts of a packaged graph, the same on every tile unless
// stated otherwise.
struct PackageLayout {
  std::uint32_t image_base = kSupportImageBase;
  std::uint32_t image_bytes = 0;
  std::uint32_t program_base = 0;
  std::uint32_t program_end = 0;              // end of the longest generated program
  std::vector<std::uint32_t> plan_addresses;  // one slot per exchange launch
  std::uint32_t plan_end = 0;
  std::size_t exchange_launches = 0;
  std::uint16_t completion_logical_tile = 0;
  std::uint32_t completion_physical_tile = 0;
  std::uint32_t completion_address = 0;  // on the completion tile
  bool operator==(const PackageLayout&) const = default;
};

struct PackagedGraph {
  package::Application application;
  PackageLayout layout;
  bool operator==(const PackagedGraph&) const = default;
};

// The graph packaged for the k910 board; `objects` are the kernel ELF
// objects in link order (static runtime first).
[[nodiscard]] tl::expected<package::Application, Error> package_graph(
    const ExecutableGraph& graph, const std::vector<std::vector<std::uint8_t>>& objects);

// package_graph with the memory-map facts it settled on; `lowered`
// replaces the lowering of the schedule when given.
[[nodiscard]] tl::expected<PackagedGraph, Error> package_graph_with_layout(
    const ExecutableGraph& graph, const std::vector<std::vector<std::uint8_t>>& objects,
    std::optional<std::vector<compiler::LoweredTileProgram>> lowered = std::nullopt);

// The body of package_graph, one pass per step. `lowered` replaces the lowering of the
// schedule when given; `cycle_samples` is empty or holds each tile's cycle
// sample addresses in program order; `aggregate_samples` selects one
// aggregate sample pair per tile.
[[nodiscard]] tl::expected<PackagedGraph, Error> package_graph_impl(
    const ExecutableGraph& graph, const std::vector<std::vector<std::uint8_t>>& objects,
    std::optional<std::vector<compiler::LoweredTileProgram>> lowered,
    std::span<const std::vector<std::uint32_t>> cycle_samples, bool aggregate_samples);

}  // namespace kez::runtime

// The packaging pipeline: lowering, plan packing, host layout, linking, code
// generation and per-tile assembly of the tile images.

#include "kez/runtime/package_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <variant>

#include "kez/base/checked.hpp"
#include "kez/base/hex.hpp"
#include "kez/base/log.hpp"
#include "kez/elf/link.hpp"
#include "kez/exchange/host_packets.hpp"
#include "kez/exchange/topology.hpp"
#include "kez/runtime/plan_bytes.hpp"
#include "kez/runtime/static_codegen.hpp"
#include "kez/runtime/static_host_layout.hpp"
#include "package_segments.hpp"

namespace kez::runtime {
namespace {

constexpr kez::log::Target runtime_log{"kez_runtime"};

// Patch sites, in patching order.
constexpr std::array<std::string_view, 4> kPatchSymbols = {
    "kez_stack_static_program_address", "kez_stack_static_worker_sync_context_base",
    "kez_stack_static_worker_base", "kez_stack_static_completion_address"};

using ExchangeRows = std::vector<const std::vector<std::uint32_t>*>;

template <class E>
tl::unexpected<Error> fail(const E& error) {
  return tl::unexpected(error_from(error));
}

tl::unexpected<Error> fail_with(std::string message) {
  return tl::unexpected(make_error(std::move(message)));
}

ExchangeRows exchange_rows(const compiler::LoweredTileProgram& program) {
  ExchangeRows rows;
  for (const auto& step : program.steps) {
    if (const auto* exchange = std::get_if<compiler::LoweredTileStep::Exchange>(&step.kind)) {
      rows.push_back(&exchange->row);
    }
  }
  return rows;
}

// Steps 4 and 5: every tile's exchange rows and the slot size of each launch.
tl::expected<std::vector<std::size_t>, Error> exchange_plan_sizes(
    const std::vector<ExchangeRows>& rows) {
  const std::size_t launches = rows.empty() ? 0 : rows.front().size();
  for (const auto& tile_rows : rows) {
    if (tile_rows.size() != launches) {
      return fail_with("per-tile programs disagree on exchange launch count");
    }
  }
  std::vector<std::size_t> sizes(launches, 0);
  for (const auto& tile_rows : rows) {
    for (std::size_t k = 0; k < launches; ++k) {
      sizes[k] = std::max(sizes[k], tile_rows[k]->size());
    }
  }
  for (auto& size : sizes) {
    const auto bytes = base::checked_mul<std::size_t>(size, 4);
    if (!bytes) {
      return fail_with("exchange plan size overflow");
    }
    size = *bytes;
  }
  return sizes;
}

void log_host_transfer(std::size_t index, const StaticHostTransfer& transfer,
                       const exchange::HostHierarchy& hierarchy) {
  if (!runtime_log.enabled(kez::log::Level::Debug)) {
    return;
  }
  kez::log::Fields fields{{"index", index},
                          {"direction", host_direction_name(transfer.direction)},
                          {"physical_tile", transfer.physical_tile},
                          {"xreq_physical_tile", hierarchy.xreq_physical_tile},
                          {"tile_address", kez::log::Hex{transfer.tile_address}},
                          {"host_offset", kez::log::Hex{transfer.host_offset}},
                          {"bytes", transfer.bytes}};
  if (transfer.copy_destination) {
    fields.push_back({"copy_destination", kez::log::Hex{*transfer.copy_destination}});
  }
  runtime_log.debug("planned static host transfer", fields);
}

std::vector<std::string> retained_symbols(
    const std::vector<compiler::LoweredTileProgram>& programs) {
  std::vector<std::string> symbols = {"kez_stack_static_worker_barrier",
                                      "kez_stack_static_complete", "kez_stack_static_host_run",
                                      "kez_stack_static_repeat_call"};
  for (const auto& program : programs) {
    for (const auto& step : program.steps) {
      if (const auto* command = std::get_if<compiler::LoweredComputeCommand>(&step.kind)) {
        symbols.push_back(fmt::format("kez_stack_{}", command->specialization.operation));
      }
    }
  }
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  return symbols;
}

HostCode host_code(std::uint16_t physical_tile, const StaticHostLayout& layout,
                   const TileHostPlans& plans) {
  HostCode code;
  code.run_state = plans.run_state;
  const auto phase = [&](std::size_t position, const StaticHostTransfer& transfer) {
    return HostPhaseCall{plans.addresses[position], plans.run_tables[position],
                         host_phase_is_active(physical_tile, transfer)};
  };
  for (std::size_t k = 0; k < layout.inputs.size(); ++k) {
    code.inputs.push_back(phase(k, layout.inputs[k]));
  }
  for (std::size_t j = 0; j < layout.outputs.size(); ++j) {
    code.outputs.push_back(phase(layout.inputs.size() + j, layout.outputs[j]));
  }
  return code;
}

// Step 21: the physical tile of the first output slice, else of the first
// program.
tl::expected<std::uint32_t, Error> completion_physical_tile(
    const ExecutableGraph& graph, const std::vector<std::uint16_t>& physical) {
  for (const auto& output : graph.outputs) {
    if (!output.slices.empty()) {
      return output.slices.front().tile;
    }
  }
  if (physical.empty()) {
    return fail_with("static graph has no tile for diagnostic completion");
  }
  return physical.front();
}

}  // namespace

tl::expected<package::Application, Error> package_graph(
    const ExecutableGraph& graph, const std::vector<std::vector<std::uint8_t>>& objects) {
  auto packaged = package_graph_impl(graph, objects, std::nullopt, {}, false);
  if (!packaged) {
    return tl::unexpected(packaged.error());
  }
  return std::move(packaged->application);
}

tl::expected<PackagedGraph, Error> package_graph_impl(
    const ExecutableGraph& graph, const std::vector<std::vector<std::uint8_t>>& objects,
    std::optional<std::vector<compiler::LoweredTileProgram>> lowered,
    std::span<const std::vector<std::uint32_t>> cycle_samples, bool aggregate_samples) {
  const auto& schedule = graph.schedule;

  // 1-3: the board and the per-tile step lists.
  const auto topology = exchange::Topology::k910();
  if (schedule.tile_count != topology.tile_count()) {
    return fail_with("the direct K910 runtime requires a schedule for every discovered tile");
  }
  if (!lowered) {
    auto programs = schedule.lower_tile_programs(topology);
    if (!programs) {
      return fail(programs.error());
    }
    lowered = std::move(*programs);
  }
  const auto& programs = *lowered;
  if (!cycle_samples.empty() && cycle_samples.size() != programs.size()) {
    return fail_with("cycle sample address lists differ from tile count");
  }

  // 4-7: one packed plan slot per exchange launch.
  std::vector<ExchangeRows> rows;
  rows.reserve(programs.size());
  for (const auto& program : programs) {
    rows.push_back(exchange_rows(program));
  }
  const auto plan_sizes = exchange_plan_sizes(rows);
  if (!plan_sizes) {
    return tl::unexpected(plan_sizes.error());
  }
  auto plans = packed_addresses(kPlanRegionBase, *plan_sizes, kExchangePlanAlignment);
  if (!plans) {
    return tl::unexpected(plans.error());
  }
  const auto plan_end = plans->end;
  runtime_log.debug("packed device exchange plans", {{"plan_end", kez::log::Hex{plan_end}}});

  // 8-11: the host exchange, laid out once and planned per tile.
  const auto host_layout = build_static_host_layout(graph);
  if (!host_layout) {
    return tl::unexpected(host_layout.error());
  }
  std::vector<StaticHostTransfer> transfers = host_layout->inputs;
  transfers.insert(transfers.end(), host_layout->outputs.begin(), host_layout->outputs.end());
  for (std::size_t index = 0; index < transfers.size(); ++index) {
    const auto hierarchy = exchange::host_hierarchy(transfers[index].physical_tile);
    if (!hierarchy) {
      return fail(hierarchy.error());
    }
    log_host_transfer(index, transfers[index], *hierarchy);
  }
  std::vector<std::uint16_t> physical;
  physical.reserve(programs.size());
  for (const auto& program : programs) {
    const auto tile = topology.physical(program.tile);
    if (!tile) {
      return fail(tile.error());
    }
    physical.push_back(*tile);
  }
  std::vector<TileHostPlans> host_plans;
  host_plans.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    auto tile_plans =
        layout_tile_host_plans(physical[i], plan_end, transfers, host_layout->inputs.size());
    if (!tile_plans) {
      return tl::unexpected(tile_plans.error());
    }
    host_plans.push_back(std::move(*tile_plans));
  }
  std::uint32_t minimum_end = plan_end;
  std::uint32_t maximum_end = plan_end;
  if (!host_plans.empty()) {
    const auto [low, high] = std::minmax_element(
        host_plans.begin(), host_plans.end(),
        [](const TileHostPlans& a, const TileHostPlans& b) { return a.end < b.end; });
    minimum_end = low->end;
    maximum_end = high->end;
  }
  runtime_log.debug("packed host exchange plans", {{"minimum_end", kez::log::Hex{minimum_end}},
                                                   {"maximum_end", kez::log::Hex{maximum_end}}});

  // 12: worker area and completion word after each tile's host plans.
  std::vector<std::uint32_t> worker_bases;
  std::vector<std::uint32_t> completion_addresses;
  for (const auto& tile_plans : host_plans) {
    const auto worker = base::align_up<std::uint32_t>(tile_plans.end, kWorkerAreaAlignment);
    const auto worker_end =
        worker ? base::checked_add<std::uint32_t>(*worker, kWorkerAreaBytes) : std::nullopt;
    const auto completion = worker_end
                                ? base::align_up<std::uint32_t>(*worker_end, kCompletionAlignment)
                                : std::nullopt;
    if (!completion) {
      return fail_with("static runtime address overflow");
    }
    worker_bases.push_back(*worker);
    completion_addresses.push_back(*completion);
  }

  // 13-15: one support image for every tile.
  elf::LinkOptions options;
  options.image_base = kSupportImageBase;
  options.entry_symbol = std::string(kEntrySymbol);
  options.retained_symbols = retained_symbols(programs);
  auto image = elf::link(objects, options);
  if (!image) {
    return fail(image.error());
  }
  const auto image_bytes = base::checked_narrow<std::uint32_t>(image->bytes.size());
  const auto image_end =
      image_bytes ? base::checked_add<std::uint32_t>(image->base, *image_bytes) : std::nullopt;
  const auto program_base = image_end ? base::align_up<std::uint32_t>(*image_end, 8) : std::nullopt;
  if (!program_base) {
    return fail_with("linked image address overflow");
  }

  // 16-17: one generated program per tile.
  std::vector<std::vector<std::uint8_t>> generated;
  generated.reserve(programs.size());
  std::uint32_t program_end = *program_base;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const auto code = host_code(physical[i], *host_layout, host_plans[i]);
    const std::span<const std::uint32_t> samples =
        cycle_samples.empty() ? std::span<const std::uint32_t>{} : cycle_samples[i];
    auto bytes = static_codegen::emit(programs[i], image->symbols, plans->addresses, code, samples,
                                      aggregate_samples);
    if (!bytes) {
      return tl::unexpected(bytes.error());
    }
    const auto length = base::checked_narrow<std::uint32_t>(bytes->size());
    const auto end =
        length ? base::checked_add<std::uint32_t>(*program_base, *length) : std::nullopt;
    if (!end) {
      return fail_with("generated tile program address overflow");
    }
    program_end = std::max(program_end, *end);
    generated.push_back(std::move(*bytes));
  }
  if (program_end > kExecutableSpanEnd) {
    return fail_with(
        fmt::format("generated tile program {}..{} exceeds the executable span ending at 0x50000",
                    base::hex(*program_base), base::hex(program_end)));
  }

  // 18: no tensor may overlap the support image, the longest program or the
  // tile's runtime data region.
  for (const auto& allocation : schedule.allocations) {
    const auto end = base::checked_add(allocation.address, allocation.size);
    if (!end) {
      return fail_with("allocation address overflow");
    }
    if (allocation.tile >= completion_addresses.size()) {
      return fail_with(fmt::format("allocation of tensor {} names tile {} outside the schedule",
                                   allocation.tensor, allocation.tile));
    }
    const auto runtime_end = base::checked_add<std::uint32_t>(completion_addresses[allocation.tile],
                                                              kCompletionWordBytes);
    if (!runtime_end) {
      return fail_with("static runtime address overflow");
    }
    if (ranges_overlap(allocation.address, *end, kSupportImageBase, *image_end) ||
        ranges_overlap(allocation.address, *end, *program_base, program_end) ||
        ranges_overlap(allocation.address, *end, kPlanRegionBase, *runtime_end)) {
      return fail_with(
          fmt::format("static runtime 0x58000..{} overlaps tensor {} on tile {} at {}..{}",
                      base::hex(*runtime_end), allocation.tensor, allocation.tile,
                      base::hex(allocation.address), base::hex(*end)));
    }
  }

  // 19: patch sites as offsets into the image.
  std::array<std::size_t, kPatchSymbols.size()> patch_sites{};
  for (std::size_t s = 0; s < kPatchSymbols.size(); ++s) {
    const auto address = static_codegen::symbol(image->symbols, kPatchSymbols[s]);
    if (!address) {
      return tl::unexpected(address.error());
    }
    if (*address < image->base) {
      return fail_with(fmt::format("{} precedes the linked image", kPatchSymbols[s]));
    }
    patch_sites[s] = *address - image->base;
  }

  // 20-21: initial contents and the tile whose completion word is reported.
  const auto initial = initial_map(graph);
  const auto completion_tile = completion_physical_tile(graph, physical);
  if (!completion_tile) {
    return tl::unexpected(completion_tile.error());
  }
  const auto completion_position = std::find(physical.begin(), physical.end(), *completion_tile);
  if (completion_position == physical.end()) {
    return fail_with("diagnostic completion tile is outside the schedule");
  }
  const auto completion_index = static_cast<std::size_t>(completion_position - physical.begin());

  // 22: every tile's image.
  auto ranges = detail::allocation_ranges_by_tile(graph, programs.size());
  if (!ranges) {
    return tl::unexpected(ranges.error());
  }
  package::Application application;
  application.tiles.reserve(programs.size());
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const auto logical = programs[i].tile;
    std::vector<std::uint8_t> support = image->bytes;
    const std::array<std::uint32_t, kPatchSymbols.size()> values = {
        *program_base, static_cast<std::uint32_t>(logical) * 8U, worker_bases[i],
        completion_addresses[i]};
    for (std::size_t s = 0; s < kPatchSymbols.size(); ++s) {
      if (auto patched = patch_setzi_immediate(support, patch_sites[s], values[s]); !patched) {
        return tl::unexpected(patched.error());
      }
    }

    std::vector<package::Segment> segments;
    const auto program_length = static_cast<std::uint32_t>(generated[i].size());
    segments.push_back({application.add_blob(std::move(support)), 0, kSupportImageBase,
                        *image_bytes, *image_bytes, kCodeSegmentFlags});
    segments.push_back({application.add_blob(std::move(generated[i])), 0, *program_base,
                        program_length, program_length, kCodeSegmentFlags});

    if (host_plans[i].end < kPlanRegionBase) {
      return fail_with("static host plans end below the plan region");
    }
    std::vector<std::uint8_t> region(host_plans[i].end - kPlanRegionBase, 0);
    for (std::size_t k = 0; k < rows[i].size(); ++k) {
      if (auto written = write_plan_bytes(region, plans->addresses[k], words_to_bytes(*rows[i][k]));
          !written) {
        return tl::unexpected(written.error());
      }
    }
    const StaticHostPacketLayout packet_layout{
        transfers, host_plans[i].addresses, host_plans[i].packet_copies, host_plans[i].run_tables};
    if (auto written = write_static_host_plans(physical[i], packet_layout, region); !written) {
      return tl::unexpected(written.error());
    }
    if (!region.empty()) {
      const auto region_length = base::checked_narrow<std::uint32_t>(region.size());
      if (!region_length) {
        return fail_with(kIntegerConversionMessage);
      }
      segments.push_back({application.add_blob(std::move(region)), 0, kPlanRegionBase,
                          *region_length, *region_length, kCodeSegmentFlags});
    }

    if (auto appended = detail::append_tile_segments(application, segments, std::move((*ranges)[i]),
                                                     initial, logical);
        !appended) {
      return tl::unexpected(appended.error());
    }
    application.tiles.push_back(package::TileImage{physical[i], kSupportImageBase, 0,
                                                   completion_addresses[i], std::move(segments)});
  }

  // 23-25: order, bindings, protocol, entry point and validation.
  std::sort(application.tiles.begin(), application.tiles.end(),
            [](const package::TileImage& a, const package::TileImage& b) {
              return a.physical_tile < b.physical_tile;
            });
  application.inputs = graph.host_inputs;
  application.outputs = graph.outputs;
  application.outputs.insert(application.outputs.end(), graph.host_outputs.begin(),
                             graph.host_outputs.end());
  application.outputs.push_back(
      package::Binding{std::string(kCompletionBindingName),
                       "u32",
                       {1},
                       {package::RegionSlice{0, kCompletionWordBytes, *completion_tile,
                                             completion_addresses[completion_index]}}});
  application.entry_points.push_back(package::EntryPoint{std::string(kGraphEntryPointName), 0, 1});
  application.host_exchange = host_layout->protocol;
  if (auto valid = application.validate(); !valid) {
    return fail(valid.error());
  }

  runtime_log.info("packaged static executable graph",
                   {{"tiles", application.tiles.size()},
                    {"exchange_launches", plan_sizes->size()},
                    {"host_inputs", graph.host_inputs.size()},
                    {"host_outputs", graph.host_outputs.size()},
                    {"max_program_bytes", program_end - *program_base},
                    {"program_base", kez::log::Hex{*program_base}}});

  PackageLayout layout;
  layout.image_base = image->base;
  layout.image_bytes = *image_bytes;
  layout.program_base = *program_base;
  layout.program_end = program_end;
  layout.plan_addresses = std::move(plans->addresses);
  layout.plan_end = plan_end;
  layout.exchange_launches = plan_sizes->size();
  layout.completion_logical_tile = programs[completion_index].tile;
  layout.completion_physical_tile = *completion_tile;
  layout.completion_address = completion_addresses[completion_index];
  return PackagedGraph{std::move(application), std::move(layout)};
}

}  // namespace kez::runtime

// The packaging pipeline: lowering, plan packing, host layout, linking, code
// generation and per-tile assembly of the tile images.

#include "kez/runtime/package_graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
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

// The packaging passes send their debug and info lines to this target, and log_host_transfer
// checks its Debug level before it does any lookup.
constexpr kez::log::Target runtime_log{"kez_runtime"};

// Patch sites, in patching order.
constexpr std::array<std::string_view, 4> kPatchSymbols = {
    "kez_stack_static_program_address", "kez_stack_static_worker_sync_context_base",
    "kez_stack_static_worker_base", "kez_stack_static_completion_address"};

using ExchangeRows = std::vector<const std::vector<std::uint32_t>*>;

// Turns an error from a lower layer into this runtime's Error through error_from, so a pass can
// return a failed lookup, link or validation directly.
template <class E>
tl::unexpected<Error> fail(const E& error) {
  return tl::unexpected(error_from(error));
}

// Builds an Error of the given kind with its message, for failures found by the packaging code
// itself.
tl::unexpected<Error> fail_with(Error::Kind kind, std::string message) {
  return tl::unexpected(make_error(kind, std::move(message)));
}

// Keeps pointers to the rows of the Exchange steps in step order, so entry k is the tile's k-th
// exchange launch; the pointers stay valid only while program.steps is left unchanged.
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
  // The first tile sets the launch count; with no tiles the count is zero and the result is an
  // empty list.
  const std::size_t launches = rows.empty() ? 0 : rows.front().size();
  // Slot k is shared by every tile, so all tiles must have the same number of exchange launches
  // for the k-th rows to line up.
  for (const auto& tile_rows : rows) {
    if (tile_rows.size() != launches) {
      return fail_with(Error::CodeGeneration{},
                       "per-tile programs disagree on exchange launch count");
    }
  }
  // Each slot gets the largest row any tile has for that launch; for example, rows of 3 and 5
  // words for launch k give slot k 5 words.
  std::vector<std::size_t> sizes(launches, 0);
  for (const auto& tile_rows : rows) {
    for (std::size_t k = 0; k < launches; ++k) {
      sizes[k] = std::max(sizes[k], tile_rows[k]->size());
    }
  }
  for (auto& size : sizes) {
    // Rows hold 32-bit words, so 5 words become 20 bytes; an overflowing product fails the whole
    // packing.
    const auto bytes = base::checked_mul<std::size_t>(size, 4);
    if (!bytes) {
      return fail_with(Error::Layout{}, "exchange plan size overflow");
    }
    size = *bytes;
  }
  return sizes;
}

// The layout has planned every transfer, which validated its physical tile,
// so the hierarchy is looked up only for the log line.
tl::expected<void, Error> log_host_transfer(std::size_t index, const StaticHostTransfer& transfer) {
  // With Debug logging off, the hierarchy is not looked up and the call always succeeds.
  if (!runtime_log.enabled(kez::log::Level::Debug)) {
    return {};
  }
  const auto hierarchy = exchange::host_hierarchy(transfer.physical_tile);
  if (!hierarchy) {
    return fail(hierarchy.error());
  }
  kez::log::Fields fields{{"index", index},
                          {"direction", host_direction_name(transfer.direction)},
                          {"physical_tile", transfer.physical_tile},
                          {"xreq_physical_tile", hierarchy->xreq_physical_tile},
                          {"tile_address", kez::log::Hex{transfer.tile_address}},
                          {"host_offset", kez::log::Hex{transfer.host_offset}},
                          {"bytes", transfer.bytes}};
  // The copy destination is optional and is logged only when the transfer has one.
  if (transfer.copy_destination) {
    fields.push_back({"copy_destination", kez::log::Hex{*transfer.copy_destination}});
  }
  runtime_log.debug("planned static host transfer", fields);
  return {};
}

// The four runtime routines are always kept, plus one kez_stack_ routine for each compute
// operation used on any tile; the list is sorted and deduplicated, so an operation used on many
// tiles is listed once.
std::vector<std::string> retained_symbols(
    const std::vector<compiler::LoweredTileProgram>& programs) {
  std::vector<std::string> symbols = {"kez_stack_static_worker_barrier",
                                      "kez_stack_static_complete", "kez_stack_static_host_run",
                                      "kez_stack_static_repeat_call"};
  for (const auto& program : programs) {
    for (const auto& step : program.steps) {
      if (const auto* command = std::get_if<compiler::LoweredComputeCommand>(&step.kind)) {
        // For example, an operation named add is kept as kez_stack_add.
        symbols.push_back(fmt::format("kez_stack_{}", command->specialization.operation));
      }
    }
  }
  std::sort(symbols.begin(), symbols.end());
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  return symbols;
}

// Builds one phase call for each host transfer, inputs first and then outputs, so output j uses
// position inputs.size() + j in the tile's plan addresses and run tables; with 3 inputs, output 1
// uses position 4.
HostCode host_code(std::uint16_t physical_tile, const StaticHostLayout& layout,
                   const TileHostPlans& plans) {
  HostCode code;
  code.run_state = plans.run_state;
  const auto phase = [&](std::size_t position, const StaticHostTransfer& transfer) {
    // The active flag comes from the transfer and this tile's physical number, so every tile gets
    // an entry for every transfer, whether or not it takes part.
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
  // Outputs with no slices are skipped; the first slice of the first output that has any decides
  // the tile.
  for (const auto& output : graph.outputs) {
    if (!output.slices.empty()) {
      return output.slices.front().tile;
    }
  }
  // If no output has a slice, the first physical tile is used, and with no programs there is no
  // tile to choose.
  if (physical.empty()) {
    return fail_with(Error::Input{}, "static graph has no tile for diagnostic completion");
  }
  return physical.front();
}

// What the passes hand on to one another, filled in pass order; everything
// shared by all tiles is computed once, everything per tile is indexed like
// the programs (logical order).
struct Packaging {
  // graph and objects are kept by reference and cycle_samples as a span, so their owners must
  // outlive this object, as they do in package_graph_impl.
  Packaging(const ExecutableGraph& graph_in,
            const std::vector<std::vector<std::uint8_t>>& objects_in,
            std::optional<std::vector<compiler::LoweredTileProgram>> lowered_in,
            std::span<const std::vector<std::uint32_t>> cycle_samples_in, bool aggregate_in)
      : graph(graph_in),
        objects(objects_in),
        lowered(std::move(lowered_in)),
        cycle_samples(cycle_samples_in),
        aggregate_samples(aggregate_in) {}

  const ExecutableGraph& graph;
  const std::vector<std::vector<std::uint8_t>>& objects;
  // When pre-lowered programs are given, lower_programs moves them into programs instead of
  // lowering the schedule.
  std::optional<std::vector<compiler::LoweredTileProgram>> lowered;
  // Either empty or one address list per program, as checked by lower_programs.
  std::span<const std::vector<std::uint32_t>> cycle_samples;
  bool aggregate_samples = false;

  exchange::Topology topology = exchange::Topology::k910();
  std::vector<compiler::LoweredTileProgram> programs;
  // Per program, pointers into that program's steps, produced by pack_exchange_plans.
  std::vector<ExchangeRows> rows;
  // Byte size of each launch's shared slot, indexed by launch.
  std::vector<std::size_t> plan_sizes;
  // Slot addresses, packed from kPlanRegionBase, that are the same on every tile; end is where
  // each tile's host plans begin.
  PackedAddresses plans;
  StaticHostLayout host_layout;
  std::vector<StaticHostTransfer> transfers;  // inputs, then outputs
  // Physical tile of each program, at the same index as programs.
  std::vector<std::uint16_t> physical;
  std::vector<TileHostPlans> host_plans;
  // Per program, worker area bases and completion word addresses placed after that tile's host
  // plans.
  std::vector<std::uint32_t> worker_bases;
  std::vector<std::uint32_t> completion_addresses;
  elf::LinkedImage image;
  // image_end is the image base plus image_bytes; program_base is image_end rounded up to 8;
  // program_end is the end of the longest generated program.
  std::uint32_t image_bytes = 0;
  std::uint32_t image_end = 0;
  std::uint32_t program_base = 0;
  std::uint32_t program_end = 0;
  std::vector<std::vector<std::uint8_t>> generated;
  // Byte offsets into the linked image, one for each kPatchSymbols entry in the same order.
  std::array<std::size_t, kPatchSymbols.size()> patch_sites{};
  std::uint32_t completion_tile = 0;
  // Index into physical, programs and completion_addresses where completion_tile sits.
  std::size_t completion_index = 0;
  package::Application application;
};

using Pass = tl::expected<void, Error> (*)(Packaging&);

// 1-3: the board and the per-tile step lists.
tl::expected<void, Error> lower_programs(Packaging& p) {
  // The schedule must cover exactly as many tiles as the K910 topology reports.
  if (p.graph.schedule.tile_count != p.topology.tile_count()) {
    return fail_with(Error::Input{},
                     "the direct K910 runtime requires a schedule for every discovered tile");
  }
  // Pre-lowered programs take priority and are moved out, so the schedule is lowered only when
  // none are supplied.
  if (p.lowered) {
    p.programs = std::move(*p.lowered);
  } else {
    auto programs = p.graph.schedule.lower_tile_programs(p.topology);
    if (!programs) {
      return fail(programs.error());
    }
    p.programs = std::move(*programs);
  }
  // Sample lists are matched to programs by index in generate_programs, so a non-empty list must
  // have one entry per program.
  if (!p.cycle_samples.empty() && p.cycle_samples.size() != p.programs.size()) {
    return fail_with(Error::CodeGeneration{}, "cycle sample address lists differ from tile count");
  }
  return {};
}

// 4-7: one packed plan slot per exchange launch.
tl::expected<void, Error> pack_exchange_plans(Packaging& p) {
  p.rows.reserve(p.programs.size());
  for (const auto& program : p.programs) {
    p.rows.push_back(exchange_rows(program));
  }
  auto sizes = exchange_plan_sizes(p.rows);
  if (!sizes) {
    return tl::unexpected(sizes.error());
  }
  p.plan_sizes = std::move(*sizes);
  // Slots are laid out from kPlanRegionBase, each aligned to kExchangePlanAlignment; the same
  // addresses serve every tile, and each tile fills them with its own rows.
  auto plans = packed_addresses(kPlanRegionBase, p.plan_sizes, kExchangePlanAlignment);
  if (!plans) {
    return tl::unexpected(plans.error());
  }
  p.plans = std::move(*plans);
  runtime_log.debug("packed device exchange plans", {{"plan_end", kez::log::Hex{p.plans.end}}});
  return {};
}

// 8-11: the host exchange, laid out once and planned per tile.
tl::expected<void, Error> plan_host_exchange(Packaging& p) {
  auto layout = build_static_host_layout(p.graph);
  if (!layout) {
    return tl::unexpected(layout.error());
  }
  p.host_layout = std::move(*layout);
  // transfers keeps the inputs-then-outputs order that host_code and layout_tile_host_plans rely
  // on; the input count passed below tells the planner where the outputs begin.
  p.transfers.reserve(p.host_layout.inputs.size() + p.host_layout.outputs.size());
  p.transfers.assign(p.host_layout.inputs.begin(), p.host_layout.inputs.end());
  p.transfers.insert(p.transfers.end(), p.host_layout.outputs.begin(), p.host_layout.outputs.end());
  for (std::size_t index = 0; index < p.transfers.size(); ++index) {
    if (auto logged = log_host_transfer(index, p.transfers[index]); !logged) {
      return logged;
    }
  }
  p.physical.reserve(p.programs.size());
  for (const auto& program : p.programs) {
    // A logical tile that the topology cannot map stops the pipeline here.
    const auto tile = p.topology.physical(program.tile);
    if (!tile) {
      return fail(tile.error());
    }
    p.physical.push_back(*tile);
  }
  p.host_plans.reserve(p.programs.size());
  for (const auto physical_tile : p.physical) {
    // Each tile's host plans start at p.plans.end, right after the shared exchange slots, so their
    // ends can differ from tile to tile.
    auto tile_plans = layout_tile_host_plans(physical_tile, p.plans.end, p.transfers,
                                             p.host_layout.inputs.size());
    if (!tile_plans) {
      return tl::unexpected(tile_plans.error());
    }
    p.host_plans.push_back(std::move(*tile_plans));
  }
  // The minimum and maximum ends are only logged; with no tiles both stay at p.plans.end.
  std::uint32_t minimum_end = p.plans.end;
  std::uint32_t maximum_end = p.plans.end;
  if (!p.host_plans.empty()) {
    const auto [low, high] = std::minmax_element(
        p.host_plans.begin(), p.host_plans.end(),
        [](const TileHostPlans& a, const TileHostPlans& b) { return a.end < b.end; });
    minimum_end = low->end;
    maximum_end = high->end;
  }
  runtime_log.debug("packed host exchange plans", {{"minimum_end", kez::log::Hex{minimum_end}},
                                                   {"maximum_end", kez::log::Hex{maximum_end}}});
  return {};
}

// 12: worker area and completion word after each tile's host plans.
tl::expected<void, Error> place_runtime_data(Packaging& p) {
  p.worker_bases.reserve(p.host_plans.size());
  p.completion_addresses.reserve(p.host_plans.size());
  for (const auto& tile_plans : p.host_plans) {
    // Align up, add the worker area, then align the completion word; a nullopt at any step is
    // carried down the chain, so one check catches an overflow anywhere in it.
    const auto worker = base::align_up<std::uint32_t>(tile_plans.end, kWorkerAreaAlignment);
    const auto worker_end =
        worker ? base::checked_add<std::uint32_t>(*worker, kWorkerAreaBytes) : std::nullopt;
    const auto completion = worker_end
                                ? base::align_up<std::uint32_t>(*worker_end, kCompletionAlignment)
                                : std::nullopt;
    if (!completion) {
      return fail_with(Error::Layout{}, "static runtime address overflow");
    }
    p.worker_bases.push_back(*worker);
    p.completion_addresses.push_back(*completion);
  }
  return {};
}

// 13-15: one support image for every tile, the programs after it.
tl::expected<void, Error> link_support_image(Packaging& p) {
  elf::LinkOptions options;
  options.image_base = kSupportImageBase;
  options.entry_symbol = std::string(kEntrySymbol);
  // The retained list keeps the runtime routines and the operations used by the generated
  // programs, which refer to them through p.image.symbols.
  options.retained_symbols = retained_symbols(p.programs);
  auto image = elf::link(p.objects, options);
  if (!image) {
    return fail(image.error());
  }
  p.image = std::move(*image);
  // For example, a 0x234-byte image at base 0x1000 ends at 0x1234, and the programs start at
  // 0x1238.
  const auto image_bytes = base::checked_narrow<std::uint32_t>(p.image.bytes.size());
  const auto image_end =
      image_bytes ? base::checked_add<std::uint32_t>(p.image.base, *image_bytes) : std::nullopt;
  const auto program_base = image_end ? base::align_up<std::uint32_t>(*image_end, 8) : std::nullopt;
  if (!program_base) {
    return fail_with(Error::Layout{}, "linked image address overflow");
  }
  p.image_bytes = *image_bytes;
  p.image_end = *image_end;
  p.program_base = *program_base;
  return {};
}

// 16-17: one generated program per tile, the longest within the executable
// span.
tl::expected<void, Error> generate_programs(Packaging& p) {
  p.generated.reserve(p.programs.size());
  // program_end starts at program_base, so with no programs the program span is empty.
  p.program_end = p.program_base;
  for (std::size_t i = 0; i < p.programs.size(); ++i) {
    // Each tile's code gets its own host phase calls and cycle sample addresses, but the same
    // image symbols and exchange slot addresses as every other tile.
    const auto code = host_code(p.physical[i], p.host_layout, p.host_plans[i]);
    const std::span<const std::uint32_t> samples =
        p.cycle_samples.empty() ? std::span<const std::uint32_t>{} : p.cycle_samples[i];
    auto bytes = static_codegen::emit(p.programs[i], p.image.symbols, p.plans.addresses, code,
                                      samples, p.aggregate_samples);
    if (!bytes) {
      return tl::unexpected(bytes.error());
    }
    const auto length = base::checked_narrow<std::uint32_t>(bytes->size());
    const auto end =
        length ? base::checked_add<std::uint32_t>(p.program_base, *length) : std::nullopt;
    if (!end) {
      return fail_with(Error::Layout{}, "generated tile program address overflow");
    }
    // All programs load at the same program_base, so only the longest one decides how far the span
    // reaches.
    p.program_end = std::max(p.program_end, *end);
    p.generated.push_back(std::move(*bytes));
  }
  // The longest program must still end within kExecutableSpanEnd.
  if (p.program_end > kExecutableSpanEnd) {
    return fail_with(
        Error::Layout{},
        fmt::format("generated tile program {}..{} exceeds the executable span ending at {}",
                    base::hex(p.program_base), base::hex(p.program_end),
                    base::hex(kExecutableSpanEnd)));
  }
  return {};
}

// 18: no tensor may overlap the support image, the longest program or the
// tile's runtime data region.
tl::expected<void, Error> check_tensor_ranges(Packaging& p) {
  for (const auto& allocation : p.graph.schedule.allocations) {
    const auto end = base::checked_add(allocation.address, allocation.size);
    if (!end) {
      return fail_with(Error::Layout{}, "allocation address overflow");
    }
    // allocation.tile is used directly as an index into the per-program runtime addresses.
    if (allocation.tile >= p.completion_addresses.size()) {
      return fail_with(Error::Input{},
                       fmt::format("allocation of tensor {} names tile {} outside the schedule",
                                   allocation.tensor, allocation.tile));
    }
    // The tile's runtime data runs from kPlanRegionBase through its completion word, which covers
    // the exchange slots, host plans, worker area and completion word.
    const auto runtime_end = base::checked_add<std::uint32_t>(
        p.completion_addresses[allocation.tile], kCompletionWordBytes);
    if (!runtime_end) {
      return fail_with(Error::Layout{}, "static runtime address overflow");
    }
    // The support image and the program span are the same on every tile; only the runtime region's
    // end depends on the allocation's tile.
    if (ranges_overlap(allocation.address, *end, kSupportImageBase, p.image_end) ||
        ranges_overlap(allocation.address, *end, p.program_base, p.program_end) ||
        ranges_overlap(allocation.address, *end, kPlanRegionBase, *runtime_end)) {
      return fail_with(
          Error::Layout{},
          fmt::format("static runtime {}..{} overlaps tensor {} on tile {} at {}..{}",
                      base::hex(kPlanRegionBase), base::hex(*runtime_end), allocation.tensor,
                      allocation.tile, base::hex(allocation.address), base::hex(*end)));
    }
  }
  return {};
}

// 19: patch sites as offsets into the image.
tl::expected<void, Error> find_patch_sites(Packaging& p) {
  // For example, a symbol at the image base plus 0x40 becomes patch site 0x40; a symbol below the
  // base cannot be an offset into the image bytes.
  for (std::size_t s = 0; s < kPatchSymbols.size(); ++s) {
    const auto address = static_codegen::symbol(p.image.symbols, kPatchSymbols[s]);
    if (!address) {
      return tl::unexpected(address.error());
    }
    if (*address < p.image.base) {
      return fail_with(Error::Build{},
                       fmt::format("{} precedes the linked image", kPatchSymbols[s]));
    }
    p.patch_sites[s] = *address - p.image.base;
  }
  return {};
}

// 21: the tile whose completion word is reported, and its position.
tl::expected<void, Error> find_completion_tile(Packaging& p) {
  // The completion tile must be one of the scheduled physical tiles; its index selects its
  // completion address and logical tile later.
  const auto completion_tile = completion_physical_tile(p.graph, p.physical);
  if (!completion_tile) {
    return tl::unexpected(completion_tile.error());
  }
  const auto position = std::find(p.physical.begin(), p.physical.end(), *completion_tile);
  if (position == p.physical.end()) {
    return fail_with(Error::Input{}, "diagnostic completion tile is outside the schedule");
  }
  p.completion_tile = *completion_tile;
  p.completion_index = static_cast<std::size_t>(position - p.physical.begin());
  return {};
}

// 22.4: the tile's exchange rows at their slots and its host plans, zero
// elsewhere.
tl::expected<std::vector<std::uint8_t>, Error> plan_region(const Packaging& p, std::size_t i) {
  // The region spans kPlanRegionBase to the end of this tile's host plans, so it holds the shared
  // exchange slots and the tile's host plans.
  const auto& tile_plans = p.host_plans[i];
  if (tile_plans.end < kPlanRegionBase) {
    return fail_with(Error::Layout{}, "static host plans end below the plan region");
  }
  std::vector<std::uint8_t> region(tile_plans.end - kPlanRegionBase, 0);
  // Row k goes at slot address k; a row shorter than its slot leaves zero bytes after it.
  for (std::size_t k = 0; k < p.rows[i].size(); ++k) {
    if (auto written =
            write_plan_bytes(region, p.plans.addresses[k], words_to_bytes(*p.rows[i][k]));
        !written) {
      return tl::unexpected(written.error());
    }
  }
  const StaticHostPacketLayout packet_layout{p.transfers, tile_plans.addresses,
                                             tile_plans.packet_copies, tile_plans.run_tables};
  if (auto written = write_static_host_plans(p.physical[i], packet_layout, region); !written) {
    return tl::unexpected(written.error());
  }
  return region;
}

// 20, 22: every tile's image, in logical order.
tl::expected<void, Error> assemble_tile_images(Packaging& p) {
  // The initializer map and the allocation ranges are built once; ranges are indexed like programs
  // and skip any allocation whose tile is at or above the program count.
  const auto initial = initial_map(p.graph);
  auto ranges = detail::allocation_ranges_by_tile(p.graph, p.programs.size());
  if (!ranges) {
    return tl::unexpected(ranges.error());
  }
  auto& application = p.application;
  application.tiles.reserve(p.programs.size());
  for (std::size_t i = 0; i < p.programs.size(); ++i) {
    const auto logical = p.programs[i].tile;
    // Each tile gets its own copy of the support image, because each copy is patched with that
    // tile's values.
    std::vector<std::uint8_t> support = p.image.bytes;
    // The values follow kPatchSymbols order; the second is the logical tile times 8, so logical
    // tile 3 gets 24.
    const std::array<std::uint32_t, kPatchSymbols.size()> values = {
        p.program_base, static_cast<std::uint32_t>(logical) * 8U, p.worker_bases[i],
        p.completion_addresses[i]};
    for (std::size_t s = 0; s < kPatchSymbols.size(); ++s) {
      if (auto patched = patch_setzi_immediate(support, p.patch_sites[s], values[s]); !patched) {
        return tl::unexpected(patched.error());
      }
    }

    std::vector<package::Segment> segments;
    // The length is read before the program bytes are moved into the application's blob below.
    const auto program_length = static_cast<std::uint32_t>(p.generated[i].size());
    // Segments go in this order: support image, program, plan region when it is non-empty, then
    // the tile's tensor data.
    segments.push_back({application.add_blob(std::move(support)), 0, kSupportImageBase,
                        p.image_bytes, p.image_bytes, kCodeSegmentFlags});
    segments.push_back({application.add_blob(std::move(p.generated[i])), 0, p.program_base,
                        program_length, program_length, kCodeSegmentFlags});

    auto region = plan_region(p, i);
    if (!region) {
      return tl::unexpected(region.error());
    }
    // The region is empty only when the host plans end exactly at kPlanRegionBase.
    if (!region->empty()) {
      const auto region_length = base::checked_narrow<std::uint32_t>(region->size());
      if (!region_length) {
        return fail_with(Error::Layout{}, kIntegerConversionMessage);
      }
      segments.push_back({application.add_blob(std::move(*region)), 0, kPlanRegionBase,
                          *region_length, *region_length, kCodeSegmentFlags});
    }

    // The ranges are taken by program index, but initializers are looked up by the logical tile
    // number.
    if (auto appended = detail::append_tile_segments(application, segments, std::move((*ranges)[i]),
                                                     initial, logical);
        !appended) {
      return tl::unexpected(appended.error());
    }
    // Tiles are appended in logical order here and sorted by physical tile in finish_application.
    application.tiles.push_back(package::TileImage{p.physical[i], kSupportImageBase, 0,
                                                   p.completion_addresses[i], std::move(segments)});
  }
  return {};
}

// 23-25: order, bindings, protocol, entry point and validation.
tl::expected<void, Error> finish_application(Packaging& p) {
  auto& application = p.application;
  // Tile images are assembled in logical order; the final application lists them by physical tile.
  std::sort(application.tiles.begin(), application.tiles.end(),
            [](const package::TileImage& a, const package::TileImage& b) {
              return a.physical_tile < b.physical_tile;
            });
  // Outputs are the graph outputs, then the host outputs, then a one-word completion binding at
  // the completion tile's completion address.
  application.inputs = p.graph.host_inputs;
  application.outputs = p.graph.outputs;
  application.outputs.insert(application.outputs.end(), p.graph.host_outputs.begin(),
                             p.graph.host_outputs.end());
  application.outputs.push_back(
      package::Binding{std::string(kCompletionBinding),
                       "u32",
                       {1},
                       {package::RegionSlice{0, kCompletionWordBytes, p.completion_tile,
                                             p.completion_addresses[p.completion_index]}}});
  application.entry_points.push_back(package::EntryPoint{std::string(kGraphEntryPointName), 0, 1});
  application.host_exchange = p.host_layout.protocol;
  // Validation runs last, on the fully assembled application.
  if (auto valid = application.validate(); !valid) {
    return fail(valid.error());
  }
  return {};
}

// The pipeline, in the order its steps are numbered.
constexpr std::array<Pass, 11> kPasses = {
    lower_programs,       pack_exchange_plans,  plan_host_exchange,  place_runtime_data,
    link_support_image,   generate_programs,    check_tensor_ranges, find_patch_sites,
    find_completion_tile, assemble_tile_images, finish_application};

// 26: the product and the memory-map facts it settled on.
PackagedGraph packaged(Packaging& p) {
  runtime_log.info("packaged static executable graph",
                   {{"tiles", p.application.tiles.size()},
                    {"exchange_launches", p.plan_sizes.size()},
                    {"host_inputs", p.graph.host_inputs.size()},
                    {"host_outputs", p.graph.host_outputs.size()},
                    {"max_program_bytes", p.program_end - p.program_base},
                    {"program_base", kez::log::Hex{p.program_base}}});
  PackageLayout layout;
  layout.image_base = p.image.base;
  layout.image_bytes = p.image_bytes;
  layout.program_base = p.program_base;
  layout.program_end = p.program_end;
  layout.plan_addresses = std::move(p.plans.addresses);
  layout.plan_end = p.plans.end;
  layout.exchange_launches = p.plan_sizes.size();
  // The completion index maps back to the logical tile of the program that owns the completion
  // word.
  layout.completion_logical_tile = p.programs[p.completion_index].tile;
  layout.completion_physical_tile = p.completion_tile;
  layout.completion_address = p.completion_addresses[p.completion_index];
  return PackagedGraph{std::move(p.application), std::move(layout)};
}

}  // namespace

// Same packaging as package_graph_with_layout, with the layout facts dropped.
tl::expected<package::Application, Error> package_graph(
    const ExecutableGraph& graph, const std::vector<std::vector<std::uint8_t>>& objects) {
  auto packaged = package_graph_with_layout(graph, objects);
  if (!packaged) {
    return tl::unexpected(packaged.error());
  }
  return std::move(packaged->application);
}

tl::expected<PackagedGraph, Error> package_graph_with_layout(
    const ExecutableGraph& graph, const std::vector<std::vector<std::uint8_t>>& objects,
    std::optional<std::vector<compiler::LoweredTileProgram>> lowered) {
  // Runs without cycle samples and without sample aggregation.
  return package_graph_impl(graph, objects, std::move(lowered), {}, false);
}

tl::expected<PackagedGraph, Error> package_graph_impl(
    const ExecutableGraph& graph, const std::vector<std::vector<std::uint8_t>>& objects,
    std::optional<std::vector<compiler::LoweredTileProgram>> lowered,
    std::span<const std::vector<std::uint32_t>> cycle_samples, bool aggregate_samples) {
  // Passes run in kPasses order and the first error is returned as is, with nothing packaged.
  Packaging p(graph, objects, std::move(lowered), cycle_samples, aggregate_samples);
  for (const Pass pass : kPasses) {
    if (auto done = pass(p); !done) {
      return tl::unexpected(std::move(done.error()));
    }
  }
  return packaged(p);
}

}  // namespace kez::runtime

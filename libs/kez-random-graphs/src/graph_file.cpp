/*
 * Converts a GraphRecord to and from a JSON text, and reads and writes it as a file. Slices,
 * transfers, allocations, layouts and initial buffers are written as positional arrays, while
 * bindings, commands and the document itself are keyed objects. Reading rebuilds the same
 * structures by index and key, so the element order in each *_json writer must match its *_from
 * reader. Any parse, missing-key or type error surfaces as an exception, which from_json turns
 * into an error string.
 */
#include "kez/random_graphs/graph_file.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "kez/base/file_io.hpp"

namespace kez::random_graphs {
namespace {

using nlohmann::json;
// Both writer and reader use this exact string as the "format" value; files with any other value
// are refused.
constexpr std::string_view kFormat = "kez-random-graph 1";

// Lifetimes that never end are written as null.
json lifetime(std::size_t value) {
  // kUnboundedLifetime is written as null, and lifetime_from maps null back, so the sentinel's
  // numeric value never appears in a file.
  return value == compiler::kUnboundedLifetime ? json(nullptr) : json(value);
}
std::size_t lifetime_from(const json& value) {
  return value.is_null() ? compiler::kUnboundedLifetime : value.get<std::size_t>();
}

json binding_json(const package::Binding& binding) {
  json slices = json::array();
  for (const auto& slice : binding.slices) {
    // Order: file offset, size, tile, tile address, matching the indices read in binding_from.
    slices.push_back({slice.file_offset, slice.size, slice.tile, slice.tile_address});
  }
  return {{"name", binding.name},
          {"dtype", binding.dtype},
          {"shape", binding.shape},
          {"slices", slices}};
}

package::Binding binding_from(const json& value) {
  package::Binding binding;
  binding.name = value.at("name").get<std::string>();
  binding.dtype = value.at("dtype").get<std::string>();
  // The keys are read with at(), so a missing one throws and the whole read fails in from_json.
  binding.shape = value.at("shape").get<std::vector<std::uint32_t>>();
  for (const auto& slice : value.at("slices")) {
    binding.slices.push_back(
        package::RegionSlice{slice.at(0).get<std::uint64_t>(), slice.at(1).get<std::uint64_t>(),
                             slice.at(2).get<std::uint32_t>(), slice.at(3).get<std::uint32_t>()});
  }
  return binding;
}

json bindings_json(const std::vector<package::Binding>& bindings) {
  json list = json::array();
  for (const auto& binding : bindings) {
    list.push_back(binding_json(binding));
  }
  return list;
}

std::vector<package::Binding> bindings_from(const json& value) {
  std::vector<package::Binding> bindings;
  for (const auto& binding : value) {
    bindings.push_back(binding_from(binding));
  }
  return bindings;
}

json command_json(const compiler::KernelCommand& command) {
  std::vector<std::size_t> inputs;
  for (const auto input : command.inputs) {
    inputs.push_back(input.value);
  }
  const auto& key = command.specialization;
  return {{"tile", command.tile},
          {"inputs", inputs},
          {"output", command.output.value},
          {"arguments", command.arguments},
          {"operation", key.operation},
          {"shape", key.shape},
          {"role", key.role},
          {"alignment", key.alignment},
          {"workers", key.worker_count},
          {"metadata", command.metadata}};
}

compiler::KernelCommand command_from(const json& value) {
  compiler::KernelCommand command;
  command.tile = value.at("tile").get<std::uint16_t>();
  // Inputs are stored as plain numbers and wrapped back into TensorIds.
  for (const auto input : value.at("inputs").get<std::vector<std::size_t>>()) {
    command.inputs.push_back(compiler::TensorId{input});
  }
  command.output = compiler::TensorId{value.at("output").get<std::size_t>()};
  command.arguments = value.at("arguments").get<std::vector<std::uint32_t>>();
  // Positional aggregate: operation, shape, role, alignment and worker count must stay in this
  // declaration order.
  command.specialization = {
      value.at("operation").get<std::string>(), value.at("shape").get<std::vector<std::size_t>>(),
      value.at("role").get<std::string>(), value.at("alignment").get<std::uint32_t>(),
      value.at("workers").get<std::uint8_t>()};
  command.metadata = value.at("metadata").get<std::map<std::string, std::string>>();
  return command;
}

json schedule_json(const compiler::Schedule& schedule) {
  json phases = json::array();
  for (const auto& phase : schedule.phases) {
    // A phase is written as an object whose only key names its kind; compute phases also carry
    // their op id.
    if (const auto* exchange = phase.exchange()) {
      json transfers = json::array();
      for (const auto& t : exchange->transfers) {
        transfers.push_back({t.tensor.value, t.bytes, t.source_tile, t.destination_tile});
      }
      phases.push_back({{"exchange", transfers}});
    } else {
      const auto* compute = phase.compute();
      json commands = json::array();
      for (const auto& command : compute->commands) {
        commands.push_back(command_json(command));
      }
      phases.push_back({{"compute", commands}, {"op", compute->op.value}});
    }
  }
  json allocations = json::array();
  for (const auto& a : schedule.allocations) {
    const auto staged = a.kind.staging_phase();
    // A staging allocation records its phase number, and a home records the string "home". The
    // reader treats any string as home.
    allocations.push_back({staged ? json(*staged) : json("home"), a.tensor.value, a.tile, a.address,
                           a.size, lifetime(a.live_from), lifetime(a.live_until)});
  }
  json layouts = json::array();
  for (const auto& layout : schedule.layouts) {
    layouts.push_back(
        {layout.tensor.value, layout.tiles, static_cast<int>(layout.sharding), layout.alignment});
  }
  return {{"tile_count", schedule.tile_count},
          {"phases", phases},
          {"allocations", allocations},
          {"layouts", layouts},
          {"peak_sram", schedule.peak_sram}};
}

compiler::Schedule schedule_from(const json& value) {
  compiler::Schedule schedule;
  schedule.tile_count = value.at("tile_count").get<std::uint16_t>();
  for (const auto& phase : value.at("phases")) {
    // Any phase without an "exchange" key is read as a compute phase and must have "op" and
    // "compute".
    if (phase.contains("exchange")) {
      compiler::Phase::Exchange exchange;
      for (const auto& t : phase.at("exchange")) {
        exchange.transfers.push_back(compiler::Transfer{
            compiler::TensorId{t.at(0).get<std::size_t>()}, t.at(1).get<std::uint32_t>(),
            t.at(2).get<std::uint16_t>(), t.at(3).get<std::uint16_t>()});
      }
      schedule.phases.push_back(compiler::Phase{std::move(exchange)});
    } else {
      compiler::Phase::Compute compute;
      compute.op = compiler::OpId{phase.at("op").get<std::size_t>()};
      for (const auto& command : phase.at("compute")) {
        compute.commands.push_back(command_from(command));
      }
      schedule.phases.push_back(compiler::Phase{std::move(compute)});
    }
  }
  for (const auto& a : value.at("allocations")) {
    // A numeric first element is the staging phase; the reader uses no other marker.
    const auto kind = a.at(0).is_string()
                          ? compiler::AllocationKind::home()
                          : compiler::AllocationKind::staging(a.at(0).get<std::size_t>());
    schedule.allocations.push_back(compiler::Allocation{
        kind, compiler::TensorId{a.at(1).get<std::size_t>()}, a.at(2).get<std::uint16_t>(),
        a.at(3).get<std::uint32_t>(), a.at(4).get<std::uint32_t>(), lifetime_from(a.at(5)),
        lifetime_from(a.at(6))});
  }
  for (const auto& layout : value.at("layouts")) {
    schedule.layouts.push_back(
        compiler::Layout{compiler::TensorId{layout.at(0).get<std::size_t>()},
                         layout.at(1).get<std::vector<std::uint16_t>>(),
                         static_cast<compiler::Sharding>(layout.at(2).get<int>()),
                         layout.at(3).get<std::uint32_t>()});
  }
  // peak_sram keys are tile numbers; the JSON library writes a map with number keys as an array of
  // pairs, and this reads it back the same way.
  schedule.peak_sram = value.at("peak_sram").get<std::map<std::uint16_t, std::uint32_t>>();
  return schedule;
}

}  // namespace

std::string to_json(const GraphRecord& record) {
  const auto& graph = record.graph;
  json buffers = json::array();
  for (const auto& buffer : graph.initial_buffers) {
    buffers.push_back({buffer.tile, buffer.address, buffer.words});
  }
  const json document = {{"format", kFormat},
                         {"seed", record.seed},
                         {"recipe", record.recipe},
                         {"defect", record.defect},
                         {"failure", record.failure},
                         {"schedule", schedule_json(graph.schedule)},
                         {"initial_buffers", buffers},
                         {"outputs", bindings_json(graph.outputs)},
                         {"host_inputs", bindings_json(graph.host_inputs)},
                         {"host_outputs", bindings_json(graph.host_outputs)}};
  // The document is indented by one space and ends with a newline.
  return document.dump(1) + "\n";
}

tl::expected<GraphRecord, std::string> from_json(const std::string& text) {
  try {
    const auto document = json::parse(text);
    // This check comes before any other field is read, so a file of another kind gets this
    // message, not a missing-key error.
    if (document.at("format") != kFormat) {
      return tl::unexpected(fmt::format("not a {} file", kFormat));
    }
    GraphRecord record;
    record.seed = document.at("seed").get<std::uint64_t>();
    record.recipe = document.at("recipe").get<std::string>();
    record.defect = document.at("defect").get<std::string>();
    record.failure = document.at("failure").get<std::string>();
    record.graph.schedule = schedule_from(document.at("schedule"));
    for (const auto& buffer : document.at("initial_buffers")) {
      record.graph.initial_buffers.push_back(runtime::InitialBuffer{
          buffer.at(0).get<std::uint16_t>(), buffer.at(1).get<std::uint32_t>(),
          buffer.at(2).get<std::vector<std::uint32_t>>()});
    }
    record.graph.outputs = bindings_from(document.at("outputs"));
    record.graph.host_inputs = bindings_from(document.at("host_inputs"));
    record.graph.host_outputs = bindings_from(document.at("host_outputs"));
    return record;
  } catch (const std::exception& error) {
    // The parser reports malformed input by throwing; it stops here.
    return tl::unexpected(std::string("malformed graph file: ") + error.what());
  }
}

tl::expected<void, std::string> write_record(const std::filesystem::path& path,
                                             const GraphRecord& record) {
  // Through a temporary file: a failed write leaves whatever was there.
  const std::string text = to_json(record);
  // The string's bytes are passed as a byte span without copying; text must outlive the call.
  return base::write_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

tl::expected<GraphRecord, std::string> read_record(const std::filesystem::path& path) {
  const auto bytes = base::read_file(path);
  if (!bytes) {
    // A read failure is passed through unchanged; only parse errors get the path prefix.
    return tl::unexpected(bytes.error());
  }
  auto record = from_json(std::string(bytes->begin(), bytes->end()));
  if (!record) {
    return tl::unexpected(fmt::format("{}: {}", path.string(), record.error()));
  }
  return record;
}

}  // namespace kez::random_graphs

// The two device snapshots that a failed diagnostic run reports. They never
// fail: every failed read shows up inside the text.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>

#include "kez/base/checked.hpp"
#include "kez/base/hex.hpp"
#include "kez/driver/tile_exception.hpp"
#include "kez/runtime/diagnostic.hpp"

namespace kez::runtime {

namespace {

using driver::DriverError;
using driver::Result;
using kez::base::hex;

// Caps each per-state tile list, and the program counter and milestone lists, at eight tiles so
// the text stays short.
constexpr std::size_t kSampledTiles = 8;
// Contexts 0 to 6 are read per tile. Context 0 is the state the summaries treat as the
// supervisor's, and contexts 1 to 6 are checked for exceptions.
constexpr std::uint32_t kContexts = 7;

// Same check as the runner's tile narrowing but yields a DriverError, so it chains with the device
// reads through and_then.
Result<std::uint16_t> physical(std::uint32_t tile) {
  if (auto narrowed = base::checked_narrow<std::uint16_t>(tile)) {
    return *narrowed;
  }
  return tl::unexpected(
      DriverError::invalid(fmt::format("tile {} is not a physical tile number", tile)));
}

// For example, {3, 5} becomes "[3, 5]".
std::string number_list(std::span<const std::uint32_t> numbers) {
  return fmt::format("[{}]", fmt::join(numbers, ", "));
}

// Each text is quoted and joined with ", ", so no texts gives "[]".
std::string text_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out += (i == 0 ? "" : ", ") + driver::quoted(texts[i]);
  }
  return out + "]";
}

// Shows a read as "Ok(7)" or "Err(...)" with the driver's error form.
std::string result_form(const Result<std::uint32_t>& result) {
  return result ? fmt::format("Ok({})", *result)
                : fmt::format("Err({})", result.error().error_form());
}

// A tile word as the host sees it: through worker context 1 while the
// supervisor is inactive, through the supervisor otherwise.
Result<std::uint32_t> read_source_word(const driver::Device& device, std::uint32_t tile,
                                       std::optional<std::uint32_t> address) {
  auto number = physical(tile);
  if (!number) {
    return tl::unexpected(std::move(number.error()));
  }
  auto state = device.tile_context_state(*number, 0);
  if (!state) {
    return tl::unexpected(std::move(state.error()));
  }
  // A missing address means the caller's address arithmetic overflowed. It is checked only after
  // the state read, so a failed state read is reported first.
  if (!address) {
    return tl::unexpected(DriverError::invalid("tile memory address overflow"));
  }
  if (*state == driver::kContextInactive) {
    return device.read_tile_word_from_inactive_context(*number, 1, *address);
  }
  return device.read_tile_word(*number, *address);
}

// Produces "tile:[s0, …, s6]/[exceptions]". Any failed state read collapses the entry to that
// tile's error alone. An exception context shows as name@pc, or as raw status and pc results when
// either read fails.
std::string active_entry(const driver::Device& device, std::uint32_t tile) {
  auto number = physical(tile);
  if (!number) {
    return fmt::format("{}:error({})", tile, number.error().message());
  }
  std::array<std::uint32_t, kContexts> states{};
  for (std::uint32_t c = 0; c < kContexts; ++c) {
    auto state = device.tile_context_state(*number, c);
    if (!state) {
      return fmt::format("{}:error({})", tile, state.error().message());
    }
    states[c] = *state;
  }
  std::vector<std::string> exceptions;
  for (std::uint32_t c = 1; c < kContexts; ++c) {
    if (states[c] != driver::kContextException) {
      continue;
    }
    auto status = device.read_tile_worker_status(*number, c);
    auto pc = device.read_tile_program_counter(*number, c);
    if (status && pc) {
      exceptions.push_back(
          fmt::format("c{}:{}@{}", c,
                      driver::TileException::from_status(*status).architecture_name(), hex(*pc)));
    } else {
      exceptions.push_back(
          fmt::format("c{}:status={},pc={}", c, result_form(status), result_form(pc)));
    }
  }
  return fmt::format("{}:{}/{}", tile, number_list(states), text_list(exceptions));
}

}  // namespace

std::string supervisor_state_summary(const driver::Device& device,
                                     const package::Application& app) {
  // Counts and up to eight sample tiles are kept per supervisor state value 0 to 3. Tiles whose
  // state cannot be read are only counted in errors.
  std::array<std::uint64_t, 4> counts{};
  std::array<std::vector<std::uint32_t>, 4> sampled;
  std::uint64_t errors = 0;
  std::vector<std::uint32_t> running;
  for (const package::TileImage& tile : app.tiles) {
    auto state = physical(tile.physical_tile).and_then([&](std::uint16_t number) {
      return device.tile_context_state(number, 0);
    });
    if (!state) {
      ++errors;
      continue;
    }
    ++counts[*state];
    if (sampled[*state].size() < kSampledTiles) {
      sampled[*state].push_back(tile.physical_tile);
    }
    // Only tiles whose supervisor is running get the detailed per-context entry.
    if (*state == driver::kContextRunning) {
      running.push_back(tile.physical_tile);
    }
  }

  std::vector<std::string> pcs;
  std::vector<std::string> milestones;
  // Program counters and milestones are taken from the first tiles in application order, whatever
  // their state.
  const std::size_t sample = std::min(app.tiles.size(), kSampledTiles);
  for (std::size_t i = 0; i < sample; ++i) {
    const std::uint32_t tile = app.tiles[i].physical_tile;
    auto pc = physical(tile).and_then(
        [&](std::uint16_t number) { return device.read_tile_program_counter(number, 0); });
    pcs.push_back(pc ? fmt::format("{}:{}", tile, hex(*pc))
                     : fmt::format("{}:error({})", tile, pc.error().message()));
  }
  for (std::size_t i = 0; i < sample; ++i) {
    const std::uint32_t tile = app.tiles[i].physical_tile;
    // The milestone word sits four bytes past the tile's diagnostic address. An overflow of that
    // sum reaches read_source_word as an empty address and shows up as an error entry.
    auto word = read_source_word(
        device, tile, base::checked_add<std::uint32_t>(app.tiles[i].diagnostic_address, 4));
    milestones.push_back(word ? fmt::format("{}:{}", tile, hex(*word))
                              : fmt::format("{}:error({})", tile, word.error().message()));
  }
  std::vector<std::string> active;
  for (const std::uint32_t tile : running) {
    active.push_back(active_entry(device, tile));
  }

  return fmt::format(
      "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, active_contexts={}, pc={}, milestones={}",
      counts[0], number_list(sampled[0]), counts[1], number_list(sampled[1]), counts[2],
      number_list(sampled[2]), counts[3], number_list(sampled[3]), errors, text_list(active),
      text_list(pcs), text_list(milestones));
}

// Reads the first word of every input slice and then every output slice, skipping the completion
// binding. Each entry looks like "name@tile:addr=0x0000002a", since {:#010x} pads to eight hex
// digits, and no slices give an empty string.
std::string host_source_summary(const driver::Device& device, const package::Application& app) {
  std::vector<std::string> entries;
  for (const auto* bindings : {&app.inputs, &app.outputs}) {
    for (const package::Binding& binding : *bindings) {
      if (binding.name == kCompletionBinding) {
        continue;
      }
      for (const package::RegionSlice& slice : binding.slices) {
        auto word = read_source_word(device, slice.tile, slice.tile_address);
        entries.push_back(fmt::format("{}@{}:{}={}", binding.name, slice.tile,
                                      hex(slice.tile_address),
                                      word ? fmt::format("{:#010x}", *word)
                                           : fmt::format("error({})", word.error().message())));
      }
    }
  }
  return fmt::format("{}", fmt::join(entries, ", "));
}

}  // namespace kez::runtime

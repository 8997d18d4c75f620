// Host bindings of a random graph. The host exchange keeps its packet words
// and staging buffer at the start of the receive window (below 0x52000) of
// every tile that takes part in a host phase, so the bindings go only to
// tiles where that scratch, and their xreq tile's, holds nothing else;
// inputs read straight into the window land from 0x52000.

#include <fmt/format.h>

#include <algorithm>

#include "fragments.hpp"
#include "kez/random_graphs/host_data.hpp"

namespace kez::random_graphs::detail {
namespace {

constexpr std::uint32_t kScratchStart = 0x50000;
constexpr std::uint32_t kScratchEnd = 0x52000;
constexpr std::uint32_t kDirectEnd = 0x54000;  // the host reads no higher
constexpr std::uint16_t kXreqMask = 0x3D;

// Every physical number below 1472 is a tile of the board.
std::uint16_t logical_of(std::uint16_t physical) {
  return *exchange::k910_physical_to_logical(physical);
}

std::uint16_t xreq_of(std::uint16_t logical) {
  return logical_of(exchange::k910_logical_to_physical(logical) & kXreqMask);
}

// A byte count of a host slice: short, up to a page, or across pages.
std::uint32_t host_bytes(Rng& rng) {
  const auto roll = rng.between(0, 99);
  if (roll < 30) {
    return 4 * static_cast<std::uint32_t>(rng.between(1, 15));
  }
  if (roll < 80) {
    return 4 * static_cast<std::uint32_t>(rng.between(16, 300));
  }
  return 4 * static_cast<std::uint32_t>(rng.between(301, 1280));
}

struct Slice {
  std::uint16_t tile = 0;  // logical
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
};

package::Binding make_binding(std::string name, const std::vector<Slice>& slices, Rng& rng) {
  package::Binding binding{std::move(name), "u32", {}, {}};
  // Mostly from the start of the binding's host data; now and then off the
  // 32-byte grid, where the host moves it in short packets.
  std::uint64_t offset = rng.chance(1, 4) ? 4 * rng.between(1, 7) : 0;
  for (const auto& slice : slices) {
    binding.slices.push_back(
        package::RegionSlice{.file_offset = offset,
                             .size = slice.bytes,
                             .tile = exchange::k910_logical_to_physical(slice.tile),
                             .tile_address = slice.address});
    // The next slice on the 32-byte grid, now and then after a gap.
    offset = (offset + slice.bytes + 31) / 32 * 32 + 32 * rng.between(0, 1) * rng.between(0, 8);
  }
  binding.shape = {static_cast<std::uint32_t>(flat_bytes(binding) / 4)};
  return binding;
}

}  // namespace

void add_host_bindings(GraphBuilder& builder) {
  auto& rng = builder.rng();
  // Targets: some their own xreq tile (group 0, lane bit 1 clear), some not.
  std::vector<std::uint16_t> targets;
  const auto wanted = rng.between(1, 3);
  for (int attempt = 0; attempt < 64 && targets.size() < wanted; ++attempt) {
    const auto physical = rng.chance(1, 3)
                              ? static_cast<std::uint16_t>(rng.between(0, 63) & kXreqMask)
                              : static_cast<std::uint16_t>(rng.between(0, kTileCount - 1));
    const auto tile = logical_of(physical);
    if (std::find(targets.begin(), targets.end(), tile) == targets.end() &&
        builder.free_range(tile, kScratchStart, kScratchEnd) &&
        builder.free_range(xreq_of(tile), kScratchStart, kScratchEnd)) {
      targets.push_back(tile);
    }
  }
  if (targets.empty()) {
    return;
  }
  for (const auto tile : targets) {
    for (const auto user : {tile, xreq_of(tile)}) {
      if (builder.free_range(user, kScratchStart, kScratchEnd)) {
        builder.reserve(user, kScratchStart, kScratchEnd);
      }
    }
  }

  // Where an input may land on a target: a home above the host's reach
  // (staged), or the window from 0x52000 (read directly).
  std::vector<Slice> delivered;
  const auto input_slice = [&](std::uint16_t tile) -> std::optional<Slice> {
    const std::uint32_t bytes = host_bytes(rng);
    if (rng.chance(2, 5)) {
      for (int attempt = 0; attempt < 8; ++attempt) {
        const auto start = kScratchEnd + 32 * static_cast<std::uint32_t>(rng.between(
                                                  0, (kDirectEnd - kScratchEnd) / 32 - 1));
        const std::uint32_t size = std::min(bytes, kDirectEnd - start);
        if (builder.free_range(tile, start, start + size)) {
          builder.reserve(tile, start, start + size);
          Held direct{builder.new_tensor(), tile, start, size, 0, 0, false};
          builder.watch(direct);
          return Slice{tile, start, size};
        }
      }
      return std::nullopt;
    }
    std::vector<Held> homes;
    for (const auto& home : builder.homes()) {
      if (home.tile == tile && home.address >= kDirectEnd && home.bytes >= 4) {
        homes.push_back(home);
      }
    }
    if (homes.empty() || rng.chance(1, 3)) {
      const auto made = builder.add_home(tile, bytes / 4);
      if (!made) {
        return std::nullopt;
      }
      builder.watch(*made);
      return Slice{tile, made->address, made->bytes};
    }
    // Part of a home the schedule uses: the host's words replace its contents.
    const auto& home = rng.pick(homes);
    const std::uint32_t size = std::min(bytes, home.bytes);
    const auto first = static_cast<std::uint32_t>(rng.between(0, (home.bytes - size) / 4));
    return Slice{tile, home.address + 4 * first, size};
  };

  const auto inputs = rng.between(0, 3);
  for (std::uint64_t b = 0; b < inputs; ++b) {
    std::vector<Slice> slices;
    for (auto count = rng.between(1, 2); count > 0; --count) {
      if (const auto slice = input_slice(rng.pick(targets))) {
        slices.push_back(*slice);
        delivered.push_back(*slice);
      }
    }
    if (!slices.empty()) {
      builder.add_host_input(make_binding(fmt::format("hin{}", b), slices, rng));
    }
  }

  // Outputs read homes of the targets, or what an input delivered.
  const auto output_slice = [&](std::uint16_t tile) -> std::optional<Slice> {
    std::vector<Slice> sources;
    for (const auto& home : builder.homes()) {
      if (home.tile == tile && home.address >= kDirectEnd) {
        sources.push_back(Slice{tile, home.address, home.bytes});
      }
    }
    for (const auto& slice : delivered) {
      if (slice.tile == tile) {
        sources.push_back(slice);
      }
    }
    if (sources.empty()) {
      return std::nullopt;
    }
    const auto source = rng.pick(sources);
    const std::uint32_t size = std::min(host_bytes(rng), source.bytes);
    const auto first = static_cast<std::uint32_t>(rng.between(0, (source.bytes - size) / 4));
    return Slice{tile, source.address + 4 * first, size};
  };
  const auto outputs = rng.between(inputs == 0 ? 1 : 0, 3);
  for (std::uint64_t b = 0; b < outputs; ++b) {
    std::vector<Slice> slices;
    for (auto count = rng.between(1, 2); count > 0; --count) {
      if (const auto slice = output_slice(rng.pick(targets))) {
        slices.push_back(*slice);
      }
    }
    if (!slices.empty()) {
      builder.add_host_output(make_binding(fmt::format("hout{}", b), slices, rng));
    }
  }
  std::string tiles;
  for (const auto tile : targets) {
    tiles += fmt::format("{}{}", tiles.empty() ? "" : ",", tile);
  }
  builder.note(fmt::format("host bindings on {}", tiles));
}

}  // namespace kez::random_graphs::detail

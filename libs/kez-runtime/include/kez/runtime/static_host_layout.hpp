#pragma once

// The static host exchange: how host bindings are cut into page-sized host
// transfers and laid out in host memory (the host side), and which program
// every tile runs in every host phase, with its packet words and run tables,
// in the tile's plan region (the tile side).
//
// Host phase k is host transfer k, the input transfers coming first.

#include <fmt/format.h>
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kez/compiler/schedule.hpp"
#include "kez/exchange/error.hpp"
#include "kez/exchange/host_programs.hpp"
#include "kez/package/binding.hpp"
#include "kez/package/host_exchange.hpp"
#include "kez/runtime/error.hpp"
#include "kez/runtime/executable_graph.hpp"

namespace kez::runtime {

// Bytes of one host page; no host transfer crosses a page boundary.
inline constexpr std::uint32_t kHostPageBytes = 4096;
// Every host binding starts at a multiple of this in the host data area; the
// first at this offset.
inline constexpr std::uint32_t kHostBindingAlignment = 64;
// Where an active phase's program reads its packet words; the xreq bitmap
// comes first, the target's headers follow from kHostTargetPacketAddress.
inline constexpr std::uint32_t kHostPacketBase = 0x50000;
inline constexpr std::uint32_t kHostTargetPacketAddress = 0x50008;
// Tile address named by the closing zero-byte read of every write program.
inline constexpr std::uint32_t kHostCloseAddress = 0x50160;
// First candidate for host runtime data in the receive window.
inline constexpr std::uint32_t kHostStagingFirst = 0x50180;
// End of the range host reads reach; an input ending above it is staged.
inline constexpr std::uint32_t kHostReadEnd = 0x54000;
// Mark value of the host-exchange start-up handshake.
inline constexpr std::uint32_t kHostStartupMark = 23;
// The idle program shared by every phase a tile takes no part in: `sans` 1,
// `sync` 1, return through $m10.
inline constexpr std::uint32_t kIdleHostProgram[] = {exchange::kSansOpcode | 1, exchange::kSyncIdle,
                                                     exchange::kReturnM10};
// Bytes of a tile's host-run state and of one run table descriptor.
inline constexpr std::uint32_t kHostRunStateBytes = 8;
inline constexpr std::uint32_t kHostRunDescriptorWords = 7;

enum class HostDirection : std::uint8_t {
  ToTile = 0,  // a host input: host memory is read into the tile
  ToHost = 1,  // a host output: tile memory is written to host memory
};

// "ToTile" or "ToHost", the form used in log events.
[[nodiscard]] std::string_view host_direction_name(HostDirection direction);

struct StaticHostTransfer {
  HostDirection direction = HostDirection::ToTile;
  std::uint16_t physical_tile = 0;  // the tile whose memory is transferred
  // First tile byte of the transfer; for a staged input, the staging buffer.
  std::uint32_t tile_address = 0;
  // Offset in the host data area: page = host_offset / 4096.
  std::uint32_t host_offset = 0;
  std::uint32_t bytes = 0;
  // Staged inputs only: where the data finally belongs in tile memory.
  std::optional<std::uint32_t> copy_destination;
  bool operator==(const StaticHostTransfer&) const = default;
};

struct StaticHostLayout {
  std::vector<StaticHostTransfer> inputs;   // in binding and slice order
  std::vector<StaticHostTransfer> outputs;  // in binding and slice order
  package::HostExchange protocol;
  bool operator==(const StaticHostLayout&) const = default;
};

// Packet words the static runtime copies before an active phase.
struct HostPacketCopy {
  std::uint32_t source = 0;       // where the words are stored in the plan region
  std::uint32_t destination = 0;  // where the phase's program reads them
  std::uint32_t words = 0;
  bool operator==(const HostPacketCopy&) const = default;
};

// One tile's host plans; the sequences hold one element per host phase.
struct TileHostPlans {
  std::vector<std::uint32_t> addresses;                      // program the tile runs in the phase
  std::vector<std::optional<HostPacketCopy>> packet_copies;  // present exactly when active
  // Present at the first phase of every run of consecutive active phases;
  // runs never span from the input phases into the output phases.
  std::vector<std::optional<std::uint32_t>> run_tables;
  std::uint32_t run_state = 0;  // the tile's 8-byte host-run state
  std::uint32_t end = 0;        // run_state + 8
  bool operator==(const TileHostPlans&) const = default;
};

// What write_static_host_plans reads for one tile, borrowed from the host
// transfers and the tile's TileHostPlans.
struct StaticHostPacketLayout {
  std::span<const StaticHostTransfer> transfers;
  std::span<const std::uint32_t> plan_addresses;
  std::span<const std::optional<HostPacketCopy>> packet_copies;
  std::span<const std::optional<std::uint32_t>> run_tables;
};

// A phase's program for one tile and, when the tile is active, the packet
// words that program reads.
struct HostPhaseInstructions {
  std::vector<std::uint32_t> instructions;
  std::optional<std::vector<std::uint32_t>> packet_words;
  bool operator==(const HostPhaseInstructions&) const = default;
};

// ---- host side ----

// The host transfers and host-exchange protocol of the graph's host
// bindings; the default protocol when it has none.
[[nodiscard]] tl::expected<StaticHostLayout, Error> build_static_host_layout(
    const ExecutableGraph& graph);

// Cuts each binding into transfers that stay within one host page, laying
// the bindings out from `host_cursor` (each at a multiple of 64) and counting
// their flat data from `file_cursor`. Appends to `transfers` and
// `host_slices` and advances both cursors.
[[nodiscard]] tl::expected<void, Error> append_host_bindings(
    std::span<const package::Binding> bindings, HostDirection direction, std::uint32_t& host_cursor,
    std::uint64_t& file_cursor, std::vector<StaticHostTransfer>& transfers,
    std::vector<package::HostSlice>& host_slices);

// Appends one HostSlice per host page touched by `bytes` bytes at
// host_offset, whose flat data starts at file_offset.
[[nodiscard]] tl::expected<void, Error> append_host_slices(std::vector<package::HostSlice>& slices,
                                                           std::uint32_t host_offset,
                                                           std::uint64_t file_offset,
                                                           std::uint64_t bytes);

// The largest file_offset + size over the binding's slices (0 without any).
[[nodiscard]] tl::expected<std::uint64_t, Error> binding_size(const package::Binding& binding);

// The lowest 32-byte step from 0x50180 at which `size` bytes end at or below
// 0x54000 without meeting a home allocation of any of `physical_tiles` or a
// `reserved` range ([start, end) pairs).
[[nodiscard]] tl::expected<std::uint32_t, Error> allocate_low_runtime_range(
    const compiler::Schedule& schedule, std::uint32_t size,
    const std::set<std::uint16_t>& physical_tiles,
    std::span<const std::pair<std::uint32_t, std::uint32_t>> reserved);

// Phases of the host call for `count` transfers: 0 for 0, else 2 * count - 1.
[[nodiscard]] tl::expected<std::uint32_t, Error> host_transfer_phase_count(std::uint32_t count);

// ---- tile side ----

// Whether the tile takes part in the transfer's phase: as its target or as
// the target's xreq tile. False when the target has no host hierarchy.
[[nodiscard]] bool host_phase_is_active(std::uint16_t physical_tile,
                                        const StaticHostTransfer& transfer);

// The target's program of the transfer, reading its headers at
// packet_address.
[[nodiscard]] tl::expected<exchange::TileToHostProgram, exchange::ExchangeError>
host_target_program(const StaticHostTransfer& transfer, std::uint32_t packet_address);

// The program the tile runs in the transfer's phase, in its role: combined
// target and xreq, xreq only, target only, or the idle program (no packet
// words). The target program is assembled in every case, so its errors are
// reported for every tile.
[[nodiscard]] tl::expected<HostPhaseInstructions, exchange::ExchangeError> host_phase_instructions(
    std::uint16_t physical_tile, const StaticHostTransfer& transfer, std::uint32_t packet_base);

// Lays out the tile's host plans after the exchange plans ending at
// plan_end. `transfers` are all host transfers, the first `input_count` of
// them inputs.
[[nodiscard]] tl::expected<TileHostPlans, Error> layout_tile_host_plans(
    std::uint16_t physical_tile, std::uint32_t plan_end,
    std::span<const StaticHostTransfer> transfers, std::size_t input_count);

// Writes the tile's phase programs, packet words and run tables into its
// plan region (tile memory from 0x58000), recomputing every program and
// checking it against the layout.
[[nodiscard]] tl::expected<void, Error> write_static_host_plans(
    std::uint16_t physical_tile, const StaticHostPacketLayout& layout,
    std::span<std::uint8_t> region);

}  // namespace kez::runtime

template <>
struct fmt::formatter<kez::runtime::HostDirection> : fmt::formatter<std::string_view> {
  auto format(kez::runtime::HostDirection direction, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(kez::runtime::host_direction_name(direction),
                                                    context);
  }
};

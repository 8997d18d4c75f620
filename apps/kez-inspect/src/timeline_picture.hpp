#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kez/exchange/topology.hpp"
#include "timeline.hpp"

namespace kez::inspect {

// The most tile rows a picture draws; it counts the others in a note.
inline constexpr std::size_t kTimelineRowLimit = 40;

// One exchange phase as an SVG document: `heading`, a summary of the phase,
// then a row per tile of `tiles` in that order, cycles across.
[[nodiscard]] std::string draw_timeline(const Timeline& timeline, std::vector<std::uint16_t> tiles,
                                        const exchange::Topology& topology,
                                        const std::string& heading);

}  // namespace kez::inspect

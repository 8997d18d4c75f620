#pragma once

// Where a word goes and when it gets there on the k910 fabric: the route
// direction between two physical tiles and the delay from a send to the
// arrival of its first word at the receiver's multiplexer. Written from the
// card's description of its exchange, independently of the host's encoders.

#include <cstdint>

namespace kez::sim {

// Physical tiles of the k910: 23 rows of 64 tile positions, all populated.
inline constexpr std::uint32_t kTileCount = 1472;

// Signed distance along the route from `source` to `destination`.
[[nodiscard]] std::int32_t route_displacement(std::uint32_t source, std::uint32_t destination);

// 1 when the destination lies in the positive route direction, else 2.
[[nodiscard]] std::uint32_t route_direction(std::uint32_t source, std::uint32_t destination);

// Cycles from a word leaving `source` to its arrival at `destination`'s
// multiplexer, in the two tiles' exchange clocks (negative for neighbours
// whose clocks run behind the sender's).
[[nodiscard]] std::int32_t time_to_mux(std::uint32_t source, std::uint32_t destination);

// The largest time_to_mux between two tiles of the card: no word arrives
// later than this after it left (the fabric tests check it over every pair).
inline constexpr std::int32_t kMaxTimeToMux = 112;

}  // namespace kez::sim

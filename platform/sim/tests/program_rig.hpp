// Hand-written tile programs on the card's tiles and fabric, without its
// registers: the words the tests write and a rig that runs them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../src/engine.hpp"
#include "../src/fabric_timing.hpp"
#include "kez/isa/isa.hpp"

namespace kez::sim::rig {

inline constexpr std::uint32_t kEntry = 0x4C010;
inline constexpr std::uint32_t kNone = 0x640;  // multiplexer value that selects no tile

inline std::uint32_t word(isa::Instruction instruction) {
  const auto encoded = isa::encode(instruction);
  EXPECT_TRUE(encoded) << encoded.error();
  return encoded.value_or(0);
}

inline std::uint32_t sync(std::uint32_t selector) { return word({isa::Op::Sync, {selector}}); }
inline std::uint32_t delay(std::uint32_t cycles) { return word({isa::Op::Delay, {cycles}}); }
inline std::uint32_t xpic(std::uint32_t a, std::uint32_t c) {
  return word({isa::Op::DelayXpic, {a, 0, c}});
}
inline std::uint32_t pic(std::uint32_t a, std::uint32_t c) {
  return word({isa::Op::DelayPic, {a, 0, c}});
}
inline std::uint32_t send(std::uint32_t words, std::uint32_t direction, std::uint32_t base) {
  return word({isa::Op::Send, {words - 1, direction, base}});
}
inline std::uint32_t trap() { return word({isa::Op::Trap, {0}}); }

// Sender 0's program: `words` words from 0x60000 in direction 3 at cycle 30.
inline std::vector<std::uint32_t> sender(std::uint32_t words) {
  return {sync(3), delay(29), send(words, 3, 0x60000), delay(200), sync(3), trap()};
}

// The card's tiles without its registers: programs go straight into memory.
struct Rig {
  Rig() : tiles(make_tiles(pages, kTileCount)), engine(tiles, faults, host) {}

  void load(std::uint16_t tile, const std::vector<std::uint32_t>& program) {
    for (std::size_t i = 0; i < program.size(); ++i) {
      ASSERT_TRUE(tiles[tile].memory.store(kEntry + 4 * static_cast<std::uint32_t>(i), program[i]));
    }
    tiles[tile].loaded = true;
  }

  // The words sender() sends: 0xA0, 0xA1, ... at 0x60000 of tile 0.
  void fill_sender_words(std::uint32_t words) {
    for (std::uint32_t i = 0; i < words; ++i) {
      ASSERT_TRUE(tiles[0].memory.store(0x60000 + 4 * i, 0xA0 + i));
    }
  }

  [[nodiscard]] ContextState state(std::uint16_t tile) const {
    return tiles[tile].supervisor().state;
  }
  [[nodiscard]] isa::Exception exception(std::uint16_t tile) const {
    return static_cast<isa::Exception>(tiles[tile].supervisor().status >> 4 & 0xF);
  }

  Faults faults;
  HostAttachments host;  // host buffers by index, as a test attaches them
  PageArena pages;
  std::vector<Tile> tiles;
  Engine engine;
};

}  // namespace kez::sim::rig

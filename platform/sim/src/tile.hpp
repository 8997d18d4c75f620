#pragma once

// One tile of the card: its memory, its seven execution contexts and the
// registers of its tile-debug window that have a meaning of their own.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kez/isa/interpreter.hpp"
#include "tile_memory.hpp"

namespace kez::sim {

inline constexpr std::uint32_t kContextCount = 7;  // supervisor 0, workers 1..6

enum class ContextState : std::uint8_t { Inactive = 0, Running = 1, Stopped = 2, Exception = 3 };

// What a running supervisor is waiting for, if anything.
enum class Wait : std::uint8_t {
  None,            // runnable
  Barrier,         // arrived at the global barrier
  ExternalSync,    // at `esync`, until the host writes 1 to the external-sync register
  HostCompletion,  // at `sync 0`, until its host completions have come
  Forever,         // never moves again but still counts as running (hangs, spins)
};

// Special registers of the host path.
inline constexpr std::uint8_t kSpecialHostMultiplexer = 0xA0;
inline constexpr std::uint8_t kSpecialHostCompletions = 0xA6;

struct Context {
  std::array<std::uint32_t, 16> m{};
  std::uint32_t pc = 0;
  std::uint32_t status = 0;  // bits 4..7: exception code
  ContextState state = ContextState::Inactive;
  std::map<std::uint8_t, std::uint32_t> specials;  // written special registers
};

struct Tile {
  explicit Tile(PageArena& arena) : memory(arena) {}

  std::uint16_t physical = 0;
  bool loaded = false;
  TileMemory memory;
  std::array<Context, kContextCount> contexts{};

  // Supervisor scheduling.
  Wait wait = Wait::None;
  // Arrivals at the global barrier since the tile was started: a `sans`
  // arrives without waiting, so a tile may have arrived at the next barrier
  // too while it waits for this one to complete.
  std::uint32_t arrivals = 0;

  // Host path: connected through its xreq tile (special register 0xA0), the
  // host completions come and not yet waited for, and whether its last
  // barrier arrival was a `sync 15` (it sends a request bitmap next).
  bool host_connected = false;
  std::uint32_t host_completions = 0;
  bool xreq_next = false;

  // Tile-debug registers with behaviour; the others hold what was written.
  std::uint32_t run_break = 0;
  std::uint32_t context_select = 0;
  std::uint32_t debug_data = 0;
  std::uint32_t debug_status = 0;
  bool execute_armed = false;  // the command register asked for one instruction
  bool drop_stores = false;    // an injected fault: word stores do nothing

  [[nodiscard]] Context& supervisor() { return contexts[0]; }
  [[nodiscard]] const Context& supervisor() const { return contexts[0]; }
  // Whether the scheduler may run the supervisor now.
  [[nodiscard]] bool runnable() const {
    return contexts[0].state == ContextState::Running && wait == Wait::None;
  }
};

// `count` tiles numbered by position, their memory drawn from `arena`.
inline std::vector<Tile> make_tiles(PageArena& arena, std::uint32_t count) {
  std::vector<Tile> tiles;
  tiles.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    tiles.emplace_back(arena).physical = static_cast<std::uint16_t>(i);
  }
  return tiles;
}

// A context as the interpreter sees it: its registers, the tile's memory and
// the special registers (0x70 is the tile's debug data register).
class ContextView {
 public:
  static constexpr std::uint8_t kDebugData = isa::kSpecialDebugData;

  ContextView(Tile& tile, Context& context) : tile_(tile), context_(context) {}

  [[nodiscard]] std::uint32_t reg(unsigned index) const { return context_.m[index & 15U]; }
  void set_reg(unsigned index, std::uint32_t value) { context_.m[index & 15U] = value; }
  [[nodiscard]] std::uint32_t pc() const { return context_.pc; }
  void set_pc(std::uint32_t value) { context_.pc = value; }
  std::optional<std::uint32_t> load_word(std::uint32_t address) {
    return tile_.memory.load(address);
  }
  bool store_word(std::uint32_t address, std::uint32_t value) {
    if (tile_.drop_stores) {
      return TileMemory::contains_word(address);
    }
    return tile_.memory.store(address, value);
  }
  std::optional<std::uint32_t> get_special(std::uint8_t selector) {
    if (selector == isa::kSpecialStatus) {
      return context_.status;
    }
    if (selector == kDebugData) {
      return tile_.debug_data;
    }
    if (selector == isa::kSpecialProgramCounter) {
      return context_.pc;
    }
    const auto found = context_.specials.find(selector);
    return found == context_.specials.end() ? 0U : found->second;
  }
  bool put_special(std::uint8_t selector, std::uint32_t value) {
    if (selector == isa::kSpecialStatus || selector == isa::kSpecialProgramCounter) {
      return false;
    }
    if (selector == kDebugData) {
      tile_.debug_data = value;
    } else {
      context_.specials[selector] = value;
    }
    return true;
  }

 private:
  Tile& tile_;
  Context& context_;
};

static_assert(isa::Context<ContextView>);

}  // namespace kez::sim

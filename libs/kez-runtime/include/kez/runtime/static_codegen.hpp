#pragma once

// The short program every tile runs after the static runtime: the tile's
// steps as a straight line of calls into the runtime, the exchange plans and
// the compute kernels. Also the patching of per-tile constants into a copy of
// the linked runtime image.

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kez/compiler/lowered.hpp"
#include "kez/runtime/error.hpp"

namespace kez::runtime::static_codegen {

// The linked runtime's symbol table: name to tile address.
using SymbolTable = std::map<std::string, std::uint32_t>;

// Registers of the generated code.
inline constexpr std::uint8_t kJumpRegister = 0;
inline constexpr std::uint8_t kFirstArgumentRegister = 2;
inline constexpr std::uint8_t kFirstScalarRegister = 5;
inline constexpr std::uint8_t kMaxScalarArguments = 5;
inline constexpr std::uint8_t kBarrierReturnRegister = 7;
inline constexpr std::uint8_t kWorkerSetupRegister = 8;
inline constexpr std::uint8_t kHostReturnRegister = 9;
inline constexpr std::uint8_t kCallReturnRegister = 10;
inline constexpr std::uint8_t kWorkerSetupSource = 15;

// One host-exchange phase as one tile sees it.
struct HostPhaseCall {
  std::uint32_t address = 0;               // the tile's transfer plan for this phase
  std::optional<std::uint32_t> run_table;  // descriptor table of an active run starting here
  bool active = false;                     // whether the tile takes part
  bool operator==(const HostPhaseCall&) const = default;
};

// The host phases of one tile, in phase order.
struct HostCode {
  std::vector<HostPhaseCall> inputs;   // host to tile
  std::vector<HostPhaseCall> outputs;  // tile to host
  std::uint32_t run_state = 0;         // the tile's host-run state word
  bool operator==(const HostCode&) const = default;
};

// A program under construction: instruction words in execution order. The
// appending operations fail with the encoder's message and append nothing
// when the encoder refuses an operand.
struct TileCode {
  std::vector<std::uint32_t> words;

  void instruction(std::uint32_t word) { words.push_back(word); }
  [[nodiscard]] tl::expected<void, Error> setzi(std::uint8_t reg, std::uint32_t immediate);
  [[nodiscard]] tl::expected<void, Error> put_special(std::uint8_t special, std::uint8_t reg);
  [[nodiscard]] tl::expected<void, Error> call(std::uint32_t target, std::uint8_t return_register);
  // Loads $m0 with the target and branches through it.
  [[nodiscard]] tl::expected<void, Error> jump(std::uint32_t target);

  // Every word little-endian, in order.
  [[nodiscard]] std::vector<std::uint8_t> bytes() const;

  bool operator==(const TileCode&) const = default;
};

// The symbol's address, or "static runtime has no {name} symbol".
[[nodiscard]] tl::expected<std::uint32_t, Error> symbol(const SymbolTable& symbols,
                                                        std::string_view name);

// Appends the calls of the runtime's host routines for `phases`: one call per
// maximal run of phases with equal `active`.
[[nodiscard]] tl::expected<void, Error> emit_host_phases(TileCode& code, const SymbolTable& symbols,
                                                         std::span<const HostPhaseCall> phases,
                                                         std::uint32_t run_state);

// Appends a call of the runtime's cycle-sample routine storing at `address`.
[[nodiscard]] tl::expected<void, Error> emit_cycle_sample(TileCode& code,
                                                          const SymbolTable& symbols,
                                                          std::uint32_t address);

// The tile's generated program as bytes. `plan_addresses` holds one address
// per exchange step; `profile_addresses` is empty, one entry per step plus
// one, or (with `aggregate_profile`) a single address.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, Error> emit(
    const compiler::LoweredTileProgram& program, const SymbolTable& symbols,
    std::span<const std::uint32_t> plan_addresses, const HostCode& host,
    std::span<const std::uint32_t> profile_addresses, bool aggregate_profile);

// Rewrites the 20-bit immediate of the instruction word at `offset` with
// `value`, keeping the word's top 12 bits.
[[nodiscard]] tl::expected<void, Error> patch_setzi_immediate(std::span<std::uint8_t> bytes,
                                                              std::size_t offset,
                                                              std::uint32_t value);

}  // namespace kez::runtime::static_codegen

namespace kez::runtime {
using static_codegen::HostCode;
using static_codegen::HostPhaseCall;
using static_codegen::patch_setzi_immediate;
using static_codegen::TileCode;
}  // namespace kez::runtime

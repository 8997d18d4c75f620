// Tile debug interface: per-tile registers in the configuration space,
// context run control and single instructions executed inside a context.

#include <fmt/format.h>

#include "kez/base/hex.hpp"
#include "kez/driver/device.hpp"
#include "kez/driver/tile_exception.hpp"

namespace kez::driver {

using kez::base::hex;

namespace {

// Instruction words whose combined effect moves a memory word, the program
// counter or the worker status into the debug data register.
constexpr std::uint32_t kLoadAddress = 0x41010070;
constexpr std::uint32_t kLoadWord = 0x01F01000;
constexpr std::uint32_t kStoreDebugData = 0x43008070;
constexpr std::uint32_t kGetProgramCounter = 0x41000000;
constexpr std::uint32_t kGetWorkerStatus = 0x41000001;

// Busy is bit 3, and a non-zero value in bits 0 to 2 marks a failure.
constexpr std::uint32_t kStatusBusy = 0x8;
constexpr std::uint32_t kStatusFailure = 0x7;

// Formed in 32 bits as the hardware does; a tile beyond the window fails the
// configuration offset check rather than wrapping.
std::uint32_t window_offset(std::uint16_t physical_tile, std::uint32_t reg) {
  // Each tile owns 0x40 bytes, or 16 four-byte registers. Tile 2, register 3 is kTileDebugWindow +
  // 0x80 + 0xC.
  return kTileDebugWindow + 0x40U * physical_tile + 4U * reg;
}

// Contexts beyond the register widths have no state bits and no run-break bit.
std::uint32_t context_bit(std::uint32_t context) { return context < 32 ? 1U << context : 0U; }

// A context in exception counts as stopped, just as a stopped one does.
bool is_stopped(std::uint32_t state) {
  return state == kContextStopped || state == kContextException;
}

}  // namespace

Result<std::uint32_t> Device::read_tile_debug(std::uint16_t physical_tile,
                                              std::uint32_t reg) const {
  return read_config(window_offset(physical_tile, reg));
}

Result<void> Device::write_tile_debug(std::uint16_t physical_tile, std::uint32_t reg,
                                      std::uint32_t value) const {
  return write_config(window_offset(physical_tile, reg), value);
}

Result<std::uint32_t> Device::tile_context_state(std::uint16_t physical_tile,
                                                 std::uint32_t context) const {
  return read_tile_debug(physical_tile, tdi::kContextState).map([context](std::uint32_t states) {
    // Two state bits per context in one word, so context 3 reads bits 6 and 7. Contexts 16 and
    // above read as state 0.
    return context < 16 ? (states >> (2 * context)) & 3U : 0U;
  });
}

Result<void> Device::execute_tile_instruction(std::uint16_t physical_tile, std::uint32_t context,
                                              std::uint32_t instruction) const {
  // The command, the context and the instruction are written in this order. Status is then polled
  // with no sleep until the busy bit clears.
  if (auto r = write_tile_debug(physical_tile, tdi::kCommand, tdi::kExecuteCommand); !r) {
    return r;
  }
  if (auto r = write_tile_debug(physical_tile, tdi::kContextSelect, context); !r) {
    return r;
  }
  if (auto r = write_tile_debug(physical_tile, tdi::kInstruction, instruction); !r) {
    return r;
  }
  const auto deadline = now() + kTileDebugTimeout;
  while (true) {
    auto status = read_tile_debug(physical_tile, tdi::kStatus);
    if (!status) {
      return tl::unexpected(std::move(status.error()));
    }
    if ((*status & kStatusBusy) == 0) {
      // The failure bits are checked only after the busy bit has cleared.
      if ((*status & kStatusFailure) != 0) {
        return tl::unexpected(
            DriverError::invalid("TDI instruction failed with status " + hex(*status)));
      }
      return {};
    }
    if (now() >= deadline) {
      return tl::unexpected(DriverError::timeout("TDI instruction"));
    }
  }
}

Result<void> Device::read_stop(std::uint16_t physical_tile, std::uint32_t context,
                               bool inactive_is_quiescent, std::uint32_t& old_run_break,
                               bool& already_stopped) const {
  // For a context of 32 or more the bit is 0: setting it changes nothing, so the wait ends only if
  // the context is already stopping.
  const std::uint32_t bit = context_bit(context);
  auto run_break = read_tile_debug(physical_tile, tdi::kRunBreak);
  if (!run_break) {
    return tl::unexpected(std::move(run_break.error()));
  }
  old_run_break = *run_break;
  auto state = tile_context_state(physical_tile, context);
  if (!state) {
    return tl::unexpected(std::move(state.error()));
  }
  // When the context is already stopped, or inactive and the caller accepts inactive as quiescent,
  // the run-break register is left untouched.
  already_stopped = is_stopped(*state) || (inactive_is_quiescent && *state == kContextInactive);
  if (already_stopped) {
    return {};
  }
  if (auto r = write_tile_debug(physical_tile, tdi::kRunBreak, old_run_break | bit); !r) {
    return r;
  }
  const auto deadline = now() + kTileDebugTimeout;
  while (true) {
    auto current = tile_context_state(physical_tile, context);
    if (!current) {
      return tl::unexpected(std::move(current.error()));
    }
    if (is_stopped(*current)) {
      return {};
    }
    // The run-break bit stays set: the context may still stop later, and
    // releasing it here could not be told apart from a normal resume.
    if (now() >= deadline) {
      return tl::unexpected(DriverError::timeout("stopping tile context"));
    }
  }
}

// Writes back the saved run-break value. A resume is issued only if the context's run-break bit
// was clear before, meaning it was running until read_stop stopped it.
Result<void> Device::restore_run_break(std::uint16_t physical_tile, std::uint32_t context,
                                       std::uint32_t old_run_break) const {
  const std::uint32_t bit = context_bit(context);
  if (auto r = write_tile_debug(physical_tile, tdi::kRunBreak, old_run_break); !r) {
    return r;
  }
  if ((old_run_break & bit) == 0) {
    return write_tile_debug(physical_tile, tdi::kResume, bit);
  }
  return {};
}

Result<std::uint32_t> Device::read_tile_word(std::uint16_t physical_tile,
                                             std::uint32_t address) const {
  // Reads through context 0 and does not treat an inactive context as quiescent.
  return read_tile_word_from_context(physical_tile, 0, address, false);
}

Result<std::uint32_t> Device::read_tile_word_from_context(std::uint16_t physical_tile,
                                                          std::uint32_t context,
                                                          std::uint32_t address,
                                                          bool inactive_is_quiescent) const {
  // Requires a word-aligned address between kTileMemoryFirst and kTileMemoryLast, checked before
  // any context is touched.
  if (address % 4 != 0 || address < kTileMemoryFirst || address > kTileMemoryLast) {
    return tl::unexpected(DriverError::invalid("invalid tile memory address " + hex(address)));
  }
  return with_tile_context(physical_tile, context, inactive_is_quiescent, [&] {
    return read_tile_word_in_context(physical_tile, context, address);
  });
}

Result<std::uint32_t> Device::read_tile_word_in_context(std::uint16_t physical_tile,
                                                        std::uint32_t context,
                                                        std::uint32_t address) const {
  // The address goes in through the debug data register. After the three instructions, the word
  // comes back out through the same register.
  if (auto r = write_tile_debug(physical_tile, tdi::kDebugData, address); !r) {
    return tl::unexpected(std::move(r.error()));
  }
  for (const std::uint32_t instruction : {kLoadAddress, kLoadWord, kStoreDebugData}) {
    if (auto r = execute_tile_instruction(physical_tile, context, instruction); !r) {
      return tl::unexpected(std::move(r.error()));
    }
  }
  return read_tile_debug(physical_tile, tdi::kDebugData);
}

Result<std::uint32_t> Device::read_tile_word_from_inactive_context(std::uint16_t physical_tile,
                                                                   std::uint32_t context,
                                                                   std::uint32_t address) const {
  // Context 0 is refused; a worker context is needed to read while inactive.
  if (context == 0) {
    return tl::unexpected(
        DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  }
  return read_tile_word_from_context(physical_tile, context, address, true);
}

Result<std::uint32_t> Device::read_tile_program_counter(std::uint16_t physical_tile,
                                                        std::uint32_t context) const {
  return with_stopped_tile_context(physical_tile, context, [&]() -> Result<std::uint32_t> {
    // Two instructions move the program counter into the debug data register, which is then read.
    for (const std::uint32_t instruction : {kGetProgramCounter, kStoreDebugData}) {
      if (auto r = execute_tile_instruction(physical_tile, context, instruction); !r) {
        return tl::unexpected(std::move(r.error()));
      }
    }
    return read_tile_debug(physical_tile, tdi::kDebugData);
  });
}

Result<std::uint32_t> Device::read_tile_worker_status(std::uint16_t physical_tile,
                                                      std::uint32_t context) const {
  if (context == 0) {
    return tl::unexpected(DriverError::invalid("worker status requires a worker context"));
  }
  return with_stopped_tile_context(physical_tile, context, [&]() -> Result<std::uint32_t> {
    for (const std::uint32_t instruction : {kGetWorkerStatus, kStoreDebugData}) {
      if (auto r = execute_tile_instruction(physical_tile, context, instruction); !r) {
        return tl::unexpected(std::move(r.error()));
      }
    }
    return read_tile_debug(physical_tile, tdi::kDebugData);
  });
}

// Returns the architecture mnemonic for each exception value. A value that matches none of the
// cases reaches the final return and reads as TEXCPT_NONE.
std::string_view TileException::architecture_name() const {
  switch (value) {
    case None:
      return "TEXCPT_NONE";
    case RetirementBreak:
      return "TEXCPT_RBRK";
    case PatchedBreak0:
      return "TEXCPT_PBRK0";
    case PatchedBreak1:
      return "TEXCPT_PBRK1";
    case BreakOnSync:
      return "TEXCPT_BOS";
    case FloatingPoint:
      return "TEXCPT_FP";
    case MemoryConflict:
      return "TEXCPT_CONFLICT";
    case InvalidExchangeConfiguration:
      return "TEXCPT_EXCONF";
    case InvalidMemoryAddress:
      return "TEXCPT_INVALID_ADDR";
    case InvalidOperand:
      return "TEXCPT_INVALID_OP";
    case InvalidProgramCounter:
      return "TEXCPT_INVALID_PC";
    case DataBreak:
      return "TEXCPT_DBRK";
    case InvalidInstruction:
      return "TEXCPT_INVALID_INSTR";
    case ExchangeError:
      return "TEXCPT_EXERR";
    case MemoryError:
      return "TEXCPT_MEMERR";
    case InstructionBreak:
      return "TEXCPT_IBRK";
  }
  return "TEXCPT_NONE";
}

}  // namespace kez::driver

/*
 * Builds one tile's straight-line control program as 32-bit instruction words and returns them as
 * bytes. emit lays out, in order: the host input phases, worker set-up if any exchange step is
 * active, an opening cycle sample, and then each lowered step. An exchange step becomes a sync, an
 * optional barrier call and a call to its plan address; a compute step becomes register loads and
 * a kernel call. After the steps come the per-step or aggregate samples, the host output phases
 * and a final jump to the completion symbol. TileCode gathers words through its encode helpers,
 * and every routine is resolved by name from the SymbolTable.
 */
#include "kez/runtime/static_codegen.hpp"

#include <fmt/format.h>

#include <variant>

#include "kez/base/checked.hpp"
#include "kez/base/little_endian.hpp"
#include "kez/exchange/instructions.hpp"
#include "kez/runtime/plan_bytes.hpp"

namespace kez::runtime::static_codegen {
namespace {

constexpr std::string_view kWorkerBarrier = "kez_stack_static_worker_barrier";
constexpr std::string_view kRepeatCall = "kez_stack_static_repeat_call";
constexpr std::string_view kHostRun = "kez_stack_static_host_run";
constexpr std::string_view kSampleCycle = "kez_stack_static_sample_cycle";
constexpr std::string_view kComplete = "kez_stack_static_complete";

// Worker set-up: two special-register writes from whatever the runtime left
// in $m15, then the worker-enable write from $m8 = 1.
constexpr std::uint8_t kWorkerSpecialA = 0xA7;
constexpr std::uint8_t kWorkerSpecialB = 0xA4;
constexpr std::uint8_t kWorkerSpecialEnable = 0xA6;

// An encoding failure becomes a runtime Error and appends nothing, so a refused word leaves
// code.words as it was.
tl::expected<void, Error> append(TileCode& code,
                                 const tl::expected<std::uint32_t, exchange::ExchangeError>& word) {
  if (!word) {
    return tl::unexpected(error_from(word.error()));
  }
  code.words.push_back(*word);
  return {};
}

// An empty row has no idle marker and so counts as active.
bool exchange_active(const std::vector<std::uint32_t>& row) {
  return row.empty() || row.front() != exchange::kSansIdle;
}

// Compute steps are skipped. The result is true at the first exchange step whose row is active,
// and emit uses it to emit worker set-up once, before any step.
bool has_active_exchange(const compiler::LoweredTileProgram& program) {
  for (const auto& step : program.steps) {
    if (const auto* exchange = std::get_if<compiler::LoweredTileStep::Exchange>(&step.kind)) {
      if (exchange_active(exchange->row)) {
        return true;
      }
    }
  }
  return false;
}

// Set-up stops at the first encoding failure, and the words already appended stay. The enable
// write must follow the setzi, so that kWorkerSetupRegister holds 1 when it is read.
tl::expected<void, Error> emit_worker_setup(TileCode& code) {
  if (auto done = code.put_special(kWorkerSpecialA, kWorkerSetupSource); !done) {
    return done;
  }
  if (auto done = code.put_special(kWorkerSpecialB, kWorkerSetupSource); !done) {
    return done;
  }
  if (auto done = code.setzi(kWorkerSetupRegister, 1); !done) {
    return done;
  }
  return code.put_special(kWorkerSpecialEnable, kWorkerSetupRegister);
}

// The output address goes in kFirstArgumentRegister, the two inputs in the next two registers, and
// the scalar arguments from kFirstScalarRegister upward. The kernel is then called by name: an
// operation named relu resolves to kez_stack_relu.
tl::expected<void, Error> emit_compute(TileCode& code, const SymbolTable& symbols,
                                       const compiler::LoweredComputeCommand& command,
                                       std::uint16_t tile) {
  const auto& operation = command.specialization.operation;
  // This is checked before any word is appended, so a wrong input count emits nothing for this
  // command.
  if (command.input_addresses.size() != 2) {
    return tl::unexpected(
        make_error(Error::Input{},
                   fmt::format("kernel {} on tile {} has {} inputs; the current ABI requires two",
                               operation, tile, command.input_addresses.size())));
  }
  const auto kernel = symbol(symbols, fmt::format("kez_stack_{}", operation));
  if (!kernel) {
    return tl::unexpected(kernel.error());
  }
  if (auto done = code.setzi(kFirstArgumentRegister, command.output_address); !done) {
    return done;
  }
  for (std::uint8_t i = 0; i < 2; ++i) {
    if (auto done = code.setzi(static_cast<std::uint8_t>(kFirstArgumentRegister + 1 + i),
                               command.input_addresses[i]);
        !done) {
      return done;
    }
  }
  // This check comes after the three address loads, so on failure those words remain in code. emit
  // then discards the whole TileCode.
  if (command.arguments.size() > kMaxScalarArguments) {
    return tl::unexpected(
        make_error(Error::Input{}, "kernel scalar arguments exceed the register ABI"));
  }
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    if (auto done =
            code.setzi(static_cast<std::uint8_t>(kFirstScalarRegister + i), command.arguments[i]);
        !done) {
      return done;
    }
  }
  return code.call(*kernel, kCallReturnRegister);
}

}  // namespace

// setzi, put_special and call each encode one word and go through append, adding exactly one word
// on success.
tl::expected<void, Error> TileCode::setzi(std::uint8_t reg, std::uint32_t immediate) {
  return append(*this, exchange::encode_setzi_m(reg, immediate));
}

tl::expected<void, Error> TileCode::put_special(std::uint8_t special, std::uint8_t reg) {
  return append(*this, exchange::encode_put_special_m(special, reg));
}

tl::expected<void, Error> TileCode::call(std::uint32_t target, std::uint8_t return_register) {
  return append(*this, exchange::encode_call_m_immediate(return_register, target));
}

tl::expected<void, Error> TileCode::jump(std::uint32_t target) {
  // Encode both words before appending either, so a refusal appends nothing.
  const auto load = exchange::encode_setzi_m(kJumpRegister, target);
  if (!load) {
    return tl::unexpected(error_from(load.error()));
  }
  const auto branch = exchange::encode_br_m(kJumpRegister);
  if (!branch) {
    return tl::unexpected(error_from(branch.error()));
  }
  words.push_back(*load);
  words.push_back(*branch);
  return {};
}

// The words are serialised through base::le32_bytes in the order they were emitted.
std::vector<std::uint8_t> TileCode::bytes() const { return base::le32_bytes(words); }

// The name is copied into a std::string for the lookup. A missing entry is a Build error naming
// the symbol, for example "static runtime has no kez_stack_static_complete symbol".
tl::expected<std::uint32_t, Error> symbol(const SymbolTable& symbols, std::string_view name) {
  const auto found = symbols.find(std::string(name));
  if (found == symbols.end()) {
    return tl::unexpected(
        make_error(Error::Build{}, fmt::format("static runtime has no {} symbol", name)));
  }
  return found->second;
}

// Consecutive phases with the same active flag are grouped into runs, and each run gets one call
// with the run length in kFirstArgumentRegister. For flags F,F,T,T,T,F this emits three calls with
// counts 2, 3 and 1.
tl::expected<void, Error> emit_host_phases(TileCode& code, const SymbolTable& symbols,
                                           std::span<const HostPhaseCall> phases,
                                           std::uint32_t run_state) {
  // Looked up even without phases: every runtime must provide it.
  const auto repeat_call = symbol(symbols, kRepeatCall);
  if (!repeat_call) {
    return tl::unexpected(repeat_call.error());
  }
  std::size_t start = 0;
  while (start < phases.size()) {
    const bool active = phases[start].active;
    std::size_t end = start + 1;
    while (end < phases.size() && phases[end].active == active) {
      ++end;
    }
    // The count never exceeds phases.size(). A span with more than 2^32 phases in a run fails with
    // a Layout error instead of being truncated.
    const auto count = base::checked_narrow<std::uint32_t>(end - start);
    if (!count) {
      return tl::unexpected(make_error(Error::Layout{}, kIntegerConversionMessage));
    }
    if (auto done = code.setzi(kFirstArgumentRegister, *count); !done) {
      return done;
    }
    const auto& first = phases[start];
    // An inactive run passes only the first phase's plan address; the repeat-call routine gets the
    // count and this address.
    if (!active) {
      if (auto done = code.setzi(kFirstArgumentRegister + 1, first.address); !done) {
        return done;
      }
      if (auto done = code.call(*repeat_call, kHostReturnRegister); !done) {
        return done;
      }
    } else {
      // Only the first phase's run_table is read. That table describes the whole active run,
      // together with the shared run_state.
      if (!first.run_table) {
        return tl::unexpected(
            make_error(Error::CodeGeneration{}, "active host run has no descriptor table"));
      }
      if (auto done = code.setzi(kFirstArgumentRegister + 1, *first.run_table); !done) {
        return done;
      }
      if (auto done = code.setzi(kFirstArgumentRegister + 2, run_state); !done) {
        return done;
      }
      // The host-run routine is looked up only when an active run exists, so host phases that are
      // all inactive do not need it.
      const auto host_run = symbol(symbols, kHostRun);
      if (!host_run) {
        return tl::unexpected(host_run.error());
      }
      if (auto done = code.call(*host_run, kHostReturnRegister); !done) {
        return done;
      }
    }
    start = end;
  }
  return {};
}

// The address is loaded before the symbol is checked, so a missing sample symbol still leaves one
// word appended.
tl::expected<void, Error> emit_cycle_sample(TileCode& code, const SymbolTable& symbols,
                                            std::uint32_t address) {
  if (auto done = code.setzi(kFirstArgumentRegister, address); !done) {
    return done;
  }
  const auto sample = symbol(symbols, kSampleCycle);
  if (!sample) {
    return tl::unexpected(sample.error());
  }
  return code.call(*sample, kCallReturnRegister);
}

// profile_addresses takes one of three forms. It is empty when nothing is sampled. In aggregate
// mode it holds one address, sampled before the steps and at that address + 4 after them.
// Otherwise it holds steps + 1 addresses: one before the first step and one after each step.
// plan_addresses must hold exactly one entry per exchange step, consumed in order.
tl::expected<std::vector<std::uint8_t>, Error> emit(
    const compiler::LoweredTileProgram& program, const SymbolTable& symbols,
    std::span<const std::uint32_t> plan_addresses, const HostCode& host,
    std::span<const std::uint32_t> profile_addresses, bool aggregate_profile) {
  if (aggregate_profile && profile_addresses.size() != 1) {
    return tl::unexpected(
        make_error(Error::CodeGeneration{}, "aggregate profile requires one address"));
  }
  // For example, three steps need four addresses: the opening sample plus one after each step.
  if (!aggregate_profile && !profile_addresses.empty() &&
      profile_addresses.size() != program.steps.size() + 1) {
    return tl::unexpected(
        make_error(Error::CodeGeneration{}, "profile address count differs from tile step count"));
  }
  // The barrier is resolved before any word is emitted, even when no exchange step is active.
  const auto barrier = symbol(symbols, kWorkerBarrier);
  if (!barrier) {
    return tl::unexpected(barrier.error());
  }

  TileCode code;
  if (auto done = emit_host_phases(code, symbols, host.inputs, host.run_state); !done) {
    return tl::unexpected(done.error());
  }
  if (has_active_exchange(program)) {
    if (auto done = emit_worker_setup(code); !done) {
      return tl::unexpected(done.error());
    }
  }
  if (!profile_addresses.empty()) {
    if (auto done = emit_cycle_sample(code, symbols, profile_addresses.front()); !done) {
      return tl::unexpected(done.error());
    }
  }

  std::size_t plan = 0;
  for (std::size_t index = 0; index < program.steps.size(); ++index) {
    const auto& step = program.steps[index];
    if (const auto* exchange = std::get_if<compiler::LoweredTileStep::Exchange>(&step.kind)) {
      // The row itself lives at the plan address and returns through $m10.
      code.instruction(exchange::kSyncExchange);
      // Only an active row meets the workers at the barrier. An idle row still syncs and still
      // calls its plan.
      if (exchange_active(exchange->row)) {
        if (auto done = code.call(*barrier, kBarrierReturnRegister); !done) {
          return tl::unexpected(done.error());
        }
      }
      // plan counts the exchange steps seen so far. Running past the end means there are fewer
      // plan addresses than exchange steps.
      if (plan >= plan_addresses.size()) {
        return tl::unexpected(make_error(Error::CodeGeneration{}, "missing exchange plan address"));
      }
      if (auto done = code.call(plan_addresses[plan++], kCallReturnRegister); !done) {
        return tl::unexpected(done.error());
      }
    } else if (const auto* command = std::get_if<compiler::LoweredComputeCommand>(&step.kind)) {
      if (auto done = emit_compute(code, symbols, *command, program.tile); !done) {
        return tl::unexpected(done.error());
      }
    }
    // In per-step mode, sample index + 1 follows step index. When profiling is off, the size bound
    // also skips the sample.
    if (!aggregate_profile && index + 1 < profile_addresses.size()) {
      if (auto done = emit_cycle_sample(code, symbols, profile_addresses[index + 1]); !done) {
        return tl::unexpected(done.error());
      }
    }
  }
  // This catches the opposite mismatch, where there are more plan addresses than exchange steps.
  if (plan != plan_addresses.size()) {
    return tl::unexpected(make_error(Error::CodeGeneration{}, "unused exchange plan address"));
  }

  if (aggregate_profile) {
    // The closing sample is stored 4 bytes past the opening one, for example at 0x1000 and 0x1004.
    const auto last = base::checked_add<std::uint32_t>(profile_addresses.front(), 4);
    if (!last) {
      return tl::unexpected(make_error(Error::Layout{}, "cycle sample address overflow"));
    }
    if (auto done = emit_cycle_sample(code, symbols, *last); !done) {
      return tl::unexpected(done.error());
    }
  }
  if (auto done = emit_host_phases(code, symbols, host.outputs, host.run_state); !done) {
    return tl::unexpected(done.error());
  }
  const auto complete = symbol(symbols, kComplete);
  if (!complete) {
    return tl::unexpected(complete.error());
  }
  // The program ends with setzi plus a branch through kJumpRegister rather than a call, so no
  // return register is written.
  if (auto done = code.jump(*complete); !done) {
    return tl::unexpected(done.error());
  }
  return code.bytes();
}

// The low 20 bits of the little-endian word at offset are replaced with value, and the top 12 bits
// are kept. For example, 0xABC00123 patched with 0x45 becomes 0xABC00045. The offset is compared
// first, so bytes.size() - offset cannot wrap.
tl::expected<void, Error> patch_setzi_immediate(std::span<std::uint8_t> bytes, std::size_t offset,
                                                std::uint32_t value) {
  if (value > 0xFFFFFU || offset > bytes.size() || bytes.size() - offset < 4) {
    return tl::unexpected(
        make_error(Error::CodeGeneration{}, "setzi patch is outside its encoding range"));
  }
  const std::uint32_t word = base::load_le32(bytes, offset);
  base::store_le32(bytes, offset, (word & 0xFFF00000U) | value);
  return {};
}

}  // namespace kez::runtime::static_codegen

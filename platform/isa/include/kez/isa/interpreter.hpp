#pragma once

// Executes one instruction in one tile context. The context is anything that
// offers registers, a program counter, word memory and special registers
// (`Context` below); the interpreter models the data path only. What needs
// the rest of the tile (barriers, the host's external sync, the exchange
// fabric, stopping on a trap or fault) comes back as an `Outcome` for the
// caller to model.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kez/isa/isa.hpp"

namespace kez::isa {

// Exception codes of a context's status word (bits 4..7).
enum class Exception : std::uint8_t {
  None = 0,
  RetirementBreak = 1,
  PatchedBreak0 = 2,
  PatchedBreak1 = 3,
  BreakOnSync = 4,
  FloatingPoint = 5,
  MemoryConflict = 6,
  InvalidExchangeConfiguration = 7,
  InvalidMemoryAddress = 8,
  InvalidOperand = 9,
  InvalidProgramCounter = 10,
  DataBreak = 11,
  InvalidInstruction = 12,
  ExchangeError = 13,
  MemoryError = 14,
  InstructionBreak = 15,
};

[[nodiscard]] std::string_view exception_name(Exception exception);

enum class OutcomeKind : std::uint8_t {
  Continue,      // done; go on at next_pc
  Sync,          // `sync` with `code` = selector; go on at next_pc once released
  ExternalSync,  // `esync`: wait for the host, then go on at next_pc
  Exchange,      // send, send-off or a PIC/XPIC delay for the fabric to model
  Trap,          // `trap` with `code`; the context stops (state 3)
  Fault,         // the instruction did not execute; `exception` says why
};

struct Outcome {
  OutcomeKind kind = OutcomeKind::Continue;
  std::uint32_t next_pc = 0;
  std::uint32_t code = 0;
  Exception exception = Exception::None;
  std::optional<Instruction> instruction;  // absent when the word did not decode
  bool operator==(const Outcome&) const = default;
};

template <class C>
concept Context = requires(C& c, const C& cc, unsigned r, std::uint32_t v, std::uint8_t s) {
  { cc.reg(r) } -> std::same_as<std::uint32_t>;
  c.set_reg(r, v);
  { cc.pc() } -> std::same_as<std::uint32_t>;
  c.set_pc(v);
  // Nothing / false: the address lies outside the context's memory.
  { c.load_word(v) } -> std::same_as<std::optional<std::uint32_t>>;
  { c.store_word(v, v) } -> std::same_as<bool>;
  // Nothing / false: no such special register (or not writable).
  { c.get_special(s) } -> std::same_as<std::optional<std::uint32_t>>;
  { c.put_special(s, v) } -> std::same_as<bool>;
};

namespace detail {

inline Outcome fault(Exception exception, std::uint32_t pc, std::optional<Instruction> ins) {
  return Outcome{OutcomeKind::Fault, pc, 0, exception, ins};
}

inline unsigned r(const Instruction& ins, std::size_t i) {
  return static_cast<unsigned>(ins.values[i]);
}
inline std::uint32_t u(const Instruction& ins, std::size_t i) {
  return static_cast<std::uint32_t>(ins.values[i]);
}

}  // namespace detail

// Executes an already decoded instruction as if it stood at the context's
// program counter (callers that run the same words many times decode once).
// The program counter itself is left alone: the outcome says where execution
// continues (a fault leaves it at the faulting instruction).
template <Context C>
Outcome execute(C& ctx, const Instruction& ins) {
  using detail::r;
  using detail::u;
  const std::uint32_t pc = ctx.pc();
  const std::uint32_t next = pc + 4;
  const auto done = [&](OutcomeKind kind, std::uint32_t next_pc, std::uint32_t code = 0) {
    return Outcome{kind, next_pc, code, Exception::None, ins};
  };
  const auto address = [&](std::size_t base, std::size_t offset) {
    return ctx.reg(r(ins, base)) + u(ins, offset);
  };
  switch (ins.op) {
    case Op::Setzi:
      ctx.set_reg(r(ins, 0), u(ins, 1));
      return done(OutcomeKind::Continue, next);
    case Op::Call:
      ctx.set_reg(r(ins, 0), next);
      return done(OutcomeKind::Continue, u(ins, 1));
    case Op::Br:
      return done(OutcomeKind::Continue, ctx.reg(r(ins, 0)));
    case Op::Put:
      if (!ctx.put_special(static_cast<std::uint8_t>(u(ins, 0)), ctx.reg(r(ins, 1)))) {
        return detail::fault(Exception::InvalidOperand, pc, ins);
      }
      return done(OutcomeKind::Continue, next);
    case Op::Get: {
      const auto selector = static_cast<std::uint8_t>(u(ins, 1));
      const auto value =
          selector == kSpecialProgramCounter ? std::optional{pc} : ctx.get_special(selector);
      if (!value) {
        return detail::fault(Exception::InvalidOperand, pc, ins);
      }
      ctx.set_reg(r(ins, 0), *value);
      return done(OutcomeKind::Continue, next);
    }
    case Op::Sync:
      return done(OutcomeKind::Sync, next, u(ins, 0));
    case Op::Sans:
    case Op::Delay:
      return done(OutcomeKind::Continue, next);
    case Op::DelayPic:
    case Op::DelayXpic:
    case Op::Send:
    case Op::SendOff:
      return done(OutcomeKind::Exchange, next);
    case Op::Ldw: {
      const std::uint32_t at = address(1, 2);
      const auto value = at % 4 == 0 ? ctx.load_word(at) : std::nullopt;
      if (!value) {
        return detail::fault(Exception::InvalidMemoryAddress, pc, ins);
      }
      ctx.set_reg(r(ins, 0), *value);
      return done(OutcomeKind::Continue, next);
    }
    case Op::Stw: {
      const std::uint32_t at = address(1, 2);
      if (at % 4 != 0 || !ctx.store_word(at, ctx.reg(r(ins, 0)))) {
        return detail::fault(Exception::InvalidMemoryAddress, pc, ins);
      }
      return done(OutcomeKind::Continue, next);
    }
    case Op::Add:
      ctx.set_reg(r(ins, 0), ctx.reg(r(ins, 1)) + ctx.reg(r(ins, 2)));
      return done(OutcomeKind::Continue, next);
    case Op::Sub:
      ctx.set_reg(r(ins, 0), ctx.reg(r(ins, 1)) - ctx.reg(r(ins, 2)));
      return done(OutcomeKind::Continue, next);
    case Op::Addi:
      ctx.set_reg(r(ins, 0), ctx.reg(r(ins, 1)) + static_cast<std::uint32_t>(ins.values[2]));
      return done(OutcomeKind::Continue, next);
    case Op::Brz:
      return done(OutcomeKind::Continue, ctx.reg(r(ins, 0)) == 0 ? u(ins, 1) : next);
    case Op::Brnz:
      return done(OutcomeKind::Continue, ctx.reg(r(ins, 0)) != 0 ? u(ins, 1) : next);
    case Op::Brnzdec: {
      const std::uint32_t count = ctx.reg(r(ins, 0));
      if (count == 0) {
        return done(OutcomeKind::Continue, next);
      }
      ctx.set_reg(r(ins, 0), count - 1);
      return done(OutcomeKind::Continue, u(ins, 1));
    }
    case Op::Jmp:
      return done(OutcomeKind::Continue, u(ins, 0));
    case Op::Callr: {
      const std::uint32_t destination = ctx.reg(r(ins, 1));
      ctx.set_reg(r(ins, 0), next);
      return done(OutcomeKind::Continue, destination);
    }
    case Op::Trap:
      return done(OutcomeKind::Trap, next, u(ins, 0));
    case Op::Esync:
      return done(OutcomeKind::ExternalSync, next);
  }
  return detail::fault(Exception::InvalidInstruction, pc, ins);
}

// Decodes `word` and executes it; an undecodable word faults with
// InvalidInstruction.
template <Context C>
Outcome execute(C& ctx, std::uint32_t word) {
  const auto decoded = decode(word);
  if (!decoded) {
    return detail::fault(Exception::InvalidInstruction, ctx.pc(), std::nullopt);
  }
  return execute(ctx, *decoded);
}

// Fetches the word at the program counter and executes it; the program
// counter moves to `next_pc` unless the instruction faulted. A program
// counter that is unaligned or outside memory faults with
// InvalidProgramCounter.
template <Context C>
Outcome step(C& ctx) {
  const std::uint32_t pc = ctx.pc();
  const auto word = pc % 4 == 0 ? ctx.load_word(pc) : std::nullopt;
  if (!word) {
    return detail::fault(Exception::InvalidProgramCounter, pc, std::nullopt);
  }
  Outcome outcome = execute(ctx, *word);
  if (outcome.kind != OutcomeKind::Fault) {
    ctx.set_pc(outcome.next_pc);
  }
  return outcome;
}

}  // namespace kez::isa

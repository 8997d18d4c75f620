/*
 * Encodes, decodes and disassembles instruction words from the rows of the instruction table.
 * to_field checks each operand's value and turns it into a field, and place spreads that field
 * over one or two bit ranges of the row's fixed word. Decoding finds the first row whose fixed
 * bits match, then reverses the steps with extract and from_field. advance_cycles works on an
 * already decoded instruction.
 */
#include <fmt/format.h>

#include "kez/isa/isa.hpp"

namespace kez::isa {
namespace {

constexpr std::uint32_t range_mask(BitRange range) {
  if (range.width == 0) {
    return 0;
  }
  // A width of 32 is handled on its own because shifting 1u by 32 is undefined. For example, lsb 4
  // and width 3 gives 0x70.
  const std::uint32_t ones = range.width >= 32 ? 0xFFFFFFFFu : ((1u << range.width) - 1u);
  return ones << range.lsb;
}

std::uint32_t place(const Operand& operand, std::uint32_t field) {
  // The low range takes the field's low bits and the high range takes the rest. With a 4-bit low
  // range, field 0x35 puts 0x5 in the low range and 0x3 in the high one.
  std::uint32_t word = (field & (range_mask(operand.low) >> operand.low.lsb)) << operand.low.lsb;
  if (operand.high.width != 0) {
    const std::uint32_t high = field >> operand.low.width;
    word |= (high & (range_mask(operand.high) >> operand.high.lsb)) << operand.high.lsb;
  }
  return word;
}

std::uint32_t extract(const Operand& operand, std::uint32_t word) {
  std::uint32_t field = (word & range_mask(operand.low)) >> operand.low.lsb;
  if (operand.high.width != 0) {
    // The high range's bits go back above the low width, which undoes place.
    field |= ((word & range_mask(operand.high)) >> operand.high.lsb) << operand.low.width;
  }
  return field;
}

// The field value for an operand value, or nothing when it does not fit.
std::optional<std::uint32_t> to_field(const Operand& operand, std::int64_t value) {
  const unsigned width = operand.width();
  const std::int64_t limit = std::int64_t{1} << width;
  switch (operand.kind) {
    case OperandKind::Reg:
    case OperandKind::Imm:
      if (value < 0 || value >= limit) {
        return std::nullopt;
      }
      return static_cast<std::uint32_t>(value);
    case OperandKind::SImm:
      // For width 8 the limit is 256, so -128..127 fit, and -1 becomes 0xFF after masking to the
      // width.
      if (value < -(limit / 2) || value >= limit / 2) {
        return std::nullopt;
      }
      return static_cast<std::uint32_t>(value) & static_cast<std::uint32_t>(limit - 1);
    case OperandKind::Target:
      // A target must be a word-aligned byte address whose word address fits; 0x50008 gives field
      // 0x14002.
      if (value < 0 || value % 4 != 0 || value / 4 >= limit) {
        return std::nullopt;
      }
      return static_cast<std::uint32_t>(value / 4);
  }
  return std::nullopt;
}

std::int64_t from_field(const Operand& operand, std::uint32_t field) {
  switch (operand.kind) {
    case OperandKind::SImm: {
      const std::uint32_t sign = 1u << (operand.width() - 1);
      // Flipping the sign bit and then subtracting it sign-extends the field: with width 8, field
      // 0xFF gives 0x7F - 0x80 = -1.
      return static_cast<std::int64_t>(field ^ sign) - static_cast<std::int64_t>(sign);
    }
    case OperandKind::Target:
      return std::int64_t{field} * 4;
    case OperandKind::Reg:
    case OperandKind::Imm:
      break;
  }
  return field;
}

}  // namespace

std::uint32_t InstructionDef::field_mask() const {
  std::uint32_t mask = 0;
  for (const auto& operand : operand_list()) {
    mask |= range_mask(operand.low) | range_mask(operand.high);
  }
  return mask;
}

tl::expected<std::uint32_t, std::string> encode(const Instruction& instruction) {
  const auto& def = definition(instruction.op);
  std::uint32_t word = def.match;
  for (std::size_t i = 0; i < def.operand_count; ++i) {
    const auto& operand = def.operands[i];
    const auto field = to_field(operand, instruction.values[i]);
    if (!field) {
      // The first operand that does not fit ends encoding, so no partly filled word is returned.
      return tl::unexpected(fmt::format("operand {} of {} is out of range: {}", operand.name,
                                        def.mnemonic, instruction.values[i]));
    }
    word |= place(operand, *field);
  }
  return word;
}

std::optional<Instruction> decode(std::uint32_t word) {
  // The first matching row wins, so table order decides between rows whose fixed bits overlap.
  for (const auto& def : instruction_table()) {
    if ((word & def.fixed_mask()) != def.match) {
      continue;
    }
    Instruction instruction{def.op, {}};
    for (std::size_t i = 0; i < def.operand_count; ++i) {
      instruction.values[i] = from_field(def.operands[i], extract(def.operands[i], word));
    }
    return instruction;
  }
  return std::nullopt;
}

std::string disassemble(std::uint32_t word) {
  const auto instruction = decode(word);
  if (!instruction) {
    return fmt::format(".word {:#x}", word);
  }
  const auto& def = definition(instruction->op);
  std::string text{def.mnemonic};
  for (std::size_t i = 0; i < def.operand_count; ++i) {
    text += i == 0 ? " " : ", ";
    const std::int64_t value = instruction->values[i];
    switch (def.operands[i].kind) {
      case OperandKind::Reg:
        text += fmt::format("$m{}", value);
        break;
      case OperandKind::SImm:
        text += fmt::format("{}", value);
        break;
      case OperandKind::Imm:
      case OperandKind::Target:
        text += fmt::format("{:#x}", value);
        break;
    }
  }
  return text;
}

std::uint32_t advance_cycles(const Instruction& instruction) {
  const auto value = [&](std::size_t i) {
    return static_cast<std::uint32_t>(instruction.values[i]);
  };
  switch (instruction.op) {
    case Op::Delay:
    case Op::DelayPic:
    case Op::DelayXpic:
    case Op::Send:
    case Op::SendOff:
      // An operand value of n counts as n + 1 cycles, so a value of 0 still occupies one cycle.
      return value(0) + 1;
    default:
      return 0;
  }
}

}  // namespace kez::isa

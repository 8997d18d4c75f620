#pragma once

// The tile instruction set as one table. Every instruction is one row: its
// mnemonic, its fixed bits and its operand fields. Encoding, decoding,
// disassembly and the cycle count of exchange instructions all derive from
// the row, and the interpreter (interpreter.hpp) switches on the row's `Op`.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace kez::isa {

enum class Op : std::uint8_t {
  // Encodings that the host stack writes itself.
  Setzi,
  Call,
  Br,
  Put,
  Sync,
  Sans,
  Delay,
  DelayPic,
  DelayXpic,
  Send,
  SendOff,
  // Encodings of the device kernels and the tile-debug interface.
  Get,
  Ldw,
  Stw,
  Add,
  Sub,
  Addi,
  Brz,
  Brnz,
  Brnzdec,
  Jmp,
  Callr,
  Trap,
  Esync,
};

// How an operand is written in assembly and shown by the disassembler.
enum class OperandKind : std::uint8_t {
  Reg,     // $m0..$m15
  Imm,     // unsigned field, shown in hexadecimal
  SImm,    // two's-complement field, shown in decimal
  Target,  // byte address held as a word address (field = address >> 2)
};

// Relocation types the assembler attaches to symbolic operands, in the tile
// linker's numbering. The linker writes a relocated field into the low bits
// of the word, so only operands that start at bit 0 can carry one.
inline constexpr std::uint32_t kRelocNone = 0;
inline constexpr std::uint32_t kRelocImm20 = 3;
inline constexpr std::uint32_t kRelocWord32 = 4;
inline constexpr std::uint32_t kRelocWordAddr19 = 8;

// A run of bits of the word: `width` bits from bit `lsb`.
struct BitRange {
  std::uint8_t lsb = 0;
  std::uint8_t width = 0;
  constexpr bool operator==(const BitRange&) const = default;
};

// An operand occupies one bit range, or two when the hardware splits it
// (send-off's count): value bits fill the first range, then the second.
struct Operand {
  std::string_view name;
  OperandKind kind = OperandKind::Imm;
  BitRange low{};
  BitRange high{};
  std::uint32_t relocation = kRelocNone;  // type for a symbolic operand, 0 = none allowed

  [[nodiscard]] constexpr unsigned width() const { return low.width + high.width; }
  constexpr bool operator==(const Operand&) const = default;
};

struct InstructionDef {
  Op op = Op::Setzi;
  std::string_view mnemonic;
  std::uint32_t match = 0;  // the fixed bits; every bit outside the operands is fixed
  std::array<Operand, 3> operands{};
  std::uint8_t operand_count = 0;
  std::string_view summary;

  // Bits covered by operands.
  [[nodiscard]] std::uint32_t field_mask() const;
  // Bits that must equal `match` for a word to be this instruction.
  [[nodiscard]] std::uint32_t fixed_mask() const { return ~field_mask(); }
  [[nodiscard]] std::span<const Operand> operand_list() const {
    return {operands.data(), operand_count};
  }
};

// Every instruction, one row each.
[[nodiscard]] std::span<const InstructionDef> instruction_table();
[[nodiscard]] const InstructionDef& definition(Op op);
[[nodiscard]] const InstructionDef* find_mnemonic(std::string_view mnemonic);

// A decoded word: its row and the values of its operands (a `Target` operand
// holds the byte address, a `SImm` the sign-extended value).
struct Instruction {
  Op op = Op::Setzi;
  std::array<std::int64_t, 3> values{};
  constexpr bool operator==(const Instruction&) const = default;
};

// Encoding fails with a message naming the operand whose value does not fit.
[[nodiscard]] tl::expected<std::uint32_t, std::string> encode(const Instruction& instruction);
[[nodiscard]] std::optional<Instruction> decode(std::uint32_t word);
// "setzi $m1, 0x4c010"; an undecodable word shows as ".word 0x...".
[[nodiscard]] std::string disassemble(std::uint32_t word);

// Exchange cycles the instruction occupies after a barrier (0 for anything
// that is not a delay or a send).
[[nodiscard]] std::uint32_t advance_cycles(const Instruction& instruction);

// Special-register selectors with a meaning of their own to the interpreter.
inline constexpr std::uint8_t kSpecialProgramCounter = 0x00;
inline constexpr std::uint8_t kSpecialStatus = 0x01;
inline constexpr std::uint8_t kSpecialDebugData = 0x70;

}  // namespace kez::isa

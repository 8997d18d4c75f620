/*
 * Builds the tile instruction table at compile time and exposes it through three lookups. Small
 * constexpr helpers turn inclusive msb/lsb bit positions into field ranges and typed operands, and
 * the `row` overloads pack zero to three operands with their count. Rows sit at the index of their
 * `Op`, which a static_assert proves, so `definition` can index directly. `instruction_table`
 * hands out the whole array, and `find_mnemonic` searches it by name.
 */
#include <algorithm>
#include <array>

#include "kez/isa/isa.hpp"

namespace kez::isa {
namespace {

// Converts an inclusive msb..lsb span into a start bit and a width, so bits(19, 0) gives {0, 20}
// and bits(23, 20) gives {20, 4}. Callers pass msb >= lsb.
constexpr BitRange bits(std::uint8_t msb, std::uint8_t lsb) {
  return BitRange{lsb, static_cast<std::uint8_t>(msb - lsb + 1)};
}

constexpr Operand reg(std::string_view name, std::uint8_t msb) {
  // Register fields are always four bits ending at `msb`, so reg("dst", 23) covers bits 23-20 and
  // holds $m0..$m15. The empty second range marks a one-piece field.
  return Operand{name, OperandKind::Reg, bits(msb, msb - 3), {}, kRelocNone};
}

// Relocation defaults to none. In the table only setzi's 20-bit immediate passes one.
constexpr Operand imm(std::string_view name, std::uint8_t msb, std::uint8_t lsb,
                      std::uint32_t relocation = kRelocNone) {
  return Operand{name, OperandKind::Imm, bits(msb, lsb), {}, relocation};
}

// The signed kind is what lets addi's 16-bit field take -32768..32767 instead of 0..65535.
constexpr Operand simm(std::string_view name, std::uint8_t msb, std::uint8_t lsb) {
  return Operand{name, OperandKind::SImm, bits(msb, lsb), {}, kRelocNone};
}

// The relocation has no default here, so each target row must state one. Send's base is a target
// without a relocation.
constexpr Operand target(std::string_view name, std::uint8_t msb, std::uint8_t lsb,
                         std::uint32_t relocation) {
  return Operand{name, OperandKind::Target, bits(msb, lsb), {}, relocation};
}

// The operand count travels beside a fixed three-slot array, and unused slots stay
// default-constructed.
constexpr InstructionDef row(Op op, std::string_view mnemonic, std::uint32_t match,
                             std::string_view summary) {
  return InstructionDef{op, mnemonic, match, {}, 0, summary};
}
constexpr InstructionDef row(Op op, std::string_view mnemonic, std::uint32_t match, Operand a,
                             std::string_view summary) {
  return InstructionDef{op, mnemonic, match, {a, {}, {}}, 1, summary};
}
constexpr InstructionDef row(Op op, std::string_view mnemonic, std::uint32_t match, Operand a,
                             Operand b, std::string_view summary) {
  return InstructionDef{op, mnemonic, match, {a, b, {}}, 2, summary};
}
constexpr InstructionDef row(Op op, std::string_view mnemonic, std::uint32_t match, Operand a,
                             Operand b, Operand c, std::string_view summary) {
  return InstructionDef{op, mnemonic, match, {a, b, c}, 3, summary};
}

// send-off carries count - 1 in two pieces: bits 26-21 low, 19-14 high.
constexpr Operand kSendOffCount{"count_minus_one", OperandKind::Imm, bits(26, 21), bits(19, 14),
                                kRelocNone};

// Rows are in `Op` order. Operand order is the assembly order.
constexpr std::array kTable{
    // Fixed encodings written by the host stack.
    row(Op::Setzi, "setzi", 0x19000000, reg("dst", 23), imm("imm", 19, 0, kRelocImm20),
        "dst := zero-extended 20-bit immediate"),
    row(Op::Call, "call", 0x18000000, reg("link", 23), target("target", 18, 0, kRelocWordAddr19),
        "link := pc + 4; pc := target"),
    row(Op::Br, "br", 0x43000000, reg("src", 23), "pc := src"),
    row(Op::Put, "put", 0x43008000, imm("special", 7, 0), reg("src", 23),
        "special register := src"),
    row(Op::Sync, "sync", 0x41800000, imm("selector", 7, 0), "synchronise (1, 3: global barrier)"),
    row(Op::Sans, "sans", 0x40C00000, imm("selector", 7, 0), "no effect"),
    row(Op::Delay, "delay", 0x40A00000, imm("cycles", 18, 0), "wait cycles + 1 exchange cycles"),
    row(Op::DelayPic, "delay-pic", 0x60000000, imm("a", 25, 19), imm("b", 18, 18), imm("c", 17, 0),
        "wait a + 1 cycles; receive pointer setting c"),
    row(Op::DelayXpic, "delay-xpic", 0x64000000, imm("a", 25, 14), imm("b", 13, 13),
        imm("c", 12, 0), "wait a + 1 cycles; incoming multiplexer := c in the last cycle"),
    row(Op::Send, "send", 0x78000000, imm("count_minus_one", 26, 21), imm("direction", 2, 0),
        target("base", 20, 3, kRelocNone), "send count words from base"),
    row(Op::SendOff, "send-off", 0x70000000, kSendOffCount, imm("direction", 2, 0),
        imm("base_word", 13, 3), "send count words after those of the previous send"),
    // Kernel and tile-debug encodings.
    row(Op::Get, "get", 0x41000000, reg("dst", 19), imm("special", 7, 0),
        "dst := special register (0x00 pc, 0x01 status)"),
    row(Op::Ldw, "ldw", 0x01F00000, reg("dst", 19), reg("base", 15), imm("offset", 11, 0),
        "dst := word at base + offset"),
    row(Op::Stw, "stw", 0x02F00000, reg("src", 19), reg("base", 15), imm("offset", 11, 0),
        "word at base + offset := src"),
    row(Op::Add, "add", 0x10000000, reg("dst", 23), reg("a", 19), reg("b", 15),
        "dst := a + b (wrapping)"),
    row(Op::Sub, "sub", 0x11000000, reg("dst", 23), reg("a", 19), reg("b", 15),
        "dst := a - b (wrapping)"),
    row(Op::Addi, "addi", 0x12000000, reg("dst", 23), reg("a", 19), simm("imm", 15, 0),
        "dst := a + sign-extended 16-bit immediate (wrapping)"),
    row(Op::Brz, "brz", 0x1A000000, reg("cond", 23), target("target", 18, 0, kRelocWordAddr19),
        "pc := target when cond = 0"),
    row(Op::Brnz, "brnz", 0x1B000000, reg("cond", 23), target("target", 18, 0, kRelocWordAddr19),
        "pc := target when cond != 0"),
    row(Op::Brnzdec, "brnzdec", 0x1C000000, reg("count", 23),
        target("target", 18, 0, kRelocWordAddr19),
        "when count != 0: count := count - 1; pc := target"),
    row(Op::Jmp, "jmp", 0x1D000000, target("target", 18, 0, kRelocWordAddr19), "pc := target"),
    row(Op::Callr, "callr", 0x42000000, reg("link", 23), reg("target", 19),
        "link := pc + 4; pc := target register"),
    row(Op::Trap, "trap", 0x44000000, imm("code", 3, 0),
        "stop the context in state 3 with exception code `code` (0: completion)"),
    row(Op::Esync, "esync", 0x45000000, "wait for the host's external synchronisation"),
};

// Fails the build if any row is out of `Op` order or two rows share an op, since either puts some
// row at an index other than its op's value. `definition` depends on this.
static_assert(std::ranges::all_of(kTable, [](const InstructionDef& d) {
  return static_cast<std::size_t>(d.op) < kTable.size() &&
         kTable[static_cast<std::size_t>(d.op)].op == d.op;
}));

}  // namespace

// A view of the static array, valid for the whole program.
std::span<const InstructionDef> instruction_table() { return kTable; }

// Indexes without a bounds check, so `op` must be one of the ops with a row.
const InstructionDef& definition(Op op) { return kTable[static_cast<std::size_t>(op)]; }

// Linear scan in table order with an exact, case-sensitive comparison. It returns nullptr when no
// row has the mnemonic.
const InstructionDef* find_mnemonic(std::string_view mnemonic) {
  for (const auto& def : kTable) {
    if (def.mnemonic == mnemonic) {
      return &def;
    }
  }
  return nullptr;
}

}  // namespace kez::isa

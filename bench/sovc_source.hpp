/*
 * generated_source appends one kernel block at a time, each a function followed by its data table,
 * until the text reaches the requested size. A 32-bit linear congruential generator with a fixed
 * seed picks the register numbers and constants, so the same size always gives the same text.
 * Kernel 0 calls extern_helper and each later kernel calls the one before it. Every sixteenth
 * kernel, kernel 0 included, also gets a 64-byte .bss scratch block.
 */
#pragma once

// A large tile assembly source with the mix of a real kernel library: functions with global and
// local labels, instructions with register, constant and symbolic operands, data tables of
// constants and addresses, and comments of every form. Deterministic for a given size.

#include <cstddef>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kez::bench {

inline std::string generated_source(std::size_t bytes) {
  std::string out;
  // The loop stops only once the size has been passed, so the last block runs past `bytes`; the
  // extra 4096 is headroom for it.
  out.reserve(bytes + 4096);
  out += "# generated kernel library\n    .file \"lib.S\"\n    .set STRIDE, 16\n";
  std::uint32_t state = 12345;
  const auto next = [&state](std::uint32_t bound) {
    // The multiply and add wrap modulo 2^32. Shifting off the low 8 bits drops the least random
    // bits of such a generator, and the result lies in 0..bound-1.
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  // The size is checked before each block. The result is therefore at least `bytes` long, and a
  // size of 0 gives only the header.
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    // r draws 0..15, so register {1} = 1 + r() % 8 falls in 1..8 and never clashes with $m0.
    const auto r = [&] { return next(16); };
    fmt::format_to(std::back_inserter(out),
                   "\n/* kernel {0}: sums a table of words\n   and calls its neighbour */\n"
                   "    .text\n"
                   "    .globl k{0}\n"
                   "    .type k{0}, @function\n"
                   "    .align 4\n"
                   "k{0}:\n"
                   "    setzi   $m{1}, t{0} + 8        // table address\n"
                   "    ldw     $m0, $m{1}, {2}\n"
                   "    addi    $m2, $m0, -{3}\n"
                   ".Lloop{0}:\n"
                   "    add     $m0, $m0, $m{4}\n"
                   "    stw     $m0, $m{1}, STRIDE\n"
                   "    brnzdec $m2, .Lloop{0}\n"
                   "    sync    0x{5:x} ; sans 3     # barrier\n"
                   "    call    $m10, {6}\n"
                   "    brz     $m0, .Ldone{0}\n"
                   "    sub     $m3, $m{4}, $m{7}\n"
                   "    jmp     k{0}\n"
                   ".Ldone{0}:\n"
                   "    br      $m10\n"
                   "    .size k{0}, . - k{0}\n"
                   "\n"
                   "    .data\n"
                   "    .type t{0}, @object\n"
                   "t{0}:\n"
                   "    .word   0x{8:08x}, -{3}, {9}, k{0}, .Lloop{0} + 4\n"
                   "    .word   {10}, {11}, 0b101\n"
                   "    .size t{0}, . - t{0}\n",
                   i, 1 + r() % 8, 4 * next(64), next(2000), r(), next(256),
                   i == 0 ? std::string{"extern_helper"} : fmt::format("k{}", i - 1), r(),
                   next(0xFFFFFF) * 97u, next(100000), next(1u << 20), state % 4096);
    // Also true for i = 0, so the first kernel always has a scratch block.
    if (i % 16 == 0) {
      fmt::format_to(std::back_inserter(out), "    .bss\nscratch{}:\n    .zero 64\n", i);
    }
  }
  return out;
}

}  // namespace kez::bench

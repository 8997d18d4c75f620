#pragma once

// A self-contained context over one flat memory range: registers, a program
// counter, a status word, the debug data register and any other special
// register held in a map. Meant for running kernels in tests and tools.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "kez/isa/interpreter.hpp"

namespace kez::isa {

struct FlatContext {
  std::array<std::uint32_t, 16> m{};
  std::uint32_t program_counter = 0;
  std::uint32_t status = 0;
  std::map<std::uint8_t, std::uint32_t> specials;  // everything but pc and status
  std::uint32_t memory_base = 0;
  std::vector<std::uint8_t> memory;  // bytes from memory_base

  FlatContext(std::uint32_t base, std::uint32_t size) : memory_base(base), memory(size, 0) {}

  [[nodiscard]] std::uint32_t reg(unsigned index) const { return m[index & 15u]; }
  void set_reg(unsigned index, std::uint32_t value) { m[index & 15u] = value; }
  [[nodiscard]] std::uint32_t pc() const { return program_counter; }
  void set_pc(std::uint32_t value) { program_counter = value; }

  [[nodiscard]] std::optional<std::size_t> offset(std::uint32_t address) const {
    if (address < memory_base || address - memory_base > memory.size() ||
        memory.size() - (address - memory_base) < 4) {
      return std::nullopt;
    }
    return address - memory_base;
  }
  std::optional<std::uint32_t> load_word(std::uint32_t address) {
    const auto at = offset(address);
    if (!at) {
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(memory[*at]) |
           static_cast<std::uint32_t>(memory[*at + 1]) << 8 |
           static_cast<std::uint32_t>(memory[*at + 2]) << 16 |
           static_cast<std::uint32_t>(memory[*at + 3]) << 24;
  }
  bool store_word(std::uint32_t address, std::uint32_t value) {
    const auto at = offset(address);
    if (!at) {
      return false;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      memory[*at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return true;
  }
  std::optional<std::uint32_t> get_special(std::uint8_t selector) {
    if (selector == kSpecialStatus) {
      return status;
    }
    if (selector == kSpecialProgramCounter) {
      return std::nullopt;
    }
    return specials[selector];
  }
  bool put_special(std::uint8_t selector, std::uint32_t value) {
    if (selector == kSpecialProgramCounter || selector == kSpecialStatus) {
      return false;
    }
    specials[selector] = value;
    return true;
  }

  // Copies bytes into memory; false when they do not fit.
  bool write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    if (address < memory_base || address - memory_base > memory.size() ||
        memory.size() - (address - memory_base) < bytes.size()) {
      return false;
    }
    std::copy(bytes.begin(), bytes.end(), memory.begin() + (address - memory_base));
    return true;
  }
};

static_assert(Context<FlatContext>);

}  // namespace kez::isa

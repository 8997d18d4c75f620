#pragma once

// Decoded instructions by word value. Every tile runs much the same words
// (one support image, programs built from a few kinds of word), so one small
// cache serves the whole card: a word is decoded when it is first fetched,
// and again only after another word took its slot. Keyed by the word, not
// its address, it never needs telling that memory changed.

#include <array>
#include <cstdint>
#include <optional>

#include "kez/isa/isa.hpp"

namespace kez::sim {

class DecodeCache {
 public:
  // The word's instruction, or nothing when it does not decode; valid until
  // the next call.
  [[nodiscard]] const std::optional<isa::Instruction>& decode(std::uint32_t word) {
    Slot& slot = slots_[(word * 0x9E3779B1U) >> (32 - kBits)];
    if (!slot.filled || slot.word != word) {
      slot.word = word;
      slot.filled = true;
      slot.instruction = isa::decode(word);
    }
    return slot.instruction;
  }

 private:
  static constexpr unsigned kBits = 12;
  struct Slot {
    std::uint32_t word = 0;
    bool filled = false;
    std::optional<isa::Instruction> instruction;
  };
  std::array<Slot, std::size_t{1} << kBits> slots_{};
};

}  // namespace kez::sim

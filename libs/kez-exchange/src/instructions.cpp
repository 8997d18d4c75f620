/*
 * Packs the fields of exchange instructions into 32-bit words by OR-ing an opcode constant with
 * shifted operands. The encode_ functions range-check their operands and return a Schedule error
 * naming the bad operand. The plain builders either mask each field to its width or pass operands
 * through as given, so their callers must keep values in range. The field layouts here are the
 * ones timing's instruction_advance and set_instruction_advance read back.
 */
#include "kez/exchange/instructions.hpp"

namespace kez::exchange {
namespace {

tl::unexpected<ExchangeError> schedule(std::string_view text) {
  return tl::unexpected(ExchangeError{ExchangeError::Schedule{text}});
}

}  // namespace

tl::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                       std::uint32_t direction,
                                                       std::uint32_t base_word) {
  if (count_minus_one > 63 || direction > 7 || base_word > 0x3FFFF) {
    return schedule("send instruction operand");
  }
  // The layout is count_minus_one in bits 21-26, the base word in bits 3-20 and the direction in
  // bits 0-2. For example, encode_send(1, 3, 0x100) gives kSendOpcode | 0x200000 | 0x800 | 3.
  return kSendOpcode | (count_minus_one << 21) | (base_word << 3) | direction;
}

std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                       std::uint32_t base_word) {
  // A 12-bit count is split into two fields: the low 6 bits go to bits 21-26 and the high 6 bits
  // to bits 14-19. For example, 100 becomes 36 low and 1 high. Only 11 bits of base_word fit.
  return kSendOffOpcode | ((count_minus_one & 0x3F) << 21) |
         (((count_minus_one >> 6) & 0x3F) << 14) | ((base_word & 0x7FF) << 3) | (direction & 7);
}

// Only the low 19 bits of cycles are kept, and the delay lasts cycles + 1.
std::uint32_t delay(std::uint32_t cycles) { return kDelayOpcode | (cycles & 0x7FFFF); }

std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  // a takes bits 19-25, b takes bit 18, and c takes the low 18 bits.
  return kDelayPicOpcode | ((a & 0x7F) << 19) | ((b & 1) << 18) | (c & 0x3FFFF);
}

std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  // a takes bits 14-25, b takes bit 13, and c takes the low 13 bits.
  return kDelayXpicOpcode | ((a & 0xFFF) << 14) | ((b & 1) << 13) | (c & 0x1FFF);
}

std::uint32_t sans(std::uint8_t selector) { return kSansOpcode | selector; }

std::uint32_t sync(std::uint8_t selector) { return kSyncOpcode | selector; }

std::uint32_t br_m(std::uint8_t reg) { return kBrMOpcode | (std::uint32_t{reg} << 20); }

tl::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg) {
  if (reg >= 16) {
    return schedule("branch register");
  }
  return br_m(reg);
}

std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate) {
  return kSetziMOpcode | (std::uint32_t{reg} << 20) | immediate;
}

tl::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg,
                                                          std::uint32_t immediate) {
  if (reg >= 16 || immediate >= 0x100000) {
    return schedule("setzi operand");
  }
  return setzi_m(reg, immediate);
}

tl::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special,
                                                                std::uint8_t reg) {
  if (reg >= 16) {
    return schedule("put source register");
  }
  return kPutSpecialMOpcode | (std::uint32_t{reg} << 20) | special;
}

std::uint32_t put_special_from_m8(std::uint8_t special) { return kPutSpecialM8Opcode | special; }

tl::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(std::uint8_t return_register,
                                                                   std::uint32_t target_address) {
  if (return_register >= 16 || target_address % 4 != 0 || target_address >= 0x200000) {
    return schedule("call operand");
  }
  // The target must be a 4-byte-aligned byte address below 0x200000, so its word index fits in 19
  // bits.
  return kCallMOpcode | (std::uint32_t{return_register} << 20) | (target_address >> 2);
}

}  // namespace kez::exchange

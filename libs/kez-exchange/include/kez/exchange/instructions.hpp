#pragma once

// 32-bit encodings of the tile instructions used by exchange programs and the
// generated tile code. Checked encoders (`encode_*`) reject operands outside
// their fields with ExchangeError::Schedule; unchecked encoders mask or place
// operands as the hardware format says and never fail.

#include <tl/expected.hpp>

#include <cstdint>

#include "kez/exchange/error.hpp"

namespace kez::exchange {

// Opcode bits of the instructions below and the masks that select them: the
// encoders set them, the timing and the plan programs recognise words by them.
inline constexpr std::uint32_t kTop5Mask = 0xF8000000;  // send, send_off
inline constexpr std::uint32_t kTop6Mask = 0xFC000000;  // delay_pic, delay_xpic
inline constexpr std::uint32_t kDelayMask = 0xFFF80000;
inline constexpr std::uint32_t kSendOpcode = 0x78000000;
inline constexpr std::uint32_t kSendOffOpcode = 0x70000000;
inline constexpr std::uint32_t kDelayOpcode = 0x40A00000;
inline constexpr std::uint32_t kDelayPicOpcode = 0x60000000;
inline constexpr std::uint32_t kDelayXpicOpcode = 0x64000000;
inline constexpr std::uint32_t kSansOpcode = 0x40C00000;
inline constexpr std::uint32_t kSyncOpcode = 0x41800000;
inline constexpr std::uint32_t kBrMOpcode = 0x43000000;
inline constexpr std::uint32_t kPutSpecialMOpcode = 0x43008000;
inline constexpr std::uint32_t kPutSpecialM8Opcode = 0x43808000;
inline constexpr std::uint32_t kSetziMOpcode = 0x19000000;
inline constexpr std::uint32_t kCallMOpcode = 0x18000000;

// `sync` with selector 3: the first word of every exchange row and program.
inline constexpr std::uint32_t kSyncExchange = kSyncOpcode | 3;
// `sync` with selector 1: the second word of the idle row.
inline constexpr std::uint32_t kSyncIdle = kSyncOpcode | 1;
// `sync` with selector 15: the entry of host xreq and combined operations.
inline constexpr std::uint32_t kSyncHost = kSyncOpcode | 15;
// `br_m` with register 10: return through $m10; ends every row and program.
inline constexpr std::uint32_t kReturnM10 = kBrMOpcode | 10U << 20;
// `sans` with selector 0: the first word of the idle row.
inline constexpr std::uint32_t kSansIdle = kSansOpcode;

// send: 01111 | count-1 (26-21) | base word (20-3) | direction (2-0).
// Fails with "send instruction operand" when count_minus_one > 63,
// direction > 7 or base_word > 0x3FFFF.
[[nodiscard]] tl::expected<std::uint32_t, ExchangeError> encode_send(std::uint32_t count_minus_one,
                                                                     std::uint32_t direction,
                                                                     std::uint32_t base_word);

// The tail of a long send: count-1 split into low (26-21) and high (19-14)
// six bits, an 11-bit base word and the direction.
[[nodiscard]] std::uint32_t send_off(std::uint32_t count_minus_one, std::uint32_t direction,
                                     std::uint32_t base_word);

// Waits cycles + 1 cycles (19-bit immediate).
[[nodiscard]] std::uint32_t delay(std::uint32_t cycles);

// PIC delay: waits a + 1 cycles (a: 7 bits), b (1 bit), c (18 bits).
[[nodiscard]] std::uint32_t delay_pic(std::uint32_t a, std::uint32_t b, std::uint32_t c);

// XPIC delay: waits a + 1 cycles (a: 12 bits), b (1 bit), c (13 bits).
[[nodiscard]] std::uint32_t delay_xpic(std::uint32_t a, std::uint32_t b, std::uint32_t c);

[[nodiscard]] std::uint32_t sans(std::uint8_t selector);

[[nodiscard]] std::uint32_t sync(std::uint8_t selector);

// Branch to the address in $m<reg>; the register is not masked.
[[nodiscard]] std::uint32_t br_m(std::uint8_t reg);

// As br_m; fails with "branch register" when reg >= 16.
[[nodiscard]] tl::expected<std::uint32_t, ExchangeError> encode_br_m(std::uint8_t reg);

// $m<reg> := immediate; nothing is masked.
[[nodiscard]] std::uint32_t setzi_m(std::uint8_t reg, std::uint32_t immediate);

// As setzi_m; fails with "setzi operand" when reg >= 16 or immediate >= 0x100000.
[[nodiscard]] tl::expected<std::uint32_t, ExchangeError> encode_setzi_m(std::uint8_t reg,
                                                                        std::uint32_t immediate);

// special register `special` := $m<reg>; fails with "put source register"
// when reg >= 16.
[[nodiscard]] tl::expected<std::uint32_t, ExchangeError> encode_put_special_m(std::uint8_t special,
                                                                              std::uint8_t reg);

// special register `special` := $m8.
[[nodiscard]] std::uint32_t put_special_from_m8(std::uint8_t special);

// Call the byte address `target_address`, keeping the return address in
// $m<return_register>; fails with "call operand" when the register is >= 16
// or the target is not a multiple of 4 below 0x200000.
[[nodiscard]] tl::expected<std::uint32_t, ExchangeError> encode_call_m_immediate(
    std::uint8_t return_register, std::uint32_t target_address);

}  // namespace kez::exchange

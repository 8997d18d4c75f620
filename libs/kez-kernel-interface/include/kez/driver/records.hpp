/*
 * Fixes at compile time the binary layout of the argument records the kernel driver's ioctls take
 * and the request number of each ioctl. If a field moves or a macro argument changes, the build
 * breaks rather than the calls.
 */
#pragma once

// Request numbers and argument records of the kernel driver's ioctls, exactly
// as the driver expects them (type 0xED, Linux ioctl encoding).

#include <linux/ioctl.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace kez::driver {

// Five 32-bit words, 20 bytes with no padding.
struct MailboxMessage {
  std::array<std::uint32_t, 5> words{};
  bool operator==(const MailboxMessage&) const = default;
};

// The addresses are kept as uint64_t, so the record is 16 bytes whatever the caller's pointer
// width.
struct MailboxArgument {
  std::uint64_t sent = 0;      // address of the request MailboxMessage
  std::uint64_t received = 0;  // address of the response MailboxMessage
  bool operator==(const MailboxArgument&) const = default;
};

// Two 32-bit fields fill the first 8 bytes, so the 64-bit address sits at offset 8 with no gap.
struct AttachBufferData {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::uint64_t address = 0;
  bool operator==(const AttachBufferData&) const = default;
};

// Pins the sizes and offsets: reordering or adding a field fails here.
static_assert(sizeof(MailboxMessage) == 20);
static_assert(offsetof(MailboxMessage, words) == 0);
static_assert(sizeof(MailboxArgument) == 16);
static_assert(offsetof(MailboxArgument, sent) == 0);
static_assert(offsetof(MailboxArgument, received) == 8);
static_assert(sizeof(AttachBufferData) == 16);
static_assert(offsetof(AttachBufferData, index) == 0);
static_assert(offsetof(AttachBufferData, size) == 4);
static_assert(offsetof(AttachBufferData, address) == 8);

namespace ioctl {

inline constexpr unsigned kType = 0xED;

// Linux encoding: _IOWR sets both direction bits (0xC0...), puts the argument size 8 in bits 16
// and up, then the type 0xED and the number 0x0A.
inline constexpr std::uint64_t kAttach = _IOWR(kType, 0x0A, std::uint64_t);
inline constexpr std::uint64_t kSetId = _IOWR(kType, 0x0E, std::uint64_t);
// _IO carries no size and no direction, so only the type and the number remain: 0x0000ED22.
inline constexpr std::uint64_t kStopMonitoring = _IO(kType, 0x22);
inline constexpr std::uint64_t kStartMonitoring = _IO(kType, 0x23);
inline constexpr std::uint64_t kAccumulateErrors = _IO(kType, 0x24);
// _IOW with a uint32_t argument gives the write-only direction and size 4: 0x4004ED2D.
inline constexpr std::uint64_t kNotifyReset = _IOW(kType, 0x2D, std::uint32_t);
inline constexpr std::uint64_t kSetSecondaryId = _IOW(kType, 0x2F, std::uint64_t);
inline constexpr std::uint64_t kMailbox = _IOWR(kType, 0x1F, std::uint64_t);
inline constexpr std::uint64_t kAttachBuffer = _IOWR(kType, 0x0B, std::uint64_t);
inline constexpr std::uint64_t kDetachBuffer = _IOWR(kType, 0x0C, std::uint64_t);
inline constexpr std::uint64_t kDetachAllBuffers = _IO(kType, 0x12);

// Checks the macro expansion against literal values, so that a wrong type or number shows as a
// build error.
static_assert(kAttach == 0xC008ED0A);
static_assert(kSetId == 0xC008ED0E);
static_assert(kStopMonitoring == 0x0000ED22);
static_assert(kStartMonitoring == 0x0000ED23);
static_assert(kAccumulateErrors == 0x0000ED24);
static_assert(kNotifyReset == 0x4004ED2D);
static_assert(kSetSecondaryId == 0x4008ED2F);
static_assert(kMailbox == 0xC008ED1F);
static_assert(kAttachBuffer == 0xC008ED0B);
static_assert(kDetachBuffer == 0xC008ED0C);
static_assert(kDetachAllBuffers == 0x0000ED12);

}  // namespace ioctl

}  // namespace kez::driver

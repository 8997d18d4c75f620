#pragma once

// CRC-32C (Castagnoli) of each frame of a byte range: how the card tells
// whether the host rewrote frames it offered, without keeping a copy of
// megabytes of them. Four frames at a time through the processor's CRC
// instruction where it has one, a table otherwise; a frame whose payload
// (all but its first and last 16 bytes) is zero without reading the zeros
// twice. Every way gives the same values.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kez::sim {

inline constexpr std::size_t kChecksumFrameBytes = 1024;

// Appends the checksum of each 1024-byte frame of `frames` to `out`; a
// shorter tail counts as one more frame. With `empty_payloads`, also
// appends whether each whole frame's payload is all zeros.
void append_frame_checksums(std::span<const std::uint8_t> frames, std::vector<std::uint32_t>& out,
                            std::vector<bool>* empty_payloads = nullptr);

// CRC-32C of `bytes` (the standard check value of "123456789" is
// 0xe3069283), by the fastest way at hand and by the table alone.
[[nodiscard]] std::uint32_t crc32c(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::uint32_t crc32c_by_table(std::span<const std::uint8_t> bytes);

}  // namespace kez::sim

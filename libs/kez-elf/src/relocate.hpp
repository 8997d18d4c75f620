#pragma once

// The arithmetic of placement and relocation, apart from object reading.

#include <cstddef>
#include <cstdint>
#include <span>

#include <tl/expected.hpp>

#include "kez/elf/error.hpp"

namespace kez::elf::detail {

// The offset from `image_base` at which a section aligned to `alignment`
// starts when the cursor stands at `offset`: the alignment applies to the
// absolute tile address, not to the offset.
[[nodiscard]] tl::expected<std::size_t, ElfError> aligned_offset(std::uint32_t image_base,
                                                                 std::size_t offset,
                                                                 std::size_t alignment);

// Writes relocation `type` with target value `value` (S + A, never
// negative) at `location` of the image.
[[nodiscard]] tl::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image,
                                                            std::size_t location,
                                                            std::uint32_t type, std::uint64_t value,
                                                            std::uint32_t image_base);

}  // namespace kez::elf::detail

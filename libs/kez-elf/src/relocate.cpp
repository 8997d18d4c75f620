/*
 * Implements two pieces of placement arithmetic: aligning a section offset by absolute tile
 * address, and writing a relocated value into the image according to the relocation type. Writes
 * go through ImageWriter, which packs little-endian bytes and refuses any access that would run
 * past the image; field relocations read the existing word and replace only their own bits. Each
 * type checks that its value fits the field and divides evenly where the units are coarser than
 * bytes; otherwise it reports the value as unrepresentable.
 */
#include "relocate.hpp"

#include <fmt/format.h>

#include <bit>

#include "kez/base/checked.hpp"
#include "kez/base/hex.hpp"

namespace kez::elf::detail {

namespace {

tl::unexpected<ElfError> link_error(std::string message) {
  return tl::unexpected(ElfError::link(std::move(message)));
}

// Little-endian access to the image, refusing anything past its end.
class ImageWriter {
 public:
  ImageWriter(std::span<std::uint8_t> image, std::size_t location)
      : image_(image), location_(location) {}

  [[nodiscard]] bool fits(std::size_t length) const {
    // Ordered so that no addition can overflow: the location is checked against the size first,
    // then the remaining length is compared.
    return location_ <= image_.size() && image_.size() - location_ >= length;
  }

  tl::expected<void, ElfError> write(std::size_t length, std::uint64_t value) {
    if (!fits(length)) {
      return link_error("relocation outside section");
    }
    for (std::size_t i = 0; i < length; ++i) {
      // Byte i takes bits 8i to 8i+7, so the low byte comes first.
      image_[location_ + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return {};
  }

  tl::expected<std::uint32_t, ElfError> read_word() const {
    if (!fits(4)) {
      return link_error("relocation outside section");
    }
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      word |= static_cast<std::uint32_t>(image_[location_ + i]) << (8 * i);
    }
    return word;
  }

  // Replaces the word's bits under `mask` by `bits`, keeping the others.
  tl::expected<void, ElfError> merge_word(std::uint32_t mask, std::uint32_t bits) {
    auto word = read_word();
    if (!word) {
      return tl::unexpected(word.error());
    }
    // Example: word 0xAABBCCDD, mask 0xFFF and bits 0x123 give 0xAABBC123.
    return write(4, (*word & ~mask) | (bits & mask));
  }

 private:
  std::span<std::uint8_t> image_;
  std::size_t location_;
};

constexpr std::uint32_t low_bits(unsigned count) {
  // A shift by 32 is undefined for a 32-bit value, so 32 and above give all ones.
  return count >= 32 ? 0xFFFFFFFFU : (1U << count) - 1U;
}

}  // namespace

tl::expected<std::size_t, ElfError> aligned_offset(std::uint32_t image_base, std::size_t offset,
                                                   std::size_t alignment) {
  // Example: base 0x10, offset 4 and alignment 16 give address 0x14, bumped 0x23, aligned 0x20 and
  // result 0x10.
  const auto address = base::checked_add<std::size_t>(image_base, offset);
  if (!address) {
    return link_error("image address overflow");
  }
  // Zero is not a single bit either, so an alignment of zero is refused here; place passes 1
  // instead.
  if (!std::has_single_bit(alignment)) {
    return link_error("non-power-of-two section alignment");
  }
  const auto bumped = base::checked_add<std::size_t>(*address, alignment - 1);
  if (!bumped) {
    return link_error("alignment overflow");
  }
  const std::size_t aligned = *bumped & ~(alignment - 1);
  const auto result = base::checked_sub<std::size_t>(aligned, image_base);
  if (!result) {
    return link_error("aligned image address precedes base");
  }
  return *result;
}

tl::expected<void, ElfError> apply_relocation(std::span<std::uint8_t> image, std::size_t location,
                                              std::uint32_t type, std::uint64_t value,
                                              std::uint32_t image_base) {
  // Formats the unrepresentable error with whichever value failed, either the raw value or its
  // scaled units.
  const auto unrepresentable = [type](std::uint64_t shown) {
    return link_error(
        fmt::format("unrepresentable relocation type {} value {}", type, base::hex(shown)));
  };
  ImageWriter writer(image, location);

  // Absolute address in units of `scale` bytes, written as 2 bytes.
  const auto scaled_half = [&](std::uint64_t scale) -> tl::expected<void, ElfError> {
    // Example with scale 8: 0x80 becomes 0x10 units, while 0x84 is refused as not divisible.
    if (value % scale != 0) {
      return unrepresentable(value);
    }
    const std::uint64_t units = value / scale;
    if (units > 0xFFFF) {
      return unrepresentable(units);
    }
    return writer.write(2, units);
  };
  // Absolute word address in the low `bits` bits of the word.
  const auto word_field = [&](unsigned bits) -> tl::expected<void, ElfError> {
    if (value % 4 != 0) {
      return unrepresentable(value);
    }
    const std::uint64_t words = value / 4;
    // With 18 bits the largest word count is 0x3FFFF, which is byte value 0xFFFFC.
    if (words >= (std::uint64_t{1} << bits)) {
      return unrepresentable(words);
    }
    return writer.merge_word(low_bits(bits), static_cast<std::uint32_t>(words));
  };
  // The value itself in the low `bits` bits of the word.
  const auto value_field = [&](unsigned bits) -> tl::expected<void, ElfError> {
    if (value >= (std::uint64_t{1} << bits)) {
      return unrepresentable(value);
    }
    return writer.merge_word(low_bits(bits), static_cast<std::uint32_t>(value));
  };
  // Word offset from the image base.
  const auto base_words = [&]() -> tl::expected<std::uint64_t, ElfError> {
    // Returns a byte offset; the callers divide by 4 themselves.
    if (value < image_base) {
      return unrepresentable(value);
    }
    return value - image_base;
  };

  switch (type) {
    // Type 0 writes nothing.
    case 0:
      return {};
    case 1:
      if (value > 0xFF || location >= image.size()) {
        return unrepresentable(value);
      }
      return writer.write(1, value);
    case 2:
      if (value > 0xFFFF) {
        return unrepresentable(value);
      }
      return writer.write(2, value);
    case 3:
      return value_field(20);
    case 4:
      if (value > 0xFFFFFFFF) {
        return unrepresentable(value);
      }
      return writer.write(4, value);
    case 5:
      // Eight bytes always hold the 64-bit value, so only the image bound can fail.
      return writer.write(8, value);
    case 6: {
      auto offset = base_words();
      if (!offset) {
        return tl::unexpected(offset.error());
      }
      // Here the offset from the base, not the value, must be a multiple of 4.
      if (*offset % 4 != 0) {
        return unrepresentable(*offset);
      }
      const std::uint64_t words = *offset / 4;
      if (words > 0xFFFF) {
        return unrepresentable(words);
      }
      return writer.write(2, words);
    }
    case 7:
      return word_field(18);
    case 8:
      return word_field(19);
    case 9: {
      // Unlike type 6, this type tests the value rather than the base offset for a multiple of 4.
      if (value % 4 != 0) {
        return unrepresentable(value);
      }
      auto offset = base_words();
      if (!offset) {
        return tl::unexpected(offset.error());
      }
      const std::uint64_t words = *offset / 4;
      if (words > 0xFFFF) {
        return unrepresentable(words);
      }
      // Bits 0-11 of the word count go to word bits 0-11, and bits 12-15 go to word bits 16-19;
      // the mask ~0xFFF0F000 is 0x000F0FFF. Example: 0x1234 words give 0x10234.
      const auto split = static_cast<std::uint32_t>((words & 0xFFF) | ((words >> 12) & 0xF) << 16);
      return writer.merge_word(~0xFFF0F000U, split);
    }
    case 14:
      return scaled_half(8);
    case 15:
      return scaled_half(16);
    case 16:
      return scaled_half(32);
    case 17:
      return value_field(21);
    default:
      return link_error(fmt::format("unknown Vantrel relocation {}", type));
  }
}

}  // namespace kez::elf::detail

#pragma once

// Overflow-checked arithmetic and narrowing. Every address, size and count of
// the stack goes through these so that nothing wraps around silently.

#include <concepts>
#include <optional>
#include <utility>

namespace kez::base {

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T result{};
  if (__builtin_add_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) {
  T result{};
  if (__builtin_sub_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

template <std::integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T result{};
  if (__builtin_mul_overflow(a, b, &result)) {
    return std::nullopt;
  }
  return result;
}

// The value as `To` when it is representable there, else nothing.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr std::optional<To> checked_narrow(From value) {
  if (!std::in_range<To>(value)) {
    return std::nullopt;
  }
  return static_cast<To>(value);
}

// `value` rounded up to a multiple of `alignment`, a power of two; nothing
// when the rounding overflows `T`. An alignment of 0 or 1 leaves the value.
template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> align_up(T value, T alignment) {
  if (alignment <= 1) {
    return value;
  }
  const auto bumped = checked_add<T>(value, static_cast<T>(alignment - 1));
  if (!bumped) {
    return std::nullopt;
  }
  return static_cast<T>(*bumped & ~static_cast<T>(alignment - 1));
}

}  // namespace kez::base

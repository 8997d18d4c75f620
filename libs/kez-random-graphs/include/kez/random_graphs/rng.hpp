#pragma once

// A small seeded generator whose sequence is fixed by this file alone, so a
// seed names the same graph on every standard library and build.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kez::random_graphs {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    // splitmix64 spreads even small seeds over the whole state.
    for (auto& word : state_) {
      seed += 0x9E3779B97F4A7C15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      word = z ^ (z >> 31);
    }
  }

  // xoshiro256**.
  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  std::uint32_t word() { return static_cast<std::uint32_t>(next() >> 32); }

  // Uniform in [low, high]; low when the range is empty.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    if (high <= low) {
      return low;
    }
    const std::uint64_t span = high - low + 1;
    if (span == 0) {
      return next();
    }
    // Rejection keeps the draw unbiased.
    const std::uint64_t limit = ~std::uint64_t{0} - (~std::uint64_t{0} % span);
    std::uint64_t value = next();
    while (value >= limit) {
      value = next();
    }
    return low + value % span;
  }

  // True with probability numerator / denominator.
  bool chance(std::uint64_t numerator, std::uint64_t denominator) {
    return between(0, denominator - 1) < numerator;
  }

  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[between(0, items.size() - 1)];
  }

  template <class T>
  void shuffle(std::vector<T>& items) {
    for (std::size_t i = items.size(); i > 1; --i) {
      std::swap(items[i - 1], items[between(0, i - 1)]);
    }
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4]{};
};

}  // namespace kez::random_graphs

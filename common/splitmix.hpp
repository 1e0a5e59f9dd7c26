#pragma once
// SplitMix64: a fixed, well-mixed 64-bit function of a 64-bit value, for choices that must be the
// same on every machine and run (which samples tuning fits, the order it visits them in).
#include <cstdint>

namespace qelvo {

inline constexpr std::uint64_t kSplitMixIncrement = 0x9E3779B97F4A7C15ull;

// The number SplitMix64 draws from state `x` (before the state moves on by kSplitMixIncrement).
inline std::uint64_t splitmix64(std::uint64_t x) {
  std::uint64_t z = x + kSplitMixIncrement;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace qelvo

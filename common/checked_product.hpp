#pragma once
// Sizes computed from dimensions read from input or given by a caller: a product that does not
// fit 64 bits is reported, never wrapped.
#include <cstdint>
#include <initializer_list>
#include <optional>

namespace qelvo {

// The product of the factors, multiplied in order, or nullopt when a partial product overflows.
inline std::optional<std::uint64_t> checked_product(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t product = 1;
  for (const std::uint64_t factor : factors) {
    if (__builtin_mul_overflow(product, factor, &product)) return std::nullopt;
  }
  return product;
}

}  // namespace qelvo

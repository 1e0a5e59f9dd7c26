#pragma once
// Hexadecimal text: digests and identifiers, tags, flags and escaped control characters.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qelvo {

enum class HexCase : std::uint8_t { Lower, Upper };

// `value` in at least `digits` hexadecimal digits, zero-padded on the left.
inline std::string hex_digits(std::uint64_t value, std::size_t digits, HexCase letters = HexCase::Lower) {
  const char* const alphabet = letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string text;
  for (; value != 0 || text.size() < digits; value >>= 4) text.insert(text.begin(), alphabet[value & 15]);
  return text;
}

// Two lower-case digits per byte, in byte order.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) text += hex_digits(byte, 2);
  return text;
}

}  // namespace qelvo

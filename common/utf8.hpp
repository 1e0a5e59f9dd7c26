#pragma once
// UTF-8 as the formats take it: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstdint>
#include <span>
#include <string>

namespace qelvo {

// Whether the bytes are valid UTF-8 as a whole.
bool valid_utf8(std::span<const std::uint8_t> bytes);
// The bytes as text with every maximal invalid part replaced by one U+FFFD; never fails.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

}  // namespace qelvo

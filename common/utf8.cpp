#include "common/utf8.hpp"

namespace qelvo {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `i`, or 0 with `skip` set to the bytes of the maximal
// invalid subpart that one U+FFFD replaces.
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t i, std::size_t& skip) {
  const std::uint8_t lead = s[i];
  skip = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    const bool in_range = i + k < s.size() && s[i + k] >= (k == 1 ? low : 0x80) && s[i + k] <= (k == 1 ? high : 0xBF);
    if (!in_range) {
      skip = k;
      return 0;
    }
  }
  return length;
}

}  // namespace

bool valid_utf8(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t skip = 0;
    const std::size_t length = utf8_sequence(bytes, i, skip);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t skip = 0;
    const std::size_t length = utf8_sequence(bytes, i, skip);
    if (length == 0) {
      out += kReplacement;
      i += skip;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
      i += length;
    }
  }
  return out;
}

}  // namespace qelvo

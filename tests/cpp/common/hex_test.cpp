/*
 * hex_digits writes a value in hexadecimal, in upper or lower case, padded with leading zeros to
 * at least the given number of digits. It never drops digits when the value needs more than that
 * width. hex writes each byte as two lower case digits, in byte order.
 */
#include "common/hex.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qelvo {
namespace {

TEST(Hex, DigitsArePaddedToTheWidthAndNeverCut) {
  struct Case {
    std::uint64_t value;
    std::size_t digits;
    HexCase letters;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, HexCase::Lower, ""},           {0, 1, HexCase::Lower, "0"},
      {0x1F, 1, HexCase::Lower, "1f"},      {0x8, 4, HexCase::Lower, "0008"},
      {0x7FE0, 4, HexCase::Upper, "7FE0"},  {0x12345, 4, HexCase::Lower, "12345"},
      {~std::uint64_t{0}, 1, HexCase::Upper, "FFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_digits(c.value, c.digits, c.letters), c.text) << c.text;
}

TEST(Hex, BytesAreTwoLowerCaseDigitsEachInByteOrder) {
  std::vector<std::uint8_t> bytes;
  // i × 17 gives 0x00, 0x11, … 0xFF, so each byte shows as a doubled digit.
  for (std::uint8_t i = 0; i < 16; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 17));
  EXPECT_EQ(hex(bytes), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(hex({}), "");
}

}  // namespace
}  // namespace qelvo

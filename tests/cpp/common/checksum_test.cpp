/*
 * Checks CRC-32C against its standard check value and the hardware and table versions against each
 * other, then checks SHA-256 both in one shot and fed in pieces. The second argument to
 * crc32c_hardware and crc32c_table is an earlier CRC to continue from. Computing the CRC of a
 * prefix and passing it in while the rest is processed must therefore give the CRC of the whole
 * buffer.
 */
#include "common/checksum.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "common/hex.hpp"

namespace qelvo {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32c, MatchesTheCheckValue) {
  // The check value of CRC-32C over the nine ASCII digits; an empty input gives 0.
  EXPECT_EQ(crc32c(bytes_of("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c_table(bytes_of("123456789")), 0xE3069283u);
  EXPECT_EQ(crc32c({}), 0u);
}

TEST(Crc32c, HardwareAndTableAgreeOnEveryLengthAndSplit) {
  // Without the instruction there is nothing to compare, so the test is skipped rather than
  // failed.
  if (!crc32c_hardware_available()) GTEST_SKIP() << "no CRC-32C instruction on this processor";
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(1000);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  const std::span<const std::uint8_t> all(data);
  // Every length from 0 to 70, so short inputs and tails of every size up to that are compared.
  for (std::size_t length = 0; length <= 70; ++length)
    EXPECT_EQ(crc32c_hardware(all.first(length)), crc32c_table(all.first(length))) << length;
  const std::uint32_t whole = crc32c_table(all);
  // The splits include 0 and 1000, so an empty piece at either end must chain correctly too.
  for (std::size_t split : {0ul, 1ul, 7ul, 8ul, 9ul, 500ul, 999ul, 1000ul}) {
    EXPECT_EQ(crc32c_hardware(all.subspan(split), crc32c_hardware(all.first(split))), whole) << split;
    EXPECT_EQ(crc32c_table(all.subspan(split), crc32c_table(all.first(split))), whole) << split;
  }
}

TEST(Sha256, MatchesKnownDigestsAndIncrementalUse) {
  // The well-known SHA-256 digest of "abc".
  EXPECT_EQ(hex(sha256(bytes_of("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.update(bytes_of("a"));
  pieces.update(bytes_of("bc"));
  // Feeding "a" and then "bc" must give the same digest as "abc" in one call.
  EXPECT_EQ(pieces.finish(), sha256(bytes_of("abc")));
}

}  // namespace
}  // namespace qelvo

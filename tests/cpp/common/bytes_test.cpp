/*
 * Tests ByteWriter and ByteReader as a pair. The writer appends integers, byte arrays and text
 * little-endian after whatever the vector already holds, and the reader walks a span of those
 * bytes back in the same order. Each read, take or skip succeeds only if the whole field fits in
 * what is left. A failure leaves position, consumed and rest as they were, so the caller can still
 * take what does fit. An empty input refuses every field but allows a take of zero bytes.
 */
#include "common/bytes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

namespace qelvo {
namespace {

TEST(ByteWriter, WritesFieldsLittleEndianInOrderAndReadsThemBack) {
  std::vector<std::uint8_t> bytes = {0xEE};  // a writer appends after what is there
  ByteWriter out(bytes);
  // Lowest byte first: 0x04030201 is stored as 01 02 03 04.
  out.write(std::uint32_t{0x04030201});
  // -2 as a 16-bit value is 0xFFFE, so it is stored as FE FF.
  out.write(std::int16_t{-2});
  out.write(std::uint8_t{7});
  out.write(std::array<std::uint8_t, 2>{0xAA, 0xBB});
  // Text is written as its bare bytes, with no length or terminator: 'h' and 'i' are followed
  // directly by the u64.
  out.write(std::string_view("hi"));
  out.write(std::uint64_t{0x8000000000000001});
  const std::vector<std::uint8_t> expected = {0xEE, 1, 2, 3, 4, 0xFE, 0xFF, 7, 0xAA, 0xBB, 'h', 'i',
                                              1,    0, 0, 0, 0, 0,    0,    0x80};
  EXPECT_EQ(bytes, expected);
  // written() covers only what this writer appended (19 bytes), not the 0xEE that was already in
  // the vector.
  EXPECT_EQ(out.written().size(), bytes.size() - 1);

  // The reader starts past the pre-existing 0xEE, at the first byte the writer added.
  ByteReader in{std::span(bytes).subspan(1)};
  std::uint32_t u32 = 0;
  std::int16_t i16 = 0;
  std::uint8_t u8 = 0;
  std::array<std::uint8_t, 2> pair{};
  ASSERT_TRUE(in.read(u32) && in.read(i16) && in.read(u8) && in.read(pair));
  // take gives an optional view of the next two bytes; the next assert checks that it is there
  // before it is used.
  const auto text = in.take(2);
  std::uint64_t u64 = 0;
  ASSERT_TRUE(text && in.read(u64));
  EXPECT_EQ(u32, 0x04030201u);
  EXPECT_EQ(i16, -2);
  EXPECT_EQ(u8, 7);
  EXPECT_EQ(pair, (std::array<std::uint8_t, 2>{0xAA, 0xBB}));
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), "hi");
  EXPECT_EQ(u64, 0x8000000000000001u);
  EXPECT_EQ(in.remaining(), 0u);
}

// A field that does not fit fails without moving the position, whatever its kind.
TEST(ByteReader, AReadPastTheEndFailsAndLeavesThePosition) {
  // Each case first reads a u16, which leaves 3 of these 5 bytes; every request in the table asks
  // for 4 or more.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    bool (*read)(ByteReader&);
  };
  const Case cases[] = {
      {"u32 across the end", [](ByteReader& in) { std::uint32_t v = 0; return in.read(v); }},
      {"u64 longer than all", [](ByteReader& in) { std::uint64_t v = 0; return in.read(v); }},
      {"array across the end", [](ByteReader& in) { std::array<std::uint8_t, 4> v{}; return in.read(v); }},
      {"take one too many", [](ByteReader& in) { return in.take(4).has_value(); }},
      {"take a count beyond any size", [](ByteReader& in) {
         // The largest count must also be refused, even though position plus this count does not
         // fit in 64 bits.
         return in.take(std::numeric_limits<std::uint64_t>::max()).has_value();
       }},
      {"skip one too many", [](ByteReader& in) { return in.skip(4); }},
  };
  for (const Case& c : cases) {
    // A fresh reader per case, so one case's failure cannot leave the next one at a different
    // position.
    ByteReader in(bytes);
    std::uint16_t first = 0;
    ASSERT_TRUE(in.read(first));
    EXPECT_FALSE(c.read(in)) << c.name;
    // Position 2, two consumed bytes and three left over are exactly the state before the failed
    // request.
    EXPECT_EQ(in.position(), 2u) << c.name;
    EXPECT_EQ(in.consumed().size(), 2u) << c.name;
    EXPECT_EQ(in.rest().size(), 3u) << c.name;
    const auto rest = in.take(3);  // what does fit is still there
    ASSERT_TRUE(rest) << c.name;
    EXPECT_EQ((*rest)[0], 3) << c.name;
    EXPECT_EQ(in.remaining(), 0u) << c.name;
  }
}

TEST(ByteReader, AnEmptyInputHasNoFields) {
  ByteReader in(std::span<const std::uint8_t>{});
  std::uint8_t v = 0;
  EXPECT_FALSE(in.read(v));
  // A take of zero bytes succeeds even on empty input and gives an empty view.
  EXPECT_TRUE(in.take(0).has_value());
  EXPECT_EQ(in.position(), 0u);
}

}  // namespace
}  // namespace qelvo

/*
 * Tests the container header. A sample header is written and followed by 12 stream bytes, and
 * Header::parse must then recover every field, reject each kind of damage with its own message,
 * ignore the streams and any trailing bytes, and report a huge tile count in a short buffer as
 * truncation. Damage is applied by overwriting little-endian fields at fixed byte offsets with
 * put. The offset constants and sample_header must therefore stay in step with the layout that
 * Header::write produces.
 */
#include "codec/container.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/bytes.hpp"

namespace qelvo::codec {
namespace {

// Passed as the sample limit to parse, so the volume-size check never trips; only the damage case
// with its own max_samples lowers it.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Two slices, slab 1: two tiles, a 3-byte packing stream and 2 bytes of metadata.
Header sample_header() {
  Header h;
  h.slices = 2;
  h.rows = 3;
  h.columns = 4;
  h.bits = 12;
  h.is_signed = false;
  h.base = 10;
  h.max_code = 100;
  h.slab = 1;
  h.stripe = 512;
  // The two model identifiers get different byte patterns, so a round trip that swapped them would
  // fail the equality checks.
  for (std::size_t i = 0; i < 16; ++i) {
    h.model_2d.bytes[i] = static_cast<std::uint8_t>(i);
    h.model_3d.bytes[i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  for (std::size_t i = 0; i < 32; ++i) h.sha256[i] = static_cast<std::uint8_t>(3 * i);
  h.packing_stream = {1, 2, 3};
  h.metadata = {'h', 'i'};
  // Tile offsets 0 and 5 with lengths 5 and 7 cover 12 stream bytes, which is exactly what
  // sample_container appends after the header.
  h.tiles = {{0, 5, 0x11111111, 0x22222222}, {5, 7, 0x33333333, 0x44444444}};
  return h;
}

std::vector<std::uint8_t> sample_container() {
  std::vector<std::uint8_t> bytes;
  sample_header().write(bytes);
  // The stream contents are never checked by parse, so any fill value will do.
  bytes.resize(bytes.size() + 12, 0xAB);  // the two tile streams
  return bytes;
}

// Offsets in the sample container.
constexpr std::size_t kPackingLength = 108;
// The metadata bytes start 4 bytes after this offset, past their 32-bit length field.
constexpr std::size_t kMetadataLength = 115;
// Each tile entry is 20 bytes: a 64-bit offset at +0, a 32-bit length at +8, and two 32-bit
// checksums at +12 and +16. The stored header checksum follows the second entry at +40.
constexpr std::size_t kTileTable = 121;

// Overwrites existing bytes in place and never grows the vector, so offset plus sizeof(T) must lie
// within bytes.
template <typename T>
void put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  std::vector<std::uint8_t> encoded;
  store_le<T>(encoded, value);
  std::copy(encoded.begin(), encoded.end(), bytes.begin() + offset);
}

TEST(Header, WriteThenParseRoundTrips) {
  const auto bytes = sample_container();
  const auto parsed = Header::parse(bytes, kNoLimit);
  ASSERT_TRUE(parsed) << parsed.error().display();
  const Header expected = sample_header();
  EXPECT_EQ(parsed->slices, 2u);
  EXPECT_EQ(parsed->bits, 12);
  EXPECT_EQ(parsed->base, 10);
  EXPECT_EQ(parsed->max_code, 100u);
  EXPECT_EQ(parsed->model_2d, expected.model_2d);
  EXPECT_EQ(parsed->model_3d, expected.model_3d);
  EXPECT_EQ(parsed->sha256, expected.sha256);
  EXPECT_EQ(parsed->packing_stream, expected.packing_stream);
  EXPECT_EQ(parsed->metadata, expected.metadata);
  EXPECT_EQ(parsed->tiles, expected.tiles);
  // The header ends where the 12 appended stream bytes begin.
  EXPECT_EQ(parsed->stream_start, bytes.size() - 12);
  // The length field counts 76 fixed bytes, the 3 packing bytes, the 2 metadata bytes and 40 for
  // the two 20-byte tile entries, giving 121.
  EXPECT_EQ(load_le<std::uint32_t>(bytes.data() + 40), 76u + 3 + 2 + 40);
  // Flags value 3 means bit 0 (packing) and bit 1 (metadata) are both set, matching the two
  // non-empty sections.
  EXPECT_EQ(load_le<std::uint16_t>(bytes.data() + 6), 3u);
}

TEST(Header, WritesNoFlagsWithoutPackingOrMetadata) {
  Header h = sample_header();
  h.packing_stream.clear();
  h.metadata.clear();
  std::vector<std::uint8_t> bytes;
  h.write(bytes);
  // With both sections empty neither flag bit is written, and parse must then leave both vectors
  // empty.
  EXPECT_EQ(load_le<std::uint16_t>(bytes.data() + 6), 0u);
  const auto parsed = Header::parse(bytes, kNoLimit);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_TRUE(parsed->packing_stream.empty());
  EXPECT_TRUE(parsed->metadata.empty());
}

struct DamageCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> damage;
  std::string message;
  // Defaults to no limit. The "above the sample limit" case sets 23, one below the 2 x 3 x 4 = 24
  // samples of the sample volume.
  std::uint64_t max_samples = kNoLimit;
};

TEST(Header, ReportsEachDamageWithItsOwnCheck) {
  using Bytes = std::vector<std::uint8_t>;
  // Builds a damage that truncates the container to the given size. The cut points sit just before
  // or inside a field, so the truncation check has to fire there.
  auto cut = [](std::size_t size) { return [size](Bytes& b) { b.resize(size); }; };
  const std::string truncated = "container is truncated";
  // The cases are ordered by how far into the header the damage lies. Fields covered by the header
  // checksum, but not validated on their own, are expected to fail only with the checksum
  // mismatch.
  const DamageCase cases[] = {
      {"empty", cut(0), "not a Qelvo container"},
      {"three bytes", [](Bytes& b) { b = {'a', 'b', 'c'}; }, "not a Qelvo container"},
      {"wrong magic", [](Bytes& b) { b[1] = 'X'; }, "not a Qelvo container"},
      {"magic alone", cut(4), truncated},
      {"cut in version", cut(5), truncated},
      {"version 3", [](Bytes& b) { put<std::uint16_t>(b, 4, 3); }, "unsupported: container version 3"},
      {"cut in flags", cut(7), truncated},
      {"flags 4", [](Bytes& b) { put<std::uint16_t>(b, 6, 4); }, "unsupported: container flags 0x0004"},
      {"flags 0x1f03", [](Bytes& b) { put<std::uint16_t>(b, 6, 0x1F03); }, "unsupported: container flags 0x1f03"},
      {"cut before signedness", cut(21), truncated},
      {"signedness 2", [](Bytes& b) { b[21] = 2; }, "corrupt container: signedness flag"},
      {"cut in reserved", cut(23), truncated},
      {"reserved", [](Bytes& b) { b[23] = 1; }, "corrupt container: reserved header field"},
      {"cut before models", cut(43), truncated},
      {"zero slices", [](Bytes& b) { put<std::uint32_t>(b, 8, 0); }, "corrupt container: volume dimensions"},
      {"zero columns", [](Bytes& b) { put<std::uint32_t>(b, 16, 0); }, "corrupt container: volume dimensions"},
      {"above the sample limit", [](Bytes&) {}, "corrupt container: volume dimensions", 23},
      {"zero stripe", [](Bytes& b) { put<std::uint16_t>(b, 34, 0); }, "corrupt container: sample format or tiling"},
      {"zero slab", [](Bytes& b) { put<std::uint16_t>(b, 32, 0); }, "corrupt container: sample format or tiling"},
      {"zero bits", [](Bytes& b) { b[20] = 0; }, "corrupt container: sample format or tiling"},
      {"17 bits", [](Bytes& b) { b[20] = 17; }, "corrupt container: sample format or tiling"},
      {"negative max_code", [](Bytes& b) { put<std::uint32_t>(b, 28, 0x80000000u); }, "corrupt container: value mapping"},
      {"base below the format", [](Bytes& b) { put<std::int32_t>(b, 24, -1); }, "corrupt container: value mapping"},
      {"codes above the format", [](Bytes& b) { put<std::uint32_t>(b, 28, 4086); }, "corrupt container: value mapping"},
      {"tile count", [](Bytes& b) { put<std::uint32_t>(b, 36, 3); }, "corrupt container: tile count does not match the tiling"},
      {"header length beyond the data", [](Bytes& b) { put<std::uint32_t>(b, 40, 1000); }, truncated},
      {"header length one more", [](Bytes& b) { put<std::uint32_t>(b, 40, 122); }, "corrupt container: header length"},
      {"header length one less", [](Bytes& b) { put<std::uint32_t>(b, 40, 120); }, "corrupt container: header length"},
      {"packing flag cleared", [](Bytes& b) { b[6] &= ~1; }, "corrupt container: packing flag and table disagree"},
      {"packing length beyond the data", [](Bytes& b) { put<std::uint32_t>(b, kPackingLength, 1u << 30); }, truncated},
      {"metadata flag cleared", [](Bytes& b) { b[6] &= ~2; }, "corrupt container: metadata flag and length disagree"},
      {"first offset not 0", [](Bytes& b) { put<std::uint64_t>(b, kTileTable, 1); }, "corrupt container: tile table is not contiguous"},
      {"second offset", [](Bytes& b) { put<std::uint64_t>(b, kTileTable + 20, 6); }, "corrupt container: tile table is not contiguous"},
      {"first length", [](Bytes& b) { put<std::uint32_t>(b, kTileTable + 8, 6); }, "corrupt container: tile table is not contiguous"},
      {"last length", [](Bytes& b) { put<std::uint32_t>(b, kTileTable + 28, 6); }, "corrupt container: header checksum mismatch"},
      {"stream crc", [](Bytes& b) { b[kTileTable + 12] ^= 1; }, "corrupt container: header checksum mismatch"},
      {"samples crc", [](Bytes& b) { b[kTileTable + 36] ^= 1; }, "corrupt container: header checksum mismatch"},
      {"model identifier", [](Bytes& b) { b[50] ^= 1; }, "corrupt container: header checksum mismatch"},
      {"sha256", [](Bytes& b) { b[100] ^= 1; }, "corrupt container: header checksum mismatch"},
      {"metadata byte", [](Bytes& b) { b[kMetadataLength + 4] ^= 1; }, "corrupt container: header checksum mismatch"},
      {"stored crc", [](Bytes& b) { b[kTileTable + 40] ^= 1; }, "corrupt container: header checksum mismatch"},
      {"cut inside the tile table", cut(kTileTable + 25), truncated},
      {"cut inside the crc", cut(kTileTable + 42), truncated},
  };
  // Each case starts from a fresh container so that damages never accumulate.
  for (const DamageCase& c : cases) {
    auto bytes = sample_container();
    c.damage(bytes);
    const auto parsed = Header::parse(bytes, c.max_samples);
    // Stops at the first damage that still parses, naming the case.
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().display(), c.message) << c.name;
  }
}

TEST(Header, IgnoresTheStreamsAndTrailingBytes) {
  auto bytes = sample_container();
  const std::size_t header_end = bytes.size() - 12;
  bytes.resize(header_end);  // streams missing: the header alone still parses
  EXPECT_TRUE(Header::parse(bytes, kNoLimit).has_value());
  // 1000 extra bytes after the streams must not change the result.
  bytes.resize(header_end + 1000, 0x5A);
  EXPECT_TRUE(Header::parse(bytes, kNoLimit).has_value());
}

TEST(Header, HugeTileCountInAShortContainerIsTruncatedNotAllocated) {
  auto bytes = sample_container();
  put<std::uint32_t>(bytes, 8, 0xFFFFFFFFu);  // 2^32 - 1 slices of one slice per tile
  // The tile count is made to match the new slice count, so the tile-count check passes and the
  // tile table must then be read past the end of the short buffer. The expected result is a
  // Truncated error rather than an attempt to size a table for that count.
  put<std::uint32_t>(bytes, 36, 0xFFFFFFFFu);
  const auto parsed = Header::parse(bytes, kNoLimit);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind, ErrorKind::Truncated);
}

}  // namespace
}  // namespace qelvo::codec

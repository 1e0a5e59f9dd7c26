#pragma once
// The container: a little-endian header (magic 0x89 'Q' 'L' 'V') followed by the tile streams.
// Version 1 codes with the models it names; version 2, written only for a volume coded with tuned
// networks, adds the tuned section after the metadata. `Header::parse` checks it field by
// field; `Header::write` produces it, version 2 exactly when there is a tuned section.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec/error.hpp"
#include "codec/model_id.hpp"
#include "common/checksum.hpp"

namespace qelvo::codec {

inline constexpr std::array<std::uint8_t, 4> kContainerMagic = {0x89, 'Q', 'L', 'V'};
inline constexpr std::uint16_t kContainerVersion = 1;
inline constexpr std::uint16_t kTunedContainerVersion = 2;
inline constexpr std::uint16_t kFlagPacking = 1;
inline constexpr std::uint16_t kFlagMetadata = 2;
inline constexpr std::size_t kTileEntrySize = 20;  // offset, length, stream CRC, samples CRC
inline constexpr std::size_t kMaxContainerMetadataBytes = std::size_t{16} << 20;
// Tile entries are pre-reserved only up to this many; more grow as entries prove to exist.
inline constexpr std::size_t kTileReserveCap = std::size_t{1} << 20;
// The bytes of `header_length` that do not depend on P, M and T: the two model identifiers, the
// SHA-256, P, M and the header CRC.
inline constexpr std::uint32_t kFixedHeaderLength = 76;
// The offset just after `header_length`, from which it counts: the stream area starts at
// kStreamAreaBase + header_length.
inline constexpr std::size_t kStreamAreaBase = 44;

struct TileEntry {
  std::uint64_t offset = 0;  // from the start of the stream area
  std::uint32_t length = 0;
  std::uint32_t stream_crc = 0;
  std::uint32_t samples_crc = 0;
  bool operator==(const TileEntry&) const = default;
};

struct Header {
  std::uint32_t slices = 0;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint8_t bits = 0;
  bool is_signed = false;
  std::int32_t base = 0;
  std::uint32_t max_code = 0;
  std::uint16_t slab = 0;
  std::uint16_t stripe = 0;
  std::uint16_t version = kContainerVersion;
  ModelId model_2d;
  ModelId model_3d;
  Digest sha256{};
  std::vector<std::uint8_t> packing_stream;  // empty when there is no packing table
  std::vector<std::uint8_t> metadata;        // empty when there is none
  std::vector<std::uint8_t> tuned;           // version 2 only: the tuned section (codec/tune.hpp)
  std::vector<TileEntry> tiles;
  std::uint64_t stream_start = 0;  // offset of the stream area

  std::uint64_t sample_count() const { return std::uint64_t{slices} * rows * columns; }
  // The bytes that follow the `header_length` field: 76 + P + M + 20·T, and 4 + U in version 2.
  std::uint64_t header_length() const;
  static std::uint64_t header_length(std::uint64_t packing_bytes, std::uint64_t metadata_bytes,
                                     std::uint64_t tile_count, std::uint64_t tuned_bytes = 0);

  // Every field checked, then the header CRC unless `check_crc` is false (salvage: each tile is
  // still proved by the two CRCs its entry holds, and damage there fails only that tile).
  [[nodiscard]] static std::expected<Header, Error> parse(std::span<const std::uint8_t> data,
                                                          std::uint64_t max_samples, bool check_crc = true);
  // Whether the CRC that ends the header parsed from `data` matches the bytes before it.
  [[nodiscard]] bool checksum_matches(std::span<const std::uint8_t> data) const;
  // Appends the complete header, trailing CRC included, to `out`; the tile entries must already
  // carry their running offsets.
  void write(std::vector<std::uint8_t>& out) const;
};

}  // namespace qelvo::codec

/*
 * Reads and writes the container header. `parse` checks the magic, then each fixed field as it is
 * read, then the format fields against each other and against `max_samples`, then the variable
 * sections and the tile table, and finally the declared header length and the CRC32C. A small
 * `Layout` carries the flags, tile count and header length from the fixed fields to the later
 * steps, because `Header` does not keep them. `write` emits the same fields in the same order and
 * derives the flags and the version from which sections are non-empty. `checksum_matches` rechecks
 * the trailing CRC using the `stream_start` that `parse` set.
 */
#include "codec/container.hpp"

#include <algorithm>
#include <limits>

#include "codec/tiles.hpp"
#include "codec/volume.hpp"
#include "common/bytes.hpp"
#include "common/checked_product.hpp"
#include "common/hex.hpp"
#include "common/internal_error.hpp"

namespace qelvo::codec {
namespace {

// The 20·T term of `header_length` counts tile entries at this size, so it must equal the bytes
// that `read_entry` and `write_entry` move: 8 + 4 + 4 + 4.
static_assert(kTileEntrySize == sizeof(TileEntry::offset) + sizeof(TileEntry::length) + sizeof(TileEntry::stream_crc) +
                                    sizeof(TileEntry::samples_crc));
// The three 32-bit words are the packing length, the metadata length and the header CRC, which are
// the parts of the header whose size never varies.
static_assert(kFixedHeaderLength == sizeof(ModelId::bytes) + sizeof(ModelId::bytes) + sizeof(Digest) +
                                        3 * sizeof(std::uint32_t));

std::unexpected<Error> truncated() { return std::unexpected(Error::truncated()); }
std::unexpected<Error> corrupt(const char* text) { return std::unexpected(Error::corrupt(text)); }

// The fields that describe the layout of the rest of the header; they are not kept in `Header`.
struct Layout {
  std::uint16_t flags = 0;
  std::uint32_t tile_count = 0;
  std::uint32_t header_length = 0;
};

// The fields after the magic, up to `header_length`, each checked as soon as it is read.
std::expected<Layout, Error> read_fixed_fields(ByteReader& in, Header& h) {
  Layout layout;
  if (!in.read(h.version)) return truncated();
  // Only versions 1 and 2 are accepted; the version read here later decides whether
  // `read_sections` expects a tuned section.
  if (h.version != kContainerVersion && h.version != kTunedContainerVersion)
    return std::unexpected(Error::unsupported("container version " + std::to_string(h.version)));
  if (!in.read(layout.flags)) return truncated();
  // The known flags are bits 0 and 1, so any value above 3 has an unknown bit set; for example,
  // 0x0004 is reported as unsupported rather than corrupt.
  if (layout.flags > (kFlagPacking | kFlagMetadata))
    return std::unexpected(Error::unsupported("container flags 0x" + hex_digits(layout.flags, 4)));
  std::uint8_t signed_byte = 0;
  if (!in.read(h.slices) || !in.read(h.rows) || !in.read(h.columns) || !in.read(h.bits) || !in.read(signed_byte))
    return truncated();
  // The byte must be exactly 0 or 1 so that it round-trips with `write`'s
  // `std::uint8_t{is_signed}`.
  if (signed_byte > 1) return corrupt("signedness flag");
  h.is_signed = signed_byte == 1;
  std::uint16_t reserved = 0;
  if (!in.read(reserved)) return truncated();
  if (reserved != 0) return corrupt("reserved header field");
  // These reads follow `write`'s order: base, max_code, slab, stripe, then the tile count and the
  // header length.
  if (!in.read(h.base) || !in.read(h.max_code) || !in.read(h.slab) || !in.read(h.stripe) ||
      !in.read(layout.tile_count) || !in.read(layout.header_length))
    return truncated();
  return layout;
}

// The dimensions, sample format, value mapping and tiling, checked against each other.
std::expected<void, Error> check_format(const Header& h, std::uint32_t declared_tiles, std::uint64_t max_samples) {
  const auto samples = checked_product({h.slices, h.rows, h.columns});
  // A zero dimension, an overflowing product or a count above `max_samples` are all rejected here,
  // before anything is sized from these values.
  if (h.slices == 0 || h.rows == 0 || h.columns == 0 || !samples || *samples > max_samples)
    return corrupt("volume dimensions");
  // A zero slab or stripe would leave the tiling undefined, so it is rejected before `tile_count`
  // is called.
  if (h.stripe == 0 || h.slab == 0 || h.bits < 1 || h.bits > kMaxBits) return corrupt("sample format or tiling");
  const SampleRange range = sample_range(h.bits, h.is_signed);
  // The sum is taken in 64 bits, so even base = max_code = 2^31 − 1 cannot overflow; the whole
  // mapped range base..base + max_code must lie inside the sample range.
  if (h.max_code >= (std::uint32_t{1} << 31) || h.base < range.lo ||
      std::int64_t{h.base} + std::int64_t{h.max_code} > range.hi)
    return corrupt("value mapping");
  // The tile count is recomputed from slices, rows, slab and stripe, and the declared count must
  // match it exactly.
  if (declared_tiles != tile_count(h.slices, h.rows, h.slab, h.stripe))
    return corrupt("tile count does not match the tiling");
  return {};
}

// A section of 32-bit length L and L bytes, copied.
[[nodiscard]] bool read_section(ByteReader& in, std::vector<std::uint8_t>& bytes) {
  std::uint32_t length = 0;
  if (!in.read(length)) return false;
  const auto section = in.take(length);
  if (section) bytes.assign(section->begin(), section->end());
  return section.has_value();
}

void write_section(ByteWriter& out, std::span<const std::uint8_t> bytes) {
  // The cast keeps every bit once `write` has checked that `header_length`, which includes this
  // section, fits 32 bits.
  out.write(static_cast<std::uint32_t>(bytes.size()));
  out.write(bytes);
}

// The model identifiers, the SHA-256, the packing stream, the metadata and, in version 2, the
// tuned section.
std::expected<void, Error> read_sections(ByteReader& in, std::uint16_t flags, Header& h) {
  if (!in.read(h.model_2d.bytes) || !in.read(h.model_3d.bytes) || !in.read(h.sha256) ||
      !read_section(in, h.packing_stream))
    return truncated();
  // Equal truth values mean a mismatch: the flag is set with an empty section, or the flag is
  // clear while bytes are present. For example, flags = 1 with length 0 is corrupt.
  if (h.packing_stream.empty() == ((flags & kFlagPacking) != 0)) return corrupt("packing flag and table disagree");
  if (!read_section(in, h.metadata)) return truncated();
  if (h.metadata.empty() == ((flags & kFlagMetadata) != 0)) return corrupt("metadata flag and length disagree");
  // A version 2 header must carry a non-empty tuned section and a version 1 header carries none,
  // just as `write` picks version 2 exactly when `tuned` is non-empty.
  if (h.version == kTunedContainerVersion) {
    if (!read_section(in, h.tuned)) return truncated();
    if (h.tuned.empty()) return corrupt("tuned section");
  }
  return {};
}

[[nodiscard]] bool read_entry(ByteReader& in, TileEntry& entry) {
  // Reading stops at the first short field, in the same field order as `write_entry`.
  return in.read(entry.offset) && in.read(entry.length) && in.read(entry.stream_crc) && in.read(entry.samples_crc);
}

void write_entry(ByteWriter& out, const TileEntry& entry) {
  out.write(entry.offset);
  out.write(entry.length);
  out.write(entry.stream_crc);
  out.write(entry.samples_crc);
}

// `count` entries whose streams follow one another from offset 0.
std::expected<void, Error> read_tiles(ByteReader& in, std::uint32_t count, std::vector<TileEntry>& tiles) {
  // Each entry must start where the previous one ended, beginning at 0. With lengths 100 and 50,
  // the offsets must be 0 and 100, and the next expected offset is 150.
  std::uint64_t running = 0;
  // The cap stops a forged count from reserving memory up front; beyond it, the vector grows only
  // as entries are actually read.
  tiles.reserve(std::min<std::size_t>(count, kTileReserveCap));
  for (std::uint32_t i = 0; i < count; ++i) {
    TileEntry entry;
    if (!read_entry(in, entry)) return truncated();
    if (entry.offset != running) return corrupt("tile table is not contiguous");
    if (__builtin_add_overflow(running, std::uint64_t{entry.length}, &running)) return corrupt("tile table");
    tiles.push_back(entry);
  }
  return {};
}

}  // namespace

std::uint64_t Header::header_length(std::uint64_t packing_bytes, std::uint64_t metadata_bytes,
                                   std::uint64_t tile_count, std::uint64_t tuned_bytes) {
  // The tuned section adds its 4-byte length prefix only when present. For P = 10, M = 0, T = 3
  // and U = 0 this gives 76 + 10 + 60 = 146, and U = 8 gives 158.
  const std::uint64_t tuned_section = tuned_bytes == 0 ? 0 : sizeof(std::uint32_t) + tuned_bytes;
  return kFixedHeaderLength + packing_bytes + metadata_bytes + kTileEntrySize * tile_count + tuned_section;
}

std::uint64_t Header::header_length() const {
  return header_length(packing_stream.size(), metadata.size(), tiles.size(), tuned.size());
}

std::expected<Header, Error> Header::parse(std::span<const std::uint8_t> data, std::uint64_t max_samples,
                                          bool check_crc) {
  ByteReader in(data);
  std::array<std::uint8_t, 4> magic{};
  if (!in.read(magic) || magic != kContainerMagic) return std::unexpected(Error::not_qelvo());
  Header h;
  const auto layout = read_fixed_fields(in, h);
  if (!layout) return std::unexpected(layout.error());
  if (auto checked = check_format(h, layout->tile_count, max_samples); !checked)
    return std::unexpected(checked.error());
  // `header_length` counts from just after its own field, so the end is measured from the reader's
  // position at this point.
  const std::uint64_t header_end = in.position() + std::uint64_t{layout->header_length};
  if (in.remaining() < layout->header_length) return truncated();
  if (auto checked = read_sections(in, layout->flags, h); !checked) return std::unexpected(checked.error());
  if (auto checked = read_tiles(in, layout->tile_count, h.tiles); !checked) return std::unexpected(checked.error());
  // `covered` spans the magic through the last tile entry, which are exactly the bytes the
  // trailing CRC protects.
  const auto covered = in.consumed();
  std::uint32_t header_crc = 0;
  if (!in.read(header_crc)) return truncated();
  // The declared length must equal the bytes actually parsed, with nothing left over and nothing
  // missing.
  if (in.position() != header_end) return corrupt("header length");
  // With `check_crc` false, the CRC is still read and the length still checked; only a mismatch is
  // tolerated.
  if (check_crc && !stored_crc_matches(crc32c(covered), header_crc)) return corrupt("header checksum mismatch");
  h.stream_start = header_end;
  return h;
}

bool Header::checksum_matches(std::span<const std::uint8_t> data) const {
  // The 4 CRC bytes sit just before `stream_start`, so this relies on a `stream_start` from a
  // successful parse of the same `data`.
  const std::uint64_t covered = stream_start - sizeof(std::uint32_t);
  return stored_crc_matches(crc32c(data.first(covered)), load_le<std::uint32_t>(data.data() + covered));
}

void Header::write(std::vector<std::uint8_t>& bytes) const {
  // Because the flags are derived from non-empty sections, the output always passes
  // `read_sections`' flag-and-length agreement checks.
  const std::uint16_t flags =
      (packing_stream.empty() ? 0 : kFlagPacking) | (metadata.empty() ? 0 : kFlagMetadata);
  ByteWriter out(bytes);
  out.write(kContainerMagic);
  out.write(tuned.empty() ? kContainerVersion : kTunedContainerVersion);
  out.write(flags);
  out.write(slices);
  out.write(rows);
  out.write(columns);
  out.write(bits);
  out.write(std::uint8_t{is_signed});
  out.write(std::uint16_t{0});  // reserved
  out.write(base);
  out.write(max_code);
  out.write(slab);
  out.write(stripe);
  // The encoder refuses a header that its 32-bit length cannot describe; the tile count is smaller still.
  if (header_length() > std::numeric_limits<std::uint32_t>::max()) internal_error("Header::write: header length");
  out.write(static_cast<std::uint32_t>(tiles.size()));
  out.write(static_cast<std::uint32_t>(header_length()));
  out.write(model_2d.bytes);
  out.write(model_3d.bytes);
  out.write(sha256);
  write_section(out, packing_stream);
  write_section(out, metadata);
  // The tuned section is written only when present, matching both the tuned term of
  // `header_length` and the version written above.
  if (!tuned.empty()) write_section(out, tuned);
  for (const TileEntry& entry : tiles) write_entry(out, entry);
  // `parse` recomputes this CRC over the magic through the last tile entry, so what this writer
  // reports as written must be exactly those bytes.
  out.write(crc32c(out.written()));
}

}  // namespace qelvo::codec

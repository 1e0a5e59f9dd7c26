/*
 * Reads an archive of any version into an Archive that locates its instance table, metadata,
 * stored frames and stack containers, and writes the version 1 and 2 head and the instance table.
 * Archive::open reads strictly and refuses any damage. Archive::salvage reads the same bytes
 * leniently: it clips sections to the data, keeps entries read before a failure, and records
 * damage in open_damage_, table_damage_ and copy_damage_. Archive::read picks the header that
 * serves and passes it to read_legacy or read_mirrored, and the latter calls choose_instance_table
 * before choose_stack_copies, which both use its directory. Declared sizes are bounded before
 * anything is allocated for decompression.
 */
#include "archive/format.hpp"

#include <algorithm>
#include <ranges>
#include <new>

#include <zstd.h>

#include "common/bytes.hpp"
#include "common/checked_product.hpp"
#include "common/internal_error.hpp"
#include "common/utf8.hpp"

namespace qelvo::archive {
namespace {

// Caps each reserve so that a damaged count cannot force a large allocation before the entries are
// proved to exist.
constexpr std::size_t kStackReserveCap = 65536;
constexpr std::size_t kInstanceReserveCap = 1 << 20;
// The most output check_zstd_ratio lets one byte of zstd frame declare.
constexpr std::uint64_t kZstdRatioBound = 65536;
// Kind bytes of an instance entry; 2 is valid only from kTranscodedArchiveVersion on, as
// read_entry enforces.
constexpr std::uint8_t kKindStored = 0, kKindCoded = 1, kKindTranscoded = 2;
// The smallest entry: a stored one with an empty name.
constexpr std::uint64_t kMinEntrySize = 59;

std::unexpected<Error> corrupt(const char* text) { return std::unexpected(Error::corrupt(text)); }

// The header up to its CRC field. The CRC that follows covers these bytes and the stack table.
struct HeaderFields {
  // The defaults give write_head the magic and version it writes; read_header overwrites every
  // field.
  std::uint32_t magic = kArchiveMagic;
  std::uint16_t version = kArchiveVersion;
  std::uint16_t flags = 0;
  std::uint32_t instance_count = 0;
  std::uint32_t stack_count = 0;
  Section instances;
  Section metadata;
  Section stored;
  std::uint32_t instances_crc = 0;
};

[[nodiscard]] bool read_section(ByteReader& in, Section& section) {
  return in.read(section.offset) && in.read(section.length);
}

void write_section(ByteWriter& out, const Section& section) {
  out.write(section.offset);
  out.write(section.length);
}

bool known_version(std::uint16_t version) {
  return version == kArchiveVersion || version == kTranscodedArchiveVersion;
}

// Reads in the order write_header writes; the header CRC that follows is read separately by
// read_archive_header.
[[nodiscard]] bool read_header(ByteReader& in, HeaderFields& h) {
  return in.read(h.magic) && in.read(h.version) && in.read(h.flags) && in.read(h.instance_count) &&
         in.read(h.stack_count) && read_section(in, h.instances) && read_section(in, h.metadata) &&
         read_section(in, h.stored) && in.read(h.instances_crc);
}

void write_header(ByteWriter& out, const HeaderFields& h) {
  out.write(h.magic);
  out.write(h.version);
  out.write(h.flags);
  out.write(h.instance_count);
  out.write(h.stack_count);
  write_section(out, h.instances);
  write_section(out, h.metadata);
  write_section(out, h.stored);
  out.write(h.instances_crc);
}

// The raw bytes are checked rather than the bools, because a byte of 2 would otherwise pass as
// true. high_bit must lie between bits_stored - 1 and bits_allocated - 1, so with 16 allocated and
// 12 stored, 11 to 15 pass and 10 fails.
bool valid_layout(const dicom::PixelLayout& l, std::uint8_t signed_byte, std::uint8_t big_endian_byte) {
  return (l.bits_allocated == 8 || l.bits_allocated == 16) && signed_byte <= 1 && l.bits_stored != 0 &&
         l.bits_stored <= l.bits_allocated && l.high_bit < l.bits_allocated && l.high_bit + 1 >= l.bits_stored &&
         l.frames != 0 && l.columns != 0 && l.rows != 0 && big_endian_byte <= 1;
}

// The fields of a coded entry after its kind: the stack, the pixel layout and convention, each
// checked once read, then where the instance's metadata piece lies.
std::expected<CodedParts, Error> read_coded(ByteReader& in) {
  CodedParts coded;
  dicom::PixelLayout& l = coded.layout;
  std::uint8_t signed_byte = 0, big_endian_byte = 0, convention = 0;
  if (!in.read(coded.stack) || !in.read(coded.first_slice) || !in.read(l.frames) || !in.read(l.rows) ||
      !in.read(l.columns) || !in.read(l.bits_allocated) || !in.read(l.bits_stored) || !in.read(l.high_bit) ||
      !in.read(signed_byte) || !in.read(big_endian_byte) || !in.read(convention))
    return corrupt("truncated");
  // The flags are set before the check, but a refused layout is returned as an error anyway.
  l.is_signed = signed_byte == 1;
  l.big_endian = big_endian_byte == 1;
  if (!valid_layout(l, signed_byte, big_endian_byte)) return corrupt("pixel layout of an instance");
  // Values above 2 are refused before the cast, so the convention is never an unchecked byte.
  if (convention > 2) return corrupt("bit convention of an instance");
  coded.convention = static_cast<dicom::BitConvention>(convention);
  if (!in.read(coded.metadata_piece_offset) || !in.read(coded.prefix_length) || !in.read(coded.suffix_length) ||
      !in.read(coded.tail_length))
    return corrupt("truncated");
  return coded;
}

// Must stay field for field in step with read_coded.
void write_coded(ByteWriter& out, const CodedParts& coded) {
  const dicom::PixelLayout& l = coded.layout;
  out.write(coded.stack);
  out.write(coded.first_slice);
  out.write(l.frames);
  out.write(l.rows);
  out.write(l.columns);
  out.write(l.bits_allocated);
  out.write(l.bits_stored);
  out.write(l.high_bit);
  out.write(std::uint8_t{l.is_signed});
  out.write(std::uint8_t{l.big_endian});
  out.write(static_cast<std::uint8_t>(coded.convention));
  out.write(coded.metadata_piece_offset);
  out.write(coded.prefix_length);
  out.write(coded.suffix_length);
  out.write(coded.tail_length);
}

// The fields a transcoded entry adds after those of a coded one: the syntax and the length of the
// piece that regenerates the compressed value.
std::expected<TranscodedParts, Error> read_transcoded(ByteReader& in) {
  std::uint8_t code = 0;
  TranscodedParts parts;
  if (!in.read(code)) return corrupt("truncated");
  // An unknown code yields nothing and is reported as corrupt instead of being cast.
  const auto syntax = transcode::syntax_from_code(code);
  if (!syntax) return corrupt("transfer syntax of an instance");
  parts.syntax = *syntax;
  if (!in.read(parts.piece_length)) return corrupt("truncated");
  return parts;
}

// The name is taken as a slice, so a length that runs past the table fails as truncation, and it
// is decoded lossily, so bad UTF-8 never fails an entry. A kind byte of 2 in an archive older than
// kTranscodedArchiveVersion is refused as an unknown kind.
std::expected<InstanceEntry, Error> read_entry(ByteReader& in, std::uint16_t version) {
  InstanceEntry entry;
  std::uint16_t name_length = 0;
  if (!in.read(entry.size) || !in.read(entry.sha256) || !in.read(name_length)) return corrupt("truncated");
  const auto name = in.take(name_length);
  std::uint8_t kind = 0;
  if (!name || !in.read(kind)) return corrupt("truncated");
  entry.name = lossy_utf8(*name);
  const bool transcoded = kind == kKindTranscoded && version >= kTranscodedArchiveVersion;
  if (kind != kKindStored && kind != kKindCoded && !transcoded) return corrupt("instance kind");
  // Stored entries refer to no stack, so the stack index check later skips them.
  if (kind == kKindStored) {
    StoredParts stored;
    if (!in.read(stored.frame_offset) || !in.read(stored.frame_length)) return corrupt("truncated");
    entry.parts = stored;
    return entry;
  }
  auto coded = read_coded(in);
  if (!coded) return std::unexpected(coded.error());
  if (transcoded) {
    auto parts = read_transcoded(in);
    if (!parts) return std::unexpected(parts.error());
    coded->transcoded = *parts;
  }
  entry.parts = *coded;
  return entry;
}

// The stack table: `count` sections, each read only once the archive proves to hold it.
std::expected<std::vector<Section>, Error> read_stacks(ByteReader& in, std::uint32_t count) {
  std::vector<Section> stacks;
  stacks.reserve(std::min<std::size_t>(count, kStackReserveCap));
  for (std::uint32_t i = 0; i < count; ++i) {
    Section stack;
    if (!read_section(in, stack)) return corrupt("truncated");
    stacks.push_back(stack);
  }
  return stacks;
}

// Entries read one after another until `count` are read or one cannot be, whose error is kept.
struct EntriesRead {
  std::vector<InstanceEntry> entries;
  std::optional<Error> failure;
};

// Keeps every entry read before a failure, so that a salvaging reader can still use them.
EntriesRead read_entries(ByteReader& in, std::uint32_t count, std::uint16_t version) {
  EntriesRead read;
  read.entries.reserve(std::min<std::size_t>(count, kInstanceReserveCap));
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = read_entry(in, version);
    if (!entry) {
      read.failure = entry.error();
      break;
    }
    read.entries.push_back(std::move(*entry));
  }
  return read;
}

// The instance table: `count` entries that fill it exactly, each coded one in a stack that exists.
std::expected<std::vector<InstanceEntry>, Error> read_instances(std::span<const std::uint8_t> table,
                                                                std::uint32_t count, std::uint64_t stack_count,
                                                                std::uint16_t version) {
  // A strict read: the count must consume the table exactly, and each coded entry's stack must be
  // below stack_count.
  ByteReader in(table);
  EntriesRead read = read_entries(in, count, version);
  if (read.failure) return std::unexpected(*read.failure);
  if (in.remaining() != 0) return corrupt("instance table length");
  for (const InstanceEntry& entry : read.entries)
    if (const auto* coded = std::get_if<CodedParts>(&entry.parts); coded && coded->stack >= stack_count)
      return corrupt("instance refers to a missing stack");
  return std::move(read.entries);
}

// The part of a section that lies within `size` bytes (empty, at the end, when none does).
Section clipped(const Section& section, std::uint64_t size) {
  if (section.offset >= size) return {size, 0};
  return {section.offset, std::min(section.length, size - section.offset)};
}

// The header up to the stack table, with every check a damaged archive is still refused for.
std::expected<HeaderFields, Error> read_archive_header(ByteReader& in, std::uint32_t& header_crc) {
  // A header too short to read counts as not an archive. The version is judged before the flags,
  // so an unknown version is named even when the flags are also set.
  HeaderFields header;
  if (!read_header(in, header) || !in.read(header_crc) || header.magic != kArchiveMagic)
    return std::unexpected(Error::not_archive());
  if (!known_version(header.version))
    return std::unexpected(Error::unsupported("archive version " + std::to_string(header.version)));
  if (header.flags != 0) return std::unexpected(Error::unsupported("archive flags"));
  return header;
}

// Whether `expected` bytes can come out of `compressed` bytes of zstd frame: a frame holds at most
// about 2^16 times its size, so a larger declared size is damage, not something to allocate.
std::expected<void, Error> check_zstd_ratio(std::uint64_t compressed, std::uint64_t expected) {
  // The bound is compressed * 65536 + 65536, saturating at the largest value on overflow; a
  // 10-byte frame may declare up to 720896 bytes. The added 65536 lets even a tiny frame declare
  // some output.
  const auto scaled = checked_product({compressed, kZstdRatioBound});
  std::uint64_t bound = 0;
  if (!scaled || __builtin_add_overflow(*scaled, kZstdRatioBound, &bound)) bound = ~std::uint64_t{0};
  if (expected > bound) return corrupt("declared size exceeds what the zstd frame can hold");
  return {};
}

// Allocation failures become a TooLarge error instead of escaping as exceptions.
std::expected<std::vector<std::uint8_t>, Error> zeroed_buffer(std::uint64_t size) {
  try {
    return std::vector<std::uint8_t>(size);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return std::unexpected(Error::too_large("instance does not fit in memory"));
}

void write_entry(ByteWriter& out, const InstanceEntry& entry) {
  out.write(entry.size);
  out.write(entry.sha256);
  // The length is written as 16 bits, so a longer name is treated as an internal error rather than
  // truncated.
  if (entry.name.size() > kMaxNameBytes) internal_error("a name longer than an instance entry holds");
  out.write(static_cast<std::uint16_t>(entry.name.size()));
  out.write(std::string_view(entry.name));
  if (const auto* stored = std::get_if<StoredParts>(&entry.parts)) {
    out.write(kKindStored);
    out.write(stored->frame_offset);
    out.write(stored->frame_length);
    return;
  }
  const auto& coded = std::get<CodedParts>(entry.parts);
  // Transcoded parts turn a coded entry into kind 2, and their two fields follow the coded ones.
  out.write(coded.transcoded ? kKindTranscoded : kKindCoded);
  write_coded(out, coded);
  if (coded.transcoded) {
    out.write(static_cast<std::uint8_t>(coded.transcoded->syntax));
    out.write(coded.transcoded->piece_length);
  }
}

}  // namespace

// A wrapping offset + length is "section bounds"; an end exactly at `size` is allowed.
std::expected<void, Error> check_section(const Section& section, std::uint64_t size) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(section.offset, section.length, &end)) return corrupt("section bounds");
  if (end > size) return corrupt("section outside the archive");
  return {};
}

// Sums prefix, suffix and tail, plus rows * columns * frames * 2 for the Irregular convention,
// plus the transcoding piece when there is one; a 512 by 512 single-frame Irregular instance adds
// 524288. Any overflow returns false, leaving `size` partly summed.
bool CodedParts::piece_size(std::uint64_t& size) const {
  std::uint64_t plane = 0;
  if (convention == dicom::BitConvention::Irregular) {
    const auto words = checked_product({layout.rows, layout.columns, layout.frames, 2});
    if (!words) return false;
    plane = *words;
  }
  const std::uint64_t regeneration = transcoded ? transcoded->piece_length : 0;
  return !__builtin_add_overflow(prefix_length, suffix_length, &size) &&
         !__builtin_add_overflow(size, std::uint64_t{tail_length}, &size) && !__builtin_add_overflow(size, plane, &size) &&
         !__builtin_add_overflow(size, regeneration, &size);
}

std::expected<Archive, Error> Archive::open(std::span<const std::uint8_t> data) { return read(data, true); }

// Reads leniently. When the strict read would refuse the same data, its error is kept; when even
// the lenient read fails, that error is returned.
std::expected<Archive, Error> Archive::salvage(std::span<const std::uint8_t> data) {
  auto archive = read(data, false);
  // What `open` refuses the archive for is told beside every file given back.
  if (!archive) return archive;
  if (auto strict = read(data, true); !strict) archive->open_damage_ = strict.error();
  return archive;
}

namespace {

// The header's version when the data starts with the archive magic.
std::optional<std::uint16_t> leading_version(std::span<const std::uint8_t> data) {
  // Six bytes hold the magic and the version that follows it.
  if (data.size() < 6 || load_le<std::uint32_t>(data.data()) != kArchiveMagic) return std::nullopt;
  return load_le<std::uint16_t>(data.data() + 4);
}

// Input is given to the decompressor this many bytes at a time, so that what it has produced
// before damage is known.
constexpr std::size_t kStreamChunk = 16384;

// What a zstd frame gives up to its first damage, `total` bytes when it has none.
MetadataPrefix decompress_prefix(std::span<const std::uint8_t> frame, std::expected<std::uint64_t, Error> total) {
  MetadataPrefix prefix;
  if (total) {
    if (auto bounded = check_zstd_ratio(frame.size(), *total); !bounded) total = std::unexpected(bounded.error());
  }
  auto buffer = total ? zeroed_buffer(*total) : std::unexpected(total.error());
  if (!buffer) return {{}, buffer.error()};
  prefix.bytes = std::move(*buffer);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return {{}, Error::zstd("cannot create a decompression context")};
  ZSTD_outBuffer out{prefix.bytes.data(), prefix.bytes.size(), 0};
  ZSTD_inBuffer in{frame.data(), 0, 0};
  std::size_t status = 1;  // 0 once the frame is complete
  while (status != 0 && !prefix.damage) {
    // Each pass exposes the next chunk of input, capped at the frame's end.
    in.size = std::min(frame.size(), in.pos + kStreamChunk);
    const std::size_t consumed = in.pos, produced = out.pos;
    status = ZSTD_decompressStream(context, &out, &in);
    if (ZSTD_isError(status)) {
      prefix.damage = Error::zstd(ZSTD_getErrorName(status));
    } else if (status != 0 && in.pos == consumed && out.pos == produced) {
      // Stuck: the frame ends early, or holds more than it should.
      prefix.damage = Error::corrupt("zstd frame length");
    }
  }
  ZSTD_freeDCtx(context);
  // A frame that completes short of the declared total is damage too; the bytes are cut to what
  // was produced.
  if (!prefix.damage && out.pos != out.size) prefix.damage = Error::corrupt("zstd frame length");
  prefix.bytes.resize(out.pos);
  return prefix;
}

bool inside(const Section& section, std::uint64_t size) { return check_section(section, size).has_value(); }

}  // namespace

// The header and stack table of a version 1 or 2 archive, with every check.
std::expected<void, Error> check_legacy_header(std::span<const std::uint8_t> data) {
  ByteReader in(data);
  std::uint32_t header_crc = 0;
  auto header = read_archive_header(in, header_crc);
  if (!header) return std::unexpected(header.error());
  // The header's bytes before its CRC field, the first part of what the CRC covers.
  const auto before_crc = in.consumed().first(kHeaderSize - sizeof(header_crc));
  if (auto stacks = read_stacks(in, header->stack_count); !stacks) return std::unexpected(stacks.error());
  if (!stored_crc_matches(crc32c(in.consumed().subspan(kHeaderSize), crc32c(before_crc)), header_crc))
    return corrupt("header checksum mismatch");
  return {};
}

// Falls back in a fixed order: the leading header when sound, then the trailer's directory through
// the footer, then, when salvaging, the leading header read without its CRC.
std::expected<Archive, Error> Archive::read(std::span<const std::uint8_t> data, bool strict) {
  // The header where readers meet it first when it passes its checks; else the directory's copy
  // that the footer locates; else, to salvage, the first header as it reads. Which header serves
  // depends on the headers alone, so that the strict and the salvaging reader read the same.
  const auto version = leading_version(data);
  const bool mirrored = version && *version == kMirroredArchiveVersion;
  std::optional<Error> header_error = Error::not_archive();
  if (mirrored) {
    auto directory = read_directory(data, true);
    if (directory) return read_mirrored(data, std::move(*directory), false, strict);
    header_error = directory.error();
  } else if (version) {
    auto sound = check_legacy_header(data);
    if (sound) return read_legacy(data, strict);
    header_error = sound.error();
  }
  if (auto copy = directory_from_footer(data)) return read_mirrored(data, std::move(*copy), true, strict);
  // A strict read, or data without the magic, gets the leading header's error, which stays
  // not_archive when there was no magic.
  if (strict || !version) return std::unexpected(*header_error);
  // Versions 1 and 2 have no footer copy, so salvage reads the first header as it is.
  if (!mirrored) return read_legacy(data, false);
  auto directory = read_directory(data, false);
  if (!directory) return std::unexpected(directory.error());
  auto archive = read_mirrored(data, std::move(*directory), false, false);
  // Put first among the damage records: the leading directory failed and no sound copy was found.
  // The first flag marks the leading copy and the second whether the other copy is sound, as
  // Copies records them.
  if (archive) archive->copy_damage_.insert(archive->copy_damage_.begin(), {"header and stack table", true, false});
  return archive;
}

// Versions 1 and 2: `strict` refuses any damage; else the header CRC is not required and the
// sections are clipped to the data.
std::expected<Archive, Error> Archive::read_legacy(std::span<const std::uint8_t> data, bool strict) {
  ByteReader in(data);
  std::uint32_t header_crc = 0;
  auto read = read_archive_header(in, header_crc);
  if (!read) return std::unexpected(read.error());
  const HeaderFields& header = *read;
  Archive archive;
  archive.version_ = header.version;
  archive.data_ = data;
  archive.instance_table_ = clipped(header.instances, data.size());
  archive.metadata_ = clipped(header.metadata, data.size());
  archive.stored_ = clipped(header.stored, data.size());
  const auto before_crc = in.consumed().first(kHeaderSize - sizeof(header_crc));
  if (!strict) {
    // The stack entries the data still holds; files of the others fail as in a missing stack.
    for (std::uint32_t k = 0; k < header.stack_count; ++k) {
      Section stack;
      if (!read_section(in, stack)) break;
      archive.stacks_.push_back(clipped(stack, data.size()));
    }
    const Section instances = archive.instance_table_;
    // Clipped above, so this subspan is always within the data.
    ByteReader table(data.subspan(instances.offset, instances.length));
    EntriesRead entries = read_entries(table, header.instance_count, header.version);
    archive.instances_ = std::move(entries.entries);
    // A CRC mismatch is recorded but does not stop parsing; an entry failure below replaces it,
    // being the more specific reason.
    if (!stored_crc_matches(crc32c(data.subspan(instances.offset, instances.length)), header.instances_crc))
      archive.table_damage_ = Error::corrupt("instance table checksum mismatch");
    if (entries.failure) {
      archive.table_damage_ = entries.failure;
      // Each entry takes at least the bytes of a stored one: no more can be missing than the data
      // could have held, whatever a damaged count says.
      const std::uint64_t could_hold = data.size() / kMinEntrySize;
      // On 590 bytes of data could_hold is 10, so a damaged count of four billion with 3 entries
      // read reports 10 unreadable entries, not billions.
      archive.unreadable_entries_ = std::min<std::uint64_t>(header.instance_count - archive.instances_.size(), could_hold);
    }
    archive.trailing_bytes_ = archive.bytes_after_sections();
    return archive;
  }
  // Strict order: the stack table, the header CRC, the instance table's bounds and CRC, its
  // entries, and then every other section's bounds.
  auto stacks = read_stacks(in, header.stack_count);
  if (!stacks) return std::unexpected(stacks.error());
  const auto stack_table = in.consumed().subspan(kHeaderSize);
  if (!stored_crc_matches(crc32c(stack_table, crc32c(before_crc)), header_crc))
    return corrupt("header checksum mismatch");
  if (auto within = check_section(header.instances, data.size()); !within) return std::unexpected(within.error());
  const auto table = data.subspan(header.instances.offset, header.instances.length);
  if (!stored_crc_matches(crc32c(table), header.instances_crc)) return corrupt("instance table checksum mismatch");
  auto instances = read_instances(table, header.instance_count, header.stack_count, header.version);
  if (!instances) return std::unexpected(instances.error());
  archive.stacks_ = std::move(*stacks);
  archive.instances_ = std::move(*instances);
  for (const Section& section : archive.stacks_)
    if (auto within = check_section(section, data.size()); !within) return std::unexpected(within.error());
  for (const Section& section : {header.metadata, header.stored})
    if (auto within = check_section(section, data.size()); !within) return std::unexpected(within.error());
  archive.trailing_bytes_ = archive.bytes_after_sections();
  return archive;
}

// Versions 1 and 2 end where their last section does.
std::uint64_t Archive::bytes_after_sections() const {
  // The end is the header and stack table or the furthest section end, whichever is larger; 10000
  // bytes of data with the furthest end at 9990 leaves 10 trailing bytes.
  std::uint64_t end = kHeaderSize + kStackEntrySize * stacks_.size();
  for (const Section& section : {instance_table_, metadata_, stored_}) end = std::max(end, section.offset + section.length);
  for (const Section& section : stacks_) end = std::max(end, section.offset + section.length);
  return data_.size() > end ? data_.size() - end : 0;
}

// The directory is either the leading one or the trailer's copy (`from_copy`); clipped sections
// keep salvage in range, and a strict read first proves the containers and stored frames inside.
std::expected<Archive, Error> Archive::read_mirrored(std::span<const std::uint8_t> data, Directory directory,
                                                     bool from_copy, bool strict) {
  Archive archive;
  archive.version_ = kMirroredArchiveVersion;
  archive.data_ = data;
  archive.instance_table_ = clipped(directory.instances, data.size());
  archive.stored_ = clipped(directory.stored, data.size());
  for (const StackEntry& stack : directory.stacks) archive.stacks_.push_back(clipped(stack.container, data.size()));
  if (strict) {
    for (const StackEntry& stack : directory.stacks)
      if (auto within = check_section(stack.container, data.size()); !within) return std::unexpected(within.error());
    if (auto within = check_section(directory.stored, data.size()); !within) return std::unexpected(within.error());
  }
  const auto end = directory.trailer.offset + directory.trailer.length;
  // Counted only when the trailer's end does not wrap and lies before the data's end.
  if (directory.trailer.offset <= end && end < data.size()) archive.trailing_bytes_ = data.size() - end;
  archive.directory_ = std::move(directory);
  if (from_copy) {
    archive.copy_damage_.push_back({"header and stack table", true, true});
  } else {
    // The first directory is sound: the trailer's copy of it, and the footer, are checked too.
    const auto layout = trailer_layout(*archive.directory_);
    const auto leading = data.first(directory_length(archive.directory_->stacks.size()));
    const bool copy_sound = layout && inside(layout->directory, data.size()) &&
                            std::ranges::equal(data.subspan(layout->directory.offset, layout->directory.length), leading);
    if (!copy_sound) archive.copy_damage_.push_back({"header and stack table", false, true});
    if (!footer_matches(data, *archive.directory_)) archive.copy_damage_.push_back({"footer", false, true});
  }
  // The instance table must be chosen first; a strict refusal there ends the read, while stack
  // copies only ever record damage.
  if (auto chosen = archive.choose_instance_table(strict); !chosen) return std::unexpected(chosen.error());
  archive.choose_stack_copies();
  return archive;
}

namespace {

// Which of a mirrored section's two copies pass the CRC; each that does not is told to `damage`.
struct Copies {
  Section leading;
  std::optional<Section> trailing;  // none when the trailer's layout is unknown
  bool leading_sound = false;
  bool trailing_sound = false;

  // Each copy that fails its CRC, or lies outside the data, adds one record; an absent trailing
  // copy counts as unsound, so it also adds one.
  Copies(std::span<const std::uint8_t> data, Section first, std::optional<Section> second, std::uint32_t crc,
         const std::string& name, std::vector<CopyDamage>& damage)
      : leading(first), trailing(second) {
    const auto sound = [&](const Section& s) {
      return inside(s, data.size()) && stored_crc_matches(crc32c(data.subspan(s.offset, s.length)), crc);
    };
    leading_sound = sound(first);
    trailing_sound = second && sound(*second);
    if (!leading_sound) damage.push_back({name, true, trailing_sound});
    if (!trailing_sound) damage.push_back({name, false, leading_sound});
  }
  // The copy that serves: a sound one, else the first as far as the data holds it.
  Section serving(std::uint64_t size) const {
    // Prefers the leading copy, then the trailer's; with neither sound, the leading one clipped to
    // the data serves.
    if (leading_sound) return leading;
    if (trailing_sound) return *trailing;
    return clipped(leading, size);
  }
  bool sound() const { return leading_sound || trailing_sound; }
};

}  // namespace

// A declared size above kMaxMetadataBytes turns into decompression damage instead of an
// allocation. The failure kept is the first of: an unreadable entry, damage in the frame, bytes
// left over, a missing stack.
std::expected<void, Error> Archive::choose_instance_table(bool strict) {
  const Directory& d = *directory_;
  const auto layout = trailer_layout(d);
  const Copies copies(data_, d.instances, layout ? std::optional(layout->instances) : std::nullopt, d.instances_crc,
                      "instance table", copy_damage_);
  if (strict && !copies.sound()) return corrupt("instance table checksum mismatch");
  instance_table_ = copies.serving(data_.size());
  const auto frame = data_.subspan(instance_table_.offset, instance_table_.length);
  const MetadataPrefix table = decompress_prefix(
      frame, d.instances_size <= kMaxMetadataBytes ? std::expected<std::uint64_t, Error>(d.instances_size)
                                                   : std::unexpected(Error::corrupt("instance table size")));
  ByteReader in(table.bytes);
  EntriesRead entries = read_entries(in, d.instance_count, kMirroredArchiveVersion);
  std::optional<Error> failure = entries.failure;
  if (!failure && table.damage) failure = table.damage;
  if (!failure && in.remaining() != 0) failure = Error::corrupt("instance table length");
  for (const InstanceEntry& entry : entries.entries)
    if (const auto* coded = std::get_if<CodedParts>(&entry.parts); !failure && coded && coded->stack >= d.stacks.size())
      failure = Error::corrupt("instance refers to a missing stack");
  if (strict && failure) return std::unexpected(*failure);
  instances_ = std::move(entries.entries);
  // Set when neither copy passes its CRC; an entry failure below replaces it.
  if (!copies.sound()) table_damage_ = Error::corrupt("instance table checksum mismatch");
  if (entries.failure) {
    table_damage_ = entries.failure;
    // The larger of the decompressed size and the data's size bounds how many entries could have
    // been lost.
    const std::uint64_t could_hold = std::max<std::uint64_t>(table.bytes.size(), data_.size()) / kMinEntrySize;
    unreadable_entries_ = std::min<std::uint64_t>(d.instance_count - instances_.size(), could_hold);
  }
  return {};
}

// Fills head_copies_ and stack_metadata_ with one slot per stack, in stack order.
void Archive::choose_stack_copies() {
  const Directory& d = *directory_;
  const auto layout = trailer_layout(d);
  for (std::size_t k = 0; k < d.stacks.size(); ++k) {
    const StackEntry& stack = d.stacks[k];
    const std::string which = "stack " + std::to_string(k);
    // The leading head is the container's first head_length bytes, shortened to the container when
    // that is smaller.
    const Section head{stack.container.offset, std::min<std::uint64_t>(stack.head_length, stack.container.length)};
    const Copies heads(data_, head, layout ? std::optional(layout->heads[k]) : std::nullopt, stack.head_crc,
                       "head of " + which, copy_damage_);
    // The trailer's head is kept only when it alone is sound; container() then splices it in place
    // of the leading one.
    head_copies_.push_back(!heads.leading_sound && heads.trailing_sound ? heads.trailing : std::nullopt);
    // A stack without metadata has no frame to check, so no damage is recorded for it.
    if (stack.metadata.length == 0) {
      stack_metadata_.push_back(stack.metadata);
      continue;
    }
    const Copies frames(data_, stack.metadata, layout ? std::optional(layout->metadata[k]) : std::nullopt,
                        stack.metadata_crc, "metadata of " + which, copy_damage_);
    stack_metadata_.push_back(frames.serving(data_.size()));
  }
}

namespace {

// The sum of the coded instances' pieces: the decompressed metadata's size.
std::expected<std::uint64_t, Error> metadata_size(const std::vector<InstanceEntry>& instances) {
  std::uint64_t total = 0;
  for (const InstanceEntry& entry : instances) {
    const auto* coded = std::get_if<CodedParts>(&entry.parts);
    std::uint64_t piece = 0;
    if (coded && (!coded->piece_size(piece) || __builtin_add_overflow(total, piece, &total)))
      return corrupt("metadata size");
  }
  if (total > kMaxMetadataBytes) return corrupt("metadata size");
  return total;
}

}  // namespace

// Version 3 decompresses stack k's own frame of its declared size; versions 1 and 2 have one frame
// shared by every stack.
MetadataPrefix Archive::metadata_prefix(std::size_t k) const {
  if (directory_) {
    const std::uint64_t size = directory_->stacks[k].metadata_size;
    // A nonzero size with no frame to hold it cannot be decompressed.
    if (size > kMaxMetadataBytes || (size != 0 && stack_metadata_[k].length == 0))
      return {{}, Error::corrupt("metadata size")};
    if (size == 0) return {};
    const auto frame = data_.subspan(stack_metadata_[k].offset, stack_metadata_[k].length);
    MetadataPrefix prefix = decompress_prefix(frame, size);
    // Neither copy sound: what decompresses is still proved file by file, but the damage is told.
    if (!prefix.damage && !stored_crc_matches(crc32c(frame), directory_->stacks[k].metadata_crc))
      prefix.damage = Error::corrupt("metadata checksum mismatch");
    return prefix;
  }
  if (metadata_.length == 0) return {};
  const auto frame = data_.subspan(metadata_.offset, metadata_.length);
  // The size the frame declares, so that entries lost from a damaged table do not shorten it;
  // the pieces' sum when it declares none.
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  return decompress_prefix(frame, declared <= kMaxMetadataBytes ? std::expected<std::uint64_t, Error>(declared)
                                                                : metadata_size(instances_));
}

// Unlike metadata_prefix this is all or nothing: version 3 requires the served frame's CRC, and
// unzstd requires the exact size.
std::expected<std::vector<std::uint8_t>, Error> Archive::metadata(std::size_t k) const {
  if (directory_) {
    const StackEntry& stack = directory_->stacks[k];
    const Section frame = stack_metadata_[k];
    if (stack.metadata_size > kMaxMetadataBytes || (stack.metadata_size != 0 && frame.length == 0))
      return corrupt("metadata size");
    if (stack.metadata_size == 0) return std::vector<std::uint8_t>();
    const auto bytes = data_.subspan(frame.offset, frame.length);
    if (!stored_crc_matches(crc32c(bytes), stack.metadata_crc)) return corrupt("metadata checksum mismatch");
    return unzstd(bytes, stack.metadata_size);
  }
  if (metadata_.length == 0) return std::vector<std::uint8_t>();
  const auto total = metadata_size(instances_);
  if (!total) return std::unexpected(total.error());
  return unzstd(data_.subspan(metadata_.offset, metadata_.length), *total);
}

// The strict reader's refusal, then a note when the instance table itself was damaged.
std::vector<std::string> Archive::archive_caveats() const {
  std::vector<std::string> caveats;
  if (open_damage_) caveats.push_back(open_damage_->display());
  if (table_damage_) caveats.push_back("name not proved");
  return caveats;
}

// With a spliced head, `patched` holds the trailer's head followed by the container's bytes past
// it, so a 40-byte head in a 1000-byte container gives the 40 copied bytes and bytes 40 to 999.
// The returned span views `patched`, which must outlive it. head_copies_ is empty for versions 1
// and 2.
std::span<const std::uint8_t> Archive::container(std::size_t k, std::vector<std::uint8_t>& patched) const {
  const Section& section = stacks_[k];
  const auto bytes = data_.subspan(section.offset, section.length);
  if (head_copies_.empty() || !head_copies_[k]) return bytes;
  const Section copy = *head_copies_[k];
  patched.assign(data_.begin() + static_cast<std::ptrdiff_t>(copy.offset),
                 data_.begin() + static_cast<std::ptrdiff_t>(copy.offset + copy.length));
  patched.insert(patched.end(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(copy.length, bytes.size())),
                 bytes.end());
  return patched;
}

// Decompresses in one call into a buffer of exactly `expected` bytes; any other produced count is
// corrupt.
std::expected<std::vector<std::uint8_t>, Error> unzstd(std::span<const std::uint8_t> compressed, std::uint64_t expected) {
  if (auto bounded = check_zstd_ratio(compressed.size(), expected); !bounded) return std::unexpected(bounded.error());
  auto out = zeroed_buffer(expected);
  if (!out) return std::unexpected(out.error());
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return std::unexpected(Error::zstd("cannot create a decompression context"));
  const std::size_t produced = ZSTD_decompressDCtx(context, out->data(), out->size(), compressed.data(), compressed.size());
  ZSTD_freeDCtx(context);
  if (ZSTD_isError(produced)) return std::unexpected(Error::zstd(ZSTD_getErrorName(produced)));
  if (produced != expected) return corrupt("zstd frame length");
  return out;
}

std::vector<std::uint8_t> write_instances(const std::vector<InstanceEntry>& instances) {
  std::vector<std::uint8_t> table;
  ByteWriter out(table);
  for (const InstanceEntry& entry : instances) write_entry(out, entry);
  return table;
}

// The header CRC chains over the header fields and then the stack table, as in write_directory;
// instances_crc is taken over `table` as given.
std::vector<std::uint8_t> write_head(std::uint32_t instance_count, const ArchiveLayout& layout,
                                     std::span<const std::uint8_t> table) {
  HeaderFields header;
  header.instance_count = instance_count;
  header.stack_count = static_cast<std::uint32_t>(layout.stacks.size());
  header.instances = layout.instances;
  header.metadata = layout.metadata;
  header.stored = layout.stored;
  header.instances_crc = crc32c(table);
  std::vector<std::uint8_t> stack_table;
  ByteWriter stack_out(stack_table);
  for (const Section& stack : layout.stacks) write_section(stack_out, stack);

  std::vector<std::uint8_t> bytes;
  bytes.reserve(kHeaderSize + stack_table.size());
  ByteWriter out(bytes);
  write_header(out, header);
  out.write(crc32c(stack_table, crc32c(out.written())));
  out.write(stack_table);
  return bytes;
}

}  // namespace qelvo::archive

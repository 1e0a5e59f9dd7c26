/*
 * Serializes and parses the version 3 directory (the header and its stack table) and the footer
 * that closes the trailer, and fixes where each mirrored copy lies inside the trailer. A writer
 * builds a Directory, writes write_directory's bytes at the archive's start and again in the
 * trailer, and ends the file with write_footer. A reader parses the leading copy with
 * read_directory, or reaches the trailer's copy through the footer with directory_from_footer, and
 * footer_matches confirms an existing footer. trailer_layout alone fixes the trailer's order, and
 * every check of a copy's place compares against it.
 */
#include "archive/directory.hpp"

#include <algorithm>

#include "common/bytes.hpp"
#include "common/checksum.hpp"

namespace qelvo::archive {
namespace {

// Bounds the up-front reserve so that a damaged stack count, up to 2^32, cannot force a huge
// allocation before the table is proved to fit; real entries past the cap still grow the vector.
constexpr std::size_t kStackReserveCap = 65536;

void write_section(ByteWriter& out, const Section& section) {
  out.write(section.offset);
  out.write(section.length);
}

[[nodiscard]] bool read_section(ByteReader& in, Section& section) {
  return in.read(section.offset) && in.read(section.length);
}

// The field order must match read_stack; its widths add up to 16 + 4 + 4 + 16 + 8 + 4 = 52 bytes,
// the kDirectoryStackEntrySize that directory_length counts for each stack.
void write_stack(ByteWriter& out, const StackEntry& stack) {
  write_section(out, stack.container);
  out.write(stack.head_length);
  out.write(stack.head_crc);
  write_section(out, stack.metadata);
  out.write(stack.metadata_size);
  out.write(stack.metadata_crc);
}

[[nodiscard]] bool read_stack(ByteReader& in, StackEntry& stack) {
  return read_section(in, stack.container) && in.read(stack.head_length) && in.read(stack.head_crc) &&
         read_section(in, stack.metadata) && in.read(stack.metadata_size) && in.read(stack.metadata_crc);
}

// The sum of `lengths` after `start`, section by section: each part's place; false on overflow.
[[nodiscard]] bool place(std::uint64_t& at, std::uint64_t length, Section& part) {
  // Records the part at the running offset, then advances `at` past it; at 1000 with length 24 the
  // part is {1000, 24} and `at` becomes 1024. Callers chain calls with && so that nothing more is
  // placed after a wrapped sum.
  part = {at, length};
  return !__builtin_add_overflow(at, length, &at);
}

// The footer's fields before its CRC.
std::vector<std::uint8_t> footer_fields(std::uint64_t trailer_offset, std::uint64_t directory_offset) {
  std::vector<std::uint8_t> bytes;
  ByteWriter out(bytes);
  out.write(kFooterMagic);
  out.write(kMirroredArchiveVersion);
  out.write(std::uint16_t{0});
  out.write(trailer_offset);
  out.write(directory_offset);
  return bytes;
}

}  // namespace

// The entry size is widened to 64 bits before multiplying so that a large count cannot wrap; 3
// stacks give 80 + 52 * 3 = 236 bytes.
std::uint64_t directory_length(std::size_t stack_count) {
  return kDirectoryHeaderSize + std::uint64_t{kDirectoryStackEntrySize} * stack_count;
}

// Adds up the same parts trailer_layout places, but without its overflow checks.
std::uint64_t trailer_length(const Directory& d) {
  std::uint64_t length = d.instances.length + directory_length(d.stacks.size()) + kFooterSize;
  for (const StackEntry& stack : d.stacks) length += stack.metadata.length + stack.head_length;
  return length;
}

// Accepts the layout only when the running offset lands exactly on the trailer's end. With the
// trailer at 5000, a 100-byte instance table and one stack with 60 bytes of metadata and a 32-byte
// head, the parts end at 5000 + 100 + 60 + 32 + 132 + 28 = 5352, so only a trailer length of 352
// passes.
std::optional<TrailerLayout> trailer_layout(const Directory& d) {
  TrailerLayout layout;
  std::uint64_t at = d.trailer.offset;
  bool fits = place(at, d.instances.length, layout.instances);
  layout.metadata.resize(d.stacks.size());
  layout.heads.resize(d.stacks.size());
  // Every metadata frame comes before every head; they are not interleaved stack by stack.
  for (std::size_t k = 0; k < d.stacks.size(); ++k) fits = fits && place(at, d.stacks[k].metadata.length, layout.metadata[k]);
  for (std::size_t k = 0; k < d.stacks.size(); ++k) fits = fits && place(at, d.stacks[k].head_length, layout.heads[k]);
  fits = fits && place(at, directory_length(d.stacks.size()), layout.directory) && place(at, kFooterSize, layout.footer);
  std::uint64_t end = 0;
  // The trailer's end gets its own overflow check, so a wrapping trailer is refused rather than
  // compared against a wrapped value.
  if (!fits || __builtin_add_overflow(d.trailer.offset, d.trailer.length, &end) || at != end) return std::nullopt;
  return layout;
}

// The header is 4 + 2 + 2 + 4 + 4 + 16 + 8 + 4 + 16 + 16 + 4 = 80 bytes, and the stack table
// follows it. The CRC at its end covers the 76 bytes before it and then the table, so the table is
// serialized first into its own buffer.
std::vector<std::uint8_t> write_directory(const Directory& d) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(directory_length(d.stacks.size()));
  ByteWriter out(bytes);
  out.write(kArchiveMagic);
  out.write(kMirroredArchiveVersion);
  out.write(std::uint16_t{0});
  out.write(d.instance_count);
  out.write(static_cast<std::uint32_t>(d.stacks.size()));
  write_section(out, d.instances);
  out.write(d.instances_size);
  out.write(d.instances_crc);
  write_section(out, d.stored);
  write_section(out, d.trailer);
  std::vector<std::uint8_t> table;
  ByteWriter table_out(table);
  for (const StackEntry& stack : d.stacks) write_stack(table_out, stack);
  // out.written() is the 76 header bytes so far; the table's CRC is seeded with theirs, which is
  // the same chaining read_directory recomputes.
  out.write(crc32c(table, crc32c(out.written())));
  out.write(table);
  return bytes;
}

// The directory's copy sits directly before the footer at the trailer's end, so its offset is
// derived here. A trailer at 5000 with length 352 and one stack gives 5352 - 28 - 132 = 5192.
std::vector<std::uint8_t> write_footer(const Directory& d) {
  const std::uint64_t directory_offset = d.trailer.offset + d.trailer.length - kFooterSize - directory_length(d.stacks.size());
  std::vector<std::uint8_t> bytes = footer_fields(d.trailer.offset, directory_offset);
  const std::uint32_t crc = crc32c(bytes);
  // The CRC covers the 24 field bytes and is appended last, which makes the 28-byte footer.
  ByteWriter(bytes).write(crc);
  return bytes;
}

// A wrong magic or a header too short to read is reported as not an archive. Version and flags are
// judged only after the whole header has read, and the CRC only after the stack table has.
std::expected<Directory, Error> read_directory(std::span<const std::uint8_t> bytes, bool check_crc) {
  ByteReader in(bytes);
  std::uint32_t magic = 0, stack_count = 0, header_crc = 0;
  std::uint16_t version = 0, flags = 0;
  Directory d;
  if (!in.read(magic) || magic != kArchiveMagic) return std::unexpected(Error::not_archive());
  if (!in.read(version) || !in.read(flags) || !in.read(d.instance_count) || !in.read(stack_count) ||
      !read_section(in, d.instances) || !in.read(d.instances_size) || !in.read(d.instances_crc) ||
      !read_section(in, d.stored) || !read_section(in, d.trailer) || !in.read(header_crc))
    return std::unexpected(Error::not_archive());
  if (version != kMirroredArchiveVersion)
    return std::unexpected(Error::unsupported("archive version " + std::to_string(version)));
  if (flags != 0) return std::unexpected(Error::unsupported("archive flags"));
  // These are the 76 bytes the reader consumed before header_crc, the first part of the
  // checksummed range.
  const auto fields = in.consumed().first(kDirectoryHeaderSize - sizeof(header_crc));
  d.stacks.reserve(std::min<std::size_t>(stack_count, kStackReserveCap));
  for (std::uint32_t k = 0; k < stack_count; ++k) {
    StackEntry stack;
    if (!read_stack(in, stack)) return std::unexpected(Error::corrupt("truncated"));
    d.stacks.push_back(stack);
  }
  // Everything consumed after the 80-byte header, which is stack_count * 52 bytes of table.
  const auto table = in.consumed().subspan(kDirectoryHeaderSize);
  if (check_crc && !stored_crc_matches(crc32c(table, crc32c(fields)), header_crc))
    return std::unexpected(Error::corrupt("header checksum mismatch"));
  return d;
}

// Returns a directory only when the footer's magic and CRC hold, its directory offset lies in the
// data, the directory there passes its own CRC, and both agree with the layout that directory
// implies.
std::optional<Directory> directory_from_footer(std::span<const std::uint8_t> data) {
  if (data.size() < kFooterSize) return std::nullopt;
  ByteReader in(data.last(kFooterSize));
  std::uint32_t magic = 0, crc = 0;
  std::uint16_t version = 0, flags = 0;
  std::uint64_t trailer_offset = 0, directory_offset = 0;
  if (!in.read(magic) || !in.read(version) || !in.read(flags) || !in.read(trailer_offset) ||
      !in.read(directory_offset) || !in.read(crc))
    return std::nullopt;
  // The CRC is over the footer's first 24 bytes. The offset must lie inside the data before the
  // subspan below is taken.
  if (magic != kFooterMagic || !stored_crc_matches(crc32c(data.last(kFooterSize).first(kFooterSize - 4)), crc) ||
      directory_offset >= data.size())
    return std::nullopt;
  auto d = read_directory(data.subspan(directory_offset), true);
  // The footer and the directory it points to must name the same trailer start.
  if (!d || d->trailer.offset != trailer_offset) return std::nullopt;
  // Recomputing the layout from the parsed directory ties the footer, the copy and the data's
  // length together, so a trailer that would not end at the last byte of `data` is refused.
  const auto layout = trailer_layout(*d);
  // The copy must be where the footer says and end where the archive does.
  if (!layout || layout->directory.offset != directory_offset || layout->footer.offset + kFooterSize != data.size())
    return std::nullopt;
  return std::move(*d);
}

// Rebuilds the footer that `directory` implies and compares it byte for byte with the 28 bytes at
// the layout's footer offset. The bound is checked in two steps so that offset + 28 cannot wrap.
bool footer_matches(std::span<const std::uint8_t> data, const Directory& directory) {
  const auto layout = trailer_layout(directory);
  if (!layout || layout->footer.offset > data.size() || data.size() - layout->footer.offset < kFooterSize) return false;
  const auto footer = data.subspan(layout->footer.offset, kFooterSize);
  const auto expected = write_footer(directory);
  return std::equal(footer.begin(), footer.end(), expected.begin(), expected.end());
}

}  // namespace qelvo::archive

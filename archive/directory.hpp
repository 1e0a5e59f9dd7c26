#pragma once
// The directory of a version 3 archive: its header and stack table, which say where every section
// lies and the CRC-32C each must have. Every byte that describes the archive exists twice: the
// directory, the instance table, each stack's metadata frame and the head of each stack's container
// (its header, packing stream and tile table) lie where a reader meets them first, and again, in
// that order, in a trailer at the end, closed by a fixed-size footer that locates the directory's
// copy. Tile streams and stored frames are the bulk and exist once. A reader takes, section by
// section, a copy whose CRC matches.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "archive/error.hpp"

namespace qelvo::archive {

inline constexpr std::uint32_t kArchiveMagic = 0x44565189;  // 0x89 'Q' 'V' 'D' read little endian
inline constexpr std::uint16_t kMirroredArchiveVersion = 3;
inline constexpr std::size_t kDirectoryHeaderSize = 80;
inline constexpr std::size_t kDirectoryStackEntrySize = 52;
inline constexpr std::size_t kFooterSize = 28;
inline constexpr std::uint32_t kFooterMagic = 0x54565189;  // 0x89 'Q' 'V' 'T' read little endian

struct Section {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const Section&) const = default;
};

// A stack: its container, the length and CRC of the container's head, and its metadata frame.
struct StackEntry {
  Section container;
  std::uint32_t head_length = 0;
  std::uint32_t head_crc = 0;
  Section metadata;  // one zstd frame of the pieces of the stack's files; length 0: none
  std::uint64_t metadata_size = 0;  // decompressed
  std::uint32_t metadata_crc = 0;
  bool operator==(const StackEntry&) const = default;
};

struct Directory {
  std::uint32_t instance_count = 0;
  Section instances;                 // the instance table, one zstd frame
  std::uint64_t instances_size = 0;  // decompressed
  std::uint32_t instances_crc = 0;
  Section stored;
  Section trailer;  // from the first copy to the end of the footer: the archive ends with it
  std::vector<StackEntry> stacks;
  bool operator==(const Directory&) const = default;
};

// Where the trailer keeps each copy: the instance table, the metadata frames and the heads in
// stack order, the directory, the footer.
struct TrailerLayout {
  Section instances;
  std::vector<Section> metadata;
  std::vector<Section> heads;
  Section directory;
  Section footer;
};

// The directory's length: its header and stack table.
[[nodiscard]] std::uint64_t directory_length(std::size_t stack_count);

// The trailer's parts, laid out from `directory.trailer.offset`; nothing when their lengths
// overflow or do not add up to the trailer's.
[[nodiscard]] std::optional<TrailerLayout> trailer_layout(const Directory& directory);
// The trailer's length for these sections.
[[nodiscard]] std::uint64_t trailer_length(const Directory& directory);

[[nodiscard]] std::vector<std::uint8_t> write_directory(const Directory& directory);
[[nodiscard]] std::vector<std::uint8_t> write_footer(const Directory& directory);

// The directory at the start of `bytes`: "not a Qelvo DICOM archive" for another magic,
// "unsupported archive: ..." for another version or flags, "corrupt archive: truncated" when the
// stack table does not fit, "corrupt archive: header checksum mismatch" (only when `check_crc`).
[[nodiscard]] std::expected<Directory, Error> read_directory(std::span<const std::uint8_t> bytes, bool check_crc);
// The directory copied in the trailer, found through the footer at the end of `data`, when both
// are sound.
[[nodiscard]] std::optional<Directory> directory_from_footer(std::span<const std::uint8_t> data);
// Whether the footer at the end of `data` is sound and names `directory`'s trailer.
[[nodiscard]] bool footer_matches(std::span<const std::uint8_t> data, const Directory& directory);

}  // namespace qelvo::archive

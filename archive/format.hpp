#pragma once
// The DICOM archive: a little-endian header (magic 0x89 'Q' 'V' 'D'), a stack table, an instance
// table, metadata pieces in zstd frames, the stored files' zstd frames and one codec container
// per stack. Version 3 (`directory.hpp`) keeps a copy of everything but the tile streams and
// stored frames in a trailer; versions 1 and 2 (2: with transcoded files) are read as they were
// written. `Archive::open` checks the tables; the sections are read in place.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "archive/directory.hpp"
#include "archive/error.hpp"
#include "codec/codec.hpp"
#include "codec/model.hpp"
#include "common/cancel.hpp"
#include "common/checksum.hpp"
#include "dicom/pixel.hpp"
#include "transcode/transcode.hpp"

namespace qelvo::archive {

inline constexpr std::uint16_t kArchiveVersion = 1;
// An archive with a transcoded file: the same layout, with instance entries of a third kind.
inline constexpr std::uint16_t kTranscodedArchiveVersion = 2;
inline constexpr std::size_t kHeaderSize = 72;
inline constexpr std::size_t kStackEntrySize = 16;
inline constexpr std::size_t kMaxNameBytes = 65535;  // the packer refuses longer names
inline constexpr std::uint64_t kMaxMetadataBytes = std::uint64_t{1} << 31;

// A file kept whole as its own zstd frame in the stored section.
struct StoredParts {
  std::uint64_t frame_offset = 0;  // from the start of the stored section
  std::uint64_t frame_length = 0;
};

// A coded file whose pixel data was compressed: its frames' samples lie in the stack, and what
// regenerating the compressed value from them takes lies at the end of its metadata piece.
struct TranscodedParts {
  transcode::Syntax syntax = transcode::Syntax::JpegLossless;
  std::uint64_t piece_length = 0;
  bool operator==(const TranscodedParts&) const = default;
};

// The frames of a transcoded file as its layout gives them.
inline transcode::FrameShape frame_shape(const dicom::PixelLayout& layout) {
  return {layout.rows, layout.columns, layout.bits_allocated, layout.frames};
}

// A file whose samples lie in a stack and whose other bytes lie in a metadata piece.
struct CodedParts {
  std::uint32_t stack = 0;
  std::uint32_t first_slice = 0;
  dicom::PixelLayout layout;
  dicom::BitConvention convention = dicom::BitConvention::Zero;
  std::uint64_t metadata_piece_offset = 0;
  std::uint64_t prefix_length = 0;
  std::uint64_t suffix_length = 0;
  std::uint32_t tail_length = 0;
  std::optional<TranscodedParts> transcoded;

  // prefix + suffix + tail, plus the plane of an irregular instance and the piece of a transcoded
  // one; false when it overflows.
  [[nodiscard]] bool piece_size(std::uint64_t& size) const;
};

struct InstanceEntry {
  std::string name;
  std::uint64_t size = 0;
  Digest sha256{};
  std::variant<StoredParts, CodedParts> parts;
};

// A file restored and proved by its size and SHA-256, or why it could not be.
using RestoredFile = std::expected<std::vector<std::uint8_t>, Error>;

// What restoring tells of one file. A proved file found through something that failed its checks
// (what `open` refuses the archive for, the instance table that holds its name, its stack's
// container header, its metadata frame) comes with a `caveat` naming each, "; "-joined: its bytes
// are proved, but `open` or `restore_all` refuse the archive, and a name read from a damaged table
// is not.
struct Restored {
  RestoredFile file;
  std::optional<std::string> caveat = std::nullopt;
};

// Told each selected file's outcome as soon as it is known: files of a stack the table lacks
// first, then stacks in table order (the files of each in instance order), then the files stored
// whole. Called on the restoring thread.
using RestoreSink = std::function<void(std::size_t index, Restored restored)>;

struct RestoreOptions {
  const codec::ModelRegistry& models;
  std::optional<std::uint64_t> threads = std::nullopt;  // as for codec::decode
  const CancelFlag* cancel = nullptr;  // once raised, restoring stops before the next stack or file
  // Told of each range of the archive that is no longer needed, so that a mapped file can drop it.
  std::function<void(std::uint64_t offset, std::uint64_t length)> done_with = nullptr;
  // Told of each tile decoded in a stack of several tiles (as `codec::DecodeOptions::tile_done`,
  // counted per stack), so progress advances within one large stack.
  std::function<void(std::uint64_t done, std::uint64_t total)> tile_done = nullptr;
};

// The decompressed metadata up to the first damage in its frame, and that damage if any.
struct MetadataPrefix {
  std::vector<std::uint8_t> bytes;
  std::optional<Error> damage;
};

// A copy of a section that failed its check: which section, which copy, and whether the other
// copy was sound and served in its place.
struct CopyDamage {
  std::string section;  // "header", "instance table", "metadata of stack 2", "head of stack 2", "footer", ...
  bool leading = true;  // the copy a reader meets first, or the trailer's
  bool covered = false;
  bool operator==(const CopyDamage&) const = default;
};

// One byte range of an archive and what it holds (see `Archive::section_map`).
struct MappedSection {
  std::string kind;  // "header", "stack_table", "instance_table", "metadata", "stored", "stack_head", "tile",
                     // the trailer's "instance_table_copy", "metadata_copy", "stack_head_copy",
                     // "directory_copy", "footer", and "unused" for bytes no section claims
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::optional<std::uint32_t> stack = std::nullopt;
  std::optional<std::uint64_t> tile = std::nullopt;
  std::vector<std::size_t> files = {};  // "tile" and "stored": the instances with bytes in it
};

class Archive {
 public:
  // Every table checked; any damage the archive holds no sound copy of, or a section outside the
  // data, refuses the archive. A version 3 archive whose first copy of a table is damaged opens
  // from the other (`copy_damage` tells which).
  [[nodiscard]] static std::expected<Archive, Error> open(std::span<const std::uint8_t> data);
  // What can be read of a damaged or cut-short archive: only an unreadable header (magic, version,
  // flags) of which no sound copy exists refuses it. Sections are clipped to the data, a section
  // with no sound copy is read as far as it goes, and the instance table yields the entries that
  // parse before the first that does not. Every file is still proved by its own size and SHA-256
  // when restored. Why `open` would refuse the archive is kept (`open_damage`) and told beside every
  // file restored.
  [[nodiscard]] static std::expected<Archive, Error> salvage(std::span<const std::uint8_t> data);

  // Every file, in instance order, each proved by its size and SHA-256; the first failure ends it.
  // Stops with the codec's "cancelled" error once `cancel` is raised.
  [[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, Error> restore_all(
      const codec::ModelRegistry& models, const CancelFlag* cancel = nullptr) const;
  // The files `wanted` (instance indices, ascending), each on its own: a damaged tile costs only
  // the files with slices in it, and only the tiles those files need are decoded. One stack's
  // samples are held at a time; stacks of a single tile are restored side by side.
  void restore_each(std::span<const std::size_t> wanted, const RestoreOptions& options, const RestoreSink& sink) const;

  // What a catalogue reads of the files `wanted` (instance indices) without decoding pixels: each
  // file's bytes before its Pixel Data value (the element's tag and length included). A coded
  // file's come from its stack's metadata and are not proved by its SHA-256 (only the whole file
  // is); a file stored whole is decompressed, proved, and cut where its top-level Pixel Data value
  // starts (given whole when it has none). Told as `restore_each` tells files: stack by stack,
  // then the files stored whole.
  void headers(std::span<const std::size_t> wanted, const RestoreSink& sink) const;

  // Every byte of the data once, in offset order: the archive's sections, each tile stream and
  // stored frame with the files in it, and "unused" for what none claims.
  [[nodiscard]] std::vector<MappedSection> section_map() const;

  std::uint16_t version() const { return version_; }
  const std::vector<InstanceEntry>& instances() const { return instances_; }
  // Entries the header announces that could not be read (salvage only), and why.
  std::uint64_t unreadable_entries() const { return unreadable_entries_; }
  const std::optional<Error>& table_damage() const { return table_damage_; }
  // Salvage: why `open` refuses the archive.
  const std::optional<Error>& open_damage() const { return open_damage_; }
  // Every copy that failed its check (version 3), in the order of the sections.
  const std::vector<CopyDamage>& copy_damage() const { return copy_damage_; }
  // Bytes after the end of the archive (another archive appended, say).
  std::uint64_t trailing_bytes() const { return trailing_bytes_; }

 private:
  static std::expected<Archive, Error> read(std::span<const std::uint8_t> data, bool strict);
  static std::expected<Archive, Error> read_legacy(std::span<const std::uint8_t> data, bool strict);
  static std::expected<Archive, Error> read_mirrored(std::span<const std::uint8_t> data, Directory directory,
                                                     bool from_copy, bool strict);
  [[nodiscard]] std::expected<void, Error> choose_instance_table(bool strict);
  void choose_stack_copies();
  // The decompressed metadata of stack `k`'s files up to the first damage, and that damage.
  [[nodiscard]] MetadataPrefix metadata_prefix(std::size_t k) const;
  // All of stack `k`'s metadata, or why not.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> metadata(std::size_t k) const;
  // Stack `k`'s container: in place, or with its head taken from the trailer into `patched`.
  [[nodiscard]] std::span<const std::uint8_t> container(std::size_t k, std::vector<std::uint8_t>& patched) const;
  // Versions 1 and 2: the bytes after the end of the last section, which all lie in the data.
  [[nodiscard]] std::uint64_t bytes_after_sections() const;
  // What every proved file is told beside its bytes: why `open` refuses the archive.
  [[nodiscard]] std::vector<std::string> archive_caveats() const;
  // What every file of stack `k` read from `metadata` is told beside its bytes.
  [[nodiscard]] std::vector<std::string> metadata_caveats(std::size_t k, const MetadataPrefix& metadata) const;
  // Restores `members` (files of stack `stack`, in instance order) from the tiles they need.
  void restore_stack(std::size_t stack, const std::expected<codec::Prepared, codec::Error>& prepared,
                     std::span<const std::size_t> members, const MetadataPrefix& metadata,
                     const codec::DecodeOptions& options, const RestoreSink& emit) const;

  std::uint16_t version_ = 0;
  std::vector<InstanceEntry> instances_;
  std::vector<Section> stacks_;  // the containers
  std::span<const std::uint8_t> data_;
  Section instance_table_;  // where it was read
  Section metadata_;        // versions 1 and 2: the one metadata frame
  Section stored_;
  std::uint64_t unreadable_entries_ = 0;
  std::optional<Error> table_damage_;
  std::optional<Error> open_damage_;
  // Version 3: the directory that served, and per stack the copy of its metadata frame that
  // serves and, when the container's own head is damaged, the trailer's copy of it.
  std::optional<Directory> directory_;
  std::vector<Section> stack_metadata_;
  std::vector<std::optional<Section>> head_copies_;
  std::vector<CopyDamage> copy_damage_;
  std::uint64_t trailing_bytes_ = 0;
};

// Whether offset + length lies within `size` bytes: "section bounds" when the sum overflows,
// "section outside the archive" when it ends beyond them.
[[nodiscard]] std::expected<void, Error> check_section(const Section& section, std::uint64_t size);

// Exactly `expected` bytes decompressed from one zstd frame.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> unzstd(std::span<const std::uint8_t> compressed,
                                                                     std::uint64_t expected);

// Where each section of a version 1 archive lies.
struct ArchiveLayout {
  Section instances;
  Section metadata;
  Section stored;
  std::vector<Section> stacks;
};

// The instance table: every entry, in order. Its length depends only on the entries' names and
// kinds.
[[nodiscard]] std::vector<std::uint8_t> write_instances(const std::vector<InstanceEntry>& instances);

// The header and the stack table of a version 1 archive of `instance_count` files laid out as
// `layout`, whose instance table is `table`.
[[nodiscard]] std::vector<std::uint8_t> write_head(std::uint32_t instance_count, const ArchiveLayout& layout,
                                                   std::span<const std::uint8_t> table);

}  // namespace qelvo::archive

#pragma once
// The DICOM archive: a little-endian header (magic 0x89 'Q' 'V' 'D', version 1, or 2 when it holds
// a transcoded file), a stack table, an instance table, one zstd frame of metadata pieces, the
// stored files' zstd frames and one codec container per stack. `Archive::open` checks the tables;
// the sections are read in place.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "archive/error.hpp"
#include "codec/codec.hpp"
#include "codec/model.hpp"
#include "common/cancel.hpp"
#include "common/checksum.hpp"
#include "dicom/pixel.hpp"
#include "transcode/transcode.hpp"

namespace qelvo::archive {

inline constexpr std::uint32_t kArchiveMagic = 0x44565189;  // 0x89 'Q' 'V' 'D' read little endian
inline constexpr std::uint16_t kArchiveVersion = 1;
// An archive with a transcoded file: the same layout, with instance entries of a third kind.
inline constexpr std::uint16_t kTranscodedArchiveVersion = 2;
inline constexpr std::size_t kHeaderSize = 72;
inline constexpr std::size_t kStackEntrySize = 16;
inline constexpr std::size_t kMaxNameBytes = 65535;  // the packer refuses longer names
inline constexpr std::uint64_t kMaxMetadataBytes = std::uint64_t{1} << 31;

struct Section {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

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

// Told each selected file's outcome as soon as it is known: files of a stack the table lacks
// first, then stacks in table order (the files of each in instance order), then the files stored
// whole. Called on the restoring thread.
using RestoreSink = std::function<void(std::size_t index, RestoredFile file)>;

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

class Archive {
 public:
  // Every table checked; any damage, or a section outside the data, refuses the archive.
  [[nodiscard]] static std::expected<Archive, Error> open(std::span<const std::uint8_t> data);
  // What can be read of a damaged or cut-short archive: only an unreadable header (magic, version,
  // flags) refuses it. Sections are clipped to the data, checksums are not required to match, and
  // the instance table yields the entries that parse before the first that does not. Every file
  // is still proved by its own size and SHA-256 when restored.
  [[nodiscard]] static std::expected<Archive, Error> salvage(std::span<const std::uint8_t> data);

  // The decompressed metadata section (empty when there is none).
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> metadata() const;
  // Every file, in instance order, each proved by its size and SHA-256; the first failure ends it.
  // Stops with the codec's "cancelled" error once `cancel` is raised.
  [[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, Error> restore_all(
      const codec::ModelRegistry& models, const CancelFlag* cancel = nullptr) const;
  // The files `wanted` (instance indices, ascending), each on its own: a damaged tile costs only
  // the files with slices in it, and only the tiles those files need are decoded. One stack's
  // samples are held at a time; stacks of a single tile are restored side by side.
  void restore_each(std::span<const std::size_t> wanted, const RestoreOptions& options, const RestoreSink& sink) const;

  const std::vector<InstanceEntry>& instances() const { return instances_; }
  // Entries the header announces that could not be read (salvage only), and why.
  std::uint64_t unreadable_entries() const { return unreadable_entries_; }
  const std::optional<Error>& table_damage() const { return table_damage_; }

 private:
  [[nodiscard]] MetadataPrefix metadata_prefix() const;
  // Restores `members` (files of stack `stack`, in instance order) from the tiles they need.
  void restore_stack(std::size_t stack, const std::expected<codec::Prepared, codec::Error>& prepared,
                     std::span<const std::size_t> members, const MetadataPrefix& metadata,
                     const codec::DecodeOptions& options, const RestoreSink& emit) const;

  std::vector<InstanceEntry> instances_;
  std::vector<Section> stacks_;
  std::span<const std::uint8_t> data_;
  Section metadata_;
  Section stored_;
  std::uint64_t unreadable_entries_ = 0;
  std::optional<Error> table_damage_;
};

// Whether offset + length lies within `size` bytes: "section bounds" when the sum overflows,
// "section outside the archive" when it ends beyond them.
[[nodiscard]] std::expected<void, Error> check_section(const Section& section, std::uint64_t size);

// Exactly `expected` bytes decompressed from one zstd frame.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> unzstd(std::span<const std::uint8_t> compressed,
                                                                     std::uint64_t expected);

// Where each section of an archive lies.
struct ArchiveLayout {
  Section instances;
  Section metadata;
  Section stored;
  std::vector<Section> stacks;
};

// The instance table: every entry, in order. Its length depends only on the entries' names and
// kinds.
[[nodiscard]] std::vector<std::uint8_t> write_instances(const std::vector<InstanceEntry>& instances);

// The header and the stack table of an archive of `instance_count` files laid out as `layout`,
// whose instance table is `table`; `version` 2 when a file is transcoded.
[[nodiscard]] std::vector<std::uint8_t> write_head(std::uint32_t instance_count, const ArchiveLayout& layout,
                                                   std::span<const std::uint8_t> table, std::uint16_t version);

// The version an archive of these instances is written as.
[[nodiscard]] std::uint16_t archive_version(const std::vector<InstanceEntry>& instances);

}  // namespace qelvo::archive

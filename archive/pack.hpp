#pragma once
// The packer: named files in, one archive and a report out. Files whose pixel data the codec can
// carry are gathered into stacks: native pixel data, and with `transcode` the JPEG Lossless,
// JPEG-LS and RLE Lossless values proved to come back from their samples byte for byte; every
// other file is stored whole.
//
// It reads its files twice: once to hash and classify each (keeping only what grouping and the
// tables need, and its metadata piece), and again when a file's stack is coded or the file is
// compressed whole; a file that changed in between is an error. So a pack holds at a time one
// stack (its samples and its container), the file it is reading and the tables, whatever the
// number of files, and writes each section of the archive as it is ready.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/directory.hpp"
#include "archive/error.hpp"
#include "archive/sink.hpp"
#include "archive/source.hpp"
#include "codec/codec.hpp"

namespace qelvo::archive {

enum class PackStage : std::uint8_t { Read, Store, Code };

// Told after each file is read and classified (done = files read so far), once before the first
// file stored whole and after each (done = such files compressed so far), once before the first
// stack and after each stack is coded (done = stacks coded so far); returning false stops the pack
// with `Cancelled`. Always told on the thread that called `pack`.
using PackProgress = std::function<bool(PackStage stage, std::uint64_t done, std::uint64_t total)>;

inline constexpr std::int32_t kDefaultZstdLevel = 19;
// The lowest and highest compression levels of the zstd library in use.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> zstd_levels();

// The memory a pack may use when the caller sets none: half the machine's physical memory.
[[nodiscard]] std::uint64_t default_max_memory();

struct PackOptions {
  codec::EncodeOptions codec;  // for every stack
  std::int32_t zstd_level = kDefaultZstdLevel;
  PackProgress progress = nullptr;  // optional
  // Files of a compressed syntax that can be regenerated (JPEG Lossless, JPEG-LS lossless, RLE
  // Lossless) join stacks too, each once its compressed value is proved to come back from its
  // samples byte for byte.
  bool transcode = false;
  // The most memory the pack's samples may take, in bytes, besides its input: a file whose samples
  // cannot be split and coded within it is stored whole (`Memory`), and a stack that would exceed
  // it is cut into several of consecutive slices.
  std::uint64_t max_memory = default_max_memory();
  // 3, or 1 for readers that know only version 1 (files are then never transcoded, nor stacks
  // tuned: those readers know only the first container version).
  std::uint16_t archive_version = kMirroredArchiveVersion;
};

// Why a file is stored whole. Ordered by kind, then by text. Transcode: a compressed file of a
// syntax that is transcoded whose layout the codec does not take, or whose value could not be
// split or regenerated. Memory: a file whose samples would take more than `max_memory`.
enum class StoredKind : std::uint8_t {
  Unparsable, NoPixelData, Encapsulated, Deflated, FloatPixels, Layout, Transcode, Memory
};
// The last kind: tables indexed by the kind are checked against it.
inline constexpr StoredKind kLastStoredKind = StoredKind::Memory;

struct StoredReason {
  StoredKind kind;
  std::string text;  // Unparsable: the parser's message; Layout: the pixel layout's message;
                     // Transcode: the syntax and the transcoder's message; Memory: what the
                     // file needs and the budget

  // The kind's name: "Unparsable", "NoPixelData", ...
  const char* kind_name() const;
  // The name, and for Unparsable, Layout, Transcode and Memory the text as a quoted, escaped
  // literal in parentheses.
  std::string debug() const;
  auto operator<=>(const StoredReason&) const = default;
};

struct PackReport {
  std::uint64_t instances = 0;
  std::uint64_t coded = 0;
  std::uint64_t transcoded = 0;  // of the coded files, those whose pixel data was compressed
  std::uint64_t stacks = 0;
  std::uint64_t input_bytes = 0;
  std::uint64_t output_bytes = 0;
  std::uint64_t stack_bytes = 0;
  std::uint64_t metadata_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::map<StoredReason, std::uint64_t> stored;
  std::vector<std::pair<std::uint64_t, StoredReason>> stored_files;  // (index, reason), in index order
};

// Packs the files of `source` into `sink`; the sink holds the archive once this succeeds.
[[nodiscard]] std::expected<PackReport, Error> pack(const FileSource& source, ArchiveSink& sink,
                                                    const PackOptions& options);

// The archive of files held in memory, as bytes.
[[nodiscard]] std::expected<std::pair<std::vector<std::uint8_t>, PackReport>, Error> pack(
    std::span<const InputFile> files, const PackOptions& options);

}  // namespace qelvo::archive

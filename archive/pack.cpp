#include "archive/pack.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <variant>

#include <unistd.h>
#include <zstd.h>

#include "archive/format.hpp"
#include "archive/stack_samples.hpp"
#include "common/checked_product.hpp"
#include "common/checksum.hpp"
#include "common/hex.hpp"
#include "common/internal_error.hpp"
#include "common/pool.hpp"
#include "dicom/parse.hpp"
#include "dicom/pixel.hpp"
#include "transcode/transcode.hpp"

namespace qelvo::archive {
namespace {

constexpr std::int64_t kUnknownLocation = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kMaxCount = 0xFFFFFFFFull;
// Single-tile stacks coded side by side hold at most this many samples at once (besides the
// first of a run, which may hold more).
constexpr std::uint64_t kBatchSamples = std::uint64_t{1} << 24;

// A file accepted for coding: where its pixel value lies, what orders it within its stack, and
// its metadata piece. Its samples are extracted again just before its stack is coded, so that
// only one stack's samples are held at a time.
struct Codable {
  std::int64_t location = kUnknownLocation;
  std::int64_t instance_number = 0;
  std::string sop_instance_uid;
  std::size_t index = 0;
  std::uint64_t value_offset = 0;
  std::uint64_t value_end = 0;
  dicom::PixelLayout layout;
  dicom::BitConvention convention = dicom::BitConvention::Zero;
  std::uint64_t tail_length = 0;
  std::optional<TranscodedParts> transcoded = std::nullopt;
  std::uint64_t split_bytes = 0;  // the memory that splitting its samples out of it takes
  // What the stack volume does not hold: prefix, suffix, tail, plane and, for a transcoded file,
  // what regenerates its value.
  std::vector<std::uint8_t> piece = {};

  std::span<const std::uint8_t> value(std::span<const std::uint8_t> file) const {
    return file.subspan(value_offset, value_end - value_offset);
  }
};

// The memory a pack takes besides its input, counted per file. Splitting a file's samples out of
// it (when it is classified, and again when its stack is coded) holds the file, each sample as a
// 32-bit value and, for an irregular instance, a 16-bit plane word: kSplitBytes a sample. A
// transcoded file holds besides its native words (up to 2 bytes a sample) and its value rebuilt
// for the proof, and while a frame is proved that frame's words and the encoder's copy of them
// (kFrameProofBytes a sample of the frame). Coding a stack holds its samples (1 or 2 bytes), every
// tile's stream until the container is assembled, and the container, each no larger than the
// samples: three times the samples' bytes.
constexpr std::uint64_t kSplitBytes = 6;
constexpr std::uint64_t kNativeWordBytes = 2;
constexpr std::uint64_t kFrameProofBytes = 4;
constexpr std::uint64_t kStackCopies = 3;

std::uint64_t saturated(std::optional<std::uint64_t> bytes) {
  return bytes.value_or(std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t saturated_sum(std::initializer_list<std::uint64_t> terms) {
  std::uint64_t sum = 0;
  for (const std::uint64_t term : terms)
    if (__builtin_add_overflow(sum, term, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

// A layout's sample count fits 64 bits (its size in bytes does); its multiples may not.
std::uint64_t split_bytes(const dicom::PixelLayout& layout, std::uint64_t file_bytes, std::uint64_t value_bytes,
                          bool transcoded) {
  const std::uint64_t samples = layout.sample_count();
  const std::uint64_t split = saturated_sum({file_bytes, saturated(checked_product({samples, kSplitBytes}))});
  if (!transcoded) return split;
  const std::uint64_t frame = std::uint64_t{layout.rows} * layout.columns;
  return saturated_sum({split, value_bytes, saturated(checked_product({samples, kNativeWordBytes})),
                        saturated(checked_product({frame, kFrameProofBytes}))});
}

// What coding a stack of `samples` samples of this format takes.
std::uint64_t stack_bytes(std::uint64_t samples, std::uint8_t bits_stored, bool is_signed) {
  const std::uint64_t element = codec::element_size(codec::narrowest_type(bits_stored, is_signed));
  return saturated(checked_product({samples, element, kStackCopies}));
}

std::uint64_t stack_bytes(const dicom::PixelLayout& layout) {
  return stack_bytes(layout.sample_count(), layout.bits_stored, layout.is_signed);
}

// Files with equal keys share a stack; stacks are numbered in key order.
struct StackKey {
  std::string series;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint8_t bits_stored = 0;
  bool is_signed = false;
  std::optional<std::array<std::int64_t, 6>> orientation;
  std::optional<std::uint64_t> multiframe_file;
  auto operator<=>(const StackKey&) const = default;
};

// Nearest integer, halves away from zero, saturated to 64 bits; NaN gives 0.
std::int64_t saturating_round(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Position along the slice normal (row cosines x column cosines), in units of 10^-4.
std::int64_t slice_location(const dicom::Attributes& a) {
  if (!a.image_orientation_patient || !a.image_position_patient) return kUnknownLocation;
  const auto& [rx, ry, rz, cx, cy, cz] = *a.image_orientation_patient;
  const auto& [px, py, pz] = *a.image_position_patient;
  const double nx = ry * cz - rz * cy, ny = rz * cx - rx * cz, nz = rx * cy - ry * cx;
  const double x = (nx * px + ny * py) + nz * pz;
  if (!std::isfinite(x)) return kUnknownLocation;
  return saturating_round(x * 10000);
}

StackKey stack_key(const dicom::Attributes& a, const dicom::PixelLayout& layout, std::size_t index) {
  StackKey key{a.series_instance_uid.value_or(""), layout.rows, layout.columns, layout.bits_stored, layout.is_signed,
               std::nullopt, std::nullopt};
  if (a.image_orientation_patient) {
    std::array<std::int64_t, 6> rounded;
    for (std::size_t i = 0; i < 6; ++i) rounded[i] = saturating_round((*a.image_orientation_patient)[i] * 1000);
    key.orientation = rounded;
  }
  if (layout.frames >= 2) key.multiframe_file = index;
  return key;
}

std::expected<std::vector<std::uint8_t>, Error> compress(std::span<const std::uint8_t> bytes, std::int32_t level) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const std::size_t length = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(length)) return std::unexpected(Error::zstd(ZSTD_getErrorName(length)));
  frame.resize(length);
  return frame;
}

// The piece of a file that the stack volume does not hold: prefix, suffix, tail, plane, and what
// regenerates a transcoded value.
std::vector<std::uint8_t> metadata_piece(std::span<const std::uint8_t> file, const Codable& c,
                                         const dicom::Samples& samples, std::span<const std::uint8_t> regeneration) {
  std::vector<std::uint8_t> piece(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.value_offset));
  piece.insert(piece.end(), file.begin() + static_cast<std::ptrdiff_t>(c.value_end), file.end());
  piece.insert(piece.end(), samples.tail.begin(), samples.tail.end());
  if (samples.plane)
    for (std::uint16_t word : *samples.plane) {
      piece.push_back(static_cast<std::uint8_t>(word));
      piece.push_back(static_cast<std::uint8_t>(word >> 8));
    }
  piece.insert(piece.end(), regeneration.begin(), regeneration.end());
  return piece;
}

// The syntax a compressed file is transcoded from, if it is one that can be.
std::optional<transcode::Syntax> transcodable(const dicom::ParsedFile& file) {
  if (file.syntax != dicom::TransferSyntax::ExplicitVrLittle) return std::nullopt;
  return transcode::syntax_of(file.attributes.transfer_syntax_uid.value_or(""));
}

// A compressed file of a transcoded syntax stored whole: the syntax, and why.
StoredReason transcode_failure(transcode::Syntax syntax, const std::string& why) {
  return {StoredKind::Transcode, std::string(transcode::syntax_name(syntax)) + ": " + why};
}

// A transcoded file's compressed value split into its samples, as native words, and the piece
// that regenerates it, once proved; or why it cannot be.
std::expected<transcode::Split, StoredReason> split_pixels(const Codable& c, std::span<const std::uint8_t> file) {
  auto split = transcode::split_value(c.transcoded->syntax, c.value(file), frame_shape(c.layout));
  if (!split) return std::unexpected(transcode_failure(c.transcoded->syntax, split.error().display()));
  return std::move(*split);
}

// The samples of a file's pixel value, native or transcoded.
std::expected<dicom::Samples, StoredReason> pixel_samples(const Codable& c, std::span<const std::uint8_t> file,
                                                          std::vector<std::uint8_t>* regeneration) {
  std::optional<transcode::Split> split;
  if (c.transcoded) {
    auto made = split_pixels(c, file);
    if (!made) return std::unexpected(made.error());
    split = std::move(*made);
    if (regeneration) *regeneration = std::move(split->piece);
  }
  auto samples = dicom::PixelLayout::extract(c.layout, split ? std::span<const std::uint8_t>(split->native) : c.value(file));
  if (!samples) return std::unexpected(StoredReason{StoredKind::Layout, samples.error().display()});
  return std::move(*samples);
}

struct Classified {
  StackKey key;
  Codable codable;
};

// Either a reason to store the file whole, or the file ready for coding and the stack it joins.
// What the attributes declare is checked against the value's bytes and the memory budget before
// any sample is decoded or extracted.
std::variant<StoredReason, Classified> classify(std::span<const std::uint8_t> bytes, std::size_t index,
                                               const PackOptions& options) {
  auto parsed = dicom::parse(bytes);
  if (!parsed) return StoredReason{StoredKind::Unparsable, parsed.error().display()};
  const dicom::ParsedFile& file = *parsed;
  if (file.syntax == dicom::TransferSyntax::DeflatedExplicitVrLittle) return StoredReason{StoredKind::Deflated, {}};
  if (file.float_pixel_data) return StoredReason{StoredKind::FloatPixels, {}};
  if (file.pixel_data.kind == dicom::PixelDataKind::Absent) return StoredReason{StoredKind::NoPixelData, {}};
  std::optional<transcode::Syntax> syntax;
  if (file.pixel_data.kind == dicom::PixelDataKind::Encapsulated) {
    // Version 1 has no transcoded entries: its readers would not know them.
    if (options.transcode && options.archive_version != kArchiveVersion) syntax = transcodable(file);
    if (!syntax) return StoredReason{StoredKind::Encapsulated, {}};
  }
  auto layout = dicom::PixelLayout::from_attributes(file.attributes, file.syntax);
  if (!layout && syntax) return transcode_failure(*syntax, layout.error().display());
  if (!layout) return StoredReason{StoredKind::Layout, layout.error().display()};
  const std::uint64_t value_bytes = file.pixel_data.value_end - file.pixel_data.value_offset;
  if (syntax && transcode::out_of_proportion(value_bytes, frame_shape(*layout)))
    return transcode_failure(*syntax, transcode::Error{transcode::ErrorKind::Proportion}.display());
  const std::uint64_t splitting = split_bytes(*layout, bytes.size(), value_bytes, syntax.has_value());
  const std::uint64_t needed = saturated_sum({splitting, stack_bytes(*layout)});
  if (needed > options.max_memory)
    return StoredReason{StoredKind::Memory, "needs " + std::to_string(needed) + " bytes, more than the budget of " +
                                                std::to_string(options.max_memory)};
  const dicom::Attributes& a = file.attributes;
  Codable codable{.location = slice_location(a),
                  .instance_number = a.instance_number.value_or(0),
                  .sop_instance_uid = a.sop_instance_uid.value_or(""),
                  .index = index,
                  .value_offset = file.pixel_data.value_offset,
                  .value_end = file.pixel_data.value_end,
                  .layout = *layout,
                  .split_bytes = splitting};
  if (syntax) codable.transcoded = TranscodedParts{*syntax, 0};
  // The samples are dropped at once; what is kept of the file is its metadata piece.
  std::vector<std::uint8_t> regeneration;
  auto samples = pixel_samples(codable, bytes, &regeneration);
  if (!samples) return samples.error();
  if (syntax) codable.transcoded->piece_length = regeneration.size();
  codable.convention = samples->convention;
  codable.tail_length = samples->tail.size();
  codable.piece = metadata_piece(bytes, codable, *samples, regeneration);
  return Classified{stack_key(a, *layout, index), std::move(codable)};
}

// One stack to code: its key, its files in slice order, and the slab it is cut into.
struct StackPlan {
  StackKey key;
  std::vector<Codable> entries;
  std::uint64_t slices = 0;
  std::uint16_t slab = 0;
};

// `entries` in slice order.
StackPlan plan_stack(const StackKey& key, std::vector<Codable> entries, std::uint16_t slab) {
  StackPlan plan{key, std::move(entries), 0, slab};
  bool unknown_location = false;
  for (const Codable& e : plan.entries) {
    plan.slices += e.layout.frames;
    unknown_location |= e.location == kUnknownLocation;
  }
  // Without known locations the slice order says nothing about neighbours: code slices alone.
  if (plan.entries.size() > 1 && unknown_location) plan.slab = 1;
  return plan;
}

// A stack's files in slice order, cut into runs of consecutive slices that each code within
// `budget`: the run's stack and the largest split of one of its files. One run, unless the series
// is larger than the budget allows; each file fits alone, or it would have been stored whole.
std::vector<std::vector<Codable>> within_budget(std::vector<Codable> entries, std::uint64_t budget) {
  std::stable_sort(entries.begin(), entries.end(), [](const Codable& a, const Codable& b) {
    return std::tie(a.location, a.instance_number, a.sop_instance_uid, a.index) <
           std::tie(b.location, b.instance_number, b.sop_instance_uid, b.index);
  });
  std::vector<std::vector<Codable>> runs(1);
  std::uint64_t samples = 0, largest_split = 0;
  for (Codable& e : entries) {
    std::uint64_t samples_with = saturated_sum({samples, e.layout.sample_count()});
    std::uint64_t split_with = std::max(largest_split, e.split_bytes);
    const std::uint64_t coding = stack_bytes(samples_with, e.layout.bits_stored, e.layout.is_signed);
    if (!runs.back().empty() && saturated_sum({coding, split_with}) > budget) {
      runs.emplace_back();
      samples_with = e.layout.sample_count(), split_with = e.split_bytes;
    }
    samples = samples_with, largest_split = split_with;
    runs.back().push_back(std::move(e));
  }
  return runs;
}

// The samples of a stack coded as a single tile, or nothing for a larger stack: such small stacks
// are coded side by side, each on one thread, where a larger one spreads its tiles over threads.
std::optional<std::uint64_t> single_tile_samples(const StackPlan& plan, std::uint16_t stripe) {
  if (plan.slab == 0 || stripe == 0 || plan.slices > plan.slab || plan.key.rows > stripe) return std::nullopt;
  return checked_product({plan.slices, plan.key.rows, plan.key.columns});
}

// One pack. The archive is laid out as header, stack table, instance table, metadata, stored
// files and stacks, written in that order after the front (header and tables), which is written
// last: the first reading of every file gives the stack count, every entry's size and every
// metadata piece, so the metadata is written first, then each stored file and each stack as it
// is compressed or coded.
class Packer {
 public:
  Packer(const FileSource& source, ArchiveSink& sink, const PackOptions& options)
      : source_(source), sink_(sink), options_(options) {}

  std::expected<PackReport, Error> run() {
    if (options_.archive_version != kArchiveVersion && options_.archive_version != kMirroredArchiveVersion)
      return std::unexpected(Error::unsupported("archive version " + std::to_string(options_.archive_version)));
    const std::size_t count = source_.count();
    if (count > kMaxCount) return std::unexpected(Error::too_large("instances"));
    for (std::size_t i = 0; i < count; ++i)
      if (source_.name(i).size() > kMaxNameBytes)
        return std::unexpected(Error::too_large("name of file " + std::to_string(i)));
    if (auto surveyed = survey(); !surveyed) return std::unexpected(surveyed.error());
    if (auto placed = place_metadata(); !placed) return std::unexpected(placed.error());
    if (auto stored = store(); !stored) return std::unexpected(stored.error());
    if (mirrored()) {
      if (auto placed = place_instances(); !placed) return std::unexpected(placed.error());
    }
    if (auto coded = code(); !coded) return std::unexpected(coded.error());
    if (auto finished = mirrored() ? finish_mirrored() : finish(); !finished) return std::unexpected(finished.error());
    return std::move(report_);
  }

 private:
  // Hashes and classifies every file, keeping what grouping and the tables need.
  std::expected<void, Error> survey() {
    const std::size_t count = source_.count();
    instances_.reserve(count);
    first_crcs_.reserve(count);
    std::map<StackKey, std::vector<Codable>> codable;
    for (std::size_t i = 0; i < count; ++i) {
      if (raised(options_.codec.cancel)) return std::unexpected(Error::cancelled());
      auto file = source_.read(i);
      if (!file) return std::unexpected(file.error());
      const std::span<const std::uint8_t> bytes = file->bytes();
      instances_.push_back({source_.name(i), bytes.size(), sha256(bytes), StoredParts{}});
      first_crcs_.push_back(crc32c(bytes));
      report_.input_bytes += bytes.size();
      auto verdict = classify(bytes, i, options_);
      if (auto* classified = std::get_if<Classified>(&verdict)) {
        if (classified->codable.tail_length > kMaxCount) return std::unexpected(Error::too_large("trailing bytes"));
        codable[classified->key].push_back(std::move(classified->codable));
      } else {
        ++report_.stored[std::get<StoredReason>(verdict)];
        report_.stored_files.emplace_back(i, std::move(std::get<StoredReason>(verdict)));
      }
      if (!told(PackStage::Read, i + 1, count)) return std::unexpected(Error::cancelled());
    }
    if (codable.size() > kMaxCount) return std::unexpected(Error::too_large("stacks"));
    plans_.reserve(codable.size());
    for (auto& [key, entries] : codable)
      for (auto& part : within_budget(std::move(entries), options_.max_memory))
        plans_.push_back(plan_stack(key, std::move(part), options_.codec.slab));
    if (plans_.size() > kMaxCount) return std::unexpected(Error::too_large("stacks"));
    return {};
  }

  bool mirrored() const { return options_.archive_version == kMirroredArchiveVersion; }

  // Completes the coded entries of `stack` (stack, first slice, metadata piece at its offset in
  // `metadata`) and appends their pieces to `metadata`.
  void complete_entries(std::size_t stack, std::vector<std::uint8_t>& metadata) {
    std::uint32_t next_slice = 0;
    for (Codable& e : plans_[stack].entries) {
      instances_[e.index].parts =
          CodedParts{static_cast<std::uint32_t>(stack), next_slice, e.layout, e.convention, metadata.size(),
                     e.value_offset, instances_[e.index].size - e.value_end,
                     static_cast<std::uint32_t>(e.tail_length), e.transcoded};
      if (e.transcoded) ++report_.transcoded;
      metadata.insert(metadata.end(), e.piece.begin(), e.piece.end());
      std::vector<std::uint8_t>().swap(e.piece);
      ++report_.coded;
      next_slice += e.layout.frames;
    }
  }

  // Completes the coded entries in stack order and writes the metadata where the front ends:
  // version 1 one frame of every piece after the front (header and both tables), version 3 one
  // frame per stack after the directory.
  std::expected<void, Error> place_metadata() {
    if (mirrored()) {
      end_ = directory_length(plans_.size());
      directory_.stacks.resize(plans_.size());
      for (std::size_t stack = 0; stack < plans_.size(); ++stack) {
        std::vector<std::uint8_t> metadata;
        complete_entries(stack, metadata);
        StackEntry& entry = directory_.stacks[stack];
        entry.metadata_size = metadata.size();
        auto frame = metadata.empty() ? std::expected<std::vector<std::uint8_t>, Error>() : compress(metadata, options_.zstd_level);
        if (!frame) return std::unexpected(frame.error());
        auto written = append(*frame);
        if (!written) return std::unexpected(written.error());
        entry.metadata = *written;
        entry.metadata_crc = crc32c(*frame);
        report_.metadata_bytes += frame->size();
        copies_.push_back(std::move(*frame));
      }
      return {};
    }
    std::vector<std::uint8_t> metadata;
    for (std::size_t stack = 0; stack < plans_.size(); ++stack) complete_entries(stack, metadata);
    layout_.instances = {kHeaderSize + kStackEntrySize * plans_.size(), write_instances(instances_).size()};
    end_ = layout_.instances.offset + layout_.instances.length;
    if (metadata.empty()) {
      layout_.metadata = {end_, 0};
      return {};
    }
    const auto frame = compress(metadata, options_.zstd_level);
    if (!frame) return std::unexpected(frame.error());
    report_.metadata_bytes = frame->size();
    auto written = append(*frame);
    if (!written) return std::unexpected(written.error());
    layout_.metadata = *written;
    return {};
  }

  // Version 3: the instance table, complete once every stored file's frame is placed, as one
  // zstd frame after the stored section.
  std::expected<void, Error> place_instances() {
    const std::vector<std::uint8_t> table = write_instances(instances_);
    auto frame = compress(table, options_.zstd_level);
    if (!frame) return std::unexpected(frame.error());
    auto written = append(*frame);
    if (!written) return std::unexpected(written.error());
    directory_.instances = *written;
    directory_.instances_size = table.size();
    directory_.instances_crc = crc32c(*frame);
    instance_copy_ = std::move(*frame);
    return {};
  }

  // Compresses each file stored whole, in index order, into the stored section.
  std::expected<void, Error> store() {
    layout_.stored = {end_, 0};
    const std::uint64_t total = report_.stored_files.size();
    if (!told(PackStage::Store, 0, total)) return std::unexpected(Error::cancelled());
    std::uint64_t done = 0;
    for (const auto& [index, reason] : report_.stored_files) {
      if (raised(options_.codec.cancel)) return std::unexpected(Error::cancelled());
      auto file = read_again(index);
      if (!file) return std::unexpected(file.error());
      auto frame = compress(file->bytes(), options_.zstd_level);
      if (!frame) return std::unexpected(frame.error());
      instances_[index].parts = StoredParts{layout_.stored.length, frame->size()};
      if (auto written = append(*frame); !written) return std::unexpected(written.error());
      layout_.stored.length += frame->size();
      if (!told(PackStage::Store, ++done, total)) return std::unexpected(Error::cancelled());
    }
    report_.stored_bytes = layout_.stored.length;
    return {};
  }

  // Codes the stacks in key order: a stack of several tiles alone, its tiles on the threads; a run
  // of single-tile stacks side by side, as many as kBatchSamples allows. Containers are written in
  // stack order, so the archive does not depend on the thread count.
  std::expected<void, Error> code() {
    if (!told(PackStage::Code, 0, plans_.size())) return std::unexpected(Error::cancelled());
    for (std::size_t first = 0; first < plans_.size();) {
      const std::size_t end = batch_end(first);
      auto coded = end - first == 1
                       ? std::vector{code_stack(plans_[first], options_.codec.threads)}
                       : map_tiles(end - first, options_.codec.threads,
                                   [&](std::size_t k) { return code_stack(plans_[first + k], 1); });
      for (auto& container : coded) {
        if (!container) return std::unexpected(container.error());
        auto written = append(*container);
        if (!written) return std::unexpected(written.error());
        if (mirrored()) keep_head(layout_.stacks.size(), *written, *container);
        layout_.stacks.push_back(*written);
        report_.stack_bytes += written->length;
        std::vector<std::uint8_t>().swap(*container);
        if (!told(PackStage::Code, layout_.stacks.size(), plans_.size())) return std::unexpected(Error::cancelled());
      }
      first = end;
    }
    report_.stacks = layout_.stacks.size();
    return {};
  }

  // The end of the run of stacks coded together from `first`: that stack alone, or single-tile
  // stacks of at most kBatchSamples samples in all.
  std::size_t batch_end(std::size_t first) const {
    std::size_t end = first + 1;
    auto total = single_tile_samples(plans_[first], options_.codec.stripe);
    for (; total && end < plans_.size(); ++end) {
      const auto next = single_tile_samples(plans_[end], options_.codec.stripe);
      if (!next || *next > kBatchSamples || *total > kBatchSamples - *next) break;
      *total += *next;
    }
    return end;
  }

  // A stack's container, its volume built from its files read again. Called from several threads
  // at once for stacks coded side by side.
  std::expected<std::vector<std::uint8_t>, Error> code_stack(const StackPlan& plan,
                                                             std::optional<std::uint64_t> threads) const {
    if (raised(options_.codec.cancel)) return std::unexpected(Error::cancelled());
    const StackKey& key = plan.key;
    auto stack = StackSamples::reserve(plan.slices, key.rows, key.columns, key.bits_stored, key.is_signed);
    if (!stack) return std::unexpected(stack.error());
    const std::uint64_t slice_samples = std::uint64_t{key.rows} * key.columns;
    std::uint64_t next_slice = 0;
    for (const Codable& e : plan.entries) {
      auto file = read_again(e.index);
      if (!file) return std::unexpected(file.error());
      // The bytes are those that were split before: only memory can fail the same split now.
      const auto samples = pixel_samples(e, file->bytes(), nullptr);
      if (!samples) return std::unexpected(Error::too_large(source_.label(e.index) + ": " + samples.error().debug()));
      stack->store(next_slice * slice_samples, samples->values);
      next_slice += e.layout.frames;
    }
    const auto volume = stack->view();
    if (!volume) return std::unexpected(Error::codec(volume.error()));
    codec::EncodeOptions encode = options_.codec;
    encode.slab = plan.slab;
    encode.threads = threads;
    // Version 1 is written for readers that know only it, and only the first container version.
    encode.tune = encode.tune && options_.archive_version != kArchiveVersion;
    encode.head_copies = mirrored() ? 2 : 1;
    auto container = codec::encode_with_metadata(*volume, {}, encode);
    if (!container) return std::unexpected(Error::codec(container.error()));
    return std::move(*container);
  }

  // Version 3: where stack `k`'s container lies, and a copy of its head (every byte before its
  // first tile stream) for the trailer.
  void keep_head(std::size_t k, const Section& written, std::span<const std::uint8_t> container) {
    const auto header = codec::Header::parse(container, std::numeric_limits<std::uint64_t>::max());
    if (!header || header->stream_start > std::numeric_limits<std::uint32_t>::max())
      internal_error("a container the packer wrote does not parse");
    const auto head = container.first(header->stream_start);
    StackEntry& entry = directory_.stacks[k];
    entry.container = written;
    entry.head_length = static_cast<std::uint32_t>(head.size());
    entry.head_crc = crc32c(head);
    heads_.emplace_back(head.begin(), head.end());
  }

  // Version 3: the trailer (a copy of the instance table, of each metadata frame, of each stack's
  // head, of the directory, then the footer) after the last stack, then the directory at the start.
  std::expected<void, Error> finish_mirrored() {
    directory_.instance_count = static_cast<std::uint32_t>(instances_.size());
    directory_.stored = layout_.stored;
    directory_.trailer = {end_, 0};
    directory_.trailer.length = trailer_length(directory_);
    const std::vector<std::uint8_t> directory = write_directory(directory_);
    std::vector<std::span<const std::uint8_t>> trailer{instance_copy_};
    for (const auto& frame : copies_) trailer.emplace_back(frame);
    for (const auto& head : heads_) trailer.emplace_back(head);
    trailer.emplace_back(directory);
    const std::vector<std::uint8_t> footer = write_footer(directory_);
    trailer.emplace_back(footer);
    for (const auto part : trailer)
      if (auto written = append(part); !written) return std::unexpected(written.error());
    if (end_ != directory_.trailer.offset + directory_.trailer.length) internal_error("the trailer is not the length planned");
    if (auto written = sink_.write(0, directory); !written) return std::unexpected(written.error());
    if (auto finished = sink_.finish(); !finished) return std::unexpected(finished.error());
    report_.instances = instances_.size();
    report_.output_bytes = end_;
    return {};
  }

  // Version 1: writes the front, now that every section's place is known.
  std::expected<void, Error> finish() {
    const std::vector<std::uint8_t> table = write_instances(instances_);
    if (table.size() != layout_.instances.length) internal_error("the instance table is not the length reserved");
    const auto head = write_head(static_cast<std::uint32_t>(instances_.size()), layout_, table);
    if (auto written = sink_.write(0, head); !written) return std::unexpected(written.error());
    if (auto written = sink_.write(layout_.instances.offset, table); !written) return std::unexpected(written.error());
    if (auto finished = sink_.finish(); !finished) return std::unexpected(finished.error());
    report_.instances = instances_.size();
    report_.output_bytes = end_;
    return {};
  }

  // Writes a section after the last; where it lies.
  std::expected<Section, Error> append(std::span<const std::uint8_t> bytes) {
    const Section section{end_, bytes.size()};
    if (auto written = sink_.write(section.offset, bytes); !written) return std::unexpected(written.error());
    end_ += section.length;
    return section;
  }

  // A file read again, refused unless it is what its first reading saw.
  std::expected<FileBytes, Error> read_again(std::size_t index) const {
    auto file = source_.read(index);
    if (!file) return std::unexpected(file.error());
    if (file->bytes().size() != instances_[index].size || crc32c(file->bytes()) != first_crcs_[index])
      return std::unexpected(Error::changed(source_.label(index)));
    return file;
  }

  bool told(PackStage stage, std::uint64_t done, std::uint64_t total) const {
    return !options_.progress || options_.progress(stage, done, total);
  }

  const FileSource& source_;
  ArchiveSink& sink_;
  const PackOptions& options_;
  PackReport report_;
  std::vector<InstanceEntry> instances_;
  std::vector<std::uint32_t> first_crcs_;  // of each file as first read
  std::vector<StackPlan> plans_;           // in key order, so stack numbers follow key order
  ArchiveLayout layout_;
  std::uint64_t end_ = 0;  // where the next section goes
  // Version 3: the directory, and the copies the trailer repeats.
  Directory directory_;
  std::vector<std::uint8_t> instance_copy_;
  std::vector<std::vector<std::uint8_t>> copies_;  // each stack's metadata frame
  std::vector<std::vector<std::uint8_t>> heads_;   // each stack's container head
};

}  // namespace

const char* StoredReason::kind_name() const {
  static constexpr const char* kNames[] = {"Unparsable", "NoPixelData", "Encapsulated", "Deflated",
                                           "FloatPixels", "Layout",     "Transcode",    "Memory"};
  static_assert(std::size(kNames) == static_cast<std::size_t>(kLastStoredKind) + 1, "a name for every kind");
  return kNames[static_cast<std::size_t>(kind)];
}

std::string StoredReason::debug() const {
  std::string out = kind_name();
  if (kind != StoredKind::Unparsable && kind != StoredKind::Layout && kind != StoredKind::Transcode &&
      kind != StoredKind::Memory)
    return out;
  out += "(\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{" + hex_digits(c, 1) + "}";
        } else {
          out += ch;
        }
    }
  }
  return out + "\")";
}

std::uint64_t default_max_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(pages) / 2 * static_cast<std::uint64_t>(page_size);
}

std::pair<std::int32_t, std::int32_t> zstd_levels() { return {ZSTD_minCLevel(), ZSTD_maxCLevel()}; }

std::expected<PackReport, Error> pack(const FileSource& source, ArchiveSink& sink, const PackOptions& options) {
  return Packer(source, sink, options).run();
}

std::expected<std::pair<std::vector<std::uint8_t>, PackReport>, Error> pack(std::span<const InputFile> files,
                                                                             const PackOptions& options) {
  const MemorySource source(files);
  MemorySink sink;
  auto report = pack(source, sink, options);
  if (!report) return std::unexpected(report.error());
  return std::pair{sink.take(), std::move(*report)};
}

}  // namespace qelvo::archive

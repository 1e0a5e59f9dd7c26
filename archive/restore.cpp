// Restoring an archive's files, each proved by its size and SHA-256: every file in order
// (`restore_all`), chosen files from only the tiles they need, each on its own (`restore_each`),
// and files' headers alone, from the metadata (`headers`).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "archive/format.hpp"
#include "archive/stack_samples.hpp"
#include "codec/codec.hpp"
#include "common/bytes.hpp"
#include "common/pool.hpp"
#include "dicom/parse.hpp"

namespace qelvo::archive {
namespace {

std::unexpected<Error> corrupt(const char* text) { return std::unexpected(Error::corrupt(text)); }

std::expected<std::vector<std::uint8_t>, Error> verified(std::vector<std::uint8_t> file, const InstanceEntry& entry,
                                                         std::size_t index) {
  if (file.size() != entry.size || sha256(file) != entry.sha256) return std::unexpected(Error::mismatch(index));
  return file;
}

// The samples of an instance's slices, its tail and its plane, checked against its layout.
std::expected<dicom::Samples, Error> instance_samples(const CodedParts& coded, const StackSamples& stack,
                                                      std::span<const std::uint8_t> tail_and_plane) {
  const dicom::PixelLayout& layout = coded.layout;
  const std::uint64_t slice = std::uint64_t{layout.rows} * layout.columns;
  dicom::Samples samples;
  samples.values = stack.load(coded.first_slice * slice, layout.frames * slice);
  samples.tail.assign(tail_and_plane.begin(), tail_and_plane.begin() + coded.tail_length);
  samples.convention = coded.convention;
  if (coded.convention == dicom::BitConvention::Irregular) {
    std::vector<std::uint16_t> plane(samples.values.size());
    const std::uint8_t* words = tail_and_plane.data() + coded.tail_length;
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = load_le<std::uint16_t>(words + 2 * i);
    samples.plane = std::move(plane);
  }
  const codec::SampleRange range = codec::sample_range(layout.bits_stored, layout.is_signed);
  for (std::int32_t v : samples.values)
    if (v < range.lo || v > range.hi) return corrupt("pixel values outside the stored range");
  return samples;
}

std::expected<std::vector<std::uint8_t>, Error> restore_coded(const CodedParts& coded, const StackSamples& stack,
                                                              std::span<const std::uint8_t> metadata) {
  const dicom::PixelLayout& layout = coded.layout;
  if (layout.rows != stack.rows() || layout.columns != stack.columns())
    return corrupt("instance geometry does not match its stack");
  if (std::uint64_t{coded.first_slice} + layout.frames > stack.slices()) return corrupt("instance slices outside its stack");
  std::uint64_t piece = 0;
  if (!coded.piece_size(piece)) return corrupt("section bounds");
  if (auto inside = check_section({coded.metadata_piece_offset, piece}, metadata.size()); !inside)
    return std::unexpected(inside.error());
  const auto bytes = metadata.subspan(coded.metadata_piece_offset, piece);
  const auto prefix = bytes.first(coded.prefix_length);
  const auto suffix = bytes.subspan(coded.prefix_length, coded.suffix_length);
  auto samples = instance_samples(coded, stack, bytes.subspan(coded.prefix_length + coded.suffix_length));
  if (!samples) return std::unexpected(samples.error());
  std::vector<std::uint8_t> pixels = dicom::PixelLayout::reconstruct(layout, *samples);
  if (coded.transcoded) {
    // The compressed value regenerated from the frames' native words.
    auto value = transcode::join_value(coded.transcoded->syntax, pixels, bytes.last(coded.transcoded->piece_length),
                                       frame_shape(layout));
    if (!value) return std::unexpected(Error::corrupt("transcoded pixel data: " + value.error().display()));
    pixels = std::move(*value);
  }
  std::vector<std::uint8_t> file;
  file.reserve(prefix.size() + pixels.size() + suffix.size());
  file.insert(file.end(), prefix.begin(), prefix.end());
  file.insert(file.end(), pixels.begin(), pixels.end());
  file.insert(file.end(), suffix.begin(), suffix.end());
  return file;
}

std::expected<std::vector<std::uint8_t>, Error> restore_stored(const StoredParts& stored,
                                                               std::span<const std::uint8_t> section, std::uint64_t size) {
  if (auto inside = check_section({stored.frame_offset, stored.frame_length}, section.size()); !inside)
    return std::unexpected(inside.error());
  return unzstd(section.subspan(stored.frame_offset, stored.frame_length), size);
}

// A coded file's bytes up to its samples: the prefix of its piece of the metadata.
RestoredFile coded_header(const CodedParts& coded, std::span<const std::uint8_t> metadata) {
  std::uint64_t piece = 0;
  if (!coded.piece_size(piece)) return corrupt("section bounds");
  if (auto inside = check_section({coded.metadata_piece_offset, piece}, metadata.size()); !inside)
    return std::unexpected(inside.error());
  const auto prefix = metadata.subspan(coded.metadata_piece_offset, coded.prefix_length);
  return std::vector<std::uint8_t>(prefix.begin(), prefix.end());
}

// A file stored whole, cut where its top-level Pixel Data value starts (whole when it has none
// or is not a data set the reader walks).
std::vector<std::uint8_t> stored_header(std::vector<std::uint8_t> file) {
  if (const auto parsed = dicom::parse(file); parsed && parsed->pixel_data.kind != dicom::PixelDataKind::Absent)
    file.resize(parsed->pixel_data.value_offset);
  return file;
}

// A file's failure; the metadata's damage instead when the file's piece lies beyond the part of
// the metadata that decompressed before it.
Error beyond_damage(const Error& error, const CodedParts& coded, const MetadataPrefix& metadata) {
  std::uint64_t piece = 0;
  std::uint64_t end = 0;
  const bool beyond = coded.piece_size(piece) && !__builtin_add_overflow(coded.metadata_piece_offset, piece, &end) &&
                      end > metadata.bytes.size();
  return metadata.damage && beyond ? *metadata.damage : error;
}

// The instances of each stack, in table order, among `wanted` (all when null).
std::vector<std::vector<std::size_t>> instances_by_stack(const std::vector<InstanceEntry>& instances,
                                                         std::size_t stack_count,
                                                         std::span<const std::size_t> wanted) {
  std::vector<std::vector<std::size_t>> members(stack_count);
  for (const std::size_t i : wanted)
    if (const auto* coded = std::get_if<CodedParts>(&instances[i].parts); coded && coded->stack < stack_count)
      members[coded->stack].push_back(i);
  return members;
}

// Files in a stack that does not exist fail at once.
void fail_missing_stacks(const std::vector<InstanceEntry>& instances, std::size_t stack_count,
                         std::span<const std::size_t> wanted, const RestoreSink& sink) {
  for (const std::size_t i : wanted)
    if (const auto* coded = std::get_if<CodedParts>(&instances[i].parts); coded && coded->stack >= stack_count)
      sink(i, {std::unexpected(Error::corrupt("instance refers to a missing stack"))});
}

std::vector<std::size_t> every_index(std::size_t count) {
  std::vector<std::size_t> all(count);
  for (std::size_t i = 0; i < count; ++i) all[i] = i;
  return all;
}

// A stack's failure as told for each of its files.
Error stack_failure(std::size_t stack, const codec::Error& error) {
  return Error::codec(error, "stack " + std::to_string(stack) + ": ");
}

// A tile's failure as told for each file with slices in it.
Error tile_failure(std::size_t stack, std::size_t tile, const CodedParts& coded, const codec::Error& error) {
  const std::uint64_t last = std::uint64_t{coded.first_slice} + coded.layout.frames - 1;
  return Error::codec(error, "stack " + std::to_string(stack) + ", tile " + std::to_string(tile) + " (the file's slices " +
                                 std::to_string(coded.first_slice) + "-" + std::to_string(last) + " of the stack): ");
}

// A proved file told with `caveats` (what it was read from that failed its checks); a failure as
// it is.
Restored with_caveats(RestoredFile file, const std::vector<std::string>& caveats) {
  if (!file || caveats.empty()) return {std::move(file)};
  std::string joined;
  for (const std::string& caveat : caveats) joined += (joined.empty() ? "" : "; ") + caveat;
  return {std::move(file), std::move(joined)};
}

// Stacks of a single tile are restored side by side in batches of at most this many samples
// (and this many stacks), whose files are held until the batch is done.
constexpr std::uint64_t kBatchSamples = std::uint64_t{1} << 24;
constexpr std::size_t kBatchStacks = 64;

}  // namespace

void Archive::restore_stack(std::size_t k, const std::expected<codec::Prepared, codec::Error>& prepared,
                            std::span<const std::size_t> members, const MetadataPrefix& metadata,
                            const codec::DecodeOptions& options, const RestoreSink& emit) const {
  if (!prepared) {
    for (const std::size_t i : members) emit(i, {std::unexpected(stack_failure(k, prepared.error()))});
    return;
  }
  std::vector<std::string> caveats = metadata_caveats(k, metadata);
  if (prepared->header_damage) caveats.push_back(stack_failure(k, *prepared->header_damage).display());
  // The tiles each file needs, and all of them, each decoded once.
  std::vector<std::vector<std::size_t>> needs;
  std::vector<std::size_t> which;
  for (const std::size_t i : members) {
    const auto& coded = std::get<CodedParts>(instances_[i].parts);
    needs.push_back(prepared->tiles_holding(coded.first_slice, coded.layout.frames));
    which.insert(which.end(), needs.back().begin(), needs.back().end());
  }
  std::sort(which.begin(), which.end());
  which.erase(std::unique(which.begin(), which.end()), which.end());
  std::vector<std::optional<codec::Error>> outcomes;
  auto stack = StackSamples::decode_tiles(*prepared, which, options, outcomes);
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (raised(options.cancel)) return;
    const std::size_t i = members[m];
    const auto& coded = std::get<CodedParts>(instances_[i].parts);
    if (!stack) {
      emit(i, {std::unexpected(stack_failure(k, stack.error()))});
      continue;
    }
    std::optional<Error> damaged;
    for (const std::size_t tile : needs[m]) {
      const auto at = std::lower_bound(which.begin(), which.end(), tile) - which.begin();
      if (outcomes[static_cast<std::size_t>(at)]) {
        damaged = tile_failure(k, tile, coded, *outcomes[static_cast<std::size_t>(at)]);
        break;
      }
    }
    if (damaged) {
      emit(i, {std::unexpected(*damaged)});
    } else if (auto file = restore_coded(coded, *stack, metadata.bytes); file) {
      emit(i, with_caveats(verified(std::move(*file), instances_[i], i), caveats));
    } else {
      emit(i, {std::unexpected(beyond_damage(file.error(), coded, metadata))});
    }
  }
}

std::vector<std::string> Archive::metadata_caveats(std::size_t k, const MetadataPrefix& metadata) const {
  std::vector<std::string> caveats = archive_caveats();
  if (metadata.damage)
    caveats.push_back((directory_ ? "metadata of stack " + std::to_string(k) : std::string("metadata")) + ": " +
                      metadata.damage->display());
  return caveats;
}

void Archive::headers(std::span<const std::size_t> wanted, const RestoreSink& sink) const {
  const auto members = instances_by_stack(instances_, stacks_.size(), wanted);
  const bool any_coded = std::any_of(members.begin(), members.end(), [](const auto& m) { return !m.empty(); });
  const MetadataPrefix shared = any_coded && !directory_ ? metadata_prefix(0) : MetadataPrefix{};
  fail_missing_stacks(instances_, stacks_.size(), wanted, sink);
  for (std::size_t k = 0; k < stacks_.size(); ++k) {
    if (members[k].empty()) continue;
    const MetadataPrefix own = directory_ ? metadata_prefix(k) : MetadataPrefix{};
    const MetadataPrefix& metadata = directory_ ? own : shared;
    const std::vector<std::string> caveats = metadata_caveats(k, metadata);
    for (const std::size_t i : members[k]) {
      const auto& coded = std::get<CodedParts>(instances_[i].parts);
      auto header = coded_header(coded, metadata.bytes);
      sink(i, header ? with_caveats(std::move(header), caveats)
                     : Restored{std::unexpected(beyond_damage(header.error(), coded, metadata))});
    }
  }
  const auto stored_section = data_.subspan(stored_.offset, stored_.length);
  const std::vector<std::string> caveats = archive_caveats();
  for (const std::size_t i : wanted) {
    const InstanceEntry& entry = instances_[i];
    if (const auto* stored = std::get_if<StoredParts>(&entry.parts)) {
      auto file = restore_stored(*stored, stored_section, entry.size);
      if (file) file = verified(std::move(*file), entry, i);
      if (file) file = stored_header(std::move(*file));
      sink(i, with_caveats(std::move(file), caveats));
    }
  }
}

void Archive::restore_each(std::span<const std::size_t> wanted, const RestoreOptions& options,
                           const RestoreSink& sink) const {
  const auto members = instances_by_stack(instances_, stacks_.size(), wanted);
  const bool any_coded = std::any_of(members.begin(), members.end(), [](const auto& m) { return !m.empty(); });
  // Versions 1 and 2 keep one metadata frame for every stack; version 3 one per stack.
  const MetadataPrefix shared = any_coded && !directory_ ? metadata_prefix(0) : MetadataPrefix{};
  const auto release = [&](const Section& section) {
    if (options.done_with) options.done_with(section.offset, section.length);
  };
  const codec::DecodeOptions whole{
      .threads = options.threads, .models = options.models, .cancel = options.cancel, .tile_done = options.tile_done};
  const codec::DecodeOptions alone{.threads = 1, .models = options.models, .cancel = options.cancel};

  fail_missing_stacks(instances_, stacks_.size(), wanted, sink);

  // A stack opened for restoring: its container (with its head from the trailer if need be),
  // decoding state and metadata.
  struct Opened {
    std::size_t stack;
    std::vector<std::uint8_t> patched;
    std::expected<codec::Prepared, codec::Error> prepared;
    MetadataPrefix metadata;
  };
  const auto open_stack = [&](std::size_t k, const codec::DecodeOptions& decode) {
    std::vector<std::uint8_t> patched;  // moved into place below: its bytes stay where they are
    auto prepared = codec::Prepared::create(container(k, patched), decode, true);
    return std::make_unique<Opened>(k, std::move(patched), std::move(prepared),
                                    directory_ ? metadata_prefix(k) : MetadataPrefix{});
  };
  const auto done_with_stack = [&](std::size_t k) {
    release(stacks_[k]);
    if (directory_) release(stack_metadata_[k]);
  };
  std::vector<std::unique_ptr<Opened>> batch;
  std::uint64_t batch_samples = 0;
  const auto flush = [&] {
    std::vector<std::vector<std::pair<std::size_t, Restored>>> done(batch.size());
    auto restore_one = [&](std::size_t n) {
      const Opened& o = *batch[n];
      restore_stack(o.stack, o.prepared, members[o.stack], directory_ ? o.metadata : shared, alone,
                    [&](std::size_t i, Restored file) { done[n].emplace_back(i, std::move(file)); });
    };
    run_indexed(batch.size(), options.threads, restore_one);
    for (std::size_t n = 0; n < batch.size(); ++n) {
      for (auto& [i, file] : done[n]) sink(i, std::move(file));
      done_with_stack(batch[n]->stack);
    }
    batch.clear();
    batch_samples = 0;
  };
  for (std::size_t k = 0; k < stacks_.size() && !raised(options.cancel); ++k) {
    if (members[k].empty()) continue;
    auto opened = open_stack(k, whole);
    const auto& prepared = opened->prepared;
    const std::uint64_t samples = prepared ? prepared->header.sample_count() : 0;
    if (!prepared || prepared->header.tiles.size() <= 1) {
      if (batch.size() == kBatchStacks || batch_samples + samples > kBatchSamples) flush();
      batch.push_back(std::move(opened));
      batch_samples += samples;
      continue;
    }
    flush();
    restore_stack(k, prepared, members[k], directory_ ? opened->metadata : shared, whole, sink);
    done_with_stack(k);
  }
  if (!raised(options.cancel)) flush();
  if (any_coded && !directory_) release(metadata_);

  const auto stored_section = data_.subspan(stored_.offset, stored_.length);
  const std::vector<std::string> caveats = archive_caveats();
  for (const std::size_t i : wanted) {
    if (raised(options.cancel)) return;
    const InstanceEntry& entry = instances_[i];
    if (const auto* stored = std::get_if<StoredParts>(&entry.parts)) {
      auto file = restore_stored(*stored, stored_section, entry.size);
      sink(i, with_caveats(file ? verified(std::move(*file), entry, i) : std::unexpected(file.error()), caveats));
      if (stored->frame_offset <= stored_.length)
        release({stored_.offset + stored->frame_offset, std::min(stored->frame_length, stored_.length - stored->frame_offset)});
    }
  }
}

std::expected<std::vector<std::vector<std::uint8_t>>, Error> Archive::restore_all(const codec::ModelRegistry& models,
                                                                                  const CancelFlag* cancel) const {
  // The first failure in the order of the checks: the stacks, the metadata, then the files in
  // order. One stack is held at a time; a damaged stack decides it at once.
  const codec::DecodeOptions options{.models = models, .cancel = cancel};
  // Versions 1 and 2 keep one metadata frame for every stack; version 3 one per stack. As for
  // restore_each, a stack or a metadata frame that no file needs is not read.
  const auto members = instances_by_stack(instances_, stacks_.size(), every_index(instances_.size()));
  const bool any_coded = std::any_of(members.begin(), members.end(), [](const auto& m) { return !m.empty(); });
  const auto shared = directory_ || !any_coded ? std::expected<std::vector<std::uint8_t>, Error>() : metadata(0);
  std::optional<Error> metadata_failure;
  std::vector<RestoredFile> files(instances_.size(), std::unexpected(Error::cancelled()));
  for (std::size_t k = 0; k < stacks_.size(); ++k) {
    if (members[k].empty()) continue;
    std::vector<std::uint8_t> patched;
    auto volume = StackSamples::decode(container(k, patched), options);
    if (!volume) return std::unexpected(Error::codec(volume.error()));
    const auto own = directory_ ? metadata(k) : std::expected<std::vector<std::uint8_t>, Error>();
    const auto& metadata_bytes = directory_ ? own : shared;
    if (!metadata_bytes) {
      if (!metadata_failure) metadata_failure = metadata_bytes.error();
      continue;  // reported once every stack has decoded
    }
    for (const std::size_t i : members[k]) {
      auto file = restore_coded(std::get<CodedParts>(instances_[i].parts), *volume, *metadata_bytes);
      files[i] = file ? verified(std::move(*file), instances_[i], i) : std::unexpected(file.error());
    }
  }
  if (metadata_failure) return std::unexpected(*metadata_failure);
  if (!shared) return std::unexpected(shared.error());
  // `open` has checked that every section lies inside the archive.
  const auto stored_section = data_.subspan(stored_.offset, stored_.length);
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(files.size());
  for (std::size_t i = 0; i < instances_.size(); ++i) {
    if (raised(cancel)) return std::unexpected(Error::cancelled());
    const InstanceEntry& entry = instances_[i];
    if (const auto* stored = std::get_if<StoredParts>(&entry.parts)) {
      auto file = restore_stored(*stored, stored_section, entry.size);
      files[i] = file ? verified(std::move(*file), entry, i) : std::unexpected(file.error());
    }
    if (!files[i]) return std::unexpected(files[i].error());
    out.push_back(std::move(*files[i]));
  }
  return out;
}

}  // namespace qelvo::archive

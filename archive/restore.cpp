// Restoring every file of an archive, each proved by its size and SHA-256.
#include <optional>
#include <string>

#include "archive/format.hpp"
#include "archive/stack_samples.hpp"
#include "codec/codec.hpp"
#include "common/bytes.hpp"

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
  const std::vector<std::uint8_t> pixels = dicom::PixelLayout::reconstruct(layout, *samples);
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

// The instances of each stack, in table order.
std::vector<std::vector<std::size_t>> instances_by_stack(const std::vector<InstanceEntry>& instances,
                                                         std::size_t stack_count) {
  std::vector<std::vector<std::size_t>> members(stack_count);
  for (std::size_t i = 0; i < instances.size(); ++i)
    if (const auto* coded = std::get_if<CodedParts>(&instances[i].parts)) members[coded->stack].push_back(i);
  return members;
}

// A stack's decoding failure as told for each of its files.
Error stack_failure(std::size_t stack, const Error& error) {
  return {ErrorKind::Codec, "stack " + std::to_string(stack) + ": " + error.text};
}

}  // namespace

Restoration Archive::restore_entries(const codec::ModelRegistry& models, const CancelFlag* cancel) const {
  return restore(models, false, cancel);
}

Restoration Archive::restore(const codec::ModelRegistry& models, bool stop_at_damaged_stack,
                             const CancelFlag* cancel) const {
  const codec::DecodeOptions options{.models = models, .cancel = cancel};
  Restoration out;
  out.files.resize(instances_.size(), std::unexpected(Error::corrupt("not restored")));
  out.stacks.resize(stacks_.size());
  auto metadata_bytes = metadata();
  if (!metadata_bytes) out.metadata = metadata_bytes.error();
  const auto members = instances_by_stack(instances_, stacks_.size());
  // One stack at a time: its volume is released before the next one is decoded.
  for (std::size_t k = 0; k < stacks_.size() && !raised(cancel); ++k) {
    auto volume = StackSamples::decode(data_.subspan(stacks_[k].offset, stacks_[k].length), options);
    if (!volume) out.stacks[k] = Error::codec(volume.error());
    if (!volume && stop_at_damaged_stack) return out;
    for (const std::size_t i : members[k]) {
      const InstanceEntry& entry = instances_[i];
      if (out.stacks[k]) {
        out.files[i] = std::unexpected(stack_failure(k, *out.stacks[k]));
      } else if (out.metadata) {
        out.files[i] = std::unexpected(*out.metadata);
      } else {
        auto file = restore_coded(std::get<CodedParts>(entry.parts), *volume, *metadata_bytes);
        out.files[i] = file ? verified(std::move(*file), entry, i) : std::unexpected(file.error());
      }
    }
  }
  // `open` has checked that every section lies inside the archive.
  const auto stored_section = data_.subspan(stored_.offset, stored_.length);
  for (std::size_t i = 0; i < instances_.size() && !raised(cancel); ++i) {
    const InstanceEntry& entry = instances_[i];
    if (const auto* stored = std::get_if<StoredParts>(&entry.parts)) {
      auto file = restore_stored(*stored, stored_section, entry.size);
      out.files[i] = file ? verified(std::move(*file), entry, i) : std::unexpected(file.error());
    }
  }
  // A cancelled restore leaves nothing to report but that.
  if (raised(cancel))
    for (auto& file : out.files)
      if (!file) file = std::unexpected(Error::codec(codec::Error::cancelled()));
  return out;
}

std::expected<std::vector<std::vector<std::uint8_t>>, Error> Archive::restore_all(const codec::ModelRegistry& models,
                                                                                  const CancelFlag* cancel) const {
  // The first failure in the order of the checks: the stacks, the metadata, then the files in order.
  // A damaged stack decides it at once.
  Restoration restored = restore(models, true, cancel);
  if (raised(cancel)) return std::unexpected(Error::codec(codec::Error::cancelled()));
  for (const auto& failure : restored.stacks)
    if (failure) return std::unexpected(*failure);
  if (restored.metadata) return std::unexpected(*restored.metadata);
  std::vector<std::vector<std::uint8_t>> files;
  files.reserve(restored.files.size());
  for (auto& file : restored.files) {
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  return files;
}

}  // namespace qelvo::archive

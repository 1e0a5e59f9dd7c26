// The section map of an archive: what every byte holds, for `qelvo info --layout` and for tests
// and benchmarks that damage chosen sections.
#include <algorithm>
#include <limits>

#include "archive/format.hpp"
#include "codec/container.hpp"
#include "codec/tiles.hpp"

namespace qelvo::archive {
namespace {

// The files whose slices [first, first + frames) of stack `stack` meet slices [start, end).
std::vector<std::size_t> files_in(const std::vector<InstanceEntry>& instances, std::size_t stack, std::uint64_t start,
                                  std::uint64_t end) {
  std::vector<std::size_t> files;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const auto* coded = std::get_if<CodedParts>(&instances[i].parts);
    if (coded && coded->stack == stack && coded->first_slice < end &&
        std::uint64_t{coded->first_slice} + coded->layout.frames > start)
      files.push_back(i);
  }
  return files;
}

// Sorted by offset, each part clipped to start where the one before ends, and the bytes that no
// part claims filled in as "unused", so that every byte of `size` is told once.
std::vector<MappedSection> tiled(std::vector<MappedSection> parts, std::uint64_t size) {
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  std::vector<MappedSection> out;
  std::uint64_t at = 0;
  for (MappedSection& part : parts) {
    const std::uint64_t begin = std::min(part.offset, size);
    const std::uint64_t end = begin + std::min(part.length, size - begin);
    if (end <= std::max(begin, at)) continue;  // empty, or wholly told already
    if (begin > at) out.push_back({"unused", at, begin - at});
    part.offset = std::max(begin, at);
    part.length = end - part.offset;
    at = end;
    out.push_back(std::move(part));
  }
  if (at < size) out.push_back({"unused", at, size - at});
  return out;
}

}  // namespace

std::vector<MappedSection> Archive::section_map() const {
  std::vector<MappedSection> parts;
  const auto add = [&](const char* kind, const Section& section, std::optional<std::uint32_t> stack = std::nullopt) {
    if (section.length != 0) parts.push_back({kind, section.offset, section.length, stack});
  };
  const std::size_t stack_count = stacks_.size();
  if (directory_) {
    const Directory& d = *directory_;
    add("header", {0, kDirectoryHeaderSize});
    add("stack_table", {kDirectoryHeaderSize, kDirectoryStackEntrySize * stack_count});
    add("instance_table", d.instances);
    for (std::size_t k = 0; k < stack_count; ++k) add("metadata", d.stacks[k].metadata, static_cast<std::uint32_t>(k));
    if (const auto trailer = trailer_layout(d)) {
      add("instance_table_copy", trailer->instances);
      for (std::size_t k = 0; k < stack_count; ++k) {
        add("metadata_copy", trailer->metadata[k], static_cast<std::uint32_t>(k));
        add("stack_head_copy", trailer->heads[k], static_cast<std::uint32_t>(k));
      }
      add("directory_copy", trailer->directory);
      add("footer", trailer->footer);
    }
  } else {
    add("header", {0, kHeaderSize});
    add("stack_table", {kHeaderSize, kStackEntrySize * stack_count});
    add("instance_table", instance_table_);
    add("metadata", metadata_);
  }
  for (std::size_t i = 0; i < instances_.size(); ++i)
    if (const auto* stored = std::get_if<StoredParts>(&instances_[i].parts)) {
      parts.push_back({"stored", stored_.offset + stored->frame_offset, stored->frame_length});
      parts.back().files = {i};
    }
  for (std::size_t k = 0; k < stack_count; ++k) {
    const auto stack = static_cast<std::uint32_t>(k);
    std::vector<std::uint8_t> patched;
    const auto bytes = container(k, patched);
    const auto header = codec::Header::parse(bytes, std::numeric_limits<std::uint64_t>::max(), false);
    if (!header || header->slab == 0 || header->stripe == 0) {
      add("stack", stacks_[k], stack);  // a container whose header does not read
      continue;
    }
    const std::uint64_t base = stacks_[k].offset;
    add("stack_head", {base, header->stream_start}, stack);
    const auto boxes = codec::tiles(header->slices, header->rows, header->slab, header->stripe);
    for (std::size_t t = 0; t < header->tiles.size() && t < boxes.size(); ++t) {
      const codec::TileEntry& tile = header->tiles[t];
      std::uint64_t start = 0;
      if (__builtin_add_overflow(base + header->stream_start, tile.offset, &start)) continue;
      parts.push_back({"tile", start, tile.length, stack, t,
                       files_in(instances_, k, boxes[t].slab_start, boxes[t].slab_start + boxes[t].slab_len)});
    }
  }
  return tiled(std::move(parts), data_.size());
}

}  // namespace qelvo::archive

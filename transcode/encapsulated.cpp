/*
 * Splits an encapsulated pixel data value into its offset table, fragments and delimiter length,
 * rebuilds a value from those parts, and maps frames onto fragments. read_items returns spans into
 * its input, so they are valid only while that input is. frame_starts counts each fragment as an
 * 8-byte item header plus its length.
 */
#include "transcode/encapsulated.hpp"

#include "common/bytes.hpp"

namespace qelvo::transcode {
namespace {

// (FFFE,E000) and (FFFE,E0DD) as they begin a little-endian item header.
constexpr std::uint32_t kItemTag = 0xE000FFFE;
constexpr std::uint32_t kDelimiterTag = 0xE0DDFFFE;
constexpr std::uint64_t kItemHeader = 8;

}  // namespace

std::expected<Items, ErrorKind> read_items(std::span<const std::uint8_t> value) {
  ByteReader in(value);
  Items items;
  bool first = true;
  for (;;) {
    std::uint32_t tag = 0, length = 0;
    if (!in.read(tag) || !in.read(length)) return std::unexpected(ErrorKind::Item);
    if (tag == kDelimiterTag) {
      // A delimiter ends the value: it may not stand in the first item's place, and nothing may
      // follow it.
      if (first || in.remaining() != 0) return std::unexpected(ErrorKind::Item);
      items.delimiter_length = length;
      return items;
    }
    // Any other tag, or a length that runs past the value, fails.
    const auto bytes = tag == kItemTag ? in.take(length) : std::nullopt;
    if (!bytes) return std::unexpected(ErrorKind::Item);
    if (first) {
      items.offset_table = *bytes;
    } else {
      items.fragments.push_back(*bytes);
    }
    first = false;
  }
}

std::vector<std::uint8_t> write_items(std::span<const std::uint8_t> offset_table, std::span<const std::uint32_t> lengths,
                                      std::span<const std::uint8_t> data, std::uint32_t delimiter_length) {
  std::vector<std::uint8_t> value;
  ByteWriter out(value);
  out.write(kItemTag);
  out.write(static_cast<std::uint32_t>(offset_table.size()));
  out.write(offset_table);
  std::size_t at = 0;
  // Fragments take consecutive runs of data, each as long as its entry in lengths.
  for (const std::uint32_t length : lengths) {
    out.write(kItemTag);
    out.write(length);
    out.write(data.subspan(at, length));
    at += length;
  }
  out.write(kDelimiterTag);
  out.write(delimiter_length);
  return value;
}

std::expected<std::vector<std::size_t>, ErrorKind> frame_starts(std::span<const std::uint8_t> offset_table,
                                                                std::span<const std::uint32_t> lengths,
                                                                std::uint32_t frames) {
  std::vector<std::size_t> starts;
  if (lengths.empty()) return std::unexpected(ErrorKind::FrameCount);
  // A single frame owns every fragment; equal counts give one fragment per frame, and neither case
  // needs the offset table.
  if (frames == 1) return std::vector<std::size_t>{0, lengths.size()};
  if (lengths.size() == frames) {
    for (std::size_t f = 0; f <= frames; ++f) starts.push_back(f);
    return starts;
  }
  if (offset_table.size() != std::uint64_t{frames} * 4) return std::unexpected(ErrorKind::FrameCount);
  // Each offset, from the first fragment's item tag, must be where a fragment's item begins.
  std::uint64_t position = 0;
  std::size_t fragment = 0;
  // E.g. lengths {10, 6, 20} and offsets {0, 32}: frame 1 skips 18 and 14 bytes to reach fragment
  // 2, giving starts {0, 2, 3}.
  for (std::uint32_t f = 0; f < frames; ++f) {
    const std::uint32_t offset = load_le<std::uint32_t>(offset_table.data() + 4 * f);
    while (fragment < lengths.size() && position < offset) position += kItemHeader + lengths[fragment++];
    // Rejects an offset inside a fragment, one past the last fragment, or one that repeats the
    // previous frame's start.
    if (position != offset || fragment == lengths.size() || (f > 0 && fragment == starts.back()))
      return std::unexpected(ErrorKind::FrameCount);
    starts.push_back(fragment);
  }
  starts.push_back(lengths.size());
  return starts;
}

}  // namespace qelvo::transcode

/*
 * Parses the marker syntax shared by JPEG Lossless and JPEG-LS, with every field read through a
 * big-endian reader that fails at the end of its bytes. Segments::next walks the marker segments
 * one at a time, skipping fill bytes and returning each marker with its body. The
 * read_frame_header, read_scan_header and read_restart_interval functions then decode those
 * bodies. Each of the three rejects a body whose length differs from the one its fields or
 * component count imply.
 */
#include "transcode/jpeg_syntax.hpp"

#include <algorithm>

namespace qelvo::transcode::jpeg {
namespace {

constexpr std::uint8_t kTemporary = 0x01;  // TEM, a marker without a segment
// A frame header's fixed fields (precision, rows, columns, component count) and each component's.
constexpr std::size_t kFrameFixed = 6, kFrameComponent = 3;
// A scan header's component count, each component's fields, and its three fields after them.
constexpr std::size_t kScanFixed = 4, kScanComponent = 2;

// These markers have no length field, so next reports them as StandsAlone rather than reading two
// bytes of whatever follows as a length.
bool stands_alone(std::uint8_t marker) {
  return marker == kStartOfImage || marker == kEndOfImage || is_restart(marker) || marker == kTemporary;
}

}  // namespace

bool is_restart(std::uint8_t marker) { return marker >= kFirstRestart && marker <= kLastRestart; }

bool is_frame(std::uint8_t marker) {
  // 0xC0..0xCF are frames but for the Huffman and arithmetic tables and the reserved 0xC8.
  return (marker >= 0xC0 && marker <= 0xCF && marker != kHuffmanTables && marker != 0xC8 &&
          marker != kArithmeticTables) ||
         marker == kJpegLsFrame;
}

bool BigEndianReader::read(std::uint8_t& value) {
  if (remaining() < 1) return false;
  value = bytes_[position_++];
  return true;
}

bool BigEndianReader::read(std::uint16_t& value) {
  if (remaining() < 2) return false;
  // For example, bytes 0x12 then 0x34 give 0x1234.
  value = static_cast<std::uint16_t>(bytes_[position_] << 8 | bytes_[position_ + 1]);
  position_ += 2;
  return true;
}

bool starts_image(std::span<const std::uint8_t> codestream) {
  return codestream.size() >= 2 && codestream[0] == kMarkerPrefix && codestream[1] == kStartOfImage;
}

std::expected<Segment, SegmentFault> Segments::next() {
  std::size_t p = position_;
  // Every failure returns before position_ changes, so position() still points at the marker that
  // could not be read.
  if (p >= codestream_.size() || codestream_[p] != kMarkerPrefix) return std::unexpected(SegmentFault::Truncated);
  while (p < codestream_.size() && codestream_[p] == kMarkerPrefix) ++p;  // fill bytes
  BigEndianReader fields(codestream_.subspan(std::min(p, codestream_.size())));
  std::uint8_t marker = 0;
  std::uint16_t length = 0;
  if (!fields.read(marker) || !fields.read(length)) return std::unexpected(SegmentFault::Truncated);
  if (stands_alone(marker)) return std::unexpected(SegmentFault::StandsAlone);
  // The length counts its own two bytes, and the length < 2 test comes first so that length - 2
  // cannot wrap.
  if (length < 2 || length - 2u > fields.remaining()) return std::unexpected(SegmentFault::Truncated);
  // Here p is at the marker code: a marker at 2 with length 8 has its body at 5..10, so the next
  // segment starts at 11.
  position_ = p + 1 + length;
  return Segment{marker, codestream_.subspan(p + 3, length - 2u)};
}

std::optional<FrameHeader> read_frame_header(std::span<const std::uint8_t> body) {
  BigEndianReader in(body);
  FrameHeader header;
  std::uint8_t count = 0;
  if (!in.read(header.precision) || !in.read(header.rows) || !in.read(header.columns) || !in.read(count) ||
      in.remaining() != std::size_t{count} * kFrameComponent)
    return std::nullopt;
  // A count of 0 passes only when the body holds exactly the six fixed bytes, and it gives no
  // components.
  header.components.resize(count);
  for (FrameComponent& c : header.components)
    if (!in.read(c.id) || !in.read(c.sampling) || !in.read(c.table)) return std::nullopt;
  return header;
}

std::optional<ScanHeader> read_scan_header(std::span<const std::uint8_t> body) {
  BigEndianReader in(body);
  ScanHeader header;
  std::uint8_t count = 0;
  // After the count there must be two bytes per component and three trailing fields, so three
  // components need exactly 9 bytes.
  if (!in.read(count) || in.remaining() != std::size_t{count} * kScanComponent + (kScanFixed - 1)) return std::nullopt;
  header.components.resize(count);
  for (ScanComponent& c : header.components)
    if (!in.read(c.id) || !in.read(c.tables)) return std::nullopt;
  if (!in.read(header.start) || !in.read(header.end) || !in.read(header.approximation)) return std::nullopt;
  return header;
}

std::optional<std::uint16_t> read_restart_interval(std::span<const std::uint8_t> body) {
  BigEndianReader in(body);
  std::uint16_t interval = 0;
  if (!in.read(interval) || in.remaining() != 0) return std::nullopt;
  return interval;
}

}  // namespace qelvo::transcode::jpeg

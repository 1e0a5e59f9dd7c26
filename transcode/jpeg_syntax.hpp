#pragma once
// The marker syntax that JPEG Lossless and JPEG-LS codestreams share: a start of image, then marker
// segments (0xFF, a marker code, a big-endian length that counts itself, the body) up to the scan
// header, the scan's coded data, and an end of image. Markers may be preceded by 0xFF fill bytes.
// Every read is checked against the end of its bytes. How the coded data is stuffed, and so where
// it ends, is each codec's own.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace qelvo::transcode::jpeg {

inline constexpr std::uint8_t kMarkerPrefix = 0xFF;
// Marker codes, the byte after the prefix.
inline constexpr std::uint8_t kStartOfImage = 0xD8, kEndOfImage = 0xD9, kStartOfScan = 0xDA;
inline constexpr std::uint8_t kFirstRestart = 0xD0, kLastRestart = 0xD7, kRestartInterval = 0xDD;
inline constexpr std::uint8_t kHuffmanTables = 0xC4, kArithmeticTables = 0xCC;
inline constexpr std::uint8_t kLosslessHuffman = 0xC3;  // the frame of process 14
inline constexpr std::uint8_t kJpegLsFrame = 0xF7;

[[nodiscard]] bool is_restart(std::uint8_t marker);
// A start of frame of any process, JPEG-LS's included.
[[nodiscard]] bool is_frame(std::uint8_t marker);

// Big-endian fields front to back; a read past the end fails and leaves the position.
class BigEndianReader {
 public:
  explicit BigEndianReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  [[nodiscard]] bool read(std::uint8_t& value);
  [[nodiscard]] bool read(std::uint16_t& value);
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

[[nodiscard]] bool starts_image(std::span<const std::uint8_t> codestream);

struct Segment {
  std::uint8_t marker = 0;
  std::span<const std::uint8_t> body;  // after the length field
};

enum class SegmentFault : std::uint8_t {
  Truncated,    // no marker where one belongs, or a segment that runs past the data
  StandsAlone,  // a marker without a segment (start or end of image, restart) among the segments
};

// A codestream's marker segments in order, from just after its start of image.
class Segments {
 public:
  explicit Segments(std::span<const std::uint8_t> codestream) : codestream_(codestream) {}
  [[nodiscard]] std::expected<Segment, SegmentFault> next();
  // Just past the last segment read.
  [[nodiscard]] std::size_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> codestream_;
  std::size_t position_ = 2;
};

struct FrameComponent {
  std::uint8_t id = 0;
  std::uint8_t sampling = 0;  // horizontal << 4 | vertical
  std::uint8_t table = 0;
};

struct FrameHeader {
  std::uint8_t precision = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  std::vector<FrameComponent> components;
};

// A frame header's body; nothing when it is not as long as its component count says.
[[nodiscard]] std::optional<FrameHeader> read_frame_header(std::span<const std::uint8_t> body);

struct ScanComponent {
  std::uint8_t id = 0;
  std::uint8_t tables = 0;  // JPEG: DC table << 4 | AC table; JPEG-LS: the mapping table
};

struct ScanHeader {
  std::vector<ScanComponent> components;
  std::uint8_t start = 0;          // JPEG Lossless: the selection value; JPEG-LS: NEAR
  std::uint8_t end = 0;            // JPEG-LS: the interleave mode
  std::uint8_t approximation = 0;  // high << 4 | low; the low bits are the point transform
  std::uint8_t point_transform() const { return approximation & 15; }
};

// A scan header's body; nothing when it is not as long as its component count says.
[[nodiscard]] std::optional<ScanHeader> read_scan_header(std::span<const std::uint8_t> body);

// A restart interval segment's body: samples per interval (0: none); nothing when it is not 2 bytes.
[[nodiscard]] std::optional<std::uint16_t> read_restart_interval(std::span<const std::uint8_t> body);

}  // namespace qelvo::transcode::jpeg

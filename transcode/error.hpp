#pragma once
// The transcoder's one error type: why a compressed frame cannot be split into samples and
// regenerated from them byte for byte. Each kind has one fixed text; the frame it was met in is
// shown with it.
#include <cstdint>
#include <string>

namespace qelvo::transcode {

enum class ErrorKind : std::uint8_t {
  // The encapsulated value
  Item,
  FrameCount,
  FrameSize,
  Proportion,
  // JPEG Lossless
  JpegStart,
  JpegSegment,
  JpegProcess,
  JpegFrame,
  JpegSize,
  JpegPrecision,
  JpegScan,
  JpegTable,
  JpegRestart,
  JpegCode,
  JpegEnd,
  JpegMarker,
  JpegSample,
  // JPEG-LS lossless
  JlsHeader,
  JlsFrame,
  JlsSize,
  JlsPrecision,
  JlsNearLossless,
  JlsRange,
  JlsDecode,
  JlsScan,
  // RLE Lossless
  RleHeader,
  RleSegments,
  RleShort,
  // Regeneration
  Side,
  Differs,
};

struct Error {
  ErrorKind kind;
  std::uint32_t frame = 0;

  // The kind's fixed text.
  const char* text() const;
  // "frame {frame}: {text}"
  std::string display() const;
  bool operator==(const Error&) const = default;
};

}  // namespace qelvo::transcode

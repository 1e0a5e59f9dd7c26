#pragma once
// What the transcoder's targets share: any bytes as a compressed frame of an image, split into
// samples with the pack-time proof, and joined back. The first four bytes give the shape (rows,
// columns, 8 or 16 bits, frames): rows and columns of 1 to 64, or, for a first or second byte from
// 0xF0 on, of 65520 to 65535, as hostile attributes declare, which must be refused before anything
// of that size is allocated (run.sh limits each allocation to 1 GB); the rest is the encapsulated
// value when it starts with an item tag, else one frame's codestream in a value of its own. A
// refusal must name one of the frames and a reason of the value or of the input's own codec.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "transcode/encapsulated.hpp"
#include "transcode/transcode.hpp"

namespace qelvo::fuzz {

// Whether splitting a value of `syntax` may refuse it for `kind`: a reason of the value as a whole
// or of that syntax's codec, never another codec's nor a damaged piece (splitting makes its own).
inline bool refuses_for(transcode::Syntax syntax, transcode::ErrorKind kind) {
  using transcode::ErrorKind;
  switch (kind) {
    case ErrorKind::Item: case ErrorKind::FrameCount: case ErrorKind::FrameSize: case ErrorKind::Proportion:
    case ErrorKind::Differs:
      return true;
    case ErrorKind::JpegStart: case ErrorKind::JpegSegment: case ErrorKind::JpegProcess: case ErrorKind::JpegFrame:
    case ErrorKind::JpegSize: case ErrorKind::JpegPrecision: case ErrorKind::JpegScan: case ErrorKind::JpegTable:
    case ErrorKind::JpegRestart: case ErrorKind::JpegCode: case ErrorKind::JpegEnd: case ErrorKind::JpegMarker:
    case ErrorKind::JpegSample:
      return syntax == transcode::Syntax::JpegLossless;
    case ErrorKind::JlsHeader: case ErrorKind::JlsFrame: case ErrorKind::JlsSize: case ErrorKind::JlsPrecision:
    case ErrorKind::JlsNearLossless: case ErrorKind::JlsRange: case ErrorKind::JlsDecode: case ErrorKind::JlsScan:
      return syntax == transcode::Syntax::JpegLs;
    case ErrorKind::RleHeader: case ErrorKind::RleSegments: case ErrorKind::RleShort:
      return syntax == transcode::Syntax::Rle;
    case ErrorKind::Side:
      return false;
  }
  return false;
}

inline int transcode_one(transcode::Syntax syntax, const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kShapeBytes = 4;
  if (size < kShapeBytes) return 0;
  const auto dimension = [](std::uint8_t byte) { return byte >= 0xF0 ? 0xFFFFu - (byte & 0x0Fu) : byte % 64u + 1u; };
  const transcode::FrameShape shape{dimension(data[0]), dimension(data[1]),
                                    static_cast<std::uint8_t>(data[2] % 2 == 0 ? 8 : 16), data[3] % 3u + 1u};
  const std::span<const std::uint8_t> rest(data + kShapeBytes, size - kShapeBytes);
  const bool is_value = rest.size() >= 4 && rest[0] == 0xFE && rest[1] == 0xFF && rest[2] == 0x00 && rest[3] == 0xE0;
  const std::uint32_t length = static_cast<std::uint32_t>(rest.size());
  const std::vector<std::uint8_t> value =
      is_value ? std::vector<std::uint8_t>(rest.begin(), rest.end()) : transcode::write_items({}, std::span(&length, 1), rest, 0);
  const auto split = transcode::split_value(syntax, value, shape);
  if (transcode::out_of_proportion(value.size(), shape))
    require(!split && split.error().kind == transcode::ErrorKind::Proportion, "a value out of proportion is refused as such");
  if (!split) {
    require(split.error().frame < shape.frames, "a refusal names one of the frames");
    require(refuses_for(syntax, split.error().kind), "a refusal is the value's or its own codec's");
    return 0;
  }
  require(split->native.size() == shape.frames * shape.frame_samples() * (shape.bits_allocated / 8u),
          "the samples are the frames' size");
  const auto joined = transcode::join_value(syntax, split->native, split->piece, shape);
  require(joined && *joined == value, "a proved split joins back to the value");
  // Other samples join without a fault (into other bytes, which the archive's checksum tells).
  std::vector<std::uint8_t> other = split->native;
  for (std::size_t i = 0; i < other.size(); i += 3) other[i] ^= 0x5A;
  (void)transcode::join_value(syntax, other, split->piece, shape);
  // A damaged piece is an error or other bytes, never a fault.
  if (!split->piece.empty()) {
    std::vector<std::uint8_t> piece = split->piece;
    piece[piece.size() / 2] ^= 0x01;
    (void)transcode::join_value(syntax, split->native, piece, shape);
    (void)transcode::join_value(syntax, split->native, std::span(piece).first(piece.size() / 2), shape);
  }
  return 0;
}

}  // namespace qelvo::fuzz

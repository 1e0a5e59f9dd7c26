#pragma once
// What the transcoder's targets share: any bytes as a compressed frame of a small image, split
// into samples with the pack-time proof, and joined back. The first four bytes give the shape
// (rows, columns, 8 or 16 bits, frames); the rest is the encapsulated value when it starts with an
// item tag, else one frame's codestream in a value of its own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "transcode/encapsulated.hpp"
#include "transcode/transcode.hpp"

namespace qelvo::fuzz {

inline int transcode_one(transcode::Syntax syntax, const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kShapeBytes = 4;
  if (size < kShapeBytes) return 0;
  const transcode::FrameShape shape{data[0] % 64u + 1u, data[1] % 64u + 1u,
                                    static_cast<std::uint8_t>(data[2] % 2 == 0 ? 8 : 16), data[3] % 3u + 1u};
  const std::span<const std::uint8_t> rest(data + kShapeBytes, size - kShapeBytes);
  const bool is_value = rest.size() >= 4 && rest[0] == 0xFE && rest[1] == 0xFF && rest[2] == 0x00 && rest[3] == 0xE0;
  const std::uint32_t length = static_cast<std::uint32_t>(rest.size());
  const std::vector<std::uint8_t> value =
      is_value ? std::vector<std::uint8_t>(rest.begin(), rest.end()) : transcode::write_items({}, std::span(&length, 1), rest, 0);
  const auto split = transcode::split_value(syntax, value, shape);
  if (!split) return 0;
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

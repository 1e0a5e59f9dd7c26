#pragma once
// One frame's codestream to its samples and back. `decode` keeps in `side` whatever `encode`
// cannot derive from the samples; `encode` of the samples and side of a decode gives the
// codestream it came from whenever the encoder followed the rules the side records.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "transcode/error.hpp"
#include "transcode/frame_shape.hpp"

namespace qelvo::transcode {

struct FrameParts {
  std::vector<std::uint16_t> words;  // rows x columns, row by row
  std::vector<std::uint8_t> side;
};

using FrameDecoded = std::expected<FrameParts, ErrorKind>;
using FrameEncoded = std::expected<std::vector<std::uint8_t>, ErrorKind>;

[[nodiscard]] FrameDecoded decode_jpeg_lossless(std::span<const std::uint8_t> frame, const FrameShape& shape);
[[nodiscard]] FrameEncoded encode_jpeg_lossless(std::span<const std::uint16_t> words, std::span<const std::uint8_t> side,
                                                const FrameShape& shape);

[[nodiscard]] FrameDecoded decode_jpeg_ls(std::span<const std::uint8_t> frame, const FrameShape& shape);
[[nodiscard]] FrameEncoded encode_jpeg_ls(std::span<const std::uint16_t> words, std::span<const std::uint8_t> side,
                                          const FrameShape& shape);

[[nodiscard]] FrameDecoded decode_rle(std::span<const std::uint8_t> frame, const FrameShape& shape);
[[nodiscard]] FrameEncoded encode_rle(std::span<const std::uint16_t> words, std::span<const std::uint8_t> side,
                                      const FrameShape& shape);

}  // namespace qelvo::transcode

#pragma once
// What the attributes say a frame is, below both the frame codecs and the value's transcoder.
#include <cstdint>

namespace qelvo::transcode {

// One sample per pixel in words of `bits_allocated` bits, `frames` frames of rows x columns.
struct FrameShape {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::uint8_t bits_allocated = 0;  // 8 or 16
  std::uint32_t frames = 0;

  std::uint64_t frame_samples() const { return std::uint64_t{rows} * columns; }
};

}  // namespace qelvo::transcode

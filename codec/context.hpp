#pragma once
// Context features: where already-coded neighbours are kept (Plane), how a whole row of network
// inputs is built (row_context) and how the network's outputs become a prediction and a scale
// class (head). Everything is integer arithmetic that the decoder reproduces exactly.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/internal_error.hpp"

namespace qelvo::codec {

// Every plane has a border of this many samples on each side, so neighbours need no bounds tests.
inline constexpr std::ptrdiff_t kBorder = 3;
inline constexpr std::size_t kOutputsPerSample = 6;
inline constexpr std::size_t kFeatures2d = 12;
inline constexpr std::size_t kFeatures3d = 30;

// One slice of a tile with its border. Planes hold codes.
//
// The samples are zeroed memory from calloc, which takes large blocks straight from the system as
// untouched pages: a plane costs memory only as its rows are written. A forged container that
// claims a huge slice therefore fails on its first rows without a plane's worth of memory filled.
struct Plane {
  std::size_t columns = 0;
  std::size_t rows = 0;
  std::size_t stride = 0;  // columns + 6

  Plane(std::size_t rows, std::size_t columns);

  // Image sample (y, 0) of the row y; y and the column index may reach into the border.
  std::int32_t* row(std::ptrdiff_t y) { return values_.get() + (y + kBorder) * stride + kBorder; }
  const std::int32_t* row(std::ptrdiff_t y) const { return values_.get() + (y + kBorder) * stride + kBorder; }
  std::int32_t at(std::ptrdiff_t y, std::ptrdiff_t x) const { return row(y)[x]; }

  // Fills the border of a completed slice by edge replication.
  void replicate();
  // Fills the rows of the top border with `value`.
  void fill_top_border(std::int32_t value);

 private:
  struct Free {
    void operator()(std::int32_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::int32_t[], Free> values_;  // (rows + 6) x (columns + 6), row after row
};

// Per-tile scratch, reused row after row; the buffers only grow.
struct Work {
  std::vector<std::uint8_t> features;  // columns x feature stride, signed bytes
  std::vector<std::int32_t> base, scale, recip, run_value;
  // The same in the narrow forms of the vector feature kernel: base (codes fit 16 bits), recip
  // >> 16 and recip & 0xFFFF, and the scale feature.
  std::vector<std::uint16_t> base16, recip_high, recip_low;
  std::vector<std::int8_t> scale_feature;
  std::vector<std::uint8_t> hidden_a, hidden_b;
  std::vector<std::int32_t> outputs;  // 6 per column
  std::vector<std::int8_t> feature_rows;  // the portable form: one row of one feature at a time
  std::size_t feature_stride = 0;
  std::size_t feature_columns = 0;
};

inline constexpr std::int32_t kEighthBits[8] = {0, 1, 3, 4, 5, 6, 6, 7};

inline unsigned floor_log2(std::uint64_t v) { return 63 - static_cast<unsigned>(__builtin_clzll(v)); }

// 8 x log2(s) - 16 in steps of 1/8 bit; -16 for 0. Inline with the head: it runs per sample.
inline std::int32_t logq(std::uint64_t s) {
  if (s == 0) return -16;
  const unsigned r = floor_log2(s);
  // The three bits after the leading 1: s >> (r - 3), or s << (3 - r) below 8; one rotation is
  // either, without a branch.
  const std::uint64_t q = std::rotr(s, static_cast<int>(r) - 3) & 7;
  return static_cast<std::int32_t>(8 * r) + kEighthBits[q] - 16;
}
// Identity up to 32, slope 1/4 up to 160, slope 1/32 above, saturating at 127.
inline std::int32_t compand(std::int32_t a) {
  const std::int32_t quarter = 32 + ((a - 32) >> 2), thirty_second = 64 + ((a - 160) >> 5);
  const std::int32_t low = a < quarter ? a : quarter, high = thirty_second < 127 ? thirty_second : 127;
  return low < high ? low : high;
}

// Fills base, scale, recip, run_value and the features of every sample of row y. In the second
// slice of a tile the previous plane is passed as the plane two back as well.
void row_context(bool is_3d, const Plane& current, const Plane* previous, const Plane* two_back, std::ptrdiff_t y,
                 std::size_t feature_stride, Work& work);

// The planes that the samples of a row take their neighbours from (see row_context).
struct RowPlanes {
  bool is_3d;
  Plane& current;
  const Plane* previous;
  const Plane* two_back;
};

// row_context in two steps, for a caller that needs the features of only some samples: base,
// scale, recip and run_value of every sample, then the features of columns begin..end (the
// records of the other columns keep what they held).
void row_statistics(bool is_3d, const Plane& current, const Plane* previous, std::ptrdiff_t y,
                    std::size_t feature_stride, Work& work);
void row_features(bool is_3d, const Plane& current, const Plane* previous, const Plane* two_back, std::ptrdiff_t y,
                  Work& work, std::size_t begin, std::size_t end);

// (recip x (v - base)) >> 12, clamped to [-4096, 4096]. The product needs up to 37 bits
// (recip <= 2^20, |v - base| <= 65535), so it is taken in 64 bits, which costs a scalar
// multiply no more than 32 would.
inline std::int64_t local_value(std::int32_t v, std::int32_t base, std::int32_t recip) {
  const std::int64_t l = (std::int64_t{recip} * (std::int64_t{v} - base)) >> 12;
  return std::clamp<std::int64_t>(l, -4096, 4096);
}

struct HeadResult {
  std::int64_t prediction;   // in 1/16 of a code, within [0, 16 x max_code]
  std::int64_t scale_class;
};

// Inline: it runs for every sample that is not a run hit. The weighted sum needs 64 bits
// (outputs reach 2^31 and the local values 2^12), and so does scale x m (2^18 x 2^40).
inline HeadResult head(const std::int32_t* o, std::int32_t base, std::int32_t scale, std::int64_t l0, std::int64_t l1,
                       std::int64_t l2, unsigned h, std::int64_t max_code) {
  if (max_code > (std::int64_t{1} << 58)) internal_error("max_code too large for a prediction");
  constexpr std::int64_t kLimit = std::int64_t{1} << 40;
  const std::int64_t m = std::clamp<std::int64_t>(256 * std::int64_t{o[0]} + o[1] * l0 + o[2] * l1 + o[3] * l2, -kLimit, kLimit);
  const std::int64_t rounded = ((std::int64_t{1} << (h + 3)) + std::int64_t{scale} * m) >> (h + 4);
  const std::int64_t prediction = std::clamp<std::int64_t>(16 * std::int64_t{base} + rounded, 0, 16 * max_code);
  const auto magnitude = static_cast<std::uint64_t>(l0 < 0 ? -l0 : l0) + 256;
  const unsigned big_l = floor_log2(magnitude);
  const std::int64_t lw = kEighthBits[(magnitude >> (big_l - 3)) & 7] + 8 * std::int64_t{big_l} - 64;
  const std::int64_t scale_class =
      logq(static_cast<std::uint64_t>(scale)) +
      (((std::int64_t{1} << (h - 1)) + 8 * std::int64_t{o[4]} + std::int64_t{o[5]} * lw) >> h);
  return {prediction, scale_class};
}

}  // namespace qelvo::codec

#pragma once
// Context features: where already-coded neighbours are kept (Plane) and how a whole row of network
// inputs is built (row_context) by the codec's row kernels from the rules of rules.hpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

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
  // >> 16 and recip & 0xFFFF; and the scale feature, from the statistics too.
  std::vector<std::uint16_t> base16, recip_high, recip_low;
  std::vector<std::int8_t> scale_feature;
  std::vector<std::uint8_t> hidden_a, hidden_b;
  std::vector<std::int32_t> outputs;  // 6 per column
  std::vector<std::int8_t> feature_row;  // the portable form's scratch: one row of one feature
  std::size_t feature_stride = 0;
  std::size_t feature_columns = 0;
};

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

// Widest block of any feature kernel (64 columns of 2-D records): a caller that needs the
// features of a few columns computes them over a span at least this wide (or the whole row), so
// that a vector kernel covers it.
inline constexpr std::size_t kFeatureSpan = 64;

// row_features for columns begin..end over such a span: begin..end widened to the right, or to
// the left at the row's end. Returns the span's end.
std::size_t row_features_around(const RowPlanes& planes, std::ptrdiff_t y, Work& work, std::size_t begin,
                                std::size_t end);

}  // namespace qelvo::codec

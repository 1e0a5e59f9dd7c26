/*
 * Builds each row's network inputs from already-coded neighbours. `Plane` stores a slice of codes
 * inside a `kBorder`-sample margin, so neighbour offsets need no bounds checks, and `replicate`
 * fills that margin from the edges once a slice is complete. For a row, `row_statistics` sizes the
 * `Work` buffers and fills the per-column statistics through the statistics kernel, reading the
 * two rows above and, in 3-D, the previous plane. `row_features` then gathers neighbour pointers
 * from the offset tables and passes them to the feature kernel together with those statistics, so
 * statistics must be computed for a row before its features.
 */
#include "codec/context.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "codec/kernels/kernel.hpp"
#include "codec/rules.hpp"
#include "common/internal_error.hpp"

namespace qelvo::codec {
namespace {

// A row and column displacement from the sample being coded.
struct Offset {
  std::ptrdiff_t dy, dx;
};

// Neighbours in feature order: the current plane contributes only rows above the sample, the
// planes of completed slices also rows below it.
constexpr Offset kCurrentNeighbours[] = {{-1, 0}, {-2, 0},  {-1, -1}, {-1, 1}, {-2, -1}, {-2, 1},
                                         {-1, -2}, {-1, 2}, {-3, 0},  {-2, -2}, {-2, 2}};
// The 11 current, 13 previous and 5 two-back offsets give the 11 or 29 neighbours of a 2-D or 3-D
// record. Every offset lies within 3 rows and 2 columns, which keeps it inside `kBorder`.
constexpr Offset kPreviousNeighbours[] = {{0, 0},  {0, -1}, {0, 1},  {-1, 0}, {1, 0},  {-1, -1}, {-1, 1},
                                          {1, -1}, {1, 1},  {0, -2}, {0, 2},  {-2, 0}, {2, 0}};
constexpr Offset kTwoBackNeighbours[] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}};

// The feature buffer is reset only when the stride or the width changes; the per-column statistics
// vectors are resized to the row's width on every call.
void prepare(Work& work, std::size_t columns, std::size_t feature_stride) {
  if (work.feature_stride != feature_stride || work.feature_columns != columns) {
    // The bytes beyond a sample's features must stay 0: the network reads the whole stride.
    work.features.assign(columns * feature_stride, 0);
    work.feature_stride = feature_stride;
    work.feature_columns = columns;
  }
  for (auto* v : {&work.base, &work.scale, &work.recip, &work.run_value}) v->resize(columns);
  for (auto* v : {&work.base16, &work.recip_high, &work.recip_low}) v->resize(columns);
  work.scale_feature.resize(columns);
  work.feature_row.resize(columns);
}

}  // namespace

// Each row gets `kBorder` samples on both sides, and there are `kBorder` extra rows at the top and
// bottom. A 4 × 5 plane has a stride of 11 and 10 allocated rows, so 110 zeroed values.
Plane::Plane(std::size_t rows_, std::size_t columns_)
    : columns(columns_),
      rows(rows_),
      stride(columns_ + 2 * std::size_t{kBorder}),
      values_(static_cast<std::int32_t*>(std::calloc((rows_ + 2 * std::size_t{kBorder}) * stride, sizeof(std::int32_t)))) {
  if (!values_) throw std::bad_alloc();
}

// This covers rows −3..−1 across the full stride, corners included.
void Plane::fill_top_border(std::int32_t value) {
  std::fill(values_.get(), values_.get() + kBorder * stride, value);
}

// Each row is first extended left and right with its edge samples. Then the full-width first and
// last rows, margins included, are copied outward, so the corners receive the corner samples. This
// order matters, and the plane must have at least one row and one column.
void Plane::replicate() {
  const auto last_column = static_cast<std::ptrdiff_t>(columns) - 1;
  for (std::ptrdiff_t y = 0; y < static_cast<std::ptrdiff_t>(rows); ++y) {
    std::int32_t* r = row(y);
    std::fill(r - kBorder, r, r[0]);
    std::fill(r + last_column + 1, r + last_column + 1 + kBorder, r[last_column]);
  }
  std::int32_t* first_row = row(0) - kBorder;
  std::int32_t* last_row = row(static_cast<std::ptrdiff_t>(rows) - 1) - kBorder;
  for (std::ptrdiff_t k = 1; k <= kBorder; ++k) {
    std::copy(first_row, first_row + static_cast<std::ptrdiff_t>(stride), first_row - k * static_cast<std::ptrdiff_t>(stride));
    std::copy(last_row, last_row + static_cast<std::ptrdiff_t>(stride), last_row + k * static_cast<std::ptrdiff_t>(stride));
  }
}

// Rows y − 1 and y − 2 of the current plane, and rows y and y − 1 of the previous one, may be
// border rows when y is 0 or 1.
void row_statistics(bool is_3d, const Plane& current, const Plane* previous, std::ptrdiff_t y,
                    std::size_t feature_stride, Work& work) {
  if (feature_stride < (is_3d ? kFeatures3d : kFeatures2d)) internal_error("feature stride too small for the features of a sample");
  if (is_3d && previous == nullptr) internal_error("3-D features need two earlier planes");
  prepare(work, current.columns, feature_stride);
  codec_kernels().statistics({current.row(y - 1), current.row(y - 2), is_3d ? previous->row(y) : nullptr,
                              is_3d ? previous->row(y - 1) : nullptr, current.columns, work.base.data(),
                              work.scale.data(), work.recip.data(), work.run_value.data(), work.base16.data(),
                              work.recip_high.data(), work.recip_low.data(), work.scale_feature.data()});
}

void row_features(bool is_3d, const Plane& current, const Plane* previous, const Plane* two_back, std::ptrdiff_t y,
                  Work& work, std::size_t begin, std::size_t end) {
  if (is_3d && (previous == nullptr || two_back == nullptr)) internal_error("3-D features need two earlier planes");
  // The array is sized for the 3-D case, the largest neighbour count.
  const std::int32_t* sources[std::size(kCurrentNeighbours) + std::size(kPreviousNeighbours) + std::size(kTwoBackNeighbours)];
  std::size_t neighbours = 0;
  for (const Offset o : kCurrentNeighbours) sources[neighbours++] = current.row(y + o.dy) + o.dx;
  if (is_3d) {
    for (const Offset o : kPreviousNeighbours) sources[neighbours++] = previous->row(y + o.dy) + o.dx;
    for (const Offset o : kTwoBackNeighbours) sources[neighbours++] = two_back->row(y + o.dy) + o.dx;
  }
  // The kernels take the columns from `begin` on as a row of their own.
  for (std::size_t f = 0; f < neighbours; ++f) sources[f] += begin;
  const std::size_t stride = work.feature_stride;
  codec_kernels().features({sources, neighbours, work.base16.data() + begin, work.recip_high.data() + begin,
                            work.recip_low.data() + begin, work.scale_feature.data() + begin, end - begin, stride,
                            work.features.data() + begin * stride, work.feature_row.data()});
}

std::size_t row_features_around(const RowPlanes& planes, std::ptrdiff_t y, Work& work, std::size_t begin,
                                std::size_t end) {
  // For a span narrower than 64, the end moves right to at most the row's end and the start is
  // placed 64 columns before it. With 100 columns and 90..91, this becomes 36..100; with 40
  // columns, 0..40.
  if (end - begin < kFeatureSpan) {
    end = std::min(planes.current.columns, begin + kFeatureSpan);
    begin = end > kFeatureSpan ? end - kFeatureSpan : 0;
  }
  row_features(planes.is_3d, planes.current, planes.previous, planes.two_back, y, work, begin, end);
  return end;
}

// Runs both steps over the whole row, statistics first, because the features read the statistics'
// narrow forms.
void row_context(bool is_3d, const Plane& current, const Plane* previous, const Plane* two_back, std::ptrdiff_t y,
                 std::size_t feature_stride, Work& work) {
  row_statistics(is_3d, current, previous, y, feature_stride, work);
  row_features(is_3d, current, previous, two_back, y, work, 0, current.columns);
}

}  // namespace qelvo::codec

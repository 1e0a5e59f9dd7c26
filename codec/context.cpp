#include "codec/context.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "codec/features.hpp"
#include "common/cpu_features.hpp"
#include "common/internal_error.hpp"

namespace qelvo::codec {
namespace {

struct Offset {
  std::ptrdiff_t dy, dx;
};

// Neighbours in feature order: the current plane contributes only rows above the sample, the
// planes of completed slices also rows below it.
constexpr Offset kCurrentNeighbours[] = {{-1, 0}, {-2, 0},  {-1, -1}, {-1, 1}, {-2, -1}, {-2, 1},
                                         {-1, -2}, {-1, 2}, {-3, 0},  {-2, -2}, {-2, 2}};
constexpr Offset kPreviousNeighbours[] = {{0, 0},  {0, -1}, {0, 1},  {-1, 0}, {1, 0},  {-1, -1}, {-1, 1},
                                          {1, -1}, {1, 1},  {0, -2}, {0, 2},  {-2, 0}, {2, 0}};
constexpr Offset kTwoBackNeighbours[] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}};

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
  work.feature_rows.resize(columns);
}

// The portable form: the features of one neighbour for columns begin..end, computed into a
// contiguous row so the loop over columns is a straight run of 32-bit arithmetic, then
// interleaved into the sample records. (|d| x recip) >> 16 is computed exactly from the split
// recip: |d| x (recip >> 16) + ((|d| x (recip & 0xFFFF)) >> 16), both products within 32 bits
// since |d| <= 65535.
void neighbour_features(const std::int32_t* source, std::size_t begin, std::size_t end, std::size_t feature,
                        Work& work) {
  std::int8_t* row = work.feature_rows.data();
  const std::int32_t* base = work.base.data();
  const std::uint16_t* high = work.recip_high.data();
  const std::uint16_t* low = work.recip_low.data();
  for (std::size_t x = begin; x < end; ++x) {
    const std::int32_t d = source[x] - base[x];
    const auto magnitude = static_cast<std::uint32_t>(d < 0 ? -d : d);
    const auto a = static_cast<std::int32_t>(magnitude * high[x] + ((magnitude * low[x]) >> 16));
    const std::int32_t c = compand(a);
    row[x] = static_cast<std::int8_t>(d < 0 ? -c : (d > 0 ? c : 0));
  }
  const std::size_t stride = work.feature_stride;
  std::uint8_t* out = work.features.data() + feature;
  for (std::size_t x = begin; x < end; ++x) out[x * stride] = static_cast<std::uint8_t>(row[x]);
}

// Whether the AVX2 kernels may run here.
bool vector_kernels() { return avx2_features_built() && cpu_has_avx2(); }

// Whether the AVX-512 feature kernel may run here.
bool wide_vector_kernels() { return avx512_features_built() && cpu_has_avx512_bw(); }

// The portable form of the row statistics, for columns begin..columns.
void statistics(const StatisticsRow& row, std::size_t begin) {
  const bool is_3d = row.here_prev != nullptr;
  for (std::size_t i = begin; i < row.columns; ++i) {
    const auto x = static_cast<std::ptrdiff_t>(i);
    const std::int32_t n = row.above[x], nw = row.above[x - 1], ne = row.above[x + 1], nn = row.above2[x];
    std::int32_t activity = std::abs(n - nw) + std::abs(n - ne) + std::abs(nn - n);
    std::int32_t base = n, t = 0, run = (nw == n && ne == n) ? n : -1;
    if (is_3d) {
      const std::int32_t p = row.here_prev[x], pn = row.above_prev[x];
      base = std::clamp(n + p - pn, std::min(n, p), std::max(n, p));
      activity += std::abs(p - pn) + std::abs(n - pn);
      t = 4 * activity / 5;
      run = (run == n && p == n) ? n : -1;
    } else {
      t = 4 * activity / 3;
    }
    const std::int32_t scale = std::max(t, 2) + 2;
    const std::int32_t recip = 4194304 / scale;
    row.base[i] = base;
    row.scale[i] = scale;
    row.recip[i] = recip;
    row.base16[i] = static_cast<std::uint16_t>(base);
    row.recip_high[i] = static_cast<std::uint16_t>(recip >> 16);
    row.recip_low[i] = static_cast<std::uint16_t>(recip & 0xFFFF);
    row.run_value[i] = run;
  }
}

void base_and_scale(bool is_3d, const Plane& current, const Plane* previous, std::ptrdiff_t y, Work& work) {
  const StatisticsRow row{current.row(y - 1), current.row(y - 2), is_3d ? previous->row(y) : nullptr,
                          is_3d ? previous->row(y - 1) : nullptr, current.columns, work.base.data(),
                          work.scale.data(), work.recip.data(), work.run_value.data(), work.base16.data(),
                          work.recip_high.data(), work.recip_low.data()};
  statistics(row, vector_kernels() ? avx2_statistics(row) : 0);
}

}  // namespace

Plane::Plane(std::size_t rows_, std::size_t columns_)
    : columns(columns_),
      rows(rows_),
      stride(columns_ + 2 * std::size_t{kBorder}),
      values_(static_cast<std::int32_t*>(std::calloc((rows_ + 2 * std::size_t{kBorder}) * stride, sizeof(std::int32_t)))) {
  if (!values_) throw std::bad_alloc();
}

void Plane::fill_top_border(std::int32_t value) {
  std::fill(values_.get(), values_.get() + kBorder * stride, value);
}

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

void row_statistics(bool is_3d, const Plane& current, const Plane* previous, std::ptrdiff_t y,
                    std::size_t feature_stride, Work& work) {
  if (feature_stride < (is_3d ? kFeatures3d : kFeatures2d)) internal_error("feature stride too small for the features of a sample");
  if (is_3d && previous == nullptr) internal_error("3-D features need two earlier planes");
  prepare(work, current.columns, feature_stride);
  base_and_scale(is_3d, current, previous, y, work);
}

void row_features(bool is_3d, const Plane& current, const Plane* previous, const Plane* two_back, std::ptrdiff_t y,
                  Work& work, std::size_t begin, std::size_t end) {
  if (is_3d && (previous == nullptr || two_back == nullptr)) internal_error("3-D features need two earlier planes");
  const std::int32_t* sources[std::size(kCurrentNeighbours) + std::size(kPreviousNeighbours) + std::size(kTwoBackNeighbours)];
  std::size_t neighbours = 0;
  for (const Offset o : kCurrentNeighbours) sources[neighbours++] = current.row(y + o.dy) + o.dx;
  if (is_3d) {
    for (const Offset o : kPreviousNeighbours) sources[neighbours++] = previous->row(y + o.dy) + o.dx;
    for (const Offset o : kTwoBackNeighbours) sources[neighbours++] = two_back->row(y + o.dy) + o.dx;
  }
  for (std::size_t x = begin; x < end; ++x)
    work.scale_feature[x] = static_cast<std::int8_t>(std::clamp(logq(static_cast<std::uint64_t>(work.scale[x])), -127, 127));
  // The vector kernels take the columns from `begin` on as a row of their own.
  const std::int32_t* from_begin[std::size(sources)];
  for (std::size_t f = 0; f < neighbours; ++f) from_begin[f] = sources[f] + begin;
  const std::size_t stride = work.feature_stride;
  const FeatureRow row{from_begin, neighbours, work.base16.data() + begin, work.recip_high.data() + begin,
                       work.recip_low.data() + begin, work.scale_feature.data() + begin, end - begin, stride,
                       work.features.data() + begin * stride};
  // The widest kernel that covers the columns; fewer than every block go the portable way.
  std::size_t done = begin;
  if (stride == 16 || stride == 32) {
    if (wide_vector_kernels()) done += avx512_features(row);
    if (done == begin && vector_kernels()) done += avx2_features(row);
  }
  for (std::size_t f = 0; f < neighbours; ++f) neighbour_features(sources[f], done, end, f, work);
  for (std::size_t x = done; x < end; ++x) work.features[x * stride + neighbours] = static_cast<std::uint8_t>(work.scale_feature[x]);
}

void row_context(bool is_3d, const Plane& current, const Plane* previous, const Plane* two_back, std::ptrdiff_t y,
                 std::size_t feature_stride, Work& work) {
  row_statistics(is_3d, current, previous, y, feature_stride, work);
  row_features(is_3d, current, previous, two_back, y, work, 0, current.columns);
}

}  // namespace qelvo::codec

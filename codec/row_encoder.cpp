#include "codec/row_encoder.hpp"

#include <algorithm>
#include <cstring>

#include "common/cpu_features.hpp"

namespace qelvo::codec {
namespace {

// Whether the AVX-512 row kernels may run here.
bool vector_kernels() { return avx512_row_kernels_built() && cpu_has_avx512_bw(); }

// Moves the feature record of every sample that is not a run hit to its place among them. No
// record moves past one still to move, since column[j] >= j. The strides of the models' inputs
// (16 and 32) copy in fixed sizes.
template <std::size_t Stride>
void move_records(const std::int32_t* column, std::size_t n, std::size_t stride, std::uint8_t* records) {
  const std::size_t size = Stride > 0 ? Stride : stride;
  for (std::size_t j = 0; j < n; ++j) {
    const auto from = static_cast<std::size_t>(column[j]);
    if (from != j) std::memcpy(records + j * size, records + from * size, size);
  }
}

}  // namespace

std::size_t run_tests(const RunTests& row) {
  const Misses& m = row.misses;
  std::size_t n = 0;
  for (std::size_t i = 0; i < row.columns; ++i) {
    const auto x = static_cast<std::ptrdiff_t>(i);
    const std::int32_t code = row.row[x], west = row.row[x - 1], west2 = row.row[x - 2];
    const bool candidate = (row.is_3d || west == west2) && west == row.run_value[i];
    const bool hit = candidate && code == west;
    row.tests[i] = static_cast<std::uint8_t>((candidate ? kRunCandidate : 0) | (hit ? kRunHit : 0));
    // Written for every sample, kept only for those that are not hits.
    m.column[n] = static_cast<std::int32_t>(i);
    m.code[n] = code;
    m.west[n] = west;
    m.west2[n] = west2;
    m.west3[n] = row.row[x - 3];
    m.base[n] = row.base[i];
    m.scale[n] = row.scale[i];
    m.recip[n] = row.recip[i];
    n += !hit;
  }
  return n;
}

void residual_codes(const HeadRow& row, std::size_t begin) {
  for (std::size_t j = begin; j < row.count; ++j) {
    const std::int32_t base = row.base[j], recip = row.recip[j];
    const HeadResult h = head(row.outputs + kOutputsPerSample * j, base, row.scale[j], local_value(row.west[j], base, recip),
                              local_value(row.west2[j], base, recip), local_value(row.west3[j], base, recip),
                              row.head_shift, row.max_code);
    row.residuals[j] = residual_code(ResidualContext(h.prediction, h.scale_class), row.code[j]);
  }
}

void RowEncoder::reserve(std::size_t columns) {
  if (tests_.size() >= columns + kSpare) return;
  tests_.resize(columns + kSpare);
  for (auto* v : {&column_, &code_, &west_, &west2_, &west3_, &base_, &scale_, &recip_}) v->resize(columns + kSpare);
  outputs_.resize(kOutputsPerSample * columns);
  residuals_.resize(columns);
}

Misses RowEncoder::misses() {
  return {column_.data(), code_.data(), west_.data(), west2_.data(), west3_.data(), base_.data(), scale_.data(), recip_.data()};
}

void RowEncoder::code(entropy::Encoder& encoder, CoderState& state, bool is_3d, std::size_t columns) const {
  entropy::BitContext* run_contexts = state.run_contexts.data() + 2 * is_3d;
  const ResidualCode* residual = residuals_.data();
  bool after_run = false;
  for (std::size_t i = 0; i < columns; ++i) {
    const std::uint8_t test = tests_[i];
    if (test & kRunCandidate) {
      const bool hit = (test & kRunHit) != 0;
      encoder.encode_bit(run_contexts[after_run], !hit);
      after_run = hit;
      if (hit) continue;
    }
    encode_residual(encoder, state, *residual++);
    after_run = false;
  }
}

void RowEncoder::features(const RowPlanes& planes, std::ptrdiff_t y, Work& work, std::size_t n) const {
  const std::size_t columns = planes.current.columns;
  for (std::size_t j = 0; j < n;) {
    std::size_t begin = static_cast<std::size_t>(column_[j]), end = begin + 1;
    for (++j; j < n && static_cast<std::size_t>(column_[j]) < end + kFeatureSpan; ++j)
      end = static_cast<std::size_t>(column_[j]) + 1;
    if (end - begin < kFeatureSpan) {
      end = std::min(columns, begin + kFeatureSpan);
      begin = end > kFeatureSpan ? end - kFeatureSpan : 0;
    }
    row_features(planes.is_3d, planes.current, planes.previous, planes.two_back, y, work, begin, end);
  }
}

void RowEncoder::encode(entropy::Encoder& encoder, CoderState& state, const Model& model, const RowPlanes& planes,
                        std::ptrdiff_t y, Work& work, std::span<const std::int32_t> codes, std::int32_t max_code) {
  const bool is_3d = planes.is_3d;
  const std::size_t columns = planes.current.columns;
  std::int32_t* row = planes.current.row(y);
  std::copy(codes.begin(), codes.end(), row);
  std::fill(row + columns, row + columns + kBorder, row[columns - 1]);
  reserve(columns);
  const Misses misses = this->misses();
  const RunTests tests{row,     work.run_value.data(), work.base.data(), work.scale.data(), work.recip.data(),
                       columns, is_3d,                 tests_.data(),    misses};
  const bool vector = vector_kernels();
  const std::size_t n = vector ? avx512_run_tests(tests) : run_tests(tests);
  if (n > 0) {
    features(planes, y, work, n);
    const std::size_t stride = work.feature_stride;
    std::uint8_t* records = work.features.data();
    if (stride == 32) move_records<32>(misses.column, n, stride, records);
    else if (stride == 16) move_records<16>(misses.column, n, stride, records);
    else move_records<0>(misses.column, n, stride, records);
    model.network.forward(std::span<const std::uint8_t>(work.features).first(n * stride), n, work.hidden_a,
                          work.hidden_b, std::span<std::int32_t>(outputs_).first(kOutputsPerSample * n));
    const HeadRow head_row{n,           misses.code,  misses.west,  misses.west2,    misses.west3,
                           misses.base, misses.scale, misses.recip, outputs_.data(), model.head_shift,
                           max_code,    residuals_.data()};
    residual_codes(head_row, vector ? avx512_head(head_row) : 0);
  }
  code(encoder, state, is_3d, columns);
}

}  // namespace qelvo::codec

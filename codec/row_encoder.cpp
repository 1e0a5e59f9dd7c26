#include "codec/row_encoder.hpp"

#include <algorithm>
#include <cstring>

#include "nn/kernels/kernel.hpp"

namespace qelvo::codec {
namespace {

constexpr std::uint8_t kRunCandidate = 1;  // a run bit is coded
constexpr std::uint8_t kRunHit = 2;        // it says the sample equals its west neighbour

// Whether the AVX-512 head kernel may run here.
bool vector_head() { return avx512_head_built() && nn::cpu_has_avx512_bw(); }

}  // namespace

void residual_codes(const HeadRow& row, std::size_t begin) {
  for (std::size_t j = begin; j < row.count; ++j) {
    const std::int32_t base = row.base[j], recip = row.recip[j];
    const HeadResult h = head(row.outputs + kOutputsPerSample * j, base, row.scale[j], local_value(row.west[j], base, recip),
                              local_value(row.west2[j], base, recip), local_value(row.west3[j], base, recip),
                              row.head_shift, row.max_code);
    row.residuals[j] = residual_code(ResidualContext(h.prediction, h.scale_class), row.code[j]);
  }
}

std::size_t RowEncoder::classify(bool is_3d, const std::int32_t* row, std::size_t columns, Work& work) {
  const std::size_t stride = work.feature_stride;
  std::size_t n = 0;
  for (std::size_t i = 0; i < columns; ++i) {
    const auto x = static_cast<std::ptrdiff_t>(i);
    const std::int32_t code = row[x], west = row[x - 1], west2 = row[x - 2];
    const bool candidate = (is_3d || west == west2) && west == work.run_value[i];
    const bool hit = candidate && code == west;
    tests_[i] = static_cast<std::uint8_t>((candidate ? kRunCandidate : 0) | (hit ? kRunHit : 0));
    // Written for every sample, kept only for those that are not hits.
    code_[n] = code;
    west_[n] = west;
    west2_[n] = west2;
    west3_[n] = row[x - 3];
    base_[n] = work.base[i];
    scale_[n] = work.scale[i];
    recip_[n] = work.recip[i];
    if (!hit) {
      if (n != i) std::memcpy(work.features.data() + n * stride, work.features.data() + i * stride, stride);
      ++n;
    }
  }
  return n;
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

void RowEncoder::encode(entropy::Encoder& encoder, CoderState& state, const Model& model, bool is_3d, Plane& cur,
                        Work& work, std::ptrdiff_t y, std::span<const std::int32_t> codes, std::int32_t max_code) {
  const std::size_t columns = cur.columns;
  std::int32_t* row = cur.row(y);
  std::copy(codes.begin(), codes.end(), row);
  std::fill(row + columns, row + columns + kBorder, row[columns - 1]);
  if (tests_.size() < columns) {
    tests_.resize(columns);
    for (auto* v : {&code_, &west_, &west2_, &west3_, &base_, &scale_, &recip_}) v->resize(columns);
    outputs_.resize(kOutputsPerSample * columns);
    residuals_.resize(columns);
  }
  const std::size_t n = classify(is_3d, row, columns, work);
  if (n > 0) {
    model.network.forward(std::span<const std::uint8_t>(work.features).first(n * work.feature_stride), n, work.hidden_a,
                          work.hidden_b, std::span<std::int32_t>(outputs_).first(kOutputsPerSample * n));
    const HeadRow head_row{n,           code_.data(),  west_.data(),  west2_.data(),    west3_.data(),
                           base_.data(), scale_.data(), recip_.data(), outputs_.data(), model.head_shift,
                           max_code,    residuals_.data()};
    residual_codes(head_row, vector_head() ? avx512_head(head_row) : 0);
  }
  code(encoder, state, is_3d, columns);
}

}  // namespace qelvo::codec

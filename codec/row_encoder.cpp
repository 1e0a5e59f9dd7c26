/*
 * Encodes one row of a tile in stages: the run-test kernel marks each column and gathers the
 * samples that are not run hits, features are computed over spans around those samples and
 * compacted into one dense block, the network runs once over that block, the head kernel turns its
 * outputs into residual codes, and a last loop writes run bits and residuals in column order.
 * RowEncoder's buffers carry data between the stages; reserve must size them before misses() hands
 * out pointers into them, and residuals_ is filled in the order code() consumes it.
 */
#include "codec/row_encoder.hpp"

#include <algorithm>
#include <cstring>

namespace qelvo::codec {
namespace {

// Moves the feature record of every sample that is not a run hit to its place among them. No
// record moves past one still to move, since column[j] >= j. The strides of the models' inputs
// (16 and 32) copy in fixed sizes.
template <std::size_t Stride>
void move_records(const std::int32_t* column, std::size_t n, std::size_t stride, std::uint8_t* records) {
  // Stride 0 selects the stride known only at run time.
  const std::size_t size = Stride > 0 ? Stride : stride;
  for (std::size_t j = 0; j < n; ++j) {
    const auto from = static_cast<std::size_t>(column[j]);
    // For example, samples at columns 0, 2 and 5 copy record 2 to slot 1 and record 5 to slot 2,
    // while record 0 stays.
    if (from != j) std::memcpy(records + j * size, records + from * size, size);
  }
}

}  // namespace

void RowEncoder::reserve(std::size_t columns) {
  // The buffers are resized together, so the size of tests_ stands for all of them.
  if (tests_.size() >= columns + kSpare) return;
  tests_.resize(columns + kSpare);
  for (auto* v : {&column_, &code_, &west_, &west2_, &west3_, &base_, &scale_, &recip_}) v->resize(columns + kSpare);
  outputs_.resize(kOutputsPerSample * columns);
  residuals_.resize(columns);
}

Misses RowEncoder::misses() {
  // These pointers stay valid only until reserve next grows the buffers.
  return {column_.data(), code_.data(), west_.data(), west2_.data(), west3_.data(), base_.data(), scale_.data(), recip_.data()};
}

void RowEncoder::code(entropy::Encoder& encoder, CoderState& state, bool is_3d, std::size_t columns) const {
  const ResidualCode* residual = residuals_.data();
  bool after_run = false;
  for (std::size_t i = 0; i < columns; ++i) {
    const std::uint8_t test = tests_[i];
    if (test & kRunCandidate) {
      const bool hit = (test & kRunHit) != 0;
      // The bit is 1 when the run breaks; its context depends on the dimension and on whether the
      // previous column was a run hit.
      encoder.encode_bit(state.run_contexts[run_context(is_3d, after_run)], !hit);
      after_run = hit;
      if (hit) continue;
    }
    // One residual per sample that is not a run hit, taken in column order, the order in which
    // run_tests listed them.
    encode_residual(encoder, state, *residual++);
    after_run = false;
  }
}

// Over spans of columns around the samples that need features, split where kFeatureSpan or more
// columns need none.
void RowEncoder::features(const RowPlanes& planes, std::ptrdiff_t y, Work& work, std::size_t n) const {
  for (std::size_t j = 0; j < n;) {
    std::size_t begin = static_cast<std::size_t>(column_[j]), end = begin + 1;
    // A sample joins the current span when fewer than kFeatureSpan columns lie between it and the
    // span's end; end stays one past the last sample, so [begin, end) also covers the columns in
    // between.
    for (++j; j < n && static_cast<std::size_t>(column_[j]) < end + kFeatureSpan; ++j)
      end = static_cast<std::size_t>(column_[j]) + 1;
    row_features_around(planes, y, work, begin, end);
  }
}

void RowEncoder::encode(entropy::Encoder& encoder, CoderState& state, const Model& model, const RowPlanes& planes,
                        std::ptrdiff_t y, Work& work, std::span<const std::int32_t> codes, std::int32_t max_code) {
  const bool is_3d = planes.is_3d;
  const std::size_t columns = planes.current.columns;
  std::int32_t* row = planes.current.row(y);
  std::copy(codes.begin(), codes.end(), row);
  // The border repeats the last code, so reads beyond the last column see a value of the row.
  std::fill(row + columns, row + columns + kBorder, row[columns - 1]);
  reserve(columns);
  const Misses misses = this->misses();
  const RunTests tests{row,     work.run_value.data(), work.base.data(), work.scale.data(), work.recip.data(),
                       columns, is_3d,                 tests_.data(),    misses};
  const CodecKernels& kernels = codec_kernels();
  // n counts the samples that are not run hits; tests_ and the Misses arrays are filled for them.
  const std::size_t n = kernels.run_tests(tests);
  // A row made only of run hits skips the network and head entirely.
  if (n > 0) {
    features(planes, y, work, n);
    const std::size_t stride = work.feature_stride;
    std::uint8_t* records = work.features.data();
    // Compacting must come before the forward pass, which reads the n records back to back.
    if (stride == 32) move_records<32>(misses.column, n, stride, records);
    else if (stride == 16) move_records<16>(misses.column, n, stride, records);
    else move_records<0>(misses.column, n, stride, records);
    model.network.forward(std::span<const std::uint8_t>(work.features).first(n * stride), n, work.hidden_a,
                          work.hidden_b, std::span<std::int32_t>(outputs_).first(kOutputsPerSample * n));
    const HeadRow head_row{n,           misses.code,  misses.west,  misses.west2,    misses.west3,
                           misses.base, misses.scale, misses.recip, outputs_.data(), model.head_shift,
                           max_code,    residuals_.data()};
    kernels.residual_codes(head_row);
  }
  // Coding comes last, once every residual of the row has been worked out.
  code(encoder, state, is_3d, columns);
}

}  // namespace qelvo::codec

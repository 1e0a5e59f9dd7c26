// The portable forms of the codec's row kernels: each a loop over the row that calls the rule of
// rules.hpp, written so that the loops over columns are straight runs of 32-bit arithmetic the
// compiler can vectorise for the baseline instruction set. The loops work on local copies of the
// row's pointers: a byte store may alias anything, so through the row record every pointer
// would be loaded again after each store and no loop would vectorise.
#include <bit>

#include "codec/context.hpp"
#include "codec/kernels/kernel.hpp"
#include "codec/rules.hpp"

namespace qelvo::codec {
namespace {

// scale_feature of a scale (4 ..= 262142, below 2^24) from the bits of its single-precision
// value, exact for it: shifted right by 20 they are 8 x (127 + floor(log2 s)) + the three bits q
// after the leading 1, and logq = those bits - (8 x 127 + 16) + (T[q] - q), where T[q] - q is 1
// for q in 2..5 and 0 otherwise; at most 8 x 17 + 7 - 16 = 127. Fewer instructions than logq's
// general form, and the same bytes (tested against scale_feature).
std::int8_t scale_feature_of(std::int32_t scale) {
  const auto bits = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(static_cast<float>(scale)) >> 20);
  const auto q = static_cast<std::uint32_t>(bits & 7);
  return static_cast<std::int8_t>(bits - (8 * 127 + 16) + (q - 2 < 4));
}

}  // namespace

void scalar_statistics(const StatisticsRow& row) {
  const bool is_3d = row.here_prev != nullptr;
  const std::int32_t *above = row.above, *above2 = row.above2, *here_prev = row.here_prev, *above_prev = row.above_prev;
  std::int32_t *base = row.base, *scale = row.scale, *recip = row.recip, *run_value = row.run_value;
  std::uint16_t *base16 = row.base16, *recip_high = row.recip_high, *recip_low = row.recip_low;
  std::int8_t* scale_features = row.scale_feature;
  for (std::size_t i = 0; i < row.columns; ++i) {
    const auto x = static_cast<std::ptrdiff_t>(i);
    const SampleStatistics s = sample_statistics(is_3d, above[x], above[x - 1], above[x + 1], above2[x],
                                                 is_3d ? here_prev[x] : 0, is_3d ? above_prev[x] : 0);
    base[i] = s.base;
    scale[i] = s.scale;
    recip[i] = s.recip;
    run_value[i] = s.run_value;
    base16[i] = static_cast<std::uint16_t>(s.base);
    recip_high[i] = static_cast<std::uint16_t>(s.recip >> 16);
    recip_low[i] = static_cast<std::uint16_t>(s.recip & 0xFFFF);
    scale_features[i] = scale_feature_of(s.scale);
  }
}

// Each neighbour's features are computed into a contiguous row first, then interleaved into the
// records.
void scalar_features(const FeatureRow& row) {
  const std::size_t stride = row.stride, columns = row.columns;
  const std::uint16_t *base = row.base, *high = row.recip_high, *low = row.recip_low;
  std::int8_t* scratch = row.scratch;
  std::uint8_t* records = row.records;
  for (std::size_t f = 0; f < row.neighbours; ++f) {
    const std::int32_t* source = row.sources[f];
    for (std::size_t x = 0; x < columns; ++x) scratch[x] = neighbour_feature(source[x], base[x], high[x], low[x]);
    for (std::size_t x = 0; x < columns; ++x) records[x * stride + f] = static_cast<std::uint8_t>(scratch[x]);
  }
  const std::int8_t* scale_features = row.scale_feature;
  for (std::size_t x = 0; x < columns; ++x) records[x * stride + row.neighbours] = static_cast<std::uint8_t>(scale_features[x]);
}

std::size_t scalar_run_tests(const RunTests& row) {
  const Misses& m = row.misses;
  std::size_t n = 0;
  for (std::size_t i = 0; i < row.columns; ++i) {
    const auto x = static_cast<std::ptrdiff_t>(i);
    const std::int32_t code = row.row[x], west = row.row[x - 1], west2 = row.row[x - 2];
    const bool candidate = codes_run_bit(row.is_3d, west, west2, row.run_value[i]);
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

void scalar_residual_codes(const HeadRow& row) {
  for (std::size_t j = 0; j < row.count; ++j) {
    const std::int32_t base = row.base[j], recip = row.recip[j];
    const HeadResult h = head(row.outputs + kOutputsPerSample * j, base, row.scale[j], local_value(row.west[j], base, recip),
                              local_value(row.west2[j], base, recip), local_value(row.west3[j], base, recip),
                              row.head_shift, row.max_code);
    row.residuals[j] = residual_code(ResidualContext(h.prediction, h.scale_class), row.code[j]);
  }
}

}  // namespace qelvo::codec

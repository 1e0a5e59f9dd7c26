// The codec's AVX2 row kernels, statistics, features and the encoder's run tests: the only
// translation unit of the codec compiled with -mavx2, called only where the processor has AVX2
// (chosen at run time). It includes nothing but integer types, the intrinsics and the feature
// templates it instantiates (feature_lanes.hpp).
//
// Run tests: 8 columns per vector; the samples that are not run hits are packed to the front of
// each vector by a permutation looked up by their lane mask, and stored.
//
// Head: 4 samples per vector in signed 64-bit lanes, step by step the AVX-512 form's arithmetic
// (avx512.cpp gives why every product is exact), with the 64-bit shifts, clamps and absolute
// values that AVX2 lacks built from comparisons: an arithmetic shift is a logical one of the
// value with its sign folded in, x >> s = ((x ^ m) >>> s) ^ m with m all ones where x < 0.
//
// Features: 16 samples per vector in 16-bit lanes (feature_lanes.hpp has the arithmetic and why
// it is exact); the 16 feature bytes of each feature are then transposed into the sample
// records, 16 x 16 bytes per 128-bit lane.
#include "codec/kernels/kernel.hpp"

#if defined(__AVX2__)
#include <immintrin.h>

#include "codec/kernels/feature_lanes.hpp"

namespace qelvo::codec {
namespace {

// The operations feature_lanes.hpp asks for, on 16 columns.
struct Lanes16 {
  using Lanes = __m256i;
  using Bytes = __m128i;
  using Rows = __m256i;

  static __m256i load(const std::uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static __m256i codes(const std::int32_t* p) {
    const __m256i low8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8));
    return _mm256_permute4x64_epi64(_mm256_packus_epi32(low8, high8), 0xD8);
  }
  static __m256i set1(std::int16_t v) { return _mm256_set1_epi16(v); }
  static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
  static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
  static __m256i min(__m256i a, __m256i b) { return _mm256_min_epi16(a, b); }
  static __m256i min_epu16(__m256i a, __m256i b) { return _mm256_min_epu16(a, b); }
  static __m256i subs_epu16(__m256i a, __m256i b) { return _mm256_subs_epu16(a, b); }
  static __m256i adds_epu16(__m256i a, __m256i b) { return _mm256_adds_epu16(a, b); }
  static __m256i mullo(__m256i a, __m256i b) { return _mm256_mullo_epi16(a, b); }
  static __m256i mulhi_epu16(__m256i a, __m256i b) { return _mm256_mulhi_epu16(a, b); }
  template <int N>
  static __m256i srai(__m256i a) { return _mm256_srai_epi16(a, N); }
  static __m256i ones_where_zero(__m256i v, __m256i other) {
    return _mm256_or_si256(_mm256_cmpeq_epi16(v, _mm256_setzero_si256()), other);
  }
  static __m256i negated_where_zero(__m256i v, __m256i test) {
    const __m256i negative = _mm256_cmpeq_epi16(test, _mm256_setzero_si256());
    return _mm256_sub_epi16(_mm256_xor_si256(v, negative), negative);
  }
  static __m128i bytes(__m256i v) { return _mm_packs_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); }
  static __m128i load_bytes(const std::int8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static __m128i zero_bytes() { return _mm_setzero_si128(); }
  template <int B, bool High>
  static __m256i unpack(__m256i a, __m256i b) {
    if constexpr (B == 8) return High ? _mm256_unpackhi_epi8(a, b) : _mm256_unpacklo_epi8(a, b);
    if constexpr (B == 16) return High ? _mm256_unpackhi_epi16(a, b) : _mm256_unpacklo_epi16(a, b);
    if constexpr (B == 32) return High ? _mm256_unpackhi_epi32(a, b) : _mm256_unpacklo_epi32(a, b);
    if constexpr (B == 64) return High ? _mm256_unpackhi_epi64(a, b) : _mm256_unpacklo_epi64(a, b);
  }
};
using Columns = feature_lanes::Columns<Lanes16>;
using feature_lanes::kBitReversed;

inline __m128i feature_bytes(const FeatureRow& row, std::size_t f, std::size_t x, const Columns& c) {
  return feature_lanes::feature_bytes<Lanes16>(row, f, x, c);
}
inline void transpose(__m256i (&t)[16]) { feature_lanes::transpose<Lanes16>(t); }

inline __m256i pair(__m128i low, __m128i high) { return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1); }

// Stride 32: lane 0 carries features 0..15 and lane 1 features 16..31 of the same 16 columns,
// so each transposed vector is one whole record.
void wide_block(const FeatureRow& row, std::size_t x) {
  const Columns c(row, x);
  __m256i t[16];
  for (int i = 0; i < 16; ++i) {
    const auto f = static_cast<std::size_t>(kBitReversed[i]);
    t[i] = pair(feature_bytes(row, f, x, c), feature_bytes(row, f + 16, x, c));
  }
  transpose(t);
  for (int j = 0; j < 16; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.records + (x + j) * 32), t[j]);
}

// Stride 16: lane 0 carries columns x..x+15 and lane 1 columns x+16..x+31.
void narrow_block(const FeatureRow& row, std::size_t x) {
  const Columns first(row, x), second(row, x + 16);
  __m256i t[16];
  for (int i = 0; i < 16; ++i) {
    const auto f = static_cast<std::size_t>(kBitReversed[i]);
    t[i] = pair(feature_bytes(row, f, x, first), feature_bytes(row, f, x + 16, second));
  }
  transpose(t);
  for (int j = 0; j < 16; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.records + (x + j) * 16), _mm256_castsi256_si128(t[j]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.records + (x + 16 + j) * 16), _mm256_extracti128_si256(t[j], 1));
  }
}

inline __m256i load8(const std::int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store8(std::int32_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline void store8(std::uint16_t* p, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// floor(numerator / divisor) of positive 32-bit lanes at most 2^22, in doubles. Exact: a
// quotient that is not an integer lies at least 1 / divisor (>= 2^-22) below the next integer,
// and the rounding error of a quotient below 2^22 is below 2^-31, so truncating the correctly
// rounded quotient gives the integer quotient.
inline __m256i divide(__m256i numerator, __m256i divisor) {
  const auto half = [](__m256i n, __m256i d, int h) {
    const __m256d q = _mm256_div_pd(_mm256_cvtepi32_pd(h ? _mm256_extracti128_si256(n, 1) : _mm256_castsi256_si128(n)),
                                    _mm256_cvtepi32_pd(h ? _mm256_extracti128_si256(d, 1) : _mm256_castsi256_si128(d)));
    return _mm256_cvttpd_epi32(q);
  };
  return _mm256_inserti128_si256(_mm256_castsi128_si256(half(numerator, divisor, 0)), half(numerator, divisor, 1), 1);
}

// logq of 8 integers in 1 ..= 2^24 - 1: the bits of s's single-precision value, exact below
// 2^24, shifted right by 20 are 8 x (127 + floor(log2 s)) + the three bits q after the leading
// 1, so logq = those bits - (8 x 127 + 16) + (T[q] - q), T = 0, 1, 3, 4, 5, 6, 6, 7. For a
// scale (4 ..= 262142) at most 8 x 17 + 7 - 16 = 127, a signed byte as it is.
inline __m256i logq(__m256i scale) {
  const __m256i bits = _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(scale)), 20);
  const __m256i correction = _mm256_permutevar8x32_epi32(_mm256_setr_epi32(0, 0, 1, 1, 1, 1, 0, 0),
                                                         _mm256_and_si256(bits, _mm256_set1_epi32(7)));
  return _mm256_add_epi32(_mm256_sub_epi32(bits, _mm256_set1_epi32(8 * 127 + 16)), correction);
}

inline void store8(std::int8_t* p, __m256i v) {
  const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi16(words, words));
}

// Columns x..x+7; the 32-bit lanes are exact (codes below 2^16, activity below 2^19).
void statistics_block(const StatisticsRow& row, std::size_t x) {
  const __m256i n = load8(row.above + x), nw = load8(row.above + x - 1), ne = load8(row.above + x + 1);
  const __m256i nn = load8(row.above2 + x);
  __m256i activity = _mm256_add_epi32(_mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(n, nw)),
                                                       _mm256_abs_epi32(_mm256_sub_epi32(n, ne))),
                                      _mm256_abs_epi32(_mm256_sub_epi32(nn, n)));
  __m256i run = _mm256_and_si256(_mm256_cmpeq_epi32(nw, n), _mm256_cmpeq_epi32(ne, n));
  __m256i base = n, divisor = _mm256_set1_epi32(3);
  if (row.here_prev != nullptr) {
    const __m256i p = load8(row.here_prev + x), pn = load8(row.above_prev + x);
    const __m256i gradient = _mm256_sub_epi32(_mm256_add_epi32(n, p), pn);
    base = _mm256_max_epi32(_mm256_min_epi32(gradient, _mm256_max_epi32(n, p)), _mm256_min_epi32(n, p));
    activity = _mm256_add_epi32(activity, _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(p, pn)),
                                                           _mm256_abs_epi32(_mm256_sub_epi32(n, pn))));
    run = _mm256_and_si256(run, _mm256_cmpeq_epi32(p, n));
    divisor = _mm256_set1_epi32(5);
  }
  const __m256i t = divide(_mm256_slli_epi32(activity, 2), divisor);
  const __m256i scale = _mm256_add_epi32(_mm256_max_epi32(t, _mm256_set1_epi32(2)), _mm256_set1_epi32(2));
  const __m256i recip = divide(_mm256_set1_epi32(4194304), scale);
  store8(row.base + x, base);
  store8(row.scale + x, scale);
  store8(row.recip + x, recip);
  store8(row.run_value + x, _mm256_blendv_epi8(_mm256_set1_epi32(-1), n, run));
  store8(row.base16 + x, base);
  store8(row.recip_high + x, _mm256_srli_epi32(recip, 16));
  store8(row.recip_low + x, _mm256_and_si256(recip, _mm256_set1_epi32(0xFFFF)));
  store8(row.scale_feature + x, logq(scale));
}

// For each mask of 8 lanes, the indices of its set lanes in order, then zeros.
struct PackingPermutations {
  std::int32_t index[256][8];
  constexpr PackingPermutations() : index{} {
    for (int mask = 0; mask < 256; ++mask) {
      int next = 0;
      for (int lane = 0; lane < 8; ++lane)
        if (mask & (1 << lane)) index[mask][next++] = lane;
    }
  }
};
constexpr PackingPermutations kPacking;

// Lanes of columns x..x+7 that lie in the row; the others are neither loaded nor gathered.
inline __m256i valid_lanes(std::size_t left) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(left < 8 ? static_cast<int>(left) : 8),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

inline __m256i sign_mask64(__m256i v) { return _mm256_cmpgt_epi64(_mm256_setzero_si256(), v); }

inline __m256i shift_right64(__m256i v, int s) {
  const __m256i m = sign_mask64(v);
  return _mm256_xor_si256(_mm256_srl_epi64(_mm256_xor_si256(v, m), _mm_cvtsi32_si128(s)), m);
}

inline __m256i clamp64(__m256i v, std::int64_t lo, std::int64_t hi) {
  const __m256i low = _mm256_set1_epi64x(lo), high = _mm256_set1_epi64x(hi);
  v = _mm256_blendv_epi8(v, low, _mm256_cmpgt_epi64(low, v));
  return _mm256_blendv_epi8(v, high, _mm256_cmpgt_epi64(v, high));
}

inline __m256i load4(const std::int32_t* p) {
  return _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The low halves of four 64-bit lanes, whose values fit 32 bits.
inline __m128i narrow(__m256i v) {
  return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6)));
}

// (recip x (v - base)) >> 12, clamped to [-4096, 4096].
inline __m256i local_value(const std::int32_t* v, __m256i base, __m256i recip) {
  return clamp64(shift_right64(_mm256_mul_epi32(recip, _mm256_sub_epi64(load4(v), base)), 12), -4096, 4096);
}

// Output k (0..5) of the 4 samples whose 24 outputs start at o, widened to 64 bits.
inline __m256i output(const std::int32_t* o, int k) {
  return _mm256_cvtepi32_epi64(_mm_i32gather_epi32(o + k, _mm_setr_epi32(0, 6, 12, 18), 4));
}

// The residual codes of samples j..j+3.
inline void head_block(const HeadRow& row, std::size_t j) {
  const int h = static_cast<int>(row.head_shift);
  const __m256i base = load4(row.base + j), recip = load4(row.recip + j);
  const __m128i scale32 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.scale + j));
  const __m256i scale = _mm256_cvtepi32_epi64(scale32);
  const __m256i l0 = local_value(row.west + j, base, recip), l1 = local_value(row.west2 + j, base, recip),
                l2 = local_value(row.west3 + j, base, recip);
  const std::int32_t* o = row.outputs + 6 * j;

  // Prediction: 16 x base + ((2^(h+3) + scale x m) >> (h + 4)), clamped to [0, 16 x max_code].
  __m256i m = _mm256_slli_epi64(output(o, 0), 8);
  m = _mm256_add_epi64(m, _mm256_mul_epi32(output(o, 1), l0));
  m = _mm256_add_epi64(m, _mm256_mul_epi32(output(o, 2), l1));
  m = _mm256_add_epi64(m, _mm256_mul_epi32(output(o, 3), l2));
  m = clamp64(m, -(std::int64_t{1} << 40), std::int64_t{1} << 40);
  const __m256i scaled = _mm256_add_epi64(_mm256_slli_epi64(_mm256_mul_epi32(scale, shift_right64(m, 32)), 32),
                                          _mm256_mul_epu32(scale, m));
  const __m256i rounded = shift_right64(_mm256_add_epi64(scaled, _mm256_set1_epi64x(std::int64_t{1} << (h + 3))), h + 4);
  const __m256i prediction =
      clamp64(_mm256_add_epi64(_mm256_slli_epi64(base, 4), rounded), 0, 16 * std::int64_t{row.max_code});

  // Scale class: logq(scale) + ((2^(h-1) + 8 x o4 + o5 x lw) >> h), lw = logq(|l0| + 256) - 48.
  const __m256i l0_sign = sign_mask64(l0);
  const __m256i magnitude = _mm256_add_epi64(_mm256_sub_epi64(_mm256_xor_si256(l0, l0_sign), l0_sign),
                                             _mm256_set1_epi64x(256));
  const __m256i logs = logq(_mm256_inserti128_si256(_mm256_castsi128_si256(narrow(magnitude)), scale32, 1));
  const __m256i lw = _mm256_sub_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(logs)), _mm256_set1_epi64x(48));
  __m256i weighed = _mm256_add_epi64(_mm256_slli_epi64(output(o, 4), 3), _mm256_mul_epi32(output(o, 5), lw));
  weighed = shift_right64(_mm256_add_epi64(weighed, _mm256_set1_epi64x(std::int64_t{1} << (h - 1))), h);
  const __m256i scale_class = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(logs, 1)), weighed);

  // The residual context, still in 64-bit lanes while the scale class may be large.
  const __m256i low_bits = clamp64(_mm256_sub_epi64(shift_right64(scale_class, 3), _mm256_set1_epi64x(1)), 0, 14);
  const __m256i raw_bits = _mm256_cmpgt_epi64(low_bits, _mm256_setzero_si256());
  const __m256i fine_class = clamp64(shift_right64(_mm256_add_epi64(scale_class, _mm256_set1_epi64x(16)), 1), 0, 15);
  // Bits 1 and 2 of the scale class: a logical shift gives them as the arithmetic one does.
  const __m256i coarse_model = _mm256_add_epi64(_mm256_and_si256(_mm256_srli_epi64(scale_class, 1), _mm256_set1_epi64x(3)),
                                                _mm256_set1_epi64x(16));
  const __m128i token_model = narrow(_mm256_blendv_epi8(fine_class, coarse_model, raw_bits));
  const __m128i sign_class = narrow(_mm256_blendv_epi8(fine_class, _mm256_set1_epi64x(16), raw_bits));
  const __m128i bits = narrow(low_bits);
  const __m128i nudged = narrow(_mm256_add_epi64(prediction, _mm256_set1_epi64x(8)));  // at most 16 x 65535 + 8
  const __m128i rounded_code = _mm_srai_epi32(nudged, 4);
  const __m128i group = _mm_and_si128(_mm_srai_epi32(nudged, 2), _mm_set1_epi32(3));

  // The residual against the rounded code, its token and the record.
  const __m128i error = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.code + j)), rounded_code);
  const __m128i magnitude_code = _mm_abs_epi32(error);
  const __m128i high = _mm_srlv_epi32(magnitude_code, bits);
  const __m128i token = _mm_sub_epi32(_mm_min_epu32(high, _mm_set1_epi32(14)), _mm_cmpgt_epi32(high, _mm_set1_epi32(29)));
  const __m128i negative = _mm_and_si128(_mm_cmpgt_epi32(_mm_setzero_si128(), error), _mm_set1_epi32(kNegative));
  const __m128i sign = _mm_or_si128(_mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(group, 4), group), sign_class), negative);
  const __m128i packed = _mm_or_si128(_mm_or_si128(token_model, _mm_slli_epi32(token, 8)),
                                      _mm_or_si128(_mm_slli_epi32(bits, 16), _mm_slli_epi32(sign, 24)));
  const __m256i records = _mm256_or_si256(_mm256_cvtepu32_epi64(magnitude_code),
                                          _mm256_slli_epi64(_mm256_cvtepu32_epi64(packed), 32));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.residuals + j), records);
}

}  // namespace

bool avx2_kernels_built() { return true; }

void avx2_residual_codes(const HeadRow& row) {
  constexpr std::size_t kBlock = 4;
  if (row.count < kBlock || row.max_code > 65535) return scalar_residual_codes(row);
  // The last block overlaps the one before it where the count is not a multiple of 4: its
  // samples are written twice with the same records.
  for (std::size_t j = 0; j < row.count; j += kBlock) head_block(row, j + kBlock <= row.count ? j : row.count - kBlock);
}

std::size_t avx2_run_tests(const RunTests& row) {
  const Misses& m = row.misses;
  std::size_t n = 0;
  for (std::size_t x = 0; x < row.columns; x += 8) {
    const __m256i valid = valid_lanes(row.columns - x);
    const auto load = [&](const std::int32_t* p) { return _mm256_maskload_epi32(p + x, valid); };
    const __m256i code = load(row.row), west = load(row.row - 1), west2 = load(row.row - 2);
    __m256i candidate = _mm256_and_si256(valid, _mm256_cmpeq_epi32(west, load(row.run_value)));
    if (!row.is_3d) candidate = _mm256_and_si256(candidate, _mm256_cmpeq_epi32(west, west2));
    const __m256i hit = _mm256_and_si256(candidate, _mm256_cmpeq_epi32(code, west));
    const __m256i tests = _mm256_or_si256(_mm256_and_si256(candidate, _mm256_set1_epi32(kRunCandidate)),
                                          _mm256_and_si256(hit, _mm256_set1_epi32(kRunHit)));
    store8(reinterpret_cast<std::int8_t*>(row.tests + x), tests);
    const auto miss = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(hit, valid))));
    const __m256i packing = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPacking.index[miss]));
    const auto gather = [&](std::int32_t* to, __m256i v) { store8(to + n, _mm256_permutevar8x32_epi32(v, packing)); };
    gather(m.column, _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(x))));
    gather(m.code, code);
    gather(m.west, west);
    gather(m.west2, west2);
    gather(m.west3, load(row.row - 3));
    gather(m.base, load(row.base));
    gather(m.scale, load(row.scale));
    gather(m.recip, load(row.recip));
    n += static_cast<std::size_t>(__builtin_popcount(miss));
  }
  return n;
}

void avx2_statistics(const StatisticsRow& row) {
  if (row.columns < 8) return scalar_statistics(row);
  // The last block overlaps the one before it where the row is not a whole number of blocks:
  // its columns are written twice with the same values.
  for (std::size_t x = 0; x < row.columns; x += 8) statistics_block(row, x + 8 <= row.columns ? x : row.columns - 8);
}

void avx2_features(const FeatureRow& row) {
  const bool wide = row.stride == 32;
  const std::size_t block = wide ? 16 : 32;
  if (row.columns < block || (row.stride != 16 && row.stride != 32)) return scalar_features(row);
  // The last block overlaps the one before it where the row is not a whole number of blocks:
  // its columns are written twice with the same bytes.
  for (std::size_t x = 0; x < row.columns; x += block) {
    const std::size_t start = x + block <= row.columns ? x : row.columns - block;
    wide ? wide_block(row, start) : narrow_block(row, start);
  }
}

}  // namespace qelvo::codec

#else

namespace qelvo::codec {

// Never chosen, since avx2_kernels_built() is false.
bool avx2_kernels_built() { return false; }
void avx2_statistics(const StatisticsRow& row) { scalar_statistics(row); }
void avx2_features(const FeatureRow& row) { scalar_features(row); }
std::size_t avx2_run_tests(const RunTests& row) { return scalar_run_tests(row); }
void avx2_residual_codes(const HeadRow& row) { scalar_residual_codes(row); }

}  // namespace qelvo::codec

#endif

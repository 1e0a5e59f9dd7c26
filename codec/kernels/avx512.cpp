// The codec's AVX-512 row kernels (F and BW), compiled alone with -mavx512f -mavx512bw and called
// only where the processor and the operating system allow them (chosen at run time). It includes
// nothing but integer types, the intrinsics and the feature templates it instantiates
// (feature_lanes.hpp).
//
// Statistics: the same computations as avx2.cpp, whose comments give the exactness arguments,
// on 16 columns per vector. Features: feature_lanes.hpp's arithmetic on 32 samples per vector.
//
// Run tests: 16 columns per vector, the samples that are not run hits gathered by compression.
//
// Head: 8 samples per vector in signed 64-bit lanes, each step the scalar head's own arithmetic. Why
// every product is exact (codes fit 16 bits, so |v - base| <= 65535 and scale < 2^18; recip <=
// 2^20; outputs are 32-bit; VPMULDQ multiplies the low signed 32 bits of two lanes into 64):
//   - a local value's product recip x (v - base) < 2^36, both factors within 32 bits;
//   - the weighted sum: 256 x o0 < 2^40 and each o x l < 2^43, both factors within 32 bits; the
//     sum < 2^45, then clamped to 2^40;
//   - scale x m < 2^58 needs a 64 x 32-bit product: with m = 2^32 x mh + ml (mh = m >> 32, within
//     +-2^8, ml its low 32 bits unsigned) it is 2^32 x (scale x mh) + scale x ml, the second
//     product unsigned (VPMULUDQ) and below 2^50; the sum is exact modulo 2^64 and so exact;
//   - o5 x lw < 2^37 with lw <= 39, and 8 x o4 < 2^35.
// The logarithms: for an integer below 2^24 the bits of its single-precision value, shifted
// right by 20, are 8 x (127 + floor(log2 s)) + the three bits after the leading 1, exactly the
// parts of logq; |l0| + 256 <= 4352 and scale < 2^18 qualify. The prediction, the rounded code
// and the context's fields are then small and go on in 32-bit lanes.
#include "codec/kernels/kernel.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__)
#include <immintrin.h>

#include "codec/kernels/feature_lanes.hpp"

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register (`__Y = __Y`), which
// -Wuninitialized and -Wmaybe-uninitialized report once inlined; the lanes are all overwritten.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qelvo::codec {
namespace {

// The operations feature_lanes.hpp asks for, on 32 columns.
struct Lanes32 {
  using Lanes = __m512i;
  using Bytes = __m256i;
  using Rows = __m512i;

  static __m512i load(const std::uint16_t* p) { return _mm512_loadu_si512(p); }
  static __m512i codes(const std::int32_t* p) {
    const __m512i packed = _mm512_packus_epi32(_mm512_loadu_si512(p), _mm512_loadu_si512(p + 16));
    return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), packed);
  }
  static __m512i set1(std::int16_t v) { return _mm512_set1_epi16(v); }
  static __m512i add(__m512i a, __m512i b) { return _mm512_add_epi16(a, b); }
  static __m512i sub(__m512i a, __m512i b) { return _mm512_sub_epi16(a, b); }
  static __m512i min(__m512i a, __m512i b) { return _mm512_min_epi16(a, b); }
  static __m512i min_epu16(__m512i a, __m512i b) { return _mm512_min_epu16(a, b); }
  static __m512i subs_epu16(__m512i a, __m512i b) { return _mm512_subs_epu16(a, b); }
  static __m512i adds_epu16(__m512i a, __m512i b) { return _mm512_adds_epu16(a, b); }
  static __m512i mullo(__m512i a, __m512i b) { return _mm512_mullo_epi16(a, b); }
  static __m512i mulhi_epu16(__m512i a, __m512i b) { return _mm512_mulhi_epu16(a, b); }
  template <int N>
  static __m512i srai(__m512i a) { return _mm512_srai_epi16(a, N); }
  static __m512i ones_where_zero(__m512i v, __m512i other) {
    return _mm512_mask_blend_epi16(_mm512_cmpeq_epi16_mask(v, _mm512_setzero_si512()), other, _mm512_set1_epi16(-1));
  }
  static __m512i negated_where_zero(__m512i v, __m512i test) {
    const __mmask32 negative = _mm512_cmpeq_epi16_mask(test, _mm512_setzero_si512());
    return _mm512_mask_sub_epi16(v, negative, _mm512_setzero_si512(), v);
  }
  static __m256i bytes(__m512i v) { return _mm512_cvtsepi16_epi8(v); }
  static __m256i load_bytes(const std::int8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static __m256i zero_bytes() { return _mm256_setzero_si256(); }
  template <int B, bool High>
  static __m512i unpack(__m512i a, __m512i b) {
    if constexpr (B == 8) return High ? _mm512_unpackhi_epi8(a, b) : _mm512_unpacklo_epi8(a, b);
    if constexpr (B == 16) return High ? _mm512_unpackhi_epi16(a, b) : _mm512_unpacklo_epi16(a, b);
    if constexpr (B == 32) return High ? _mm512_unpackhi_epi32(a, b) : _mm512_unpacklo_epi32(a, b);
    if constexpr (B == 64) return High ? _mm512_unpackhi_epi64(a, b) : _mm512_unpacklo_epi64(a, b);
  }
};
using Columns = feature_lanes::Columns<Lanes32>;
using feature_lanes::kBitReversed;

inline __m256i feature_bytes(const FeatureRow& row, std::size_t f, std::size_t x, const Columns& c) {
  return feature_lanes::feature_bytes<Lanes32>(row, f, x, c);
}
inline void transpose(__m512i (&t)[16]) { feature_lanes::transpose<Lanes32>(t); }

// Stride 32: the lanes carry features 0..15 and 16..31 of columns x..x+15, then the same of
// columns x+16..x+31, so each transposed vector is two whole records.
void wide_block(const FeatureRow& row, std::size_t x) {
  const Columns c(row, x);
  __m512i t[16];
  for (int i = 0; i < 16; ++i) {
    const auto f = static_cast<std::size_t>(kBitReversed[i]);
    const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(feature_bytes(row, f, x, c)),
                                            feature_bytes(row, f + 16, x, c), 1);
    t[i] = _mm512_shuffle_i64x2(both, both, _MM_SHUFFLE(3, 1, 2, 0));
  }
  transpose(t);
  for (int j = 0; j < 16; ++j) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.records + (x + j) * 32), _mm512_castsi512_si256(t[j]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.records + (x + 16 + j) * 32), _mm512_extracti64x4_epi64(t[j], 1));
  }
}

// Stride 16: lane L carries columns x + 16 L .. x + 16 L + 15.
void narrow_block(const FeatureRow& row, std::size_t x) {
  const Columns first(row, x), second(row, x + 32);
  __m512i t[16];
  for (int i = 0; i < 16; ++i) {
    const auto f = static_cast<std::size_t>(kBitReversed[i]);
    t[i] = _mm512_inserti64x4(_mm512_castsi256_si512(feature_bytes(row, f, x, first)),
                              feature_bytes(row, f, x + 32, second), 1);
  }
  transpose(t);
  const auto store = [&](std::size_t column, __m128i record) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.records + column * 16), record);
  };
  for (std::size_t j = 0; j < 16; ++j) {
    store(x + j, _mm512_castsi512_si128(t[j]));
    store(x + 16 + j, _mm512_extracti32x4_epi32(t[j], 1));
    store(x + 32 + j, _mm512_extracti32x4_epi32(t[j], 2));
    store(x + 48 + j, _mm512_extracti32x4_epi32(t[j], 3));
  }
}

// logq of 16 integers in 1..2^24 - 1.
inline __m512i logq(__m512i s) {
  const __m512i bits = _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(s)), 20);
  // T[q] - q for the three bits q after the leading 1, T = 0, 1, 3, 4, 5, 6, 6, 7.
  const __m512i correction = _mm512_permutexvar_epi32(_mm512_and_si512(bits, _mm512_set1_epi32(7)),
                                                      _mm512_setr_epi32(0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  return _mm512_add_epi32(_mm512_sub_epi32(bits, _mm512_set1_epi32(8 * 127 + 16)), correction);
}

// floor(numerator / divisor) of positive 32-bit lanes at most 2^22, in doubles: exact, as in
// avx2.cpp's divide.
inline __m512i divide(__m512i numerator, __m512i divisor) {
  const auto half = [](__m256i n, __m256i d) { return _mm512_cvttpd_epi32(_mm512_div_pd(_mm512_cvtepi32_pd(n), _mm512_cvtepi32_pd(d))); };
  return _mm512_inserti64x4(_mm512_castsi256_si512(half(_mm512_castsi512_si256(numerator), _mm512_castsi512_si256(divisor))),
                            half(_mm512_extracti64x4_epi64(numerator, 1), _mm512_extracti64x4_epi64(divisor, 1)), 1);
}

// Columns x..x+15 of a row's statistics, the arithmetic of avx2.cpp's statistics_block in 16
// lanes (exact: codes below 2^16, activity below 2^19).
void statistics_block(const StatisticsRow& row, std::size_t x) {
  const auto load = [&](const std::int32_t* p) { return _mm512_loadu_si512(p + x); };
  const __m512i n = load(row.above), nw = load(row.above - 1), ne = load(row.above + 1), nn = load(row.above2);
  __m512i activity = _mm512_add_epi32(_mm512_add_epi32(_mm512_abs_epi32(_mm512_sub_epi32(n, nw)),
                                                       _mm512_abs_epi32(_mm512_sub_epi32(n, ne))),
                                      _mm512_abs_epi32(_mm512_sub_epi32(nn, n)));
  __mmask16 run = _mm512_cmpeq_epi32_mask(nw, n) & _mm512_cmpeq_epi32_mask(ne, n);
  __m512i base = n, divisor = _mm512_set1_epi32(3);
  if (row.here_prev != nullptr) {
    const __m512i p = load(row.here_prev), pn = load(row.above_prev);
    const __m512i gradient = _mm512_sub_epi32(_mm512_add_epi32(n, p), pn);
    base = _mm512_max_epi32(_mm512_min_epi32(gradient, _mm512_max_epi32(n, p)), _mm512_min_epi32(n, p));
    activity = _mm512_add_epi32(activity, _mm512_add_epi32(_mm512_abs_epi32(_mm512_sub_epi32(p, pn)),
                                                           _mm512_abs_epi32(_mm512_sub_epi32(n, pn))));
    run &= _mm512_cmpeq_epi32_mask(p, n);
    divisor = _mm512_set1_epi32(5);
  }
  const __m512i t = divide(_mm512_slli_epi32(activity, 2), divisor);
  const __m512i scale = _mm512_add_epi32(_mm512_max_epi32(t, _mm512_set1_epi32(2)), _mm512_set1_epi32(2));
  const __m512i recip = divide(_mm512_set1_epi32(4194304), scale);
  _mm512_storeu_si512(row.base + x, base);
  _mm512_storeu_si512(row.scale + x, scale);
  _mm512_storeu_si512(row.recip + x, recip);
  _mm512_storeu_si512(row.run_value + x, _mm512_mask_blend_epi32(run, _mm512_set1_epi32(-1), n));
  // Every narrow value fits its type: codes below 2^16, recip >> 16 at most 16, a scale's logq
  // at most 127.
  const auto store16 = [&](std::uint16_t* p, __m512i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + x), _mm512_cvtepi32_epi16(v)); };
  store16(row.base16, base);
  store16(row.recip_high, _mm512_srli_epi32(recip, 16));
  store16(row.recip_low, _mm512_and_si512(recip, _mm512_set1_epi32(0xFFFF)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(row.scale_feature + x), _mm512_cvtepi32_epi8(logq(scale)));
}

constexpr std::size_t kBlock = 8;     // samples per head block
constexpr std::size_t kColumns = 16;  // columns per run test block

inline __m512i load8(const std::int32_t* p) {
  return _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

inline __m512i clamp64(__m512i v, std::int64_t lo, std::int64_t hi) {
  return _mm512_min_epi64(_mm512_max_epi64(v, _mm512_set1_epi64(lo)), _mm512_set1_epi64(hi));
}

// (recip x (v - base)) >> 12, clamped to [-4096, 4096].
inline __m512i local_value(const std::int32_t* v, __m512i base, __m512i recip) {
  const __m512i product = _mm512_mul_epi32(recip, _mm512_sub_epi64(load8(v), base));
  return clamp64(_mm512_srai_epi64(product, 12), -4096, 4096);
}

// Output k (0..5) of the 8 samples whose 48 outputs are in a, b and c, widened to 64 bits.
inline __m512i output(int k, __m512i a, __m512i b, __m512i c) {
  const __m512i index = _mm512_add_epi32(_mm512_setr_epi32(0, 6, 12, 18, 24, 30, 36, 42, 0, 0, 0, 0, 0, 0, 0, 0),
                                         _mm512_set1_epi32(k));
  const __m512i from_ab = _mm512_permutex2var_epi32(a, index, b);  // outputs 0..31
  const __m512i from_bc = _mm512_permutex2var_epi32(b, _mm512_sub_epi32(index, _mm512_set1_epi32(16)), c);
  const __mmask16 beyond_b = _mm512_cmpge_epi32_mask(index, _mm512_set1_epi32(32));
  return _mm512_cvtepi32_epi64(_mm512_castsi512_si256(_mm512_mask_blend_epi32(beyond_b, from_ab, from_bc)));
}

inline __m256i narrow(__m512i v) { return _mm512_cvtepi64_epi32(v); }

// The residual codes of samples j..j+7.
inline void head_block(const HeadRow& row, std::size_t j) {
  const unsigned h = row.head_shift;
  const __m512i base = load8(row.base + j), recip = load8(row.recip + j);
  const __m256i scale32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.scale + j));
  const __m512i scale = _mm512_cvtepi32_epi64(scale32);
  const __m512i l0 = local_value(row.west + j, base, recip), l1 = local_value(row.west2 + j, base, recip),
                l2 = local_value(row.west3 + j, base, recip);
  const std::int32_t* o = row.outputs + 6 * j;
  const __m512i a = _mm512_loadu_si512(o), b = _mm512_loadu_si512(o + 16), c = _mm512_loadu_si512(o + 32);

  // Prediction: 16 x base + ((2^(h+3) + scale x m) >> (h + 4)), clamped to [0, 16 x max_code].
  __m512i m = _mm512_slli_epi64(output(0, a, b, c), 8);
  m = _mm512_add_epi64(m, _mm512_mul_epi32(output(1, a, b, c), l0));
  m = _mm512_add_epi64(m, _mm512_mul_epi32(output(2, a, b, c), l1));
  m = _mm512_add_epi64(m, _mm512_mul_epi32(output(3, a, b, c), l2));
  m = clamp64(m, -(std::int64_t{1} << 40), std::int64_t{1} << 40);
  const __m512i scaled = _mm512_add_epi64(_mm512_slli_epi64(_mm512_mul_epi32(scale, _mm512_srai_epi64(m, 32)), 32),
                                          _mm512_mul_epu32(scale, m));
  const __m512i rounded = _mm512_sra_epi64(_mm512_add_epi64(scaled, _mm512_set1_epi64(std::int64_t{1} << (h + 3))),
                                           _mm_cvtsi32_si128(static_cast<int>(h + 4)));
  const __m512i prediction = clamp64(_mm512_add_epi64(_mm512_slli_epi64(base, 4), rounded), 0, 16 * std::int64_t{row.max_code});

  // Scale class: logq(scale) + ((2^(h-1) + 8 x o4 + o5 x lw) >> h), lw = logq(|l0| + 256) - 48.
  const __m256i magnitude = narrow(_mm512_add_epi64(_mm512_abs_epi64(l0), _mm512_set1_epi64(256)));
  const __m512i logs = logq(_mm512_inserti64x4(_mm512_castsi256_si512(magnitude), scale32, 1));
  const __m512i lw = _mm512_sub_epi64(_mm512_cvtepi32_epi64(_mm512_castsi512_si256(logs)), _mm512_set1_epi64(48));
  __m512i weighed = _mm512_add_epi64(_mm512_slli_epi64(output(4, a, b, c), 3), _mm512_mul_epi32(output(5, a, b, c), lw));
  weighed = _mm512_sra_epi64(_mm512_add_epi64(weighed, _mm512_set1_epi64(std::int64_t{1} << (h - 1))),
                             _mm_cvtsi32_si128(static_cast<int>(h)));
  const __m512i scale_class = _mm512_add_epi64(_mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(logs, 1)), weighed);

  // The residual context, still in 64-bit lanes while the scale class may be large.
  const __m512i low_bits = clamp64(_mm512_sub_epi64(_mm512_srai_epi64(scale_class, 3), _mm512_set1_epi64(1)), 0, 14);
  const __mmask8 raw_bits = _mm512_cmpgt_epi64_mask(low_bits, _mm512_setzero_si512());
  const __m512i fine_class = clamp64(_mm512_srai_epi64(_mm512_add_epi64(scale_class, _mm512_set1_epi64(16)), 1), 0, 15);
  const __m512i coarse_model = _mm512_add_epi64(
      _mm512_and_si512(_mm512_srai_epi64(scale_class, 1), _mm512_set1_epi64(3)), _mm512_set1_epi64(16));
  const __m256i token_model = narrow(_mm512_mask_blend_epi64(raw_bits, fine_class, coarse_model));
  const __m256i sign_class = narrow(_mm512_mask_blend_epi64(raw_bits, fine_class, _mm512_set1_epi64(16)));
  const __m256i bits = narrow(low_bits);
  const __m256i nudged = narrow(_mm512_add_epi64(prediction, _mm512_set1_epi64(8)));  // at most 16 x 65535 + 8
  const __m256i rounded_code = _mm256_srai_epi32(nudged, 4);
  const __m256i group = _mm256_and_si256(_mm256_srai_epi32(nudged, 2), _mm256_set1_epi32(3));

  // The residual against the rounded code, its token and the record.
  const __m256i error = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.code + j)), rounded_code);
  const __m256i magnitude_code = _mm256_abs_epi32(error);
  const __m256i high = _mm256_srlv_epi32(magnitude_code, bits);
  const __m256i token = _mm256_sub_epi32(_mm256_min_epu32(high, _mm256_set1_epi32(14)),
                                         _mm256_cmpgt_epi32(high, _mm256_set1_epi32(29)));
  const __m256i negative = _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_setzero_si256(), error), _mm256_set1_epi32(kNegative));
  const __m256i sign = _mm256_or_si256(_mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(group, 4), group), sign_class), negative);
  const __m256i packed = _mm256_or_si256(
      _mm256_or_si256(token_model, _mm256_slli_epi32(token, 8)),
      _mm256_or_si256(_mm256_slli_epi32(bits, 16), _mm256_slli_epi32(sign, 24)));
  const __m512i records = _mm512_or_si512(_mm512_cvtepu32_epi64(magnitude_code),
                                          _mm512_slli_epi64(_mm512_cvtepu32_epi64(packed), 32));
  _mm512_storeu_si512(row.residuals + j, records);
}

}  // namespace

bool avx512_kernels_built() { return true; }

void avx512_features(const FeatureRow& row) {
  const bool wide = row.stride == 32;
  const std::size_t block = wide ? 32 : 64;
  if (row.columns < block || (row.stride != 16 && row.stride != 32)) return avx2_features(row);
  // The last block overlaps the one before it where the row is not a whole number of blocks:
  // its columns are written twice with the same bytes.
  for (std::size_t x = 0; x < row.columns; x += block) {
    const std::size_t start = x + block <= row.columns ? x : row.columns - block;
    wide ? wide_block(row, start) : narrow_block(row, start);
  }
}

void avx512_statistics(const StatisticsRow& row) {
  constexpr std::size_t kStatisticsBlock = 16;
  if (row.columns < kStatisticsBlock) return avx2_statistics(row);
  // The last block overlaps the one before it where the row is not a whole number of blocks:
  // its columns are written twice with the same values.
  for (std::size_t x = 0; x < row.columns; x += kStatisticsBlock)
    statistics_block(row, x + kStatisticsBlock <= row.columns ? x : row.columns - kStatisticsBlock);
}

std::size_t avx512_run_tests(const RunTests& row) {
  const Misses& m = row.misses;
  std::size_t n = 0;
  for (std::size_t x = 0; x < row.columns; x += kColumns) {
    // The last block's lanes beyond the row are masked off: not loaded, never gathered.
    const std::size_t left = row.columns - x;
    const auto valid = static_cast<__mmask16>(left >= kColumns ? 0xFFFF : (1u << left) - 1);
    const auto load = [&](const std::int32_t* p) { return _mm512_maskz_loadu_epi32(valid, p + x); };
    const __m512i code = load(row.row), west = load(row.row - 1), west2 = load(row.row - 2);
    __mmask16 candidate = _mm512_mask_cmpeq_epi32_mask(valid, west, load(row.run_value));
    if (!row.is_3d) candidate &= _mm512_cmpeq_epi32_mask(west, west2);
    const __mmask16 hit = _mm512_mask_cmpeq_epi32_mask(candidate, code, west);
    const __m512i tests = _mm512_or_si512(_mm512_maskz_set1_epi32(candidate, kRunCandidate),
                                          _mm512_maskz_set1_epi32(hit, kRunHit));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.tests + x), _mm512_cvtepi32_epi8(tests));
    const auto miss = static_cast<__mmask16>(valid & ~hit);
    const auto gather = [&](std::int32_t* to, __m512i v) { _mm512_storeu_si512(to + n, _mm512_maskz_compress_epi32(miss, v)); };
    gather(m.column, _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                      _mm512_set1_epi32(static_cast<std::int32_t>(x))));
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

void avx512_residual_codes(const HeadRow& row) {
  if (row.count < kBlock || row.max_code > 65535) return scalar_residual_codes(row);
  // The last block overlaps the one before it where the count is not a multiple of 8: its
  // samples are written twice with the same records.
  for (std::size_t j = 0; j < row.count; j += kBlock) head_block(row, j + kBlock <= row.count ? j : row.count - kBlock);
}

}  // namespace qelvo::codec

#else

namespace qelvo::codec {

// Never chosen, since avx512_kernels_built() is false.
bool avx512_kernels_built() { return false; }
void avx512_statistics(const StatisticsRow& row) { avx2_statistics(row); }
void avx512_features(const FeatureRow& row) { avx2_features(row); }
std::size_t avx512_run_tests(const RunTests& row) { return scalar_run_tests(row); }
void avx512_residual_codes(const HeadRow& row) { scalar_residual_codes(row); }

}  // namespace qelvo::codec

#endif

// The encoder's AVX-512 row kernels, compiled alone with -mavx512f -mavx512bw and called only
// where the processor and the operating system allow them (chosen at run time). It includes
// nothing but integer types and the intrinsics.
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
#include "codec/row_encoder_kernels.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__)
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register (`__Y = __Y`), which
// -Wmaybe-uninitialized reports once inlined; the lanes are all overwritten.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qelvo::codec {
namespace {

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

// logq of 16 integers in 1..2^24 - 1.
inline __m512i logq(__m512i s) {
  const __m512i bits = _mm512_srli_epi32(_mm512_castps_si512(_mm512_cvtepi32_ps(s)), 20);
  // T[q] - q for the three bits q after the leading 1, T = 0, 1, 3, 4, 5, 6, 6, 7.
  const __m512i correction = _mm512_permutexvar_epi32(_mm512_and_si512(bits, _mm512_set1_epi32(7)),
                                                      _mm512_setr_epi32(0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  return _mm512_add_epi32(_mm512_sub_epi32(bits, _mm512_set1_epi32(8 * 127 + 16)), correction);
}

inline __m256i narrow(__m512i v) { return _mm512_cvtepi64_epi32(v); }

// The residual codes of samples j..j+7.
inline void block(const HeadRow& row, std::size_t j) {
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

bool avx512_row_kernels_built() { return true; }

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

std::size_t avx512_head(const HeadRow& row) {
  if (row.count < kBlock || row.max_code > 65535) return 0;
  // The last block overlaps the one before it where the count is not a multiple of 8: its
  // samples are written twice with the same records.
  for (std::size_t j = 0; j < row.count; j += kBlock) block(row, j + kBlock <= row.count ? j : row.count - kBlock);
  return row.count;
}

}  // namespace qelvo::codec

#else

namespace qelvo::codec {

bool avx512_row_kernels_built() { return false; }
std::size_t avx512_run_tests(const RunTests&) { return 0; }
std::size_t avx512_head(const HeadRow&) { return 0; }

}  // namespace qelvo::codec

#endif

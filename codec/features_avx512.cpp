// The AVX-512 feature kernel (F and BW): the same computation as features_avx2.cpp, whose
// comment gives the exactness argument, on 32 samples per vector. Compiled alone with
// -mavx512f -mavx512bw and called only where the processor and the operating system allow
// them; it includes nothing but integer types and the intrinsics.
#include "codec/features.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__)
#include <immintrin.h>

namespace qelvo::codec {
namespace {

constexpr std::int16_t kSaturated = 2176;  // compand(a) = 127 from here on

// The per-column values of 32 consecutive columns.
struct Columns {
  __m512i base, high, low, limit;

  Columns(const FeatureRow& row, std::size_t x)
      : base(load32(row.base + x)), high(load32(row.recip_high + x)), low(load32(row.recip_low + x)) {
    const __mmask32 no_high = _mm512_cmpeq_epi16_mask(high, _mm512_setzero_si512());
    limit = _mm512_mask_blend_epi16(no_high, _mm512_set1_epi16(kSaturated), _mm512_set1_epi16(-1));
  }
  static __m512i load32(const std::uint16_t* p) { return _mm512_loadu_si512(p); }
};

inline __m512i compand(__m512i a) {
  const __m512i quarter = _mm512_add_epi16(_mm512_set1_epi16(32), _mm512_srai_epi16(_mm512_sub_epi16(a, _mm512_set1_epi16(32)), 2));
  const __m512i slope = _mm512_add_epi16(_mm512_set1_epi16(64), _mm512_srai_epi16(_mm512_sub_epi16(a, _mm512_set1_epi16(160)), 5));
  return _mm512_min_epi16(a, _mm512_min_epi16(quarter, slope));
}

// The 32 feature bytes of one neighbour for columns x..x+31.
inline __m256i neighbour_bytes(const std::int32_t* source, const Columns& c) {
  const __m512i packed = _mm512_packus_epi32(_mm512_loadu_si512(source), _mm512_loadu_si512(source + 16));
  const __m512i v = _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7), packed);
  const __m512i above = _mm512_subs_epu16(v, c.base), below = _mm512_subs_epu16(c.base, v);
  const __m512i magnitude = _mm512_min_epu16(_mm512_or_si512(above, below), c.limit);
  const __m512i a = _mm512_adds_epu16(_mm512_mullo_epi16(magnitude, c.high), _mm512_mulhi_epu16(magnitude, c.low));
  const __m512i companded = compand(_mm512_min_epu16(a, _mm512_set1_epi16(kSaturated)));
  // Negated where v < base; where v = base the companded value is 0 already.
  const __mmask32 negative = _mm512_cmpeq_epi16_mask(above, _mm512_setzero_si512());
  const __m512i feature = _mm512_mask_sub_epi16(companded, negative, _mm512_setzero_si512(), companded);
  return _mm512_cvtsepi16_epi8(feature);
}

// Feature f of columns x..x+31: a neighbour, the scale feature or the zero padding.
inline __m256i feature_bytes(const FeatureRow& row, std::size_t f, std::size_t x, const Columns& c) {
  if (f < row.neighbours) return neighbour_bytes(row.sources[f] + x, c);
  if (f == row.neighbours) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.scale_feature + x));
  return _mm256_setzero_si256();
}

// Transposes the 16 x 16 bytes of each 128-bit lane. Slot i must hold row bitrev4(i); then
// result j holds byte j of every row, in row order.
inline void transpose(__m512i (&t)[16]) {
  for (int width = 0; width < 4; ++width) {
    __m512i next[16];
    for (int i = 0; i < 8; ++i) {
      const __m512i a = t[i], b = t[i + 8];
      switch (width) {
        case 0: next[2 * i] = _mm512_unpacklo_epi8(a, b), next[2 * i + 1] = _mm512_unpackhi_epi8(a, b); break;
        case 1: next[2 * i] = _mm512_unpacklo_epi16(a, b), next[2 * i + 1] = _mm512_unpackhi_epi16(a, b); break;
        case 2: next[2 * i] = _mm512_unpacklo_epi32(a, b), next[2 * i + 1] = _mm512_unpackhi_epi32(a, b); break;
        default: next[2 * i] = _mm512_unpacklo_epi64(a, b), next[2 * i + 1] = _mm512_unpackhi_epi64(a, b); break;
      }
    }
    for (int i = 0; i < 16; ++i) t[i] = next[i];
  }
}

constexpr int kBitReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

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

}  // namespace

bool avx512_features_built() { return true; }

std::size_t avx512_features(const FeatureRow& row) {
  const bool wide = row.stride == 32;
  const std::size_t block = wide ? 32 : 64;
  if (row.columns < block) return 0;
  // The last block overlaps the one before it where the row is not a whole number of blocks:
  // its columns are written twice with the same bytes.
  for (std::size_t x = 0; x < row.columns; x += block) {
    const std::size_t start = x + block <= row.columns ? x : row.columns - block;
    wide ? wide_block(row, start) : narrow_block(row, start);
  }
  return row.columns;
}

}  // namespace qelvo::codec

#else

namespace qelvo::codec {

bool avx512_features_built() { return false; }
std::size_t avx512_features(const FeatureRow&) { return 0; }

}  // namespace qelvo::codec

#endif

// The AVX-512 VNNI kernel. This is the only translation unit compiled with -mavx512f -mavx512bw
// -mavx512vl -mavx512vnni; it is called only where the processor and the OS support them
// (selected at run time). It includes nothing but integer types and the intrinsics.
//
// VPDPBUSD multiplies unsigned bytes by signed bytes and adds each group of four products to a
// 32-bit lane, without saturation. The inputs are signed bytes, so every input x is offset to
// the unsigned byte u = x + 128 (x XOR 0x80), and the packed biases are b' = b − 128 × Σ w
// (Packed::offset_biases): b' + Σ u × w = b + Σ x × w, the scalar accumulator exactly.
//
// Why no sum can wrap: every product u × w is exact (|u × w| <= 255 × 128). A layer has at most
// 256 inputs of |w| <= 128, so Σ|w| <= 2^15, and validation gives |b| + 127 × Σ|w| <= 2^30
// (128 for layer 0). Every partial sum is b' plus some of the products, so its magnitude is at
// most |b| + 128 × Σ|w| + 255 × Σ|w| <= 2^30 + 256 × 2^15 = 2^30 + 2^23 < 2^31. (It can indeed
// pass ±2^30: b' alone does for a later layer at its bound.) The final sum is the scalar
// accumulator itself (within ±2^30), and rounding, shift and clip are applied once to it.
//
// Per block of samples: the records are offset into a local buffer; for each group of 16
// outputs the accumulators start from the offset biases and, for each quad of inputs, gain the
// product of the broadcast quad (u[4p] .. u[4p+3]) with the group's (quad) block of
// Packed::weights_i8 (64 bytes: 16 outputs × 4 inputs). Each weight block is loaded once per
// block of samples.
#include "nn/kernels/avx512_vnni.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512VNNI__)
#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register (`__Y = __Y`), which
// -Wuninitialized and -Wmaybe-uninitialized report once inlined; the lanes are all overwritten.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qelvo::nn::kernels {
namespace {

constexpr std::size_t kMaxStride = 256;

// One record with every byte offset by +128, as unsigned bytes.
inline void offset_record(const std::uint8_t* in, std::size_t in_stride, std::uint8_t* u) {
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  for (std::size_t i = 0; i < in_stride; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_store_si128(reinterpret_cast<__m128i*>(u + i), _mm_xor_si128(bytes, flip));
  }
}

// Accumulators of G consecutive groups of 16 outputs for S offset records. `w` points at the
// first group's weights (a group is in_stride × 16 bytes), `biases` at its first offset bias.
template <int S, int G>
inline void accumulate(const std::int8_t* w, const std::int32_t* biases, std::size_t in_stride,
                       const std::uint8_t* const* u, __m512i (&acc)[S][G]) {
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    const __m512i bias = _mm512_loadu_si512(biases + 16 * g);
#pragma GCC unroll 4
    for (int r = 0; r < S; ++r) acc[r][g] = bias;
  }
  const std::size_t group_size = in_stride * 16;
  const std::size_t quads = in_stride / 4;
  for (std::size_t p = 0; p < quads; ++p) {
    __m512i block[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) block[g] = _mm512_loadu_si512(w + g * group_size + 64 * p);
#pragma GCC unroll 4
    for (int r = 0; r < S; ++r) {
      const __m512i x = _mm512_broadcastd_epi32(_mm_loadu_si32(u[r] + 4 * p));
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) acc[r][g] = _mm512_dpbusd_epi32(acc[r][g], x, block[g]);
    }
  }
}

// Rounds, shifts and clips 16 accumulators and stores them as 16 bytes.
inline void store_activations(__m512i acc, __m512i half, __m128i shift, std::uint8_t* y) {
  acc = _mm512_sra_epi32(_mm512_add_epi32(acc, half), shift);
  acc = _mm512_min_epi32(_mm512_max_epi32(acc, _mm512_setzero_si512()), _mm512_set1_epi32(127));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm512_cvtepi32_epi8(acc));
}

// Stores the first `count` lanes (all 16 when count >= 16).
inline void store_outputs(__m512i acc, std::size_t count, std::int32_t* y) {
  const __mmask16 mask = count >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << count) - 1);
  _mm512_mask_storeu_epi32(y, mask, acc);
}

struct Hidden {
  std::size_t out_stride;
  __m512i half;
  __m128i shift;
  std::uint8_t* out;  // the first record of the block

  template <int S, int G>
  void store(const __m512i (&acc)[S][G], std::size_t q) const {
#pragma GCC unroll 4
    for (int r = 0; r < S; ++r) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) store_activations(acc[r][g], half, shift, out + r * out_stride + 16 * (q + g));
    }
  }
};

struct Linear {
  std::size_t out_width;
  std::int32_t* out;  // the first sample of the block

  template <int S, int G>
  void store(const __m512i (&acc)[S][G], std::size_t q) const {
#pragma GCC unroll 4
    for (int r = 0; r < S; ++r) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) store_outputs(acc[r][g], out_width - 16 * (q + g), out + r * out_width + 16 * (q + g));
    }
  }
};

template <int S, int G, typename Sink>
inline void groups(const std::int8_t* weights_i8, const std::int32_t* biases, std::size_t in_stride, std::size_t q,
                   const std::uint8_t* const* u, const Sink& sink) {
  __m512i acc[S][G];
  accumulate<S, G>(weights_i8 + q * in_stride * 16, biases + 16 * q, in_stride, u, acc);
  sink.template store<S, G>(acc, q);
}

// S offset records: groups q .. group_count of 16 outputs, up to G at a time.
template <int S, int G, typename Sink>
inline void records(const std::int8_t* weights_i8, const std::int32_t* biases, std::size_t in_stride, std::size_t q,
                    std::size_t group_count, const std::uint8_t* const* u, const Sink& sink) {
  for (; q + G <= group_count; q += G) groups<S, G>(weights_i8, biases, in_stride, q, u, sink);
  if constexpr (G > 1) {
    if (q < group_count) records<S, G - 1>(weights_i8, biases, in_stride, q, group_count, u, sink);
  }
}

// Samples j, j + S, ... while S of them remain, G groups at a time; returns the next sample.
// `sink_at(j)` is the sink for sample j on.
template <int S, int G, typename SinkAt>
inline std::size_t blocks(const std::int8_t* weights_i8, const std::int32_t* biases, std::size_t in_stride,
                          std::size_t group_count, const std::uint8_t* in, std::size_t j, std::size_t n,
                          const SinkAt& sink_at) {
  alignas(64) std::uint8_t us[S][kMaxStride];
  const std::uint8_t* u[S];
  for (int r = 0; r < S; ++r) u[r] = us[r];
  for (; j + S <= n; j += S) {
    for (int r = 0; r < S; ++r) offset_record(in + (j + r) * in_stride, in_stride, us[r]);
    records<S, G>(weights_i8, biases, in_stride, 0, group_count, u, sink_at(j));
  }
  return j;
}

// 4 samples × up to 4 groups at a time (16 accumulators in registers), then the rest one by one.
template <typename SinkAt>
inline void run(const std::int8_t* weights_i8, const std::int32_t* biases, std::size_t in_stride,
                std::size_t group_count, const std::uint8_t* in, std::size_t n, const SinkAt& sink_at) {
  const std::size_t j = blocks<4, 4>(weights_i8, biases, in_stride, group_count, in, 0, n, sink_at);
  blocks<1, 4>(weights_i8, biases, in_stride, group_count, in, j, n, sink_at);
}

// An output layer of at most 8 outputs (the codec's has 6) would use 8 or fewer of a group's 16
// lanes; instead each vector carries two samples, lanes 0..7 the first one's outputs and 8..15
// the second one's. The weight block of a quad is the first 8 outputs' half of the group's block,
// loaded into both halves; the inputs of a quad come from both records by one two-source
// permutation of their offset bytes (16 quads per pair of registers). The products and the
// starting sums are those of the groups of 16, so the bound above holds as it is. Four pairs go
// at a time, sharing each weight block; eight would spill registers.
//
// P pairs of samples from sample j on (the last sample alone, at the end, paired with itself).
template <int P>
inline void pairs_of_samples(const std::int8_t* weights_i8, __m512i biases, __m512i together, std::size_t in_stride,
                             std::size_t out_width, const std::uint8_t* in, std::size_t j, std::size_t n,
                             std::int32_t* out) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const std::size_t quads = in_stride / 4;
  __m512i acc[P];
  for (int r = 0; r < P; ++r) acc[r] = biases;
  for (std::size_t c = 0; c < quads; c += 16) {
    // Up to 64 bytes of each record; none beyond it is read.
    const std::size_t bytes = in_stride - 4 * c < 64 ? in_stride - 4 * c : 64;
    const __mmask64 within = bytes == 64 ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1;
    __m512i u[P][2];
    for (int r = 0; r < P; ++r) {
      const std::size_t first = j + 2 * static_cast<std::size_t>(r), second = first + 1 < n ? first + 1 : first;
      u[r][0] = _mm512_xor_si512(_mm512_maskz_loadu_epi8(within, in + first * in_stride + 4 * c), flip);
      u[r][1] = _mm512_xor_si512(_mm512_maskz_loadu_epi8(within, in + second * in_stride + 4 * c), flip);
    }
    __m512i index = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 16, 16, 16, 16, 16, 16, 16, 16);
    for (std::size_t p = c; p < quads && p < c + 16; ++p) {
      const __m512i block = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights_i8 + 64 * p)));
#pragma GCC unroll 4
      for (int r = 0; r < P; ++r) acc[r] = _mm512_dpbusd_epi32(acc[r], _mm512_permutex2var_epi32(u[r][0], index, u[r][1]), block);
      index = _mm512_add_epi32(index, _mm512_set1_epi32(1));
    }
  }
  for (int r = 0; r < P; ++r) {
    const std::size_t first = j + 2 * static_cast<std::size_t>(r), samples = first + 1 < n ? 2 : 1;
    const auto lanes = static_cast<__mmask16>((1u << (samples * out_width)) - 1);
    _mm512_mask_storeu_epi32(out + first * out_width, lanes, _mm512_permutexvar_epi32(together, acc[r]));
  }
}

void linear_in_pairs(const std::int8_t* weights_i8, const std::int32_t* offset_biases, std::size_t in_stride,
                     std::size_t out_width, const std::uint8_t* in, std::size_t n, std::int32_t* out) {
  const __m512i biases = _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset_biases)));
  // The two samples' outputs side by side: lanes 0..w-1 from the first half, w..2w-1 from the second.
  alignas(64) std::int32_t side_by_side[16] = {};
  for (std::size_t k = 0; k < 2 * out_width; ++k) side_by_side[k] = static_cast<std::int32_t>(k < out_width ? k : 8 + k - out_width);
  const __m512i together = _mm512_load_si512(side_by_side);
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) pairs_of_samples<4>(weights_i8, biases, together, in_stride, out_width, in, j, n, out);
  for (; j < n; j += 2) pairs_of_samples<1>(weights_i8, biases, together, in_stride, out_width, in, j, n, out);
}

}  // namespace

bool avx512_vnni_kernel_built() { return true; }

void avx512_vnni_hidden(const std::int8_t* weights_i8, const std::int32_t* offset_biases, std::size_t in_stride,
                        std::size_t out_stride, std::uint8_t shift, const std::uint8_t* in, std::size_t n,
                        std::uint8_t* out) {
  const __m512i half = _mm512_set1_epi32(shift > 0 ? std::int32_t{1} << (shift - 1) : 0);
  const __m128i count = _mm_cvtsi32_si128(shift);
  run(weights_i8, offset_biases, in_stride, out_stride / 16, in, n,
      [&](std::size_t j) { return Hidden{out_stride, half, count, out + j * out_stride}; });
}

void avx512_vnni_linear(const std::int8_t* weights_i8, const std::int32_t* offset_biases, std::size_t in_stride,
                        std::size_t out_width, const std::uint8_t* in, std::size_t n, std::int32_t* out) {
  if (out_width <= 8) return linear_in_pairs(weights_i8, offset_biases, in_stride, out_width, in, n, out);
  // Groups wholly beyond out_width are not computed.
  run(weights_i8, offset_biases, in_stride, (out_width + 15) / 16, in, n,
      [&](std::size_t j) { return Linear{out_width, out + j * out_width}; });
}

}  // namespace qelvo::nn::kernels

#else  // not compiled for AVX-512 VNNI: never selected, since cpu_has_avx512_vnni() is false off x86-64

#include "common/internal_error.hpp"

namespace qelvo::nn::kernels {

bool avx512_vnni_kernel_built() { return false; }

void avx512_vnni_hidden(const std::int8_t*, const std::int32_t*, std::size_t, std::size_t, std::uint8_t,
                        const std::uint8_t*, std::size_t, std::uint8_t*) {
  internal_error("AVX-512 VNNI kernel not built");
}

void avx512_vnni_linear(const std::int8_t*, const std::int32_t*, std::size_t, std::size_t, const std::uint8_t*,
                        std::size_t, std::int32_t*) {
  internal_error("AVX-512 VNNI kernel not built");
}

}  // namespace qelvo::nn::kernels

#endif

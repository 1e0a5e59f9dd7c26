// The AVX2 kernel. This is the only translation unit compiled with -mavx2; it is
// called only where the processor supports AVX2 (selected at run time), so the library still
// runs on processors without it. It includes nothing but integer types and the intrinsics, so
// no inline function compiled here with AVX2 instructions can be picked by the linker for other
// code.
//
// Per sample, for each group of 8 outputs the accumulators start from the biases and gain, step
// by step, the products of a few inputs broadcast to every lane with the group's block of
// weights for those inputs (one 256-bit register). Three forms of step:
//   - the first layer reads features (signed bytes): the record is sign-extended to 16-bit
//     values, and each step multiplies a pair of inputs (VPMADDWD) with Packed::weights_i16;
//   - later layers read activations (0..=127): each step multiplies a quad of input bytes as
//     they are (VPMADDUBSW, unsigned × signed bytes, adding pairs into 16 bits; then VPMADDWD
//     with ones, adding those pairs into 32 bits) with Packed::weights_i8. Exact: a product is
//     at most 127 × 128 = 16256 in magnitude, so a pair's sum (at most 32512) never saturates
//     16 bits, and a quad's sum is exact in 32;
//   - the first layer, where every pair of its weights is at most 128 in magnitude together
//     (Packed::offset_quads; the built-in models' are), takes the same steps on its features
//     offset by +128 into unsigned bytes, starting from Packed::offset_biases as the AVX-512
//     VNNI kernel does (avx512_vnni.cpp bounds its partial sums). Exact: a pair's sum is at most
//     255 × 128 = 32640 in magnitude. A quad step costs three instructions where two pairs cost
//     four.
// Every product and partial sum is exact and validation bounds every accumulator by 2^30, so the
// result equals the scalar kernel's.
#include "nn/kernels/avx2.hpp"

#if defined(__AVX2__)
#include <immintrin.h>

#include <cstring>

namespace qelvo::nn::kernels {
namespace {

constexpr std::size_t kMaxStride = 256;
constexpr std::size_t kBlockBytes = 32;  // one group's weights for one step

// The first layer's step: a pair of sign-extended inputs.
struct Pairs {
  static constexpr std::size_t kInputs = 2;
  // Sign-extends one record of in_stride bytes (a multiple of 16) into 16-bit values in `scratch`.
  static const std::uint8_t* record(const std::uint8_t* in, std::size_t in_stride, std::int16_t* scratch) {
    for (std::size_t i = 0; i < in_stride; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm256_store_si256(reinterpret_cast<__m256i*>(scratch + i), _mm256_cvtepi8_epi16(bytes));
    }
    return reinterpret_cast<const std::uint8_t*>(scratch);
  }
  static __m256i product(__m256i x, __m256i block) { return _mm256_madd_epi16(x, block); }
};

// A later layer's step: a quad of activation bytes.
struct Quads {
  static constexpr std::size_t kInputs = 4;
  static const std::uint8_t* record(const std::uint8_t* in, std::size_t, std::int16_t*) { return in; }
  static __m256i product(__m256i x, __m256i block) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(x, block), _mm256_set1_epi16(1));
  }
};

// The first layer's step where its weights allow it (Packed::offset_quads): a quad of features
// offset by +128 into unsigned bytes in `scratch`, multiplied as activations are.
struct OffsetQuads : Quads {
  static const std::uint8_t* record(const std::uint8_t* in, std::size_t in_stride, std::int16_t* scratch) {
    auto* u = reinterpret_cast<std::uint8_t*>(scratch);
    for (std::size_t i = 0; i < in_stride; i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      _mm_store_si128(reinterpret_cast<__m128i*>(u + i), _mm_xor_si128(bytes, _mm_set1_epi8(static_cast<char>(0x80))));
    }
    return u;
  }
};

// Accumulators of G consecutive groups for S records (x[s] as Form::record gives it). `w` points
// at the first group's weights, `biases` at its first bias. Each weight block is loaded once and
// used for all S records.
template <typename Form, int S, int G>
inline void accumulate(const std::uint8_t* w, const std::int32_t* biases, std::size_t in_stride,
                       const std::uint8_t* const (&x)[S], __m256i (&acc)[S][G]) {
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    const __m256i bias = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(biases + 8 * g));
#pragma GCC unroll 4
    for (int r = 0; r < S; ++r) acc[r][g] = bias;
  }
  const std::size_t steps = in_stride / Form::kInputs;
  const std::size_t group_size = steps * kBlockBytes;
  for (std::size_t p = 0; p < steps; ++p) {
    __m256i inputs[S];
#pragma GCC unroll 4
    for (int r = 0; r < S; ++r) {
      std::int32_t four_bytes;
      std::memcpy(&four_bytes, x[r] + 4 * p, 4);
      inputs[r] = _mm256_set1_epi32(four_bytes);
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + g * group_size + kBlockBytes * p));
#pragma GCC unroll 4
      for (int r = 0; r < S; ++r) acc[r][g] = _mm256_add_epi32(acc[r][g], Form::product(inputs[r], block));
    }
  }
}

// Rounds, shifts and clips the accumulators of G = 2 or 4 groups (16 or 32 outputs) and stores
// them as bytes. The saturating packs keep the order of values, so clipping the packed bytes to
// 0..127 clips the accumulators: per output one add and one shift, and per vector of bytes a
// pack or two, one clip and one permutation back into output order (the packs interleave the
// groups' 128-bit lanes by 4 bytes).
template <int G>
inline void store_activations(const __m256i (&acc)[G], __m256i half, __m128i shift, std::uint8_t* y) {
  const auto rounded = [&](int g) { return _mm256_sra_epi32(_mm256_add_epi32(acc[g], half), shift); };
  const __m256i low = _mm256_packs_epi32(rounded(0), rounded(1));
  const __m256i high = G == 4 ? _mm256_packs_epi32(rounded(2), rounded(3)) : low;
  const __m256i bytes = _mm256_min_epu8(_mm256_packus_epi16(low, high), _mm256_set1_epi8(127));
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  if constexpr (G == 4) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), ordered);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm256_castsi256_si128(ordered));
  }
}

template <typename Form, int S, int G>
inline void hidden_groups(const std::uint8_t* weights, const std::int32_t* biases, std::size_t in_stride,
                          std::size_t out_stride, std::size_t q, const std::uint8_t* const (&x)[S], __m256i half,
                          __m128i shift, std::uint8_t* y) {
  __m256i acc[S][G];
  accumulate<Form, S, G>(weights + q * (in_stride / Form::kInputs) * kBlockBytes, biases + 8 * q, in_stride, x, acc);
#pragma GCC unroll 4
  for (int r = 0; r < S; ++r) store_activations<G>(acc[r], half, shift, y + r * out_stride + 8 * q);
}

// S records: every group of outputs.
template <typename Form, int S>
inline void hidden_records(const std::uint8_t* weights, const std::int32_t* biases, std::size_t in_stride,
                           std::size_t out_stride, const std::uint8_t* const (&x)[S], __m256i half, __m128i shift,
                           std::uint8_t* y) {
  const std::size_t groups = out_stride / 8;  // even: out_stride is a multiple of 16
  std::size_t q = 0;
  for (; q + 4 <= groups; q += 4) hidden_groups<Form, S, 4>(weights, biases, in_stride, out_stride, q, x, half, shift, y);
  for (; q + 2 <= groups; q += 2) hidden_groups<Form, S, 2>(weights, biases, in_stride, out_stride, q, x, half, shift, y);
}

// Stores the first `count` (1..8) lanes.
inline void store_outputs(__m256i acc, std::size_t count, std::int32_t* y) {
  if (count >= 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), acc);
    return;
  }
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lanes);
  _mm256_maskstore_epi32(reinterpret_cast<int*>(y), mask, acc);
}

template <typename Form>
void hidden(const std::uint8_t* weights, const std::int32_t* biases, std::size_t in_stride, std::size_t out_stride,
            std::uint8_t shift, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  alignas(32) std::int16_t scratch[2][kMaxStride];
  const __m256i half = _mm256_set1_epi32(shift > 0 ? std::int32_t{1} << (shift - 1) : 0);
  const __m128i count = _mm_cvtsi32_si128(shift);
  std::size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    const std::uint8_t* const x[2] = {Form::record(in + j * in_stride, in_stride, scratch[0]),
                                      Form::record(in + (j + 1) * in_stride, in_stride, scratch[1])};
    hidden_records<Form, 2>(weights, biases, in_stride, out_stride, x, half, count, out + j * out_stride);
  }
  if (j < n) {
    const std::uint8_t* const x[1] = {Form::record(in + j * in_stride, in_stride, scratch[0])};
    hidden_records<Form, 1>(weights, biases, in_stride, out_stride, x, half, count, out + j * out_stride);
  }
}

template <typename Form>
void linear(const std::uint8_t* weights, const std::int32_t* biases, std::size_t in_stride, std::size_t out_width,
            const std::uint8_t* in, std::size_t n, std::int32_t* out) {
  alignas(32) std::int16_t scratch[4][kMaxStride];
  const std::size_t groups = (out_width + 7) / 8;  // groups wholly beyond out_width are not computed
  const std::size_t group_size = (in_stride / Form::kInputs) * kBlockBytes;
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const std::uint8_t* x[4];
    for (std::size_t r = 0; r < 4; ++r) x[r] = Form::record(in + (j + r) * in_stride, in_stride, scratch[r]);
    const std::uint8_t* const (&records)[4] = x;
    for (std::size_t q = 0; q < groups; ++q) {
      __m256i acc[4][1];
      accumulate<Form, 4, 1>(weights + q * group_size, biases + 8 * q, in_stride, records, acc);
      for (std::size_t r = 0; r < 4; ++r) store_outputs(acc[r][0], out_width - 8 * q, out + (j + r) * out_width + 8 * q);
    }
  }
  for (; j < n; ++j) {
    const std::uint8_t* const x[1] = {Form::record(in + j * in_stride, in_stride, scratch[0])};
    for (std::size_t q = 0; q < groups; ++q) {
      __m256i acc[1][1];
      accumulate<Form, 1, 1>(weights + q * group_size, biases + 8 * q, in_stride, x, acc);
      store_outputs(acc[0][0], out_width - 8 * q, out + j * out_width + 8 * q);
    }
  }
}

const std::uint8_t* bytes_of(const void* weights) { return static_cast<const std::uint8_t*>(weights); }

}  // namespace

bool avx2_kernel_built() { return true; }

void avx2_hidden(const std::int16_t* weights_i16, const std::int32_t* biases, std::size_t in_stride,
                 std::size_t out_stride, std::uint8_t shift, const std::uint8_t* in, std::size_t n,
                 std::uint8_t* out) {
  hidden<Pairs>(bytes_of(weights_i16), biases, in_stride, out_stride, shift, in, n, out);
}

void avx2_linear(const std::int16_t* weights_i16, const std::int32_t* biases, std::size_t in_stride,
                 std::size_t out_width, const std::uint8_t* in, std::size_t n, std::int32_t* out) {
  linear<Pairs>(bytes_of(weights_i16), biases, in_stride, out_width, in, n, out);
}

void avx2_hidden_quads(const std::int8_t* weights_i8, const std::int32_t* biases, std::size_t in_stride,
                       std::size_t out_stride, std::uint8_t shift, bool offset_inputs, const std::uint8_t* in,
                       std::size_t n, std::uint8_t* out) {
  if (offset_inputs) return hidden<OffsetQuads>(bytes_of(weights_i8), biases, in_stride, out_stride, shift, in, n, out);
  hidden<Quads>(bytes_of(weights_i8), biases, in_stride, out_stride, shift, in, n, out);
}

void avx2_linear_quads(const std::int8_t* weights_i8, const std::int32_t* biases, std::size_t in_stride,
                       std::size_t out_width, bool offset_inputs, const std::uint8_t* in, std::size_t n,
                       std::int32_t* out) {
  if (offset_inputs) return linear<OffsetQuads>(bytes_of(weights_i8), biases, in_stride, out_width, in, n, out);
  linear<Quads>(bytes_of(weights_i8), biases, in_stride, out_width, in, n, out);
}

}  // namespace qelvo::nn::kernels

#else  // not compiled for AVX2: never selected, since cpu_has_avx2() is false off x86-64

#include "common/internal_error.hpp"

namespace qelvo::nn::kernels {

bool avx2_kernel_built() { return false; }

void avx2_hidden(const std::int16_t*, const std::int32_t*, std::size_t, std::size_t, std::uint8_t,
                 const std::uint8_t*, std::size_t, std::uint8_t*) {
  internal_error("AVX2 kernel not built");
}

void avx2_linear(const std::int16_t*, const std::int32_t*, std::size_t, std::size_t, const std::uint8_t*,
                 std::size_t, std::int32_t*) {
  internal_error("AVX2 kernel not built");
}

void avx2_hidden_quads(const std::int8_t*, const std::int32_t*, std::size_t, std::size_t, std::uint8_t, bool,
                       const std::uint8_t*, std::size_t, std::uint8_t*) {
  internal_error("AVX2 kernel not built");
}

void avx2_linear_quads(const std::int8_t*, const std::int32_t*, std::size_t, std::size_t, bool, const std::uint8_t*,
                       std::size_t, std::int32_t*) {
  internal_error("AVX2 kernel not built");
}

}  // namespace qelvo::nn::kernels

#endif

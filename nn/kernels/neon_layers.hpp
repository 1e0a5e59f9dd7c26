#pragma once
// The layer loops that both NEON kernels share (neon.cpp and neon_dot.cpp include this, nothing
// else does). A kernel supplies a Form: its input and weight types, how it prepares a record and
// how it accumulates groups of 4 outputs; the loops here walk records and groups, then round,
// shift, clip and store. Everything here has internal linkage: each translation unit, compiled
// for its own instruction set, keeps its own copy, so the linker can never give the baseline
// kernel a function compiled with the dot-product extension.
//
// Per sample and group of 4 outputs the accumulator (one 128-bit register) starts from the
// biases; all S records of a block share each weight load. Every product and partial sum is
// exact and validation bounds every accumulator by 2^30, so the result equals the scalar kernel's.
#include <arm_neon.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qelvo::nn::kernels {
namespace {

// One widened input record; validation keeps every layer's inputs within it.
constexpr std::size_t kMaxStride = 256;
// Records per block: 4 records × 4 groups take 16 of the 32 vector registers as accumulators.
constexpr int kRecords = 4;
constexpr int kGroups = 4;  // 16 outputs: out_stride is a multiple of 16

// Calls step.template operator()<L>() for L = 0 .. N - 1: lane numbers must be constants.
template <int N, typename Step>
inline void for_lanes(const Step& step) {
  [&]<int... L>(std::integer_sequence<int, L...>) {
    (step.template operator()<L>(), ...);
  }(std::make_integer_sequence<int, N>{});
}

template <typename Form, int S>
using Records = std::array<const typename Form::Input*, S>;

template <typename Form, int S>
inline Records<Form, S> records(const std::uint8_t* in, std::size_t in_stride, std::int16_t (*scratch)[kMaxStride]) {
  Records<Form, S> x;
#pragma GCC unroll 4
  for (int r = 0; r < S; ++r) x[r] = Form::record(in + r * in_stride, in_stride, scratch[r]);
  return x;
}

// Rounds, shifts and clips 4 groups (16 outputs) and stores them as bytes: a rounding shift by
// -shift is (acc + 2^(shift-1)) >> shift, and the saturating narrowings keep the order of
// values, so clipping the bytes to 0..127 clips the accumulators.
inline void store_activations(const int32x4_t (&acc)[kGroups], int32x4_t right, std::uint8_t* y) {
  const auto narrowed = [&](int g) { return vqmovn_s32(vrshlq_s32(acc[g], right)); };
  const uint8x8_t low = vqmovun_s16(vcombine_s16(narrowed(0), narrowed(1)));
  const uint8x8_t high = vqmovun_s16(vcombine_s16(narrowed(2), narrowed(3)));
  vst1q_u8(y, vminq_u8(vcombine_u8(low, high), vdupq_n_u8(127)));
}

template <typename Form, int S>
inline void hidden_records(const typename Form::Weight* weights, const std::int32_t* biases, std::size_t in_stride,
                           std::size_t out_stride, const Records<Form, S>& x, int32x4_t right, std::uint8_t* y) {
  for (std::size_t q = 0; q < out_stride / 4; q += kGroups) {
    int32x4_t acc[S][kGroups];
    Form::template accumulate<S, kGroups>(weights + q * Form::group_size(in_stride), biases + 4 * q, in_stride, x, acc);
#pragma GCC unroll 4
    for (int r = 0; r < S; ++r) store_activations(acc[r], right, y + r * out_stride + 4 * q);
  }
}

// Calls body.template operator()<S>(j) for the blocks of kRecords records from record j, then
// for each record left over alone.
template <typename Body>
inline void in_blocks(std::size_t n, const Body& body) {
  std::size_t j = 0;
  for (; j + kRecords <= n; j += kRecords) body.template operator()<kRecords>(j);
  for (; j < n; ++j) body.template operator()<1>(j);
}

template <typename Form>
void hidden(const typename Form::Weight* weights, const std::int32_t* biases, std::size_t in_stride,
            std::size_t out_stride, std::uint8_t shift, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
  alignas(16) std::int16_t scratch[kRecords][kMaxStride];
  const int32x4_t right = vdupq_n_s32(-static_cast<std::int32_t>(shift));
  in_blocks(n, [&]<int S>(std::size_t j) {
    const Records<Form, S> x = records<Form, S>(in + j * in_stride, in_stride, scratch);
    hidden_records<Form, S>(weights, biases, in_stride, out_stride, x, right, out + j * out_stride);
  });
}

// Stores the first `count` lanes (all 4 when count >= 4).
inline void store_outputs(int32x4_t acc, std::size_t count, std::int32_t* y) {
  if (count >= 4) return vst1q_s32(y, acc);
  std::int32_t lanes[4];
  vst1q_s32(lanes, acc);
  std::memcpy(y, lanes, count * sizeof(std::int32_t));
}

template <typename Form, int S>
inline void linear_records(const typename Form::Weight* weights, const std::int32_t* biases, std::size_t in_stride,
                           std::size_t out_width, const Records<Form, S>& x, std::int32_t* y) {
  // Groups wholly beyond out_width are not computed.
  for (std::size_t q = 0; 4 * q < out_width; ++q) {
    int32x4_t acc[S][1];
    Form::template accumulate<S, 1>(weights + q * Form::group_size(in_stride), biases + 4 * q, in_stride, x, acc);
#pragma GCC unroll 4
    for (int r = 0; r < S; ++r) store_outputs(acc[r][0], out_width - 4 * q, y + r * out_width + 4 * q);
  }
}

template <typename Form>
void linear(const typename Form::Weight* weights, const std::int32_t* biases, std::size_t in_stride,
            std::size_t out_width, const std::uint8_t* in, std::size_t n, std::int32_t* out) {
  alignas(16) std::int16_t scratch[kRecords][kMaxStride];
  in_blocks(n, [&]<int S>(std::size_t j) {
    const Records<Form, S> x = records<Form, S>(in + j * in_stride, in_stride, scratch);
    linear_records<Form, S>(weights, biases, in_stride, out_width, x, out + j * out_width);
  });
}

// The accumulators of G groups start from their biases.
template <int S, int G>
inline void start_from_biases(const std::int32_t* biases, int32x4_t (&acc)[S][G]) {
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    const int32x4_t bias = vld1q_s32(biases + 4 * g);
#pragma GCC unroll 4
    for (int r = 0; r < S; ++r) acc[r][g] = bias;
  }
}

}  // namespace
}  // namespace qelvo::nn::kernels

// The baseline NEON kernel, for every aarch64 processor. Each record is sign-extended to 16-bit
// values once; per step a load of 8 weights holds one group's 4 outputs for two consecutive
// inputs, and SMLAL/SMLAL2 by element multiply them with those inputs taken from a register of
// the record, widening into the 32-bit accumulators (4 products per instruction, each exact).
// The layer loops are in neon_layers.hpp.
#include "nn/kernels/neon.hpp"

#if defined(__aarch64__)
#include "nn/kernels/neon_layers.hpp"

namespace qelvo::nn::kernels {
namespace {

struct Widened {
  using Input = std::int16_t;
  using Weight = std::int16_t;
  // Packed::weights_i16: for group q, input i, output k = 0..3 of the group, w[4q + k][i].
  static constexpr std::size_t group_size(std::size_t in_stride) { return 4 * in_stride; }

  // Sign-extends one record of in_stride bytes (a multiple of 16) into `scratch`.
  static const std::int16_t* record(const std::uint8_t* in, std::size_t in_stride, std::int16_t* scratch) {
    for (std::size_t i = 0; i < in_stride; i += 16) {
      const int8x16_t bytes = vreinterpretq_s8_u8(vld1q_u8(in + i));
      vst1q_s16(scratch + i, vmovl_s8(vget_low_s8(bytes)));
      vst1q_s16(scratch + i + 8, vmovl_high_s8(bytes));
    }
    return scratch;
  }

  template <int S, int G>
  static void accumulate(const std::int16_t* w, const std::int32_t* biases, std::size_t in_stride,
                         const std::array<const Input*, S>& x, int32x4_t (&acc)[S][G]) {
    start_from_biases<S, G>(biases, acc);
    const std::size_t group_size = Widened::group_size(in_stride);
    for (std::size_t i = 0; i < in_stride; i += 8) {
      int16x8_t inputs[S];
#pragma GCC unroll 4
      for (int r = 0; r < S; ++r) inputs[r] = vld1q_s16(x[r] + i);
      const std::int16_t* block = w + 4 * i;
      for_lanes<4>([&]<int P>() {  // inputs i + 2P and i + 2P + 1
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          const int16x8_t weights = vld1q_s16(block + g * group_size + 8 * P);
#pragma GCC unroll 4
          for (int r = 0; r < S; ++r) {
            acc[r][g] = vmlal_laneq_s16(acc[r][g], vget_low_s16(weights), inputs[r], 2 * P);
            acc[r][g] = vmlal_high_laneq_s16(acc[r][g], weights, inputs[r], 2 * P + 1);
          }
        }
      });
    }
  }
};

}  // namespace

bool neon_kernel_built() { return true; }

void neon_hidden(const std::int16_t* weights_i16, const std::int32_t* biases, std::size_t in_stride,
                 std::size_t out_stride, std::uint8_t shift, const std::uint8_t* in, std::size_t n,
                 std::uint8_t* out) {
  hidden<Widened>(weights_i16, biases, in_stride, out_stride, shift, in, n, out);
}

void neon_linear(const std::int16_t* weights_i16, const std::int32_t* biases, std::size_t in_stride,
                 std::size_t out_width, const std::uint8_t* in, std::size_t n, std::int32_t* out) {
  linear<Widened>(weights_i16, biases, in_stride, out_width, in, n, out);
}

}  // namespace qelvo::nn::kernels

#else  // not compiled for aarch64: never selected, since cpu_has_neon() is false elsewhere

#include "common/internal_error.hpp"

namespace qelvo::nn::kernels {

bool neon_kernel_built() { return false; }

void neon_hidden(const std::int16_t*, const std::int32_t*, std::size_t, std::size_t, std::uint8_t,
                 const std::uint8_t*, std::size_t, std::uint8_t*) {
  internal_error("NEON kernel not built");
}

void neon_linear(const std::int16_t*, const std::int32_t*, std::size_t, std::size_t, const std::uint8_t*,
                 std::size_t, std::int32_t*) {
  internal_error("NEON kernel not built");
}

}  // namespace qelvo::nn::kernels

#endif

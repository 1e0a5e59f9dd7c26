// The NEON kernel with the dot-product extension (SDOT). This is the only translation unit
// compiled with it; it is called only where the processor has it (cpu_has_neon_dot(), selected at
// run time). Signed bytes are multiplied as they are, features and activations alike: per step a
// load of 16 weights holds one group's 4 outputs for a quad of inputs, and SDOT by element adds
// each output's 4 products with that quad, taken from a register of 16 input bytes, into its
// 32-bit lane. Exact: a product is at most 128 × 128 in magnitude, a quad's sum 2^16. The layer
// loops are in neon_layers.hpp.
#include "nn/kernels/neon.hpp"

#if defined(__aarch64__) && defined(__ARM_FEATURE_DOTPROD)
#include "nn/kernels/neon_layers.hpp"

namespace qelvo::nn::kernels {
namespace {

struct Quads {
  using Input = std::int8_t;
  using Weight = std::int8_t;
  // Packed::weights_i8: for group q, quad p, output k = 0..3 of the group, w[4q + k][4p .. 4p + 3].
  static constexpr std::size_t group_size(std::size_t in_stride) { return 4 * in_stride; }

  static const std::int8_t* record(const std::uint8_t* in, std::size_t, std::int16_t*) {
    return reinterpret_cast<const std::int8_t*>(in);
  }

  template <int S, int G>
  static void accumulate(const std::int8_t* w, const std::int32_t* biases, std::size_t in_stride,
                         const std::array<const Input*, S>& x, int32x4_t (&acc)[S][G]) {
    start_from_biases<S, G>(biases, acc);
    const std::size_t group_size = Quads::group_size(in_stride);
    for (std::size_t i = 0; i < in_stride; i += 16) {
      int8x16_t inputs[S];
#pragma GCC unroll 4
      for (int r = 0; r < S; ++r) inputs[r] = vld1q_s8(x[r] + i);
      const std::int8_t* block = w + 4 * i;
      for_lanes<4>([&]<int P>() {  // inputs i + 4P .. i + 4P + 3
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
          const int8x16_t weights = vld1q_s8(block + g * group_size + 16 * P);
#pragma GCC unroll 4
          for (int r = 0; r < S; ++r) acc[r][g] = vdotq_laneq_s32(acc[r][g], weights, inputs[r], P);
        }
      });
    }
  }
};

}  // namespace

bool neon_dot_kernel_built() { return true; }

void neon_dot_hidden(const std::int8_t* weights_i8, const std::int32_t* biases, std::size_t in_stride,
                     std::size_t out_stride, std::uint8_t shift, const std::uint8_t* in, std::size_t n,
                     std::uint8_t* out) {
  hidden<Quads>(weights_i8, biases, in_stride, out_stride, shift, in, n, out);
}

void neon_dot_linear(const std::int8_t* weights_i8, const std::int32_t* biases, std::size_t in_stride,
                     std::size_t out_width, const std::uint8_t* in, std::size_t n, std::int32_t* out) {
  linear<Quads>(weights_i8, biases, in_stride, out_width, in, n, out);
}

}  // namespace qelvo::nn::kernels

#else  // not compiled with the dot products: never selected, since cpu_has_neon_dot() is false off aarch64

#include "common/internal_error.hpp"

namespace qelvo::nn::kernels {

bool neon_dot_kernel_built() { return false; }

void neon_dot_hidden(const std::int8_t*, const std::int32_t*, std::size_t, std::size_t, std::uint8_t,
                     const std::uint8_t*, std::size_t, std::uint8_t*) {
  internal_error("NEON dot-product kernel not built");
}

void neon_dot_linear(const std::int8_t*, const std::int32_t*, std::size_t, std::size_t, const std::uint8_t*,
                     std::size_t, std::int32_t*) {
  internal_error("NEON dot-product kernel not built");
}

}  // namespace qelvo::nn::kernels

#endif

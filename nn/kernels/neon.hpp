#pragma once
// The two NEON kernels of aarch64, the contract of the scalar ones in nn/kernels/kernel.hpp:
//   - neon (neon.cpp, the baseline instruction set) over Packed::weights_i16 in columns of 4
//     outputs, multiplying 16-bit values into 32-bit accumulators (SMLAL by element);
//   - neon-dot (neon_dot.cpp, compiled with the dot-product extension) over Packed::weights_i8
//     in quads of 4 outputs, 16 byte products per instruction (SDOT by element). Call it only
//     where cpu_has_neon_dot() is true.
// Like avx2.hpp, this header includes nothing but integer types, so that neither translation
// unit instantiates an inline function that the other, or the rest of the library, could end
// up linking against.
#include <cstddef>
#include <cstdint>

namespace qelvo::nn::kernels {

// Whether this build compiled each kernel (false off aarch64).
bool neon_kernel_built();
bool neon_dot_kernel_built();

// n records of in_stride input bytes -> n records of out_stride bytes, clip(round(acc >> shift)).
void neon_hidden(const std::int16_t* weights_i16, const std::int32_t* biases, std::size_t in_stride,
                 std::size_t out_stride, std::uint8_t shift, const std::uint8_t* in, std::size_t n,
                 std::uint8_t* out);
void neon_dot_hidden(const std::int8_t* weights_i8, const std::int32_t* biases, std::size_t in_stride,
                     std::size_t out_stride, std::uint8_t shift, const std::uint8_t* in, std::size_t n,
                     std::uint8_t* out);

// n records of in_stride input bytes -> n × out_width raw accumulators.
void neon_linear(const std::int16_t* weights_i16, const std::int32_t* biases, std::size_t in_stride,
                 std::size_t out_width, const std::uint8_t* in, std::size_t n, std::int32_t* out);
void neon_dot_linear(const std::int8_t* weights_i8, const std::int32_t* biases, std::size_t in_stride,
                     std::size_t out_width, const std::uint8_t* in, std::size_t n, std::int32_t* out);

}  // namespace qelvo::nn::kernels

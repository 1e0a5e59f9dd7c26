#pragma once
// The AVX-512 VNNI kernels, the contract of the scalar ones in nn/kernels/kernel.hpp over
// Packed::weights_i8 and Packed::offset_biases. Call them only where cpu_has_avx512_vnni() is
// true. Like avx2.hpp, this header includes nothing but integer types, so that avx512_vnni.cpp,
// the only translation unit compiled with the AVX-512 flags, instantiates no inline function
// that other code could end up linking against.
#include <cstddef>
#include <cstdint>

namespace qelvo::nn::kernels {

// Whether this build compiled the AVX-512 VNNI kernel (false off x86-64).
bool avx512_vnni_kernel_built();

// n records of in_stride input bytes -> n records of out_stride bytes, clip(round(acc >> shift)).
void avx512_vnni_hidden(const std::int8_t* weights_i8, const std::int32_t* offset_biases, std::size_t in_stride,
                        std::size_t out_stride, std::uint8_t shift, const std::uint8_t* in, std::size_t n,
                        std::uint8_t* out);

// n records of in_stride input bytes -> n × out_width raw accumulators.
void avx512_vnni_linear(const std::int8_t* weights_i8, const std::int32_t* offset_biases, std::size_t in_stride,
                        std::size_t out_width, const std::uint8_t* in, std::size_t n, std::int32_t* out);

}  // namespace qelvo::nn::kernels

#pragma once
// The compute kernels of the network: the set of kernels, how one is chosen (the
// processor's and the OS's support, and QELVO_KERNEL), and the weight layout (`Packed`) each one
// reads. Every kernel gives bit-identical results: inputs and weights are 8-bit, so every product
// is exact; validation bounds every accumulator by 2^30, so no partial sum can wrap (the
// AVX-512 VNNI kernel's own bound is in avx512_vnni.cpp); rounding, shift and clip are applied
// once to the final accumulator.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nn/kernels/avx2.hpp"
#include "nn/kernels/avx512_vnni.hpp"
#include "nn/kernels/neon.hpp"

namespace qelvo::nn {

// Values in their format order. On x86-64 only Scalar, Avx2 and Avx512Vnni ever run, on aarch64
// only Scalar, Neon and NeonDot; the other processors' names (and Wasm128, which no build has)
// are recognised by the selection and replaced by the automatic choice.
enum class Kernel : std::uint8_t { Scalar = 0, Neon = 1, NeonDot = 2, Avx2 = 3, Wasm128 = 4, Avx512Vnni = 5 };

// Every kernel, in value order.
inline constexpr Kernel kKernels[] = {Kernel::Scalar, Kernel::Neon,    Kernel::NeonDot,
                                      Kernel::Avx2,   Kernel::Wasm128, Kernel::Avx512Vnni};

// The kernel of an exact, case-sensitive name: "scalar", "neon", "neon-dot", "avx2", "wasm128" or
// "avx512-vnni".
std::optional<Kernel> kernel_from_name(std::string_view name);
std::string_view kernel_name(Kernel kernel);

// Whether a kernel runs on this machine: Scalar always, Avx2, Avx512Vnni, Neon and NeonDot where
// this build has them and the processor and the OS support them (common/cpu_features.hpp), the
// other processors' kernels never.
bool kernel_runs_here(Kernel kernel);

// The automatic choice: the fastest kernel that runs here (Avx512Vnni, then Avx2; NeonDot, then
// Neon; then Scalar).
Kernel automatic_kernel();

// The kernel for networks loaded now. Reads QELVO_KERNEL at every call: a name of a kernel that
// runs here ("scalar", "avx2", "avx512-vnni", "neon", "neon-dot") forces that kernel; anything
// else (a kernel this machine cannot run, another architecture's name, an unknown or empty value)
// gives the automatic choice. The built-in models are parsed once per process, at their first
// use, so for them the variable counts only as it is at that moment.
Kernel detect_kernel();

// The kernel that actually runs for a requested one on this machine: a kernel that does not run
// here (kernel_runs_here) becomes Scalar.
Kernel normalise_kernel(Kernel kernel);

// A width rounded up to a multiple of 16: the stride of an activation record.
constexpr std::size_t stride_of(std::size_t width) { return (width + 15) & ~std::size_t{15}; }

// One layer's weights rearranged for its kernel.
struct Packed {
  std::vector<std::int32_t> biases;       // the biases, then zeros up to out_stride
  std::vector<std::int8_t> weights;       // Scalar only: out_stride × in_stride, zero-filled
  // Avx2 on features: groups of 8 outputs × pairs of inputs; Neon: groups of 4 outputs × inputs.
  std::vector<std::int16_t> weights_i16;
  // Avx2 on activations, or on features with offset_quads: groups of 8 outputs × quads of inputs;
  // Avx512Vnni: groups of 16 × quads; NeonDot: groups of 4 × quads.
  std::vector<std::int8_t> weights_i8;
  // Avx512Vnni, and Avx2 with offset_quads: b − 128 × Σ w per output, then zeros.
  std::vector<std::int32_t> offset_biases;
  std::size_t in_stride = 0;
  std::size_t out_stride = 0;
  // The layer reads activations (0..=127, every layer but the first) rather than features
  // (signed bytes): the AVX2 kernel then multiplies the bytes as they are.
  bool reads_activations = false;
  // Avx2 on features whose weights come in pairs (2p, 2p + 1) of at most 128 in magnitude
  // together, for every output: the kernel then reads the features offset by +128 as unsigned
  // bytes in quads, as the Avx512Vnni kernel does (a pair of products then stays within 16 bits:
  // 255 × 128), instead of sign-extending them into pairs.
  bool offset_quads = false;

  // Packs a layer (weights row per output, out_width × in_width) for a normalised kernel
  // (Scalar, Avx2, Avx512Vnni, Neon or NeonDot). Avx2 layout on features: for group q, pair p,
  // output k = 0..7 of the group, the two values w[8q + k][2p] and w[8q + k][2p + 1] (0 outside
  // the widths). Neon layout: for group q, input i, output k = 0..3, w[4q + k][i].
  // Quad layouts (Avx2 on activations or with offset_quads, groups of G = 8; Avx512Vnni, G = 16;
  // NeonDot, G = 4, which multiplies signed inputs as they are, with the plain biases):
  // for group q, quad p, output k = 0..G-1 of the group, the four values w[Gq + k][4p] ..
  // w[Gq + k][4p + 3] (0 outside the widths). The Avx512Vnni kernel, and the Avx2 one with
  // offset_quads, read inputs offset by +128, which offset_biases makes up for.
  static Packed pack(std::span<const std::int8_t> weights, std::span<const std::int32_t> biases,
                     std::size_t in_width, std::size_t out_width, Kernel kernel, bool reads_activations = false);
};

namespace kernels {

// Portable kernels over records of in_stride input bytes (read as signed 8-bit). scalar_hidden
// writes n records of out_stride bytes (clip(round(acc >> shift)) to 0..127, zero beyond
// out_width); scalar_linear writes n × out_width raw accumulators.
void scalar_hidden(const Packed& packed, std::size_t out_width, std::uint8_t shift, const std::uint8_t* in,
                   std::size_t n, std::uint8_t* out);
void scalar_linear(const Packed& packed, std::size_t out_width, const std::uint8_t* in, std::size_t n,
                   std::int32_t* out);

// The AVX2, AVX-512 VNNI and NEON kernels are declared in nn/kernels/avx2.hpp, avx512_vnni.hpp
// and neon.hpp.

}  // namespace kernels
}  // namespace qelvo::nn

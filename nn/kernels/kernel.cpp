/*
 * Maps kernel names to the Kernel values and back, decides which kernels can run on this machine,
 * picks one automatically or from QELVO_KERNEL, and rearranges a layer's weights into the layout
 * each kernel reads. Every selection path goes through kernel_runs_here, which requires both that
 * the build compiled the kernel and that the processor supports it. automatic_kernel,
 * detect_kernel and normalise_kernel all fall back on it. Packed::pack expects an already
 * normalised kernel and fills only the weight vectors that kernel's branch writes, besides biases
 * and strides.
 */
#include "nn/kernels/kernel.hpp"

#include <cstdlib>

#include "common/cpu_features.hpp"

namespace qelvo::nn {

std::optional<Kernel> kernel_from_name(std::string_view name) {
  // The names are distinct, so at most one entry can match.
  for (Kernel kernel : kKernels) {
    if (name == kernel_name(kernel)) return kernel;
  }
  return std::nullopt;
}

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::Scalar: return "scalar";
    case Kernel::Neon: return "neon";
    case Kernel::NeonDot: return "neon-dot";
    case Kernel::Avx2: return "avx2";
    case Kernel::Wasm128: return "wasm128";
    case Kernel::Avx512Vnni: return "avx512-vnni";
  }
  // Reached only for a value outside the enumerators, such as a byte cast to Kernel.
  return "unknown";
}

bool kernel_runs_here(Kernel kernel) {
  switch (kernel) {
    case Kernel::Scalar: return true;
    // The build check comes first, so the processor is not queried for a kernel this build lacks.
    case Kernel::Avx2: return kernels::avx2_kernel_built() && cpu_has_avx2();
    case Kernel::Avx512Vnni: return kernels::avx512_vnni_kernel_built() && cpu_has_avx512_vnni();
    case Kernel::Neon: return kernels::neon_kernel_built() && cpu_has_neon();
    case Kernel::NeonDot: return kernels::neon_dot_kernel_built() && cpu_has_neon_dot();
    // Naming wasm128 in QELVO_KERNEL therefore always falls back to the automatic choice.
    case Kernel::Wasm128: return false;
  }
  return false;
}

Kernel automatic_kernel() {
  for (Kernel kernel : {Kernel::Avx512Vnni, Kernel::Avx2, Kernel::NeonDot, Kernel::Neon}) {
    if (kernel_runs_here(kernel)) return kernel;
  }
  return Kernel::Scalar;
}

Kernel detect_kernel() {
  const char* value = std::getenv("QELVO_KERNEL");
  if (value == nullptr) return automatic_kernel();
  // A kernel that cannot run here, other architectures' kernels and unknown or empty names are
  // ignored without a message.
  const std::optional<Kernel> named = kernel_from_name(value);
  // For example, QELVO_KERNEL=neon on x86-64 parses to Neon, but kernel_runs_here is false for it,
  // so automatic_kernel decides.
  return named && kernel_runs_here(*named) ? *named : automatic_kernel();
}

Kernel normalise_kernel(Kernel kernel) { return kernel_runs_here(kernel) ? kernel : Kernel::Scalar; }

Packed Packed::pack(std::span<const std::int8_t> weights, std::span<const std::int32_t> biases,
                    std::size_t in_width, std::size_t out_width, Kernel kernel, bool reads_activations) {
  Packed p;
  p.reads_activations = reads_activations;
  // Strides round up to 16: in_width 10 gives 16, and 33 gives 48.
  p.in_stride = stride_of(in_width);
  p.out_stride = stride_of(out_width);
  // Zero biases beyond out_width let the vector kernels compute whole groups without reading past
  // the vector.
  p.biases.assign(p.out_stride, 0);
  for (std::size_t o = 0; o < out_width; ++o) p.biases[o] = biases[o];
  // Returns 0 outside the real widths, so padded rows and columns add nothing to any accumulator.
  const auto w = [&](std::size_t o, std::size_t i) -> std::int8_t {
    return o < out_width && i < in_width ? weights[o * in_width + i] : std::int8_t{0};
  };
  const auto pack_columns = [&](std::size_t group) {
    p.weights_i16.reserve(p.out_stride * p.in_stride);
    for (std::size_t q = 0; q < p.out_stride / group; ++q) {
      for (std::size_t i = 0; i < p.in_stride; ++i) {
        for (std::size_t k = 0; k < group; ++k) p.weights_i16.push_back(w(group * q + k, i));
      }
    }
  };
  const auto pack_quads = [&](std::size_t group) {
    p.weights_i8.reserve(p.out_stride * p.in_stride);
    // Group q spans in_stride * group bytes. With G = 16 and in_stride 32, w[16q + k][4p + b]
    // lands at 512q + 64p + 4k + b.
    for (std::size_t q = 0; q < p.out_stride / group; ++q) {
      for (std::size_t quad = 0; quad < p.in_stride / 4; ++quad) {
        for (std::size_t k = 0; k < group; ++k) {
          for (std::size_t b = 0; b < 4; ++b) p.weights_i8.push_back(w(group * q + k, 4 * quad + b));
        }
      }
    }
  };
  // The offset kernels read each input as x + 128, and Σ w(x + 128) = Σ w·x + 128 Σ w, so
  // subtracting 128 Σ w restores the exact sum. For weights {1, -3} and bias 10, the sum is -2 and
  // the offset bias is 266.
  const auto pack_offset_biases = [&] {
    p.offset_biases.assign(p.out_stride, 0);
    for (std::size_t o = 0; o < out_width; ++o) {
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < in_width; ++i) sum += w(o, i);
      p.offset_biases[o] = static_cast<std::int32_t>(biases[o] - 128 * sum);
    }
  };
  // With unsigned inputs up to 255, a pair with |w| sums of at most 128 keeps its two products
  // within 255 × 128 = 32640. A pair such as 100 and -29 gives 129 and sends the whole layer to
  // the 16-bit pair layout.
  const auto pairs_fit_offset_inputs = [&] {
    for (std::size_t o = 0; o < out_width; ++o) {
      for (std::size_t i = 0; i < in_width; i += 2) {
        if (std::abs(int{w(o, i)}) + std::abs(int{w(o, i + 1)}) > 128) return false;
      }
    }
    return true;
  };
  // Activations are 0..127, so the quads need no offset and keep the plain biases.
  if (kernel == Kernel::Avx2 && reads_activations) {
    pack_quads(8);
  } else if (kernel == Kernel::Avx2 && pairs_fit_offset_inputs()) {
    p.offset_quads = true;
    pack_quads(8);
    pack_offset_biases();
  } else if (kernel == Kernel::Avx2) {
    p.weights_i16.reserve(p.out_stride * p.in_stride);
    for (std::size_t q = 0; q < p.out_stride / 8; ++q) {
      for (std::size_t pair = 0; pair < p.in_stride / 2; ++pair) {
        for (std::size_t k = 0; k < 8; ++k) {
          p.weights_i16.push_back(w(8 * q + k, 2 * pair));
          p.weights_i16.push_back(w(8 * q + k, 2 * pair + 1));
        }
      }
    }
  } else if (kernel == Kernel::Avx512Vnni) {
    // AVX-512 VNNI always uses offset inputs, with no pair check, so it always needs
    // offset_biases.
    pack_quads(16);
    pack_offset_biases();
  } else if (kernel == Kernel::Neon) {
    pack_columns(4);
  } else if (kernel == Kernel::NeonDot) {
    pack_quads(4);
  } else {
    // Scalar gets a row per output padded to in_stride columns, which matches dot's whole-stride
    // loop.
    p.weights.assign(p.out_stride * p.in_stride, 0);
    for (std::size_t o = 0; o < out_width; ++o) {
      for (std::size_t i = 0; i < in_width; ++i) p.weights[o * p.in_stride + i] = weights[o * in_width + i];
    }
  }
  return p;
}

}  // namespace qelvo::nn

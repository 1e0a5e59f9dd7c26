#include "nn/kernels/kernel.hpp"

#include <cstdlib>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace qelvo::nn {

std::optional<Kernel> kernel_from_name(std::string_view name) {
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
  return "unknown";
}

namespace {

struct CpuFeatures {
  bool avx2 = false;
  bool avx512_bw = false;
  bool avx512_vnni = false;
};

CpuFeatures query_cpu() {
  CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & bit_OSXSAVE) == 0) return features;  // XGETBV unavailable: no extended state is enabled
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  // The OS saves the SSE and AVX (YMM) state; for AVX-512 also the opmask and both ZMM parts.
  const bool ymm_state = (xcr0_low & 0x06) == 0x06;
  const bool zmm_state = (xcr0_low & 0xE6) == 0xE6;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.avx2 = ymm_state && (ebx & bit_AVX2) != 0;
  const unsigned avx512_bw = bit_AVX512F | bit_AVX512BW;
  features.avx512_bw = zmm_state && (ebx & avx512_bw) == avx512_bw;
  const unsigned avx512 = avx512_bw | bit_AVX512VL;
  features.avx512_vnni = zmm_state && (ebx & avx512) == avx512 && (ecx & bit_AVX512VNNI) != 0;
#endif
  return features;
}

const CpuFeatures& cpu() {
  static const CpuFeatures features = query_cpu();  // initialised once, race-free
  return features;
}

}  // namespace

bool cpu_has_avx2() { return kernels::avx2_kernel_built() && cpu().avx2; }

bool cpu_has_avx512_bw() { return cpu().avx512_bw; }

bool cpu_has_avx512_vnni() { return kernels::avx512_vnni_kernel_built() && cpu().avx512_vnni; }

bool kernel_runs_here(Kernel kernel) {
  switch (kernel) {
    case Kernel::Scalar: return true;
    case Kernel::Avx2: return cpu_has_avx2();
    case Kernel::Avx512Vnni: return cpu_has_avx512_vnni();
    case Kernel::Neon:
    case Kernel::NeonDot:
    case Kernel::Wasm128: return false;
  }
  return false;
}

Kernel automatic_kernel() {
  for (Kernel kernel : {Kernel::Avx512Vnni, Kernel::Avx2}) {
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
  return named && kernel_runs_here(*named) ? *named : automatic_kernel();
}

Kernel normalise_kernel(Kernel kernel) { return kernel_runs_here(kernel) ? kernel : Kernel::Scalar; }

Packed Packed::pack(std::span<const std::int8_t> weights, std::span<const std::int32_t> biases,
                    std::size_t in_width, std::size_t out_width, Kernel kernel) {
  Packed p;
  p.in_stride = stride_of(in_width);
  p.out_stride = stride_of(out_width);
  p.biases.assign(p.out_stride, 0);
  for (std::size_t o = 0; o < out_width; ++o) p.biases[o] = biases[o];
  const auto w = [&](std::size_t o, std::size_t i) -> std::int8_t {
    return o < out_width && i < in_width ? weights[o * in_width + i] : std::int8_t{0};
  };
  if (kernel == Kernel::Avx2) {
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
    p.weights_i8.reserve(p.out_stride * p.in_stride);
    for (std::size_t q = 0; q < p.out_stride / 16; ++q) {
      for (std::size_t quad = 0; quad < p.in_stride / 4; ++quad) {
        for (std::size_t k = 0; k < 16; ++k) {
          for (std::size_t b = 0; b < 4; ++b) p.weights_i8.push_back(w(16 * q + k, 4 * quad + b));
        }
      }
    }
    p.offset_biases.assign(p.out_stride, 0);
    for (std::size_t o = 0; o < out_width; ++o) {
      std::int64_t sum = 0;
      for (std::size_t i = 0; i < in_width; ++i) sum += w(o, i);
      p.offset_biases[o] = static_cast<std::int32_t>(biases[o] - 128 * sum);
    }
  } else {
    p.weights.assign(p.out_stride * p.in_stride, 0);
    for (std::size_t o = 0; o < out_width; ++o) {
      for (std::size_t i = 0; i < in_width; ++i) p.weights[o * p.in_stride + i] = weights[o * in_width + i];
    }
  }
  return p;
}

}  // namespace qelvo::nn

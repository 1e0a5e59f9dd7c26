/*
 * Picks which table of codec row kernels runs: the portable table, or the AVX2 or AVX-512 table
 * where this build compiled it and the processor supports it. codec_kernels reads QELVO_KERNEL
 * once and passes it to codec_kernels_for. That function falls back to the widest runnable table
 * when the name is null, unknown or rejected by nn::kernel_runs_here. runnable_codec_kernels lists
 * every runnable table, portable first.
 */
#include "codec/kernels/kernel.hpp"

#include <cstdlib>
#include <optional>

#include "common/cpu_features.hpp"
#include "nn/kernels/kernel.hpp"

namespace qelvo::codec {
namespace {

constexpr CodecKernels kPortable{"scalar", scalar_statistics, scalar_features, scalar_run_tests, scalar_residual_codes};
constexpr CodecKernels kAvx2{"avx2", avx2_statistics, avx2_features, avx2_run_tests, avx2_residual_codes};
constexpr CodecKernels kAvx512{"avx512", avx512_statistics, avx512_features, avx512_run_tests, avx512_residual_codes};

bool avx2_runs() { return avx2_kernels_built() && cpu_has_avx2(); }
// The AVX-512 forms hand short rows to the AVX2 ones.
bool avx512_runs() { return avx512_kernels_built() && cpu_has_avx512_bw() && avx2_runs(); }

const CodecKernels& widest() {
  if (avx512_runs()) return kAvx512;
  if (avx2_runs()) return kAvx2;
  return kPortable;
}

}  // namespace

const CodecKernels& codec_kernels_for(const char* kernel_name) {
  const std::optional<nn::Kernel> named = kernel_name ? nn::kernel_from_name(kernel_name) : std::nullopt;
  if (!named || !nn::kernel_runs_here(*named)) return widest();
  switch (*named) {
    case nn::Kernel::Scalar: return kPortable;
    // The network's AVX2 kernel may run here while the codec's AVX2 forms were not built, so this
    // checks again and drops to portable.
    case nn::Kernel::Avx2: return avx2_runs() ? kAvx2 : kPortable;
    // Any other kernel, such as an AVX-512 one, gets widest(), which itself falls back to AVX2 or
    // portable where AVX-512 cannot run.
    default: return widest();
  }
}

const CodecKernels& portable_kernels() { return kPortable; }

const CodecKernels& codec_kernels() {
  // A function-local static reference, initialised once and thread-safely, so later changes to
  // QELVO_KERNEL have no effect.
  static const CodecKernels& table = codec_kernels_for(std::getenv("QELVO_KERNEL"));
  return table;
}

std::size_t runnable_codec_kernels(const CodecKernels* (&tables)[3]) {
  std::size_t count = 0;
  tables[count++] = &kPortable;
  if (avx2_runs()) tables[count++] = &kAvx2;
  if (avx512_runs()) tables[count++] = &kAvx512;
  return count;
}

}  // namespace qelvo::codec

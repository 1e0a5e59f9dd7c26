#include "common/cpu_features.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace qelvo {
namespace {

struct CpuFeatures {
  bool sse42 = false;
  bool avx2 = false;
  bool avx512_bw = false;
  bool avx512_vnni = false;
  bool neon = false;
  bool neon_dot = false;
};

CpuFeatures query_cpu() {
  CpuFeatures features;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  features.sse42 = (ecx & bit_SSE4_2) != 0;  // no OS state: it works on the general registers
  if (__get_cpuid_max(0, nullptr) < 7) return features;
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
#elif defined(__aarch64__) && defined(__linux__)
  // The kernel reports what user code may run; no OS state needs checking on top.
  const unsigned long hwcap = getauxval(AT_HWCAP);
  features.neon = (hwcap & HWCAP_ASIMD) != 0;
  features.neon_dot = features.neon && (hwcap & HWCAP_ASIMDDP) != 0;
#endif
  return features;
}

const CpuFeatures& cpu() {
  static const CpuFeatures features = query_cpu();  // initialised once, race-free
  return features;
}

}  // namespace

bool cpu_has_sse42() { return cpu().sse42; }
bool cpu_has_avx2() { return cpu().avx2; }
bool cpu_has_avx512_bw() { return cpu().avx512_bw; }
bool cpu_has_avx512_vnni() { return cpu().avx512_vnni; }
bool cpu_has_neon() { return cpu().neon; }
bool cpu_has_neon_dot() { return cpu().neon_dot; }

}  // namespace qelvo

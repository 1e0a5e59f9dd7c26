#pragma once
// What the processor offers and the operating system has enabled, for the libraries' vector code:
// one query per process, cached (CPUID and XGETBV on x86-64, the kernel's hardware capabilities on
// aarch64 Linux). The x86 features are false elsewhere, the Arm ones off aarch64.
namespace qelvo {

// SSE4.2, which has the CRC-32C instruction.
bool cpu_has_sse42();
// AVX2, with the YMM state saved by the OS.
bool cpu_has_avx2();
// AVX-512 F and BW, with the opmask and ZMM state saved by the OS.
bool cpu_has_avx512_bw();
// AVX-512 F, BW, VL and VNNI, with the opmask and ZMM state saved by the OS.
bool cpu_has_avx512_vnni();
// Advanced SIMD (NEON), and with it the dot-product instructions SDOT/UDOT (FEAT_DotProd).
bool cpu_has_neon();
bool cpu_has_neon_dot();

}  // namespace qelvo

#pragma once
// What the processor offers and the operating system has enabled, for the libraries' vector code:
// one CPUID/XGETBV query per process, cached. Everything is false off x86-64, where only the
// portable paths run.
namespace qelvo {

// SSE4.2, which has the CRC-32C instruction.
bool cpu_has_sse42();
// AVX2, with the YMM state saved by the OS.
bool cpu_has_avx2();
// AVX-512 F and BW, with the opmask and ZMM state saved by the OS.
bool cpu_has_avx512_bw();
// AVX-512 F, BW, VL and VNNI, with the opmask and ZMM state saved by the OS.
bool cpu_has_avx512_vnni();

}  // namespace qelvo

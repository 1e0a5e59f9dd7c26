#include "common/cpu_features.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace qelvo {
namespace {

TEST(CpuFeatures, CachedAndAgreeWithTheCompilersOwnCheck) {
  const auto query = [] {
    return std::array<bool, 6>{cpu_has_sse42(),       cpu_has_avx2(), cpu_has_avx512_bw(),
                               cpu_has_avx512_vnni(), cpu_has_neon(), cpu_has_neon_dot()};
  };
  const std::array<bool, 6> features = query();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(query(), features);
#if defined(__x86_64__)
  // libgcc's check also covers the OS side (the saved register state).
  __builtin_cpu_init();
  EXPECT_EQ(features[0], __builtin_cpu_supports("sse4.2") != 0);
  EXPECT_EQ(features[1], __builtin_cpu_supports("avx2") != 0);
  const bool bw = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  EXPECT_EQ(features[2], bw);
  EXPECT_EQ(features[3], bw && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni"));
  EXPECT_FALSE(features[4] || features[5]);
#elif defined(__aarch64__)
  // Every aarch64 Linux system has Advanced SIMD; the dot products are optional.
  for (int k = 0; k < 4; ++k) EXPECT_FALSE(features[k]) << k;
  EXPECT_TRUE(features[4]);
  std::printf("dot-product instructions: %s\n", features[5] ? "yes" : "no");
#else
  for (const bool feature : features) EXPECT_FALSE(feature);  // only the portable paths run here
#endif
}

}  // namespace
}  // namespace qelvo

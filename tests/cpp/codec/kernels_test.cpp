#include "codec/kernels/kernel.hpp"

#include <gtest/gtest.h>

#include "nn/kernels/kernel.hpp"

namespace qelvo::codec {
namespace {

// QELVO_KERNEL chooses the codec's table of the network kernel's instruction set where that runs:
// "scalar" the portable forms on every processor; anything else that does not run here, another
// architecture's name or none at all, the widest table.
TEST(CodecKernels, TheNetworkKernelsNameChoosesTheTable) {
  const CodecKernels* tables[3];
  const std::size_t runnable = runnable_codec_kernels(tables);
  ASSERT_GE(runnable, 1u);
  EXPECT_EQ(*tables[0], portable_kernels());
  const CodecKernels& widest = *tables[runnable - 1];
  EXPECT_EQ(codec_kernels_for("scalar"), portable_kernels());
  for (const char* other : {static_cast<const char*>(nullptr), "", "SCALAR", "neon", "sse2"})
    EXPECT_EQ(codec_kernels_for(other), widest) << (other ? other : "unset");
  const bool avx2 = nn::kernel_runs_here(nn::Kernel::Avx2);
  EXPECT_STREQ(codec_kernels_for("avx2").name, avx2 ? "avx2" : widest.name);
  EXPECT_EQ(codec_kernels_for("avx512-vnni"), widest);
  // The table of this process is one of them.
  bool found = false;
  for (std::size_t t = 0; t < runnable; ++t) found = found || codec_kernels() == *tables[t];
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qelvo::codec

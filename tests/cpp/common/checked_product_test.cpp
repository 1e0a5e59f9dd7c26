#include "common/checked_product.hpp"

#include <gtest/gtest.h>

namespace qelvo {
namespace {

TEST(CheckedProduct, ReportsEveryProductBeyondSixtyFourBits) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;
  EXPECT_EQ(checked_product({}), 1u);
  EXPECT_EQ(checked_product({3, 4, 5}), 60u);
  // The largest plane of 16-bit words of a DICOM instance fits; its bytes do not.
  EXPECT_EQ(checked_product({65535, 65535, 0xFFFFFFFF}), std::uint64_t{65535} * 65535 * 0xFFFFFFFF);
  EXPECT_EQ(checked_product({65535, 65535, 0xFFFFFFFF, 2}), std::nullopt);
  EXPECT_EQ(checked_product({kMax, 1}), kMax);
  EXPECT_EQ(checked_product({k2to32 - 1, k2to32 + 1}), kMax);
  EXPECT_EQ(checked_product({k2to32, k2to32}), std::nullopt);
  EXPECT_EQ(checked_product({k2to32, k2to32 / 2, 2}), std::nullopt);  // wraps to 0 in 64 bits
  EXPECT_EQ(checked_product({kMax, 2, 0}), std::nullopt);             // in order: the overflow comes first
  EXPECT_EQ(checked_product({0, kMax, 2}), 0u);
}

}  // namespace
}  // namespace qelvo

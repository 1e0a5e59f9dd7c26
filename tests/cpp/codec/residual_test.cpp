#include "codec/residual.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

namespace qelvo::codec {
namespace {

// The adaptation as written in one lane at a time, the reference for the vector form.
std::array<std::uint16_t, kTokens> adapted_plainly(std::array<std::uint16_t, kTokens> cdf, unsigned count,
                                                   unsigned token) {
  const unsigned rate = 5 + (count >= 16) + (count >= 32);
  for (unsigned k = 1; k < kTokens; ++k)
    cdf[k] = static_cast<std::uint16_t>(token < k ? cdf[k] + ((32768 - cdf[k]) >> rate) : cdf[k] - (cdf[k] >> rate));
  return cdf;
}

// Random cumulative tables, the extremes (everything on token 0, everything on token 15, entry
// 15 at 32768), every token and the counts at which the rate changes.
TEST(TokenModel, AdaptsEveryLaneAsThePlainFormula) {
  std::mt19937 rng(5);
  std::vector<std::array<std::uint16_t, kTokens>> tables;
  std::array<std::uint16_t, kTokens> all_first{}, all_last{}, uniform{};
  for (std::uint16_t k = 0; k < kTokens; ++k) {
    all_first[k] = k == 0 ? 0 : 32768;
    uniform[k] = static_cast<std::uint16_t>(2048 * k);
  }
  tables.insert(tables.end(), {all_first, all_last, uniform});
  for (int i = 0; i < 300; ++i) {
    std::array<std::uint16_t, kTokens> cdf{};
    for (std::size_t k = 1; k < kTokens; ++k) cdf[k] = static_cast<std::uint16_t>(rng() % 32769);
    std::sort(cdf.begin() + 1, cdf.end());
    tables.push_back(cdf);
  }
  for (const auto& table : tables) {
    for (unsigned count : {0u, 15u, 16u, 31u, 32u}) {
      for (unsigned token = 0; token < kTokens; ++token) {
        TokenModel model{table, static_cast<std::uint8_t>(count)};
        model.adapt(token);
        ASSERT_EQ(model.cdf, adapted_plainly(table, count, token)) << "token " << token << " count " << count;
        EXPECT_EQ(model.count, std::min(count + 1, 32u));
      }
    }
  }
}

}  // namespace
}  // namespace qelvo::codec

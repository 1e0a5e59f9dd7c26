#include "codec/row_encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "codec/kernels/kernel.hpp"
#include "kernel_forms.hpp"
#include "codec/tile.hpp"
#include "codec/tile_loop.hpp"
#include "codec/volume.hpp"

namespace qelvo::codec {
namespace {

// The encoder as the shared walk drives it, sample by sample: the reference for the row encoder.
class WalkEncodePass {
 public:
  explicit WalkEncodePass(std::span<const std::int32_t> codes) : encoder_(codes.size()), codes_(codes) {}

  std::int32_t first(unsigned bits) {
    encoder_.encode_bypass(static_cast<std::uint32_t>(codes_[0]), bits);
    return codes_[0];
  }
  void row(const Work&, const Model&) {}
  bool run(CoderState& state, unsigned context, std::int32_t west, std::size_t index) {
    const bool hit = codes_[index] == west;
    encoder_.encode_bit(state.run_contexts[context], !hit);
    return hit;
  }
  std::int32_t sample(CoderState& state, const ResidualContext& where, const LocalValues&, std::size_t index) {
    encode_residual(encoder_, state, where, codes_[index]);
    return codes_[index];
  }
  void emit(std::size_t, std::int32_t) {}
  bool exhausted() const { return false; }
  std::vector<std::uint8_t> finish() && { return std::move(encoder_).finish(); }

 private:
  entropy::Encoder encoder_;
  std::span<const std::int32_t> codes_;
};

// Codes with flat stretches (run hits and missed runs), noise of every size, and both extremes.
std::vector<std::int32_t> mixed_codes(std::size_t count, std::int32_t max_code, std::mt19937& random) {
  std::vector<std::int32_t> codes(count);
  const auto any = [&] { return static_cast<std::int32_t>(random() % (static_cast<std::uint32_t>(max_code) + 1)); };
  std::int32_t level = any();
  for (auto& code : codes) {
    switch (random() % 8) {
      case 0: level = any(); break;
      case 1: code = any(); continue;
      case 2: code = random() % 2 ? 0 : max_code; continue;
      case 3: code = std::clamp<std::int32_t>(level + static_cast<std::int32_t>(random() % 7) - 3, 0, max_code); continue;
      default: break;
    }
    code = level;
  }
  return codes;
}

// A flat background with a few samples off it: rows whose samples that are not run hits lie far
// apart, alone and in clusters.
std::vector<std::int32_t> sparse_codes(std::size_t count, std::int32_t max_code, std::mt19937& random) {
  std::vector<std::int32_t> codes(count, max_code / 3);
  for (std::size_t i = 0; i < count; i += 1 + random() % 200) {
    for (std::size_t k = i; k < std::min(count, i + random() % 4); ++k)
      codes[k] = static_cast<std::int32_t>(random() % (static_cast<std::uint32_t>(max_code) + 1));
  }
  return codes;
}

// Whole tiles, 2-D slices and 3-D ones with one and two planes back, rows shorter and longer than
// every vector block, flat, sparse and noisy, at every width of code.
TEST(RowEncoder, WritesTheStreamOfTheSampleBySampleWalk) {
  const ModelSet& models = ModelSet::builtin();
  const TileStop stop(nullptr);
  std::mt19937 random(11);
  for (const std::int32_t max_code : {0, 1, 255, 4095, 65535}) {
    for (const std::size_t columns : {1u, 2u, 7u, 8u, 9u, 33u, 70u, 300u}) {
      const TileShape shape{4, 5, columns};
      const std::vector<std::int32_t> codes = columns == 300 ? sparse_codes(shape.samples(), max_code, random)
                                                             : mixed_codes(shape.samples(), max_code, random);
      WalkEncodePass walk(codes);
      code_tile(walk, shape, models.model_2d, models.model_3d, max_code);
      ValueMapping mapping;
      mapping.max_code = max_code;
      const RowSource rows = [&](std::size_t k, std::span<std::int32_t> out) {
        std::copy_n(codes.begin() + static_cast<std::ptrdiff_t>(k * columns), columns, out.begin());
      };
      const EncodedTile tile = encode_tile(rows, shape, models.model_2d, models.model_3d, mapping, stop, 0);
      ASSERT_EQ(tile.stream, std::move(walk).finish()) << "max_code " << max_code << ", " << columns << " columns";
      ASSERT_EQ(tile.samples_crc, crc_of_samples(codes, mapping)) << "max_code " << max_code << ", " << columns;
    }
  }
}

// The vector run tests, where this processor runs them, against the portable form: rows of every
// length around the block of 16 with runs that hit, runs that miss and no runs, in 2-D and 3-D.
TEST(RowEncoder, VectorRunTestsMatchThePortableForm) {
  const auto forms = vector_forms(&CodecKernels::run_tests);
  if (forms.empty()) GTEST_SKIP() << "no vector run tests here";
  for (const auto vector_run_tests : forms) {
    std::mt19937 random(7);
    for (const bool is_3d : {false, true}) {
      for (const std::size_t columns : {1u, 15u, 16u, 17u, 40u, 64u}) {
        // A plane row with its three left border columns; run values from a near copy of it.
        std::vector<std::int32_t> plane(columns + 3 + 3);
        for (auto& v : plane) v = static_cast<std::int32_t>(random() % 3);
        std::vector<std::int32_t> run_value(columns), base(columns), scale(columns), recip(columns);
        for (std::size_t i = 0; i < columns; ++i) {
          run_value[i] = random() % 4 == 0 ? -1 : static_cast<std::int32_t>(random() % 3);
          base[i] = static_cast<std::int32_t>(random()), scale[i] = static_cast<std::int32_t>(random());
          recip[i] = static_cast<std::int32_t>(random());
        }
        std::vector<std::uint8_t> tests[2];
        std::vector<std::int32_t> arrays[2][8];
        std::size_t counts[2];
        for (int k = 0; k < 2; ++k) {
          tests[k].assign(columns + 16, 0xAA);
          for (auto& a : arrays[k]) a.assign(columns + 16, -7);
          const Misses m{arrays[k][0].data(), arrays[k][1].data(), arrays[k][2].data(), arrays[k][3].data(),
                         arrays[k][4].data(), arrays[k][5].data(), arrays[k][6].data(), arrays[k][7].data()};
          const RunTests row{plane.data() + 3, run_value.data(), base.data(), scale.data(), recip.data(),
                             columns,          is_3d,            tests[k].data(), m};
          counts[k] = k == 0 ? scalar_run_tests(row) : vector_run_tests(row);
        }
        ASSERT_EQ(counts[1], counts[0]) << columns;
        ASSERT_TRUE(std::equal(tests[0].begin(), tests[0].begin() + static_cast<std::ptrdiff_t>(columns), tests[1].begin()));
        for (int a = 0; a < 8; ++a)
          ASSERT_TRUE(std::equal(arrays[0][a].begin(), arrays[0][a].begin() + static_cast<std::ptrdiff_t>(counts[0]),
                                 arrays[1][a].begin())) << "array " << a << ", " << columns << " columns";
      }
    }
  }
}

// The vector head kernels, where this processor runs them, against the portable form over random
// samples and the extremes: codes 0 and 65535, recip 2^20 (scale 4) and the largest scales,
// outputs at -2^31 and 2^31 - 1, every head shift, and counts around the block of 8.
TEST(RowEncoder, VectorHeadMatchesThePortableForm) {
  const auto forms = vector_forms(&CodecKernels::residual_codes);
  if (forms.empty()) GTEST_SKIP() << "no vector head here";
  for (const auto vector_residual_codes : forms) {
    std::mt19937 random(5);
    std::uint32_t tokens_seen = 0, models_seen = 0, low_bits_seen = 0;  // bit sets over all cases
    const std::int32_t extreme_outputs[] = {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                                            0, -1, 1 << 20, -(1 << 24)};
    for (const std::int32_t max_code : {0, 1, 255, 4095, 65535}) {
      for (unsigned h = 1; h <= 30; ++h) {
        for (const std::size_t count : {0u, 7u, 8u, 13u, 64u}) {
          const auto any_code = [&] {
            const std::uint32_t r = random() % 4;
            return r == 0 ? 0 : (r == 1 ? max_code : static_cast<std::int32_t>(random() % (max_code + 1u)));
          };
          std::vector<std::int32_t> code(count), west(count), west2(count), west3(count), base(count), scale(count),
              recip(count), outputs(kOutputsPerSample * count);
          for (std::size_t j = 0; j < count; ++j) {
            code[j] = any_code(), west[j] = any_code(), west2[j] = any_code(), west3[j] = any_code(), base[j] = any_code();
            const std::uint32_t r = random() % 4;
            scale[j] = r == 0 ? 4 : (r == 1 ? 4 * 65535 + 2 : 4 + static_cast<std::int32_t>(random() % (4 * 65535)));
            recip[j] = 4194304 / scale[j];
          }
          for (auto& o : outputs) {
            o = random() % 3 == 0 ? extreme_outputs[random() % std::size(extreme_outputs)]
                                  : static_cast<std::int32_t>(random()) >> (random() % 32);
          }
          std::vector<ResidualCode> expected(count), vector(count, ResidualCode{0xAAAAAAAA, 0xAA, 0xAA, 0xAA, 0xAA});
          HeadRow row{count,       code.data(),  west.data(),  west2.data(),   west3.data(), base.data(),
                      scale.data(), recip.data(), outputs.data(), h,          max_code,     expected.data()};
          scalar_residual_codes(row);
          row.residuals = vector.data();
          vector_residual_codes(row);
          for (std::size_t j = 0; j < count; ++j) {
            const ResidualCode& e = expected[j];
            const ResidualCode& v = vector[j];
            tokens_seen |= 1u << e.token, models_seen |= 1u << e.token_model, low_bits_seen |= 1u << e.low_bits;
            ASSERT_EQ(std::memcmp(&e, &v, sizeof e), 0)
                << "max_code " << max_code << ", h " << h << ", sample " << j << ": magnitude " << e.magnitude << "/"
                << v.magnitude << ", model " << +e.token_model << "/" << +v.token_model << ", token " << +e.token << "/"
                << +v.token << ", low bits " << +e.low_bits << "/" << +v.low_bits << ", sign " << +e.sign << "/" << +v.sign;
          }
        }
      }
    }
    // The cases reach every token, every token model and every number of raw low bits.
    EXPECT_EQ(tokens_seen, 0xFFFFu);
    EXPECT_EQ(models_seen, 0xFFFFFu);
    EXPECT_EQ(low_bits_seen, 0x7FFFu);
  }
}

}  // namespace
}  // namespace qelvo::codec

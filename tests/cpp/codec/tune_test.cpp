#include "codec/tune.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <limits>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "codec/codec.hpp"
#include "codec/container.hpp"
#include "common/checksum.hpp"
#include "common/hex.hpp"
#include "nn/kernels/kernel.hpp"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace qelvo::codec {
namespace {

const ModelSet& builtin() { return ModelSet::builtin(); }

std::size_t parameters(const Model& model) { return parameter_count(model.network); }

// A volume the built-in pair fits poorly: a steep ramp across the columns under a fine periodic
// texture, so a retuned prediction pays for carrying its changes.
Volume ramp(std::uint64_t slices, std::uint64_t rows, std::uint64_t columns, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::int32_t> samples;
  for (std::uint64_t z = 0; z < slices; ++z)
    for (std::uint64_t y = 0; y < rows; ++y)
      for (std::uint64_t x = 0; x < columns; ++x) {
        const auto v = static_cast<std::int32_t>(37 * x + 11 * y + 5 * z + 40 * ((x + 2 * y) % 3) + random() % 5);
        samples.push_back(v % 4096);
      }
  return *Volume::create(slices, rows, columns, 12, false, std::move(samples));
}

DecodeOptions decode_with(const ModelRegistry& registry) { return {.threads = 1, .models = registry}; }

TEST(TunedSection, WritesAndReadsBackEveryShapeOfChange) {
  const Model& m2 = builtin().model_2d;
  const Model& m3 = builtin().model_3d;
  TunedChanges only_3d, both, extremes;
  only_3d[1].assign(parameters(m3), 0);
  only_3d[1][5] = -3;
  both = only_3d;
  both[0].assign(parameters(m2), 1);  // every parameter changed
  both[0][0] = -70000;                // a bias-sized change first
  extremes[0].assign(parameters(m2), 0);
  extremes[0].back() = std::numeric_limits<std::int32_t>::min();
  extremes[0][parameters(m2) - 2] = std::numeric_limits<std::int32_t>::max();
  for (const TunedChanges& changes : {only_3d, both, extremes}) {
    const auto read = read_tuned_section(write_tuned_section(changes, m2, m3), m2, m3);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, changes);
  }
}

TEST(TunedSection, RefusesEveryMalformedSection) {
  const Model& m2 = builtin().model_2d;
  const Model& m3 = builtin().model_3d;
  TunedChanges one;
  one[1].assign(parameters(m3), 0);
  one[1][7] = 2;
  const std::vector<std::uint8_t> valid = write_tuned_section(one, m2, m3);
  TunedChanges none;  // no role changed: never written, so refused
  TunedChanges empty_role;  // a role marked tuned that changes nothing
  empty_role[0].assign(parameters(m2), 0);
  using Bytes = std::vector<std::uint8_t>;
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"no role changed", write_tuned_section(none, m2, m3)},
      {"a role that changes nothing", write_tuned_section(empty_role, m2, m3)},
      {"cut short", Bytes(valid.begin(), valid.end() - 1)},
      {"a byte after the stream", [&] {
         Bytes b = valid;
         b.push_back(0);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    const auto read = read_tuned_section(c.bytes, m2, m3);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().display(), "corrupt container: tuned section") << c.name;
  }
}

TEST(TunedModel, ChangesMoveTheirParametersAndStayWithinTheFormat) {
  const Model& m3 = builtin().model_3d;
  const auto& layers = m3.network.layers();
  NetworkChanges changes(parameters(m3), 0);
  changes[7] = 1;                                        // layer 0, output 0, input 7
  changes.back() = 1000;                                 // the last output's bias
  const auto tuned = with_changes(m3, changes);
  ASSERT_TRUE(tuned) << tuned.error().display();
  EXPECT_EQ(tuned->id, m3.id);
  EXPECT_EQ(tuned->network.layers()[0].weights[7], layers[0].weights[7] + 1);
  EXPECT_EQ(tuned->network.layers().back().biases.back(), layers.back().biases.back() + 1000);
  EXPECT_EQ(tuned->network.layers()[1], layers[1]);

  NetworkChanges beyond(parameters(m3), 0);
  beyond[0] = 300;
  const auto refused = with_changes(m3, beyond);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::corrupt("tuned weight beyond a signed byte"));
  NetworkChanges huge_bias(parameters(m3), 0);
  huge_bias.back() = std::int32_t{1} << 30;
  EXPECT_FALSE(with_changes(m3, huge_bias));
}

// Tuning writes a version 2 container only when that is smaller, with the same bytes for every
// thread count and network kernel, and every reader decodes it with no argument.
TEST(Tune, PaysOnAVolumeThePairFitsPoorlyWithTheSameBytesEverywhere) {
  const Volume volume = ramp(16, 96, 128, 1);
  EncodeOptions plain{.threads = 1, .slab = 4};
  EncodeOptions tuned_options = plain;
  tuned_options.tune = true;
  const auto untuned = encode_with_metadata(volume, {}, plain);
  const auto tuned = encode_with_metadata(volume, {}, tuned_options);
  ASSERT_TRUE(untuned && tuned);
  const auto header = Header::parse(*tuned, volume.samples.size());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->version, kTunedContainerVersion);
  EXPECT_FALSE(header->tuned.empty());
  EXPECT_LT(tuned->size(), untuned->size());
  const ModelRegistry registry = ModelRegistry::standard();
  const auto decoded = decode(*tuned, decode_with(registry));
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(decoded->samples, volume.samples);

  for (const std::optional<std::uint64_t> threads : {std::optional<std::uint64_t>{2}, std::optional<std::uint64_t>{}}) {
    tuned_options.threads = threads;
    EXPECT_EQ(encode_with_metadata(volume, {}, tuned_options), tuned);
  }
  for (nn::Kernel kernel : nn::kKernels) {
    if (!nn::kernel_runs_here(kernel)) continue;
    ModelSet models = builtin();
    for (Model* model : {&models.model_2d, &models.model_3d})
      model->network = *nn::Network::with_kernel(model->network.layers(), kernel);
    EncodeOptions options{.threads = 1, .model_2d = models.model_2d, .model_3d = models.model_3d, .slab = 4};
    options.tune = true;
    EXPECT_EQ(encode_with_metadata(volume, {}, options), tuned) << nn::kernel_name(kernel);
    const ModelRegistry with_kernel({models.model_2d, models.model_3d});
    const auto again = decode(*tuned, decode_with(with_kernel));
    ASSERT_TRUE(again) << nn::kernel_name(kernel);
    EXPECT_EQ(again->samples, volume.samples) << nn::kernel_name(kernel);
  }
}

// The fit runs in floating point; its bytes must not depend on the processor, the compiler's
// choices (contracted multiply-adds, the C library's exponential) or the floating-point control a
// caller left (rounding toward zero, subnormals flushed). This digest was taken on x86-64 and is
// checked again by the aarch64 build under emulation.
TEST(Tune, WritesTheSameBytesOnEveryArchitecture) {
  const Volume volume = ramp(16, 96, 128, 1);
  EncodeOptions options{.threads = 1, .slab = 4};
  options.tune = true;
  const char* const digest = "27c3d908a93319a7ae7cbbf73dc4e2950a3746dfd37820d3e672e7790a37314c";
  const auto tuned = encode_with_metadata(volume, {}, options);
  ASSERT_TRUE(tuned);
  EXPECT_EQ(hex(sha256(*tuned)), digest);

  const int rounding = std::fegetround();
  std::fesetround(FE_TOWARDZERO);
#if defined(__SSE2__)
  const unsigned control = _mm_getcsr();
  _mm_setcsr(control | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
  const auto again = encode_with_metadata(volume, {}, options);
#if defined(__SSE2__)
  EXPECT_EQ(_mm_getcsr(), control | 0x8040) << "the caller's control is restored";
  _mm_setcsr(control);
#endif
  EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
  std::fesetround(rounding);
  ASSERT_TRUE(again);
  EXPECT_EQ(hex(sha256(*again)), digest);
}

TEST(Tune, KeepsTheUntunedBytesWhereTuningDoesNotPay) {
  // Too few samples to pay for any change: exactly what the encoder writes without tuning.
  const Volume tiny = ramp(2, 6, 7, 2);
  EncodeOptions options{.threads = 1};
  const auto untuned = encode_with_metadata(tiny, {}, options);
  options.tune = true;
  EXPECT_EQ(encode_with_metadata(tiny, {}, options), untuned);
}

TEST(Tune, TellsEveryTileOfItsThreePassesAndStopsWhenCancelled) {
  const Volume volume = ramp(9, 20, 24, 3);
  std::mutex lock;
  std::vector<std::uint64_t> done;
  std::uint64_t total = 0;
  EncodeOptions options{.threads = 2, .slab = 4};  // three tiles
  options.tune = true;
  options.tile_done = [&](std::uint64_t d, std::uint64_t t) {
    const std::lock_guard guard(lock);
    done.push_back(d);
    total = t;
  };
  ASSERT_TRUE(encode_with_metadata(volume, {}, options));
  std::sort(done.begin(), done.end());
  EXPECT_EQ(total, 9u);
  EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  CancelFlag cancel;
  cancel.raise();
  options.cancel = &cancel;
  options.tile_done = nullptr;
  EXPECT_EQ(encode_with_metadata(volume, {}, options), std::unexpected(Error::cancelled()));
}

// A version 2 header must carry a tuned section: a version 1 header relabelled reads its first
// tile entry's offset (0) as the section's length, and an empty section is corrupt.
TEST(Tune, AVersion2HeaderWithoutItsSectionIsCorrupt) {
  const Volume volume = ramp(1, 8, 8, 4);
  auto bytes = *encode_with_metadata(volume, {}, {.threads = 1});
  bytes[4] = 2;  // the version field, after the magic
  const auto parsed = Header::parse(bytes, volume.samples.size(), false);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().display(), "corrupt container: tuned section");
}

}  // namespace
}  // namespace qelvo::codec

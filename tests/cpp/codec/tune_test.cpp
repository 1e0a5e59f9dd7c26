#include "codec/tune.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "codec/codec.hpp"
#include "codec/container.hpp"
#include "common/checksum.hpp"
#include "common/hex.hpp"
#include "nn/kernels/kernel.hpp"

namespace qelvo::codec {
namespace {

const ModelSet& builtin() { return ModelSet::builtin(); }

std::size_t parameters(const Model& model) {
  const nn::Layer& last = model.network.layers().back();
  return last.weights.size() + last.biases.size();
}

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
  TunedChanges only_3d, both, ends;
  only_3d[1].assign(parameters(m3), 0);
  only_3d[1][5] = -3;
  both = only_3d;
  both[0].assign(parameters(m2), 0);
  both[0][0] = 1;
  both[0][parameters(m2) - 1] = -70000;  // a bias moves far
  ends[0].assign(parameters(m2), 0);
  ends[0][parameters(m2) - 1] = 1;
  for (const TunedChanges& changes : {only_3d, both, ends}) {
    const auto read = read_tuned_section(write_tuned_section(changes), m2, m3);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, changes);
  }
}

TEST(TunedSection, RefusesEveryMalformedSection) {
  const Model& m2 = builtin().model_2d;
  const Model& m3 = builtin().model_3d;
  using Bytes = std::vector<std::uint8_t>;
  const std::size_t last = parameters(m2) - 1;  // two bytes of LEB128
  const auto low = static_cast<std::uint8_t>(0x80 | (last & 0x7F)), high = static_cast<std::uint8_t>(last >> 7);
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"no role changed", {0, 0, 0, 0}},
      {"a count without its pairs", {2, 0, 0, 1, 0, 0}},
      {"a gap past the layer", {1, 0, 0x80 | 0x7F, 0x7F, 2, 0, 0}},
      {"the last parameter then one more", {2, 0, low, high, 2, 0, 2, 0, 0}},
      {"a change of zero", {1, 0, 0, 0, 0, 0}},
      {"a change beyond 32 bits", {1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0}},
      {"an unfinished number", {1, 0, 0, 0x80}},
      {"a byte after the section", {1, 0, 0, 2, 0, 0, 9}},
  };
  for (const auto& c : cases) {
    const auto read = read_tuned_section(c.bytes, m2, m3);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().display(), "corrupt container: tuned section") << c.name;
  }
}

TEST(TunedModel, ChangesMoveOnlyTheOutputLayerAndStayWithinItsFormat) {
  const Model& m3 = builtin().model_3d;
  const nn::Layer& last = m3.network.layers().back();
  LayerChanges changes(parameters(m3), 0);
  changes[last.weights.size() + 2] = 1000;  // output 2's bias
  changes[7] = 1;
  const auto tuned = with_changes(m3, changes);
  ASSERT_TRUE(tuned) << tuned.error().display();
  EXPECT_EQ(tuned->id, m3.id);
  const auto& layers = tuned->network.layers();
  for (std::size_t k = 0; k + 1 < layers.size(); ++k) EXPECT_EQ(layers[k], m3.network.layers()[k]);
  EXPECT_EQ(layers.back().biases[2], last.biases[2] + 1000);
  EXPECT_EQ(layers.back().weights[7], last.weights[7] + 1);

  LayerChanges beyond(parameters(m3), 0);
  beyond[0] = 300;
  const auto refused = with_changes(m3, beyond);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::corrupt("tuned weight beyond a signed byte"));
  LayerChanges huge_bias(parameters(m3), 0);
  huge_bias[last.weights.size()] = std::int32_t{1} << 30;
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

// The fit runs in floating point; its bytes must not depend on the processor or the compiler's
// choices (contracted multiply-adds, the C library's exponential). This digest was taken on
// x86-64 and is checked again by the aarch64 build under emulation.
TEST(Tune, WritesTheSameBytesOnEveryArchitecture) {
  const Volume volume = ramp(16, 96, 128, 1);
  EncodeOptions options{.threads = 1, .slab = 4};
  options.tune = true;
  const auto tuned = encode_with_metadata(volume, {}, options);
  ASSERT_TRUE(tuned);
  EXPECT_EQ(hex(sha256(*tuned)), "f61ad741900aead9036153cf7a3c8eea28ae7deb924a40665242c669e1db4fc0");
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

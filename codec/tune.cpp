#include "codec/tune.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "codec/context.hpp"
#include "codec/network_fit.hpp"
#include "codec/rules.hpp"
#include "codec/tile.hpp"
#include "codec/tile_loop.hpp"
#include "common/internal_error.hpp"
#include "common/pool.hpp"
#include "entropy/range_coder.hpp"
#include "nn/network.hpp"

namespace qelvo::codec {
namespace {

// At most this many samples of each role are fitted to: enough for the output layer's few
// hundred parameters. The walk chooses about kOversampling times as many among all samples, since
// run hits, which have no residual, are only known on the way, and keeps an evenly spaced part.
constexpr std::size_t kSamplesPerRole = std::size_t{1} << 15;
constexpr std::uint64_t kOversampling = 4;
// Tuning may spend this much work (codec/network_fit.hpp) per sample a model codes: about five
// encodes' time. The whole network is tuned when that allows this many sample evaluations of it,
// else the output layer alone.
constexpr std::uint64_t kWorkPerCodedSample = 300;
constexpr std::uint64_t kMinWholeNetworkEvaluations = std::uint64_t{1} << 18;

// The samples of one role chosen for the fit, with their network inputs, in tile order.
struct RoleSamples {
  std::vector<FitSample> samples;
  std::vector<std::uint8_t> inputs;  // input_stride bytes per sample
  std::uint64_t residuals = 0;       // every sample the role codes that is not a run hit
};

// A pass that reads the true codes row by row as the encoder does and keeps the chosen samples
// instead of coding them.
class SamplePassForTuning {
 public:
  SamplePassForTuning(const RowSource& source, const TileShape& shape, std::uint64_t tile,
                      const std::array<std::uint64_t, 2>& keep, const CancelFlag* cancel, std::array<RoleSamples, 2>& out)
      : source_(source), shape_(shape), tile_(tile), keep_(keep), cancel_(cancel), out_(out), codes_(shape.columns) {}

  std::int32_t first(unsigned) {
    source_(0, codes_);
    return codes_[0];
  }
  void row(const Work& work, const Model& model) {
    source_(rows_seen_++, codes_);
    work_ = &work;
    role_ = model.is_3d ? 1 : 0;
    stride_ = model.network.input_stride();
  }
  bool run(CoderState&, unsigned, std::int32_t west, std::size_t index) { return code_at(index) == west; }
  std::int32_t sample(CoderState&, const ResidualContext&, const LocalValues& locals, std::size_t index) {
    const std::int32_t code = code_at(index);
    RoleSamples& role = out_[role_];
    ++role.residuals;
    if (sample_chosen(tile_, index, keep_[role_])) {
      const std::size_t column = index % shape_.columns;
      role.samples.push_back({work_->base[column], work_->scale[column], code, locals.l0, locals.l1, locals.l2});
      const std::uint8_t* features = work_->features.data() + column * work_->feature_stride;
      role.inputs.insert(role.inputs.end(), features, features + stride_);
    }
    return code;
  }
  void emit(std::size_t, std::int32_t) {}
  bool exhausted() const { return raised(cancel_); }

 private:
  std::int32_t code_at(std::size_t index) const { return codes_[index % shape_.columns]; }

  const RowSource& source_;
  TileShape shape_;
  std::uint64_t tile_;
  std::array<std::uint64_t, 2> keep_;
  const CancelFlag* cancel_;
  std::array<RoleSamples, 2>& out_;
  std::vector<std::int32_t> codes_;
  std::size_t rows_seen_ = 0;
  const Work* work_ = nullptr;
  std::size_t role_ = 0;
  std::size_t stride_ = 0;
};

// The samples each role codes in all (the first slice of every tile is 2-D, the others 3-D).
std::array<std::uint64_t, 2> role_samples(std::span<const TileBox> boxes, std::uint64_t columns) {
  std::array<std::uint64_t, 2> count{};
  for (const TileBox& box : boxes) {
    count[0] += box.stripe_len * columns;
    count[1] += (box.slab_len - 1) * box.stripe_len * columns;
  }
  return count;
}

// Walks every tile and gathers each role's chosen samples, in tile order (what a cancelled walk
// gathered means nothing).
std::array<RoleSamples, 2> gather(const VolumeView& volume, const ValueCoding& coding, std::span<const TileBox> boxes,
                                  const Model& model_2d, const Model& model_3d, const std::array<std::uint64_t, 2>& keep,
                                  std::optional<std::uint64_t> threads, const CancelFlag* cancel) {
  auto per_tile = map_tiles(boxes.size(), threads, [&](std::size_t i) {
    std::array<RoleSamples, 2> found;
    const RowSource rows = [&](std::size_t k, std::span<std::int32_t> codes) {
      tile_row_codes(volume, boxes[i], coding, k, codes);
    };
    const TileShape shape = shape_of(boxes[i], volume.columns);
    SamplePassForTuning pass(rows, shape, i, keep, cancel, found);
    if (!code_tile(pass, shape, model_2d, model_3d, coding.mapping.max_code) && !raised(cancel))
      internal_error("a pass that reads the true codes stops early");
    return found;
  });
  std::array<RoleSamples, 2> all;
  for (auto& tile : per_tile)
    for (std::size_t r = 0; r < 2; ++r) {
      all[r].samples.insert(all[r].samples.end(), tile[r].samples.begin(), tile[r].samples.end());
      all[r].inputs.insert(all[r].inputs.end(), tile[r].inputs.begin(), tile[r].inputs.end());
      all[r].residuals += tile[r].residuals;
    }
  return all;
}

// At most kSamplesPerRole of the chosen samples, evenly spaced.
void thin(RoleSamples& role, std::size_t stride_bytes) {
  const std::size_t n = role.samples.size(), step = (n + kSamplesPerRole - 1) / kSamplesPerRole;
  if (step <= 1) return;
  std::size_t kept = 0;
  for (std::size_t s = 0; s < n; s += step, ++kept) {
    role.samples[kept] = role.samples[s];
    std::memmove(role.inputs.data() + kept * stride_bytes, role.inputs.data() + s * stride_bytes, stride_bytes);
  }
  role.samples.resize(kept);
  role.inputs.resize(kept * stride_bytes);
}

bool all_zero(const NetworkChanges& changes) {
  return std::all_of(changes.begin(), changes.end(), [](std::int32_t c) { return c == 0; });
}

// The adaptive contexts of the tuned section's stream. A parameter's place gives its context: its
// layer (the fourth and later share one), whether it is a weight or a bias and, for "changed",
// whether the parameter before it changed.
constexpr std::size_t kLayerClasses = 4;
constexpr unsigned kMaxChangeExponent = 31;  // changes fit 32 bits: their magnitude is below 2^32
struct ChangeContexts {
  std::array<entropy::BitContext, kLayerClasses * 2 * 2> changed;
  std::array<entropy::BitContext, kLayerClasses * 2> negative;
  // The unary exponent, one context per position (31 ones need no zero after them).
  std::array<entropy::BitContext, kLayerClasses * 2 * kMaxChangeExponent> exponent;

  ChangeContexts() {
    changed.fill(entropy::BitContext::from_prior(kPriorOne / 2));
    negative.fill(entropy::BitContext::from_prior(kPriorOne / 2));
    exponent.fill(entropy::BitContext::from_prior(kPriorOne / 2));
  }
};

// Where each parameter of a network lies: its context class (layer and kind), in the network's
// parameter order (layer by layer, weights then biases).
std::vector<std::uint8_t> parameter_classes(const nn::Network& network) {
  std::vector<std::uint8_t> classes;
  const auto& layers = network.layers();
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const auto layer_class = static_cast<std::uint8_t>(2 * std::min(k, kLayerClasses - 1));
    classes.insert(classes.end(), layers[k].weights.size(), layer_class);
    classes.insert(classes.end(), layers[k].biases.size(), static_cast<std::uint8_t>(layer_class + 1));
  }
  return classes;
}

std::unexpected<Error> tuned_corrupt() { return std::unexpected(Error::corrupt("tuned section")); }

}  // namespace

std::expected<Model, Error> with_changes(const Model& model, const NetworkChanges& changes) {
  std::vector<nn::Layer> layers = model.network.layers();
  std::size_t p = 0;
  for (nn::Layer& layer : layers) {
    for (std::int8_t& weight : layer.weights) {
      const std::int64_t w = std::int64_t{weight} + changes.at(p++);
      if (w < std::numeric_limits<std::int8_t>::min() || w > std::numeric_limits<std::int8_t>::max())
        return std::unexpected(Error::corrupt("tuned weight beyond a signed byte"));
      weight = static_cast<std::int8_t>(w);
    }
    for (std::int32_t& bias : layer.biases) {
      const std::int64_t b = std::int64_t{bias} + changes.at(p++);
      if (std::llabs(b) > nn::kAccumulatorLimit) return std::unexpected(Error::corrupt("tuned bias out of range"));
      bias = static_cast<std::int32_t>(b);
    }
  }
  if (p != changes.size()) internal_error("with_changes: parameter count");
  auto network = nn::Network::with_kernel(std::move(layers), model.network.kernel());
  if (!network) return std::unexpected(Error::corrupt("tuned layer: " + network.error().display()));
  return Model{model.name, std::move(*network), model.priors, model.id, model.bytes, model.is_3d, model.head_shift};
}

std::size_t parameter_count(const nn::Network& network) {
  std::size_t count = 0;
  for (const nn::Layer& layer : network.layers()) count += layer.weights.size() + layer.biases.size();
  return count;
}

TunedChanges tune_networks(const VolumeView& volume, const ValueCoding& coding, std::span<const TileBox> boxes,
                           const Model& model_2d, const Model& model_3d, std::optional<std::uint64_t> threads,
                           const CancelFlag* cancel) {
  const std::array<std::uint64_t, 2> coded = role_samples(boxes, volume.columns);
  std::array<std::uint64_t, 2> keep{};
  for (std::size_t r = 0; r < 2; ++r) keep[r] = std::max<std::uint64_t>(1, coded[r] / (kOversampling * kSamplesPerRole));
  std::array<RoleSamples, 2> found = gather(volume, coding, boxes, model_2d, model_3d, keep, threads, cancel);
  TunedChanges changes;
  const std::array<const Model*, 2> models = {&model_2d, &model_3d};
  const DefaultFloatingPoint ieee_defaults;
  for (std::size_t r = 0; r < 2 && !raised(cancel); ++r) {
    const nn::Network& network = models[r]->network;
    if (found[r].samples.empty()) continue;
    thin(found[r], network.input_stride());
    // The work allowed grows with the samples the role codes, so that tuning takes a bounded
    // multiple of the encode; where it would hardly move the whole network, the output layer
    // alone is tuned.
    const std::uint64_t work = coded[r] * kWorkPerCodedSample;
    const bool output_layer_only = work / evaluation_work(network, false) < kMinWholeNetworkEvaluations;
    const NetworkFit fit = fit_network(network, found[r].inputs, found[r].samples, models[r]->head_shift,
                                       coding.mapping.max_code, output_layer_only, work, cancel);
    const auto& original = network.layers();
    for (std::size_t k = 0; k < original.size(); ++k) {
      for (std::size_t p = 0; p < original[k].weights.size(); ++p)
        changes[r].push_back(fit.layers[k].weights[p] - original[k].weights[p]);
      for (std::size_t o = 0; o < original[k].biases.size(); ++o)
        changes[r].push_back(fit.layers[k].biases[o] - original[k].biases[o]);
    }
    // Kept only when the bits it saves over every residual of the role, estimated from the
    // chosen samples, pay for carrying the changes.
    TunedChanges alone;
    alone[r] = changes[r];
    const double carried_bits = 8.0 * static_cast<double>(write_tuned_section(alone, model_2d, model_3d).size());
    const double saved_bits = (fit.bits_before - fit.bits_after) * static_cast<double>(found[r].residuals) /
                              static_cast<double>(found[r].samples.size());
    if (all_zero(changes[r]) || saved_bits <= carried_bits) changes[r].clear();
  }
  return changes;
}

std::vector<std::uint8_t> write_tuned_section(const TunedChanges& changes, const Model& model_2d,
                                              const Model& model_3d) {
  entropy::Encoder encoder(256);
  const std::array<const Model*, 2> models = {&model_2d, &model_3d};
  for (std::size_t r = 0; r < 2; ++r) {
    encoder.encode_bypass(changes[r].empty() ? 0 : 1, 1);
    if (changes[r].empty()) continue;
    const std::vector<std::uint8_t> classes = parameter_classes(models[r]->network);
    if (classes.size() != changes[r].size()) internal_error("write_tuned_section: parameter count");
    ChangeContexts contexts;
    bool previous = false;
    for (std::size_t p = 0; p < classes.size(); ++p) {
      const std::int64_t change = changes[r][p];
      const bool changed = change != 0;
      encoder.encode_bit(contexts.changed[2 * classes[p] + previous], changed);
      previous = changed;
      if (!changed) continue;
      encoder.encode_bit(contexts.negative[classes[p]], change < 0);
      const auto magnitude = static_cast<std::uint64_t>(change < 0 ? -change : change);
      const unsigned exponent = floor_log2(magnitude);
      for (unsigned e = 0; e <= exponent && e < kMaxChangeExponent; ++e)
        encoder.encode_bit(contexts.exponent[classes[p] * kMaxChangeExponent + e], e < exponent);
      encoder.encode_bypass(static_cast<std::uint32_t>(magnitude - (std::uint64_t{1} << exponent)), exponent);
    }
  }
  return std::move(encoder).finish();
}

std::expected<TunedChanges, Error> read_tuned_section(std::span<const std::uint8_t> bytes, const Model& model_2d,
                                                      const Model& model_3d) {
  entropy::Decoder decoder(bytes);
  TunedChanges changes;
  const std::array<const Model*, 2> models = {&model_2d, &model_3d};
  for (std::size_t r = 0; r < 2; ++r) {
    if (decoder.decode_bypass(1) == 0) continue;
    const std::vector<std::uint8_t> classes = parameter_classes(models[r]->network);
    changes[r].assign(classes.size(), 0);
    ChangeContexts contexts;
    bool previous = false, any = false;
    for (std::size_t p = 0; p < classes.size() && decoder.overrun() == 0; ++p) {
      previous = decoder.decode_bit(contexts.changed[2 * classes[p] + previous]);
      if (!previous) continue;
      any = true;
      const bool negative = decoder.decode_bit(contexts.negative[classes[p]]);
      unsigned exponent = 0;
      while (exponent < kMaxChangeExponent && decoder.decode_bit(contexts.exponent[classes[p] * kMaxChangeExponent + exponent]))
        ++exponent;
      const std::int64_t magnitude = (std::int64_t{1} << exponent) + decoder.decode_bypass(exponent);
      const std::int64_t change = negative ? -magnitude : magnitude;
      if (change < std::numeric_limits<std::int32_t>::min() || change > std::numeric_limits<std::int32_t>::max())
        return tuned_corrupt();
      changes[r][p] = static_cast<std::int32_t>(change);
    }
    if (!any) return tuned_corrupt();
  }
  if (decoder.overrun() != 0 || decoder.position() != bytes.size() || (changes[0].empty() && changes[1].empty()))
    return tuned_corrupt();
  return changes;
}

}  // namespace qelvo::codec

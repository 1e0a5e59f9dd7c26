#include "codec/tune.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "codec/context.hpp"
#include "codec/rules.hpp"
#include "codec/tile.hpp"
#include "codec/layer_fit.hpp"
#include "codec/tile_loop.hpp"
#include "common/bytes.hpp"
#include "common/internal_error.hpp"
#include "common/pool.hpp"
#include "nn/network.hpp"

namespace qelvo::codec {
namespace {

// At most this many samples of each role are fitted to: enough for the output layer's few
// hundred parameters. The walk chooses about kOversampling times as many among all samples, since
// run hits, which have no residual, are only known on the way, and keeps an evenly spaced part.
constexpr std::size_t kSamplesPerRole = std::size_t{1} << 15;
constexpr std::uint64_t kOversampling = 4;

// The samples of one role chosen for the fit, with their network inputs, in tile order.
struct RoleSamples {
  std::vector<FitSample> samples;
  std::vector<std::uint8_t> inputs;  // input_stride bytes per sample
  std::uint64_t residuals = 0;       // every sample the role codes that is not a run hit
};

// Equal volumes give equal choices: whether a sample is chosen depends on its tile and place only.
bool chosen(std::uint64_t tile, std::uint64_t index, std::uint64_t keep) {
  std::uint64_t z = (tile << 40) ^ index;
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (z ^ (z >> 31)) % keep == 0;
}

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
    if (chosen(tile_, index, keep_[role_])) {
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

// The activations of the network's last hidden layer for n samples, layer width per sample, by
// the model's own kernel: every kernel computes the same integers.
std::vector<std::uint8_t> last_hidden(const nn::Network& network, std::span<const std::uint8_t> inputs, std::size_t n) {
  const auto& layers = network.layers();
  std::vector<std::uint8_t> a(inputs.begin(), inputs.end()), b;
  for (std::size_t k = 0; k + 1 < layers.size(); ++k) {
    nn::Network::hidden_into(network.kernel(), network.packed()[k], layers[k].out_width, layers[k].shift, a, n, b);
    std::swap(a, b);
  }
  const std::size_t width = layers.back().in_width, stride = network.packed()[layers.size() - 2].out_stride;
  std::vector<std::uint8_t> compact(n * width);
  for (std::size_t s = 0; s < n; ++s) std::memcpy(compact.data() + s * width, a.data() + s * stride, width);
  return compact;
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

bool all_zero(const LayerChanges& changes) {
  return std::all_of(changes.begin(), changes.end(), [](std::int32_t c) { return c == 0; });
}

// LEB128 (unsigned) and its zigzag form for signed values.
void write_unsigned(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

[[nodiscard]] bool read_unsigned(ByteReader& in, std::uint64_t& v) {
  v = 0;
  for (unsigned shift = 0; shift < 35; shift += 7) {  // changes and gaps fit 32 bits: 5 bytes at most
    std::uint8_t byte = 0;
    if (!in.read(byte)) return false;
    v |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

std::uint64_t zigzag(std::int64_t v) { return v < 0 ? 2 * static_cast<std::uint64_t>(-v) - 1 : 2 * static_cast<std::uint64_t>(v); }
std::int64_t unzigzag(std::uint64_t z) { return (z & 1) ? -static_cast<std::int64_t>((z + 1) / 2) : static_cast<std::int64_t>(z / 2); }

std::size_t parameter_count(const Model& model) {
  const nn::Layer& last = model.network.layers().back();
  return last.weights.size() + last.biases.size();
}

std::unexpected<Error> tuned_corrupt() { return std::unexpected(Error::corrupt("tuned section")); }

}  // namespace

std::expected<Model, Error> with_changes(const Model& model, const LayerChanges& changes) {
  std::vector<nn::Layer> layers = model.network.layers();
  nn::Layer& last = layers.back();
  if (changes.size() != last.weights.size() + last.biases.size()) internal_error("with_changes: parameter count");
  for (std::size_t p = 0; p < last.weights.size(); ++p) {
    const std::int64_t w = std::int64_t{last.weights[p]} + changes[p];
    if (w < std::numeric_limits<std::int8_t>::min() || w > std::numeric_limits<std::int8_t>::max())
      return std::unexpected(Error::corrupt("tuned weight beyond a signed byte"));
    last.weights[p] = static_cast<std::int8_t>(w);
  }
  for (std::size_t o = 0; o < last.biases.size(); ++o) {
    const std::int64_t b = std::int64_t{last.biases[o]} + changes[last.weights.size() + o];
    if (std::llabs(b) > nn::kAccumulatorLimit) return std::unexpected(Error::corrupt("tuned bias out of range"));
    last.biases[o] = static_cast<std::int32_t>(b);
  }
  auto network = nn::Network::with_kernel(std::move(layers), model.network.kernel());
  if (!network) return std::unexpected(Error::corrupt("tuned layer: " + network.error().display()));
  return Model{model.name, std::move(*network), model.priors, model.id, model.bytes, model.is_3d, model.head_shift};
}

TunedChanges tune_output_layers(const VolumeView& volume, const ValueCoding& coding, std::span<const TileBox> boxes,
                                const Model& model_2d, const Model& model_3d, std::optional<std::uint64_t> threads,
                                const CancelFlag* cancel) {
  const std::array<std::uint64_t, 2> coded = role_samples(boxes, volume.columns);
  std::array<std::uint64_t, 2> keep{};
  for (std::size_t r = 0; r < 2; ++r) keep[r] = std::max<std::uint64_t>(1, coded[r] / (kOversampling * kSamplesPerRole));
  std::array<RoleSamples, 2> found = gather(volume, coding, boxes, model_2d, model_3d, keep, threads, cancel);
  TunedChanges changes;
  const std::array<const Model*, 2> models = {&model_2d, &model_3d};
  for (std::size_t r = 0; r < 2 && !raised(cancel); ++r) {
    const nn::Network& network = models[r]->network;
    // The fit reads the last hidden layer's activations: a network without one is left as it is.
    if (found[r].samples.empty() || network.layers().size() < 2) continue;
    thin(found[r], network.input_stride());
    const std::vector<std::uint8_t> hidden = last_hidden(network, found[r].inputs, found[r].samples.size());
    const nn::Layer& original = network.layers().back();
    // At most one sample evaluation per sample the role codes: tuning a small volume takes a
    // bounded multiple of its encode too.
    const LayerFit fit = fit_output_layer(original, hidden, found[r].samples, models[r]->head_shift,
                                          coding.mapping.max_code, coded[r], cancel);
    changes[r].resize(original.weights.size() + original.biases.size());
    for (std::size_t p = 0; p < original.weights.size(); ++p) changes[r][p] = fit.layer.weights[p] - original.weights[p];
    for (std::size_t o = 0; o < original.biases.size(); ++o)
      changes[r][original.weights.size() + o] = fit.layer.biases[o] - original.biases[o];
    // Kept only when the bits it saves over every residual of the role, estimated from the
    // chosen samples, pay for carrying the changes.
    TunedChanges alone;
    alone[r] = changes[r];
    const double carried_bits = 8.0 * static_cast<double>(write_tuned_section(alone).size());
    const double saved_bits = (fit.bits_before - fit.bits_after) * static_cast<double>(found[r].residuals) /
                              static_cast<double>(found[r].samples.size());
    if (all_zero(changes[r]) || saved_bits <= carried_bits) changes[r].clear();
  }
  return changes;
}

std::vector<std::uint8_t> write_tuned_section(const TunedChanges& changes) {
  std::vector<std::uint8_t> out;
  for (const LayerChanges& role : changes) {
    std::vector<std::uint8_t> pairs;
    std::uint16_t count = 0;
    std::int64_t previous = -1;
    for (std::size_t p = 0; p < role.size(); ++p) {
      if (role[p] == 0) continue;
      write_unsigned(pairs, static_cast<std::uint64_t>(static_cast<std::int64_t>(p) - previous - 1));
      write_unsigned(pairs, zigzag(role[p]));
      previous = static_cast<std::int64_t>(p);
      ++count;
    }
    store_le<std::uint16_t>(out, count);
    out.insert(out.end(), pairs.begin(), pairs.end());
  }
  return out;
}

std::expected<TunedChanges, Error> read_tuned_section(std::span<const std::uint8_t> bytes, const Model& model_2d,
                                                      const Model& model_3d) {
  ByteReader in(bytes);
  TunedChanges changes;
  const std::array<const Model*, 2> models = {&model_2d, &model_3d};
  for (std::size_t r = 0; r < 2; ++r) {
    std::uint16_t count = 0;
    if (!in.read(count)) return tuned_corrupt();
    if (count == 0) continue;
    const std::size_t parameters = parameter_count(*models[r]);
    changes[r].assign(parameters, 0);
    std::uint64_t next = 0;  // the first parameter the next gap counts from
    for (std::uint16_t n = 0; n < count; ++n) {
      std::uint64_t gap = 0, change = 0;
      if (!read_unsigned(in, gap) || !read_unsigned(in, change)) return tuned_corrupt();
      if (gap >= parameters - std::min<std::uint64_t>(next, parameters) || change == 0 || change > 0xFFFFFFFFu)
        return tuned_corrupt();
      const std::uint64_t p = next + gap;
      changes[r][p] = static_cast<std::int32_t>(unzigzag(change));
      next = p + 1;
    }
  }
  if (in.remaining() != 0 || (changes[0].empty() && changes[1].empty())) return tuned_corrupt();
  return changes;
}

}  // namespace qelvo::codec

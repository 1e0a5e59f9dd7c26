#include "codec/tune.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/context.hpp"
#include "codec/residual.hpp"
#include "codec/rules.hpp"
#include "codec/tile.hpp"
#include "codec/tile_loop.hpp"
#include "common/bytes.hpp"
#include "common/internal_error.hpp"
#include "common/pool.hpp"
#include "nn/network.hpp"

namespace qelvo::codec {
namespace {

// At most this many samples of each role are fitted to: the output layer has a few hundred
// parameters, and more samples make each trial slower without changing the fit much.
constexpr std::size_t kSamplesPerRole = std::size_t{1} << 15;
// The fit may evaluate this many sample costs per sample of the volume the role codes, so that
// tuning takes a bounded multiple of the encode whatever the volume.
constexpr std::uint64_t kEvaluationsPerSample = 16;
// Weight steps tried, coarse to fine; a bias moves by this many times more (the output layer's
// biases count 64 per unit, its weights 16, and an activation reaches 127).
constexpr std::int32_t kWeightSteps[] = {4, 2, 1};
constexpr std::int32_t kBiasStepFactor = 32;
constexpr int kMaxSweepsPerStep = 4;
constexpr std::int32_t kWeightLimit = 127;  // as trained: the weight of -128 is never used

struct Sample {
  std::int32_t base, scale, code;
  std::int64_t l0, l1, l2;
};

// The samples of one role chosen for the fit, with their network inputs, in tile order.
struct RoleSamples {
  std::vector<Sample> samples;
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

// n x log2(n) in 1/4096 bit, from an integer log2 (repeated squaring of the mantissa), so that
// every machine gets the same costs.
std::int64_t n_log2_n(std::uint64_t n) {
  if (n <= 1) return 0;
  const unsigned e = floor_log2(n);
  std::uint64_t m = e >= 31 ? n >> (e - 31) : n << (31 - e);  // n / 2^e in [1, 2), 31 fraction bits
  std::int64_t log2_q16 = std::int64_t{e} << 16;
  for (int bit = 15; bit >= 0; --bit) {
    m = (m * m) >> 31;
    if (m >= (std::uint64_t{1} << 32)) {
      m >>= 1;
      log2_q16 += std::int64_t{1} << bit;
    }
  }
  return static_cast<std::int64_t>(n) * log2_q16 >> 4;
}

// Where the coder puts one residual: its token and token model, its sign context (kNoSign when
// the residual is 0) and the bits it sends raw.
struct Placed {
  std::uint8_t token_model, token, sign;
  std::uint16_t raw_bits;
  bool operator==(const Placed&) const = default;
};
constexpr std::uint8_t kNoSign = 0xFF;

// What the coder's adaptive contexts cost in the long run: for every token model and sign
// context the empirical entropy of what it codes (each count starting at 1, as a context's prior
// counts), plus the raw bits, in 1/4096 bit.
class ContextCounts {
 public:
  explicit ContextCounts(std::size_t samples) : table_(samples + kTokens + 1) {
    for (std::size_t n = 0; n < table_.size(); ++n) table_[n] = n_log2_n(n);
    tokens_.fill(1);
    token_totals_.fill(kTokens);
    signs_.fill(1);
    for (std::size_t m = 0; m < kTokenModels; ++m) cost_ += f(kTokens) - kTokens * f(1);
    sign_totals_.fill(2);
    for (std::size_t c = 0; c < kSignContexts; ++c) cost_ += f(2) - 2 * f(1);
  }
  // Counts a residual placed at `p` once more (by 1) or once less (by -1).
  void add(const Placed& p, std::int32_t by) {
    const std::size_t m = p.token_model;
    cost_ += grow(token_totals_[m], by) - grow(tokens_[m * kTokens + p.token], by);
    if (p.sign != kNoSign) {
      const std::size_t c = p.sign / 2;
      cost_ += grow(sign_totals_[c], by) - grow(signs_[p.sign], by);
    }
    cost_ += by * (std::int64_t{p.raw_bits} << 12);
  }
  std::int64_t cost() const { return cost_; }

 private:
  std::int64_t f(std::int64_t n) const { return table_[static_cast<std::size_t>(n)]; }
  // Moves a count by `by` and returns what n log2 n gained.
  std::int64_t grow(std::int32_t& count, std::int32_t by) {
    const std::int64_t before = f(count);
    count += by;
    return f(count) - before;
  }

  std::vector<std::int64_t> table_;  // n log2 n for every count that can occur
  std::array<std::int32_t, kTokenModels * kTokens> tokens_;
  std::array<std::int32_t, kTokenModels> token_totals_;
  std::array<std::int32_t, 2 * kSignContexts> signs_;  // per sign context: positive, negative
  std::array<std::int32_t, kSignContexts> sign_totals_{};
  std::int64_t cost_ = 0;
};

// The fit of one model's output layer by coordinate descent over its integer parameters: each
// parameter in turn is moved by a step while that lowers what the coder's contexts would cost,
// with steps from coarse to fine, until the evaluation budget is spent.
class OutputLayerFit {
 public:
  OutputLayerFit(const Model& model, RoleSamples role, std::int64_t max_code)
      : layer_(model.network.layers().back()), head_shift_(model.head_shift), max_code_(max_code),
        samples_(std::move(role.samples)), counts_(samples_.size()) {
    hidden_ = last_hidden(model.network, role.inputs, samples_.size());
    width_ = layer_.in_width;
    outputs_.resize(samples_.size() * kOutputsPerSample);
    placed_.resize(samples_.size());
    active_.resize(width_);
    for (std::size_t s = 0; s < samples_.size(); ++s) {
      const std::uint8_t* h = hidden_.data() + s * width_;
      for (std::size_t o = 0; o < kOutputsPerSample; ++o) {
        std::int64_t sum = layer_.biases[o];
        for (std::size_t i = 0; i < width_; ++i) sum += std::int64_t{layer_.weights[o * width_ + i]} * h[i];
        outputs_[s * kOutputsPerSample + o] = static_cast<std::int32_t>(sum);
      }
      for (std::size_t i = 0; i < width_; ++i)
        if (h[i] != 0) active_[i].push_back(static_cast<std::uint32_t>(s));
      placed_[s] = place(outputs_.data() + s * kOutputsPerSample, samples_[s]);
      counts_.add(placed_[s], 1);
    }
    total_ = counts_.cost();
  }

  // Runs the fit within `budget` sample evaluations, stopping early once `cancel` is raised; the
  // cost it saved over the samples, in 1/4096 bit.
  std::int64_t run(std::uint64_t budget, const CancelFlag* cancel) {
    budget_ = budget;
    cancel_ = cancel;
    const std::int64_t before = total_;
    for (const std::int32_t step : kWeightSteps)
      for (int sweep = 0; sweep < kMaxSweepsPerStep; ++sweep)
        if (!sweep_once(step)) break;
    return before - total_;
  }

  // The fitted layer's parameters less the model's: weights, then biases.
  LayerChanges changes(const nn::Layer& original) const {
    LayerChanges out(original.weights.size() + original.biases.size());
    for (std::size_t p = 0; p < original.weights.size(); ++p) out[p] = layer_.weights[p] - original.weights[p];
    for (std::size_t o = 0; o < original.biases.size(); ++o)
      out[original.weights.size() + o] = layer_.biases[o] - original.biases[o];
    return out;
  }

 private:
  // The activations of the last hidden layer for n samples, width per sample, by the model's own
  // kernel: every kernel computes the same integers.
  static std::vector<std::uint8_t> last_hidden(const nn::Network& network, std::span<const std::uint8_t> inputs,
                                               std::size_t n) {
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

  // Where the coder puts a sample's residual given the network outputs o.
  Placed place(const std::int32_t* o, const Sample& s) const {
    const HeadResult h = head(o, s.base, s.scale, s.l0, s.l1, s.l2, head_shift_, max_code_);
    const ResidualCode r = residual_code(ResidualContext(h.prediction, h.scale_class), s.code);
    const std::uint32_t u = r.magnitude >> r.low_bits;
    unsigned raw = r.low_bits;  // the coder's bypass bits: escapes and low bits
    if (r.token == kTokens - 2) raw += kEscapeBits;
    if (r.token == kTokens - 1) raw += kExponentBits + floor_log2(u - kLongEscapeBase);
    return {r.token_model, r.token, r.magnitude == 0 ? kNoSign : static_cast<std::uint8_t>(2 * (r.sign & ~kNegative) + ((r.sign & kNegative) != 0)),
            static_cast<std::uint16_t>(raw)};
  }

  // Whether moving output o by `delta` x the activation of unit `unit` (every sample by `delta`
  // when unit is the bias) lowers the cost; the move is kept when it does.
  bool improves(std::size_t o, std::size_t unit, std::int32_t delta) {
    const bool bias = unit == width_;
    const auto by = [&](std::size_t s) { return bias ? delta : delta * hidden_[s * width_ + unit]; };
    const std::size_t affected = bias ? samples_.size() : active_[unit].size();
    const auto sample = [&](std::size_t n) -> std::size_t { return bias ? n : active_[unit][n]; };
    moved_.clear();
    for (std::size_t n = 0; n < affected; ++n) {
      const std::size_t s = sample(n);
      std::int32_t* out = outputs_.data() + s * kOutputsPerSample;
      out[o] += by(s);
      const Placed p = place(out, samples_[s]);
      out[o] -= by(s);
      if (p == placed_[s]) continue;
      counts_.add(placed_[s], -1);
      counts_.add(p, 1);
      moved_.push_back({static_cast<std::uint32_t>(s), p});
    }
    spent_ += affected + 1;
    const std::int64_t cost = counts_.cost();
    if (cost >= total_) {
      for (const auto& [s, p] : moved_) {
        counts_.add(p, -1);
        counts_.add(placed_[s], 1);
      }
      return false;
    }
    total_ = cost;
    for (std::size_t n = 0; n < affected; ++n) outputs_[sample(n) * kOutputsPerSample + o] += by(sample(n));
    for (const auto& [s, p] : moved_) placed_[s] = p;
    return true;
  }

  // Whether parameter (o, unit) may take `value`: a signed byte for a weight, and the output's
  // accumulator bound of the network format either way.
  bool allowed(std::size_t o, std::size_t unit, std::int64_t value) const {
    if (unit < width_ && (value < -kWeightLimit || value > kWeightLimit)) return false;
    std::int64_t bound = unit == width_ ? std::llabs(value) : std::llabs(std::int64_t{layer_.biases[o]});
    for (std::size_t i = 0; i < width_; ++i)
      bound += 127 * std::llabs(i == unit ? value : std::int64_t{layer_.weights[o * width_ + i]});
    return bound <= nn::kAccumulatorLimit;
  }

  bool out_of_time() const { return spent_ >= budget_ || raised(cancel_); }

  // One pass over every parameter at `step`, each moved up or else down for as long as that pays;
  // whether any moved.
  bool sweep_once(std::int32_t step) {
    bool moved = false;
    for (std::size_t o = 0; o < kOutputsPerSample; ++o)
      for (std::size_t unit = 0; unit <= width_; ++unit) {
        const std::int32_t by = unit == width_ ? step * kBiasStepFactor : step;
        for (const std::int32_t sign : {1, -1}) {
          bool went = false;
          while (!out_of_time()) {
            const std::int64_t now = unit == width_ ? layer_.biases[o] : layer_.weights[o * width_ + unit];
            if (!allowed(o, unit, now + sign * by) || !improves(o, unit, sign * by)) break;
            if (unit == width_) {
              layer_.biases[o] += sign * by;
            } else {
              layer_.weights[o * width_ + unit] = static_cast<std::int8_t>(now + sign * by);
            }
            went = moved = true;
          }
          if (went) break;
        }
        if (out_of_time()) return false;
      }
    return moved;
  }

  nn::Layer layer_;
  unsigned head_shift_;
  std::int64_t max_code_;
  std::vector<Sample> samples_;
  ContextCounts counts_;
  std::vector<std::uint8_t> hidden_;
  std::size_t width_ = 0;
  std::vector<std::int32_t> outputs_;
  std::vector<Placed> placed_;
  std::vector<std::vector<std::uint32_t>> active_;  // per unit, the samples where it is not 0
  std::vector<std::pair<std::uint32_t, Placed>> moved_;  // a trial's samples that changed place
  std::int64_t total_ = 0;
  std::uint64_t budget_ = 0, spent_ = 0;
  const CancelFlag* cancel_ = nullptr;
};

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
  for (std::size_t r = 0; r < 2; ++r) keep[r] = std::max<std::uint64_t>(1, coded[r] / kSamplesPerRole);
  std::array<RoleSamples, 2> found = gather(volume, coding, boxes, model_2d, model_3d, keep, threads, cancel);
  TunedChanges changes;
  if (raised(cancel)) return changes;
  const std::array<const Model*, 2> models = {&model_2d, &model_3d};
  for (std::size_t r = 0; r < 2; ++r) {
    // The fit reads the last hidden layer's activations: a network without one is left as it is.
    if (found[r].samples.empty() || models[r]->network.layers().size() < 2) continue;
    const std::uint64_t chosen_count = found[r].samples.size(), residuals = found[r].residuals;
    OutputLayerFit fit(*models[r], std::move(found[r]), coding.mapping.max_code);
    const std::int64_t saved = fit.run(kEvaluationsPerSample * coded[r], cancel);
    changes[r] = fit.changes(models[r]->network.layers().back());
    // Kept only when the bits it saves over every residual of the role, estimated from the
    // chosen samples, pay for carrying the changes.
    TunedChanges alone;
    alone[r] = changes[r];
    const auto carried_bits = static_cast<std::int64_t>(8 * write_tuned_section(alone).size());
    const std::int64_t saved_bits = saved / 4096 * static_cast<std::int64_t>(residuals) / static_cast<std::int64_t>(chosen_count);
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

#include "codec/network_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "codec/context.hpp"
#include "codec/rules.hpp"
#include "common/splitmix.hpp"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace qelvo::codec {
namespace {

constexpr double kLn2 = 0.69314718055994530942;
// The Laplace scale of scale class c is 0.3 x 2^((c + 16) / 8), the classes clamped to the range
// the models were trained on; 0.3 ties a class to the coder's count of raw low bits.
constexpr double kLogKappa = -1.2039728043259361;  // ln 0.3
constexpr double kLowestClass = -40, kHighestClass = 140;
// Parameters descend in the units the models are trained in: a weight is its integer / 16, a
// hidden layer's bias its integer / 2^shift and an output bias its integer / 64.
constexpr double kWeightScale = 16.0, kOutputBiasScale = 64.0;
constexpr std::int32_t kWeightLimit = 127;
// The models' own training recipe, shortened as tuning was measured with it: batches of 2048, ten
// passes over the samples (at least 100 steps), Adam peaking at 0.01 after a tenth of the steps,
// then falling linearly to 0.
constexpr std::size_t kBatch = 2048;
constexpr std::uint64_t kEpochs = 10, kMinSteps = 100;
constexpr double kPeakRate = 0.01, kWarmup = 0.1;
constexpr double kBeta1 = 0.9, kBeta2 = 0.999, kEpsilon = 1e-8;
// What evaluating a sample costs besides its parameters' multiply-adds (the head and the loss), in
// the same unit.
constexpr std::uint64_t kWorkPerEvaluation = 300;

// e^x by Cody and Waite's reduction to |r| <= ln 2 / 2 and a Taylor polynomial of degree 13.
double exp_fixed(double x) {
  if (x < -745.0) return 0.0;
  const double k = std::nearbyint(x * 1.4426950408889634);
  const double r = (x - k * 0.6931471803691238) - k * 1.9082149292705877e-10;
  double t = 1.0;
  for (int n = 13; n >= 1; --n) t = 1.0 + r * t / n;
  return std::ldexp(t, static_cast<int>(k));
}

// ln x for x > 0: x = m 2^e with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh((m - 1) / (m + 1)).
double log_fixed(double x) {
  int e = 0;
  double m = std::frexp(x, &e);
  if (m < 0.70710678118654752) {
    m *= 2.0;
    --e;
  }
  const double f = (m - 1.0) / (m + 1.0), f2 = f * f;
  double s = 1.0 / 23.0;
  for (int n = 21; n >= 1; n -= 2) s = s * f2 + 1.0 / n;
  return 2.0 * f * s + e * kLn2;
}

// A sample's code length in nats under the head's distribution, and its derivatives with respect
// to the six network outputs.
struct SampleLoss {
  double nats;
  std::array<double, kOutputsPerSample> d_outputs;
};

SampleLoss sample_loss(const std::array<double, kOutputsPerSample>& o, const FitSample& s, unsigned head_shift,
                       std::int64_t max_code) {
  const double unit = std::ldexp(static_cast<double>(s.scale), -static_cast<int>(head_shift + 8));
  const double locals[4] = {256.0, static_cast<double>(s.l0), static_cast<double>(s.l1), static_cast<double>(s.l2)};
  const double m = locals[0] * o[0] + locals[1] * o[1] + locals[2] * o[2] + locals[3] * o[3];
  const double low = -static_cast<double>(s.base), high = static_cast<double>(max_code - s.base);
  const double shift_raw = unit * m, shift = std::clamp(shift_raw, low, high);
  const double x = static_cast<double>(s.code - s.base) - shift;
  const double lw = static_cast<double>(local_weight(s.l0)), step = std::ldexp(1.0, -static_cast<int>(head_shift));
  const double class_raw = static_cast<double>(logq(static_cast<std::uint64_t>(s.scale))) + (8.0 * o[4] + lw * o[5]) * step;
  const double scale_class = std::clamp(class_raw, kLowestClass, kHighestClass);
  const double u = exp_fixed(-(kLogKappa + (scale_class + 16.0) / 8.0 * kLn2));  // 1 / the Laplace scale
  const double a = std::fabs(x);
  double nats = 0, d_x = 0, d_u = 0;
  if (a >= 0.5) {  // the tail: the mass of [a - 1/2, a + 1/2]
    const double e = exp_fixed(-u);
    nats = kLn2 + (a - 0.5) * u - log_fixed(1.0 - e);
    d_x = x < 0 ? -u : u;
    d_u = (a - 0.5) - e / (1.0 - e);
  } else {  // the centre: the mass of [-1/2, 1/2] around the prediction
    const double e1 = exp_fixed(-(0.5 - x) * u), e2 = exp_fixed(-(0.5 + x) * u);
    const double p = std::max(1.0 - 0.5 * e1 - 0.5 * e2, 1e-12);
    nats = -log_fixed(p);
    d_x = -(0.5 * u * e2 - 0.5 * u * e1) / p;
    d_u = -(0.5 * (0.5 - x) * e1 + 0.5 * (0.5 + x) * e2) / p;
  }
  const double d_shift = shift_raw > low && shift_raw < high ? -d_x : 0.0;
  const double d_class = class_raw > kLowestClass && class_raw < kHighestClass ? d_u * (-u * kLn2 / 8.0) : 0.0;
  SampleLoss out{nats, {}};
  for (std::size_t k = 0; k < 4; ++k) out.d_outputs[k] = d_shift * unit * locals[k];
  out.d_outputs[4] = d_class * 8.0 * step;
  out.d_outputs[5] = d_class * lw * step;
  return out;
}

// The network's parameters as the descent holds them, in training units, with Adam's moments:
// the trained layers' weights, then biases, layer after layer, in one list.
class Parameters {
 public:
  Parameters(const std::vector<nn::Layer>& layers, std::size_t first_trained)
      : layers_(layers), first_(first_trained) {
    for (std::size_t k = first_; k < layers_.size(); ++k) {
      starts_.push_back(values_.size());
      for (std::int8_t w : layers_[k].weights) values_.push_back(w / kWeightScale);
      for (std::int32_t b : layers_[k].biases) values_.push_back(b / bias_scale(k));
    }
    first_moment_.assign(values_.size(), 0.0);
    second_moment_.assign(values_.size(), 0.0);
  }

  std::size_t size() const { return values_.size(); }
  // Where layer k's weights start in the list (its biases follow them).
  std::size_t start(std::size_t k) const { return starts_[k - first_]; }

  // The integer layers the values round to.
  const std::vector<nn::Layer>& rounded() {
    for (std::size_t k = first_; k < layers_.size(); ++k) {
      nn::Layer& layer = layers_[k];
      const double* v = values_.data() + start(k);
      for (std::size_t p = 0; p < layer.weights.size(); ++p)
        layer.weights[p] = static_cast<std::int8_t>(
            std::clamp<double>(std::nearbyint(v[p] * kWeightScale), -kWeightLimit, kWeightLimit));
      v += layer.weights.size();
      for (std::size_t o = 0; o < layer.biases.size(); ++o)
        layer.biases[o] = static_cast<std::int32_t>(std::clamp<double>(
            std::nearbyint(v[o] * bias_scale(k)), -nn::kAccumulatorLimit, nn::kAccumulatorLimit));
    }
    return layers_;
  }

  // One Adam step of `rate` against `gradient`, which holds the derivatives with respect to the
  // integer parameters, in the list's order.
  void step(const std::vector<double>& gradient, double rate) {
    power1_ *= kBeta1;
    power2_ *= kBeta2;
    for (std::size_t k = first_; k < layers_.size(); ++k) {
      const std::size_t weights = layers_[k].weights.size(), end = start(k) + weights + layers_[k].biases.size();
      for (std::size_t p = start(k); p < end; ++p) {
        const bool weight = p < start(k) + weights;
        const double g = gradient[p] * (weight ? kWeightScale : bias_scale(k));
        first_moment_[p] = kBeta1 * first_moment_[p] + (1.0 - kBeta1) * g;
        second_moment_[p] = kBeta2 * second_moment_[p] + (1.0 - kBeta2) * g * g;
        const double mean = first_moment_[p] / (1.0 - power1_), spread = second_moment_[p] / (1.0 - power2_);
        values_[p] -= rate * mean / (std::sqrt(spread) + kEpsilon);
        if (weight) values_[p] = std::clamp(values_[p], -kWeightLimit / kWeightScale, kWeightLimit / kWeightScale);
      }
    }
  }

 private:
  double bias_scale(std::size_t k) const {
    return k + 1 == layers_.size() ? kOutputBiasScale : std::ldexp(1.0, layers_[k].shift);
  }

  std::vector<nn::Layer> layers_;
  std::size_t first_;
  std::vector<std::size_t> starts_;
  std::vector<double> values_, first_moment_, second_moment_;
  double power1_ = 1.0, power2_ = 1.0;  // the betas to the power of the steps taken
};

// One sample through the network in integers, exactly as the codec computes it, keeping what the
// backward pass needs: every layer's input (as signed values) and every hidden layer's rounded,
// unclipped value. run() starts at layer `first`, given that layer's input.
struct Pass {
  std::vector<std::vector<std::int32_t>> inputs;   // per layer
  std::vector<std::vector<std::int32_t>> rounded;  // per hidden layer: (acc + half) >> shift
  std::array<double, kOutputsPerSample> outputs{};

  explicit Pass(const std::vector<nn::Layer>& layers) : inputs(layers.size()), rounded(layers.size()) {
    for (std::size_t k = 0; k < layers.size(); ++k) {
      inputs[k].resize(layers[k].in_width);
      rounded[k].resize(layers[k].out_width);
    }
  }

  void run(const std::vector<nn::Layer>& layers, std::size_t first, const std::uint8_t* input) {
    std::vector<std::int32_t>& x = inputs[first];
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = first == 0 ? static_cast<std::int8_t>(input[i]) : input[i];
    for (std::size_t k = first; k < layers.size(); ++k) {
      const nn::Layer& layer = layers[k];
      const bool last = k + 1 == layers.size();
      const std::int32_t half = layer.shift > 0 ? std::int32_t{1} << (layer.shift - 1) : 0;
      for (std::size_t o = 0; o < layer.out_width; ++o) {
        // The format bounds every accumulator by 2^30, so 32 bits hold it.
        std::int32_t acc = layer.biases[o];
        const std::int8_t* w = layer.weights.data() + o * layer.in_width;
        const std::int32_t* in = inputs[k].data();
        for (std::size_t i = 0; i < layer.in_width; ++i) acc += std::int32_t{w[i]} * in[i];
        if (last) {
          outputs[o] = static_cast<double>(acc);
        } else {
          rounded[k][o] = (acc + half) >> layer.shift;
          inputs[k + 1][o] = std::clamp(rounded[k][o], 0, 127);
        }
      }
    }
  }
};

// The derivatives of one sample's loss with respect to the integer parameters of the layers from
// `first` on, added to `gradient` (scaled by `weight`), given its pass and the loss's derivatives
// with respect to the outputs.
void add_gradient(const std::vector<nn::Layer>& layers, std::size_t first, const Parameters& parameters,
                  const Pass& pass, const std::array<double, kOutputsPerSample>& d_outputs, double weight,
                  std::vector<double>& gradient, std::vector<double>& d_out, std::vector<double>& d_in) {
  d_out.assign(d_outputs.begin(), d_outputs.end());
  for (std::size_t k = layers.size(); k-- > first;) {
    const nn::Layer& layer = layers[k];
    const bool last = k + 1 == layers.size();
    if (!last) {  // through the clip and the shift: the rounding counts as the identity
      const double scale = std::ldexp(1.0, -static_cast<int>(layer.shift));
      for (std::size_t o = 0; o < layer.out_width; ++o)
        d_out[o] = pass.rounded[k][o] >= 0 && pass.rounded[k][o] <= 127 ? d_out[o] * scale : 0.0;
    }
    double* g = gradient.data() + parameters.start(k);
    const std::vector<std::int32_t>& x = pass.inputs[k];
    for (std::size_t o = 0; o < layer.out_width; ++o) {
      const double d = d_out[o] * weight;
      double* row = g + o * layer.in_width;
      for (std::size_t i = 0; i < layer.in_width; ++i) row[i] += d * x[i];
      g[layer.weights.size() + o] += d;
    }
    if (k == first) break;
    d_in.assign(layer.in_width, 0.0);
    for (std::size_t o = 0; o < layer.out_width; ++o) {
      const std::int8_t* w = layer.weights.data() + o * layer.in_width;
      for (std::size_t i = 0; i < layer.in_width; ++i) d_in[i] += w[i] * d_out[o];
    }
    std::swap(d_out, d_in);
  }
}

// What the descent runs on: the samples' inputs to the first trained layer (the network's
// inputs, or the last hidden layer's activations when only the output layer trains, computed
// once), `width` bytes per sample.
struct TrainingInputs {
  std::vector<std::uint8_t> bytes;
  std::size_t width = 0;
  std::size_t first = 0;  // the first trained layer
};

TrainingInputs training_inputs(const nn::Network& network, std::span<const std::uint8_t> inputs, std::size_t samples,
                               bool output_layer_only) {
  const auto& layers = network.layers();
  TrainingInputs out;
  out.first = output_layer_only ? layers.size() - 1 : 0;
  out.width = layers[out.first].in_width;
  // The hidden layers' activations by the network's own kernel: every kernel computes the same
  // integers as Pass::run.
  std::vector<std::uint8_t> a(inputs.begin(), inputs.end()), b;
  std::size_t stride = network.input_stride();
  for (std::size_t k = 0; k < out.first; ++k) {
    nn::Network::hidden_into(network.kernel(), network.packed()[k], layers[k].out_width, layers[k].shift, a, samples, b);
    std::swap(a, b);
    stride = network.packed()[k].out_stride;
  }
  out.bytes.resize(samples * out.width);
  for (std::size_t s = 0; s < samples; ++s) std::copy_n(a.data() + s * stride, out.width, out.bytes.data() + s * out.width);
  return out;
}

double total_bits(const std::vector<nn::Layer>& layers, const TrainingInputs& inputs, std::span<const FitSample> samples,
                  unsigned head_shift, std::int64_t max_code) {
  Pass pass(layers);
  double nats = 0;
  for (std::size_t s = 0; s < samples.size(); ++s) {
    pass.run(layers, inputs.first, inputs.bytes.data() + s * inputs.width);
    nats += sample_loss(pass.outputs, samples[s], head_shift, max_code).nats;
  }
  return nats / kLn2;
}

// A fixed shuffle of 0..n-1 for each epoch (splitmix64 numbers, Fisher and Yates).
std::vector<std::uint32_t> shuffled(std::size_t n, std::uint64_t epoch) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::uint64_t state = 0x51A7E5EEDull + epoch * kSplitMixIncrement;
  for (std::size_t i = n; i > 1; --i, state += kSplitMixIncrement)
    std::swap(order[i - 1], order[splitmix64(state) % i]);
  return order;
}

// The rate at step t of `total`: rising from 1/25 of the peak over the warm-up, then falling
// linearly to 0.
double rate_at(std::uint64_t t, std::uint64_t total) {
  const double warm = std::max(1.0, kWarmup * static_cast<double>(total)), at = static_cast<double>(t);
  if (at < warm) return kPeakRate * (0.04 + 0.96 * at / warm);
  return kPeakRate * (static_cast<double>(total) - at) / (static_cast<double>(total) - warm);
}

}  // namespace

#if defined(__SSE2__)
// MXCSR 0x1F80: every exception masked, round to nearest, neither flush-to-zero nor
// denormals-are-zero.
DefaultFloatingPoint::DefaultFloatingPoint() : saved_(_mm_getcsr()) { _mm_setcsr(0x1F80); }
DefaultFloatingPoint::~DefaultFloatingPoint() { _mm_setcsr(static_cast<unsigned>(saved_)); }
#elif defined(__aarch64__)
// FPCR 0: round to nearest, no flush-to-zero, no default NaN, no traps.
DefaultFloatingPoint::DefaultFloatingPoint() : saved_(__builtin_aarch64_get_fpcr64()) { __builtin_aarch64_set_fpcr64(0); }
DefaultFloatingPoint::~DefaultFloatingPoint() { __builtin_aarch64_set_fpcr64(saved_); }
#else
DefaultFloatingPoint::DefaultFloatingPoint() = default;
DefaultFloatingPoint::~DefaultFloatingPoint() = default;
#endif

std::uint64_t evaluation_work(const nn::Network& network, bool output_layer_only) {
  const auto& layers = network.layers();
  std::uint64_t work = kWorkPerEvaluation;
  for (std::size_t k = output_layer_only ? layers.size() - 1 : 0; k < layers.size(); ++k)
    work += layers[k].weights.size() + layers[k].biases.size();
  return work;
}

NetworkFit fit_network(const nn::Network& network, std::span<const std::uint8_t> inputs,
                       std::span<const FitSample> samples, unsigned head_shift, std::int64_t max_code,
                       bool output_layer_only, std::uint64_t max_work, const CancelFlag* cancel) {
  const std::vector<nn::Layer>& layers = network.layers();
  const TrainingInputs training = training_inputs(network, inputs, samples.size(), output_layer_only);
  NetworkFit fit{layers, total_bits(layers, training, samples, head_shift, max_code), 0};
  fit.bits_after = fit.bits_before;
  const std::size_t n = samples.size(), batch = std::min(kBatch, n);
  if (n == 0 || layers.back().out_width != kOutputsPerSample) return fit;
  // Each epoch evaluates its batches and, in the second half, every sample once more.
  const std::uint64_t per_epoch = (n + batch - 1) / batch;
  const std::uint64_t evaluations = max_work / evaluation_work(network, output_layer_only);
  const std::uint64_t steps = std::min(std::max(kMinSteps, kEpochs * per_epoch), 2 * evaluations / (3 * batch));
  // Rounding makes the descent noisy (one step of an output weight moves a prediction by up to a
  // few codes), so the network kept is the best of those it passes at the ends of the epochs of
  // its second half, when the rate has fallen.
  const auto consider = [&](const std::vector<nn::Layer>& candidate) {
    if (!nn::Network::with_kernel(candidate, nn::Kernel::Scalar)) return;  // the format's own checks
    const double bits = total_bits(candidate, training, samples, head_shift, max_code);
    if (bits < fit.bits_after) {
      fit.layers = candidate;
      fit.bits_after = bits;
    }
  };
  Parameters parameters(layers, training.first);
  std::vector<double> gradient(parameters.size()), d_out, d_in;
  std::vector<std::uint32_t> order;
  Pass pass(layers);
  for (std::uint64_t t = 0; t < steps && !raised(cancel); ++t) {
    const std::uint64_t epoch = t / per_epoch, first = t % per_epoch * batch;
    const std::vector<nn::Layer>& current = parameters.rounded();
    if (t % per_epoch == 0) {
      order = shuffled(n, epoch);
      if (2 * t >= steps) consider(current);
    }
    std::fill(gradient.begin(), gradient.end(), 0.0);
    const std::size_t end = std::min<std::size_t>(first + batch, n);
    const double weight = 1.0 / (kLn2 * static_cast<double>(end - first));  // the batch's mean, in bits
    for (std::size_t j = first; j < end; ++j) {
      pass.run(current, training.first, training.bytes.data() + std::size_t{order[j]} * training.width);
      const SampleLoss loss = sample_loss(pass.outputs, samples[order[j]], head_shift, max_code);
      add_gradient(current, training.first, parameters, pass, loss.d_outputs, weight, gradient, d_out, d_in);
    }
    parameters.step(gradient, rate_at(t, steps));
  }
  if (!raised(cancel)) consider(parameters.rounded());
  return fit;
}

}  // namespace qelvo::codec

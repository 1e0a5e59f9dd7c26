#include "codec/layer_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <vector>

#include "codec/context.hpp"
#include "codec/rules.hpp"

namespace qelvo::codec {
namespace {

constexpr double kLn2 = 0.69314718055994530942;
// The Laplace scale of scale class c is 0.3 x 2^((c + 16) / 8), the classes clamped to the range
// the models were trained on; 0.3 ties a class to the coder's count of raw low bits.
constexpr double kLogKappa = -1.2039728043259361;  // ln 0.3
constexpr double kLowestClass = -40, kHighestClass = 140;
// Parameters descend in the units the models are trained in: a weight is its integer / 16, an
// output bias its integer / 64.
constexpr double kWeightScale = 16.0, kBiasScale = 64.0;
constexpr std::int32_t kWeightLimit = 127;
// The models' own training recipe, shortened as tuning was measured with it: batches of 2048, ten
// passes over the samples (at least 100 steps), Adam peaking at 0.01 after a tenth of the steps,
// then falling linearly to 0.
constexpr std::size_t kBatch = 2048;
constexpr std::uint64_t kEpochs = 10, kMinSteps = 100;
constexpr double kPeakRate = 0.01, kWarmup = 0.1;
constexpr double kBeta1 = 0.9, kBeta2 = 0.999, kEpsilon = 1e-8;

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

// The layer's parameters as the descent holds them, in training units, with Adam's moments.
class Parameters {
 public:
  explicit Parameters(const nn::Layer& layer) : layer_(layer) {
    for (std::int8_t w : layer.weights) values_.push_back(w / kWeightScale);
    for (std::int32_t b : layer.biases) values_.push_back(b / kBiasScale);
    first_.assign(values_.size(), 0.0);
    second_.assign(values_.size(), 0.0);
  }

  // The integer layer the values round to.
  const nn::Layer& rounded() {
    const std::size_t weights = layer_.weights.size();
    for (std::size_t p = 0; p < weights; ++p)
      layer_.weights[p] = static_cast<std::int8_t>(
          std::clamp<double>(std::nearbyint(values_[p] * kWeightScale), -kWeightLimit, kWeightLimit));
    for (std::size_t o = 0; o < layer_.biases.size(); ++o)
      layer_.biases[o] = static_cast<std::int32_t>(std::clamp<double>(
          std::nearbyint(values_[weights + o] * kBiasScale), -nn::kAccumulatorLimit, nn::kAccumulatorLimit));
    return layer_;
  }

  // One Adam step of `rate` against `gradient` (per integer parameter, as the loss sees them).
  void step(const std::vector<double>& gradient, double rate) {
    power1_ *= kBeta1;
    power2_ *= kBeta2;
    const std::size_t weights = layer_.weights.size();
    for (std::size_t p = 0; p < values_.size(); ++p) {
      const double g = gradient[p] * (p < weights ? kWeightScale : kBiasScale);
      first_[p] = kBeta1 * first_[p] + (1.0 - kBeta1) * g;
      second_[p] = kBeta2 * second_[p] + (1.0 - kBeta2) * g * g;
      const double corrected = first_[p] / (1.0 - power1_), spread = second_[p] / (1.0 - power2_);
      values_[p] -= rate * corrected / (std::sqrt(spread) + kEpsilon);
      if (p < weights) values_[p] = std::clamp(values_[p], -kWeightLimit / kWeightScale, kWeightLimit / kWeightScale);
    }
  }

 private:
  nn::Layer layer_;
  std::vector<double> values_, first_, second_;
  double power1_ = 1.0, power2_ = 1.0;  // the betas to the power of the steps taken
};

// The outputs of `layer` for sample s: exact integers, held as doubles.
std::array<double, kOutputsPerSample> outputs_of(const nn::Layer& layer, const std::uint8_t* h) {
  std::array<double, kOutputsPerSample> o{};
  for (std::size_t k = 0; k < kOutputsPerSample; ++k) {
    std::int64_t sum = layer.biases[k];
    for (std::size_t i = 0; i < layer.in_width; ++i) sum += std::int64_t{layer.weights[k * layer.in_width + i]} * h[i];
    o[k] = static_cast<double>(sum);
  }
  return o;
}

double total_bits(const nn::Layer& layer, std::span<const std::uint8_t> hidden, std::span<const FitSample> samples,
                  unsigned head_shift, std::int64_t max_code) {
  double nats = 0;
  for (std::size_t s = 0; s < samples.size(); ++s)
    nats += sample_loss(outputs_of(layer, hidden.data() + s * layer.in_width), samples[s], head_shift, max_code).nats;
  return nats / kLn2;
}

// A fixed shuffle of 0..n-1 for each epoch (splitmix64 numbers, Fisher and Yates).
std::vector<std::uint32_t> shuffled(std::size_t n, std::uint64_t epoch) {
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::uint64_t state = 0x51A7E5EEDull + epoch * 0x9E3779B97F4A7C15ull;
  for (std::size_t i = n; i > 1; --i) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    std::swap(order[i - 1], order[(z ^ (z >> 31)) % i]);
  }
  return order;
}

// The rate at step t of `total`: rising from 1/25 of the peak over the warm-up, then falling
// linearly to 0.
double rate_at(std::uint64_t t, std::uint64_t total) {
  const double warm = std::max(1.0, kWarmup * static_cast<double>(total)), at = static_cast<double>(t);
  if (at < warm) return kPeakRate * (0.04 + 0.96 * at / warm);
  return kPeakRate * (static_cast<double>(total) - at) / (static_cast<double>(total) - warm);
}

// Whether every output of `layer` keeps the network format's accumulator bound.
bool within_bounds(const nn::Layer& layer) {
  for (std::size_t o = 0; o < layer.out_width; ++o) {
    std::int64_t bound = std::llabs(std::int64_t{layer.biases[o]});
    for (std::size_t i = 0; i < layer.in_width; ++i)
      bound += 127 * std::llabs(std::int64_t{layer.weights[o * layer.in_width + i]});
    if (bound > nn::kAccumulatorLimit) return false;
  }
  return true;
}

}  // namespace

LayerFit fit_output_layer(const nn::Layer& layer, std::span<const std::uint8_t> hidden,
                          std::span<const FitSample> samples, unsigned head_shift, std::int64_t max_code,
                          std::uint64_t max_evaluations, const CancelFlag* cancel) {
  LayerFit fit{layer, total_bits(layer, hidden, samples, head_shift, max_code), 0};
  fit.bits_after = fit.bits_before;
  const std::size_t n = samples.size(), width = layer.in_width, batch = std::min(kBatch, n);
  if (n == 0 || layer.out_width != kOutputsPerSample) return fit;
  const std::uint64_t per_epoch = (n + batch - 1) / batch;
  // Every epoch evaluates its batches and then, to keep the best layer, every sample once more.
  const std::uint64_t steps = std::min(std::max(kMinSteps, kEpochs * per_epoch), max_evaluations / (2 * batch));
  // Rounding makes the descent noisy (one step of a weight moves a prediction by up to a few
  // codes), so the layer kept is the best of those the descent passes at the end of each epoch.
  Parameters parameters(layer);
  const auto consider = [&](const nn::Layer& candidate) {
    if (!within_bounds(candidate)) return;
    const double bits = total_bits(candidate, hidden, samples, head_shift, max_code);
    if (bits < fit.bits_after) {
      fit.layer = candidate;
      fit.bits_after = bits;
    }
  };
  std::vector<double> gradient(layer.weights.size() + layer.biases.size());
  std::vector<std::uint32_t> order;
  for (std::uint64_t t = 0; t < steps && !raised(cancel); ++t) {
    const std::uint64_t epoch = t / per_epoch, first = t % per_epoch * batch;
    const nn::Layer& current = parameters.rounded();
    if (t % per_epoch == 0) {
      order = shuffled(n, epoch);
      if (t > 0) consider(current);
    }
    std::fill(gradient.begin(), gradient.end(), 0.0);
    const std::size_t end = std::min<std::size_t>(first + batch, n);
    for (std::size_t j = first; j < end; ++j) {
      const std::uint8_t* h = hidden.data() + std::size_t{order[j]} * width;
      const SampleLoss loss = sample_loss(outputs_of(current, h), samples[order[j]], head_shift, max_code);
      for (std::size_t k = 0; k < kOutputsPerSample; ++k) {
        const double d = loss.d_outputs[k] / (kLn2 * static_cast<double>(end - first));
        for (std::size_t i = 0; i < width; ++i) gradient[k * width + i] += d * h[i];
        gradient[layer.weights.size() + k] += d;
      }
    }
    parameters.step(gradient, rate_at(t, steps));
  }
  if (!raised(cancel)) consider(parameters.rounded());
  return fit;
}

}  // namespace qelvo::codec

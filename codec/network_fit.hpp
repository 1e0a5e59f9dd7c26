#pragma once
// Fitting a model's network to one volume's samples: gradient descent (Adam) on the code length
// the head's prediction and scale class describe, a discretised Laplace distribution, as the
// models are trained, with the integer parameters rounded in every forward pass (and the hidden
// layers' rounding and clipping passed straight through backwards).
//
// Floating point in a fixed order with basic operations only (the exponential and logarithm are
// computed here, not taken from the C library) and no contracted multiply-adds: the same samples
// give the same network on every machine.
#include <cstdint>
#include <span>
#include <vector>

#include "common/cancel.hpp"
#include "nn/network.hpp"

namespace qelvo::codec {

// What the head needs of a sample besides the network's outputs, and its true code.
struct FitSample {
  std::int32_t base, scale, code;
  std::int64_t l0, l1, l2;
};

struct NetworkFit {
  std::vector<nn::Layer> layers;
  double bits_before = 0;  // the samples' code length with the network given
  double bits_after = 0;   // and with the fitted one
};

// While alive, holds the calling thread's floating-point control at the IEEE default (round to
// nearest, no flush of subnormals to zero), whatever a library loaded into the process set, and
// restores it after: the fit's results depend on it.
class DefaultFloatingPoint {
 public:
  DefaultFloatingPoint();
  ~DefaultFloatingPoint();
  DefaultFloatingPoint(const DefaultFloatingPoint&) = delete;
  DefaultFloatingPoint& operator=(const DefaultFloatingPoint&) = delete;

 private:
  std::uint64_t saved_ = 0;
};

// `inputs` holds each sample's network inputs, network.input_stride() bytes per sample. With
// `output_layer_only` the hidden layers stay as they are. At most `max_work` is spent, counted
// in sample evaluations times evaluation_work; the descent stops early once `cancel` is raised.
[[nodiscard]] NetworkFit fit_network(const nn::Network& network, std::span<const std::uint8_t> inputs,
                                     std::span<const FitSample> samples, unsigned head_shift, std::int64_t max_code,
                                     bool output_layer_only, std::uint64_t max_work, const CancelFlag* cancel);

// The work of evaluating one sample forwards and backwards: the parameters trained (the output
// layer's alone, or every layer's) and a fixed part for the head and the loss.
[[nodiscard]] std::uint64_t evaluation_work(const nn::Network& network, bool output_layer_only);

}  // namespace qelvo::codec

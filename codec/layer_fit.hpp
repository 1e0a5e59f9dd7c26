#pragma once
// Fitting a model's output layer to one volume's samples: gradient descent (Adam) on the code
// length the head's prediction and scale class describe, a discretised Laplace distribution, as
// the models are trained, with the layer's integer parameters rounded in every forward pass.
//
// Floating point in a fixed order with basic operations only (the exponential and logarithm are
// computed here, not taken from the C library) and no contracted multiply-adds: the same samples
// give the same layer on every machine.
#include <cstdint>
#include <span>

#include "common/cancel.hpp"
#include "nn/network.hpp"

namespace qelvo::codec {

// What the head needs of a sample besides the network's outputs, and its true code.
struct FitSample {
  std::int32_t base, scale, code;
  std::int64_t l0, l1, l2;
};

struct LayerFit {
  nn::Layer layer;
  double bits_before = 0;  // the samples' code length with the layer given
  double bits_after = 0;   // and with the fitted one
};

// `hidden` holds each sample's activations of the last hidden layer, layer.in_width per sample.
// At most `max_evaluations` sample evaluations are spent on the descent; it stops early once
// `cancel` is raised.
[[nodiscard]] LayerFit fit_output_layer(const nn::Layer& layer, std::span<const std::uint8_t> hidden,
                                        std::span<const FitSample> samples, unsigned head_shift,
                                        std::int64_t max_code, std::uint64_t max_evaluations,
                                        const CancelFlag* cancel);

}  // namespace qelvo::codec

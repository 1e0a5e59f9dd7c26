/*
 * Parses a network from bytes, validates it, packs each layer for one kernel, and runs batches of
 * records through the layers. from_bytes reads a layer count and that many layers, then passes
 * them to with_kernel with detect_kernel's choice. with_kernel checks widths, chaining, shapes,
 * activation placement, shift and a per-output accumulator bound before packing, so the kernels
 * can rely on all of these. forward sends every layer but the last through hidden_into,
 * alternating between two caller-owned byte buffers, and sends the last through linear, which
 * writes raw 32-bit accumulators. Both functions dispatch on the network's kernel to the packed
 * vectors that kernel was packed with.
 */
#include "nn/network.hpp"

#include <cstdlib>

#include "common/bytes.hpp"
#include "common/internal_error.hpp"

namespace qelvo::nn {
namespace {

std::unexpected<Error> malformed(const char* reason) { return std::unexpected(Error::malformed(reason)); }

// One layer's encoding: widths, shift, activation, then its weights and biases.
std::expected<Layer, Error> read_layer(ByteReader& in) {
  Layer layer;
  std::uint16_t in_width = 0, out_width = 0;
  if (!in.read(in_width) || !in.read(out_width)) return malformed("truncated");
  layer.in_width = in_width;
  layer.out_width = out_width;
  // Checked here before any weights are read, so the take below never asks for more than a width
  // squared.
  if (in_width == 0 || in_width > kMaxWidth || out_width == 0 || out_width > kMaxWidth)
    return malformed("layer width out of range");
  if (!in.read(layer.shift) || !in.read(layer.activation)) return malformed("truncated");
  // Only the value's range is checked here; whether it suits the layer's position is checked in
  // with_kernel.
  if (layer.activation > kActivationClippedRelu) return malformed("unknown activation");
  // Widths are at most 256, so these sizes are small whatever the input says.
  const auto weights = in.take(layer.out_width * layer.in_width);
  if (!weights) return malformed("truncated");
  // Row per output: weight (o, i) is at o * in_width + i.
  layer.weights.assign(weights->begin(), weights->end());
  layer.biases.resize(layer.out_width);
  // A missing bias fails the whole parse; no partial layer is returned.
  for (std::int32_t& bias : layer.biases)
    if (!in.read(bias)) return malformed("truncated");
  return layer;
}

// The biases the AVX2 quad kernel starts from: offset ones where it reads offset inputs.
const std::int32_t* quad_biases(const Packed& packed) {
  // On Avx2 activation layers offset_biases stays empty, so only offset_quads may select it.
  return (packed.offset_quads ? packed.offset_biases : packed.biases).data();
}

}  // namespace

std::expected<std::pair<Network, std::size_t>, Error> Network::from_bytes(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  std::uint8_t count = 0;
  if (!in.read(count)) return malformed("truncated");
  // Rejected before any layer is read.
  if (count == 0 || count > kMaxLayers) return std::unexpected(Error::layer_count(count));
  std::vector<Layer> layers;
  layers.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    auto layer = read_layer(in);
    // The first bad layer ends parsing; later bytes are not examined.
    if (!layer) return std::unexpected(std::move(layer.error()));
    layers.push_back(std::move(*layer));
  }
  auto network = with_kernel(std::move(layers), detect_kernel());
  if (!network) return std::unexpected(std::move(network.error()));
  // Also returns how many bytes were consumed; trailing bytes are left for the caller.
  return std::pair<Network, std::size_t>(std::move(*network), in.position());
}

std::expected<Network, Error> Network::with_kernel(std::vector<Layer> layers, Kernel kernel) {
  // The checks repeat read_layer's so they do not depend on it, since layers may reach here by
  // other paths.
  if (layers.empty() || layers.size() > kMaxLayers) return std::unexpected(Error::layer_count(layers.size()));
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const Layer& layer = layers[k];
    const bool last = k + 1 == layers.size();
    if (layer.in_width == 0 || layer.in_width > kMaxWidth) return std::unexpected(Error::width(k, layer.in_width));
    if (layer.out_width == 0 || layer.out_width > kMaxWidth) return std::unexpected(Error::width(k, layer.out_width));
    // Chaining: each layer reads exactly the previous layer's outputs.
    if (k > 0 && layer.in_width != layers[k - 1].out_width) {
      return std::unexpected(Error::input_mismatch(k, layer.in_width, layers[k - 1].out_width));
    }
    if (layer.weights.size() != layer.in_width * layer.out_width || layer.biases.size() != layer.out_width) {
      return std::unexpected(Error::shape_mismatch(k));
    }
    // Every layer but the last must be clipped ReLU and the last must be identity, so a one-layer
    // network is identity.
    if (last ? layer.activation != kActivationIdentity : layer.activation != kActivationClippedRelu) {
      return std::unexpected(Error::activation_position(k));
    }
    if (layer.shift > kMaxShift) return std::unexpected(Error::shift_range(k, layer.shift));
    // Layer 0 reads signed bytes (|x| <= 128), later layers activations 0..=127.
    const std::int64_t magnitude = k == 0 ? 128 : 127;
    for (std::size_t o = 0; o < layer.out_width; ++o) {
      std::int64_t bound = std::llabs(static_cast<std::int64_t>(layer.biases[o]));
      const std::int8_t* row = layer.weights.data() + o * layer.in_width;
      for (std::size_t i = 0; i < layer.in_width; ++i) bound += std::abs(static_cast<int>(row[i])) * magnitude;
      if (bound > kAccumulatorLimit) return std::unexpected(Error::accumulator_range(k));
    }
  }

  // The network keeps the normalised kernel, so dispatch in forward always matches the layout
  // packed here.
  const Kernel normalised = normalise_kernel(kernel);
  std::vector<Packed> packed;
  packed.reserve(layers.size());
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const Layer& layer = layers[k];
    // Only layer 0 reads features; every later layer reads activations.
    packed.push_back(Packed::pack(layer.weights, layer.biases, layer.in_width, layer.out_width, normalised, k > 0));
  }
  return Network(std::move(layers), std::move(packed), normalised);
}

void Network::hidden_into(Kernel kernel, const Packed& packed, std::size_t out_width, std::uint8_t shift,
                          std::span<const std::uint8_t> inputs, std::size_t n, std::vector<std::uint8_t>& out) {
  // Dividing avoids overflow in n * in_stride. A 100-byte buffer with stride 32 and n = 4 gives 3
  // < 4, which is fatal.
  if (inputs.size() / packed.in_stride < n) internal_error("input buffer too short");
  const std::size_t needed = n * packed.out_stride;
  // The buffer only grows, so reused scratch keeps its allocation across calls.
  if (out.size() < needed) out.resize(needed, 0);
  switch (kernel) {
    case Kernel::Avx2:
      // The quad path is used for activations or offset features; otherwise the 16-bit pair layout
      // is used.
      if (packed.reads_activations || packed.offset_quads) {
        kernels::avx2_hidden_quads(packed.weights_i8.data(), quad_biases(packed), packed.in_stride, packed.out_stride,
                                   shift, packed.offset_quads, inputs.data(), n, out.data());
      } else {
        kernels::avx2_hidden(packed.weights_i16.data(), packed.biases.data(), packed.in_stride, packed.out_stride,
                             shift, inputs.data(), n, out.data());
      }
      break;
    case Kernel::Avx512Vnni:
      kernels::avx512_vnni_hidden(packed.weights_i8.data(), packed.offset_biases.data(), packed.in_stride,
                                  packed.out_stride, shift, inputs.data(), n, out.data());
      break;
    case Kernel::Neon:
      kernels::neon_hidden(packed.weights_i16.data(), packed.biases.data(), packed.in_stride, packed.out_stride, shift,
                           inputs.data(), n, out.data());
      break;
    case Kernel::NeonDot:
      kernels::neon_dot_hidden(packed.weights_i8.data(), packed.biases.data(), packed.in_stride, packed.out_stride,
                               shift, inputs.data(), n, out.data());
      break;
    // Scalar lands here, as would any other kernel, but normalisation leaves none.
    default: kernels::scalar_hidden(packed, out_width, shift, inputs.data(), n, out.data()); break;
  }
}

void Network::linear(Kernel kernel, const Packed& packed, std::size_t out_width, std::span<const std::uint8_t> inputs,
                     std::size_t n, std::span<std::int32_t> outputs) {
  if (inputs.size() / packed.in_stride < n) internal_error("input buffer too short");
  // Validation keeps out_width at least 1, so this division is defined.
  if (outputs.size() / out_width < n) internal_error("output buffer too short");
  switch (kernel) {
    case Kernel::Avx2:
      if (packed.reads_activations || packed.offset_quads) {
        kernels::avx2_linear_quads(packed.weights_i8.data(), quad_biases(packed), packed.in_stride, out_width,
                                   packed.offset_quads, inputs.data(), n, outputs.data());
      } else {
        kernels::avx2_linear(packed.weights_i16.data(), packed.biases.data(), packed.in_stride, out_width,
                             inputs.data(), n, outputs.data());
      }
      break;
    case Kernel::Avx512Vnni:
      kernels::avx512_vnni_linear(packed.weights_i8.data(), packed.offset_biases.data(), packed.in_stride, out_width,
                                  inputs.data(), n, outputs.data());
      break;
    case Kernel::Neon:
      kernels::neon_linear(packed.weights_i16.data(), packed.biases.data(), packed.in_stride, out_width, inputs.data(),
                           n, outputs.data());
      break;
    case Kernel::NeonDot:
      kernels::neon_dot_linear(packed.weights_i8.data(), packed.biases.data(), packed.in_stride, out_width,
                               inputs.data(), n, outputs.data());
      break;
    default: kernels::scalar_linear(packed, out_width, inputs.data(), n, outputs.data()); break;
  }
}

void Network::forward(std::span<const std::uint8_t> inputs, std::size_t n, std::vector<std::uint8_t>& scratch_a,
                      std::vector<std::uint8_t>& scratch_b, std::span<std::int32_t> outputs) const {
  if (inputs.size() / input_stride() < n) internal_error("input buffer too short");
  if (outputs.size() / output_width() < n) internal_error("output buffer too short");
  const std::size_t last = layers_.size() - 1;
  // A single layer goes straight to linear and leaves both scratch buffers untouched.
  if (last == 0) {
    linear(kernel_, packed_[0], layers_[0].out_width, inputs, n, outputs);
    return;
  }
  std::vector<std::uint8_t>* a = &scratch_a;
  std::vector<std::uint8_t>* b = &scratch_b;
  // Layer 0 writes to scratch_a. Each later hidden layer reads a, writes b, then swaps, so a
  // always holds the newest activations. With three layers: 0 → A, 1 reads A and writes B, then
  // linear reads B.
  hidden_into(kernel_, packed_[0], layers_[0].out_width, layers_[0].shift, inputs, n, *a);
  for (std::size_t k = 1; k < last; ++k) {
    hidden_into(kernel_, packed_[k], layers_[k].out_width, layers_[k].shift, *a, n, *b);
    std::swap(a, b);
  }
  linear(kernel_, packed_[last], layers_[last].out_width, *a, n, outputs);
}

}  // namespace qelvo::nn

// Forward throughput of the two built-in network shapes (12-48-48-6 with shifts 7, 4, 0 and
// 30-48-48-6 with shifts 6, 5, 0; random weights that pass validation) on rows of 64 and 512
// samples, with every kernel that runs on this machine. All kernels get the same network and
// the same inputs; each one's outputs are compared with the scalar kernel's once, outside the
// timed loop, and any difference fails the benchmark. Single-threaded.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "nn/network.hpp"

namespace {

using qelvo::nn::Kernel;
using qelvo::nn::Layer;
using qelvo::nn::Network;

std::vector<Layer> random_layers(std::mt19937& rng, const std::vector<std::size_t>& widths,
                                 const std::vector<std::uint8_t>& shifts) {
  std::vector<Layer> layers;
  for (std::size_t k = 0; k + 1 < widths.size(); ++k) {
    Layer layer;
    layer.in_width = widths[k];
    layer.out_width = widths[k + 1];
    layer.shift = shifts[k];
    layer.activation = k + 2 == widths.size() ? 0 : 1;
    for (std::size_t i = 0; i < layer.in_width * layer.out_width; ++i) {
      layer.weights.push_back(static_cast<std::int8_t>(static_cast<int>(rng() % 256) - 128));
    }
    // Biases of the order of the accumulator's spread, so activations are neither all 0 nor all 127.
    const int span = 1 << (layer.shift + 6);
    for (std::size_t o = 0; o < layer.out_width; ++o) {
      layer.biases.push_back(static_cast<std::int32_t>(rng() % (2 * span + 1)) - span);
    }
    layers.push_back(std::move(layer));
  }
  return layers;
}

std::vector<std::int32_t> forward(const Network& network, const std::vector<std::uint8_t>& inputs, std::size_t n) {
  std::vector<std::uint8_t> a, b;
  std::vector<std::int32_t> outputs(n * network.output_width());
  network.forward(inputs, n, a, b, outputs);
  return outputs;
}

}  // namespace

int main() {
  const struct {
    const char* name;
    std::vector<std::size_t> widths;
    std::vector<std::uint8_t> shifts;
  } shapes[] = {{"2-D 12-48-48-6", {12, 48, 48, 6}, {7, 4, 0}}, {"3-D 30-48-48-6", {30, 48, 48, 6}, {6, 5, 0}}};

  std::printf("network forward, single thread; automatic kernel here: %s\n",
              std::string(qelvo::nn::kernel_name(qelvo::nn::automatic_kernel())).c_str());
  std::mt19937 rng(1);
  for (const auto& shape : shapes) {
    const std::vector<Layer> layers = random_layers(rng, shape.widths, shape.shifts);
    for (std::size_t row : {64u, 512u}) {
      std::vector<std::uint8_t> inputs(row * qelvo::nn::stride_of(shape.widths[0]), 0);
      for (std::size_t j = 0; j < row; ++j) {
        for (std::size_t i = 0; i < shape.widths[0]; ++i) {
          inputs[j * qelvo::nn::stride_of(shape.widths[0]) + i] = static_cast<std::uint8_t>(rng());
        }
      }
      const auto scalar = Network::with_kernel(layers, Kernel::Scalar);
      if (!scalar) {
        std::fprintf(stderr, "invalid network: %s\n", scalar.error().display().c_str());
        return 1;
      }
      const std::vector<std::int32_t> reference = forward(*scalar, inputs, row);
      double scalar_rate = 0;
      for (Kernel kernel : qelvo::nn::kKernels) {
        if (!qelvo::nn::kernel_runs_here(kernel)) continue;
        const auto network = Network::with_kernel(layers, kernel);
        const std::string name(qelvo::nn::kernel_name(kernel));
        if (forward(*network, inputs, row) != reference) {
          std::fprintf(stderr, "%s, rows of %zu: the %s kernel's outputs differ from the scalar kernel's\n",
                       shape.name, row, name.c_str());
          return 1;
        }
        std::vector<std::uint8_t> a, b;
        std::vector<std::int32_t> outputs(row * network->output_width());
        const double rate = qelvo::bench::best_rate(static_cast<double>(row), [&] {
          network->forward(inputs, row, a, b, outputs);
        });
        if (kernel == Kernel::Scalar) scalar_rate = rate;
        std::printf("  %-16s row %3zu  %-12s %8.2f M samples/s  %9.0f rows/s  %6.1f ns/sample  %5.2fx scalar\n",
                    shape.name, row, name.c_str(), rate / 1e6, rate / static_cast<double>(row), 1e9 / rate,
                    rate / scalar_rate);
      }
    }
  }
  return 0;
}

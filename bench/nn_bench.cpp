// Forward throughput of the two built-in network shapes (12-48-48-6 with shifts 7, 4, 0 and
// 30-48-48-6 with shifts 6, 5, 0; random weights that pass validation) on rows of 64 and 512
// samples, with every kernel that runs on this machine. All kernels get the same network and
// the same inputs; each one's outputs are compared with the scalar kernel's once, outside the
// timed loop, and any difference fails the benchmark. Single-threaded.
//
//   qelvo_bench_nn                            the timings
//   qelvo_bench_nn once {2d|3d} KERNEL COUNT  makes 65536 input records of the shape and runs the
//                                             first COUNT (at most 65536) once through KERNEL,
//                                             untimed: for instruction counts (under emulation,
//                                             bench/aarch64_insn_counts.sh), where the difference
//                                             of two COUNTs leaves the network alone
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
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

std::vector<std::uint8_t> random_inputs(std::mt19937& rng, std::size_t width, std::size_t row) {
  std::vector<std::uint8_t> inputs(row * qelvo::nn::stride_of(width), 0);
  for (std::size_t j = 0; j < row; ++j) {
    for (std::size_t i = 0; i < width; ++i) inputs[j * qelvo::nn::stride_of(width) + i] = static_cast<std::uint8_t>(rng());
  }
  return inputs;
}

struct Shape {
  const char* name;
  std::vector<std::size_t> widths;
  std::vector<std::uint8_t> shifts;
};
const Shape kShapes[] = {{"2-D 12-48-48-6", {12, 48, 48, 6}, {7, 4, 0}}, {"3-D 30-48-48-6", {30, 48, 48, 6}, {6, 5, 0}}};

int run_once(const char* shape_name, const char* kernel_name, const char* count_text) {
  const Shape& shape = kShapes[std::strcmp(shape_name, "3d") == 0 ? 1 : 0];
  const auto kernel = qelvo::nn::kernel_from_name(kernel_name);
  const std::size_t records = 65536, count = std::strtoull(count_text, nullptr, 10);
  std::mt19937 rng(1);
  const auto network = Network::with_kernel(random_layers(rng, shape.widths, shape.shifts), kernel.value_or(Kernel::Scalar));
  if (!kernel || !network || network->kernel() != *kernel || count > records) {
    std::fprintf(stderr, "kernel %s does not run here, or more than %zu records\n", kernel_name, records);
    return 1;
  }
  const std::vector<std::uint8_t> inputs = random_inputs(rng, shape.widths[0], records);
  const std::vector<std::int32_t> outputs = forward(*network, inputs, count);
  std::printf("%s, %s: %zu records, output sum %lld\n", shape.name, kernel_name, count,
              std::accumulate(outputs.begin(), outputs.end(), 0LL));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "once") == 0) return run_once(argv[2], argv[3], argv[4]);

  std::printf("network forward, single thread; automatic kernel here: %s\n",
              std::string(qelvo::nn::kernel_name(qelvo::nn::automatic_kernel())).c_str());
  std::mt19937 rng(1);
  for (const Shape& shape : kShapes) {
    const std::vector<Layer> layers = random_layers(rng, shape.widths, shape.shifts);
    for (std::size_t row : {64u, 512u}) {
      const std::vector<std::uint8_t> inputs = random_inputs(rng, shape.widths[0], row);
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

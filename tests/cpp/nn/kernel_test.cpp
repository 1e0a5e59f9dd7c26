#include "nn/kernels/kernel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/cpu_features.hpp"
#include "nn/network.hpp"
#include "test_networks.hpp"

namespace qelvo::nn {
namespace {

using testing::Bytes;
using testing::Fill;
using testing::make_layer;

}  // namespace

// Names kernels in test messages.
void PrintTo(Kernel kernel, std::ostream* os) { *os << kernel_name(kernel); }

namespace {

// The fastest kernel that runs here, from the processor's support.
Kernel automatic() {
  if (cpu_has_avx512_vnni()) return Kernel::Avx512Vnni;
  if (cpu_has_avx2()) return Kernel::Avx2;
  if (cpu_has_neon_dot()) return Kernel::NeonDot;
  return cpu_has_neon() ? Kernel::Neon : Kernel::Scalar;
}

// What QELVO_KERNEL = `name` must select.
Kernel forced_or_automatic(Kernel named) { return kernel_runs_here(named) ? named : automatic(); }

// Sets QELVO_KERNEL (or unsets it) for one scope and restores the previous state.
class KernelVariable {
 public:
  explicit KernelVariable(const char* value) {
    if (const char* old = std::getenv("QELVO_KERNEL")) saved_ = old;
    if (value) {
      setenv("QELVO_KERNEL", value, 1);
    } else {
      unsetenv("QELVO_KERNEL");
    }
  }
  ~KernelVariable() {
    if (saved_) {
      setenv("QELVO_KERNEL", saved_->c_str(), 1);
    } else {
      unsetenv("QELVO_KERNEL");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Kernel, FromNameIsExactAndCaseSensitive) {
  EXPECT_EQ(kernel_from_name("scalar"), Kernel::Scalar);
  EXPECT_EQ(kernel_from_name("neon"), Kernel::Neon);
  EXPECT_EQ(kernel_from_name("neon-dot"), Kernel::NeonDot);
  EXPECT_EQ(kernel_from_name("avx2"), Kernel::Avx2);
  EXPECT_EQ(kernel_from_name("wasm128"), Kernel::Wasm128);
  EXPECT_EQ(kernel_from_name("avx512-vnni"), Kernel::Avx512Vnni);
  for (const char* name : {"", "Scalar", "SCALAR", "AVX2", "avx", "avx512", "neon_dot", "neondot", " scalar",
                           "scalar ", "wasm", "sse2", "AVX512-VNNI", "avx512vnni", "avx512_vnni", "vnni", "amx"}) {
    EXPECT_EQ(kernel_from_name(name), std::nullopt) << '"' << name << '"';
  }
  for (Kernel k : kKernels) EXPECT_EQ(kernel_from_name(kernel_name(k)), k);
  EXPECT_EQ(static_cast<int>(Kernel::Scalar), 0);
  EXPECT_EQ(static_cast<int>(Kernel::Neon), 1);
  EXPECT_EQ(static_cast<int>(Kernel::NeonDot), 2);
  EXPECT_EQ(static_cast<int>(Kernel::Avx2), 3);
  EXPECT_EQ(static_cast<int>(Kernel::Wasm128), 4);
  EXPECT_EQ(static_cast<int>(Kernel::Avx512Vnni), 5);
}

TEST(Kernel, RunsHereOnlyWhereSupportedAndAutomaticIsTheFastest) {
  EXPECT_TRUE(kernel_runs_here(Kernel::Scalar));
  EXPECT_EQ(kernel_runs_here(Kernel::Avx2), cpu_has_avx2());
  EXPECT_EQ(kernel_runs_here(Kernel::Avx512Vnni), cpu_has_avx512_vnni());
  EXPECT_EQ(kernel_runs_here(Kernel::Neon), cpu_has_neon());
  EXPECT_EQ(kernel_runs_here(Kernel::NeonDot), cpu_has_neon_dot());
  EXPECT_FALSE(kernel_runs_here(Kernel::Wasm128));
  EXPECT_EQ(automatic_kernel(), automatic());
  std::printf("automatic kernel on this machine: %s\n", std::string(kernel_name(automatic_kernel())).c_str());
}

TEST(Kernel, DetectReadsQelvoKernelAtEveryCall) {
  const struct {
    const char* value;
    Kernel expected;
  } cases[] = {
      {nullptr, automatic()},
      {"scalar", Kernel::Scalar},
      {"avx2", forced_or_automatic(Kernel::Avx2)},
      {"avx512-vnni", forced_or_automatic(Kernel::Avx512Vnni)},
      {"neon", forced_or_automatic(Kernel::Neon)},
      {"neon-dot", forced_or_automatic(Kernel::NeonDot)},
      {"SCALAR", automatic()},
      {"Scalar", automatic()},
      {"AVX2", automatic()},
      {"AVX512-VNNI", automatic()},
      {"avx512", automatic()},
      {"amx", automatic()},
      {"", automatic()},
      {"fast", automatic()},
      {"NEON", automatic()},
      {"wasm128", automatic()},
      {"scalar\n", automatic()},
      {"\xff\xfe", automatic()},
  };
  for (const auto& c : cases) {
    KernelVariable variable(c.value);
    EXPECT_EQ(detect_kernel(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(Kernel, NetworksLoadedUnderTheVariableUseItsKernel) {
  const Bytes bytes = testing::encode({make_layer(2, 3, 1, 1, {1, 2, 3, 4, 5, 6}, {0, 0, 0}),
                                       make_layer(3, 1, 0, 0, {1, 1, 1}, {0})});
  const struct {
    const char* value;
    Kernel expected;
  } cases[] = {{"scalar", Kernel::Scalar},
               {"avx2", forced_or_automatic(Kernel::Avx2)},
               {"avx512-vnni", forced_or_automatic(Kernel::Avx512Vnni)},
               {"neon", forced_or_automatic(Kernel::Neon)},
               {"neon-dot", forced_or_automatic(Kernel::NeonDot)},
               {"Scalar", automatic()},
               {"", automatic()}};
  for (const auto& c : cases) {
    KernelVariable variable(c.value);
    auto network = Network::from_bytes(bytes);
    ASSERT_TRUE(network.has_value());
    EXPECT_EQ(network->first.kernel(), c.expected) << c.value;
  }
}

TEST(Kernel, NormaliseKeepsOnlyKernelsThatRunHere) {
  EXPECT_EQ(normalise_kernel(Kernel::Scalar), Kernel::Scalar);
  EXPECT_EQ(normalise_kernel(Kernel::Avx2), cpu_has_avx2() ? Kernel::Avx2 : Kernel::Scalar);
  EXPECT_EQ(normalise_kernel(Kernel::Avx512Vnni), cpu_has_avx512_vnni() ? Kernel::Avx512Vnni : Kernel::Scalar);
  EXPECT_EQ(normalise_kernel(Kernel::Neon), cpu_has_neon() ? Kernel::Neon : Kernel::Scalar);
  EXPECT_EQ(normalise_kernel(Kernel::NeonDot), cpu_has_neon_dot() ? Kernel::NeonDot : Kernel::Scalar);
  EXPECT_EQ(normalise_kernel(Kernel::Wasm128), Kernel::Scalar);
}

// A 13 -> 6 layer with weight w[o][i] = 10 × o + i + 1 (distinct and non-zero).
std::vector<std::int8_t> numbered_weights(std::size_t in, std::size_t out) {
  std::vector<std::int8_t> w;
  for (std::size_t o = 0; o < out; ++o) {
    for (std::size_t i = 0; i < in; ++i) w.push_back(static_cast<std::int8_t>(10 * o + i + 1));
  }
  return w;
}

TEST(Packed, ScalarLayoutIsAZeroFilledMatrix) {
  const auto w = numbered_weights(13, 6);
  const Packed p = Packed::pack(w, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, 13, 6, Kernel::Scalar);
  EXPECT_EQ(p.in_stride, 16u);
  EXPECT_EQ(p.out_stride, 16u);
  EXPECT_TRUE(p.weights_i16.empty());
  EXPECT_TRUE(p.weights_i8.empty());
  EXPECT_TRUE(p.offset_biases.empty());
  EXPECT_EQ(p.biases, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(p.weights.size(), 256u);
  for (std::size_t o = 0; o < 16; ++o) {
    for (std::size_t i = 0; i < 16; ++i) {
      const int expected = o < 6 && i < 13 ? static_cast<int>(10 * o + i + 1) : 0;
      EXPECT_EQ(p.weights[o * 16 + i], expected) << o << " " << i;
    }
  }
}

// The numbered weights doubled: pairs up to 2 × (62 + 63), too large together for the AVX2
// kernel's offset quads.
std::vector<std::int8_t> doubled(std::vector<std::int8_t> w) {
  for (auto& v : w) v = static_cast<std::int8_t>(2 * v);
  return w;
}

TEST(Packed, Avx2LayoutInterleavesPairsOfInputsForGroupsOfEightOutputs) {
  // in_width 13: the last pair (12, 13) has a zero partner; out_width 6: lanes 6 and 7 of the
  // first group and the whole second group are zero.
  const auto w = doubled(numbered_weights(13, 6));
  const Packed p = Packed::pack(w, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, 13, 6, Kernel::Avx2);
  EXPECT_TRUE(p.weights.empty());
  ASSERT_EQ(p.weights_i16.size(), 256u);
  std::size_t at = 0;
  for (std::size_t q = 0; q < 2; ++q) {
    for (std::size_t pair = 0; pair < 8; ++pair) {
      for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t half = 0; half < 2; ++half) {
          const std::size_t o = 8 * q + k;
          const std::size_t i = 2 * pair + half;
          const int expected = o < 6 && i < 13 ? static_cast<int>(2 * (10 * o + i + 1)) : 0;
          EXPECT_EQ(p.weights_i16[at], expected) << q << " " << pair << " " << k << " " << half;
          ++at;
        }
      }
    }
  }
  // Spot checks straight from the layout's definition.
  EXPECT_FALSE(p.offset_quads);
  EXPECT_EQ(p.weights_i16[0], 2);         // w[0][0]
  EXPECT_EQ(p.weights_i16[1], 4);         // w[0][1]
  EXPECT_EQ(p.weights_i16[2], 22);        // w[1][0]
  EXPECT_EQ(p.weights_i16[16], 6);        // pair 1: w[0][2]
  EXPECT_EQ(p.weights_i16[6 * 16], 26);   // pair 6: w[0][12]
  EXPECT_EQ(p.weights_i16[6 * 16 + 1], 0);  // its zero partner w[0][13]
}

// The AVX2 kernel reads a first layer's features offset by +128 in quads exactly where every pair
// of weights (2p, 2p + 1) of every output is at most 128 in magnitude together; then its layout
// and biases are the quad ones with offset biases, as on activations.
TEST(Packed, Avx2OffsetQuadsWhereEveryPairOfWeightsIsAtMost128) {
  const struct {
    std::int8_t w0, w1;
    bool offset;
  } cases[] = {{64, 64, true}, {-128, 0, true}, {100, -28, true}, {0, -127, true},
               {65, 64, false}, {-128, 1, false}, {127, -2, false}};
  for (const auto& c : cases) {
    // Output 0 holds the pair under test at inputs 2 and 3, output 1 small weights; in_width 5
    // leaves input 4 a zero partner.
    const std::vector<std::int8_t> w = {1, 1, c.w0, c.w1, 1, 2, 3, 4, 5, 6};
    const std::vector<std::int32_t> biases = {1000, -1000};
    const Packed p = Packed::pack(w, biases, 5, 2, Kernel::Avx2);
    ASSERT_EQ(p.offset_quads, c.offset) << int{c.w0} << " " << int{c.w1};
    EXPECT_EQ(p.weights_i16.empty(), c.offset);
    EXPECT_EQ(p.weights_i8.empty(), !c.offset);
    if (!c.offset) continue;
    EXPECT_EQ(p.weights_i8.size(), 2u * 16 * 8);  // 2 groups × 4 quads × 8 outputs × 4 bytes
    EXPECT_EQ(p.weights_i8[2], c.w0);   // quad 0, output 0, input 2
    EXPECT_EQ(p.weights_i8[4], 2);      // quad 0, output 1, input 0
    EXPECT_EQ(p.weights_i8[32], 1);     // quad 1, output 0, input 4
    EXPECT_EQ(p.weights_i8[33], 0);     // its zero partner
    ASSERT_EQ(p.offset_biases.size(), 16u);
    EXPECT_EQ(p.offset_biases[0], 1000 - 128 * (3 + c.w0 + c.w1));
    EXPECT_EQ(p.offset_biases[1], -1000 - 128 * 20);
    EXPECT_EQ(p.offset_biases[2], 0);
  }
}

TEST(Packed, Avx2LayoutOnActivationsTakesQuadsOfInputsForGroupsOfEightOutputs) {
  // in_width 13: the last quad (12..15) has three zero partners; out_width 6: lanes 6 and 7 of the
  // first group and the whole second group are zero.
  const auto w = numbered_weights(13, 6);
  const Packed p = Packed::pack(w, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, 13, 6, Kernel::Avx2, true);
  EXPECT_TRUE(p.reads_activations);
  EXPECT_TRUE(p.weights.empty());
  EXPECT_TRUE(p.weights_i16.empty());
  ASSERT_EQ(p.weights_i8.size(), 256u);
  std::size_t at = 0;
  for (std::size_t q = 0; q < 2; ++q) {
    for (std::size_t quad = 0; quad < 4; ++quad) {
      for (std::size_t k = 0; k < 8; ++k) {
        for (std::size_t b = 0; b < 4; ++b) {
          const std::size_t o = 8 * q + k, i = 4 * quad + b;
          const int expected = o < 6 && i < 13 ? static_cast<int>(10 * o + i + 1) : 0;
          EXPECT_EQ(p.weights_i8[at++], expected) << q << " " << quad << " " << k << " " << b;
        }
      }
    }
  }
  EXPECT_EQ(p.weights_i8[4], 11);       // w[1][0]
  EXPECT_EQ(p.weights_i8[32], 5);       // quad 1: w[0][4]
  EXPECT_EQ(p.weights_i8[3 * 32 + 1], 0);  // w[0][13], a zero partner
}

// Both NEON kernels take groups of 4 outputs with the plain biases, for features and activations
// alike: Neon 16-bit columns (the group's 4 outputs for one input), NeonDot quads of bytes.
TEST(Packed, NeonLayoutsTakeColumnsOrQuadsForGroupsOfFourOutputs) {
  // in_width 13: inputs 13..15 are zero partners; out_width 6: outputs 6 and 7 of the second
  // group and the whole third and fourth groups are zero.
  const auto w = numbered_weights(13, 6);
  const auto weight = [](std::size_t o, std::size_t i) { return o < 6 && i < 13 ? static_cast<int>(10 * o + i + 1) : 0; };
  for (const bool activations : {false, true}) {
    const Packed neon = Packed::pack(w, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, 13, 6, Kernel::Neon, activations);
    const Packed dot = Packed::pack(w, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}, 13, 6, Kernel::NeonDot, activations);
    for (const Packed* p : {&neon, &dot}) {
      EXPECT_TRUE(p->weights.empty());
      EXPECT_FALSE(p->offset_quads);
      EXPECT_TRUE(p->offset_biases.empty());
      EXPECT_EQ(p->biases, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    EXPECT_TRUE(neon.weights_i8.empty());
    EXPECT_TRUE(dot.weights_i16.empty());
    ASSERT_EQ(neon.weights_i16.size(), 256u);
    ASSERT_EQ(dot.weights_i8.size(), 256u);
    std::size_t at = 0;
    for (std::size_t q = 0; q < 4; ++q) {
      for (std::size_t i = 0; i < 16; ++i) {
        for (std::size_t k = 0; k < 4; ++k, ++at) {
          EXPECT_EQ(neon.weights_i16[at], weight(4 * q + k, i)) << q << " " << i << " " << k;
          // Quad i / 4 of the group holds 16 bytes: output k's four inputs in turn.
          EXPECT_EQ(dot.weights_i8[q * 64 + (i / 4) * 16 + 4 * k + i % 4], weight(4 * q + k, i)) << q << " " << i << " " << k;
        }
      }
    }
  }
  const Packed neon = Packed::pack(w, std::vector<std::int32_t>(6, 0), 13, 6, Kernel::Neon);
  EXPECT_EQ(neon.weights_i16[1], 11);       // w[1][0]
  EXPECT_EQ(neon.weights_i16[4], 2);        // w[0][1]
  EXPECT_EQ(neon.weights_i16[64 + 1], 51);  // group 1: w[5][0]
  const Packed dot = Packed::pack(w, std::vector<std::int32_t>(6, 0), 13, 6, Kernel::NeonDot);
  EXPECT_EQ(dot.weights_i8[4], 11);         // w[1][0]
  EXPECT_EQ(dot.weights_i8[16], 5);         // quad 1: w[0][4]
  EXPECT_EQ(dot.weights_i8[3 * 16 + 1], 0);  // w[0][13], a zero partner
}

TEST(Packed, Avx512VnniLayoutTakesQuadsOfInputsForGroupsOfSixteenOutputs) {
  // in_width 13: the last quad (12..15) has three zero partners; out_width 6: lanes 6..15 of the
  // one group are zero.
  const auto w = numbered_weights(13, 6);
  const std::vector<std::int32_t> biases = {1, -2, 3, 1 << 30, -(1 << 30), 6};
  const Packed p = Packed::pack(w, biases, 13, 6, Kernel::Avx512Vnni);
  EXPECT_TRUE(p.weights.empty());
  EXPECT_TRUE(p.weights_i16.empty());
  EXPECT_EQ(p.biases, (std::vector<std::int32_t>{1, -2, 3, 1 << 30, -(1 << 30), 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(p.weights_i8.size(), 256u);
  std::size_t at = 0;
  for (std::size_t quad = 0; quad < 4; ++quad) {
    for (std::size_t k = 0; k < 16; ++k) {
      for (std::size_t b = 0; b < 4; ++b) {
        const std::size_t i = 4 * quad + b;
        const int expected = k < 6 && i < 13 ? static_cast<int>(10 * k + i + 1) : 0;
        EXPECT_EQ(p.weights_i8[at], expected) << quad << " " << k << " " << b;
        ++at;
      }
    }
  }
  EXPECT_EQ(p.weights_i8[4], 11);       // w[1][0]
  EXPECT_EQ(p.weights_i8[3 * 64], 13);  // quad 3: w[0][12]
  // The kernel reads inputs offset by +128: b − 128 × Σ_i w[o][i], with Σ_i (10o + i + 1) = 130o + 91.
  ASSERT_EQ(p.offset_biases.size(), 16u);
  for (std::size_t o = 0; o < 16; ++o) {
    const std::int64_t expected = o < 6 ? biases[o] - 128 * (130 * static_cast<std::int64_t>(o) + 91) : 0;
    EXPECT_EQ(p.offset_biases[o], expected) << o;
  }
}

TEST(Packed, StridesRoundUpToSixteen) {
  for (std::size_t width : {1u, 15u, 16u, 17u, 255u, 256u}) {
    const std::vector<std::int8_t> w(width, 1);
    const Packed p = Packed::pack(w, std::vector<std::int32_t>{0}, width, 1, Kernel::Avx2);
    EXPECT_EQ(p.in_stride, (width + 15) / 16 * 16);
    EXPECT_EQ(p.out_stride, 16u);
    EXPECT_EQ(p.weights_i8.size(), p.in_stride * 16);  // offset quads: every pair of weights is 2
    const Packed v = Packed::pack(w, std::vector<std::int32_t>{0}, width, 1, Kernel::Avx512Vnni);
    EXPECT_EQ(v.in_stride, p.in_stride);
    EXPECT_EQ(v.weights_i8.size(), v.in_stride * 16);
    EXPECT_EQ(v.offset_biases, (std::vector<std::int32_t>{-128 * static_cast<std::int32_t>(width), 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 0, 0}));
  }
}

// Every vector kernel against the scalar kernel and the plain reference evaluation. A kernel
// this processor cannot run is skipped with a message.
class VectorKernel : public ::testing::TestWithParam<Kernel> {
 protected:
  void SetUp() override {
    if (!kernel_runs_here(GetParam())) {
      GTEST_SKIP() << "this processor (or OS) cannot run the " << kernel_name(GetParam()) << " kernel";
    }
  }

  // Runs the scalar kernel and this one layer by layer and compares every hidden byte and
  // output with the reference.
  void expect_agree(const std::vector<Layer>& layers, const Bytes& inputs, std::size_t n, const std::string& label) {
    const Kernel kernel = GetParam();
    auto scalar = Network::with_kernel(layers, Kernel::Scalar);
    auto vector = Network::with_kernel(layers, kernel);
    ASSERT_TRUE(scalar.has_value()) << label << ": " << scalar.error().display();
    ASSERT_TRUE(vector.has_value()) << label;
    ASSERT_EQ(scalar->kernel(), Kernel::Scalar);
    ASSERT_EQ(vector->kernel(), kernel);

    Bytes x = inputs;
    for (std::size_t k = 0; k + 1 < layers.size(); ++k) {
      const Layer& layer = layers[k];
      std::vector<std::uint8_t> hs(3, 0xEE), hv(3, 0xEE);  // non-empty, with junk that must be overwritten
      Network::hidden_into(Kernel::Scalar, scalar->packed()[k], layer.out_width, layer.shift, x, n, hs);
      Network::hidden_into(kernel, vector->packed()[k], layer.out_width, layer.shift, x, n, hv);
      const Bytes reference = testing::reference_hidden(layer, x, n);
      ASSERT_EQ(hs.size(), reference.size()) << label << " layer " << k;
      ASSERT_EQ(hs, reference) << label << " layer " << k;
      ASSERT_EQ(hv, reference) << label << " layer " << k;
      x = reference;
    }

    const std::size_t out_width = layers.back().out_width;
    std::vector<std::int32_t> os(n * out_width + 1, 777), ov(n * out_width + 1, 777);
    std::vector<std::uint8_t> a, b, c, d;
    scalar->forward(inputs, n, a, b, os);
    vector->forward(inputs, n, c, d, ov);
    const auto reference = testing::reference_forward(layers, inputs, n);
    for (std::size_t i = 0; i < reference.size(); ++i) {
      ASSERT_GE(reference[i], -(std::int64_t{1} << 30)) << label;
      ASSERT_LE(reference[i], std::int64_t{1} << 30) << label;
      ASSERT_EQ(os[i], reference[i]) << label << " output " << i;
      ASSERT_EQ(ov[i], reference[i]) << label << " output " << i;
    }
    EXPECT_EQ(os.back(), 777) << label << ": wrote past n × out_width";
    EXPECT_EQ(ov.back(), 777) << label << ": wrote past n × out_width";
  }
};

INSTANTIATE_TEST_SUITE_P(Kernels, VectorKernel,
                         ::testing::Values(Kernel::Avx2, Kernel::Avx512Vnni, Kernel::Neon, Kernel::NeonDot),
                         [](const auto& info) {
                           std::string name(kernel_name(info.param));
                           std::erase(name, '-');
                           return name;
                         });

std::string describe(const std::vector<std::size_t>& widths, Fill fill, std::size_t n) {
  std::string label;
  for (std::size_t w : widths) label += std::to_string(w) + "-";
  return label + " fill " + std::to_string(int(fill)) + " n " + std::to_string(n);
}

TEST_P(VectorKernel, BuiltInShapesOnRandomNetworksAndRows) {
  std::mt19937 rng(2024);
  const struct {
    std::vector<std::size_t> widths;
    std::vector<std::uint8_t> shifts;
  } shapes[] = {{{12, 48, 48, 6}, {7, 4, 0}}, {{30, 48, 48, 6}, {6, 5, 0}}};
  for (const auto& shape : shapes) {
    for (Fill fill : {Fill::Small, Fill::Uniform, Fill::Extremes, Fill::MaxBias}) {
      for (int trial = 0; trial < 4; ++trial) {
        const auto layers = testing::random_network(rng, shape.widths, shape.shifts, fill);
        for (std::size_t n : {1u, 3u, 5u, 64u, 255u, 512u}) {
          const Bytes inputs = testing::random_inputs(rng, shape.widths[0], n, trial % 2 == 1);
          expect_agree(layers, inputs, n, describe(shape.widths, fill, n));
        }
      }
    }
  }
}

TEST_P(VectorKernel, OddAndExtremeWidths) {
  std::mt19937 rng(99);
  const std::vector<std::vector<std::size_t>> shapes = {
      {1, 1},          {1, 1, 1},        {13, 6},           {13, 17, 5},    {256, 256},        {256, 1, 256, 9},
      {7, 256, 3},     {31, 33, 15, 2},  {16, 16, 16, 16},  {255, 129, 65}, {5, 8, 24, 40, 7},  {200, 3, 250, 1},
      {64, 80, 17},    {49, 240, 33},
  };
  for (const auto& widths : shapes) {
    for (Fill fill : {Fill::Small, Fill::Uniform, Fill::Extremes, Fill::MaxBias}) {
      std::vector<std::uint8_t> shifts;
      for (std::size_t k = 0; k + 1 < widths.size(); ++k) shifts.push_back(static_cast<std::uint8_t>(rng() % 25));
      const auto layers = testing::random_network(rng, widths, shifts, fill);
      for (std::size_t n : {1u, 2u, 7u, 33u, 130u}) {
        const Bytes inputs = testing::random_inputs(rng, widths[0], n, fill == Fill::Extremes);
        expect_agree(layers, inputs, n, describe(widths, fill, n));
      }
    }
  }
}

TEST_P(VectorKernel, RandomDepthsWidthsAndRowLengths) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t depth = 1 + trial % 8;  // 1..8 layers
    std::vector<std::size_t> widths;
    std::vector<std::uint8_t> shifts;
    for (std::size_t k = 0; k <= depth; ++k) {
      // Mostly small odd widths, now and then up to 256.
      widths.push_back(rng() % 4 == 0 ? 1 + rng() % 256 : 2 * (rng() % 40) + 1);
      shifts.push_back(static_cast<std::uint8_t>(rng() % 25));
    }
    const Fill fill = static_cast<Fill>(trial % 4);
    const auto layers = testing::random_network(rng, widths, shifts, fill);
    const std::size_t n = 1 + rng() % 300;
    const Bytes inputs = testing::random_inputs(rng, widths[0], n, trial % 3 == 0);
    expect_agree(layers, inputs, n, describe(widths, fill, n));
  }
}

TEST_P(VectorKernel, AccumulatorsAtPlusAndMinusTwoToThe30) {
  const Kernel kernel = GetParam();
  constexpr std::int32_t limit = 1 << 30;
  // Layer 0: 256 inputs of -128 against weights -128 give +2^22, the bias the rest: acc = 2^30,
  // which shift 22 turns into 256 -> activation 127 everywhere.
  Layer l0 = make_layer(256, 256, 22, 1, std::vector<std::int8_t>(256 * 256, -128),
                        std::vector<std::int32_t>(256, limit - 256 * 128 * 128));
  // Layer 1: inputs 127; even outputs weights 127 (acc = +2^30 -> 127 after shift 22), odd
  // outputs weights -128 (acc = -2^30 -> 0).
  Layer l1 = make_layer(256, 256, 22, 1, {}, {});
  for (std::size_t o = 0; o < 256; ++o) {
    const std::int8_t w = o % 2 == 0 ? 127 : -128;
    l1.weights.insert(l1.weights.end(), 256, w);
    l1.biases.push_back(o % 2 == 0 ? limit - 256 * 127 * 127 : -(limit - 256 * 128 * 127));
  }
  // Last layer: weights on the even inputs only (127 or -128) and the rest of the budget in the
  // bias give exactly +2^30 for even outputs and -2^30 for odd ones.
  Layer l2 = make_layer(256, 6, 0, 0, {}, {});
  for (std::size_t o = 0; o < 6; ++o) {
    const bool even = o % 2 == 0;
    for (std::size_t i = 0; i < 256; ++i) {
      l2.weights.push_back(i % 2 == 0 ? static_cast<std::int8_t>(even ? 127 : -128) : std::int8_t{0});
    }
    l2.biases.push_back(even ? limit - 128 * 127 * 127 : -(limit - 128 * 128 * 127));
  }
  const std::vector<Layer> layers = {l0, l1, l2};
  for (std::size_t n : {1u, 4u, 9u}) {
    Bytes inputs(n * 256, 0x80);
    for (std::size_t i = 0; i < 256; ++i) inputs[(n - 1) * 256 + i] = static_cast<std::uint8_t>(i);  // one mixed record
    expect_agree(layers, inputs, n, "extremes n " + std::to_string(n));
  }

  // The accumulators are exactly +-2^30 on the -128 records: check the bytes and outputs.
  auto network = Network::with_kernel(layers, kernel);
  ASSERT_TRUE(network.has_value());
  const Bytes inputs(256, 0x80);
  std::vector<std::uint8_t> h;
  Network::hidden_into(kernel, network->packed()[0], 256, 22, inputs, 1, h);
  for (std::size_t o = 0; o < 256; ++o) ASSERT_EQ(h[o], 127);
  std::vector<std::uint8_t> h1;
  Network::hidden_into(kernel, network->packed()[1], 256, 22, h, 1, h1);
  for (std::size_t o = 0; o < 256; ++o) ASSERT_EQ(h1[o], o % 2 == 0 ? 127 : 0) << o;
  std::vector<std::uint8_t> a, b;
  std::vector<std::int32_t> out(6);
  network->forward(inputs, 1, a, b, out);
  EXPECT_EQ(out, (std::vector<std::int32_t>{limit, -limit, limit, -limit, limit, -limit}));
}

TEST_P(VectorKernel, OffsetBiasesBeyondTwoToThe30StillGiveTheExactSums) {
  // The AVX-512 VNNI kernel reads x + 128 and starts from b − 128 × Σ w. For a later layer
  // (inputs 0..127, budget |b| + 127 × Σ|w| <= 2^30) that start lies beyond ±2^30: 256 weights
  // 127 with b = −(2^30 − 127 × 127 × 256) start at −2^30 − 127 × 256, and 256 weights −128
  // with b = 2^30 − 128 × 127 × 256 start at 2^30 + 128 × 256.
  constexpr std::int32_t limit = 1 << 30;
  const std::int32_t b0 = -(limit - 127 * 127 * 256);
  const std::int32_t b1 = limit - 128 * 127 * 256;
  // Layer 0 copies its one input (clipped to 0..127) to all 256 activations.
  const Layer copy = make_layer(1, 256, 0, 1, std::vector<std::int8_t>(256, 1), std::vector<std::int32_t>(256, 0));
  Layer last = make_layer(256, 2, 0, 0, std::vector<std::int8_t>(256, 127), {b0, b1});
  last.weights.insert(last.weights.end(), 256, -128);
  const std::vector<Layer> layers = {copy, last};
  const std::int8_t records[] = {0, 127, -128, 64, 1};
  Bytes inputs(16 * std::size(records), 0);
  for (std::size_t j = 0; j < std::size(records); ++j) inputs[16 * j] = static_cast<std::uint8_t>(records[j]);
  expect_agree(layers, inputs, std::size(records), "offset biases");

  auto network = Network::with_kernel(layers, GetParam());
  ASSERT_TRUE(network.has_value()) << network.error().display();
  std::vector<std::uint8_t> a, b;
  std::vector<std::int32_t> out(2 * std::size(records));
  network->forward(inputs, std::size(records), a, b, out);
  for (std::size_t j = 0; j < std::size(records); ++j) {
    const std::int32_t activation = std::max<std::int32_t>(records[j], 0);
    EXPECT_EQ(out[2 * j], b0 + 256 * 127 * activation) << j;
    EXPECT_EQ(out[2 * j + 1], b1 - 256 * 128 * activation) << j;
  }
}

// A first layer whose pairs of weights are at most 128 together, which the AVX2 kernel reads as
// offset quads, at the accumulator limit: 128 weights -128 (each with a zero partner) against
// inputs -128 and the rest of the budget in the bias give exactly +2^30; weights 127 give -2^30.
TEST_P(VectorKernel, OffsetQuadsReachExactlyTwoToThe30) {
  constexpr std::int32_t limit = 1 << 30;
  Layer first = make_layer(256, 2, 0, 0, {}, {limit - 128 * 128 * 128, -(limit - 128 * 127 * 128)});
  for (const std::int8_t w : {std::int8_t{-128}, std::int8_t{127}}) {
    for (std::size_t i = 0; i < 128; ++i) first.weights.insert(first.weights.end(), {w, 0});
  }
  Layer hidden = first;
  hidden.shift = 24;
  hidden.activation = 1;
  hidden.biases[1] = limit - 128 * 127 * 128;  // the other end of its budget
  const Layer last = make_layer(2, 1, 0, 0, {1, 1}, {0});
  Bytes inputs(3 * 256, 0x80);
  for (std::size_t i = 0; i < 256; ++i) inputs[2 * 256 + i] = static_cast<std::uint8_t>(i);  // one mixed record
  expect_agree({first}, inputs, 3, "offset quads at the limit, one layer");
  expect_agree({hidden, last}, inputs, 3, "offset quads at the limit, hidden");
  auto network = Network::with_kernel({first}, GetParam());
  ASSERT_TRUE(network.has_value()) << network.error().display();
  if (GetParam() == Kernel::Avx2) {
    EXPECT_TRUE(network->packed()[0].offset_quads);
  }
  std::vector<std::uint8_t> a, b;
  std::vector<std::int32_t> out(2);
  network->forward(Bytes(256, 0x80), 1, a, b, out);
  EXPECT_EQ(out, (std::vector<std::int32_t>{limit, -limit}));
}

TEST_P(VectorKernel, LinearLayerReachesExactlyTwoToThe30) {
  constexpr std::int32_t limit = 1 << 30;
  // One layer over signed bytes: 256 weights -128 against inputs -128 give +2^22 per output.
  // Output 0: bias 2^30 - 2^22 -> +2^30. Output 1: weights 127 against -128 and bias
  // -(2^30 - 256 × 127 × 128) -> exactly -2^30.
  Layer l = make_layer(256, 2, 0, 0, {}, {limit - (1 << 22), -(limit - 256 * 127 * 128)});
  l.weights.insert(l.weights.end(), 256, -128);
  l.weights.insert(l.weights.end(), 256, 127);
  const Bytes inputs(256, 0x80);
  for (Kernel kernel : {Kernel::Scalar, GetParam()}) {
    auto network = Network::with_kernel({l}, kernel);
    ASSERT_TRUE(network.has_value()) << network.error().display();
    std::vector<std::uint8_t> a, b;
    std::vector<std::int32_t> out(2);
    network->forward(inputs, 1, a, b, out);
    EXPECT_EQ(out[0], limit);
    EXPECT_EQ(out[1], -limit);
  }
}

TEST_P(VectorKernel, HiddenOutputsBeyondTheWidthAreZero) {
  // Positive biases on every real output; the padding bytes must still come out 0.
  const Layer l0 = make_layer(3, 5, 0, 1, std::vector<std::int8_t>(15, 1), {100, 100, 100, 100, 100});
  for (Kernel kernel : {Kernel::Scalar, GetParam()}) {
    auto network = Network::with_kernel({l0, make_layer(5, 1, 0, 0, {1, 1, 1, 1, 1}, {0})}, kernel);
    ASSERT_TRUE(network.has_value());
    for (std::size_t n : {2u, 5u}) {
      std::vector<std::uint8_t> h(200, 0xEE);
      Network::hidden_into(kernel, network->packed()[0], 5, 0, Bytes(16 * n, 1), n, h);
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t o = 0; o < 16; ++o) EXPECT_EQ(h[j * 16 + o], o < 5 ? 103 : 0) << kernel_name(kernel);
      }
    }
  }
}

}  // namespace
}  // namespace qelvo::nn

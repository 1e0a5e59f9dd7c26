#pragma once
// Models: a predictor network, the head shift that scales its outputs and the initial
// probabilities (priors) of every adaptive context of the residual coder, read from "QVM1" files.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/error.hpp"
#include "codec/model_id.hpp"
#include "nn/network.hpp"

namespace qelvo::codec {

inline constexpr std::size_t kTokenModels = 20;
inline constexpr std::size_t kTokens = 16;
inline constexpr std::size_t kSignContexts = 68;
inline constexpr std::size_t kRunContexts = 4;
inline constexpr std::size_t kSignPriorsAt = kTokenModels * kTokens;          // 320
inline constexpr std::size_t kRunPriorsAt = kSignPriorsAt + kSignContexts;   // 388
inline constexpr std::size_t kPriorCount = kRunPriorsAt + kRunContexts;      // 392
// Certainty in the priors' unit of 1/32768 (token tables and bit priors); the range coder's own
// estimates are finer (entropy::kProbabilityOne, 2^24).
inline constexpr std::uint32_t kPriorOne = 32768;

// 392 values: 20 token tables of 16 cumulative entries, then 68 sign and 4 run bit priors,
// all in units of 1/32768.
struct Priors {
  std::array<std::uint16_t, kPriorCount> values;

  static Priors uniform();  // every token table 0, 2048, ..., 30720 and every bit prior 16384
  std::span<const std::uint16_t, kTokens> token_cdf(std::size_t model) const {
    return std::span<const std::uint16_t, kTokens>(values.data() + model * kTokens, kTokens);
  }
};

// A token table is a cumulative distribution: entry 0 is 0, never decreasing, entry 15 at most 32768.
[[nodiscard]] bool is_cumulative(std::span<const std::uint16_t, kTokens> cdf);
// Nothing when valid, else the model error naming the first fault.
[[nodiscard]] std::expected<void, Error> validate_priors(const Priors& priors);

struct Model {
  std::string name;
  nn::Network network;
  Priors priors;
  ModelId id;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // the file, shared by all copies
  bool is_3d = false;
  std::uint8_t head_shift = 0;

  [[nodiscard]] static std::expected<Model, Error> from_bytes(std::span<const std::uint8_t> bytes);
};

// The built-in pair, parsed once per process on first use.
struct ModelSet {
  Model model_2d;
  Model model_3d;

  static const ModelSet& builtin();
  // Every model that was once built in, parsed once per process on first use: containers written
  // by earlier releases name them.
  static const std::vector<Model>& earlier();
};

// Finds models by identifier: the first model in list order whose identifier matches. It refers
// to models that others own and that outlive it; nothing is copied.
class ModelRegistry {
 public:
  explicit ModelRegistry(std::vector<std::reference_wrapper<const Model>> models) : models_(std::move(models)) {}
  // The models any container may name, in the order they are searched: the built-in pair, the
  // caller's pair when one is given, then every earlier built-in pair (containers written by
  // earlier releases name those). Every reader builds its registry here, so that all agree.
  [[nodiscard]] static ModelRegistry standard(const ModelSet* callers = nullptr);
  // The model with this identifier, or null.
  [[nodiscard]] const Model* get(const ModelId& id) const;

 private:
  std::vector<std::reference_wrapper<const Model>> models_;
};

}  // namespace qelvo::codec

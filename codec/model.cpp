/*
 * Parses QVM1 model files into Model values and gathers the models a reader may look up.
 * from_bytes reads a fixed header (magic, kind, head shift, two flag bytes that must be zero, name
 * length), then a UTF-8 name of at most 64 bytes, a network whose input and output widths must
 * match the kind, and exactly kPriorCount priors with no bytes left over. The model's identifier
 * comes from the SHA-256 of the whole file. builtin() and earlier() parse the embedded files once
 * per process and treat any parse failure as an internal error. standard() lists references to
 * those models in search order, and get() returns the first one whose identifier matches.
 */
#include "codec/model.hpp"

#include <algorithm>

#include "codec/builtin_models.hpp"
#include "codec/context.hpp"
#include "common/bytes.hpp"
#include "common/checksum.hpp"
#include "common/internal_error.hpp"
#include "common/utf8.hpp"

namespace qelvo::codec {
namespace {

constexpr std::array<std::uint8_t, 4> kModelMagic = {'Q', 'V', 'M', '1'};
constexpr std::uint8_t kKind2d = 2, kKind3d = 3;
constexpr std::uint8_t kMaxHeadShift = 30;
constexpr std::size_t kMaxNameLength = 64;

std::unexpected<Error> model_error(const char* text) { return std::unexpected(Error::model(text)); }

}  // namespace

// Entry i of each token table is 2048 i, so each of the 16 tokens gets 2048/32768 = 1/16; every
// sign and run prior is 16384, an even chance.
Priors Priors::uniform() {
  Priors priors;
  for (std::size_t t = 0; t < kTokenModels; ++t)
    for (std::size_t i = 0; i < kTokens; ++i) priors.values[t * kTokens + i] = static_cast<std::uint16_t>(2048 * i);
  std::fill(priors.values.begin() + kSignPriorsAt, priors.values.end(), 16384);
  return priors;
}

bool is_cumulative(std::span<const std::uint16_t, kTokens> cdf) {
  // Together with the non-decreasing check below, a last entry of at most 32768 keeps every entry
  // of the table within kPriorOne.
  if (cdf[0] != 0 || cdf[kTokens - 1] > kPriorOne) return false;
  for (std::size_t i = 1; i < kTokens; ++i)
    if (cdf[i] < cdf[i - 1]) return false;
  return true;
}

std::expected<void, Error> validate_priors(const Priors& priors) {
  for (std::size_t t = 0; t < kTokenModels; ++t)
    if (!is_cumulative(priors.token_cdf(t))) return model_error("token priors are not a cumulative distribution");
  for (std::size_t i = kSignPriorsAt; i < kPriorCount; ++i)
    if (priors.values[i] < 1 || priors.values[i] > kPriorOne - 1)
      return model_error("binary priors out of range");
  return {};
}

std::expected<Model, Error> Model::from_bytes(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  std::array<std::uint8_t, 4> magic{};
  std::uint8_t kind = 0, head_shift = 0, flags_1 = 0, flags_2 = 0, name_length = 0;
  if (!in.read(magic) || !in.read(kind) || !in.read(head_shift) || !in.read(flags_1) || !in.read(flags_2) ||
      !in.read(name_length) || magic != kModelMagic)
    return model_error("not a QVM1 model");
  if (kind != kKind2d && kind != kKind3d) return model_error("unknown model kind");
  if (head_shift == 0 || head_shift > kMaxHeadShift) return model_error("head shift out of range");
  if (flags_1 != 0 || flags_2 != 0) return model_error("unknown model flags");
  // A length above 64 is rejected before anything is taken, and take yields nothing when fewer
  // bytes remain.
  const auto name = name_length > kMaxNameLength ? std::nullopt : in.take(name_length);
  if (!name) return model_error("invalid model name");
  if (!valid_utf8(*name)) return model_error("model name is not UTF-8");

  // The network parser reports how many bytes it used; skipping them positions the reader at the
  // priors.
  auto network = nn::Network::from_bytes(in.rest());
  if (!network) return std::unexpected(Error::model(network.error().display()));
  auto [net, consumed] = std::move(*network);
  if (!in.skip(consumed)) internal_error("a network is no longer than its bytes");
  const bool is_3d = kind == kKind3d;
  const std::size_t inputs = is_3d ? kFeatures3d : kFeatures2d;
  if (net.layers().front().in_width != inputs || net.layers().back().out_width != kOutputsPerSample)
    return model_error("network shape does not match the model kind");

  // uniform() only gives the array a starting value; the loop overwrites every entry in order.
  Priors priors = Priors::uniform();
  for (std::uint16_t& value : priors.values)
    if (!in.read(value)) return model_error("truncated priors");
  if (in.remaining() != 0) return model_error("trailing bytes after the priors");
  if (auto valid = validate_priors(priors); !valid) return std::unexpected(valid.error());

  // The whole file is hashed, header and priors included, so changing any byte changes the
  // identifier.
  const Digest digest = sha256(bytes);
  Model model{std::string(name->begin(), name->end()), std::move(net), priors, ModelId{},
              std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()), is_3d, head_shift};
  // Only the first 16 of the digest's bytes become the identifier.
  std::copy_n(digest.begin(), model.id.bytes.size(), model.id.bytes.begin());
  return model;
}

const ModelSet& ModelSet::builtin() {
  // A function-local static is initialised once, and concurrent first callers wait for it.
  static const ModelSet set = [] {
    auto model_2d = Model::from_bytes(builtin_model_2d());
    if (!model_2d) internal_error("the built-in 2-D model is valid");
    auto model_3d = Model::from_bytes(builtin_model_3d());
    if (!model_3d) internal_error("the built-in 3-D model is valid");
    return ModelSet{std::move(*model_2d), std::move(*model_3d)};
  }();
  return set;
}

const std::vector<Model>& ModelSet::earlier() {
  static const std::vector<Model> models = [] {
    std::vector<Model> parsed;
    for (std::span<const std::uint8_t> file : earlier_builtin_models()) {
      auto model = Model::from_bytes(file);
      if (!model) internal_error("every earlier built-in model is valid");
      parsed.push_back(std::move(*model));
    }
    return parsed;
  }();
  return models;
}

ModelRegistry ModelRegistry::standard(const ModelSet* callers) {
  const ModelSet& builtin = ModelSet::builtin();
  // Order matters: get() returns the first match, so the built-in pair is found before the
  // caller's pair or any earlier model with the same identifier.
  std::vector<std::reference_wrapper<const Model>> models = {builtin.model_2d, builtin.model_3d};
  if (callers != nullptr) {
    models.push_back(callers->model_2d);
    models.push_back(callers->model_3d);
  }
  const std::vector<Model>& earlier = ModelSet::earlier();
  models.insert(models.end(), earlier.begin(), earlier.end());
  return ModelRegistry(std::move(models));
}

const Model* ModelRegistry::get(const ModelId& id) const {
  for (const Model& model : models_)
    if (model.id == id) return &model;
  return nullptr;
}

}  // namespace qelvo::codec

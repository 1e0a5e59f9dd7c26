#pragma once
// Tuning at encode time: each model's network refitted to one volume's own samples, and the
// container section that carries the result as changes to the named models' parameters.
//
// The samples come from the encoder's own walk over the tiles and the fit runs in a fixed order
// (codec/network_fit.hpp), so a volume gets the same tuned networks on every machine, kernel and
// thread count.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codec/error.hpp"
#include "codec/model.hpp"
#include "codec/packing.hpp"
#include "codec/tiles.hpp"
#include "codec/volume.hpp"
#include "common/cancel.hpp"
#include "common/splitmix.hpp"

namespace qelvo::codec {

// What is added to each parameter of a model's network, layer by layer, each layer's weights
// (output o, input i at o × in_width + i) then its biases. Empty: the model codes as it is.
using NetworkChanges = std::vector<std::int32_t>;
// One entry per model role: the 2-D model, then the 3-D model.
using TunedChanges = std::array<NetworkChanges, 2>;

// Whether sample `index` of tile `tile` belongs to a deterministic one-in-`keep` choice (keep >= 1):
// equal volumes give equal choices, whatever the thread count. Tuning and the training trace
// choose their samples with it.
inline bool sample_chosen(std::uint64_t tile, std::uint64_t index, std::uint64_t keep) {
  return splitmix64((tile << 40) ^ index) % keep == 0;
}

// The number of parameters of a network, the length of its changes.
[[nodiscard]] std::size_t parameter_count(const nn::Network& network);

// The model with `changes` added to its network: a model of its own, which keeps the original's
// identifier (containers name the model they change). An error when a changed layer is not
// valid (a weight beyond a signed byte, an accumulator that could overflow).
[[nodiscard]] std::expected<Model, Error> with_changes(const Model& model, const NetworkChanges& changes);

// Fits both models' networks to the volume, walking its tiles as the encoder does; a role is left
// empty when the role codes nothing, or when what the fit saves does not pay for carrying its
// changes. Nothing is fitted once `cancel` is raised.
[[nodiscard]] TunedChanges tune_networks(const VolumeView& volume, const ValueCoding& coding,
                                         std::span<const TileBox> boxes, const Model& model_2d,
                                         const Model& model_3d, std::optional<std::uint64_t> threads,
                                         const CancelFlag* cancel);

// The container's tuned section, a range-coded stream: per role a bypass bit (tuned or not), then
// for a tuned role every parameter in order: whether it changed, and if so its sign and its
// magnitude (the exponent in unary, then the bits below the leading one in bypass), in adaptive
// contexts by layer, kind and, for "changed", whether the parameter before changed.
[[nodiscard]] std::vector<std::uint8_t> write_tuned_section(const TunedChanges& changes, const Model& model_2d,
                                                            const Model& model_3d);
// Reads a tuned section against the two models its container names; corrupt on any fault.
[[nodiscard]] std::expected<TunedChanges, Error> read_tuned_section(std::span<const std::uint8_t> bytes,
                                                                    const Model& model_2d, const Model& model_3d);

}  // namespace qelvo::codec

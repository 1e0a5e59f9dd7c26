#pragma once
// Tuning at encode time: the output layer of each model refitted to one volume's own samples, and
// the container section that carries the result as changes to the named models' output layers.
//
// The fit is integer arithmetic from start to end (the samples, the network's hidden layers, the
// cost of a residual and a fixed order of trials), so a volume gets the same tuned layers on
// every machine, kernel and thread count.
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

namespace qelvo::codec {

// What is added to each parameter of a model's output layer: its weights (output o, input i at
// o × in_width + i), then its biases. Empty: the model codes as it is.
using LayerChanges = std::vector<std::int32_t>;
// One entry per model role: the 2-D model, then the 3-D model.
using TunedChanges = std::array<LayerChanges, 2>;

// The model with `changes` added to its output layer: a model of its own, which keeps the
// original's identifier (containers name the model they change). An error when the changed layer
// is not a valid layer (a weight beyond a signed byte, an accumulator that could overflow).
[[nodiscard]] std::expected<Model, Error> with_changes(const Model& model, const LayerChanges& changes);

// Fits the output layers of both models to the volume, walking its tiles as the encoder does;
// a role is left empty when the role codes nothing, or when what the fit saves does not pay for
// carrying its changes. Nothing is fitted once `cancel` is raised.
[[nodiscard]] TunedChanges tune_output_layers(const VolumeView& volume, const ValueCoding& coding,
                                              std::span<const TileBox> boxes, const Model& model_2d,
                                              const Model& model_3d, std::optional<std::uint64_t> threads,
                                              const CancelFlag* cancel);

// The container's tuned section: per role a u16 count of changed parameters, then per changed
// parameter the gap from the previous one (unsigned LEB128, the first counted from -1) and the
// change (zigzag LEB128).
[[nodiscard]] std::vector<std::uint8_t> write_tuned_section(const TunedChanges& changes);
// Reads a tuned section against the two models its container names; corrupt on any fault.
[[nodiscard]] std::expected<TunedChanges, Error> read_tuned_section(std::span<const std::uint8_t> bytes,
                                                                    const Model& model_2d, const Model& model_3d);

}  // namespace qelvo::codec

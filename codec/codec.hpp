#pragma once
// The encoder and decoder drivers: whole volumes to containers and back.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "codec/container.hpp"
#include "codec/error.hpp"
#include "codec/model.hpp"
#include "codec/packing.hpp"
#include "codec/tiles.hpp"
#include "codec/volume.hpp"
#include "common/cancel.hpp"

namespace qelvo::codec {

// The encoder's defaults: slabs of 32 slices, stripes of 512 rows, a packing table allowed.
inline constexpr std::uint16_t kDefaultSlab = 32;
inline constexpr std::uint16_t kDefaultStripe = 512;
inline constexpr bool kDefaultPacking = true;
// The decoder's defaults: it refuses containers of more samples than 2^34 and checks the SHA-256.
inline constexpr std::uint64_t kDecodeSampleLimit = std::uint64_t{1} << 34;
inline constexpr bool kDefaultVerify = true;

// The models are shared read-only, never copied: the caller keeps them alive for the call.
struct EncodeOptions {
  std::optional<std::uint64_t> threads = std::nullopt;  // for map_tiles; unset: the shared pool
  std::reference_wrapper<const Model> model_2d = ModelSet::builtin().model_2d;
  std::reference_wrapper<const Model> model_3d = ModelSet::builtin().model_3d;
  std::uint16_t slab = kDefaultSlab;
  std::uint16_t stripe = kDefaultStripe;
  bool packing = kDefaultPacking;
  // Fit the models' networks to the volume and carry the changes in the container when that makes
  // it smaller (a version 2 container); about five to eight times the encode's time.
  bool tune = false;
  // How many times the container's head is stored (an archive of version 3 keeps a second copy of
  // each stack's): a tuned section must pay for every copy.
  std::uint32_t head_copies = 1;
  const CancelFlag* cancel = nullptr;  // once raised, the encode stops and fails with `Error::cancelled`
  // Told after each tile is coded (done tiles of total), on the thread that coded it.
  std::function<void(std::uint64_t done, std::uint64_t total)> tile_done = nullptr;
};

struct DecodeOptions {
  std::optional<std::uint64_t> threads = std::nullopt;
  const ModelRegistry& models;  // where the container's models are found; outlives the call
  std::uint64_t max_samples = kDecodeSampleLimit;
  bool verify = kDefaultVerify;
  const CancelFlag* cancel = nullptr;  // once raised, the decode stops and fails with `Error::cancelled`
  // Told after each tile of a decode call is done (done tiles of total), on the thread that
  // decoded it, so a caller can show progress within one large volume.
  std::function<void(std::uint64_t done, std::uint64_t total)> tile_done = nullptr;
};

[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_with_metadata(
    const VolumeView& volume, std::span<const std::uint8_t> metadata, const EncodeOptions& options);
[[nodiscard]] inline std::expected<std::vector<std::uint8_t>, Error> encode_with_metadata(
    const Volume& volume, std::span<const std::uint8_t> metadata, const EncodeOptions& options) {
  return encode_with_metadata(volume.view(), metadata, options);
}

// A container whose header, models and value mapping are accepted; what is left is its tiles.
struct Prepared {
  Header header;
  const Model& model_2d;  // the registry's, shared read-only
  const Model& model_3d;
  ValueMapping mapping;
  std::span<const std::uint8_t> area;  // the tile streams, read in place
  std::vector<TileBox> boxes;          // the header's tiles, in tile order
  std::optional<Error> header_damage;  // salvage: the header's CRC did not match
  // The models with the container's tuned networks, when it has a tuned section: model_2d
  // and model_3d then refer to these.
  std::shared_ptr<const ModelSet> tuned;

  // With `salvage`, what a damaged or cut-short container still holds: the header's CRC need not
  // match (`header_damage` then says so) and the tile streams may end early. Each tile is then
  // proved on its own by the CRCs of its entry when decoded, and those past the end fail as
  // truncated.
  [[nodiscard]] static std::expected<Prepared, Error> create(std::span<const std::uint8_t> data,
                                                             const DecodeOptions& options, bool salvage = false);

  // Whether some tile's stream is too short for its samples: then the container is certainly
  // corrupt, nothing need be reserved for its volume (whose declared size may be anything), and
  // decoding without an output only decides which error is reported.
  [[nodiscard]] bool certainly_corrupt() const;
  // Whether tile `index` certainly fails: its stream is too short for its samples, or runs past
  // the end of the data (a container cut short).
  [[nodiscard]] bool tile_certainly_fails(std::size_t index) const;

  // Decodes every tile into `out`: header.sample_count() elements of `type`, written tile row by
  // tile row as they are decoded, so memory never written stays untouched. A null `out` decodes
  // and checks the tiles without keeping them. Then checks the values and, with `verify`, the
  // volume's SHA-256. On failure `out` holds nothing meaningful.
  [[nodiscard]] std::expected<void, Error> decode_slabs(void* out, SampleType type,
                                                       const DecodeOptions& options) const;

  // The tiles that hold any of the slices [first, first + count), in tile order.
  [[nodiscard]] std::vector<std::size_t> tiles_holding(std::uint64_t first, std::uint64_t count) const;
  // The slices [first, first + count) of tile `index`.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> slices_of_tile(std::size_t index) const;

  // Decodes the tiles `which` (in tile order), each on its own, with every check of its two CRCs
  // and of its values against the format, into `out`: elements of `type` for the slices from
  // `origin` on, which must hold every slice of those tiles. One outcome per entry of `which`:
  // a tile's failure does not stop the others. The volume's SHA-256 cannot be checked on a part.
  [[nodiscard]] std::vector<std::optional<Error>> decode_selected(std::span<const std::size_t> which, void* out,
                                                                  SampleType type, std::uint64_t origin,
                                                                  const DecodeOptions& options) const;
};

[[nodiscard]] std::expected<Volume, Error> decode(std::span<const std::uint8_t> data, const DecodeOptions& options);

}  // namespace qelvo::codec

#pragma once
// The encoder and decoder drivers: whole volumes to containers and back.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codec/container.hpp"
#include "codec/error.hpp"
#include "codec/model.hpp"
#include "codec/packing.hpp"
#include "codec/volume.hpp"
#include "common/cancel.hpp"

namespace qelvo::codec {

struct EncodeOptions {
  std::optional<std::uint64_t> threads;  // for map_tiles; unset: the shared pool
  Model model_2d;
  Model model_3d;
  std::uint16_t slab = 32;
  std::uint16_t stripe = 512;
  bool packing = true;
  const CancelFlag* cancel = nullptr;  // once raised, the encode stops and fails with `Error::cancelled`
};

struct DecodeOptions {
  std::optional<std::uint64_t> threads;
  const ModelRegistry* models = nullptr;
  std::uint64_t max_samples = std::uint64_t{1} << 34;
  bool verify = true;
  const CancelFlag* cancel = nullptr;  // once raised, the decode stops and fails with `Error::cancelled`
};

inline constexpr std::size_t kMaxMetadataBytes = std::size_t{16} << 20;

std::expected<std::vector<std::uint8_t>, Error> encode_with_metadata(const VolumeView& volume,
                                                                     std::span<const std::uint8_t> metadata,
                                                                     const EncodeOptions& options);
inline std::expected<std::vector<std::uint8_t>, Error> encode_with_metadata(const Volume& volume,
                                                                            std::span<const std::uint8_t> metadata,
                                                                            const EncodeOptions& options) {
  return encode_with_metadata(volume.view(), metadata, options);
}

// A container whose header, models and value mapping are accepted; what is left is its tiles.
struct Prepared {
  Header header;
  Model model_2d;
  Model model_3d;
  ValueMapping mapping;
  std::span<const std::uint8_t> area;  // the tile streams, read in place

  static std::expected<Prepared, Error> create(std::span<const std::uint8_t> data, const DecodeOptions& options);

  // Whether some tile's stream is too short for its samples: then the container is certainly
  // corrupt, nothing need be reserved for its volume (whose declared size may be anything), and
  // decoding without an output only decides which error is reported.
  bool certainly_corrupt() const;

  // Decodes every tile into `out`: header.sample_count() elements of `type`, written tile row by
  // tile row as they are decoded, so memory never written stays untouched. A null `out` decodes
  // and checks the tiles without keeping them. Then checks the values and, with `verify`, the
  // volume's SHA-256. On failure `out` holds nothing meaningful.
  std::optional<Error> decode_slabs(void* out, SampleType type, const DecodeOptions& options) const;
};

std::expected<Volume, Error> decode(std::span<const std::uint8_t> data, const DecodeOptions& options);

}  // namespace qelvo::codec

#pragma once
// One tile coded on its own: the first slice with the 2-D model, every further slice with the
// 3-D model, row by row: features, then per sample a run bit or a residual. The network runs
// only for samples that are not run hits: the decoder evaluates it over the chunks of a row that
// hold one, the encoder, which knows them all in advance, over exactly those samples.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "codec/container.hpp"
#include "codec/error.hpp"
#include "codec/model.hpp"
#include "codec/packing.hpp"
#include "codec/tiles.hpp"
#include "common/cancel.hpp"

namespace qelvo::codec {

// Every coded sample narrows the coder's range by at least 1/32768 of itself (no decision is ever
// certain), about 4.4e-5 bits, so a byte of stream holds at most about 182,000 samples. A stream
// shorter than this bound allows cannot hold its tile: it would run out before the tile ends.
inline constexpr std::uint64_t kMaxSamplesPerStreamByte = std::uint64_t{1} << 18;
inline bool stream_can_hold(std::uint64_t stream_bytes, std::uint64_t samples) {
  return samples / kMaxSamplesPerStreamByte <= stream_bytes;
}

// Tells the tiles of one call to stop at their next row: when the caller cancels the call, and,
// while decoding, when a tile of lower index has failed, since its error is the one reported
// whatever later tiles do.
class TileStop {
 public:
  explicit TileStop(const CancelFlag* cancel) : cancel_(cancel) {}

  bool stops(std::size_t tile) const {
    return lowest_failure_.load(std::memory_order_relaxed) < tile || raised(cancel_);
  }
  bool cancelled() const { return raised(cancel_); }
  void failed(std::size_t tile) {
    std::size_t lowest = lowest_failure_.load(std::memory_order_relaxed);
    while (tile < lowest && !lowest_failure_.compare_exchange_weak(lowest, tile, std::memory_order_relaxed)) {
    }
  }

 private:
  const CancelFlag* cancel_;
  std::atomic<std::size_t> lowest_failure_{std::numeric_limits<std::size_t>::max()};
};

// Both CRCs are taken on the tile's own thread, so the driver has no pass over the streams.
struct EncodedTile {
  std::vector<std::uint8_t> stream;
  std::uint32_t stream_crc = 0;
  std::uint32_t samples_crc = 0;
};

// `codes` holds the tile's codes in tile order (slice, row, column), all within 0..mapping.max_code.
// A tile that `stop` stops returns an unfinished stream, which the caller discards.
// Fills `codes` with the codes of tile row k (slice k / rows, row k % rows of the tile) when the
// encoder comes to it, so a tile in flight holds a row of codes, not the whole tile's.
using RowSource = std::function<void(std::size_t k, std::span<std::int32_t> codes)>;

EncodedTile encode_tile(const RowSource& source, TileShape shape, const Model& model_2d, const Model& model_3d,
                        const ValueMapping& mapping, const TileStop& stop, std::size_t index);

// Receives the codes of tile row k (slice k / rows, row k % rows of the tile) as soon as the row is
// decoded; on a failure the rows given so far mean nothing.
using RowSink = std::function<void(std::size_t k, std::span<const std::int32_t> codes)>;

// Decodes tile `index` from its stream with every check, row by row into `sink`; the error, if
// any. A tile that `stop` stops fails with `Error::cancelled`.
std::optional<Error> decode_tile(std::span<const std::uint8_t> stream, const TileEntry& entry, std::size_t index,
                                 TileShape shape, const Model& model_2d, const Model& model_3d,
                                 const ValueMapping& mapping, const RowSink& sink, const TileStop& stop);

}  // namespace qelvo::codec

#pragma once
// How a volume is cut into independently coded tiles. A tile is `slab_len` consecutive slices by
// `stripe_len` consecutive rows, always all columns. Tiles come slab by slab and, within a slab,
// stripe by stripe; only the last slab and the last stripe of each slab may be shorter.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/packing.hpp"
#include "codec/volume.hpp"

namespace qelvo::codec {

// What the tile coder walks: a tile's slices and rows, and the volume's columns.
struct TileShape {
  std::size_t slices = 0;
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::size_t samples() const { return slices * rows * columns; }
};

struct TileBox {
  std::uint64_t slab_start;
  std::uint64_t stripe_start;
  std::uint64_t slab_len;
  std::uint64_t stripe_len;

  bool operator==(const TileBox&) const = default;
};

// Number of tiles of a volume of `slices` by `rows` cut into slabs of `slab` slices and stripes of
// `stripe` rows (both at least 1). Never more than slices × rows.
std::uint64_t tile_count(std::uint64_t slices, std::uint64_t rows, std::uint64_t slab, std::uint64_t stripe);

// The tiles of a volume of `slices` by `rows`, in tile order. `slab` and `stripe` must be at least 1:
// callers reject 0 before they get here.
std::vector<TileBox> tiles(std::uint64_t slices, std::uint64_t rows, std::uint64_t slab, std::uint64_t stripe);

// Where row k of a box (counted in tile order) lies in its volume, as an element index.
std::uint64_t volume_offset(const TileBox& box, std::uint64_t k, std::uint64_t rows, std::uint64_t columns);

// The shape the tile coder walks for a box of a volume with `columns` columns.
TileShape shape_of(const TileBox& box, std::uint64_t columns);

// Row k of a box (counted in tile order) coded from the volume's values into `out`, one code per
// column: what the encoder gives the tile coder, and what the training trace reads, since it must
// see exactly what the encoder codes.
void tile_row_codes(const VolumeView& volume, const TileBox& box, const ValueCoding& coding, std::uint64_t k,
                    std::span<std::int32_t> out);

}  // namespace qelvo::codec

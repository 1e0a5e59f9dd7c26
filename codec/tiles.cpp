/*
 * Cuts a volume into tiles and reads a tile's rows as codes. `tile_count` checks the slab and
 * stripe sizes and the overflow, and `tiles` relies on it before listing boxes slab by slab and,
 * within a slab, stripe by stripe. A tile's rows are counted slice by slice, each slice holding
 * `stripe_len` rows; `volume_offset` maps such a row to its element index, and `tile_row_codes`
 * codes that row.
 */
#include "codec/tiles.hpp"

#include <algorithm>

#include "common/checked_product.hpp"
#include "common/internal_error.hpp"

namespace qelvo::codec {

namespace {
// Rounds up without computing a + b - 1, which could overflow: 10 by 4 gives 2 + 1 = 3; b must not
// be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }
}  // namespace

std::uint64_t tile_count(std::uint64_t slices, std::uint64_t rows, std::uint64_t slab, std::uint64_t stripe) {
  if (slab == 0 || stripe == 0) internal_error("tiles: slab and stripe must be at least 1");
  const auto count = checked_product({ceil_div(slices, slab), ceil_div(rows, stripe)});
  if (!count) internal_error("tiles: tile count overflows");
  return *count;
}

std::vector<TileBox> tiles(std::uint64_t slices, std::uint64_t rows, std::uint64_t slab, std::uint64_t stripe) {
  std::vector<TileBox> boxes;
  boxes.reserve(tile_count(slices, rows, slab, stripe));  // checks slab and stripe first
  const std::uint64_t slabs = ceil_div(slices, slab), stripes = ceil_div(rows, stripe);
  for (std::uint64_t s = 0; s < slabs; ++s) {
    const std::uint64_t slab_start = s * slab;
    // Only the last slab is shorter: 10 slices by 4 give lengths 4, 4 and min(4, 10 - 8) = 2.
    const std::uint64_t slab_len = std::min(slab, slices - slab_start);
    for (std::uint64_t k = 0; k < stripes; ++k) {
      const std::uint64_t stripe_start = k * stripe;
      boxes.push_back({slab_start, stripe_start, slab_len, std::min(stripe, rows - stripe_start)});
    }
  }
  return boxes;
}

std::uint64_t volume_offset(const TileBox& box, std::uint64_t k, std::uint64_t rows, std::uint64_t columns) {
  // With stripe_len 3, row k = 4 lies in the box's second slice (z = slab_start + 1), row
  // stripe_start + 1.
  const std::uint64_t z = box.slab_start + k / box.stripe_len, y = box.stripe_start + k % box.stripe_len;
  return (z * rows + y) * columns;
}

TileShape shape_of(const TileBox& box, std::uint64_t columns) {
  return {static_cast<std::size_t>(box.slab_len), static_cast<std::size_t>(box.stripe_len),
          static_cast<std::size_t>(columns)};
}

void tile_row_codes(const VolumeView& volume, const TileBox& box, const ValueCoding& coding, std::uint64_t k,
                    std::span<std::int32_t> out) {
  // The transform below writes exactly `columns` codes into `out`.
  if (out.size() != volume.columns) internal_error("tile_row_codes: one code per column");
  with_elements(volume.type, volume.samples, [&](const auto* samples) {
    const auto first = samples + volume_offset(box, k, volume.rows, volume.columns);
    std::transform(first, first + volume.columns, out.begin(), [&](auto v) { return coding.code_of(v); });
  });
}

}  // namespace qelvo::codec

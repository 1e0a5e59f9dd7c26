#include "codec/tiles.hpp"

#include <algorithm>

#include "common/checked_product.hpp"
#include "common/internal_error.hpp"

namespace qelvo::codec {

std::vector<TileBox> tiles(std::uint64_t slices, std::uint64_t rows, std::uint64_t slab, std::uint64_t stripe) {
  if (slab == 0 || stripe == 0) internal_error("tiles: slab and stripe must be at least 1");
  const std::uint64_t slabs = slices / slab + (slices % slab != 0);
  const std::uint64_t stripes = rows / stripe + (rows % stripe != 0);
  const auto count = checked_product({slabs, stripes});
  if (!count) internal_error("tiles: tile count overflows");

  std::vector<TileBox> boxes;
  boxes.reserve(*count);
  for (std::uint64_t s = 0; s < slabs; ++s) {
    const std::uint64_t slab_start = s * slab;
    const std::uint64_t slab_len = std::min(slab, slices - slab_start);
    for (std::uint64_t k = 0; k < stripes; ++k) {
      const std::uint64_t stripe_start = k * stripe;
      boxes.push_back({slab_start, stripe_start, slab_len, std::min(stripe, rows - stripe_start)});
    }
  }
  return boxes;
}

std::uint64_t volume_offset(const TileBox& box, std::uint64_t k, std::uint64_t rows, std::uint64_t columns) {
  const std::uint64_t z = box.slab_start + k / box.stripe_len, y = box.stripe_start + k % box.stripe_len;
  return (z * rows + y) * columns;
}

TileShape shape_of(const TileBox& box, std::uint64_t columns) {
  return {static_cast<std::size_t>(box.slab_len), static_cast<std::size_t>(box.stripe_len),
          static_cast<std::size_t>(columns)};
}

// A box's rows are contiguous in the volume, one slice after another.
std::vector<std::int32_t> tile_codes(const VolumeView& volume, const TileBox& box, const ValueCoding& coding) {
  std::vector<std::int32_t> out(box.slab_len * box.stripe_len * volume.columns);
  with_elements(volume.type, volume.samples, [&](const auto* samples) {
    auto code = out.begin();
    for (std::uint64_t z = 0; z < box.slab_len; ++z) {
      const auto first = samples + volume_offset(box, z * box.stripe_len, volume.rows, volume.columns);
      code = std::transform(first, first + box.stripe_len * volume.columns, code,
                            [&](auto v) { return coding.code_of(v); });
    }
  });
  return out;
}

}  // namespace qelvo::codec

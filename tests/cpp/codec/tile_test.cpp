/*
 * Checks that a cancel flag raised from inside the row callbacks stops decode_tile and encode_tile
 * after the row just handed over. One tile is first encoded with no stop to get a stream and its
 * entry; each pass of the loop then runs both directions with fresh flags, once without a raise
 * and once with one.
 */
#include "codec/tile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "codec/model.hpp"

namespace qelvo::codec {
namespace {

// A cancel raised while a tile is being coded stops that tile at its next row, in both directions:
// a large tile does not run to its end after the caller gave up.
TEST(Tile, ACancelRaisedInsideATileStopsItAtItsNextRow) {
  const ModelSet& models = ModelSet::builtin();
  const TileShape shape{2, 6, 10};
  std::vector<std::int32_t> codes(shape.samples());
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::int32_t>((i * 37) % 200);
  ValueMapping mapping;
  mapping.max_code = 255;
  const auto copy_row = [&](std::size_t k, std::span<std::int32_t> out) {
    std::copy_n(codes.begin() + static_cast<std::ptrdiff_t>(k * shape.columns), shape.columns, out.begin());
  };
  const EncodedTile tile = encode_tile(copy_row, shape, models.model_2d, models.model_3d, mapping, TileStop(nullptr), 0);
  const TileEntry entry{0, static_cast<std::uint32_t>(tile.stream.size()), tile.stream_crc, tile.samples_crc};
  // 12 rows here: 2 slices of 6.
  const std::size_t rows = shape.slices * shape.rows;

  for (const bool cancel : {false, true}) {
    CancelFlag decode_flag, encode_flag;
    std::size_t delivered = 0, read = 0;
    const RowSink sink = [&](std::size_t, std::span<const std::int32_t>) {
      ++delivered;
      if (cancel) decode_flag.raise();
    };
    const auto error = decode_tile(tile.stream, entry, 0, shape, models.model_2d, models.model_3d, mapping, sink,
                                   TileStop(&decode_flag));
    const RowSource source = [&](std::size_t k, std::span<std::int32_t> out) {
      ++read;
      copy_row(k, out);
      if (cancel) encode_flag.raise();
    };
    const TileStop encode_stop(&encode_flag);
    encode_tile(source, shape, models.model_2d, models.model_3d, mapping, encode_stop, 0);
    if (!cancel) {
      EXPECT_FALSE(error) << error->display();
      EXPECT_EQ(delivered, rows);
      EXPECT_EQ(read, rows);
      continue;
    }
    // The sink and source raise on every call, yet each ran only once: the flag is seen before the
    // next row, so both stop with 11 of 12 rows left.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::Cancelled);
    EXPECT_EQ(delivered, 1u);
    EXPECT_EQ(read, 1u);
    // The encoder's stop itself reports the cancel it saw.
    EXPECT_TRUE(encode_stop.cancelled());
  }
}

}  // namespace
}  // namespace qelvo::codec

#include "codec/codec.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "codec/tile.hpp"
#include "codec/tiles.hpp"
#include "common/internal_error.hpp"
#include "common/pool.hpp"

namespace qelvo::codec {
namespace {

constexpr std::uint64_t kMaxDimension = 0xFFFFFFFFull;

// Stores the values of one row of codes as elements of the output; false when one is outside
// `range`, which the element type may be too narrow to show.
bool store_row(std::span<const std::int32_t> codes, const ValueMapping& mapping, SampleRange range, void* out,
               SampleType type) {
  return with_elements(type, out, [&](auto* elements) {
    using T = std::remove_pointer_t<decltype(elements)>;
    bool inside = true;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      const std::int32_t v = mapping.value_of(codes[i]);
      inside &= v >= range.lo && v <= range.hi;
      elements[i] = static_cast<T>(v);
    }
    return inside;
  });
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> encode_with_metadata(const VolumeView& volume,
                                                                     std::span<const std::uint8_t> metadata,
                                                                     const EncodeOptions& options) {
  if (metadata.size() > kMaxMetadataBytes) return std::unexpected(Error::invalid_volume("metadata larger than 16 MiB"));
  if (options.slab == 0 || options.stripe == 0)
    return std::unexpected(Error::invalid_volume("tile dimensions must be positive"));
  if (volume.slices > kMaxDimension || volume.rows > kMaxDimension || volume.columns > kMaxDimension)
    return std::unexpected(Error::invalid_volume("dimension exceeds 2^32 - 1"));
  const Model& model_2d = options.model_2d;
  const Model& model_3d = options.model_3d;
  if (model_2d.is_3d || !model_3d.is_3d) return std::unexpected(Error::model("model kinds do not match their roles"));

  // Codes are made tile by tile from the values: the volume is never held as codes.
  const ValueCoding coding = with_elements(volume.type, volume.samples, [&](const auto* samples) {
    return choose_coding(std::span(samples, volume.count()), options.packing);
  });
  // The header length field is 32 bits: a tiling fine enough to overflow it is refused before any
  // tile is cut or coded.
  std::vector<std::uint8_t> packing_stream;
  if (coding.mapping.table) packing_stream = write_packing_stream(*coding.mapping.table);
  const std::uint64_t tile_total = tile_count(volume.slices, volume.rows, options.slab, options.stripe);
  if (Header::header_length(packing_stream.size(), metadata.size(), tile_total) > kMaxDimension)
    return std::unexpected(Error::invalid_volume("header larger than 4 GiB"));
  const std::vector<TileBox> boxes = tiles(volume.slices, volume.rows, options.slab, options.stripe);
  TileStop stop(options.cancel);
  std::vector<EncodedTile> coded = map_tiles(boxes.size(), options.threads, [&](std::size_t i) {
    if (stop.stops(i)) return EncodedTile{};
    const RowSource rows = [&](std::size_t k, std::span<std::int32_t> codes) {
      tile_row_codes(volume, boxes[i], coding, k, codes);
    };
    return encode_tile(rows, shape_of(boxes[i], volume.columns), model_2d, model_3d, coding.mapping, stop, i);
  });
  if (stop.cancelled()) return std::unexpected(Error::cancelled());

  Header header;
  header.slices = static_cast<std::uint32_t>(volume.slices);
  header.rows = static_cast<std::uint32_t>(volume.rows);
  header.columns = static_cast<std::uint32_t>(volume.columns);
  header.bits = volume.bits;
  header.is_signed = volume.is_signed;
  header.base = coding.mapping.base;
  header.max_code = static_cast<std::uint32_t>(coding.mapping.max_code);
  header.slab = options.slab;
  header.stripe = options.stripe;
  header.model_2d = model_2d.id;
  header.model_3d = model_3d.id;
  std::uint64_t offset = 0;
  for (const EncodedTile& tile : coded) {
    if (tile.stream.size() > kMaxDimension) return std::unexpected(Error::invalid_volume("tile larger than 4 GiB"));
    header.tiles.push_back({offset, static_cast<std::uint32_t>(tile.stream.size()), tile.stream_crc, tile.samples_crc});
    offset += tile.stream.size();
  }
  const auto digest = volume.sha256(options.cancel);
  if (!digest) return std::unexpected(digest.error());
  header.sha256 = *digest;
  header.packing_stream = std::move(packing_stream);
  header.metadata.assign(metadata.begin(), metadata.end());

  std::vector<std::uint8_t> out;
  out.reserve(kStreamAreaBase + header.header_length() + offset);
  header.write(out);
  for (EncodedTile& tile : coded) {
    out.insert(out.end(), tile.stream.begin(), tile.stream.end());
    std::vector<std::uint8_t>().swap(tile.stream);
  }
  return out;
}

std::expected<Prepared, Error> Prepared::create(std::span<const std::uint8_t> data, const DecodeOptions& options) {
  auto parsed = Header::parse(data, options.max_samples);
  if (!parsed) return std::unexpected(parsed.error());
  const Header& header = *parsed;
  const Model* model_2d = options.models.get(header.model_2d);
  if (model_2d == nullptr) return std::unexpected(Error::unknown_model(header.model_2d.text()));
  const Model* model_3d = options.models.get(header.model_3d);
  if (model_3d == nullptr) return std::unexpected(Error::unknown_model(header.model_3d.text()));
  if (model_2d->is_3d || !model_3d->is_3d) return std::unexpected(Error::corrupt("model kinds do not match their roles"));
  auto mapping = read_mapping(header.packing_stream, header.base, static_cast<std::int32_t>(header.max_code));
  if (!mapping) return std::unexpected(mapping.error());

  const std::span<const std::uint8_t> area = data.subspan(header.stream_start);
  std::uint64_t needed = 0;
  for (const TileEntry& entry : header.tiles) needed += entry.length;
  if (needed > area.size()) return std::unexpected(Error::truncated());
  return Prepared{std::move(*parsed), *model_2d, *model_3d, std::move(*mapping), area};
}

bool Prepared::certainly_corrupt() const {
  const std::vector<TileBox> boxes = tiles(header.slices, header.rows, header.slab, header.stripe);
  for (std::size_t i = 0; i < boxes.size(); ++i)
    if (!stream_can_hold(header.tiles[i].length, shape_of(boxes[i], header.columns).samples())) return true;
  return false;
}

std::expected<void, Error> Prepared::decode_slabs(void* out, SampleType type, const DecodeOptions& options) const {
  const std::vector<TileBox> boxes = tiles(header.slices, header.rows, header.slab, header.stripe);
  const SampleRange range = sample_range(header.bits, header.is_signed);
  const std::size_t element = element_size(type);
  TileStop stop(options.cancel);
  // Whether any decoded value lies outside the declared format; reported only when every tile
  // decoded, since a tile's error comes first.
  std::atomic<bool> outside{false};
  const auto failures = map_tiles(boxes.size(), options.threads, [&](std::size_t i) -> std::optional<Error> {
    const TileEntry& entry = header.tiles[i];
    const TileBox& box = boxes[i];
    const RowSink sink = [&](std::size_t k, std::span<const std::int32_t> codes) {
      if (out == nullptr) return;
      void* row = static_cast<std::uint8_t*>(out) + volume_offset(box, k, header.rows, header.columns) * element;
      if (!store_row(codes, mapping, range, row, type)) outside.store(true, std::memory_order_relaxed);
    };
    auto failure = decode_tile(area.subspan(entry.offset, entry.length), entry, i, shape_of(box, header.columns),
                               model_2d, model_3d, mapping, sink, stop);
    if (failure) stop.failed(i);
    return failure;
  });
  if (stop.cancelled()) return std::unexpected(Error::cancelled());
  for (const std::optional<Error>& failure : failures)
    if (failure) return std::unexpected(*failure);
  if (outside.load()) return std::unexpected(Error::corrupt("decoded values outside the declared format"));
  if (!options.verify || out == nullptr) return {};
  const VolumeView volume{out, type, header.slices, header.rows, header.columns, header.is_signed, header.bits};
  const auto digest = volume.sha256(options.cancel);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != header.sha256) return std::unexpected(Error::checksum("volume SHA-256"));
  return {};
}

std::expected<Volume, Error> decode(std::span<const std::uint8_t> data, const DecodeOptions& options) {
  auto prepared = Prepared::create(data, options);
  if (!prepared) return std::unexpected(prepared.error());
  const Header& header = prepared->header;
  const std::uint64_t count = header.sample_count();
  std::vector<std::int32_t> samples;
  try {
    if (!prepared->certainly_corrupt()) samples.resize(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::too_large(count));
  }
  if (auto decoded = prepared->decode_slabs(samples.empty() ? nullptr : samples.data(), SampleType::I32, options);
      !decoded)
    return std::unexpected(decoded.error());
  if (samples.empty()) internal_error("a tile too short for its samples decoded");
  return Volume{std::move(samples), header.slices, header.rows, header.columns, header.is_signed, header.bits};
}

}  // namespace qelvo::codec

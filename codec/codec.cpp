/*
 * Encoding and decoding of whole volumes to and from tiled containers. encode_with_metadata
 * validates the options, chooses a value coding from every sample and cuts the volume into tile
 * boxes. It then calls encode_container, either directly or through encode_tuned, which codes the
 * volume twice and keeps the smaller container. encode_container codes the tiles in parallel
 * through map_tiles and builds a header with each tile's offset, length and CRCs plus the volume's
 * SHA-256. It writes that header followed by the tile streams. Prepared::create parses a
 * container, resolves its models (applying any tuned section) and reads its value mapping.
 * decode_slabs and decode_selected then decode tiles through decode_into, which stores each row
 * through store_row, while a TileCounter reports progress and a TileStop carries cancellation.
 */
#include "codec/codec.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <utility>

#include "codec/tile.hpp"
#include "codec/tiles.hpp"
#include "codec/tune.hpp"
#include "common/internal_error.hpp"
#include "common/pool.hpp"

namespace qelvo::codec {
namespace {

// The header's dimensions, its length field and the tile table's stream lengths are 32-bit.
constexpr std::uint64_t kMaxDimension = 0xFFFFFFFFull;
// Tile stream lengths and the header length share this 32-bit bound.
constexpr std::uint64_t kMaxLength32 = 0xFFFFFFFFull;

// Stores the values of one row of codes as elements of the output; false when one is outside
// `range`, which the element type may be too narrow to show.
bool store_row(std::span<const std::int32_t> codes, const ValueMapping& mapping, SampleRange range, void* out,
               SampleType type) {
  // with_elements hands the lambda a pointer of the element type chosen by `type`. Every element
  // is stored even when out of range, and `inside` only records whether all of them fit.
  return with_elements(type, out, [&](auto* elements) {
    using T = std::remove_pointer_t<decltype(elements)>;
    const auto store = [&](const auto& value_of) {
      bool inside = true;
      for (std::size_t i = 0; i < codes.size(); ++i) {
        const std::int32_t v = value_of(codes[i]);
        // For range [0, 4095], a value of 5000 makes `inside` false, but the narrowing cast still
        // writes it.
        inside &= v >= range.lo && v <= range.hi;
        elements[i] = static_cast<T>(v);
      }
      return inside;
    };
    // Without a table a value is base + code: a straight loop the compiler vectorises.
    if (!mapping.table) return store([&](std::int32_t c) { return mapping.base + c; });
    return store([&](std::int32_t c) { return mapping.value_of(c); });
  });
}

// Counts the tiles of one call as they are done, for the options' `tile_done`.
class TileCounter {
 public:
  // Only a reference to the callback is held, so the options that own it must outlive the counter.
  TileCounter(const std::function<void(std::uint64_t, std::uint64_t)>& tell, std::size_t total)
      : tell_(tell), total_(total) {}
  void tell() {
    // The atomic increment gives each tile a distinct count even when tiles finish on several
    // threads. Calls from different threads may still reach the callback out of count order.
    if (tell_) tell_(++done_, total_);
  }

 private:
  const std::function<void(std::uint64_t, std::uint64_t)>& tell_;
  const std::uint64_t total_;
  std::atomic<std::uint64_t> done_{0};
};

}  // namespace

namespace {

// What every coding of one volume shares: its values' coding, tiles and the header fields that do
// not depend on the models.
struct EncodePlan {
  // The plan refers to the caller's volume, metadata and options, and must not outlive them.
  const VolumeView& volume;
  std::span<const std::uint8_t> metadata;
  const EncodeOptions& options;
  ValueCoding coding;
  // This stays empty when the coding's mapping has no table.
  std::vector<std::uint8_t> packing_stream;
  std::vector<TileBox> boxes;
};

// The volume coded with these models into a complete container (the tuned section, when not
// empty, makes it version 2), or nothing when cancelled.
std::expected<std::vector<std::uint8_t>, Error> encode_container(const EncodePlan& plan, const Model& model_2d,
                                                                 const Model& model_3d, std::vector<std::uint8_t> tuned,
                                                                 TileCounter& counter) {
  const VolumeView& volume = plan.volume;
  const std::vector<TileBox>& boxes = plan.boxes;
  TileStop stop(plan.options.cancel);
  std::vector<EncodedTile> coded = map_tiles(boxes.size(), plan.options.threads, [&](std::size_t i) {
    // A stopped tile leaves an empty entry, and the whole result is discarded by the cancellation
    // check after map_tiles.
    if (stop.stops(i)) return EncodedTile{};
    // Codes are computed one row at a time from the volume as the tile coder asks for them.
    const RowSource rows = [&](std::size_t k, std::span<std::int32_t> codes) {
      tile_row_codes(volume, boxes[i], plan.coding, k, codes);
    };
    EncodedTile tile = encode_tile(rows, shape_of(boxes[i], volume.columns), model_2d, model_3d, plan.coding.mapping, stop, i);
    counter.tell();
    return tile;
  });
  if (stop.cancelled()) return std::unexpected(Error::cancelled());

  Header header;
  // These casts keep every bit because encode_with_metadata refused dimensions above 2^32 − 1.
  header.slices = static_cast<std::uint32_t>(volume.slices);
  header.rows = static_cast<std::uint32_t>(volume.rows);
  header.columns = static_cast<std::uint32_t>(volume.columns);
  header.bits = volume.bits;
  header.is_signed = volume.is_signed;
  header.base = plan.coding.mapping.base;
  header.max_code = static_cast<std::uint32_t>(plan.coding.mapping.max_code);
  header.slab = plan.options.slab;
  header.stripe = plan.options.stripe;
  header.model_2d = model_2d.id;
  header.model_3d = model_3d.id;
  // Offsets are relative to the stream area and follow tile order: tiles of 100 and 250 bytes get
  // offsets 0 and 100, and the next one 350.
  std::uint64_t offset = 0;
  for (const EncodedTile& tile : coded) {
    if (tile.stream.size() > kMaxLength32) return std::unexpected(Error::invalid_volume("tile larger than 4 GiB"));
    header.tiles.push_back({offset, static_cast<std::uint32_t>(tile.stream.size()), tile.stream_crc, tile.samples_crc});
    offset += tile.stream.size();
  }
  // The digest covers the volume's own samples and can fail when the cancel flag is raised.
  const auto digest = volume.sha256(plan.options.cancel);
  if (!digest) return std::unexpected(digest.error());
  header.sha256 = *digest;
  header.packing_stream = plan.packing_stream;
  header.metadata.assign(plan.metadata.begin(), plan.metadata.end());
  header.tuned = std::move(tuned);
  // This repeats the earlier header-length check because the tuned section is now included.
  if (header.header_length() > kMaxLength32) return std::unexpected(Error::invalid_volume("header larger than 4 GiB"));

  std::vector<std::uint8_t> out;
  out.reserve(kStreamAreaBase + header.header_length() + offset);
  header.write(out);
  for (EncodedTile& tile : coded) {
    out.insert(out.end(), tile.stream.begin(), tile.stream.end());
    // Each tile's buffer is released once it is copied, so the streams are not held twice for the
    // rest of the copy.
    std::vector<std::uint8_t>().swap(tile.stream);
  }
  return out;
}

// With `tune`: the networks fitted to the volume, and the volume coded with them when that is
// smaller than coding it with the models as they are (ties keep the models as they are, and
// version 1). Tiles are told three times over: the walk that gathers samples and both codings.
std::expected<std::vector<std::uint8_t>, Error> encode_tuned(const EncodePlan& plan, const Model& model_2d,
                                                            const Model& model_3d) {
  const EncodeOptions& options = plan.options;
  // The total is three times the tile count: tuning's walk over the samples, the plain coding and
  // the tuned coding.
  TileCounter counter(options.tile_done, 3 * plan.boxes.size());
  const TunedChanges changes =
      tune_networks(plan.volume, plan.coding, plan.boxes, model_2d, model_3d, options.threads, options.cancel);
  // tune_networks does not report progress, so its third of the total is reported in one go
  // afterwards.
  for (std::size_t i = 0; i < plan.boxes.size(); ++i) counter.tell();
  if (raised(options.cancel)) return std::unexpected(Error::cancelled());
  auto plain = encode_container(plan, model_2d, model_3d, {}, counter);
  // If the plain coding failed or tuning changed nothing, the plain result is returned. In the
  // unchanged case the unused tuned pass is reported too, so done reaches total.
  if (!plain || (changes[0].empty() && changes[1].empty())) {
    if (plain) for (std::size_t i = 0; i < plan.boxes.size(); ++i) counter.tell();
    return plain;
  }
  const auto tuned_2d = changes[0].empty() ? model_2d : with_changes(model_2d, changes[0]);
  const auto tuned_3d = changes[1].empty() ? model_3d : with_changes(model_3d, changes[1]);
  // Changes fitted by tune_networks are expected to apply, so a failure here is an internal error
  // rather than an Error returned.
  if (!tuned_2d || !tuned_3d) internal_error("tuning fits valid networks");
  std::vector<std::uint8_t> section = write_tuned_section(changes, model_2d, model_3d);
  // Every further copy of the head holds the section and its length once more.
  const std::uint64_t copied = std::uint64_t{options.head_copies > 0 ? options.head_copies - 1 : 0} *
                               (sizeof(std::uint32_t) + section.size());
  auto tuned = encode_container(plan, *tuned_2d, *tuned_3d, std::move(section), counter);
  if (!tuned) return tuned;
  // The comparison is strict, so on a tie the plain, version 1 container is kept.
  return tuned->size() + copied < plain->size() ? std::move(tuned) : std::move(plain);
}

// The named models with a tuned section's changes to their networks.
std::expected<std::shared_ptr<const ModelSet>, Error> tuned_models(std::span<const std::uint8_t> section,
                                                                   const Model& model_2d, const Model& model_3d) {
  // Index 0 holds the 2-D model's changes and index 1 the 3-D model's, and an empty entry leaves
  // that model unchanged.
  const auto changes = read_tuned_section(section, model_2d, model_3d);
  if (!changes) return std::unexpected(changes.error());
  auto tuned_2d = (*changes)[0].empty() ? model_2d : with_changes(model_2d, (*changes)[0]);
  if (!tuned_2d) return std::unexpected(tuned_2d.error());
  auto tuned_3d = (*changes)[1].empty() ? model_3d : with_changes(model_3d, (*changes)[1]);
  if (!tuned_3d) return std::unexpected(tuned_3d.error());
  return std::make_shared<const ModelSet>(ModelSet{std::move(*tuned_2d), std::move(*tuned_3d)});
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> encode_with_metadata(const VolumeView& volume,
                                                                     std::span<const std::uint8_t> metadata,
                                                                     const EncodeOptions& options) {
  if (metadata.size() > kMaxContainerMetadataBytes) return std::unexpected(Error::invalid_volume("metadata larger than 16 MiB"));
  // A zero slab or stripe is refused before any tiling.
  if (options.slab == 0 || options.stripe == 0)
    return std::unexpected(Error::invalid_volume("tile dimensions must be positive"));
  if (volume.slices > kMaxDimension || volume.rows > kMaxDimension || volume.columns > kMaxDimension)
    return std::unexpected(Error::invalid_volume("dimension exceeds 2^32 - 1"));
  const Model& model_2d = options.model_2d;
  const Model& model_3d = options.model_3d;
  if (model_2d.is_3d || !model_3d.is_3d) return std::unexpected(Error::model("model kinds do not match their roles"));

  // Codes are made tile by tile from the values: the volume is never held as codes.
  EncodePlan plan{volume, metadata, options, with_elements(volume.type, volume.samples, [&](const auto* samples) {
                    return choose_coding(std::span(samples, volume.count()), options.packing);
                  }), {}, {}};
  // A packing stream is written only when the chosen mapping has a table.
  if (plan.coding.mapping.table) plan.packing_stream = write_packing_stream(*plan.coding.mapping.table);
  // The header length field is 32 bits: a tiling fine enough to overflow it is refused before any
  // tile is cut or coded.
  const std::uint64_t tile_total = tile_count(volume.slices, volume.rows, options.slab, options.stripe);
  // Only counts are needed here, so an oversized header is refused before any tile is cut or
  // coded.
  if (Header::header_length(plan.packing_stream.size(), metadata.size(), tile_total) > kMaxLength32)
    return std::unexpected(Error::invalid_volume("header larger than 4 GiB"));
  plan.boxes = tiles(volume.slices, volume.rows, options.slab, options.stripe);
  if (options.tune) return encode_tuned(plan, model_2d, model_3d);
  TileCounter counter(options.tile_done, plan.boxes.size());
  return encode_container(plan, model_2d, model_3d, {}, counter);
}

std::expected<Prepared, Error> Prepared::create(std::span<const std::uint8_t> data, const DecodeOptions& options,
                                                bool salvage) {
  // The parse receives !salvage, so its stricter checking is relaxed in salvage mode.
  auto parsed = Header::parse(data, options.max_samples, !salvage);
  if (!parsed) return std::unexpected(parsed.error());
  const Header& header = *parsed;
  // Models are looked up in the registry by the ids in the header, and an unknown id fails with
  // that id's text.
  const Model* model_2d = options.models.get(header.model_2d);
  if (model_2d == nullptr) return std::unexpected(Error::unknown_model(header.model_2d.text()));
  const Model* model_3d = options.models.get(header.model_3d);
  if (model_3d == nullptr) return std::unexpected(Error::unknown_model(header.model_3d.text()));
  // Here a mismatched role means the container itself is wrong, so the error is corrupt rather
  // than a model error.
  if (model_2d->is_3d || !model_3d->is_3d) return std::unexpected(Error::corrupt("model kinds do not match their roles"));
  std::shared_ptr<const ModelSet> tuned;
  if (!header.tuned.empty()) {
    auto changed = tuned_models(header.tuned, *model_2d, *model_3d);
    if (!changed) return std::unexpected(changed.error());
    tuned = std::move(*changed);
    // The tuned set is stored in the Prepared below, which keeps these references alive.
    model_2d = &tuned->model_2d;
    model_3d = &tuned->model_3d;
  }
  auto mapping = read_mapping(header.packing_stream, header.base, static_cast<std::int32_t>(header.max_code));
  if (!mapping) return std::unexpected(mapping.error());

  const std::span<const std::uint8_t> area = data.subspan(header.stream_start);
  std::uint64_t needed = 0;
  for (const TileEntry& entry : header.tiles) needed += entry.length;
  // In salvage mode, data shorter than the tile table claims is accepted, and the tiles past the
  // end fail when decoded.
  if (needed > area.size() && !salvage) return std::unexpected(Error::truncated());
  std::vector<TileBox> boxes = tiles(header.slices, header.rows, header.slab, header.stripe);
  std::optional<Error> header_damage;
  // In salvage mode, a header checksum mismatch is recorded instead of refused.
  if (salvage && !header.checksum_matches(data)) header_damage = Error::corrupt("header checksum mismatch");
  return Prepared{std::move(*parsed), *model_2d, *model_3d, std::move(*mapping), area, std::move(boxes),
                  std::move(header_damage), std::move(tuned)};
}

bool Prepared::certainly_corrupt() const {
  // The container is judged corrupt if any one tile's stream is too short for its samples.
  for (std::size_t i = 0; i < boxes.size(); ++i)
    if (!stream_can_hold(header.tiles[i].length, shape_of(boxes[i], header.columns).samples())) return true;
  return false;
}

bool Prepared::tile_certainly_fails(std::size_t index) const {
  const TileEntry& entry = header.tiles.at(index);
  const TileBox& box = boxes.at(index);
  return entry.offset + entry.length > area.size() ||
         !stream_can_hold(entry.length, shape_of(box, header.columns).samples());
}

namespace {

struct TileOutcome {
  std::optional<Error> failure;
  bool outside = false;  // some decoded value lies outside the declared format
};

// Decodes tile `index` (box `box`) into `out`, which holds elements of `type` for the slices from
// `origin` on; a null `out` only checks the tile.
TileOutcome decode_into(const Prepared& prepared, std::size_t index, const TileBox& box, void* out, SampleType type,
                        std::uint64_t origin, const TileStop& stop) {
  const Header& header = prepared.header;
  const TileEntry& entry = header.tiles[index];
  // Tile streams are contiguous, so only a container cut short has one that runs past the end.
  if (entry.offset + entry.length > prepared.area.size()) return {Error::truncated()};
  const SampleRange range = sample_range(header.bits, header.is_signed);
  const std::size_t element = element_size(type);
  // `out` starts at slice `origin`, so this many elements are subtracted from each volume offset.
  // For example, origin 32 with 512 × 512 slices gives 8,388,608.
  const std::uint64_t skipped = origin * header.rows * header.columns;
  TileOutcome outcome;
  const RowSink sink = [&](std::size_t k, std::span<const std::int32_t> codes) {
    // With no output the tile is still fully decoded and checked, and its rows are dropped.
    if (out == nullptr) return;
    const std::uint64_t at = volume_offset(box, k, header.rows, header.columns) - skipped;
    if (!store_row(codes, prepared.mapping, range, static_cast<std::uint8_t*>(out) + at * element, type))
      outcome.outside = true;
  };
  outcome.failure = decode_tile(prepared.area.subspan(entry.offset, entry.length), entry, index,
                                shape_of(box, header.columns), prepared.model_2d, prepared.model_3d, prepared.mapping,
                                sink, stop);
  return outcome;
}

}  // namespace

std::expected<void, Error> Prepared::decode_slabs(void* out, SampleType type, const DecodeOptions& options) const {
  TileStop stop(options.cancel);
  TileCounter counter(options.tile_done, boxes.size());
  const auto outcomes = map_tiles(boxes.size(), options.threads, [&](std::size_t i) {
    TileOutcome outcome = decode_into(*this, i, boxes[i], out, type, 0, stop);
    // Marking the failure on `stop` lets the other tiles learn of it.
    if (outcome.failure) stop.failed(i);
    counter.tell();
    return outcome;
  });
  if (stop.cancelled()) return std::unexpected(Error::cancelled());
  // When several tiles failed, the first in tile order is the error reported.
  for (const TileOutcome& outcome : outcomes)
    if (outcome.failure) return std::unexpected(*outcome.failure);
  // Values outside the format are reported only when every tile decoded, since a tile's error
  // comes first.
  for (const TileOutcome& outcome : outcomes)
    if (outcome.outside) return std::unexpected(Error::corrupt("decoded values outside the declared format"));
  // The SHA-256 is checked only with `verify` and only when there are decoded values to hash.
  if (!options.verify || out == nullptr) return {};
  const VolumeView volume{out, type, header.slices, header.rows, header.columns, header.is_signed, header.bits};
  const auto digest = volume.sha256(options.cancel);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != header.sha256) return std::unexpected(Error::checksum("volume SHA-256"));
  return {};
}

std::vector<std::size_t> Prepared::tiles_holding(std::uint64_t first, std::uint64_t count) const {
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < boxes.size(); ++i)
    if (boxes[i].slab_start < first + count && first < boxes[i].slab_start + boxes[i].slab_len) which.push_back(i);
  return which;
}

std::pair<std::uint64_t, std::uint64_t> Prepared::slices_of_tile(std::size_t index) const {
  const TileBox& box = boxes.at(index);
  return {box.slab_start, box.slab_len};
}

std::vector<std::optional<Error>> Prepared::decode_selected(std::span<const std::size_t> which, void* out,
                                                            SampleType type, std::uint64_t origin,
                                                            const DecodeOptions& options) const {
  const TileStop stop(options.cancel);
  TileCounter counter(options.tile_done, which.size());
  // Failures here are returned per entry, and `stop` is not marked, so one tile's error leaves the
  // others running.
  return map_tiles(which.size(), options.threads, [&](std::size_t n) -> std::optional<Error> {
    const std::size_t i = which[n];
    // An output starting after the tile's first slice would make the offset in decode_into wrap
    // below zero.
    if (boxes.at(i).slab_start < origin) internal_error("decode_selected: a tile before the output's first slice");
    TileOutcome outcome = decode_into(*this, i, boxes[i], out, type, origin, stop);
    // Out-of-range values count as a failure only when the tile did not already fail.
    if (!outcome.failure && outcome.outside) outcome.failure = Error::corrupt("decoded values outside the declared format");
    counter.tell();
    return outcome.failure;
  });
}

std::expected<Volume, Error> decode(std::span<const std::uint8_t> data, const DecodeOptions& options) {
  auto prepared = Prepared::create(data, options);
  if (!prepared) return std::unexpected(prepared.error());
  const Header& header = prepared->header;
  const std::uint64_t count = header.sample_count();
  std::vector<std::int32_t> samples;
  try {
    // When some tile is certainly too short, nothing is allocated however large the declared count
    // is. decode_slabs then runs without output only to find which error to report.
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

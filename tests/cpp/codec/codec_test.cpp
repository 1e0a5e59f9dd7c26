/*
 * Tests for the volume codec. encode_with_metadata turns a Volume or a VolumeView into a
 * container, and decode or Prepared reads it back. The tests check that round trips are exact, and
 * that the output bytes are the same whatever the thread count, network kernel, element type or
 * model registry. They also check the cancel flag, the tile-done callback, and the exact error
 * text for each refused request or damaged container. textured builds a fixed volume from a seed.
 * reseal and with_stream edit a container and then recompute its header CRC, so the damage gets
 * past the header check and reaches the later check under test. ForgingPass drives code_tile to
 * write a tile stream whose first residual is made by hand.
 */
#include "codec/codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "codec/container.hpp"
#include "codec/tile.hpp"
#include "codec/tile_loop.hpp"
#include "codec/tiles.hpp"
#include "common/bytes.hpp"
#include "nn/kernels/kernel.hpp"

namespace qelvo::codec {
namespace {

// Only the thread count is set; every other encode option keeps its default, including the model
// pair that the refusal test swaps.
EncodeOptions builtin_options(std::optional<std::uint64_t> threads = 1) { return {.threads = threads}; }

// A function-local static: it is built on first use and lives for the whole run, so decode options
// that name it never outlive it.
const ModelRegistry& builtin_registry() {
  static const ModelRegistry registry = ModelRegistry::standard();
  return registry;
}

// verify is on by default; the damage test turns it off to show that a changed volume digest is
// then accepted.
DecodeOptions decode_options(bool verify = true, std::optional<std::uint64_t> threads = 1) {
  return {.threads = threads, .models = builtin_registry(), .verify = verify};
}

// A smooth volume with noise: exercises runs, small and large residuals.
Volume textured(std::uint64_t slices, std::uint64_t rows, std::uint64_t columns, std::uint8_t bits, bool is_signed,
                unsigned seed) {
  // A seeded mt19937 gives the same sequence on every run, so each seed picks one fixed volume and
  // failures can be reproduced.
  std::mt19937 random(seed);
  const SampleRange range = sample_range(bits, is_signed);
  std::vector<std::int32_t> samples;
  for (std::uint64_t z = 0; z < slices; ++z)
    for (std::uint64_t y = 0; y < rows; ++y)
      for (std::uint64_t x = 0; x < columns; ++x) {
        // The base value is a 64-step ramp over the range. For example, with range 0..255 the span
        // is 255; at x=1, y=0, z=0 the index is 3 and v = 255*3/64 = 11.
        const std::int64_t span = range.hi - range.lo;
        std::int64_t v = range.lo + (span * static_cast<std::int64_t>((x * 3 + y * 5 + z * 7) % 64)) / 64;
        // About one sample in four gets noise from -4 to +4, which gives small residuals.
        if (random() % 4 == 0) v += static_cast<std::int64_t>(random() % 9) - 4;
        // About one sample in 97 is replaced by a uniform draw over the whole range, which gives
        // large residuals. span+1 includes hi, so for a 1-bit range the draw is % 2.
        if (random() % 97 == 0) v = range.lo + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(span + 1));
        // The clamp pulls noise that went past the ends back inside. For example, lo 0 plus noise
        // -3 becomes 0.
        samples.push_back(static_cast<std::int32_t>(std::clamp(v, range.lo, range.hi)));
      }
  return *Volume::create(slices, rows, columns, bits, is_signed, std::move(samples));
}

// Metadata is empty, and decoding verifies the digest. Bits and signedness are compared as well as
// samples, because equal samples alone would not prove the format came back.
void expect_round_trip(const Volume& volume, const EncodeOptions& options, const char* name) {
  const auto container = encode_with_metadata(volume, {}, options);
  ASSERT_TRUE(container) << name << ": " << container.error().display();
  const auto decoded = decode(*container, decode_options());
  ASSERT_TRUE(decoded) << name << ": " << decoded.error().display();
  EXPECT_EQ(decoded->samples, volume.samples) << name;
  EXPECT_EQ(decoded->bits, volume.bits) << name;
  EXPECT_EQ(decoded->is_signed, volume.is_signed) << name;
}

TEST(Codec, RoundTripsVolumesOfEveryFormatAndShape) {
  struct Case {
    const char* name;
    std::uint64_t slices, rows, columns;
    std::uint8_t bits;
    bool is_signed;
    std::uint16_t slab, stripe;
  };
  // The tile count follows from slab over slices and stripe over rows. For "odd 3-D tiles", 7
  // slices with slab 3 give 3 slabs and 13 rows with stripe 5 give 3 stripes: 9 tiles, with the
  // last ones cut short.
  const Case cases[] = {
      {"one sample", 1, 1, 1, 8, false, 32, 512},
      {"one row", 1, 1, 40, 12, false, 32, 512},
      {"one column", 3, 40, 1, 16, true, 32, 512},
      {"1 bit", 2, 9, 9, 1, false, 32, 512},
      {"signed 1 bit", 2, 9, 9, 1, true, 32, 512},
      {"odd 3-D tiles", 7, 13, 11, 10, false, 3, 5},
      {"slab 1", 4, 6, 7, 16, false, 1, 4},
      {"signed 16", 5, 17, 19, 16, true, 32, 512},
      {"unsigned 16", 3, 21, 18, 16, false, 2, 8},
  };
  for (const Case& c : cases) {
    EncodeOptions options = builtin_options();
    options.slab = c.slab;
    options.stripe = c.stripe;
    expect_round_trip(textured(c.slices, c.rows, c.columns, c.bits, c.is_signed, 1), options, c.name);
  }
}

TEST(Codec, RoundTripsConstantAndSparseVolumes) {
  // Constant volumes at both ends of the 8-bit range.
  for (std::int32_t value : {0, 255}) {
    const auto constant = Volume::create(3, 10, 10, 8, false, std::vector<std::int32_t>(300, value));
    expect_round_trip(*constant, builtin_options(), "constant");
  }
  std::vector<std::int32_t> sparse(2 * 20 * 20);
  // Only five codes appear, spread over the 16-bit range: (i*7919 % 5)*16000 gives 0, 16000, ...,
  // 64000. For example, i=1 gives 4*16000 = 64000.
  for (std::size_t i = 0; i < sparse.size(); ++i) sparse[i] = static_cast<std::int32_t>((i * 7919 % 5) * 16000);
  const auto volume = Volume::create(2, 20, 20, 16, false, sparse);
  for (bool packing : {true, false}) {
    EncodeOptions options = builtin_options();
    options.packing = packing;
    expect_round_trip(*volume, options, packing ? "sparse packed" : "sparse plain");
    // With packing on, the header must carry a packing stream; with packing off, it must be empty.
    const auto header = Header::parse(*encode_with_metadata(*volume, {}, options), ~0ull);
    EXPECT_EQ(header->packing_stream.empty(), !packing);
  }
}

TEST(Codec, ContainerBytesDoNotDependOnThreads) {
  const Volume volume = textured(9, 40, 33, 12, false, 5);
  EncodeOptions options = builtin_options();
  options.slab = 4;
  options.stripe = 16;
  const auto reference = encode_with_metadata(volume, {}, options);
  // An empty optional, 2, 0 and 8 must each write exactly the reference bytes and decode them back
  // with the same thread setting.
  for (std::optional<std::uint64_t> threads : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2},
                                               std::optional<std::uint64_t>{0}, std::optional<std::uint64_t>{8}}) {
    options.threads = threads;
    EXPECT_EQ(encode_with_metadata(volume, {}, options), reference);
    const auto decoded = decode(*reference, decode_options(true, threads));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->samples, volume.samples);
  }
}

// The built-in pair with its networks packed for `kernel`.
ModelSet builtin_with_kernel(nn::Kernel kernel) {
  ModelSet set = ModelSet::builtin();
  // Each network is rebuilt from its own layers for the given kernel; the result is dereferenced
  // without a check.
  for (Model* model : {&set.model_2d, &set.model_3d}) model->network = *nn::Network::with_kernel(model->network.layers(), kernel);
  return set;
}

// Every network kernel that runs here writes the portable kernel's bytes and decodes them, on
// volumes that reach the 2-D and the 3-D model, both first-layer widths.
TEST(Codec, ContainerBytesDoNotDependOnTheNetworkKernel) {
  // One slice and four slices, so both the 2-D and the 3-D model are exercised, along with two
  // sample formats.
  const Volume volumes[] = {textured(1, 40, 45, 16, true, 3), textured(4, 24, 37, 12, false, 7)};
  const ModelSet scalar = builtin_with_kernel(nn::Kernel::Scalar);
  for (const Volume& volume : volumes) {
    const auto reference =
        encode_with_metadata(volume, {}, {.threads = 1, .model_2d = scalar.model_2d, .model_3d = scalar.model_3d});
    ASSERT_TRUE(reference) << reference.error().display();
    for (nn::Kernel kernel : nn::kKernels) {
      // Scalar is the reference. Kernels this machine cannot run are skipped, so the loop may
      // compare nothing.
      if (kernel == nn::Kernel::Scalar || !nn::kernel_runs_here(kernel)) continue;
      const ModelSet models = builtin_with_kernel(kernel);
      // Confirms with_kernel really switched the network, so the comparison is not scalar against
      // scalar.
      ASSERT_EQ(models.model_3d.network.kernel(), kernel);
      const auto container =
          encode_with_metadata(volume, {}, {.threads = 1, .model_2d = models.model_2d, .model_3d = models.model_3d});
      ASSERT_TRUE(container) << container.error().display();
      EXPECT_EQ(*container, *reference) << nn::kernel_name(kernel) << ", " << volume.slices << " slices";
      // Decodes the scalar-written reference with this kernel's registry, so each kernel must also
      // read the portable bytes.
      const ModelRegistry registry({models.model_2d, models.model_3d});
      const auto decoded = decode(*reference, {.threads = 1, .models = registry});
      ASSERT_TRUE(decoded) << decoded.error().display();
      EXPECT_EQ(decoded->samples, volume.samples) << nn::kernel_name(kernel);
    }
  }
}

// The volume's samples narrowed to the element type a caller would hold them in.
template <typename T>
std::vector<T> narrowed(const Volume& volume) {
  return std::vector<T>(volume.samples.begin(), volume.samples.end());
}

TEST(Codec, EveryElementTypeEncodesToTheSameBytesAndDecodesBack) {
  struct Case {
    std::uint8_t bits;
    bool is_signed;
    SampleType type;
  };
  // 5-bit signed samples are held in I8 and 12-bit signed samples in I32: the element type may be
  // wider than the sample format.
  const Case cases[] = {{8, false, SampleType::U8}, {5, true, SampleType::I8}, {16, false, SampleType::U16},
                        {12, true, SampleType::I16}, {12, true, SampleType::I32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    const Volume volume = textured(3, 20, 17, c.bits, c.is_signed, 11);
    const auto reference = encode_with_metadata(volume, {}, builtin_options(2));
    ASSERT_TRUE(reference);
    std::vector<std::uint8_t> elements(volume.samples.size() * element_size(c.type));
    // with_elements dispatches on the type to a typed pointer, and std::copy converts each int32
    // sample to T.
    with_elements(c.type, static_cast<void*>(elements.data()), [&]<typename T>(T* out) {
      std::copy(volume.samples.begin(), volume.samples.end(), out);
    });
    const auto view = VolumeView::create(elements.data(), c.type, 3, 20, 17, c.bits, c.is_signed);
    ASSERT_TRUE(view);
    // Encoding the typed view must give the same bytes as encoding the int32 Volume.
    EXPECT_EQ(encode_with_metadata(*view, {}, builtin_options(2)), reference);

    const auto prepared = Prepared::create(*reference, decode_options());
    ASSERT_TRUE(prepared);
    // Filled with 0xA5, so any byte that decode_slabs leaves unwritten makes the comparison fail.
    std::vector<std::uint8_t> decoded(elements.size(), 0xA5);
    EXPECT_TRUE(prepared->decode_slabs(decoded.data(), c.type, decode_options(true, 2)));
    EXPECT_EQ(decoded, elements);
  }
}

// Containers written by earlier releases name the models built in then; every reader finds them,
// and the caller's pair, through the one standard registry.
TEST(Codec, TheStandardRegistryDecodesContainersOfEveryEarlierAndTheCallersPair) {
  const std::vector<Model>& earlier = ModelSet::earlier();
  ASSERT_GE(earlier.size(), 2u);
  const Volume volume = textured(3, 24, 20, 12, false, 5);
  // ModelSet::earlier is read as consecutive pairs; is_3d decides each model's role, whatever the
  // order inside the pair. With an odd count, the last model is left out.
  for (std::size_t i = 0; i + 1 < earlier.size(); i += 2) {
    const Model& model_2d = earlier[i].is_3d ? earlier[i + 1] : earlier[i];
    const Model& model_3d = earlier[i].is_3d ? earlier[i] : earlier[i + 1];
    const auto container = encode_with_metadata(volume, {}, {.threads = 1, .model_2d = model_2d, .model_3d = model_3d});
    ASSERT_TRUE(container) << container.error().display();
    const ModelRegistry registry = ModelRegistry::standard();
    const auto decoded = decode(*container, {.threads = 1, .models = registry});
    ASSERT_TRUE(decoded) << "pair " << i / 2 << ": " << decoded.error().display();
    EXPECT_EQ(decoded->samples, volume.samples);
  }
  // The built-in pair comes first, then the caller's, searched before the earlier pairs it copies.
  const ModelSet callers{earlier[0], earlier[1]};
  // Pointer equality shows which object answered. The caller's id resolves to the caller's own
  // model; without a caller pair, the same id resolves to earlier[1]. A default ModelId finds
  // nothing.
  const ModelRegistry registry = ModelRegistry::standard(&callers);
  EXPECT_EQ(registry.get(ModelSet::builtin().model_3d.id), &ModelSet::builtin().model_3d);
  EXPECT_EQ(registry.get(callers.model_3d.id), &callers.model_3d);
  EXPECT_EQ(ModelRegistry::standard().get(callers.model_3d.id), &earlier[1]);
  EXPECT_EQ(registry.get(ModelId{}), nullptr);
}

TEST(Codec, ARaisedCancelFlagStopsEncodeAndDecode) {
  // The flag is raised before any call, so encode and decode must both return the cancelled error,
  // with one thread and with the thread count left unset.
  const Volume volume = textured(40, 24, 24, 12, false, 3);  // two tiles
  const auto container = encode_with_metadata(volume, {}, builtin_options());
  ASSERT_TRUE(container);
  CancelFlag cancel;
  cancel.raise();
  for (const std::optional<std::uint64_t> threads : {std::optional<std::uint64_t>{1}, std::optional<std::uint64_t>{}}) {
    EncodeOptions encode = builtin_options(threads);
    encode.cancel = &cancel;
    EXPECT_EQ(encode_with_metadata(volume, {}, encode), std::unexpected(Error::cancelled()));
    DecodeOptions options = decode_options(true, threads);
    options.cancel = &cancel;
    EXPECT_EQ(decode(*container, options), std::unexpected(Error::cancelled()));
  }
  EXPECT_EQ(Error::cancelled().display(), "cancelled");
}

// Each tile is told once when it is done, with the call's tile count, on one thread or several;
// chosen tiles count among themselves.
TEST(Codec, EveryTileIsToldOnceWhenItIsDone) {
  const Volume volume = textured(70, 24, 24, 12, false, 4);  // three tiles
  for (const std::optional<std::uint64_t> threads : {std::optional<std::uint64_t>{1}, std::optional<std::uint64_t>{3}}) {
    // The callback may run on several threads, so appends are locked. Sorting removes the order
    // the threads finished in, and exchange empties the list for the next phase.
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;
    const auto tell = [&](std::uint64_t done, std::uint64_t total) {
      const std::lock_guard guard(lock);
      told.emplace_back(done, total);
    };
    const auto sorted = [&] {
      std::sort(told.begin(), told.end());
      return std::exchange(told, {});
    };
    // Each pair is (done, total): three tiles give totals of 3 and done counts 1, 2, 3.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> three = {{1, 3}, {2, 3}, {3, 3}};
    EncodeOptions encode = builtin_options(threads);
    encode.tile_done = tell;
    const auto container = encode_with_metadata(volume, {}, encode);
    ASSERT_TRUE(container);
    EXPECT_EQ(sorted(), three);
    DecodeOptions options = decode_options(true, threads);
    options.tile_done = tell;
    ASSERT_TRUE(decode(*container, options));
    EXPECT_EQ(sorted(), three);
    const auto prepared = Prepared::create(*container, options);
    ASSERT_TRUE(prepared);
    // Only tiles 1 and 2 are chosen, so the callback counts to a total of 2. Each returned element
    // is one tile's failure and must be empty.
    const std::vector<std::size_t> chosen = {1, 2};
    for (const auto& failure : prepared->decode_selected(chosen, nullptr, SampleType::I32, 0, options))
      EXPECT_FALSE(failure);
    EXPECT_EQ(sorted(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 2}}));
  }
}

TEST(Codec, MetadataChangesOnlyTheHeaderFieldsThatDescribeIt) {
  const Volume volume = textured(2, 8, 8, 8, false, 9);
  const std::vector<std::uint8_t> metadata = {'a', 'b', 'c'};
  // Adding metadata may move the stream start but must leave the tile table and every byte from
  // the stream start to the end unchanged.
  const auto plain = *encode_with_metadata(volume, {}, builtin_options());
  const auto with = *encode_with_metadata(volume, metadata, builtin_options());
  const auto h1 = *Header::parse(plain, ~0ull);
  const auto h2 = *Header::parse(with, ~0ull);
  EXPECT_EQ(h2.metadata, metadata);
  EXPECT_EQ(h1.tiles, h2.tiles);
  EXPECT_TRUE(std::equal(plain.begin() + static_cast<std::ptrdiff_t>(h1.stream_start), plain.end(),
                         with.begin() + static_cast<std::ptrdiff_t>(h2.stream_start), with.end()));
}

TEST(Codec, EncoderRefusesBadRequests) {
  const Volume volume = textured(1, 2, 2, 8, false, 1);
  // Exactly kMaxContainerMetadataBytes is accepted and one byte more is refused.
  const std::vector<std::uint8_t> at_limit(kMaxContainerMetadataBytes), over(kMaxContainerMetadataBytes + 1);
  EXPECT_TRUE(encode_with_metadata(volume, at_limit, builtin_options()));
  EXPECT_EQ(encode_with_metadata(volume, over, builtin_options()).error().display(),
            "invalid volume: metadata larger than 16 MiB");
  // A zero slab or a zero stripe is refused with the same message.
  for (auto [slab, stripe] : {std::pair{0, 5}, std::pair{5, 0}}) {
    EncodeOptions options = builtin_options();
    options.slab = static_cast<std::uint16_t>(slab);
    options.stripe = static_cast<std::uint16_t>(stripe);
    EXPECT_EQ(encode_with_metadata(volume, {}, options).error().display(),
              "invalid volume: tile dimensions must be positive");
  }
  EncodeOptions swapped = builtin_options();
  // Models given in each other's roles fail with an error of kind Model.
  std::swap(swapped.model_2d, swapped.model_3d);
  EXPECT_EQ(encode_with_metadata(volume, {}, swapped).error().kind, ErrorKind::Model);
}

// 16384 x 13108 tiles of one row of one column need a tile table of 20 bytes each: more than the
// header's 32-bit length can describe. Refused before any tile is cut; the samples are zero pages
// that are only read.
TEST(Codec, EncoderRefusesATilingWhoseHeaderOutgrowsItsLengthField) {
  // 16384*13108 tiles at 20 bytes each make 4,295,229,440 bytes of table, just over 2^32 =
  // 4,294,967,296. The calloc'd volume is 214,761,472 bytes.
  constexpr std::uint64_t slices = 16384, rows = 13108;
  const std::unique_ptr<void, decltype(&std::free)> zeros(std::calloc(slices * rows, 1), &std::free);
  ASSERT_NE(zeros, nullptr);
  const auto volume = VolumeView::create(zeros.get(), SampleType::U8, slices, rows, 1, 8, false);
  ASSERT_TRUE(volume);
  EncodeOptions options = builtin_options();
  options.slab = 1;
  options.stripe = 1;
  const auto container = encode_with_metadata(*volume, {}, options);
  ASSERT_FALSE(container);
  EXPECT_EQ(container.error().display(), "invalid volume: header larger than 4 GiB");
}

// Rewrites the header CRC after a deliberate change to the header.
void reseal(std::vector<std::uint8_t>& container) {
  // The header length is read at offset 40, and the header ends at 44 + header_length. Its last 4
  // bytes are the CRC32C of everything before them; for example, a length of 300 puts the CRC at
  // 340 and covers bytes 0..339.
  const std::uint32_t header_length = load_le<std::uint32_t>(container.data() + 40);
  const std::size_t crc_at = 44 + header_length - 4;
  std::vector<std::uint8_t> crc;
  // store_le appends to the empty vector, and those four bytes are then copied over the old CRC in
  // place.
  store_le<std::uint32_t>(crc, crc32c(std::span(container).first(crc_at)));
  std::copy(crc.begin(), crc.end(), container.begin() + static_cast<std::ptrdiff_t>(crc_at));
}

TEST(Codec, DecoderReportsEachDamage) {
  const Volume volume = textured(4, 12, 10, 12, false, 3);
  EncodeOptions options = builtin_options();
  options.slab = 2;
  options.stripe = 6;  // four tiles
  const auto good = *encode_with_metadata(volume, {}, options);
  const Header header = *Header::parse(good, ~0ull);
  ASSERT_EQ(header.tiles.size(), 4u);
  // Tile offsets are relative to the stream start; tile_byte picks the middle byte of a tile's
  // stream.
  const std::size_t area = header.stream_start;
  auto tile_byte = [&](std::size_t tile) { return area + header.tiles[tile].offset + header.tiles[tile].length / 2; };
  // The table ends just before the header's 4-byte CRC, at 20 bytes per entry. Here, with four
  // tiles, it starts at stream_start - 84. As these tests use an entry, its length is at +8, the
  // stream CRC at +12 and the samples CRC at +16.
  const std::size_t table = area - 4 - 20 * header.tiles.size();

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string message;
  };
  // Each case damages a fresh copy. Damage inside the header is followed by reseal, so the header
  // CRC still passes and the named later check reports it. When two streams are damaged, the lower
  // tile is reported. Offset 80 lies in the volume digest, 44..60 and 60..76 are the two model
  // ids, and swapping them puts each model in the other's role.
  const Case cases[] = {
      {"cut inside the streams", [&](auto& b) { b.pop_back(); }, "container is truncated"},
      {"stream byte", [&](auto& b) { b[tile_byte(2)] ^= 0x40; }, "checksum mismatch in stream of tile 2"},
      {"two streams", [&](auto& b) { b[tile_byte(3)] ^= 1; b[tile_byte(1)] ^= 1; }, "checksum mismatch in stream of tile 1"},
      {"samples crc", [&](auto& b) { b[table + 20 * 2 + 16] ^= 1; reseal(b); }, "checksum mismatch in samples of tile 2"},
      {"volume digest", [&](auto& b) { b[80] ^= 1; reseal(b); }, "checksum mismatch in volume SHA-256"},
      {"unknown model", [&](auto& b) { b[60] ^= 1; reseal(b); },
       "model " + [&] { auto id = header.model_3d; id.bytes[0] ^= 1; return id.text(); }() + " is not available"},
      {"models in the wrong roles", [&](auto& b) {
         std::swap_ranges(b.begin() + 44, b.begin() + 60, b.begin() + 60);
         reseal(b);
       }, "corrupt container: model kinds do not match their roles"},
  };
  for (const Case& c : cases) {
    auto bytes = good;
    c.damage(bytes);
    const auto decoded = decode(bytes, decode_options());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().display(), c.message) << c.name;
  }

  // The digest is damaged and resealed, but with verify off, decode succeeds: verify alone governs
  // the digest check.
  auto altered_digest = good;
  altered_digest[80] ^= 1;
  reseal(altered_digest);
  EXPECT_TRUE(decode(altered_digest, decode_options(false)));

  // A byte past the last stream is ignored and the samples still come back.
  auto trailing = good;
  trailing.push_back(0x77);
  EXPECT_EQ(decode(trailing, decode_options())->samples, volume.samples);
}

// The container's only stream replaced by `stream`, with its table entry and the header CRC updated.
std::vector<std::uint8_t> with_stream(std::vector<std::uint8_t> bytes, std::vector<std::uint8_t> stream) {
  // Written for a one-tile container: the single table entry ends 4 bytes before the stream start.
  // Its length and stream CRC are rewritten to match the new stream, then the header is resealed.
  const Header header = *Header::parse(bytes, ~0ull);
  bytes.resize(header.stream_start);
  bytes.insert(bytes.end(), stream.begin(), stream.end());
  const std::size_t entry = header.stream_start - 4 - 20;
  std::vector<std::uint8_t> fields;
  store_le<std::uint32_t>(fields, static_cast<std::uint32_t>(stream.size()));
  store_le<std::uint32_t>(fields, crc32c(stream));
  std::copy(fields.begin(), fields.end(), bytes.begin() + static_cast<std::ptrdiff_t>(entry + 8));
  reseal(bytes);
  return bytes;
}

TEST(Codec, StreamsThatDoNotEndWhereExpected) {
  const Volume volume = textured(2, 40, 40, 12, false, 4);
  const auto good = *encode_with_metadata(volume, {}, builtin_options());
  const Header header = *Header::parse(good, ~0ull);
  const std::vector<std::uint8_t> stream(good.begin() + static_cast<std::ptrdiff_t>(header.stream_start), good.end());
  auto extended = stream;
  extended.push_back(0);
  // Cut short, the decoder runs out of bytes early and stops there rather than decoding zeros.
  const std::vector<std::uint8_t> halved(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
  // A stream one byte too long and a stream cut in half both fail with the same message.
  for (const auto& damaged : {extended, halved}) {
    const auto decoded = decode(with_stream(good, damaged), decode_options());
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().display(), "corrupt container: tile stream does not end where expected");
  }
}


// Writes a tile stream whose first residual is replaced by whatever `forge` writes; everything
// before it (the first code, a missed run) is coded as the real encoder would.
class ForgingPass {
 public:
  using Forge = std::function<void(entropy::Encoder&, CoderState&, const ResidualContext&)>;
  // Provides the calls that code_tile makes on a pass. first writes the given code raw in bits
  // bits, and the first sample goes to forge. Every later sample is coded as residual 0, and run
  // codes the run bit and then reports no run.
  ForgingPass(std::uint32_t first, Forge forge) : first_(first), forge_(std::move(forge)) {}

  std::int32_t first(unsigned bits) {
    encoder_.encode_bypass(first_, bits);
    return 0;
  }
  void row(const Work&, const Model&) {}
  bool run(CoderState& state, unsigned context, std::int32_t, std::size_t) {
    encoder_.encode_bit(state.run_contexts[context], true);
    return false;
  }
  std::int32_t sample(CoderState& state, const ResidualContext& where, const LocalValues&, std::size_t index) {
    if (index == 0) forge_(encoder_, state, where);
    else encode_residual(encoder_, state, where, 0);
    return 0;
  }
  void emit(std::size_t, std::int32_t) {}
  bool exhausted() const { return false; }
  // Callable only on an rvalue, so the encoder is finished once and the pass is not used after.
  std::vector<std::uint8_t> finish() && { return std::move(encoder_).finish(); }

 private:
  entropy::Encoder encoder_{16};
  std::uint32_t first_;
  Forge forge_;
};

TEST(Codec, ForgedResidualsAreCaught) {
  // Two samples, codes 0..100 (no packing table), one tile.
  EncodeOptions options = builtin_options();
  options.packing = false;
  // Samples 0 and 100 with packing off, so the max code is 100, the same value passed to code_tile
  // below.
  const auto good = *encode_with_metadata(*Volume::create(1, 1, 2, 8, false, {0, 100}), {}, options);
  const Model& model_2d = ModelSet::builtin().model_2d;
  // An escape: token 15 is coded and the token model adapted, as the real encoder would do, so
  // later symbols decode in step. Then come the exponent, min(exponent, 20) zero bits, the low
  // bits and the sign.
  const auto escape = [](std::uint32_t exponent, bool sign) {
    return [=](entropy::Encoder& e, CoderState& state, const ResidualContext& where) {
      TokenModel& model = state.token_models[where.token_model];
      e.encode_symbol(model.bounds().data(), 15);
      model.adapt(15);
      e.encode_bypass(exponent, kExponentBits);
      e.encode_bypass(0, std::min(exponent, 20u));
      e.encode_bypass(0, where.low_bits);
      e.encode_bit(state.sign_contexts[where.sign_context()], sign);
    };
  };
  struct Case {
    const char* name;
    std::uint32_t first;
    ForgingPass::Forge forge;
    std::string message;
  };
  // A first code of 127 exceeds 100. Exponent 21 is beyond what an escape may carry. Exponent 20
  // yields a value past 100. A set sign gives a negative code.
  const Case cases[] = {
      {"first code above max_code", 127, escape(0, false), "corrupt container: first sample outside the value range"},
      {"escape exponent 21", 0, escape(21, false), "corrupt container: residual escape out of range"},
      {"escape past max_code", 0, escape(20, false), "corrupt container: decoded sample outside the value range"},
      {"negative code", 0, escape(3, true), "corrupt container: decoded sample outside the value range"},
  };
  for (const Case& c : cases) {
    ForgingPass pass(c.first, c.forge);
    // The shape matches the one-row, two-column volume, and 100 is its max code.
    code_tile(pass, TileShape{1, 1, 2}, model_2d, ModelSet::builtin().model_3d, 100);
    const auto decoded = decode(with_stream(good, std::move(pass).finish()), decode_options());
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().display(), c.message) << c.name;
  }
}


TEST(Codec, ShortContainersDeclaringHugeVolumesFailWithoutReservingThem) {
  // 180 bytes declaring 2^32 and 2^34 samples in three empty tile streams: nothing of that size
  // may be allocated or decoded.
  for (std::uint32_t side : {65536u, 131072u}) {
    // Side 65536 declares 2^32 samples and 131072 declares 2^34. Every tile entry has an empty
    // stream and the CRC of no bytes, so decode must fail at the stream-end check before building
    // anything that large.
    Header header;
    header.slices = 1;
    header.rows = header.columns = side;
    header.bits = 8;
    header.max_code = 255;
    header.slab = header.stripe = 65535;
    header.model_2d = ModelSet::builtin().model_2d.id;
    header.model_3d = ModelSet::builtin().model_3d.id;
    header.tiles.assign(tile_count(1, side, 65535, 65535), TileEntry{0, 0, crc32c({}), 0});
    std::vector<std::uint8_t> bytes;
    header.write(bytes);
    // The thread count is left unset here.
    const auto decoded = decode(bytes, decode_options(true, std::nullopt));
    ASSERT_FALSE(decoded) << side;
    EXPECT_EQ(decoded.error().display(), "corrupt container: tile stream does not end where expected") << side;
  }
}

TEST(Codec, StreamBoundAdmitsTheCheapestRealTiles) {
  // A constant tile is nothing but run hits, the cheapest samples there are.
  const auto volume = Volume::create(2, 512, 512, 8, false, std::vector<std::int32_t>(2 * 512 * 512, 7));
  EncodeOptions options = builtin_options();
  const auto container = *encode_with_metadata(*volume, {}, options);
  const Header header = *Header::parse(container, ~0ull);
  EXPECT_TRUE(stream_can_hold(header.tiles[0].length, 2 * 512 * 512));
  EXPECT_EQ(decode(container, decode_options())->samples, volume->samples);
}

}  // namespace
}  // namespace qelvo::codec

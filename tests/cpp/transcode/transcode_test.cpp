#include "transcode/transcode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/bytes.hpp"
#include "dicom/parse.hpp"
#include "dicom/pixel.hpp"
#include "fixtures.hpp"
#include "transcode/encapsulated.hpp"
#include "transcode/frame_codec.hpp"

namespace qelvo::transcode {
namespace {

using test::compressed;
using test::corpus_sources;
using test::installed_encoders;

struct Image {
  std::vector<std::uint8_t> file;
  dicom::ParsedFile parsed;
  dicom::PixelLayout layout;

  std::span<const std::uint8_t> value() const {
    return std::span(file).subspan(parsed.pixel_data.value_offset, parsed.pixel_data.value_end - parsed.pixel_data.value_offset);
  }
  FrameShape shape() const { return {layout.rows, layout.columns, layout.bits_allocated, layout.frames}; }
  // The native words as little-endian bytes, without a pad byte.
  std::vector<std::uint8_t> native_le() const {
    std::vector<std::uint8_t> bytes(value().begin(), value().begin() + static_cast<std::ptrdiff_t>(layout.expected_size()));
    if (layout.big_endian && layout.bits_allocated == 16)
      for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
  }
};

std::optional<Image> read_image(std::vector<std::uint8_t> file) {
  Image image{std::move(file), {}, {}};
  auto parsed = dicom::parse(image.file);
  if (!parsed || parsed->pixel_data.kind == dicom::PixelDataKind::Absent) return std::nullopt;
  image.parsed = std::move(*parsed);
  auto layout = dicom::PixelLayout::from_attributes(image.parsed.attributes, image.parsed.syntax);
  if (!layout) return std::nullopt;
  image.layout = *layout;
  return image;
}

std::vector<std::uint8_t> one_fragment_value(std::span<const std::uint8_t> frame) {
  const std::uint32_t length = static_cast<std::uint32_t>(frame.size());
  return write_items({}, std::span(&length, 1), frame, 0);
}

// The committed files: every one splits into its source's very samples (shifted by the point
// transform where one is used) and joins back to the compressed value byte for byte; the RLE
// splits of dcmtk, GDCM and pydicom follow from the bytes, so no packet is listed and each frame's
// side holds little more than its 64-byte header.
TEST(Transcode, CommittedFilesRegenerateByteForByte) {
  std::set<std::pair<Syntax, bool>> seen;  // (syntax, several frames)
  for (const test::CommittedFile& file : test::committed_files()) {
    if (file.encoder.ends_with("-near")) continue;  // refused, below
    SCOPED_TRACE(file.path.filename().string());
    const auto image = read_image(test::read_file(file.path));
    const auto source = read_image(test::read_file(file.source()));
    ASSERT_TRUE(image && source);
    const auto syntax = syntax_of(image->parsed.attributes.transfer_syntax_uid.value_or(""));
    ASSERT_TRUE(syntax);
    const auto split = split_value(*syntax, image->value(), image->shape());
    ASSERT_TRUE(split) << split.error().display();
    std::vector<std::uint8_t> expected = source->native_le();
    if (file.encoder.ends_with("-pt2"))
      for (std::size_t i = 0; i < expected.size(); i += 2) expected[i] &= 0xFC;
    EXPECT_EQ(split->native, expected);
    if (*syntax == Syntax::Rle) {
      EXPECT_LT(split->piece.size(), 128u * image->shape().frames);
    }
    const auto joined = join_value(*syntax, split->native, split->piece, image->shape());
    ASSERT_TRUE(joined);
    EXPECT_TRUE(std::ranges::equal(*joined, image->value()));
    seen.insert({*syntax, image->shape().frames > 1});
  }
  EXPECT_EQ(seen.size(), 6u) << "each syntax, in one frame and in several";
}

// Every encoder on every corpus image: the frames decode to the source's very samples (shifted by
// the point transform where one is used) and join back to the compressed value byte for byte.
TEST(Transcode, RealEncodersRegenerateByteForByte) {
  const auto encoders = installed_encoders();
  const auto sources = corpus_sources();
  if (encoders.empty() || sources.empty()) GTEST_SKIP() << "dcmtk, GDCM or the corpus is absent";
  int checked = 0;
  for (const auto& encoder : encoders) {
    for (const auto& path : sources) {
      SCOPED_TRACE(encoder.name + " of " + path.string());
      const auto source = read_image(test::read_file(path));
      ASSERT_TRUE(source);
      auto bytes = compressed(encoder, path);
      if (!bytes) continue;  // the tool refused the image (GDCM and big-endian input, say)
      const auto image = read_image(std::move(*bytes));
      ASSERT_TRUE(image);
      ASSERT_EQ(image->parsed.pixel_data.kind, dicom::PixelDataKind::Encapsulated);
      const auto syntax = syntax_of(image->parsed.attributes.transfer_syntax_uid.value_or(""));
      ASSERT_TRUE(syntax);
      const auto split = split_value(*syntax, image->value(), image->shape());
      ASSERT_TRUE(split) << split.error().display();
      std::vector<std::uint8_t> expected = source->native_le();
      if (encoder.name.find("pt2") != std::string::npos)
        for (std::size_t i = 0; i < expected.size(); i += 2) expected[i] &= 0xFC;
      // Pixel data longer than its frames leaves the samples to the encoder (GDCM codes the extra
      // words into its RLE rows, shifting the image); the bytes still come back exactly.
      const bool padded = source->value().size() > source->layout.expected_size() + 1;
      if (!padded) {
        EXPECT_EQ(split->native, expected);
      }
      // dcmtk's and GDCM's run/literal splits follow from the bytes: no packet is listed, and the
      // piece holds little more than the 64-byte header.
      if (*syntax == Syntax::Rle && !padded) {
        EXPECT_LT(split->piece.size(), 128u);
      }
      const auto joined = join_value(*syntax, split->native, split->piece, image->shape());
      ASSERT_TRUE(joined);
      EXPECT_TRUE(std::ranges::equal(*joined, image->value()));
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// A committed file's only fragment, its shape and the source's native samples.
struct JpegFixture {
  std::vector<std::uint8_t> frame;
  FrameShape shape;
  std::vector<std::uint8_t> native;
};

JpegFixture jpeg_fixture(const std::string& encoder = "dcmtk-jpeg-sv1", const std::string& image = "ct12") {
  const test::CommittedFile file = test::committed_file(image, encoder);
  const auto compressed_image = read_image(test::read_file(file.path));
  const auto source = read_image(test::read_file(file.source()));
  if (!compressed_image || !source) throw std::runtime_error("unreadable committed file " + file.path.string());
  const auto items = read_items(compressed_image->value());
  if (!items || items->fragments.size() != 1) throw std::runtime_error("not one fragment: " + file.path.string());
  return JpegFixture{{items->fragments[0].begin(), items->fragments[0].end()}, compressed_image->shape(),
                     source->native_le()};
}

std::size_t find_marker(std::span<const std::uint8_t> frame, std::uint8_t marker) {
  for (std::size_t i = 0; i + 1 < frame.size(); ++i)
    if (frame[i] == 0xFF && frame[i + 1] == marker) return i;
  return frame.size();
}

// Damaged codestreams are refused with the step that failed, never regenerated wrongly.
TEST(Transcode, DamagedJpegIsRefusedWithItsReason) {
  const auto fixture = jpeg_fixture();
  const std::size_t sof = find_marker(fixture.frame, 0xC3), dht = find_marker(fixture.frame, 0xC4),
                    sos = find_marker(fixture.frame, 0xDA);
  ASSERT_LT(sos, fixture.frame.size());
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, FrameShape&)> damage;
    ErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"no start of image", [](auto& f, auto&) { f[1] = 0xD9; }, ErrorKind::JpegStart},
      {"cut in the scan", [](auto& f, auto&) { f.resize(f.size() / 2); }, ErrorKind::JpegEnd},
      {"end of image missing", [](auto& f, auto&) { f.erase(f.end() - 2, f.end()); }, ErrorKind::JpegEnd},
      {"tables renamed to a comment", [&](auto& f, auto&) { f[dht + 1] = 0xFE; }, ErrorKind::JpegTable},
      {"baseline frame", [&](auto& f, auto&) { f[sof + 1] = 0xC0; }, ErrorKind::JpegProcess},
      {"rows other than the attributes", [](auto&, auto& s) { s.rows += 1; }, ErrorKind::JpegSize},
      {"precision above bits allocated", [](auto&, auto& s) { s.bits_allocated = 8; }, ErrorKind::JpegPrecision},
      {"segment length past the data", [&](auto& f, auto&) { f[sof + 2] = 0xFF; }, ErrorKind::JpegSegment},
      {"selection value 0", [&](auto& f, auto&) { f[sos + 2 + 2 + 3] = 0; }, ErrorKind::JpegScan},
      {"restart interval of 7 samples",
       [&](auto& f, auto&) {
         const std::vector<std::uint8_t> dri = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x07};
         f.insert(f.begin() + static_cast<std::ptrdiff_t>(sos), dri.begin(), dri.end());
       },
       ErrorKind::JpegRestart},
      {"garbage in place of the scan",
       [&](auto& f, auto&) { std::fill_n(f.begin() + static_cast<std::ptrdiff_t>(sos) + 10, 200, 0xFE); },
       ErrorKind::JpegEnd},  // the codes decode, out of step, until the data runs out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> frame = fixture.frame;
    FrameShape shape = fixture.shape;
    c.damage(frame, shape);
    const auto split = split_value(Syntax::JpegLossless, one_fragment_value(frame), shape);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().kind, c.expected) << split.error().display();
  }
}

TEST(Transcode, DamagedJpegLsIsRefusedWithItsReason) {
  const auto fixture = jpeg_fixture("dcmtk-jpegls");
  const auto near = jpeg_fixture("dcmtk-jpegls-near", "mr8");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    FrameShape shape;
    ErrorKind expected;
  };
  auto cut = fixture.frame;
  cut.resize(cut.size() / 2);
  auto hollow = fixture.frame;
  hollow.erase(hollow.begin() + 100, hollow.end() - 100);
  FrameShape taller = fixture.shape, narrow = fixture.shape;
  taller.rows += 1;
  narrow.bits_allocated = 8;
  const std::vector<Case> cases = {
      {"near-lossless", near.frame, near.shape, ErrorKind::JlsNearLossless},
      {"cut before the end of image", cut, fixture.shape, ErrorKind::JlsScan},
      {"scan emptied", hollow, fixture.shape, ErrorKind::JlsDecode},
      {"rows other than the attributes", fixture.frame, taller, ErrorKind::JlsSize},
      {"precision above bits allocated", fixture.frame, narrow, ErrorKind::JlsPrecision},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto split = split_value(Syntax::JpegLs, one_fragment_value(c.frame), c.shape);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().kind, c.expected) << split.error().display();
  }
}

// Restart intervals: markers RST0..RST7 in turn, the prediction starting afresh in each interval,
// every interval padded on its own.
TEST(Transcode, RestartIntervalsDecodeAndRegenerate) {
  const auto fixture = jpeg_fixture();
  const std::size_t sos = find_marker(fixture.frame, 0xDA);
  std::vector<std::uint8_t> head(fixture.frame.begin(), fixture.frame.begin() + static_cast<std::ptrdiff_t>(sos));
  const std::uint16_t interval = static_cast<std::uint16_t>(3 * fixture.shape.columns);
  for (std::uint8_t b : {0xFF, 0xDD, 0x00, 0x04, interval >> 8, interval & 0xFF}) head.push_back(b);
  const std::size_t sos_length = (fixture.frame[sos + 2] << 8) | fixture.frame[sos + 3];
  head.insert(head.end(), fixture.frame.begin() + static_cast<std::ptrdiff_t>(sos),
              fixture.frame.begin() + static_cast<std::ptrdiff_t>(sos + 2 + sos_length));
  // The side of a frame with these intervals: ones as padding, a restart marker after each but the
  // last, which ends the image followed by a pad byte.
  const std::uint32_t count = (fixture.shape.rows + 2) / 3;
  std::vector<std::uint8_t> side;
  ByteWriter out(side);
  out.write(static_cast<std::uint32_t>(head.size()));
  out.write(head);
  out.write(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    out.write(std::uint8_t{0xFF});
    out.write(std::uint32_t{0});
    const std::vector<std::uint8_t> after = k + 1 < count ? std::vector<std::uint8_t>{0xFF, std::uint8_t(0xD0 + k % 8)}
                                                          : std::vector<std::uint8_t>{0xFF, 0xD9, 0x00};
    out.write(static_cast<std::uint32_t>(after.size()));
    out.write(after);
  }
  std::vector<std::uint16_t> words(fixture.shape.frame_samples());
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = load_le<std::uint16_t>(fixture.native.data() + 2 * i);
  const auto frame = encode_jpeg_lossless(words, side, fixture.shape);
  ASSERT_TRUE(frame);
  EXPECT_EQ(find_marker(*frame, 0xD7) < frame->size(), count > 8);
  const auto split = split_value(Syntax::JpegLossless, one_fragment_value(*frame), fixture.shape);
  ASSERT_TRUE(split) << split.error().display();
  EXPECT_EQ(split->native, fixture.native);
  // A restart marker out of turn is refused.
  std::vector<std::uint8_t> swapped = *frame;
  swapped[find_marker(swapped, 0xD1) + 1] = 0xD2;
  const auto refused = split_value(Syntax::JpegLossless, one_fragment_value(swapped), fixture.shape);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::JpegMarker);
}

// A 16-bit RLE frame of 2 x 4 samples whose encoder split its segments its own way: a run of two
// kept as a literal, a no-operation packet, a run of two replicated, and a pad byte.
std::vector<std::uint8_t> handmade_rle() {
  std::vector<std::uint8_t> frame(64, 0);
  store_le<std::uint32_t>(frame, 0);
  frame[0] = 2;
  const std::vector<std::uint8_t> high = {0xF9, 0x00, 0x00};                                  // run of 8 zeros
  const std::vector<std::uint8_t> low = {0x01, 7, 7, 0x80, 0xFF, 9, 0x03, 1, 2, 3, 4, 0x00};  // 7 7 | 9 9 | 1 2 3 4
  frame.resize(64);
  const std::uint32_t second = 64 + static_cast<std::uint32_t>(high.size());
  frame[4] = 64;
  frame[8] = static_cast<std::uint8_t>(second);
  frame.insert(frame.end(), high.begin(), high.end());
  frame.insert(frame.end(), low.begin(), low.end());
  return frame;
}

TEST(Transcode, RleKeepsTheEncodersSplit) {
  const std::vector<std::uint8_t> frame = handmade_rle();
  const FrameShape shape{2, 4, 16, 1};
  const auto split = split_value(Syntax::Rle, one_fragment_value(frame), shape);
  ASSERT_TRUE(split) << split.error().display();
  EXPECT_EQ(split->native, (std::vector<std::uint8_t>{7, 0, 7, 0, 9, 0, 9, 0, 1, 0, 2, 0, 3, 0, 4, 0}));
  std::vector<std::uint8_t> other = split->native;
  other[0] = 8;  // other samples give other bytes, never an error
  const auto joined = join_value(Syntax::Rle, other, split->piece, shape);
  ASSERT_TRUE(joined);
  EXPECT_FALSE(std::ranges::equal(*joined, one_fragment_value(frame)));
}

TEST(Transcode, DamagedRleIsRefusedWithItsReason) {
  const FrameShape shape{2, 4, 16, 1};
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    FrameShape shape;
    ErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"header cut", [](auto& f) { f.resize(40); }, shape, ErrorKind::RleHeader},
      {"three segments", [](auto& f) { f[0] = 3; }, shape, ErrorKind::RleSegments},
      {"one segment for 16 bits", [](auto& f) { f[0] = 1; }, shape, ErrorKind::RleSegments},
      {"offsets out of order", [](auto& f) { f[8] = 60; }, shape, ErrorKind::RleHeader},
      {"run past the samples into a cut segment", [](auto& f) { f[64] = 0xF8; }, shape, ErrorKind::RleShort},
      {"segment cut", [](auto& f) { f.erase(f.end() - 4, f.end()); }, shape, ErrorKind::RleShort},
      {"frame count above the fragments", [](auto&) {}, FrameShape{2, 4, 16, 2}, ErrorKind::FrameCount},
      // Attributes claiming a frame that no RLE codestream this short could hold, or one out of
      // all proportion to the value: refused before anything of that size is allocated.
      {"frame larger than its codestream", [](auto&) {}, FrameShape{256, 256, 16, 1}, ErrorKind::FrameSize},
      {"frame far larger than its value", [](auto&) {}, FrameShape{65535, 65535, 16, 1}, ErrorKind::Proportion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> frame = handmade_rle();
    c.damage(frame);
    const auto split = split_value(Syntax::Rle, one_fragment_value(frame), c.shape);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().kind, c.expected) << split.error().display();
  }
}

// Bytes that stand for an entropy-coded scan: random, without a marker (no 0xFF).
std::vector<std::uint8_t> scan_noise(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(std::min<std::uint32_t>(state >> 24, 0xFE));
  }
  return bytes;
}

void append_segment(std::vector<std::uint8_t>& frame, std::uint8_t marker, const std::vector<std::uint8_t>& body) {
  const std::size_t length = body.size() + 2;
  frame.insert(frame.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  frame.insert(frame.end(), body.begin(), body.end());
}

// A frame header of one 16-bit component of `rows` x `columns` (JPEG-LS's SOF55 or JPEG's SOF3), a
// scan header, 16 KB of noise and the end of image; JPEG Lossless also gets a Huffman table of 17
// five-bit codes.
std::vector<std::uint8_t> crafted_jpeg(std::uint8_t frame_marker, std::uint16_t rows, std::uint16_t columns) {
  std::vector<std::uint8_t> frame = {0xFF, 0xD8};
  if (frame_marker == 0xC3) {
    std::vector<std::uint8_t> table(17, 0);
    table[5] = 17;
    for (std::uint8_t symbol = 0; symbol < 17; ++symbol) table.push_back(symbol);
    append_segment(frame, 0xC4, table);
  }
  append_segment(frame, frame_marker,
                 {16, static_cast<std::uint8_t>(rows >> 8), static_cast<std::uint8_t>(rows),
                  static_cast<std::uint8_t>(columns >> 8), static_cast<std::uint8_t>(columns), 1, 1, 0x11, 0});
  // JPEG-LS: no mapping table, NEAR 0, no interleave; JPEG: predictor 1.
  append_segment(frame, 0xDA, frame_marker == 0xC3 ? std::vector<std::uint8_t>{1, 1, 0, 1, 0, 0}
                                                   : std::vector<std::uint8_t>{1, 1, 0, 0, 0, 0});
  const auto noise = scan_noise(16384);
  frame.insert(frame.end(), noise.begin(), noise.end());
  frame.insert(frame.end(), {0xFF, 0xD9});
  return frame;
}

// An RLE header of two segments over 16 KB of noise.
std::vector<std::uint8_t> crafted_rle() {
  std::vector<std::uint8_t> frame(64, 0);
  frame[0] = 2, frame[4] = 64;
  const std::uint32_t second = 64 + 8192;
  for (int i = 0; i < 4; ++i) frame[8 + i] = static_cast<std::uint8_t>(second >> (8 * i));
  const auto noise = scan_noise(16384);
  frame.insert(frame.end(), noise.begin(), noise.end());
  return frame;
}

// Frames that declare 65535 x 65535 16-bit samples (8 GiB) behind 16 KB, with attributes that say
// the same or a frame of 512 x 512: each is refused for what it declares, before anything of that
// size is allocated.
TEST(Transcode, FramesDeclaringFarMoreThanTheirBytesAreRefusedAtOnce) {
  constexpr std::uint16_t kHuge = 65535;
  const FrameShape huge{kHuge, kHuge, 16, 1}, small{512, 512, 16, 1};
  struct Case {
    const char* name;
    Syntax syntax;
    std::vector<std::uint8_t> frame;
    FrameShape shape;
    ErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"JPEG-LS, attributes alike", Syntax::JpegLs, crafted_jpeg(0xF7, kHuge, kHuge), huge, ErrorKind::Proportion},
      {"JPEG-LS, attributes of 512 x 512", Syntax::JpegLs, crafted_jpeg(0xF7, kHuge, kHuge), small, ErrorKind::JlsSize},
      {"JPEG-LS of 512 x 512, attributes huge", Syntax::JpegLs, crafted_jpeg(0xF7, 512, 512), huge, ErrorKind::Proportion},
      {"JPEG Lossless, attributes alike", Syntax::JpegLossless, crafted_jpeg(0xC3, kHuge, kHuge), huge,
       ErrorKind::Proportion},
      // 2^18 samples need at least 32 KB of codes.
      {"JPEG Lossless, attributes of 512 x 512", Syntax::JpegLossless, crafted_jpeg(0xC3, kHuge, kHuge), small,
       ErrorKind::FrameSize},
      {"RLE, attributes huge", Syntax::Rle, crafted_rle(), huge, ErrorKind::Proportion},
      {"RLE, attributes of 512 x 512", Syntax::Rle, crafted_rle(), small, ErrorKind::RleShort},
      {"RLE, 2^31 frames of 512 x 512", Syntax::Rle, crafted_rle(), FrameShape{512, 512, 16, 1u << 31},
       ErrorKind::Proportion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto split = split_value(c.syntax, one_fragment_value(c.frame), c.shape);
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().kind, c.expected) << split.error().display();
  }
  // The bound: 256 times the value and 1 MiB besides.
  EXPECT_FALSE(out_of_proportion(1024, FrameShape{640, 512, 16, 2}));
  EXPECT_TRUE(out_of_proportion(1023, FrameShape{640, 512, 16, 2}));
}

// Frames found from the offset table when fragments are not one per frame; a damaged piece is an
// error at join, not a fault.
TEST(Transcode, FramesSplitAcrossFragments) {
  const std::vector<std::uint8_t> frame = handmade_rle();
  const FrameShape shape{2, 4, 16, 2};
  // Frame 0 in two fragments, frame 1 in one: offsets 0 and the length of the first two items.
  const std::uint32_t a = 40, b = static_cast<std::uint32_t>(frame.size()) - a;
  const std::vector<std::uint32_t> lengths = {a, b, static_cast<std::uint32_t>(frame.size())};
  std::vector<std::uint8_t> table;
  store_le<std::uint32_t>(table, 0);
  store_le<std::uint32_t>(table, 16 + a + b);
  std::vector<std::uint8_t> data = frame;
  data.insert(data.end(), frame.begin(), frame.end());
  const auto value = write_items(table, lengths, data, 0);
  const auto split = split_value(Syntax::Rle, value, shape);
  ASSERT_TRUE(split) << split.error().display();
  EXPECT_EQ(split->native.size(), 32u);
  for (std::size_t cut = 0; cut < split->piece.size(); cut += 7) {
    const auto joined = join_value(Syntax::Rle, split->native, std::span(split->piece).first(cut), shape);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, ErrorKind::Side);
  }
  // Without a usable offset table the frames cannot be told apart.
  const auto untold = split_value(Syntax::Rle, write_items({}, lengths, data, 0), shape);
  ASSERT_FALSE(untold);
  EXPECT_EQ(untold.error().kind, ErrorKind::FrameCount);
}

}  // namespace
}  // namespace qelvo::transcode

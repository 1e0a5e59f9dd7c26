// Compressed files packed with transcoding: their frames join stacks once regenerating their
// bytes is proved, they come back byte for byte, and an archive holding one is version 2.
#include <gtest/gtest.h>

#include <algorithm>

#include "../transcode/fixtures.hpp"
#include "archive/format.hpp"
#include "archive/pack.hpp"
#include "codec/model.hpp"
#include "common/bytes.hpp"
#include "common/checksum.hpp"

namespace qelvo::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Named {
  std::string name;
  Bytes bytes;
};

// The committed compressed files (but the near-lossless one), then every corpus image compressed
// by every installed encoder.
std::vector<Named> compressed_files() {
  std::vector<Named> files;
  for (const auto& file : test::committed_files())
    if (!file.encoder.ends_with("-near")) files.push_back({file.path.filename().string(), test::read_file(file.path)});
  for (const auto& encoder : test::installed_encoders())
    for (const auto& path : test::corpus_sources())
      if (auto bytes = test::compressed(encoder, path)) files.push_back({encoder.name + "/" + path.filename().string(), std::move(*bytes)});
  return files;
}

std::vector<InputFile> inputs(const std::vector<Named>& files) {
  std::vector<InputFile> out;
  for (const Named& f : files) out.push_back({f.name, f.bytes});
  return out;
}

const codec::ModelRegistry& builtin() {
  static const codec::ModelRegistry registry({codec::ModelSet::builtin().model_2d, codec::ModelSet::builtin().model_3d});
  return registry;
}

PackOptions transcoding(bool on) { return {.codec = {.threads = 1}, .transcode = on}; }

std::uint16_t version_of(const Bytes& archive) { return load_le<std::uint16_t>(archive.data() + 4); }

// The header's CRC made again after a field was changed on purpose.
void reseal(Bytes& archive) {
  const std::uint32_t stacks = load_le<std::uint32_t>(archive.data() + 12);
  const std::uint32_t crc = crc32c(std::span(archive).subspan(kHeaderSize, kStackEntrySize * stacks),
                                   crc32c(std::span(archive).first(68)));
  for (int i = 0; i < 4; ++i) archive[68 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

TEST(PackTranscoded, EveryEncodersFilesJoinStacksAndComeBackExactly) {
  const auto files = compressed_files();
  const auto packed = pack(inputs(files), transcoding(true));
  ASSERT_TRUE(packed) << packed.error().display();
  const auto& [archive, report] = *packed;
  for (const auto& [reason, count] : report.stored) ADD_FAILURE() << reason.debug() << ": " << count;
  EXPECT_EQ(report.transcoded, files.size());
  EXPECT_EQ(report.coded, files.size());
  EXPECT_EQ(version_of(archive), kMirroredArchiveVersion);

  const auto opened = Archive::open(archive);
  ASSERT_TRUE(opened) << opened.error().display();
  const auto restored = opened->restore_all(builtin());
  ASSERT_TRUE(restored) << restored.error().display();
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ((*restored)[i], files[i].bytes) << files[i].name;

  // The salvaging reader restores them too, file by file.
  const auto salvaged = Archive::salvage(archive);
  ASSERT_TRUE(salvaged);
  std::size_t proved = 0;
  std::vector<std::size_t> all(files.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  salvaged->restore_each(all, RestoreOptions{.models = builtin()}, [&](std::size_t i, Restored restored) {
    ASSERT_TRUE(restored.file) << restored.file.error().display();
    EXPECT_EQ(*restored.file, files[i].bytes);
    EXPECT_FALSE(restored.caveat);
    ++proved;
  });
  EXPECT_EQ(proved, files.size());
}

TEST(PackTranscoded, WithoutTranscodingTheyAreStoredWhole) {
  const auto files = compressed_files();
  const auto packed = pack(inputs(files), transcoding(false));
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->second.transcoded, 0u);
  EXPECT_EQ(packed->second.stored.at({StoredKind::Encapsulated, {}}), files.size());

  // Native files give the same bytes whether transcoding is asked for or not.
  std::vector<Named> native;
  for (const auto& file : test::committed_files())
    if (file.encoder == "dcmtk-rle") native.push_back({file.source().filename().string(), test::read_file(file.source())});
  for (const auto& path : test::corpus_sources()) native.push_back({path.filename().string(), test::read_file(path)});
  const auto plain = pack(inputs(native), transcoding(false));
  const auto asked = pack(inputs(native), transcoding(true));
  ASSERT_TRUE(plain && asked);
  EXPECT_EQ(plain->first, asked->first);
  // Version 1 never transcodes: its readers know no transcoded entry.
  PackOptions first_version = transcoding(true);
  first_version.archive_version = kArchiveVersion;
  const auto old = pack(inputs(files), first_version);
  ASSERT_TRUE(old);
  EXPECT_EQ(version_of(old->first), kArchiveVersion);
  EXPECT_EQ(old->second.transcoded, 0u);
  EXPECT_EQ(old->second.stored.at({StoredKind::Encapsulated, {}}), files.size());
}

// A compressed value that cannot be regenerated is stored whole under the step that failed; the
// file still comes back exactly.
TEST(PackTranscoded, DamagedCodestreamsAreStoredWholeWithTheirReason) {
  const auto committed = [](const std::string& encoder) {
    const auto path = test::committed_file("ct12", encoder).path;
    return Named{path.filename().string(), test::read_file(path)};
  };
  // The end of image turned into a start of image; the RLE header's segment count made 3.
  Named broken_jpeg = committed("dcmtk-jpeg-sv1"), broken_rle = committed("dcmtk-rle");
  const Bytes end_of_image = {0xFF, 0xD9}, rle_header = {0x02, 0, 0, 0, 0x40, 0, 0, 0};
  auto eoi = std::find_end(broken_jpeg.bytes.begin(), broken_jpeg.bytes.end(), end_of_image.begin(), end_of_image.end());
  auto header = std::search(broken_rle.bytes.begin(), broken_rle.bytes.end(), rle_header.begin(), rle_header.end());
  ASSERT_TRUE(eoi != broken_jpeg.bytes.end() && header != broken_rle.bytes.end());
  eoi[1] = 0xD8;
  header[0] = 3;
  const auto packed = pack(inputs({broken_jpeg, broken_rle}), transcoding(true));
  ASSERT_TRUE(packed);
  const auto& report = packed->second;
  EXPECT_EQ(report.transcoded, 0u);
  ASSERT_EQ(report.stored_files.size(), 2u);
  EXPECT_EQ(report.stored_files[0].second.debug(), "Transcode(\"JPEG Lossless: frame 0: jpeg: unexpected marker after entropy-coded data\")");
  EXPECT_EQ(report.stored_files[1].second.debug(), "Transcode(\"RLE Lossless: frame 0: rle: segment count other than bytes per sample\")");
  const auto restored = Archive::open(packed->first)->restore_all(builtin());
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)[0], broken_jpeg.bytes);
  EXPECT_EQ((*restored)[1], broken_rle.bytes);
}

// Transcoded entries are read only where they mean something: a version the reader does not know
// is refused as before, and a transcoded entry in a version 1 archive is not an entry kind.
TEST(PackTranscoded, VersionsAndEntryKinds) {
  const Bytes written = test::read_file(std::filesystem::path(QELVO_SOURCE_DIR) / "tests/python/history/archives/format2.qvd");
  ASSERT_EQ(version_of(written), kTranscodedArchiveVersion);
  ASSERT_TRUE(Archive::open(written));
  Bytes later = written;
  later[4] = 4;
  reseal(later);
  EXPECT_EQ(Archive::open(later).error().display(), "unsupported archive: archive version 4");
  EXPECT_EQ(Archive::salvage(later).error().display(), "unsupported archive: archive version 4");
  Bytes earlier = written;
  earlier[4] = 1;
  reseal(earlier);
  EXPECT_EQ(Archive::open(earlier).error().display(), "corrupt archive: instance kind");
}

}  // namespace
}  // namespace qelvo::archive

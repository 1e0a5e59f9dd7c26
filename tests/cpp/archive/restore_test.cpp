// Restoring: every file at once with every check, and file by file from a damaged, cut-short or
// intact archive, where a damaged tile costs only the files with slices in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "archive/format.hpp"
#include "archive/pack.hpp"
#include "codec/model.hpp"
#include "common/checksum.hpp"

namespace qelvo::archive {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); }

void element(Bytes& out, std::uint16_t group, std::uint16_t number, std::string_view vr, std::string_view value) {
  put16(out, group);
  put16(out, number);
  out.insert(out.end(), vr.begin(), vr.end());
  if (vr == "OW") {
    put16(out, 0);
    put16(out, std::uint16_t(value.size()));
    put16(out, std::uint16_t(value.size() >> 16));
  } else {
    put16(out, std::uint16_t(value.size()));
  }
  out.insert(out.end(), value.begin(), value.end());
}

std::string us(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }

// One 8x8 slice of a series at position z: an explicit little-endian Part 10 file.
Bytes slice_file(std::string_view series, int z) {
  Bytes file(128, 0);
  file.insert(file.end(), {'D', 'I', 'C', 'M'});
  element(file, 0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1\0");
  element(file, 0x0020, 0x000E, "UI", series);
  std::string position = "0\\0\\" + std::to_string(z);
  if (position.size() % 2) position += ' ';
  element(file, 0x0020, 0x0032, "DS", position);
  element(file, 0x0020, 0x0037, "DS", "1\\0\\0\\0\\1\\0 ");
  element(file, 0x0028, 0x0002, "US", us(1));
  element(file, 0x0028, 0x0004, "CS", "MONOCHROME2 ");
  element(file, 0x0028, 0x0010, "US", us(8));
  element(file, 0x0028, 0x0011, "US", us(8));
  element(file, 0x0028, 0x0100, "US", us(16));
  element(file, 0x0028, 0x0101, "US", us(12));
  element(file, 0x0028, 0x0102, "US", us(11));
  element(file, 0x0028, 0x0103, "US", us(0));
  std::string pixels;
  for (int i = 0; i < 64; ++i) pixels += us(std::uint16_t((i * 37 + z * 11) % 4096));
  element(file, 0x7FE0, 0x0010, "OW", pixels);
  return file;
}

struct Packed {
  std::vector<std::pair<std::string, Bytes>> files;
  Bytes archive;
};

// `slices` files of one series (two tiles at 40: slabs of 32), then `series` more single-slice
// series (one tile each), then a file stored whole. Version 1, whose single copies show what
// damage costs where nothing covers it.
Packed pack_files(int slices, int series = 0, std::uint16_t version = kArchiveVersion) {
  Packed packed;
  for (int z = 0; z < slices; ++z) packed.files.emplace_back("s/" + std::to_string(z), slice_file("1.1", z));
  for (int k = 0; k < series; ++k) packed.files.emplace_back("t/" + std::to_string(k), slice_file("2." + std::to_string(k), k));
  packed.files.emplace_back("notes", Bytes{'k', 'e', 'p', 't'});
  std::vector<InputFile> inputs;
  for (const auto& [name, bytes] : packed.files) inputs.push_back({name, bytes});
  auto result = pack(inputs, {.codec = {.threads = 1}, .zstd_level = 3, .archive_version = version});
  if (!result) ADD_FAILURE() << result.error().display();
  packed.archive = std::move(result->first);
  return packed;
}

const codec::ModelRegistry& builtin() {
  static const codec::ModelRegistry registry = codec::ModelRegistry::standard();
  return registry;
}

// What restore_each tells, by index, and the order it told the indices in.
struct Told {
  std::map<std::size_t, RestoredFile> files;
  std::map<std::size_t, std::string> caveats;
  std::vector<std::size_t> order;
};

Told restore(const Archive& archive, std::vector<std::size_t> wanted, std::optional<std::uint64_t> threads = 1) {
  Told told;
  archive.restore_each(wanted, {.models = builtin(), .threads = threads}, [&](std::size_t i, Restored restored) {
    told.order.push_back(i);
    if (restored.caveat) told.caveats.emplace(i, *restored.caveat);
    told.files.emplace(i, std::move(restored.file));
  });
  return told;
}

std::vector<Bytes> contents(const Packed& packed) {
  std::vector<Bytes> files;
  for (const auto& [name, bytes] : packed.files) files.push_back(bytes);
  return files;
}

std::vector<std::size_t> all(const Packed& packed) {
  std::vector<std::size_t> every(packed.files.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  return every;
}

// The stack section of the archive's only stack (packed last).
std::pair<std::uint64_t, std::uint64_t> stack_section(const Bytes& archive) {
  std::uint64_t offset = 0, length = 0;
  for (int b = 0; b < 8; ++b) {
    offset |= std::uint64_t{archive[72 + b]} << (8 * b);
    length |= std::uint64_t{archive[80 + b]} << (8 * b);
  }
  return {offset, length};
}

TEST(Restore, ADamagedTileCostsOnlyTheFilesWithSlicesInIt) {
  Packed packed = pack_files(40);
  const auto [offset, length] = stack_section(packed.archive);
  packed.archive[offset + length - 2] ^= 0x5A;  // in the second tile's stream
  // Every path keeps the codec's kind of failure, not only its text.
  const auto whole = Archive::open(packed.archive)->restore_all(builtin());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind, ErrorKind::Codec);
  EXPECT_EQ(whole.error().codec_kind, codec::ErrorKind::Checksum);
  const auto archive = Archive::open(packed.archive);
  const Told told = restore(*archive, all(packed));
  ASSERT_EQ(told.files.size(), 41u);
  for (std::size_t i = 0; i < 41; ++i) {
    const RestoredFile& file = told.files.at(i);
    if (i < 32 || i == 40) {
      ASSERT_TRUE(file) << i << ": " << file.error().display();
      EXPECT_EQ(*file, packed.files[i].second) << i;
    } else {
      ASSERT_FALSE(file) << i;
      EXPECT_EQ(file.error().display(), "stack 0, tile 1 (the file's slices " + std::to_string(i) + "-" +
                                            std::to_string(i) + " of the stack): checksum mismatch in stream of tile 1");
      EXPECT_EQ(file.error().codec_kind, codec::ErrorKind::Checksum);
    }
  }
  // The stack's files first, in instance order, then the file stored whole.
  EXPECT_EQ(told.order.front(), 0u);
  EXPECT_EQ(told.order.back(), 40u);
}

std::uint32_t load32(const Bytes& bytes, std::uint64_t at) {
  return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
         std::uint32_t(bytes[at + 3]) << 24;
}

// Damage in a stack's header fails its CRC, which no longer decides for the whole stack: each
// tile is proved by the CRCs of its own entry, and each file by its SHA-256.
TEST(Restore, ADamagedStackHeaderCostsOnlyWhatItsDamageTouches) {
  const Packed packed = pack_files(40);
  const auto [offset, length] = stack_section(packed.archive);
  const std::uint64_t packing = load32(packed.archive, offset + 108);
  const std::uint64_t tile_table = offset + 116 + packing + load32(packed.archive, offset + 112 + packing);
  struct Case {
    const char* what;
    std::uint64_t at;
    std::size_t first_kept, end_kept;  // the files of the series that are restored
  };
  for (const Case& c : {Case{"the volume's SHA-256", offset + 80, 0, 40}, Case{"tile 1's stream CRC", tile_table + 32, 0, 32},
                        Case{"tile 0's samples CRC", tile_table + 16, 32, 40}}) {
    Bytes damaged = packed.archive;
    damaged[c.at] ^= 0x01;
    const auto archive = Archive::open(damaged);
    ASSERT_TRUE(archive) << c.what;
    EXPECT_EQ(archive->restore_all(builtin()).error().display(), "corrupt container: header checksum mismatch") << c.what;
    const Told told = restore(*archive, all(packed));
    for (std::size_t i = 0; i < 40; ++i) {
      EXPECT_EQ(bool(told.files.at(i)), c.first_kept <= i && i < c.end_kept) << c.what << ": " << i;
      if (told.files.at(i)) {
        EXPECT_EQ(told.caveats.at(i), "stack 0: corrupt container: header checksum mismatch");
      }
    }
  }
}

// Every byte of a stack's container header flipped in turn (version 1: no copy covers it): the
// strict reader refuses each, and salvage gives back no file of the stack without saying why.
TEST(Restore, TheStrictAndTheSalvagingReaderAgreeOnEveryContainerHeaderByte) {
  const Packed packed = pack_files(40);
  const auto intact = Archive::open(packed.archive);
  ASSERT_TRUE(intact);
  const auto map = intact->section_map();
  const auto head = std::find_if(map.begin(), map.end(), [](const MappedSection& s) { return s.kind == "stack_head"; });
  ASSERT_NE(head, map.end());
  std::size_t given_back_with_caveat = 0;
  for (std::uint64_t at = head->offset; at < head->offset + head->length; ++at) {
    Bytes damaged = packed.archive;
    damaged[at] ^= 0x10;
    const auto opened = Archive::open(damaged);
    EXPECT_FALSE(opened && opened->restore_all(builtin())) << "byte " << at - head->offset;
    const auto salvaged = Archive::salvage(damaged);
    ASSERT_TRUE(salvaged);
    const Told told = restore(*salvaged, all(packed));
    for (std::size_t i = 0; i < 40; ++i) {
      EXPECT_TRUE(!told.files.at(i) || told.caveats.contains(i)) << "byte " << at - head->offset << ", file " << i;
      given_back_with_caveat += told.caveats.contains(i);
    }
    EXPECT_FALSE(told.caveats.contains(40)) << "the stored file owes nothing to the stack";
  }
  EXPECT_GT(given_back_with_caveat, 0u);
}

// A stack of several tiles tells each tile as it is decoded, before any of its files; stacks of a
// single tile (restored side by side) tell none.
TEST(Restore, AStackOfSeveralTilesTellsEachTile) {
  const Packed packed = pack_files(40, 2);
  const auto archive = Archive::open(packed.archive);
  ASSERT_TRUE(archive);
  std::vector<std::string> events;
  RestoreOptions options{.models = builtin(), .threads = 1};
  options.tile_done = [&](std::uint64_t done, std::uint64_t total) {
    events.push_back("tile " + std::to_string(done) + "/" + std::to_string(total));
  };
  archive->restore_each(all(packed), options, [&](std::size_t i, Restored restored) {
    EXPECT_TRUE(restored.file) << i;
    events.push_back("file " + std::to_string(i));
  });
  ASSERT_EQ(events.size(), 2u + packed.files.size());
  EXPECT_EQ(std::vector(events.begin(), events.begin() + 3), (std::vector<std::string>{"tile 1/2", "tile 2/2", "file 0"}));
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("tile"); }), 2);
}

TEST(Restore, ChosenFilesNeedOnlyTheirTilesAndComeOutAsAmongAll) {
  Packed packed = pack_files(40);
  const auto [offset, length] = stack_section(packed.archive);
  packed.archive[offset + length - 2] ^= 0x5A;
  const auto archive = Archive::open(packed.archive);
  const Told chosen = restore(*archive, {3, 40});
  EXPECT_EQ(chosen.order, (std::vector<std::size_t>{3, 40}));
  EXPECT_EQ(*chosen.files.at(3), packed.files[3].second);
  EXPECT_EQ(*chosen.files.at(40), packed.files[40].second);
  EXPECT_FALSE(restore(*archive, {35}).files.at(35));
  EXPECT_TRUE(restore(*archive, {}).files.empty());
}

TEST(Restore, ACutShortArchiveKeepsWhatLiesBeforeTheCut) {
  const Packed packed = pack_files(40);
  const auto [offset, length] = stack_section(packed.archive);
  const Bytes cut(packed.archive.begin(), packed.archive.begin() + static_cast<std::ptrdiff_t>(offset + length - 10));
  const auto strict = Archive::open(cut);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(), "corrupt archive: section outside the archive");
  const auto archive = Archive::salvage(cut);
  ASSERT_TRUE(archive);
  const Told told = restore(*archive, all(packed));
  for (std::size_t i = 0; i < 41; ++i) {
    EXPECT_EQ(bool(told.files.at(i)), i < 32 || i == 40) << i;
    if (i >= 32 && i < 40) {
      EXPECT_TRUE(told.files.at(i).error().display().ends_with("container is truncated"));
    }
  }
  // Nothing but the header left: no entries, nothing to restore, no crash.
  const Bytes header(packed.archive.begin(), packed.archive.begin() + 72);
  const auto bare = Archive::salvage(header);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->instances().empty());
  EXPECT_EQ(bare->unreadable_entries(), 1u);  // no more than 72 bytes could have held
  EXPECT_EQ(Archive::salvage(Bytes(71, 0)).error().display(), "not a Qelvo DICOM archive");
}

std::uint64_t get64(const Bytes& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (int b = 0; b < 8; ++b) v |= std::uint64_t{bytes[at + b]} << (8 * b);
  return v;
}

void put32_at(Bytes& bytes, std::size_t at, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) bytes[at + b] = std::uint8_t(v >> (8 * b));
}

// Changes the SHA-256 that the entry of `name` records, and sets both CRCs over the tables again.
void forge_sha256(Bytes& archive, std::string_view name) {
  const std::uint64_t table = get64(archive, 16), table_length = get64(archive, 24);
  const auto begin = archive.begin() + static_cast<std::ptrdiff_t>(table);
  const auto end = begin + static_cast<std::ptrdiff_t>(table_length);
  std::string field = us(std::uint16_t(name.size()));
  field += name;
  const auto at = std::search(begin, end, field.begin(), field.end());
  ASSERT_NE(at, end) << name;
  *(at - 32) ^= 1;
  put32_at(archive, 64, crc32c(std::span(archive).subspan(table, table_length)));
  const std::uint32_t header = crc32c(std::span(archive).first(68));
  const std::uint64_t stack_count = get64(archive, 12) & 0xFFFFFFFF;
  put32_at(archive, 68, crc32c(std::span(archive).subspan(72, 16 * stack_count), header));
}

// A file is proved by its own entry's SHA-256 and a mismatch names its own index: here a stored
// file (instance 4, stored frame 0) and a coded one (instance 3, in stack 2).
TEST(Restore, EveryFileIsProvedByItsSha256) {
  Packed packed = pack_files(2, 2);
  const auto archive_bytes = packed.archive;
  // The stored file's frame holds "kept" raw: change one letter of it.
  for (std::size_t at = archive_bytes.size(); at-- > 0;) {
    if (archive_bytes[at] == 'k' && archive_bytes[at + 1] == 'e' && archive_bytes[at + 2] == 'p') {
      packed.archive[at] = 'K';
      break;
    }
  }
  ASSERT_NE(packed.archive, archive_bytes);
  Bytes coded_forged = archive_bytes;
  forge_sha256(coded_forged, "t/1");
  for (const auto& [bytes, index] : {std::pair{packed.archive, 4u}, std::pair{coded_forged, 3u}}) {
    const auto archive = Archive::open(bytes);
    ASSERT_TRUE(archive) << archive.error().display();
    const auto whole = archive->restore_all(builtin());
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().display(), "instance " + std::to_string(index) + " does not match its SHA-256");
    const Told told = restore(*archive, all(packed));
    for (std::size_t i = 0; i < packed.files.size(); ++i) {
      if (i == index) {
        EXPECT_EQ(told.files.at(i).error(), Error::mismatch(index));
      } else {
        EXPECT_TRUE(told.files.at(i)) << i;
      }
    }
  }
}

TEST(Restore, SingleTileStacksSideBySideGiveWhatOneThreadGives) {
  const Packed packed = pack_files(3, 6);
  const auto archive = Archive::open(packed.archive);
  ASSERT_TRUE(archive);
  const Told alone = restore(*archive, all(packed), 1);
  const Told together = restore(*archive, all(packed), 2);
  EXPECT_EQ(alone.order, together.order);
  for (std::size_t i = 0; i < packed.files.size(); ++i) {
    ASSERT_TRUE(together.files.at(i)) << i;
    EXPECT_EQ(*together.files.at(i), packed.files[i].second) << i;
    EXPECT_EQ(*alone.files.at(i), packed.files[i].second) << i;
  }
  EXPECT_EQ(*archive->restore_all(builtin()), contents(packed));
}

// Version 3 keeps two copies of every byte outside the tile streams and stored frames: damage to
// any one of them costs no file, on either reader, and is reported, covered by the other copy.
TEST(Mirrored, NoSingleDamagedByteOutsideTheBulkCostsAFile) {
  const Packed packed = pack_files(3, 1, kMirroredArchiveVersion);
  const auto intact = Archive::open(packed.archive);
  ASSERT_TRUE(intact);
  EXPECT_TRUE(intact->copy_damage().empty());
  std::size_t flipped = 0;
  for (const MappedSection& section : intact->section_map()) {
    ASSERT_NE(section.kind, "unused");
    if (section.kind == "tile" || section.kind == "stored") continue;
    for (std::uint64_t at = section.offset; at < section.offset + section.length; ++at, ++flipped) {
      Bytes damaged = packed.archive;
      damaged[at] ^= 0x5A;
      const auto opened = Archive::open(damaged);
      ASSERT_TRUE(opened) << section.kind << " byte " << at << ": " << opened.error().display();
      ASSERT_EQ(opened->restore_all(builtin()), contents(packed)) << section.kind << " byte " << at;
      ASSERT_FALSE(opened->copy_damage().empty()) << section.kind << " byte " << at;
      for (const CopyDamage& damage : opened->copy_damage()) EXPECT_TRUE(damage.covered) << damage.section;
      const auto salvaged = Archive::salvage(damaged);
      ASSERT_TRUE(salvaged);
      const Told told = restore(*salvaged, all(packed));
      for (std::size_t i = 0; i < packed.files.size(); ++i)
        ASSERT_TRUE(told.files.at(i)) << section.kind << " byte " << at << ": " << told.files.at(i).error().display();
      ASSERT_TRUE(told.caveats.empty()) << section.kind << " byte " << at << ": " << told.caveats.begin()->second;
    }
  }
  EXPECT_GT(flipped, 1000u);
}

// Without its trailer the archive serves from the first copies, and says which copies are gone.
TEST(Mirrored, ACutTrailerCostsNothing) {
  const Packed packed = pack_files(40, 0, kMirroredArchiveVersion);
  const auto sections = Archive::open(packed.archive)->section_map();
  const auto first_copy = std::find_if(sections.begin(), sections.end(), [](const auto& s) { return s.kind.ends_with("_copy"); });
  ASSERT_NE(first_copy, sections.end());
  const Bytes cut(packed.archive.begin(), packed.archive.begin() + static_cast<std::ptrdiff_t>(first_copy->offset));
  const auto opened = Archive::open(cut);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->restore_all(builtin()), contents(packed));
  std::vector<std::string> lost;
  for (const CopyDamage& damage : opened->copy_damage()) {
    EXPECT_FALSE(damage.leading);
    lost.push_back(damage.section);
  }
  EXPECT_EQ(lost, (std::vector<std::string>{"header and stack table", "footer", "instance table", "head of stack 0",
                                            "metadata of stack 0"}));
  // Bytes after the end are told, and change nothing else.
  Bytes appended = packed.archive;
  appended.insert(appended.end(), packed.archive.begin(), packed.archive.end());
  const auto twice = Archive::open(appended);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->trailing_bytes(), packed.archive.size());
  EXPECT_TRUE(twice->copy_damage().empty());
}

// The section map tells every byte once, in offset order, for each version; each tile names the
// files with slices in it.
TEST(Mirrored, TheSectionMapCoversEveryByteOnce) {
  for (const std::uint16_t version : {kArchiveVersion, kMirroredArchiveVersion}) {
    const Packed packed = pack_files(40, 1, version);
    const auto sections = Archive::open(packed.archive)->section_map();
    std::uint64_t at = 0;
    std::vector<std::vector<std::size_t>> tiles;
    for (const MappedSection& section : sections) {
      EXPECT_EQ(section.offset, at) << section.kind;
      EXPECT_NE(section.kind, "unused");
      at += section.length;
      if (section.kind == "tile") tiles.push_back(section.files);
      if (section.kind == "stored") {
        EXPECT_EQ(section.files, std::vector<std::size_t>{41});
      }
    }
    EXPECT_EQ(at, packed.archive.size());
    ASSERT_EQ(tiles.size(), 3u) << version;  // two of the 40 slices, one of the single slice
    EXPECT_EQ(tiles[0].size(), 32u);
    EXPECT_EQ(tiles[1].front(), 32u);
    EXPECT_EQ(tiles[1].back(), 39u);
    EXPECT_EQ(tiles[2], std::vector<std::size_t>{40});
  }
}

}  // namespace
}  // namespace qelvo::archive

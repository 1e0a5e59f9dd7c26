// The packer reading files from disk and writing an archive file: the same bytes as in memory,
// whatever the thread count, and refusals of files that change or vanish.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "archive/format.hpp"
#include "archive/pack.hpp"

namespace qelvo::archive {
namespace {

namespace fs = std::filesystem;

// A bare implicit little-endian data set of one 16-bit slice at `z` of `series`.
std::vector<std::uint8_t> slice_file(const std::string& series, int z, std::uint16_t rows, std::uint16_t columns) {
  std::vector<std::uint8_t> out;
  const auto u16 = [&](std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
  // Implicit VR carries no VR code, so each element is group, element and a 32-bit little-endian
  // length written as two 16-bit halves.
  const auto header = [&](std::uint16_t group, std::uint16_t element, std::uint32_t length) {
    u16(group), u16(element), u16(std::uint16_t(length)), u16(std::uint16_t(length >> 16));
  };
  const auto text = [&](std::uint16_t group, std::uint16_t element, std::string value) {
    // Element values must have even length, so odd text gets a trailing space: for z = 1, "0\0\1"
    // is 5 bytes and is stored as 6.
    if (value.size() % 2) value += ' ';
    header(group, element, std::uint32_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  };
  // Unsigned-short elements of group 0028 always have length 2, followed by the value.
  const auto us = [&](std::uint16_t element, std::uint16_t value) { header(0x0028, element, 2), u16(value); };
  text(0x0020, 0x000E, series);
  text(0x0020, 0x0032, "0\\0\\" + std::to_string(z));
  text(0x0020, 0x0037, "1\\0\\0\\0\\1\\0");
  // Rows, columns, 16 bits allocated and 12 bits stored, in that order.
  us(0x0010, rows), us(0x0011, columns), us(0x0100, 16), us(0x0101, 12);
  // The pixel data length is rows × columns × 2, since every sample takes two bytes.
  header(0x7FE0, 0x0010, std::uint32_t(rows) * columns * 2);
  // The modulo keeps every sample below 4096, so it fits the 12 stored bits; z and the row term
  // make each slice and row differ (i = 0, z = 0 gives 0; i = 1, z = 1 gives 20).
  for (std::uint32_t i = 0; i < std::uint32_t(rows) * columns; ++i) u16(std::uint16_t((i * 7 + z * 13 + i / columns * 5) % 4096));
  return out;
}

// Six series of two slices (one tile each with slab 2), one of five (three tiles), and a file
// that is stored whole.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> study() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  // Slices are listed with z = 1 before z = 0, and each series gets its own width of 10 + s
  // columns and its own series text "1.s".
  for (int s = 0; s < 6; ++s)
    for (int z : {1, 0}) files.emplace_back("s" + std::to_string(s) + "/" + std::to_string(z), slice_file("1." + std::to_string(s), z, 12, 10 + s));
  for (int z = 0; z < 5; ++z) files.emplace_back("long/" + std::to_string(z), slice_file("2.9", z, 9, 8));
  files.emplace_back("notes.txt", std::vector<std::uint8_t>{'n', 'o', 't', 'e', 's'});
  return files;
}

// The thread count is passed on as given, unset included, so the tests can compare 1, 2 and unset.
PackOptions options_for(std::optional<std::uint64_t> threads, PackProgress progress = nullptr) {
  return {.codec = {.threads = threads, .slab = 2}, .zstd_level = 3, .progress = std::move(progress)};
}

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class PackFiles : public testing::Test {
 protected:
  void SetUp() override { lay_out(); }
  void TearDown() override { fs::remove_all(folder_); }

  // A fresh folder holding the input files under in/.
  void lay_out() {
    // The process id in the folder name keeps test processes that run at the same time apart.
    folder_ = fs::temp_directory_path() / ("qelvo-pack-files-" + std::to_string(::getpid()));
    // Clearing first means a case that rebuilds the folder starts from the original files,
    // whatever the last case changed or removed.
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "in");
    for (const auto& [name, bytes] : files_) write(name, bytes);
  }
  const std::vector<std::uint8_t>& bytes_of(const std::string& name) const {
    // Looks up the original bytes kept in files_, not what is on disk now, so a case can rebuild a
    // file from them.
    return std::find_if(files_.begin(), files_.end(), [&](const auto& file) { return file.first == name; })->second;
  }

  fs::path input(const std::string& name) const { return folder_ / "in" / name; }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    fs::create_directories(input(name).parent_path());
    std::ofstream(input(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  DiskSource source() const {
    std::vector<DiskFile> disk;
    // Files are listed in files_ order, the same order the in-memory pack receives, which
    // byte-for-byte equality depends on.
    for (const auto& [name, bytes] : files_) disk.push_back({name, input(name).string()});
    return DiskSource(std::move(disk));
  }
  // Packs the files on disk into `target`; the report, or the error's text.
  std::expected<PackReport, std::string> pack_to(const fs::path& target, const PackOptions& options) const {
    // false refuses an existing target, as the last test checks.
    auto sink = FileSink::create(target.string(), false);
    if (!sink) return std::unexpected(sink.error().display());
    auto report = pack(source(), **sink, options);
    if (!report) return std::unexpected(report.error().display());
    return *report;
  }
  // What the output folder holds besides the inputs.
  std::vector<std::string> outputs() const {
    std::vector<std::string> names;
    // Only top-level names other than in/ are listed, so any archive or leftover file from a
    // failed pack shows up here.
    for (const auto& entry : fs::directory_iterator(folder_))
      if (entry.path().filename() != "in") names.push_back(entry.path().filename().string());
    return names;
  }

  // 18 files: twelve slices of the six short series, five of the long one, and notes.txt.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files_ = study();
  fs::path folder_;
};

TEST_F(PackFiles, AnArchiveFileIsTheArchiveOfMemoryWhateverTheThreadCount) {
  std::vector<InputFile> in_memory;
  for (const auto& [name, bytes] : files_) in_memory.push_back({name, bytes});
  std::optional<std::vector<std::uint8_t>> memory_bytes, file_bytes;
  // Each run is compared with the one before it, so all three thread settings must give the same
  // bytes; an unset count is labelled 0, as in threads-0.qvd.
  for (const std::optional<std::uint64_t> threads : {std::optional<std::uint64_t>(1), {2}, {}}) {
    const auto packed = pack(in_memory, options_for(threads));
    ASSERT_TRUE(packed) << packed.error().display();
    if (memory_bytes) {
      EXPECT_EQ(packed->first, *memory_bytes) << "memory, threads " << threads.value_or(0);
    }
    memory_bytes = packed->first;

    const fs::path target = folder_ / ("threads-" + std::to_string(threads.value_or(0)) + ".qvd");
    const auto report = pack_to(target, options_for(threads));
    ASSERT_TRUE(report) << report.error();
    const std::vector<std::uint8_t> written = read_all(target);
    if (file_bytes) {
      EXPECT_EQ(written, *file_bytes) << "file, threads " << threads.value_or(0);
    }
    file_bytes = written;

    // The report of the disk pack must match the in-memory report field by field.
    EXPECT_EQ((std::tuple{report->instances, report->coded, report->stacks, report->input_bytes, report->output_bytes,
                          report->stack_bytes, report->metadata_bytes, report->stored_bytes, report->stored}),
              (std::tuple{packed->second.instances, packed->second.coded, packed->second.stacks,
                          packed->second.input_bytes, packed->second.output_bytes, packed->second.stack_bytes,
                          packed->second.metadata_bytes, packed->second.stored_bytes, packed->second.stored}));
    // Seven stacks: one for each of the six two-slice series and one for the five-slice series;
    // notes.txt is stored, not stacked.
    EXPECT_EQ(report->stacks, 7u);
    // The bytes the report counts are exactly the bytes that reached the file.
    EXPECT_EQ(report->output_bytes, written.size());
  }
  // The same bytes, and every file restores from them.
  EXPECT_EQ(*file_bytes, *memory_bytes);
  const auto opened = Archive::open(*file_bytes);
  ASSERT_TRUE(opened) << opened.error().display();
  const codec::ModelRegistry models = codec::ModelRegistry::standard();
  const auto restored = opened->restore_all(models);
  ASSERT_TRUE(restored) << restored.error().display();
  ASSERT_EQ(restored->size(), files_.size());
  // Instances keep the input order, so index i names and restores files_[i].
  for (std::size_t i = 0; i < files_.size(); ++i) {
    EXPECT_EQ(opened->instances()[i].name, files_[i].first);
    EXPECT_EQ((*restored)[i], files_[i].second) << files_[i].first;
  }
}

// A file that changes or vanishes between its two readings, or cannot be read at all, fails the
// pack with its path; nothing is left beside the inputs.
TEST_F(PackFiles, RefusesFilesThatChangeOrCannotBeRead) {
  // Full paths of one coded slice and of the stored file, which the expected error texts name.
  const std::string coded = input("s2/0").string(), stored = input("notes.txt").string();
  struct Case {
    const char* what;
    std::function<void()> between_readings;
    std::string error;
  };
  const Case cases[] = {
      {"a coded file rewritten", [&] { write("s2/0", slice_file("1.2", 7, 12, 12)); },
       "file changed while packing: " + coded},
      {"a coded file's last sample changed", [&] {
         auto bytes = bytes_of("s2/0");
         bytes.back() ^= 1;
         write("s2/0", bytes);
       }, "file changed while packing: " + coded},
      {"a stored file grown", [&] { write("notes.txt", {'n', 'o', 't', 'e', 's', '!'}); },
       "file changed while packing: " + stored},
      {"a coded file removed", [&] { fs::remove(coded); }, coded + ": No such file or directory"},
      {"a stored file replaced by a folder", [&] { fs::remove(stored), fs::create_directory(stored); },
       stored + ": Is a directory"},
  };
  for (const Case& c : cases) {
    // Each case starts from the original files, because the case before it altered or removed one.
    lay_out();
    // The hook fires when the Read stage reports done == total, after the first reading of every
    // file and before the second, so the change lands between the two. Returning true lets the
    // pack go on.
    const PackOptions options = options_for(2, [&](PackStage stage, std::uint64_t done, std::uint64_t total) {
      if (stage == PackStage::Read && done == total) c.between_readings();
      return true;
    });
    const auto report = pack_to(folder_ / "a.qvd", options);
    ASSERT_FALSE(report) << c.what;
    EXPECT_EQ(report.error(), c.error) << c.what;
    // A failed pack leaves no archive or partial file beside the inputs.
    EXPECT_TRUE(outputs().empty()) << c.what;
  }
  // A file that is missing before the pack starts fails the same way with one thread and no hook.
  fs::remove(coded);
  const auto report = pack_to(folder_ / "a.qvd", options_for(1));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), coded + ": No such file or directory");
  EXPECT_TRUE(outputs().empty());
}

TEST_F(PackFiles, TheTargetIsRefusedWhenItExistsOrIsAFolder) {
  const fs::path target = folder_ / "a.qvd";
  ASSERT_TRUE(pack_to(target, options_for(1)));
  const std::vector<std::uint8_t> first = read_all(target);
  // A second pack to the same path is refused when creating the sink, and the first archive's
  // bytes stay as they were.
  const auto again = pack_to(target, options_for(1));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), target.string() + ": File exists");
  EXPECT_EQ(read_all(target), first);

  // true allows replacing: packing an empty source over a.qvd leaves an archive with no instances.
  auto replacing = FileSink::create(target.string(), true);
  ASSERT_TRUE(replacing);
  ASSERT_TRUE(pack(MemorySource({}), **replacing, options_for(1)));
  const auto replaced = Archive::open(read_all(target));
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->instances().empty());

  // Replacing is allowed here, yet a folder target is still refused when the sink is created.
  auto folder = FileSink::create((folder_ / "in").string(), true);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display(), (folder_ / "in").string() + ": Is a directory");
  // A missing parent folder is not created; the sink is refused.
  auto nowhere = FileSink::create((folder_ / "missing" / "a.qvd").string(), false);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().display(), (folder_ / "missing" / "a.qvd").string() + ": No such file or directory");
  {
    // A sink that is created and then dropped without a pack leaves no file, so a.qvd is the only
    // output.
    auto dropped = FileSink::create((folder_ / "b.qvd").string(), false);
    ASSERT_TRUE(dropped);
  }
  EXPECT_EQ(outputs(), std::vector<std::string>{"a.qvd"});
}

}  // namespace
}  // namespace qelvo::archive

/*
 * Tests MappedFile::open, which maps a whole file and either exposes its bytes or returns an errno
 * value. After forget(offset, length) releases part of the mapping, the same span must still read
 * the file's contents unchanged. A range past the end is ignored. A missing path fails with ENOENT
 * and a directory with EISDIR. An empty file maps to an empty view.
 */
#include "common/mapped_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qelvo {
namespace {

// A file of several pages whose pages, once forgotten, read back from the file unchanged.
TEST(MappedFile, MapsAFileAndReadsForgottenPagesAgain) {
  const auto path = std::filesystem::temp_directory_path() / "qelvo_mapped_file_test.bin";
  // Three full 4096-byte pages plus 123 bytes, so the last page is only partly filled.
  std::vector<std::uint8_t> contents(3 * 4096 + 123);
  // Each byte also depends on its page index, so a page read back from the wrong place would
  // differ.
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(contents.data()), std::streamsize(contents.size()));
  {
    const auto mapped = MappedFile::open(path.string());
    ASSERT_TRUE(mapped);
    const auto bytes = mapped->bytes();
    ASSERT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), contents);
    mapped->forget(0, bytes.size());
    // Starts and ends in the middle of pages: 100 to 9100.
    mapped->forget(100, 9000);
    mapped->forget(bytes.size() + 5, 10);  // past the end: nothing
    // The span taken before the forget calls is still read through and must match byte for byte.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), contents);
  }
  // The file is removed only after the mapping has gone out of scope; opening it again must then
  // report ENOENT.
  std::filesystem::remove(path);
  EXPECT_EQ(MappedFile::open(path.string()).error(), ENOENT);
  EXPECT_EQ(MappedFile::open(std::filesystem::temp_directory_path().string()).error(), EISDIR);
}

TEST(MappedFile, AnEmptyFileHasNoBytes) {
  const auto path = std::filesystem::temp_directory_path() / "qelvo_mapped_file_empty.bin";
  std::ofstream(path, std::ios::binary).close();
  const auto mapped = MappedFile::open(path.string());
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->bytes().empty());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace qelvo

#pragma once
// Compressed DICOM files written by encoders nobody here wrote (dcmtk, GDCM, pydicom): small ones
// committed under tests/fixtures/transcode, which every test run has, and, as a second layer,
// files made at test time from the native images of the DICOM corpus, skipped when the tools or
// the corpus are absent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qelvo::test {

// A committed file: `<image>.<encoder>.dcm`, the image `<image>.dcm` compressed by the encoder.
struct CommittedFile {
  std::string image;
  std::string encoder;
  std::filesystem::path path;
  std::filesystem::path source() const { return path.parent_path() / (image + ".dcm"); }
};

// Every committed compressed file, by name.
std::vector<CommittedFile> committed_files();
// The committed file of `image` compressed by `encoder`.
CommittedFile committed_file(const std::string& image, const std::string& encoder);

// One way of compressing a file: the command, with {in} and {out} in place of the paths.
struct Encoder {
  std::string name;
  std::string command;
};

// The encoders whose program is on the path, among dcmtk's and GDCM's JPEG Lossless, JPEG-LS and RLE ones.
std::vector<Encoder> installed_encoders();

// The native images of the corpus used as sources: CT and MR, 8 and 16 bits, signed and not, big
// endian, and pixel data longer than its frame (which GDCM codes into its RLE segments).
std::vector<std::filesystem::path> corpus_sources();

// `source` compressed by `encoder` into a temporary file, read back; nothing when the tool fails.
std::optional<std::vector<std::uint8_t>> compressed(const Encoder& encoder, const std::filesystem::path& source);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace qelvo::test

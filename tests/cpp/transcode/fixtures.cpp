/*
 * Finds the committed compressed DICOM fixtures and makes more at test time by running external
 * encoder command lines through the shell. committed_files reads image and encoder back out of
 * names like `ct12.dcmtk-jpeg-sv1.dcm`. installed_encoders keeps the encoders whose program the
 * shell can find, and corpus_sources keeps the corpus files that exist. compressed puts quoted
 * paths into a command, runs it, and reads the output file back before deleting it.
 */
#include "fixtures.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace qelvo::test {
namespace {

bool on_path(const std::string& program) {
  // `command -v` exits with zero only when the shell can resolve the program; all its output is
  // discarded.
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string replaced(std::string text, const std::string& key, const std::string& value) {
  // The search resumes after the inserted value, so a value that itself contains the key is not
  // replaced again.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

const std::filesystem::path kCommitted = QELVO_SOURCE_DIR "/tests/fixtures/transcode";

}  // namespace

std::vector<CommittedFile> committed_files() {
  std::vector<CommittedFile> found;
  for (const auto& entry : std::filesystem::directory_iterator(kCommitted)) {
    const std::string name = entry.path().filename().string();
    // Names need at least two dots: `ct12.dcm` has one and is a source, so it is skipped. In
    // `a.b.c.dcm`, the image is `a` and the encoder is `b.c`.
    const auto first = name.find('.'), last = name.rfind('.');
    if (first != last && name.ends_with(".dcm"))
      found.push_back({name.substr(0, first), name.substr(first + 1, last - first - 1), entry.path()});
  }
  // Directory iteration order is unspecified, so sorting by path gives the tests a fixed order.
  std::ranges::sort(found, {}, &CommittedFile::path);
  return found;
}

CommittedFile committed_file(const std::string& image, const std::string& encoder) {
  return {image, encoder, kCommitted / (image + "." + encoder + ".dcm")};
}

std::vector<Encoder> installed_encoders() {
  const std::vector<Encoder> all = {
      {"dcmtk jpeg sv1", "dcmcjpeg {in} {out}"},
      {"dcmtk jpeg sv2", "dcmcjpeg +el +sv 2 {in} {out}"},
      {"dcmtk jpeg sv3", "dcmcjpeg +el +sv 3 {in} {out}"},
      {"dcmtk jpeg sv4", "dcmcjpeg +el +sv 4 {in} {out}"},
      {"dcmtk jpeg sv5", "dcmcjpeg +el +sv 5 {in} {out}"},
      {"dcmtk jpeg sv6", "dcmcjpeg +el +sv 6 {in} {out}"},
      {"dcmtk jpeg sv7", "dcmcjpeg +el +sv 7 {in} {out}"},
      {"dcmtk jpeg sv1 pt2", "dcmcjpeg +el +sv 1 +pt 2 {in} {out}"},
      {"dcmtk rle", "dcmcrle {in} {out}"},
      {"dcmtk jpeg-ls", "dcmcjpls {in} {out}"},
      {"gdcm jpeg", "gdcmconv --jpeg {in} {out}"},
      {"gdcm rle", "gdcmconv --rle {in} {out}"},
      {"gdcm jpeg-ls", "gdcmconv --jpegls {in} {out}"},
  };
  std::vector<Encoder> found;
  for (const Encoder& e : all)
    if (on_path(e.command.substr(0, e.command.find(' ')))) found.push_back(e);
  return found;
}

std::vector<std::filesystem::path> corpus_sources() {
  const std::filesystem::path corpus = QELVO_CORPUS_DIR "/dicom";
  std::vector<std::filesystem::path> found;
  for (const char* name : {"pydicom/test_files/CT_small.dcm", "pydicom/test_files/MR_small.dcm",
                           "octave-dicom/CT-MONO2-16-ankle.dcm", "octave-dicom/simple-test.dcm",
                           "pydicom/test_files/MR_small_bigendian.dcm", "pydicom/test_files/MR_small_padded.dcm"})
    if (std::filesystem::exists(corpus / name)) found.push_back(corpus / name);
  return found;
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::vector<std::uint8_t>> compressed(const Encoder& encoder, const std::filesystem::path& source) {
  const auto out = std::filesystem::temp_directory_path() /
                   ("qelvo_transcode_" + std::to_string(getpid()) + "_" + std::to_string(std::hash<std::string>{}(encoder.name + source.string())) + ".dcm");
  const std::string command =
      replaced(replaced(encoder.command, "{in}", "'" + source.string() + "'"), "{out}", "'" + out.string() + "'") +
      " >/dev/null 2>&1";
  // A tool can exit with zero yet write nothing, so the file's existence is checked as well as the
  // exit status.
  if (std::system(command.c_str()) != 0 || !std::filesystem::exists(out)) return std::nullopt;
  auto bytes = read_file(out);
  std::filesystem::remove(out);
  return bytes;
}

}  // namespace qelvo::test

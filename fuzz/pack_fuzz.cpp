// Any bytes as a DICOM file handed to the packer, in an archive of version 3 or 1 by the input's
// length: whatever the file holds, packing succeeds, the archive gives the file back byte for
// byte, and its section map tells every byte once, none unclaimed.
#include <cstddef>
#include <cstdint>
#include <span>

#include "archive/format.hpp"
#include "archive/pack.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvo;
  const std::span<const std::uint8_t> bytes(data, size);
  const archive::PackOptions options{.codec = {.threads = 1}, .zstd_level = 1, .transcode = true,
                                     .archive_version = size % 2 ? archive::kArchiveVersion : archive::kMirroredArchiveVersion};
  const archive::InputFile files[] = {{"file.dcm", bytes}};
  const auto packed = archive::pack(files, options);
  fuzz::require(packed.has_value(), "any file packs");

  const auto archive = archive::Archive::open(packed->first);
  fuzz::require(archive.has_value(), "a packed archive opens");
  std::uint64_t at = 0;
  for (const archive::MappedSection& section : archive->section_map()) {
    fuzz::require(section.offset == at && section.kind != "unused", "the map tells every byte of a packed archive");
    at += section.length;
  }
  fuzz::require(at == packed->first.size(), "the map covers the packed archive");
  const auto restored = archive->restore_all(fuzz::builtin_registry());
  fuzz::require(restored.has_value() && restored->size() == 1, "a packed archive restores");
  fuzz::require(std::equal(bytes.begin(), bytes.end(), (*restored)[0].begin(), (*restored)[0].end()),
                "the file comes back byte for byte");
  return 0;
}

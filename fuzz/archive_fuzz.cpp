// Any bytes as an archive: the open with all its checks, the metadata, then the restore of
// every file. What a restore gives is checked independently of the restorer's own proofs: the
// restored files, packed again, must unpack to the very same files under the same names.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "archive/format.hpp"
#include "archive/pack.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvo;
  const auto archive = archive::Archive::open(std::span<const std::uint8_t>(data, size));
  if (!archive) return 0;
  if (!archive->metadata()) return 0;
  const auto files = archive->restore_all(fuzz::builtin_registry());
  if (!files) return 0;

  std::vector<archive::InputFile> inputs;
  for (std::size_t i = 0; i < files->size(); ++i) inputs.push_back({archive->instances()[i].name, (*files)[i]});
  const archive::PackOptions options{.codec = {.threads = 1}, .zstd_level = 1};
  const auto repacked = archive::pack(inputs, options);
  fuzz::require(repacked.has_value(), "restored files pack again");
  const auto reopened = archive::Archive::open(repacked->first);
  fuzz::require(reopened.has_value(), "the repacked archive opens");
  const auto again = reopened->restore_all(fuzz::builtin_registry());
  fuzz::require(again.has_value(), "the repacked archive restores");
  fuzz::require(*again == *files, "the repacked archive gives the restored files back byte for byte");
  for (std::size_t i = 0; i < files->size(); ++i)
    fuzz::require(reopened->instances()[i].name == archive->instances()[i].name, "names survive a repack");
  return 0;
}

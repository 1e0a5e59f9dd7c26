// Any bytes as an archive. The salvage path first: whatever it opens, every file it gives back
// has the size and SHA-256 of its entry, and a file asked for alone comes out as it does among
// all. Then the open with all its checks, then the restore of every file. What a
// restore gives is checked independently of the restorer's own proofs: the restored files,
// packed again, must unpack to the very same files under the same names.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "archive/format.hpp"
#include "archive/pack.hpp"
#include "common/checksum.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace qelvo;

void salvage(std::span<const std::uint8_t> data) {
  const auto archive = archive::Archive::salvage(data);
  if (!archive) return;
  const auto& instances = archive->instances();
  std::vector<std::size_t> every(instances.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  std::vector<std::optional<archive::RestoredFile>> outcomes(instances.size());
  const archive::RestoreOptions options{.models = fuzz::builtin_registry(), .threads = 1};
  archive->restore_each(every, options, [&](std::size_t i, archive::RestoredFile file) {
    fuzz::require(i < instances.size() && !outcomes[i], "each file is told once");
    if (file) fuzz::require(file->size() == instances[i].size && sha256(*file) == instances[i].sha256, "salvage proves");
    outcomes[i] = std::move(file);
  });
  if (instances.empty()) return;
  const std::size_t chosen = data.size() % instances.size();
  archive->restore_each(std::vector<std::size_t>{chosen}, options, [&](std::size_t i, archive::RestoredFile file) {
    fuzz::require(i == chosen && outcomes[i].has_value(), "only the chosen file is told");
    fuzz::require(file.has_value() == outcomes[i]->has_value() && (!file || *file == **outcomes[i]),
                  "a file alone comes out as among all");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  salvage(std::span<const std::uint8_t>(data, size));
  const auto archive = archive::Archive::open(std::span<const std::uint8_t>(data, size));
  if (!archive) return 0;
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

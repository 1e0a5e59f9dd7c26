// Any bytes as an archive. The salvage path first: whatever it opens, every file it gives back
// has the size and SHA-256 of its entry, a file asked for alone comes out as it does among all,
// and the section map tells every byte once. Then the open with all its checks, then the restore
// of every file, which salvage must give back too. What a restore gives is checked independently
// of the restorer's own proofs: the restored files, packed again (as `qelvo repair` does), must
// unpack to the very same files under the same names.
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

void map_covers(const archive::Archive& archive, std::uint64_t size) {
  std::uint64_t at = 0;
  for (const archive::MappedSection& section : archive.section_map()) {
    fuzz::require(section.offset == at && section.length != 0, "the map's sections follow each other");
    at += section.length;
  }
  fuzz::require(at == size, "the map covers every byte");
}

// Salvage's outcome for each file, by index.
std::vector<std::optional<archive::RestoredFile>> salvage(std::span<const std::uint8_t> data) {
  const auto archive = archive::Archive::salvage(data);
  if (!archive) return {};
  map_covers(*archive, data.size());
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
  if (instances.empty()) return outcomes;
  const std::size_t chosen = data.size() % instances.size();
  archive->restore_each(std::vector<std::size_t>{chosen}, options, [&](std::size_t i, archive::RestoredFile file) {
    fuzz::require(i == chosen && outcomes[i].has_value(), "only the chosen file is told");
    fuzz::require(file.has_value() == outcomes[i]->has_value() && (!file || *file == **outcomes[i]),
                  "a file alone comes out as among all");
  });
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto salvaged = salvage(std::span<const std::uint8_t>(data, size));
  const auto archive = archive::Archive::open(std::span<const std::uint8_t>(data, size));
  if (!archive) return 0;
  const auto files = archive->restore_all(fuzz::builtin_registry());
  if (!files) return 0;
  fuzz::require(salvaged.size() == files->size(), "salvage lists what the open lists");
  for (std::size_t i = 0; i < files->size(); ++i)
    fuzz::require(salvaged[i] && *salvaged[i] && **salvaged[i] == (*files)[i], "salvage gives back what the open does");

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

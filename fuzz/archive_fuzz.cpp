// Any bytes as an archive. The salvage path first: whatever it opens, every file it gives back
// has the size and SHA-256 of its entry, a file asked for alone comes out as it does among all,
// each file's header is the start of it, and the section map tells every byte once. Then the open with all its checks, then the restore
// of every file: salvage must report damage wherever these refuse, and give back the same files
// without a caveat wherever they do not. What a restore gives is checked independently
// of the restorer's own proofs: the restored files, packed again (as `qelvo repair` does), must
// unpack to the very same files under the same names.
#include <algorithm>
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

// Each file's header is told once, and is the start of the file whenever the file is given back.
void headers_start_their_files(const archive::Archive& archive, std::span<const std::size_t> every,
                               const std::vector<std::optional<archive::Restored>>& restored) {
  std::vector<bool> told(every.size());
  archive.headers(every, [&](std::size_t i, archive::Restored header) {
    fuzz::require(i < told.size() && !told[i], "each header is told once");
    told[i] = true;
    if (!restored[i] || !restored[i]->file) return;
    const std::vector<std::uint8_t>& file = *restored[i]->file;
    fuzz::require(header.file && header.file->size() <= file.size() &&
                      std::equal(header.file->begin(), header.file->end(), file.begin()),
                  "a header is the start of its file");
  });
}

// What salvage tells of each file, by index, and whether it reports damage that `open` or
// `restore_all` would refuse: a file not given back, a caveat, an entry it cannot read, or why
// `open` refuses.
struct Salvaged {
  bool opened = false;
  std::vector<std::optional<archive::Restored>> told;
  bool reports_damage = false;
};

Salvaged salvage(std::span<const std::uint8_t> data) {
  const auto archive = archive::Archive::salvage(data);
  if (!archive) return {};
  map_covers(*archive, data.size());
  const auto& instances = archive->instances();
  std::vector<std::size_t> every(instances.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  Salvaged salvaged{true, std::vector<std::optional<archive::Restored>>(instances.size())};
  salvaged.reports_damage = archive->open_damage() || archive->table_damage() || archive->unreadable_entries() != 0;
  const archive::RestoreOptions options{.models = fuzz::builtin_registry(), .threads = 1};
  archive->restore_each(every, options, [&](std::size_t i, archive::Restored restored) {
    fuzz::require(i < instances.size() && !salvaged.told[i], "each file is told once");
    const auto& file = restored.file;
    if (file) fuzz::require(file->size() == instances[i].size && sha256(*file) == instances[i].sha256, "salvage proves");
    if (!file || restored.caveat) salvaged.reports_damage = true;
    salvaged.told[i] = std::move(restored);
  });
  headers_start_their_files(*archive, every, salvaged.told);
  if (instances.empty()) return salvaged;
  const std::size_t chosen = data.size() % instances.size();
  archive->restore_each(std::vector<std::size_t>{chosen}, options, [&](std::size_t i, archive::Restored restored) {
    const archive::Restored& among_all = *salvaged.told[i];
    fuzz::require(i == chosen, "only the chosen file is told");
    fuzz::require(restored.file.has_value() == among_all.file.has_value() &&
                      (!restored.file || *restored.file == *among_all.file) && restored.caveat == among_all.caveat,
                  "a file alone comes out as among all");
  });
  return salvaged;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto salvaged = salvage(std::span<const std::uint8_t>(data, size));
  const auto archive = archive::Archive::open(std::span<const std::uint8_t>(data, size));
  const auto files = archive ? archive->restore_all(fuzz::builtin_registry())
                             : std::unexpected(archive.error());
  // The two readers agree: what the strict one refuses, salvage reports; what it restores,
  // salvage gives back the same, without a word of damage.
  if (!files) {
    // A stack's volume SHA-256 lies in its container header, whose CRC (accepted by fuzzing
    // builds) is what tells salvage of damage there.
    const bool header_crc_only = files.error() == archive::Error::codec(codec::Error::checksum("volume SHA-256"));
    fuzz::require(!salvaged.opened || salvaged.reports_damage || header_crc_only,
                  "salvage reports the damage open refuses");
    return 0;
  }
  fuzz::require(salvaged.told.size() == files->size(), "salvage lists what the open lists");
  for (std::size_t i = 0; i < files->size(); ++i)
    fuzz::require(salvaged.told[i] && salvaged.told[i]->file && *salvaged.told[i]->file == (*files)[i] &&
                      !salvaged.told[i]->caveat,
                  "salvage gives back what the open does, without a caveat");
  fuzz::require(!salvaged.reports_damage, "salvage finds no damage where open finds none");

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

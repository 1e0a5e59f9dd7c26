#pragma once
// Where the packer writes an archive: in memory, or into a file. The packer writes the sections in
// order after a reserved front (header, stack table, instance table), each as soon as it is ready,
// and the front last, so that no section is held longer than it takes to write it.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "archive/error.hpp"
#include "archive/file_io.hpp"

namespace qelvo::archive {

class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  // Writes `bytes` at `offset` of the archive; bytes not written yet read as zeros.
  [[nodiscard]] virtual std::expected<void, Error> write(std::uint64_t offset,
                                                         std::span<const std::uint8_t> bytes) = 0;
  // Called once every byte is written.
  [[nodiscard]] virtual std::expected<void, Error> finish() = 0;
};

class MemorySink final : public ArchiveSink {
 public:
  std::expected<void, Error> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::expected<void, Error> finish() override { return {}; }

  // The archive, once finished.
  std::vector<std::uint8_t> take() { return std::move(archive_); }

 private:
  std::vector<std::uint8_t> archive_;
};

// Writes a temporary file beside the target and, once finished and flushed to disk, renames it
// onto the target: the target is never seen partly written. Dropped unfinished, the temporary
// file is removed. Errors name the target.
class FileSink final : public ArchiveSink {
 public:
  // Refuses a target that is a folder, or one that exists (a dangling link counts) unless
  // `replace`; the check is made again just before the rename.
  [[nodiscard]] static std::expected<std::unique_ptr<FileSink>, Error> create(std::string target, bool replace);
  ~FileSink() override;

  std::expected<void, Error> write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  std::expected<void, Error> finish() override;

 private:
  FileSink(std::string target, bool replace, std::string temporary, FileDescriptor file);

  std::string target_;
  bool replace_;
  std::string temporary_;  // empty once renamed onto the target
  FileDescriptor file_;
};

}  // namespace qelvo::archive

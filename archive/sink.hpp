#pragma once
// Where the packer writes an archive: section by section as each is ready, the tables last. In
// memory, the sections are gathered and laid out in the canonical order (header, stack table,
// instance table, metadata, stored files, stacks); into a file, each is written as it comes
// (header and tables reserved at the front, then the stored files, the stacks and the metadata),
// so that no section is held longer than it takes to write it.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "archive/error.hpp"
#include "archive/file_io.hpp"
#include "archive/format.hpp"

namespace qelvo::archive {

class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  // First: how many stacks the archive has and how long its instance table is.
  [[nodiscard]] virtual std::expected<void, Error> reserve(std::uint32_t stack_count,
                                                           std::uint64_t instances_length) = 0;
  // Then the stored files' frames, in instance order, before any stack.
  [[nodiscard]] virtual std::expected<void, Error> add_stored(std::span<const std::uint8_t> frame) = 0;
  // The stacks' containers, in stack order.
  [[nodiscard]] virtual std::expected<void, Error> add_stack(std::vector<std::uint8_t> container) = 0;
  // The metadata frame, if there is one.
  [[nodiscard]] virtual std::expected<void, Error> add_metadata(std::vector<std::uint8_t> frame) = 0;
  // Last: the tables of the complete archive, whose size it returns.
  [[nodiscard]] virtual std::expected<std::uint64_t, Error> finish(const std::vector<InstanceEntry>& instances) = 0;
};

class MemorySink final : public ArchiveSink {
 public:
  std::expected<void, Error> reserve(std::uint32_t stack_count, std::uint64_t instances_length) override;
  std::expected<void, Error> add_stored(std::span<const std::uint8_t> frame) override;
  std::expected<void, Error> add_stack(std::vector<std::uint8_t> container) override;
  std::expected<void, Error> add_metadata(std::vector<std::uint8_t> frame) override;
  std::expected<std::uint64_t, Error> finish(const std::vector<InstanceEntry>& instances) override;

  // The archive, once finished.
  std::vector<std::uint8_t> take() { return std::move(archive_); }

 private:
  std::vector<std::uint8_t> stored_;
  std::vector<std::vector<std::uint8_t>> stacks_;
  std::vector<std::uint8_t> metadata_;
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

  std::expected<void, Error> reserve(std::uint32_t stack_count, std::uint64_t instances_length) override;
  std::expected<void, Error> add_stored(std::span<const std::uint8_t> frame) override;
  std::expected<void, Error> add_stack(std::vector<std::uint8_t> container) override;
  std::expected<void, Error> add_metadata(std::vector<std::uint8_t> frame) override;
  std::expected<std::uint64_t, Error> finish(const std::vector<InstanceEntry>& instances) override;

 private:
  FileSink(std::string target, bool replace, std::string temporary, FileDescriptor file);
  // Appends a section at the end of what is written.
  [[nodiscard]] std::expected<Section, Error> append(std::span<const std::uint8_t> bytes);

  std::string target_;
  bool replace_;
  std::string temporary_;  // empty once renamed onto the target
  FileDescriptor file_;
  ArchiveLayout layout_;
  std::uint32_t stack_count_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace qelvo::archive

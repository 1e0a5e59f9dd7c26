#pragma once
// Where the packer reads the files it packs: each file by its index, as often as it needs it, so
// that a pack holds no more files at a time than it is working on. Files are either already in
// memory or read from disk by path.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "archive/error.hpp"

namespace qelvo::archive {

// A file's bytes as read: in place for a file held in memory, owned for one read from disk.
class FileBytes {
 public:
  explicit FileBytes(std::span<const std::uint8_t> in_place) : bytes_(in_place) {}
  // A moved vector keeps its buffer, so the span stays valid when FileBytes moves.
  explicit FileBytes(std::vector<std::uint8_t> owned) : owned_(std::move(owned)), bytes_(owned_) {}
  FileBytes(FileBytes&&) = default;
  FileBytes& operator=(FileBytes&&) = default;

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
};

class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual std::size_t count() const = 0;
  // The name the file is archived under.
  virtual const std::string& name(std::size_t index) const = 0;
  // How errors name the file: its path on disk, or its name when it has none.
  virtual const std::string& label(std::size_t index) const = 0;
  // The file's bytes as they are now. Called from several threads at once.
  [[nodiscard]] virtual std::expected<FileBytes, Error> read(std::size_t index) const = 0;
};

// A named file held by the caller, read in place.
struct InputFile {
  std::string name;
  std::span<const std::uint8_t> bytes;
};

class MemorySource final : public FileSource {
 public:
  explicit MemorySource(std::span<const InputFile> files) : files_(files) {}
  std::size_t count() const override { return files_.size(); }
  const std::string& name(std::size_t index) const override { return files_[index].name; }
  const std::string& label(std::size_t index) const override { return files_[index].name; }
  std::expected<FileBytes, Error> read(std::size_t index) const override { return FileBytes(files_[index].bytes); }

 private:
  std::span<const InputFile> files_;
};

// A file on disk and the name it is archived under.
struct DiskFile {
  std::string name;
  std::string path;
};

class DiskSource final : public FileSource {
 public:
  explicit DiskSource(std::vector<DiskFile> files) : files_(std::move(files)) {}
  std::size_t count() const override { return files_.size(); }
  const std::string& name(std::size_t index) const override { return files_[index].name; }
  const std::string& label(std::size_t index) const override { return files_[index].path; }
  std::expected<FileBytes, Error> read(std::size_t index) const override;

 private:
  std::vector<DiskFile> files_;
};

}  // namespace qelvo::archive

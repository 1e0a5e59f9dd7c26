#pragma once
// Plain POSIX reads and writes of whole files and of ranges of them, for the packer's files on
// disk and the archive file it writes. Failures are `Io` errors naming the path with the system's
// reason.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/error.hpp"

namespace qelvo::archive {

// An open file descriptor, closed when dropped.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  ~FileDescriptor();

  int get() const { return descriptor_; }
  explicit operator bool() const { return descriptor_ >= 0; }
  // Closes now; the system's error number when closing reports a failure (a write that did not
  // reach the disk), else 0.
  int close();

 private:
  int descriptor_ = -1;
};

// Every byte of the file at `path`.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> read_file(const std::string& path);

// Writes all of `bytes` at `offset` of `file`; failures name `path`.
[[nodiscard]] std::expected<void, Error> write_at(const FileDescriptor& file, std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes, const std::string& path);

}  // namespace qelvo::archive

/*
 * Reads a file from disk by its index into an owned buffer, and passes any read error on
 * unchanged.
 */
#include "archive/source.hpp"

#include "archive/file_io.hpp"

namespace qelvo::archive {

std::expected<FileBytes, Error> DiskSource::read(std::size_t index) const {
  auto bytes = read_file(files_[index].path);
  if (!bytes) return std::unexpected(bytes.error());
  return FileBytes(std::move(*bytes));
}

}  // namespace qelvo::archive

/*
 * Opens a file read-only and maps it privately, closing the descriptor right after mmap. An empty
 * file yields a MappedFile with no mapping, and the destructor unmaps only a non-null one. forget
 * trims its range inward to whole pages before advising the kernel.
 */
#include "common/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qelvo {

std::expected<MappedFile, int> MappedFile::open(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(errno);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    const int failure = errno;
    ::close(descriptor);
    return std::unexpected(failure);
  }
  if (S_ISDIR(status.st_mode)) {
    ::close(descriptor);
    return std::unexpected(EISDIR);
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) {  // nothing to map
    ::close(descriptor);
    return MappedFile(nullptr, 0);
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
  // errno is saved before close, which may overwrite it.
  const int failure = errno;
  ::close(descriptor);  // the mapping keeps the file
  if (data == MAP_FAILED) return std::unexpected(failure);
  return MappedFile(static_cast<const std::uint8_t*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void MappedFile::forget(std::uint64_t offset, std::uint64_t length) const {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (offset >= size_) return;
  // Clamping length to size_ - offset first keeps offset + length from overflowing.
  const std::uint64_t end = std::min<std::uint64_t>(size_, offset + std::min(length, size_ - offset));
  // With 4096-byte pages and size_ = 10000, offset 100 and length 9000 give end 9100, first 4096
  // and last 8192, so only the page at 4096 is dropped. A range reaching 10000 also drops the
  // partial last page.
  const std::uint64_t first = (offset + page - 1) / page * page;
  const std::uint64_t last = end == size_ ? end : end / page * page;  // the file's last page may be partial
  if (first >= last) return;
  // A hint: a mapping of a file gives its pages back to the file, which still holds them.
  ::madvise(const_cast<std::uint8_t*>(data_) + first, static_cast<std::size_t>(last - first), MADV_DONTNEED);
}

}  // namespace qelvo

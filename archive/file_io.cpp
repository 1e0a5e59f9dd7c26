#include "archive/file_io.hpp"

#include <cerrno>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qelvo::archive {
namespace {

// Files whose size the system does not know (pipes, devices) are read in pieces of this size.
constexpr std::size_t kReadPiece = std::size_t{1} << 16;

std::unexpected<Error> io_error(const std::string& path, int error_number = errno) {
  return std::unexpected(Error::io(path, error_number));
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

FileDescriptor::~FileDescriptor() { close(); }

int FileDescriptor::close() {
  if (descriptor_ < 0) return 0;
  // Linux releases the descriptor even when close fails, so it is never retried.
  const int status = ::close(std::exchange(descriptor_, -1));
  return status == 0 || errno == EINTR ? 0 : errno;
}

std::expected<std::vector<std::uint8_t>, Error> read_file(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return io_error(path);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return io_error(path);
  if (S_ISDIR(status.st_mode)) return io_error(path, EISDIR);
  std::vector<std::uint8_t> bytes;
  try {
    // One byte more than the size the system reports, so that the end shows without growing.
    bytes.resize(S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) + 1 : kReadPiece);
    std::size_t filled = 0;
    for (;;) {
      if (filled == bytes.size()) bytes.resize(bytes.size() * 2);  // the file grew while read
      const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return io_error(path);
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::too_large("file " + path));
  } catch (const std::length_error&) {
    return std::unexpected(Error::too_large("file " + path));
  }
  return bytes;
}

std::expected<void, Error> write_at(const FileDescriptor& file, std::uint64_t offset,
                                    std::span<const std::uint8_t> bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t put = ::pwrite(file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return io_error(path);
    bytes = bytes.subspan(static_cast<std::size_t>(put));
    offset += static_cast<std::uint64_t>(put);
  }
  return {};
}

}  // namespace qelvo::archive

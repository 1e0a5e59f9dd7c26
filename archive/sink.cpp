#include "archive/sink.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/hex.hpp"

namespace qelvo::archive {
namespace {

// Attempts at a temporary name that no other file has.
constexpr int kTemporaryNameAttempts = 100;

std::unexpected<Error> io_error(const std::string& path, int error_number = errno) {
  return std::unexpected(Error::io(path, error_number));
}

// A folder is never replaced, nor an existing file (or link) unless asked.
std::expected<void, Error> refuse_existing(const std::string& target, bool replace) {
  struct stat status {};
  if (::lstat(target.c_str(), &status) != 0) return errno == ENOENT ? std::expected<void, Error>() : io_error(target);
  if (S_ISDIR(status.st_mode)) return io_error(target, EISDIR);
  if (!replace) return io_error(target, EEXIST);
  return {};
}

// A name beside `target` that is new each time: the process, a counter and the time.
std::string temporary_name(const std::string& target) {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string folder = target.substr(0, target.rfind('/') + 1);  // empty for a bare name
  return folder + ".qelvo-" + hex_digits(static_cast<std::uint64_t>(::getpid()), 1) + "-" +
         hex_digits(counter.fetch_add(1), 1) + "-" + hex_digits(now, 1) + ".part";
}

// Makes the rename of a file in `target`'s folder durable: a power cut after `finish` returns
// finds the new name, not the old one.
std::expected<void, Error> sync_folder_of(const std::string& target) {
  const std::string folder = target.rfind('/') == std::string::npos ? "." : target.substr(0, target.rfind('/') + 1);
  const FileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle || ::fsync(handle.get()) != 0) return io_error(target);
  return {};
}

}  // namespace

std::expected<void, Error> MemorySink::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (offset + bytes.size() > archive_.size()) archive_.resize(offset + bytes.size());
  std::copy(bytes.begin(), bytes.end(), archive_.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

FileSink::FileSink(std::string target, bool replace, std::string temporary, FileDescriptor file)
    : target_(std::move(target)), replace_(replace), temporary_(std::move(temporary)), file_(std::move(file)) {}

FileSink::~FileSink() {
  if (temporary_.empty()) return;
  file_.close();
  ::unlink(temporary_.c_str());
}

std::expected<std::unique_ptr<FileSink>, Error> FileSink::create(std::string target, bool replace) {
  if (auto refused = refuse_existing(target, replace); !refused) return std::unexpected(refused.error());
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string temporary = temporary_name(target);
    // Made as the target would be: 0666 less the process's umask.
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (file)
      return std::unique_ptr<FileSink>(new FileSink(std::move(target), replace, std::move(temporary), std::move(file)));
    if (errno != EEXIST) return io_error(target);
  }
  return io_error(target, EEXIST);
}

std::expected<void, Error> FileSink::write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return write_at(file_, offset, bytes, target_);
}

std::expected<void, Error> FileSink::finish() {
  if (::fsync(file_.get()) != 0) return io_error(target_);
  if (const int failure = file_.close(); failure != 0) return io_error(target_, failure);
  if (auto refused = refuse_existing(target_, replace_); !refused) return std::unexpected(refused.error());
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return io_error(target_);
  temporary_.clear();
  return sync_folder_of(target_);
}

}  // namespace qelvo::archive

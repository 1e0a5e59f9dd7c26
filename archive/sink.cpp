#include "archive/sink.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/hex.hpp"
#include "common/internal_error.hpp"

namespace qelvo::archive {
namespace {

// Attempts at a temporary name that no other file has.
constexpr int kTemporaryNameAttempts = 100;

std::unexpected<Error> io_error(const std::string& path, int error_number = errno) {
  return std::unexpected(Error::io(path, error_number));
}

std::uint64_t end_of(const Section& section) { return section.offset + section.length; }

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

}  // namespace

std::expected<void, Error> MemorySink::reserve(std::uint32_t stack_count, std::uint64_t) {
  stacks_.reserve(stack_count);
  return {};
}

std::expected<void, Error> MemorySink::add_stored(std::span<const std::uint8_t> frame) {
  stored_.insert(stored_.end(), frame.begin(), frame.end());
  return {};
}

std::expected<void, Error> MemorySink::add_stack(std::vector<std::uint8_t> container) {
  stacks_.push_back(std::move(container));
  return {};
}

std::expected<void, Error> MemorySink::add_metadata(std::vector<std::uint8_t> frame) {
  metadata_ = std::move(frame);
  return {};
}

std::expected<std::uint64_t, Error> MemorySink::finish(const std::vector<InstanceEntry>& instances) {
  const std::vector<std::uint8_t> table = write_instances(instances);
  ArchiveLayout layout;
  layout.instances = {kHeaderSize + kStackEntrySize * stacks_.size(), table.size()};
  layout.metadata = {end_of(layout.instances), metadata_.size()};
  layout.stored = {end_of(layout.metadata), stored_.size()};
  std::uint64_t end = end_of(layout.stored);
  for (const auto& stack : stacks_) {
    layout.stacks.push_back({end, stack.size()});
    end += stack.size();
  }
  const std::vector<std::uint8_t> head = write_head(static_cast<std::uint32_t>(instances.size()), layout, table);
  archive_.reserve(end);
  for (const auto part : {std::span(head), std::span(table), std::span<const std::uint8_t>(metadata_),
                          std::span<const std::uint8_t>(stored_)})
    archive_.insert(archive_.end(), part.begin(), part.end());
  std::vector<std::uint8_t>().swap(metadata_);
  std::vector<std::uint8_t>().swap(stored_);
  for (auto& stack : stacks_) {
    archive_.insert(archive_.end(), stack.begin(), stack.end());
    std::vector<std::uint8_t>().swap(stack);
  }
  return archive_.size();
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

std::expected<void, Error> FileSink::reserve(std::uint32_t stack_count, std::uint64_t instances_length) {
  stack_count_ = stack_count;
  layout_.instances = {kHeaderSize + kStackEntrySize * std::uint64_t{stack_count}, instances_length};
  end_ = end_of(layout_.instances);
  layout_.stored = layout_.metadata = {end_, 0};
  return {};
}

std::expected<Section, Error> FileSink::append(std::span<const std::uint8_t> bytes) {
  const Section section{end_, bytes.size()};
  if (auto written = write_at(file_, section.offset, bytes, target_); !written) return std::unexpected(written.error());
  end_ += bytes.size();
  return section;
}

std::expected<void, Error> FileSink::add_stored(std::span<const std::uint8_t> frame) {
  if (end_ != end_of(layout_.stored)) internal_error("a stored file after another section");
  auto section = append(frame);
  if (!section) return std::unexpected(section.error());
  layout_.stored.length += section->length;
  return {};
}

std::expected<void, Error> FileSink::add_stack(std::vector<std::uint8_t> container) {
  auto section = append(container);
  if (!section) return std::unexpected(section.error());
  layout_.stacks.push_back(*section);
  return {};
}

std::expected<void, Error> FileSink::add_metadata(std::vector<std::uint8_t> frame) {
  auto section = append(frame);
  if (!section) return std::unexpected(section.error());
  layout_.metadata = *section;
  return {};
}

std::expected<std::uint64_t, Error> FileSink::finish(const std::vector<InstanceEntry>& instances) {
  if (layout_.stacks.size() != stack_count_) internal_error("an archive finished without all its stacks");
  const std::vector<std::uint8_t> table = write_instances(instances);
  if (table.size() != layout_.instances.length) internal_error("the instance table is not the length reserved");
  const std::vector<std::uint8_t> head = write_head(static_cast<std::uint32_t>(instances.size()), layout_, table);
  for (const auto& [offset, bytes] : {std::pair{std::uint64_t{0}, std::span(head)},
                                      std::pair{layout_.instances.offset, std::span(table)}})
    if (auto written = write_at(file_, offset, bytes, target_); !written) return std::unexpected(written.error());
  if (::fsync(file_.get()) != 0) return io_error(target_);
  if (const int failure = file_.close(); failure != 0) return io_error(target_, failure);
  if (auto refused = refuse_existing(target_, replace_); !refused) return std::unexpected(refused.error());
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return io_error(target_);
  temporary_.clear();
  return end_;
}

}  // namespace qelvo::archive

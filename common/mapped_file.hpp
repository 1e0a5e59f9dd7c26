#pragma once
// A file mapped read-only into memory, whose pages can be dropped once they have been read: an
// archive is restored in place, and memory holds only the part being restored.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace qelvo {

class MappedFile {
 public:
  // The file at `path`, or the errno value of the failure.
  [[nodiscard]] static std::expected<MappedFile, int> open(const std::string& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  // Drops the pages that lie wholly within [offset, offset + length) from memory; touched again,
  // they are read from the file again.
  void forget(std::uint64_t offset, std::uint64_t length) const;

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace qelvo

#pragma once
// Every binary format of the system is little endian with fixed-width fields. Formats are read
// through `ByteReader`, which checks every field against the end of its bytes, and written through
// `ByteWriter`; each layout is one pair of functions over the two, reading and writing the fields
// in the same order. `load_le` and `store_le` are the primitives beneath them: no pointer casts,
// no alignment assumptions.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qelvo {

// A fixed-width integer field (flags are bytes, never `bool`).
template <typename T>
concept IntegerField = std::integral<T> && !std::same_as<T, bool>;

template <std::integral T>
[[nodiscard]] T load_le(const std::uint8_t* p) {
  using U = std::make_unsigned_t<T>;
  U v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
  return static_cast<T>(v);
}

template <std::integral T>
void store_le(std::vector<std::uint8_t>& out, T value) {
  using U = std::make_unsigned_t<T>;
  const U v = static_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads fields front to back. A read that does not fit in the bytes left fails (false or nothing)
// and leaves the position where it was, so that the caller reports its format's own error.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  template <IntegerField T>
  [[nodiscard]] bool read(T& value) {
    if (remaining() < sizeof(T)) return false;
    value = load_le<T>(bytes_.data() + position_);
    position_ += sizeof(T);
    return true;
  }
  // A fixed number of raw bytes (an identifier, a digest), copied.
  template <std::size_t N>
  [[nodiscard]] bool read(std::array<std::uint8_t, N>& value) {
    const auto bytes = take(N);
    if (bytes) std::copy(bytes->begin(), bytes->end(), value.begin());
    return bytes.has_value();
  }
  // The next `count` bytes, in place.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> take(std::uint64_t count) {
    if (count > remaining()) return std::nullopt;
    const auto bytes = bytes_.subspan(position_, static_cast<std::size_t>(count));
    position_ += bytes.size();
    return bytes;
  }
  [[nodiscard]] bool skip(std::uint64_t count) { return take(count).has_value(); }

  [[nodiscard]] std::size_t position() const { return position_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - position_; }
  // The bytes read so far, from the first.
  [[nodiscard]] std::span<const std::uint8_t> consumed() const { return bytes_.first(position_); }
  // The bytes not read yet.
  [[nodiscard]] std::span<const std::uint8_t> rest() const { return bytes_.subspan(position_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// Appends fields to a byte vector, front to back.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out), start_(out.size()) {}

  template <IntegerField T>
  void write(T value) {
    store_le<T>(out_, value);
  }
  void write(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void write(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

  // The bytes written through this writer so far.
  [[nodiscard]] std::span<const std::uint8_t> written() const { return std::span(out_).subspan(start_); }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t start_;
};

}  // namespace qelvo

#pragma once
// A block in a piece: a u32 length, then that many bytes. Every byte string the transcoder keeps
// (marker segments, control bytes, padding, the offset table) is one.
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"

namespace qelvo::transcode {

inline void write_block(ByteWriter& out, std::span<const std::uint8_t> bytes) {
  out.write(static_cast<std::uint32_t>(bytes.size()));
  out.write(bytes);
}

// The next block, in place; nothing when it does not fit.
[[nodiscard]] inline std::optional<std::span<const std::uint8_t>> read_block(ByteReader& in) {
  std::uint32_t length = 0;
  if (!in.read(length)) return std::nullopt;
  return in.take(length);
}

}  // namespace qelvo::transcode

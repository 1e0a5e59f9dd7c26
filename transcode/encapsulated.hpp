#pragma once
// The items of an encapsulated pixel data value (little endian): the offset table, the fragments
// and the sequence delimiter, and which fragments make up each frame.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "transcode/error.hpp"

namespace qelvo::transcode {

struct Items {
  std::span<const std::uint8_t> offset_table;           // the first item's value
  std::vector<std::span<const std::uint8_t>> fragments; // the other items' values
  std::uint32_t delimiter_length = 0;                   // the delimiter's length field, kept as it is
};

// The items of a value that runs from the first item's tag to just past the delimiter.
[[nodiscard]] std::expected<Items, ErrorKind> read_items(std::span<const std::uint8_t> value);
// The value made of an offset table, fragments of these lengths filled from `data` in order, and a
// delimiter.
[[nodiscard]] std::vector<std::uint8_t> write_items(std::span<const std::uint8_t> offset_table,
                                                    std::span<const std::uint32_t> lengths,
                                                    std::span<const std::uint8_t> data, std::uint32_t delimiter_length);

// For each frame, the index of its first fragment, then the fragment count: every fragment one
// frame, a single frame of every fragment, or frames where a full offset table says they start.
[[nodiscard]] std::expected<std::vector<std::size_t>, ErrorKind> frame_starts(std::span<const std::uint8_t> offset_table,
                                                                              std::span<const std::uint32_t> lengths,
                                                                              std::uint32_t frames);

}  // namespace qelvo::transcode

#pragma once
// The mapping between sample values and the dense codes 0..max_code that the tile coder sees.
// When a volume uses a sparse subset of its value range, the used values are numbered densely and
// their list travels in the container as a range-coded presence bitmap (the packing stream).
#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codec/error.hpp"

namespace qelvo::codec {

struct ValueMapping {
  // When present: offsets (value - base) of every value that occurs, strictly increasing, first 0.
  std::optional<std::vector<std::int32_t>> table;
  std::int32_t base = 0;      // smallest sample value
  std::int32_t max_code = 0;  // largest code

  std::int32_t value_of(std::int32_t code) const { return base + (table ? (*table)[code] : code); }
};

// The encoder's side of a mapping: the code of every value.
struct ValueCoding {
  ValueMapping mapping;
  std::vector<std::int32_t> code_of_offset;  // with a table: the code of each offset (value - base)

  std::int32_t code_of(std::int32_t value) const {
    const std::int32_t offset = value - mapping.base;
    return mapping.table ? code_of_offset[static_cast<std::size_t>(offset)] : offset;
  }
};

// Chooses the mapping from the values that occur: present[v - lowest] is 1 for each value v that
// does, 0 for the others.
ValueCoding choose_coding(std::int32_t lowest, const std::vector<std::uint8_t>& present, bool packing);

// Chooses the mapping for samples (at least one, all within 16 bits) of any integer type; one
// pass for the range, one for the values that occur.
template <typename T>
ValueCoding choose_coding(std::span<const T> samples, bool packing) {
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  const std::int32_t lowest = *low;
  std::vector<std::uint8_t> present(static_cast<std::size_t>(std::int32_t{*high} - lowest) + 1, 0);
  for (const T v : samples) present[static_cast<std::size_t>(std::int32_t{v} - lowest)] = 1;
  return choose_coding(lowest, present, packing);
}

// The packing stream of a table (17-bit span, then one context-coded presence bit per offset).
std::vector<std::uint8_t> write_packing_stream(const std::vector<std::int32_t>& table);

// Rebuilds the mapping from a container's packing stream (empty: no table), base and max_code.
[[nodiscard]] std::expected<ValueMapping, Error> read_mapping(std::span<const std::uint8_t> packing_stream,
                                                              std::int32_t base, std::int32_t max_code);

}  // namespace qelvo::codec

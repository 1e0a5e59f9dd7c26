/*
 * Validates integer volumes and fingerprints their samples in one byte form: the low 16 bits of
 * each value, least significant byte first. Both create functions run check_format first and
 * check_values last, so count() is only used once the dimensions have passed. sha256 and
 * crc_of_samples walk the samples kChunk at a time through a stack buffer, with with_elements
 * choosing the element type at run time.
 */
#include "codec/volume.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include "common/checked_product.hpp"
#include "common/internal_error.hpp"

namespace qelvo::codec {
namespace {

// Fingerprints convert samples to their 16-bit form in chunks, so scratch memory stays bounded;
// a whole-volume digest polls for cancellation once per chunk.
constexpr std::size_t kChunk = 4096;
using Chunk = std::array<std::uint8_t, 2 * kChunk>;

template <typename T>
void to_sample_form(const T* values, std::size_t count, std::uint8_t* out) {
  // Widening to int32 first sign-extends signed types, so the two bytes hold the two's-complement
  // value: int16 -2 becomes 0xFFFFFFFE and stores FE FF, while uint8 200 stores C8 00.
  for (std::size_t i = 0; i < count; ++i) {
    const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(values[i]));
    out[2 * i] = static_cast<std::uint8_t>(v);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

// The values of `codes` under `value_of` in the 16-bit sample form.
template <typename ValueOf>
void sample_form_of(std::span<const std::int32_t> codes, const ValueOf& value_of, std::uint8_t* out) {
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto v = static_cast<std::uint32_t>(value_of(codes[i]));
    out[2 * i] = static_cast<std::uint8_t>(v);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

// Elements that are already in the 16-bit sample form in memory.
template <typename T>
constexpr bool kInSampleForm = sizeof(T) == 2 && std::endian::native == std::endian::little;

std::expected<void, Error> check_format(std::uint64_t slices, std::uint64_t rows, std::uint64_t columns,
                                        std::uint8_t bits) {
  // Bits outside 1 to kMaxBits are rejected here, which also keeps the shifts in sample_range
  // within range.
  if (slices == 0 || rows == 0 || columns == 0) return std::unexpected(Error::invalid_volume("empty dimension"));
  if (bits < 1 || bits > kMaxBits)
    return std::unexpected(Error::invalid_volume(std::to_string(bits) + " bits per sample; 1 to " +
                                                 std::to_string(kMaxBits) + " are supported"));
  return {};
}

std::expected<void, Error> check_values(const VolumeView& view) {
  const SampleRange range = sample_range(view.bits, view.is_signed);
  return with_elements(view.type, view.samples, [&](const auto* samples) -> std::expected<void, Error> {
    const auto end = samples + view.count();
    // find_if stops at the first out-of-range value, and that value is the one the error names.
    const auto bad = std::find_if(samples, end, [&](auto v) { return v < range.lo || v > range.hi; });
    if (bad == end) return {};
    return std::unexpected(Error::invalid_volume("value " + std::to_string(*bad) + " outside [" +
                                                 std::to_string(range.lo) + ", " + std::to_string(range.hi) + "]"));
  });
}

}  // namespace

SampleRange sample_range(std::uint8_t bits, bool is_signed) {
  // Signed formats give one bit to the sign: bits = 12 gives [-2048, 2047] when signed and [0,
  // 4095] when unsigned.
  if (is_signed) return {-(std::int64_t{1} << (bits - 1)), (std::int64_t{1} << (bits - 1)) - 1};
  return {0, (std::int64_t{1} << bits) - 1};
}

std::size_t element_size(SampleType type) {
  // The null pointer is never dereferenced; with_elements only maps type to its element type,
  // whose size runs from 1 for U8 to 4 for I32.
  return with_elements(type, static_cast<const void*>(nullptr), [](const auto* p) { return sizeof *p; });
}

SampleType narrowest_type(std::uint8_t bits, bool is_signed) {
  if (bits > 8) return is_signed ? SampleType::I16 : SampleType::U16;
  return is_signed ? SampleType::I8 : SampleType::U8;
}

std::expected<VolumeView, Error> VolumeView::create(const void* samples, SampleType type, std::uint64_t slices,
                                                    std::uint64_t rows, std::uint64_t columns, std::uint8_t bits,
                                                    bool is_signed) {
  if (auto checked = check_format(slices, rows, columns, bits); !checked) return std::unexpected(checked.error());
  // This runs before the view is built because count() multiplies without checking; an overflow is
  // treated as an internal error, not an invalid volume.
  if (!checked_product({slices, rows, columns})) internal_error("the caller's samples cannot be counted");
  const VolumeView view{samples, type, slices, rows, columns, is_signed, bits};
  if (auto checked = check_values(view); !checked) return std::unexpected(checked.error());
  return view;
}

std::expected<Digest, Error> VolumeView::sha256(const CancelFlag* cancel) const {
  Sha256 hash;
  Chunk scratch;
  const std::uint64_t total = count();
  // The lambda returns false only when cancellation is seen, polled before each chunk; total =
  // 10000 is hashed as chunks of 4096, 4096 and 1808 samples.
  const bool done = with_elements(type, samples, [&]<typename T>(const T* values) {
    for (std::uint64_t start = 0; start < total; start += kChunk) {
      if (raised(cancel)) return false;
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - start));
      if constexpr (kInSampleForm<T>) {
        // 16-bit elements on a little-endian machine already sit in memory in the sample form, so
        // they are hashed in place without the scratch copy.
        hash.update({reinterpret_cast<const std::uint8_t*>(values + start), 2 * length});
      } else {
        to_sample_form(values + start, length, scratch.data());
        hash.update({scratch.data(), 2 * length});
      }
    }
    return true;
  });
  if (!done) return std::unexpected(Error::cancelled());
  return hash.finish();
}

std::expected<Volume, Error> Volume::create(std::uint64_t slices, std::uint64_t rows, std::uint64_t columns,
                                            std::uint8_t bits, bool is_signed, std::vector<std::int32_t> samples) {
  if (auto checked = check_format(slices, rows, columns, bits); !checked) return std::unexpected(checked.error());
  const auto count = checked_product({slices, rows, columns});
  // A count that overflows 64 bits fails the same way as one that differs from samples.size().
  if (!count || *count != samples.size())
    return std::unexpected(Error::invalid_volume(
        std::to_string(samples.size()) + " samples for " + std::to_string(slices) + "\u00d7" +
        std::to_string(rows) + "\u00d7" + std::to_string(columns)));
  Volume volume{std::move(samples), slices, rows, columns, is_signed, bits};
  // The check runs through volume.view() after the move, so it reads the vector the Volume now
  // owns.
  if (auto checked = check_values(volume.view()); !checked) return std::unexpected(checked.error());
  return volume;
}

std::uint32_t crc_of_samples(std::span<const std::int32_t> codes, const ValueMapping& mapping, std::uint32_t crc) {
  Chunk scratch;
  for (std::size_t start = 0; start < codes.size(); start += kChunk) {
    const auto chunk = codes.subspan(start, std::min(kChunk, codes.size() - start));
    if (mapping.table) {
      const std::vector<std::int32_t>& table = *mapping.table;
      for (const std::int32_t c : chunk)
        if (c < 0 || static_cast<std::size_t>(c) >= table.size()) internal_error("code outside the packing table");
      sample_form_of(chunk, [&](std::int32_t c) { return mapping.base + table[static_cast<std::size_t>(c)]; },
                     scratch.data());
    } else {
      // Without a table a value is base + code: one straight loop the compiler vectorises.
      sample_form_of(chunk, [&](std::int32_t c) { return mapping.base + c; }, scratch.data());
    }
    // Each chunk's result is fed into the next call, which yields the CRC of all samples as one
    // sequence; an empty span returns crc unchanged.
    crc = crc32c({scratch.data(), 2 * chunk.size()}, crc);
  }
  return crc;
}

}  // namespace qelvo::codec

#pragma once
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "codec/error.hpp"
#include "codec/packing.hpp"
#include "common/cancel.hpp"
#include "common/checksum.hpp"

namespace qelvo::codec {

inline constexpr std::uint8_t kMaxBits = 16;

// The inclusive range of sample values a format allows.
struct SampleRange {
  std::int64_t lo;
  std::int64_t hi;
};
SampleRange sample_range(std::uint8_t bits, bool is_signed);

// The element types a volume's samples may be held in: NumPy's four integer types, and the
// 32-bit form of `Volume`.
enum class SampleType : std::uint8_t { U8, I8, U16, I16, I32 };
std::size_t element_size(SampleType type);
// The narrowest element type that holds every value of a format: 8 bits up to 8, else 16.
SampleType narrowest_type(std::uint8_t bits, bool is_signed);

// Calls f with `samples` as a pointer to the element type (std::uint8_t* ... std::int32_t*),
// const when `samples` is.
template <typename Void, typename F>
decltype(auto) with_elements(SampleType type, Void* samples, F&& f) {
  constexpr bool kConst = std::is_const_v<Void>;
  auto as = [&]<typename T>(T*) { return static_cast<std::conditional_t<kConst, const T*, T*>>(samples); };
  switch (type) {
    case SampleType::U8: return f(as(static_cast<std::uint8_t*>(nullptr)));
    case SampleType::I8: return f(as(static_cast<std::int8_t*>(nullptr)));
    case SampleType::U16: return f(as(static_cast<std::uint16_t*>(nullptr)));
    case SampleType::I16: return f(as(static_cast<std::int16_t*>(nullptr)));
    case SampleType::I32: break;
  }
  return f(as(static_cast<std::int32_t*>(nullptr)));
}

// A volume whose samples the caller holds, slice-major, in any of the element types; not owned.
// Built only through `create` (or `Volume::view`), which checks what `Volume::create` checks.
struct VolumeView {
  const void* samples = nullptr;
  SampleType type = SampleType::I32;
  std::uint64_t slices = 0;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  bool is_signed = false;
  std::uint8_t bits = 0;

  // `samples` holds slices x rows x columns elements of `type`.
  [[nodiscard]] static std::expected<VolumeView, Error> create(const void* samples, SampleType type,
                                                               std::uint64_t slices, std::uint64_t rows,
                                                               std::uint64_t columns, std::uint8_t bits,
                                                               bool is_signed);

  std::uint64_t count() const { return slices * rows * columns; }
  // SHA-256 of the samples in the 16-bit sample form (low 16 bits, least significant byte first);
  // `Error::cancelled` once `cancel` is raised.
  [[nodiscard]] std::expected<Digest, Error> sha256(const CancelFlag* cancel = nullptr) const;
};

// Integer samples, slice-major: (z, y, x) is at (z * rows + y) * columns + x.
// Built only through `create`, which establishes every invariant the codec relies on.
struct Volume {
  std::vector<std::int32_t> samples;
  std::uint64_t slices = 0;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  bool is_signed = false;
  std::uint8_t bits = 0;

  [[nodiscard]] static std::expected<Volume, Error> create(std::uint64_t slices, std::uint64_t rows,
                                                           std::uint64_t columns, std::uint8_t bits, bool is_signed,
                                                           std::vector<std::int32_t> samples);

  VolumeView view() const { return {samples.data(), SampleType::I32, slices, rows, columns, is_signed, bits}; }
  [[nodiscard]] Digest sha256() const { return *view().sha256(); }
};

// CRC-32C of the values that `codes` stand for under `mapping`, each in the 16-bit sample form,
// continuing from `crc` (the CRC of the samples before them).
std::uint32_t crc_of_samples(std::span<const std::int32_t> codes, const ValueMapping& mapping, std::uint32_t crc = 0);

}  // namespace qelvo::codec

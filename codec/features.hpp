#pragma once
// One row of neighbour features in the form that the vector feature kernels take (the rules are
// in context.cpp, which also holds the portable form). This header includes nothing but integer
// types, so that the kernels, each compiled alone for its instruction set, instantiate no inline
// function that other code could end up linking against.
#include <cstddef>
#include <cstdint>

namespace qelvo::codec {

struct FeatureRow {
  const std::int32_t* const* sources;  // per neighbour feature: its plane row, moved to the neighbour's column
  std::size_t neighbours;              // 11 (2-D) or 29 (3-D); the scale feature follows them
  const std::uint16_t* base;           // per column; codes fit 16 bits
  const std::uint16_t* recip_high;     // recip >> 16, at most 16
  const std::uint16_t* recip_low;      // recip & 0xFFFF
  const std::int8_t* scale_feature;    // per column
  std::size_t columns;
  std::size_t stride;                  // bytes per sample record: 16 or 32
  std::uint8_t* records;
};

// One row's base, scale, recip and run value with their narrow forms (the rules are in
// context.cpp), in the form that the vector kernels take.
struct StatisticsRow {
  const std::int32_t* above;       // the current plane's row y - 1, column 0
  const std::int32_t* above2;      // its row y - 2
  const std::int32_t* here_prev;   // the previous plane's row y; null in 2-D
  const std::int32_t* above_prev;  // its row y - 1; null in 2-D
  std::size_t columns;
  std::int32_t *base, *scale, *recip, *run_value;
  std::uint16_t *base16, *recip_high, *recip_low;
};

// Whether this build compiled the AVX2 and the AVX-512 (F, BW) feature kernels (false off x86-64).
bool avx2_features_built();
bool avx512_features_built();

// Writes the whole records (all features, the scale feature and the zero padding) of the row in
// blocks of 16 (stride 32) or 32 (stride 16) columns and returns the columns written: all of
// them, or none in a row shorter than one block. Call only where the processor has AVX2.
std::size_t avx2_features(const FeatureRow& row);

// The same in blocks of 32 (stride 32) or 64 (stride 16) columns. Call only where the processor
// and the operating system allow AVX-512 F and BW.
std::size_t avx512_features(const FeatureRow& row);

// Fills the statistics of the row in blocks of 8 columns and returns the columns filled: all of
// them, or none in a row shorter than one block. Call only where the processor has AVX2.
std::size_t avx2_statistics(const StatisticsRow& row);

}  // namespace qelvo::codec

#pragma once
// The encoder's head for the samples of one row that are not run hits, in the form that the
// vector kernel takes (the rules are head() in context.hpp and ResidualContext in residual.hpp;
// the portable form is in row_encoder.cpp). This header includes nothing but integer types, so
// that the kernel, compiled alone for its instruction set, instantiates no inline function that
// other code could end up linking against.
#include <cstddef>
#include <cstdint>

namespace qelvo::codec {

// What the coder needs of one sample that is not a run hit: its token, the model it goes to and
// the raw bits around it. 8 bytes, so a vector of 64-bit lanes writes 8 at once.
struct ResidualCode {
  std::uint32_t magnitude;   // |code - rounded prediction|
  std::uint8_t token_model;  // 0..19
  std::uint8_t token;        // 0..15
  std::uint8_t low_bits;     // 0..14
  std::uint8_t sign;         // the sign context (0..67), bit 7 set when the residual is negative
};
inline constexpr std::uint8_t kNegative = 0x80;

// The samples of a row that are not run hits, in column order: per sample its code, the codes
// one, two and three columns west of it, its base, scale and recip, and 6 network outputs.
struct HeadRow {
  std::size_t count;
  const std::int32_t *code, *west, *west2, *west3, *base, *scale, *recip;
  const std::int32_t* outputs;  // 6 per sample
  unsigned head_shift;          // 1..30
  std::int32_t max_code;        // 0..2^31 - 1
  ResidualCode* residuals;      // count records
};

// Whether this build compiled the AVX-512 head kernel (false off x86-64).
bool avx512_head_built();

// Writes the residual codes of the row in blocks of 8 samples and returns the samples written:
// all of them, or none in a row of fewer than 8 or where max_code is above 65535. Call only where the processor and the operating
// system allow AVX-512 F and BW.
std::size_t avx512_head(const HeadRow& row);

}  // namespace qelvo::codec

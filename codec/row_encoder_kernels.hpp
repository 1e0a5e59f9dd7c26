#pragma once
// The encoder's row work in the form that its vector kernels take (the portable forms, and the
// rules, are in row_encoder.cpp, context.hpp and residual.hpp): the run tests of a row, which
// gather the samples that are not run hits, and the head with the residual context for those
// samples. This header includes nothing but integer types, so that the kernels, compiled alone
// for their instruction set, instantiate no inline function that other code could end up
// linking against.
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

// Run test results of a column.
inline constexpr std::uint8_t kRunCandidate = 1;  // a run bit is coded
inline constexpr std::uint8_t kRunHit = 2;        // it says the sample equals its west neighbour

// The samples of a row that are not run hits, in column order: per sample its column, its code,
// the codes one, two and three columns west of it, its base, scale and recip. Every array has
// room for the row's columns + 16 values (a vector kernel stores whole vectors).
struct Misses {
  std::int32_t *column, *code, *west, *west2, *west3, *base, *scale, *recip;
};

struct RunTests {
  const std::int32_t* row;  // the row's codes in their plane, readable from column -3
  const std::int32_t *run_value, *base, *scale, *recip;  // per column
  std::size_t columns;
  bool is_3d;
  std::uint8_t* tests;  // per column: kRunCandidate, kRunHit; room for columns + 16
  Misses misses;
};

// Whether this build compiled the AVX-512 kernels (false off x86-64). Call them only where the
// processor and the operating system allow AVX-512 F and BW.
bool avx512_row_kernels_built();

// Writes every column's run tests and gathers the samples that are not run hits; returns their
// number.
std::size_t avx512_run_tests(const RunTests& row);

// Per sample that is not a run hit (see Misses), and its 6 network outputs.
struct HeadRow {
  std::size_t count;
  const std::int32_t *code, *west, *west2, *west3, *base, *scale, *recip;
  const std::int32_t* outputs;  // 6 per sample
  unsigned head_shift;          // 1..30
  std::int32_t max_code;        // 0..2^31 - 1
  ResidualCode* residuals;      // count records
};

// Writes the residual codes of the row in blocks of 8 samples and returns the samples written:
// all of them, or none in a row of fewer than 8 or where max_code is above 65535.
std::size_t avx512_head(const HeadRow& row);

}  // namespace qelvo::codec

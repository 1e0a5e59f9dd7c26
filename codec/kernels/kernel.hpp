#pragma once
// The codec's row kernels: the row work of the tile coder in the form that its instruction-set
// forms take, and the one table of them that runs, chosen once per process. Four jobs, each a
// whole row at a time: a row's statistics, a row's feature records, the encoder's run tests and
// the encoder's residual codes. The portable forms (scalar.cpp) call the rules of rules.hpp; the
// vector forms (avx2.cpp, avx512.cpp) are tested against them and give the same bytes.
//
// This header includes nothing but integer types, so that the vector forms, each compiled alone
// for its instruction set, instantiate no inline function that other code could end up linking
// against.
#include <cstddef>
#include <cstdint>

namespace qelvo::codec {

// One row's statistics: base, scale, recip and run value per column, with the narrow forms of
// the feature kernels (base16 = base, codes fit 16 bits; recip >> 16 and recip & 0xFFFF) and
// the scale feature, which depends on the scale alone.
struct StatisticsRow {
  const std::int32_t* above;       // the current plane's row y - 1, column 0
  const std::int32_t* above2;      // its row y - 2
  const std::int32_t* here_prev;   // the previous plane's row y; null in 2-D
  const std::int32_t* above_prev;  // its row y - 1; null in 2-D
  std::size_t columns;
  std::int32_t *base, *scale, *recip, *run_value;
  std::uint16_t *base16, *recip_high, *recip_low;
  std::int8_t* scale_feature;
};

// One row's feature records, for `columns` consecutive columns.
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
  std::int8_t* scratch;                // room for `columns` bytes: the portable form's row of one feature
};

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

// Per sample that is not a run hit (see Misses), and its 6 network outputs.
struct HeadRow {
  std::size_t count;
  const std::int32_t *code, *west, *west2, *west3, *base, *scale, *recip;
  const std::int32_t* outputs;  // 6 per sample
  unsigned head_shift;          // 1..30
  std::int32_t max_code;        // 0..2^31 - 1
  ResidualCode* residuals;      // count records
};

// One form of each job, all of one instruction set (or the portable forms).
struct CodecKernels {
  const char* name;
  // Fills the statistics of every column of the row.
  void (*statistics)(const StatisticsRow& row);
  // Writes every record's features and its scale feature; the bytes beyond them are zero or left
  // as they are (zero: the caller keeps them so).
  void (*features)(const FeatureRow& row);
  // Writes every column's run tests, gathers the samples that are not run hits and returns
  // their number.
  std::size_t (*run_tests)(const RunTests& row);
  // Writes the residual code of every sample of the row.
  void (*residual_codes)(const HeadRow& row);

  bool operator==(const CodecKernels&) const = default;
};

// The portable forms, and the tables of each instruction set that runs here, portable first.
// QELVO_KERNEL names the network's kernel; it chooses the codec's table of the same instruction
// set too ("scalar": the portable forms), where that runs; otherwise the widest table runs.
const CodecKernels& portable_kernels();
const CodecKernels& codec_kernels();  // the table that runs: codec_kernels_for(QELVO_KERNEL), once per process
// The table for a network kernel's name ("scalar", "avx2", "avx512-vnni"; null for none).
const CodecKernels& codec_kernels_for(const char* kernel_name);
// Every table this build and processor can run, portable first; at most 3.
std::size_t runnable_codec_kernels(const CodecKernels* (&tables)[3]);

// The portable forms (scalar.cpp).
void scalar_statistics(const StatisticsRow& row);
void scalar_features(const FeatureRow& row);
std::size_t scalar_run_tests(const RunTests& row);
void scalar_residual_codes(const HeadRow& row);

// Whether this build compiled the AVX2 and the AVX-512 (F, BW) forms (false off x86-64). Call
// them only where the processor and the operating system allow those instruction sets; where a
// row is shorter than one of their blocks they hand it to the next narrower form.
bool avx2_kernels_built();
bool avx512_kernels_built();
void avx2_statistics(const StatisticsRow& row);
void avx2_features(const FeatureRow& row);
std::size_t avx2_run_tests(const RunTests& row);
void avx2_residual_codes(const HeadRow& row);
void avx512_statistics(const StatisticsRow& row);
void avx512_features(const FeatureRow& row);
std::size_t avx512_run_tests(const RunTests& row);
void avx512_residual_codes(const HeadRow& row);

}  // namespace qelvo::codec

#pragma once
// The vector forms' feature arithmetic, written once: avx2.cpp and avx512.cpp instantiate it with
// their own operations on 16-bit lanes (`Ops`, defined in each of them in an anonymous namespace,
// so that every instantiation stays inside its translation unit and its instruction set). Each
// includes this after its intrinsics; nothing else does. Everything here is forced inline, as
// it runs per feature and block.
//
// All of it is exact in 16-bit lanes: codes and bases fit 16 bits, so |d| is the sum of the two
// saturating differences. a = (|d| x recip) >> 16 is |d| x (recip >> 16) plus the high half of
// |d| x (recip & 0xFFFF); compand saturates at 127 from a = 2176, so where recip >> 16 (at most
// 16) is not 0 the magnitude is first limited to 2176, which keeps both products and their
// saturating sum within 16 bits and changes no saturated feature; a is then limited to 2176 as
// well, so companding runs in signed 16-bit lanes.
//
// What Ops provides, for W = Ops::kColumns columns at a time:
//   Lanes: W 16-bit lanes; Bytes: W feature bytes; Rows: the registers the records are
//     transposed in (16 x 16 bytes per 128-bit lane);
//   load(p): W 16-bit values; codes(p): W codes (32-bit values below 2^16) as 16-bit lanes;
//     set1(v); the 16-bit lane operations add, sub, min (signed), min_epu16, subs_epu16,
//     adds_epu16, mullo, mulhi_epu16 and srai<n>;
//   ones_where_zero(v, other): 0xFFFF in the lanes where v is 0, other's lanes elsewhere;
//   negated_where_zero(v, test): -v in the lanes where test is 0, v elsewhere;
//   bytes(v): the lanes as saturated signed bytes, in order; load_bytes(p), zero_bytes();
//   unpack<B, High>(a, b): the interleaving of the low (or high) B-bit elements of each 128-bit
//     lane (B = 8, 16, 32, 64).
#include <cstddef>
#include <cstdint>

#include "codec/kernels/kernel.hpp"

namespace qelvo::codec::feature_lanes {

inline constexpr std::int16_t kSaturated = 2176;  // compand(a) = 127 from here on

// The rows to transpose in bit-reversed order: see transpose.
inline constexpr int kBitReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// The per-column values of W consecutive columns.
template <typename Ops>
struct Columns {
  typename Ops::Lanes base, high, low, limit;

  Columns(const FeatureRow& row, std::size_t x)
      : base(Ops::load(row.base + x)), high(Ops::load(row.recip_high + x)), low(Ops::load(row.recip_low + x)),
        limit(Ops::ones_where_zero(high, Ops::set1(kSaturated))) {}
};

// Identity up to 32, slope 1/4 up to 160, slope 1/32 above; a <= 2176 keeps the last at most 127.
template <typename Ops>
[[gnu::always_inline]] inline typename Ops::Lanes compand(typename Ops::Lanes a) {
  const auto quarter = Ops::add(Ops::set1(32), Ops::template srai<2>(Ops::sub(a, Ops::set1(32))));
  const auto slope = Ops::add(Ops::set1(64), Ops::template srai<5>(Ops::sub(a, Ops::set1(160))));
  return Ops::min(a, Ops::min(quarter, slope));
}

// The W feature bytes of one neighbour for columns x..x+W-1, its codes from `source` on.
template <typename Ops>
[[gnu::always_inline]] inline typename Ops::Bytes neighbour_bytes(const std::int32_t* source, const Columns<Ops>& c) {
  const auto v = Ops::codes(source);
  const auto above = Ops::subs_epu16(v, c.base), below = Ops::subs_epu16(c.base, v);
  const auto magnitude = Ops::min_epu16(Ops::add(above, below), c.limit);  // one of the two is 0
  const auto a = Ops::adds_epu16(Ops::mullo(magnitude, c.high), Ops::mulhi_epu16(magnitude, c.low));
  const auto companded = compand<Ops>(Ops::min_epu16(a, Ops::set1(kSaturated)));
  // Negated where v < base; where v = base the companded value is 0 already.
  return Ops::bytes(Ops::negated_where_zero(companded, above));
}

// Feature f of columns x..x+W-1: a neighbour, the scale feature or the zero padding.
template <typename Ops>
[[gnu::always_inline]] inline typename Ops::Bytes feature_bytes(const FeatureRow& row, std::size_t f, std::size_t x, const Columns<Ops>& c) {
  if (f < row.neighbours) return neighbour_bytes<Ops>(row.sources[f] + x, c);
  if (f == row.neighbours) return Ops::load_bytes(row.scale_feature + x);
  return Ops::zero_bytes();
}

// One step of transpose: the B-bit elements of rows i and i + 8 interleaved.
template <typename Ops, int B>
[[gnu::always_inline]] inline void interleave(typename Ops::Rows (&t)[16]) {
  typename Ops::Rows next[16];
  for (int i = 0; i < 8; ++i) {
    next[2 * i] = Ops::template unpack<B, false>(t[i], t[i + 8]);
    next[2 * i + 1] = Ops::template unpack<B, true>(t[i], t[i + 8]);
  }
  for (int i = 0; i < 16; ++i) t[i] = next[i];
}

// Transposes the 16 x 16 bytes of each 128-bit lane. Slot i must hold row kBitReversed[i]; then
// result j holds byte j of every row, in row order.
template <typename Ops>
[[gnu::always_inline]] inline void transpose(typename Ops::Rows (&t)[16]) {
  interleave<Ops, 8>(t);
  interleave<Ops, 16>(t);
  interleave<Ops, 32>(t);
  interleave<Ops, 64>(t);
}

}  // namespace qelvo::codec::feature_lanes

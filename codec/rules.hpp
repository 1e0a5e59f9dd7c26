#pragma once
// The coder's per-sample rules, each defined once, in scalar form: what a sample's neighbours
// make of its statistics and features, whether a run bit is coded for it, what the head predicts
// and where its residual goes. Every path calls these (the decoder's walk, the encoder's rows,
// the portable kernels) or, being a vector form of one (codec/kernels/), is tested against them.
// Everything is integer arithmetic that the decoder reproduces exactly; inline, since each runs
// per sample.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>

#include "codec/kernels/kernel.hpp"
#include "common/internal_error.hpp"

namespace qelvo::codec {

inline constexpr std::int32_t kEighthBits[8] = {0, 1, 3, 4, 5, 6, 6, 7};
inline constexpr std::int32_t kRecipNumerator = std::int32_t{1} << 22;
inline constexpr std::int32_t kLocalLimit = 4096;
inline constexpr unsigned kDirectTokens = 14;  // tokens 0..13 are a magnitude's high part itself
inline constexpr unsigned kFirstLongEscape = 30;  // high parts from here on take token 15
inline constexpr unsigned kMaxLowBits = 14;

inline unsigned floor_log2(std::uint64_t v) { return 63 - static_cast<unsigned>(__builtin_clzll(v)); }

// 8 x log2(s) - 16 in steps of 1/8 bit; -16 for 0.
inline std::int32_t logq(std::uint64_t s) {
  if (s == 0) return -16;
  const unsigned r = floor_log2(s);
  // The three bits after the leading 1: s >> (r - 3), or s << (3 - r) below 8; one rotation is
  // either, without a branch.
  const std::uint64_t q = std::rotr(s, static_cast<int>(r) - 3) & 7;
  return static_cast<std::int32_t>(8 * r) + kEighthBits[q] - 16;
}

// Identity up to 32, slope 1/4 up to 160, slope 1/32 above, saturating at 127.
inline std::int32_t compand(std::int32_t a) {
  const std::int32_t quarter = 32 + ((a - 32) >> 2), thirty_second = 64 + ((a - 160) >> 5);
  const std::int32_t low = a < quarter ? a : quarter, high = thirty_second < 127 ? thirty_second : 127;
  return low < high ? low : high;
}

// What the neighbours above (n, nw, ne, nn) and, in 3-D, in the previous slice (p, pn) make of a
// sample: its base, scale (at least 4), recip = 2^22 / scale and run value (-1 for none).
struct SampleStatistics {
  std::int32_t base, scale, recip, run_value;
};
inline SampleStatistics sample_statistics(bool is_3d, std::int32_t n, std::int32_t nw, std::int32_t ne,
                                          std::int32_t nn, std::int32_t p, std::int32_t pn) {
  std::int32_t activity = std::abs(n - nw) + std::abs(n - ne) + std::abs(nn - n);
  std::int32_t base = n, t = 0, run = (nw == n && ne == n) ? n : -1;
  if (is_3d) {
    base = std::clamp(n + p - pn, std::min(n, p), std::max(n, p));
    activity += std::abs(p - pn) + std::abs(n - pn);
    t = 4 * activity / 5;
    run = (run == n && p == n) ? n : -1;
  } else {
    t = 4 * activity / 3;
  }
  const std::int32_t scale = std::max(t, 2) + 2;
  return {base, scale, kRecipNumerator / scale, run};
}

// The feature of neighbour v of a sample: (|v - base| x recip) >> 16 companded, with the sign of
// v - base. recip comes in its two halves, recip >> 16 (at most 16) and recip & 0xFFFF: with
// |v - base| <= 65535 (codes fit 16 bits) both products fit 32 bits, and
// |d| x (recip >> 16) + ((|d| x (recip & 0xFFFF)) >> 16) is the exact scaled difference.
inline std::int8_t neighbour_feature(std::int32_t v, std::int32_t base, std::uint32_t recip_high,
                                     std::uint32_t recip_low) {
  const std::int32_t d = v - base;
  const auto magnitude = static_cast<std::uint32_t>(d < 0 ? -d : d);
  const std::int32_t c = compand(static_cast<std::int32_t>(magnitude * recip_high + ((magnitude * recip_low) >> 16)));
  return static_cast<std::int8_t>(d < 0 ? -c : (d > 0 ? c : 0));
}

// The last feature of a sample: logq(scale) as a signed byte.
inline std::int8_t scale_feature(std::int32_t scale) {
  return static_cast<std::int8_t>(std::clamp(logq(static_cast<std::uint64_t>(scale)), -127, 127));
}

// Whether a run bit is coded for a sample: its west neighbour equals the run value of its
// neighbours above (and, in 2-D, the neighbour west of that too). The bit then tells whether the
// sample equals its west neighbour.
inline bool codes_run_bit(bool is_3d, std::int32_t west, std::int32_t west2, std::int32_t run_value) {
  return (is_3d || west == west2) && west == run_value;
}

// The run context of a run bit: by model kind and by whether the sample before it was a run hit.
inline unsigned run_context(bool is_3d, bool after_run) { return 2u * is_3d + after_run; }

// (recip x (v - base)) >> 12, clamped to [-4096, 4096]: one of the three values from the row
// being coded that the head weighs. The product needs up to 37 bits (recip <= 2^20,
// |v - base| <= 65535), so it is taken in 64 bits, which costs a scalar multiply no more than 32.
inline std::int64_t local_value(std::int32_t v, std::int32_t base, std::int32_t recip) {
  const std::int64_t l = (std::int64_t{recip} * (std::int64_t{v} - base)) >> 12;
  return std::clamp<std::int64_t>(l, -kLocalLimit, kLocalLimit);
}

// What the head's last output weighs in the scale class: 8 x log2(|l0| + 256) - 64 in steps of
// 1/8 bit.
inline std::int64_t local_weight(std::int64_t l0) {
  const auto magnitude = static_cast<std::uint64_t>(l0 < 0 ? -l0 : l0) + 256;
  const unsigned big_l = floor_log2(magnitude);
  return kEighthBits[(magnitude >> (big_l - 3)) & 7] + 8 * std::int64_t{big_l} - 64;
}

struct HeadResult {
  std::int64_t prediction;   // in 1/16 of a code, within [0, 16 x max_code]
  std::int64_t scale_class;
};

// The prediction and scale class of a sample from its six network outputs o, its base and scale,
// its local values l0..l2 and the model's head shift h. The weighted sum needs 64 bits (outputs
// reach 2^30 and the local values 2^12), and so does scale x m (2^18 x 2^40).
inline HeadResult head(const std::int32_t* o, std::int32_t base, std::int32_t scale, std::int64_t l0, std::int64_t l1,
                       std::int64_t l2, unsigned h, std::int64_t max_code) {
  if (max_code > (std::int64_t{1} << 58)) internal_error("max_code too large for a prediction");
  constexpr std::int64_t kLimit = std::int64_t{1} << 40;
  const std::int64_t m = std::clamp<std::int64_t>(256 * std::int64_t{o[0]} + o[1] * l0 + o[2] * l1 + o[3] * l2, -kLimit, kLimit);
  const std::int64_t rounded = ((std::int64_t{1} << (h + 3)) + std::int64_t{scale} * m) >> (h + 4);
  const std::int64_t prediction = std::clamp<std::int64_t>(16 * std::int64_t{base} + rounded, 0, 16 * max_code);
  const std::int64_t lw = local_weight(l0);
  const std::int64_t scale_class =
      logq(static_cast<std::uint64_t>(scale)) +
      (((std::int64_t{1} << (h - 1)) + 8 * std::int64_t{o[4]} + std::int64_t{o[5]} * lw) >> h);
  return {prediction, scale_class};
}

// Where a prediction and a scale class send a residual.
struct ResidualContext {
  std::int64_t rounded;   // the prediction rounded to a code
  unsigned group;         // where the exact prediction lies relative to it, in quarters
  unsigned low_bits;      // bits of the magnitude sent raw
  unsigned token_model;
  unsigned sign_class;

  ResidualContext(std::int64_t prediction, std::int64_t scale_class) {
    rounded = (prediction + 8) >> 4;
    group = static_cast<unsigned>(((prediction + 8) >> 2) & 3);
    low_bits = static_cast<unsigned>(std::clamp<std::int64_t>((scale_class >> 3) - 1, 0, kMaxLowBits));
    if (low_bits > 0) {
      token_model = 16 + static_cast<unsigned>((scale_class >> 1) & 3);
      sign_class = 16;
    } else {
      token_model = sign_class = static_cast<unsigned>(std::clamp<std::int64_t>((scale_class + 16) >> 1, 0, 15));
    }
  }
  unsigned sign_context() const { return group * 17 + sign_class; }
};

// The token of a magnitude's high part u: u itself below 14, then the two escapes.
inline unsigned token_of(std::uint32_t u) { return u < kDirectTokens ? u : (u < kFirstLongEscape ? 14 : 15); }

// The residual of `code` against the context's prediction, in the form the coder takes.
inline ResidualCode residual_code(const ResidualContext& where, std::int32_t code) {
  const std::int64_t e = code - where.rounded;
  const auto a = static_cast<std::uint32_t>(e < 0 ? -e : e);
  const auto sign = static_cast<std::uint8_t>(where.sign_context() | (e < 0 ? kNegative : 0));
  return {a, static_cast<std::uint8_t>(where.token_model), static_cast<std::uint8_t>(token_of(a >> where.low_bits)),
          static_cast<std::uint8_t>(where.low_bits), sign};
}

}  // namespace qelvo::codec

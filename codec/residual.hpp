#pragma once
// Coding of one sample's residual against its prediction: a token from an adaptive 16-symbol
// model, escape and low bits in bypass, and a context-coded sign. Inline: it runs per sample.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "codec/error.hpp"
#include "codec/model.hpp"
#include "codec/kernels/kernel.hpp"
#include "codec/rules.hpp"
#include "entropy/range_coder.hpp"

namespace qelvo::codec {

inline constexpr unsigned kEscapeBits = 4;      // token 14 carries 14..29 in 4 bits
inline constexpr unsigned kLongEscapeBase = 29; // token 15 carries 29 + v, v >= 1
inline constexpr unsigned kExponentBits = 5;
inline constexpr unsigned kMaxExponent = 20;
inline constexpr std::uint32_t kSymbolScale = 32752;  // every token keeps at least 1/32768

// An adaptive distribution over the 16 tokens.
struct TokenModel {
  std::array<std::uint16_t, kTokens> cdf;  // cdf[i] = P(token < i) in 1/32768; cdf[0] = 0
  std::uint8_t count = 0;                  // updates so far, saturating at 32

  // C[k] = ((cdf[k] x 32752) >> 15) + k, at most 32767 since cdf[k] <= 32768; computed as the
  // equal ((cdf[k] x 65504) >> 16), the high half of a 16-bit product.
  std::uint16_t bound(std::uint32_t k) const {
    return static_cast<std::uint16_t>(((cdf[k] * (2 * kSymbolScale)) >> 16) + k);
  }
  std::array<std::uint16_t, kTokens> bounds() const {
    std::array<std::uint16_t, kTokens> c;
    for (std::uint32_t k = 0; k < kTokens; ++k) c[k] = bound(k);
    return c;
  }

  // Every lane k moves towards 32768 when token < k and towards 0 otherwise; lane 0 holds 0 and
  // stays there. All 16 lanes adapt at once in 16-bit arithmetic: 32768 - cdf[k] and the shifted
  // values fit, and the sums stay within 0..32768.
  void adapt(unsigned token) {
    using Lanes = std::uint16_t __attribute__((vector_size(16)));
    using Masks = std::int16_t __attribute__((vector_size(16)));
    const auto rate = static_cast<std::uint16_t>(5 + (count >= 16) + (count >= 32));
    constexpr auto kOne = static_cast<std::uint16_t>(kPriorOne);
    const auto adapt_half = [&](Lanes lanes, Masks index) {
      const auto above = reinterpret_cast<Lanes>(index > static_cast<std::int16_t>(token));
      const Lanes up = (kOne - lanes) >> rate, down = lanes >> rate;
      return lanes + (up & above) - (down & ~above);
    };
    Lanes low, high;
    std::memcpy(&low, cdf.data(), sizeof low);
    std::memcpy(&high, cdf.data() + 8, sizeof high);
    low = adapt_half(low, Masks{0, 1, 2, 3, 4, 5, 6, 7});
    high = adapt_half(high, Masks{8, 9, 10, 11, 12, 13, 14, 15});
    std::memcpy(cdf.data(), &low, sizeof low);
    std::memcpy(cdf.data() + 8, &high, sizeof high);
    count = static_cast<std::uint8_t>(std::min(count + 1, 32));
  }
};

// The adaptive statistics of one model kind within one tile.
struct CoderState {
  std::array<entropy::BitContext, kSignContexts> sign_contexts;
  std::array<entropy::BitContext, kRunContexts> run_contexts;
  std::array<TokenModel, kTokenModels> token_models;

  explicit CoderState(const Priors& priors);
};

inline void encode_residual(entropy::Encoder& encoder, CoderState& state, const ResidualCode& residual) {
  const unsigned token = residual.token;
  TokenModel& model = state.token_models[residual.token_model];
  encoder.encode_span(model.bound(token), token == kTokens - 1 ? entropy::Encoder::kSpanToTop : model.bound(token + 1));
  model.adapt(token);
  const std::uint32_t u = residual.magnitude >> residual.low_bits;
  if (token == 14) {
    encoder.encode_bypass(u - kDirectTokens, kEscapeBits);
  } else if (token == 15) {
    const std::uint32_t v = u - kLongEscapeBase;
    const unsigned k = 31 - static_cast<unsigned>(__builtin_clz(v));
    encoder.encode_bypass(k, kExponentBits);
    encoder.encode_bypass(v - (1u << k), k);
  }
  if (residual.low_bits > 0)
    encoder.encode_bypass(residual.magnitude & ((1u << residual.low_bits) - 1), residual.low_bits);
  if (residual.magnitude != 0)
    encoder.encode_bit(state.sign_contexts[residual.sign & ~kNegative], (residual.sign & kNegative) != 0);
}

inline void encode_residual(entropy::Encoder& encoder, CoderState& state, const ResidualContext& where,
                            std::int32_t code) {
  encode_residual(encoder, state, residual_code(where, code));
}

// The decoded code, or -1 with `error` set. Always inlined: the decoder runs it per sample.
[[gnu::always_inline]] inline std::int32_t decode_residual(entropy::Decoder& decoder, CoderState& state,
                                                           const ResidualContext& where, std::int32_t max_code,
                                                           Error& error) {
  TokenModel& model = state.token_models[where.token_model];
  const unsigned token = decoder.decode_symbol(model.bounds().data());
  model.adapt(token);
  std::uint64_t high = token;
  if (token == 14) {
    high = kDirectTokens + decoder.decode_bypass(kEscapeBits);
  } else if (token == 15) {
    const std::uint32_t k = decoder.decode_bypass(kExponentBits);
    if (k > kMaxExponent) {
      error = Error::corrupt("residual escape out of range");
      return -1;
    }
    high = kLongEscapeBase + (std::uint64_t{1} << k) + decoder.decode_bypass(k);
  }
  const std::int64_t m =
      static_cast<std::int64_t>((high << where.low_bits) | decoder.decode_bypass(where.low_bits));
  std::int64_t code = where.rounded;
  if (m != 0) code += decoder.decode_bit(state.sign_contexts[where.sign_context()]) ? -m : m;
  if (code < 0 || code > max_code) {
    error = Error::corrupt("decoded sample outside the value range");
    return -1;
  }
  return static_cast<std::int32_t>(code);
}

}  // namespace qelvo::codec

// Range-coder decisions/s, single-threaded: adaptive bits (several contexts, skewed sources),
// chained bits (each context chosen by the bit before, one stream or two interleaved), 16-symbol
// tables with the tile coder's bound formula, and bypass bits. Encoding and decoding
// are timed separately; every decode is checked against what was encoded.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_util.hpp"
#include "entropy/range_coder.hpp"

using qelvo::entropy::BitContext;
using qelvo::entropy::Decoder;
using qelvo::entropy::Encoder;

namespace {

// Every section codes this many events per timed run: 1,048,576 bit decisions, symbols or bypass
// calls. The chained section splits it into two streams of 524,288.
constexpr std::size_t kEvents = 1 << 20;
// 64 contexts is exactly what the chained index (i % 32) * 2 + previous can reach (0 to 63), and
// the adaptive section draws rng() % 64 from it.
constexpr std::size_t kContexts = 64;

// `rate` is events per second, and ns each is 1e9 / rate. Bits each is 8 × bytes / events divided
// by the unit: 131,072 bytes over 1,048,576 events gives 1.000 bits each, and the bypass section
// divides by its mean call width to give bits per coded bit.
void report(const char* what, double rate, std::size_t bytes, std::size_t events, double bits_per_event_unit) {
  std::printf("  %-22s %8.1f M/s  (%5.2f ns each, %.3f bits each)\n", what, rate / 1e6, 1e9 / rate,
              8.0 * static_cast<double>(bytes) / static_cast<double>(events) / bits_per_event_unit);
}

// Chained bits: each decision's context depends on the bit decoded before it, as in the tile
// coder, so decoding is a serial chain. Two independent streams decoded in one loop show how much
// of that chain's latency the processor could overlap if one thread interleaved two tiles.
template <typename Probability>
bool chained_bits(std::mt19937& rng, const char* what, Probability probability_of) {
  // Both streams take halves of one bits vector, so stream s reads bits[s * kHalf + i].
  constexpr std::size_t kStreams = 2, kHalf = kEvents / kStreams;
  std::vector<std::uint8_t> bits(kEvents);
  // The bits are drawn once, before any timing, so the encode and both decode loops all check
  // against the same data.
  for (std::size_t i = 0; i < kEvents; ++i) bits[i] = std::bernoulli_distribution(probability_of(i))(rng);
  // The position mod 32 picks a pair of contexts and the previous bit picks one of the pair: i =
  // 37 with previous true gives 5 * 2 + 1 = 11.
  const auto context_after = [](std::size_t i, bool previous) { return (i % 32) * 2 + previous; };
  using Contexts = std::array<BitContext, kContexts>;
  // The encoder and every decode run must start from identical context states, so each one builds
  // a new array here rather than reusing an adapted one.
  const auto fresh = [] {
    Contexts c;
    c.fill(BitContext::from_prior(16384));
    return c;
  };
  std::array<std::vector<std::uint8_t>, kStreams> streams;
  // Each stream is coded with its own contexts and `previous` starting at false, matching how each
  // decoder starts.
  for (std::size_t s = 0; s < kStreams; ++s) {
    Contexts contexts = fresh();
    Encoder encoder(kHalf / 4);
    bool previous = false;
    for (std::size_t i = 0; i < kHalf; ++i) {
      const bool bit = bits[s * kHalf + i] != 0;
      encoder.encode_bit(contexts[context_after(i, previous)], bit);
      previous = bit;
    }
    streams[s] = std::move(encoder).finish();
  }
  bool ok = true;
  // `ok` is combined with && inside the lambda, so a mismatch in any run of it stays reported.
  const double one = qelvo::bench::best_rate(kEvents, [&] {
    std::size_t mismatches = 0;
    // The streams are decoded one after the other, and each decision waits on the bit decoded
    // before it.
    for (std::size_t s = 0; s < kStreams; ++s) {
      Contexts contexts = fresh();
      Decoder decoder(streams[s]);
      bool previous = false;
      for (std::size_t i = 0; i < kHalf; ++i) {
        previous = decoder.decode_bit(contexts[context_after(i, previous)]);
        mismatches += previous != (bits[s * kHalf + i] != 0);
      }
    }
    ok = ok && mismatches == 0;
  });
  const double two = qelvo::bench::best_rate(kEvents, [&] {
    // Both chains advance in the same iteration with separate contexts and decoders. Neither
    // depends on the other, so their work can overlap.
    std::array<Contexts, kStreams> contexts{fresh(), fresh()};
    Decoder first(streams[0]), second(streams[1]);
    bool previous_first = false, previous_second = false;
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < kHalf; ++i) {
      previous_first = first.decode_bit(contexts[0][context_after(i, previous_first)]);
      previous_second = second.decode_bit(contexts[1][context_after(i, previous_second)]);
      // Stream 0 is checked against bits[i] and stream 1 against bits[kHalf + i], so one count
      // covers both.
      mismatches += (previous_first != (bits[i] != 0)) + (previous_second != (bits[kHalf + i] != 0));
    }
    ok = ok && mismatches == 0;
  });
  // The comma expression prints the error and then returns false.
  if (!ok) return std::fprintf(stderr, "chained bits did not round-trip\n"), false;
  // Both timings decode the same two streams, so they report the same combined size.
  const std::size_t bytes = streams[0].size() + streams[1].size();
  std::printf("  chained bits, %s:\n", what);
  report("  one stream", one, bytes, kEvents, 1);
  report("  two interleaved", two, bytes, kEvents, 1);
  std::printf("    (two streams interleaved in one loop: %.2fx the decisions/s of one after the other)\n", two / one);
  return true;
}

}  // namespace

int main() {
  // A fixed seed gives the same events, and so comparable sizes, on every run.
  std::mt19937 rng(42);
  std::printf("range coder, %zu events per run, single thread\n", kEvents);

  // Adaptive bits: context i has P(1) = (i + 1) / 130, so the mix is skewed but not trivial.
  {
    std::vector<std::uint8_t> context_of(kEvents);
    std::vector<std::uint8_t> bits(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      context_of[i] = static_cast<std::uint8_t>(rng() % kContexts);
      // Context c emits a 1 with probability (c + 1) / 130: about 0.008 for context 0 and about
      // 0.49 for context 63.
      bits[i] = std::bernoulli_distribution((context_of[i] + 1) / 130.0)(rng);
    }
    auto fresh = [] {
      std::array<BitContext, kContexts> c;
      c.fill(BitContext::from_prior(16384));
      return c;
    };
    std::vector<std::uint8_t> stream;
    const double enc = qelvo::bench::best_rate(kEvents, [&] {
      auto contexts = fresh();
      Encoder encoder(kEvents / 4);
      for (std::size_t i = 0; i < kEvents; ++i) encoder.encode_bit(contexts[context_of[i]], bits[i] != 0);
      // Each run overwrites `stream`, and the decode below reads the one left by the last run.
      stream = std::move(encoder).finish();
    });
    bool ok = true;
    const double dec = qelvo::bench::best_rate(kEvents, [&] {
      auto contexts = fresh();
      Decoder decoder(stream);
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < kEvents; ++i) mismatches += decoder.decode_bit(contexts[context_of[i]]) != (bits[i] != 0);
      // The decode must also end exactly at the stream's last byte with no overrun, not just
      // produce the right bits.
      ok = ok && mismatches == 0 && decoder.position() == stream.size() && decoder.overrun() == 0;
    });
    if (!ok) return std::fprintf(stderr, "adaptive bits did not round-trip\n"), 1;
    report("adaptive bit encode", enc, stream.size(), kEvents, 1);
    report("adaptive bit decode", dec, stream.size(), kEvents, 1);
  }

  // The || short-circuits, so the skewed run happens only if the balanced one round-tripped.
  // Balanced gives P(1) of 0.2 at i % 7 == 0, 0.5 at 3 and 0.8 at 6.
  if (!chained_bits(rng, "balanced (P(1) 0.2 to 0.8)", [](std::size_t i) { return 0.2 + 0.6 * (i % 7) / 6.0; }) ||
      !chained_bits(rng, "skewed (P(1) 0.008 to 0.5)", [](std::size_t i) { return (i % 64 + 1) / 130.0; }))
    return 1;

  // Symbols: 20 tables of C[k] = ((cdf[k] × 32752) >> 15) + k from geometric-ish distributions,
  // symbols drawn from them.
  {
    constexpr std::size_t kTables = 20;
    std::vector<std::array<std::uint16_t, 16>> tables(kTables);
    std::vector<std::discrete_distribution<unsigned>> sources;
    for (std::size_t t = 0; t < kTables; ++t) {
      std::array<double, 16> p{};
      double total = 0;
      // Decay runs from 0.35 for table 0 to 0.92 for table 19, so later tables are flatter.
      const double decay = 0.35 + 0.03 * static_cast<double>(t);
      // Weights are floored at 1e-3 so no symbol is left without probability: with decay 0.35,
      // 0.35^7 ≈ 0.00064 becomes 0.001.
      for (std::size_t k = 0; k < 16; ++k) total += p[k] = std::max(1e-3, std::pow(decay, static_cast<double>(k)));
      double acc = 0;
      for (std::size_t k = 0; k < 16; ++k) {
        // This is the weight of the symbols before k, scaled to 32768 and truncated, so entry 0 is
        // always 0.
        const auto cdf = static_cast<std::uint32_t>(acc / total * 32768.0);
        // Scaling by 32752 / 32768 and adding k makes the entries strictly increasing even where
        // two cdf values are equal. The largest possible entry is (32767 × 32752 >> 15) + 15 =
        // 32766.
        tables[t][k] = ((cdf * 32752) >> 15) + static_cast<std::uint32_t>(k);
        acc += p[k];
      }
      // Symbols are drawn from the same weights the table was built from.
      sources.emplace_back(p.begin(), p.end());
    }
    std::vector<std::uint8_t> table_of(kEvents), symbols(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      table_of[i] = static_cast<std::uint8_t>(rng() % kTables);
      symbols[i] = static_cast<std::uint8_t>(sources[table_of[i]](rng));
    }
    std::vector<std::uint8_t> stream;
    const double enc = qelvo::bench::best_rate(kEvents, [&] {
      Encoder encoder(kEvents);
      for (std::size_t i = 0; i < kEvents; ++i) encoder.encode_symbol(tables[table_of[i]].data(), symbols[i]);
      stream = std::move(encoder).finish();
    });
    bool ok = true;
    const double dec = qelvo::bench::best_rate(kEvents, [&] {
      Decoder decoder(stream);
      std::size_t mismatches = 0;
      // Each symbol must be decoded with the same table that encoded it, chosen by table_of[i].
      for (std::size_t i = 0; i < kEvents; ++i) mismatches += decoder.decode_symbol(tables[table_of[i]].data()) != symbols[i];
      ok = ok && mismatches == 0 && decoder.position() == stream.size() && decoder.overrun() == 0;
    });
    if (!ok) return std::fprintf(stderr, "symbols did not round-trip\n"), 1;
    report("symbol encode", enc, stream.size(), kEvents, 1);
    report("symbol decode", dec, stream.size(), kEvents, 1);
  }

  // Bypass bits: calls of 1..16 bits (the tile coder's low bits and escapes).
  {
    std::vector<std::uint8_t> counts(kEvents);
    std::vector<std::uint32_t> values(kEvents);
    std::size_t total_bits = 0;
    for (std::size_t i = 0; i < kEvents; ++i) {
      counts[i] = static_cast<std::uint8_t>(1 + rng() % 16);
      // The mask keeps only `counts[i]` low bits: a count of 16 gives 0xFFFF, and 1u << 16 does
      // not overflow.
      values[i] = rng() & ((1u << counts[i]) - 1);
      total_bits += counts[i];
    }
    std::vector<std::uint8_t> stream;
    const double enc = qelvo::bench::best_rate(kEvents, [&] {
      // The encoder is sized from the payload: total_bits / 8 bytes plus 8.
      Encoder encoder(total_bits / 8 + 8);
      for (std::size_t i = 0; i < kEvents; ++i) encoder.encode_bypass(values[i], counts[i]);
      stream = std::move(encoder).finish();
    });
    bool ok = true;
    const double dec = qelvo::bench::best_rate(kEvents, [&] {
      Decoder decoder(stream);
      std::size_t mismatches = 0;
      for (std::size_t i = 0; i < kEvents; ++i) mismatches += decoder.decode_bypass(counts[i]) != values[i];
      ok = ok && mismatches == 0 && decoder.position() == stream.size() && decoder.overrun() == 0;
    });
    if (!ok) return std::fprintf(stderr, "bypass bits did not round-trip\n"), 1;
    // Counts are uniform over 1 to 16, so the mean is near 8.5 bits. Dividing by it makes "bits
    // each" near 1 when bypass coding adds little.
    const double bits_per_call = static_cast<double>(total_bits) / kEvents;
    report("bypass call encode", enc, stream.size(), kEvents, bits_per_call);
    report("bypass call decode", dec, stream.size(), kEvents, bits_per_call);
    std::printf("  (bypass calls carry %.2f bits on average; 'bits each' there is per coded bit)\n", bits_per_call);
  }
  return 0;
}

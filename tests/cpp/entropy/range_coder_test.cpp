/*
 * Tests the range coder's Encoder and Decoder and its adaptive BitContext. The encoder codes three
 * kinds of event into one byte stream: bits against a BitContext that adapts after each bit,
 * symbols 0 to 15 against a table of 16 rising bounds, and up to 32 raw bypass bits per call.
 * finish then writes the final bytes. The decoder gets the values back only when called with the
 * same sequence of kinds, bit counts and tables, and with contexts started from the same priors.
 * position counts the bytes read, and overrun counts reads past the end, which are taken as zeros.
 */
#include "entropy/range_coder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace qelvo::entropy {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint16_t, 16> uniform_table() {
  std::array<std::uint16_t, 16> c{};
  // Bounds in equal steps of 2048, so each of the 16 symbols gets the same share of 0..32768.
  for (std::uint32_t k = 0; k < 16; ++k) c[k] = 2048 * k;
  return c;
}

// The bounds of the tile coder: C[k] = ((cdf[k] × 32752) >> 15) + k, from a random
// non-decreasing cdf with cdf[0] = 0 and cdf[15] <= 32768.
std::array<std::uint16_t, 16> random_table(std::mt19937& rng) {
  std::array<std::uint16_t, 16> cdf{};
  std::uniform_int_distribution<std::uint32_t> value(0, 32768);
  for (std::size_t k = 1; k < 16; ++k) cdf[k] = value(rng);
  // Only entries 1..15 are sorted; cdf[0] stays 0, so the table rises from zero.
  std::sort(cdf.begin() + 1, cdf.end());
  std::array<std::uint16_t, 16> c{};
  // The +k makes the bounds strictly rising even where cdf repeats. With cdf[15] = 32768 the top
  // bound is (32768 × 32752 >> 15) + 15 = 32767.
  for (std::uint32_t k = 0; k < 16; ++k) c[k] = ((cdf[k] * 32752) >> 15) + k;
  return c;
}

TEST(RangeCoder, FreshEncoderFinishesWithFourZeroBytes) {
  // Nothing was coded, so finish gives only the four zero bytes.
  const Bytes out = Encoder(16).finish();
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0}));
  Decoder decoder(out);
  // Constructing the decoder already reads four bytes, so its position starts at 4.
  EXPECT_EQ(decoder.position(), 4u);
  EXPECT_EQ(decoder.overrun(), 0u);
}

TEST(RangeCoder, ZeroBypassBitsCodeNothing) {
  Encoder encoder(0);
  // With a count of 0 the value is ignored, even when all its bits are set.
  encoder.encode_bypass(0xFFFFFFFF, 0);
  const Bytes out = std::move(encoder).finish();
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0}));
  Decoder decoder(out);
  EXPECT_EQ(decoder.decode_bypass(0), 0u);
  EXPECT_EQ(decoder.position(), 4u);
  EXPECT_EQ(decoder.overrun(), 0u);
}

TEST(RangeCoder, ThirtyTwoBypassBitsAreScaledNotCopied) {
  Encoder encoder(8);
  encoder.encode_bypass(0x12345678, 32);
  const Bytes out = std::move(encoder).finish();
  // Only the first two bytes equal bytes of the value; the rest differ. Decoding must still give
  // back exactly 0x12345678 and use up every byte.
  EXPECT_EQ(out, (Bytes{0x12, 0x34, 0x44, 0x43, 0xA9, 0x88, 0x00, 0x00}));
  Decoder decoder(out);
  EXPECT_EQ(decoder.decode_bypass(32), 0x12345678u);
  EXPECT_EQ(decoder.position(), out.size());
  EXPECT_EQ(decoder.overrun(), 0u);
}

TEST(RangeCoder, MoreThanThirtyTwoBypassBitsIsAnInternalError) {
  Encoder encoder(8);
  try {
    // More than 32 bits is refused with an InternalError, with the same message on the encoding
    // and decoding sides.
    encoder.encode_bypass(0, 33);
    FAIL() << "no internal error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "at most 32 bypass bits per call");
  }
  const Bytes zeros{0, 0, 0, 0};
  Decoder decoder(zeros);
  try {
    decoder.decode_bypass(33);
    FAIL() << "no internal error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "at most 32 bypass bits per call");
  }
}

// 8-bit chunks 12 00 00 12 00 00 ... keep the interval straddling the point 0.12 (in base 256),
// so the encoder holds back one 0xFF byte per chunk. The final chunk decides whether the run
// is written as 0xFF bytes or carried into 0x00 bytes with the byte before it incremented.
Bytes straddling_stream(std::size_t groups, bool carry) {
  // Each group adds the chunks 12, 00, 00.
  std::vector<std::uint32_t> chunks;
  for (std::size_t i = 0; i < groups; ++i) chunks.insert(chunks.end(), {0x12, 0x00, 0x00});
  // Setting the very last chunk to 01 instead of 00 is what triggers the carry.
  if (carry) chunks.back() = 0x01;
  Encoder encoder(chunks.size() + 4);
  for (std::uint32_t c : chunks) encoder.encode_bypass(c, 8);
  Bytes out = std::move(encoder).finish();
  Decoder decoder(out);
  // The stream is decoded before it is returned, so each expected byte pattern is also known to
  // decode correctly.
  for (std::uint32_t c : chunks) EXPECT_EQ(decoder.decode_bypass(8), c);
  EXPECT_EQ(decoder.position(), out.size());
  EXPECT_EQ(decoder.overrun(), 0u);
  return out;
}

TEST(RangeCoder, HeldBackRunWithoutCarryIsWrittenAsFF) {
  // 4 groups make 12 chunks: 0x11, eleven held-back 0xFF bytes, 0xEE, then three zeros, 16 bytes
  // in all.
  EXPECT_EQ(straddling_stream(4, false),
            (Bytes{0x11, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE, 0, 0, 0}));
}

TEST(RangeCoder, CarryTurnsHeldBackRunIntoZerosAndIncrementsTheByteBefore) {
  // With the carry, 0x11 becomes 0x12 and the eleven 0xFF bytes become zeros.
  EXPECT_EQ(straddling_stream(4, true),
            (Bytes{0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xED, 0xFF, 0xFF, 0x00}));
}

TEST(RangeCoder, LongRunsOfHeldBackBytes) {
  for (bool carry : {false, true}) {
    const std::size_t groups = 100;  // a run of 299 held-back bytes
    const Bytes out = straddling_stream(groups, carry);
    Bytes expected;
    expected.push_back(carry ? 0x12 : 0x11);
    // 3 × 100 − 1 = 299 bytes, the whole run after the first byte.
    expected.insert(expected.end(), 3 * groups - 1, carry ? 0x00 : 0xFF);
    if (carry) {
      expected.insert(expected.end(), {0xED, 0xFF, 0xFF, 0x00});
    } else {
      expected.insert(expected.end(), {0xEE, 0x00, 0x00, 0x00});
    }
    EXPECT_EQ(out, expected) << "carry " << carry;
  }
}

// Bytes computed by an independent model of the coder for a fixed mix of all three kinds of events.
TEST(RangeCoder, KnownAnswerForMixedEvents) {
  const std::array<std::uint16_t, 16> uniform = uniform_table();
  // Neighbouring bounds 1 apart at both ends leave several symbols one unit of the range each.
  const std::uint16_t skewed[16] = {0, 1, 2, 3, 100, 200, 1000, 5000, 9000, 16000, 20000, 25000, 30000, 32000, 32766, 32767};
  const bool bits_a[] = {0, 1, 1, 0, 0, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0};
  const bool bits_b[] = {0, 1, 1, 1, 1, 1, 1, 1, 0};
  const unsigned symbols_a[] = {0, 15, 7, 3, 14, 1};
  const unsigned symbols_b[] = {0, 1, 2, 3, 15, 14, 13, 0, 15};

  Encoder encoder(64);
  BitContext a = BitContext::from_prior(16384);
  // One context starts at an even prior and one strongly skewed, so both directions of adaptation
  // are used.
  BitContext b = BitContext::from_prior(100);
  for (bool bit : bits_a) encoder.encode_bit(a, bit);
  for (bool bit : bits_b) encoder.encode_bit(b, bit);
  for (unsigned s : symbols_a) encoder.encode_symbol(uniform.data(), s);
  for (unsigned s : symbols_b) encoder.encode_symbol(skewed, s);
  encoder.encode_bypass(0xABCDE, 20);
  encoder.encode_bypass(1, 1);
  encoder.encode_bypass(0xFFFFFFFF, 32);
  const Bytes out = std::move(encoder).finish();
  const Bytes expected = {0x63, 0xfd, 0x0e, 0xae, 0x91, 0xcd, 0x4e, 0x0a, 0x80, 0x00, 0x0d, 0x6a, 0x35, 0xbc, 0xf5, 0x9f,
                          0xff, 0x5a, 0xe6, 0x1b, 0x89, 0xfb, 0x0a, 0x7d, 0x26, 0xbf, 0xff, 0xff, 0x87, 0x60, 0x00, 0x00};
  EXPECT_EQ(out, expected);
  // The contexts' final estimates are fixed too; the decoder's contexts must reach the same values
  // (checked at the end).
  EXPECT_EQ(a, (BitContext{9376994, 8517805}));
  EXPECT_EQ(b, (BitContext{1702926, 301887}));

  Decoder decoder(out);
  // The decoder's contexts start from the same priors as the encoder's, or their estimates would
  // drift apart.
  BitContext da = BitContext::from_prior(16384);
  BitContext db = BitContext::from_prior(100);
  for (bool bit : bits_a) EXPECT_EQ(decoder.decode_bit(da), bit);
  for (bool bit : bits_b) EXPECT_EQ(decoder.decode_bit(db), bit);
  for (unsigned s : symbols_a) EXPECT_EQ(decoder.decode_symbol(uniform.data()), s);
  for (unsigned s : symbols_b) EXPECT_EQ(decoder.decode_symbol(skewed), s);
  EXPECT_EQ(decoder.decode_bypass(20), 0xABCDEu);
  EXPECT_EQ(decoder.decode_bypass(1), 1u);
  EXPECT_EQ(decoder.decode_bypass(32), 0xFFFFFFFFu);
  EXPECT_EQ(decoder.position(), out.size());
  EXPECT_EQ(decoder.overrun(), 0u);
  EXPECT_EQ(da, a);
  EXPECT_EQ(db, b);
}

TEST(RangeCoder, AllOnesBypassChunksTakeTheRestOfTheRange) {
  for (std::uint32_t n = 1; n <= 32; ++n) {
    // 32 is handled separately because shifting a 32-bit 1 by 32 is undefined.
    const std::uint32_t ones = n == 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << n) - 1;
    Encoder encoder(64);
    // Five all-ones chunks in a row, then a zero and all-ones again, for each width from 1 to 32.
    for (int i = 0; i < 5; ++i) encoder.encode_bypass(ones, n);
    encoder.encode_bypass(0, n);
    encoder.encode_bypass(ones, n);
    const Bytes out = std::move(encoder).finish();
    Decoder decoder(out);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(decoder.decode_bypass(n), ones) << n;
    EXPECT_EQ(decoder.decode_bypass(n), 0u) << n;
    EXPECT_EQ(decoder.decode_bypass(n), ones) << n;
    EXPECT_EQ(decoder.position(), out.size()) << n;
    EXPECT_EQ(decoder.overrun(), 0u) << n;
  }
}

TEST(BitContext, FromPriorScalesAndClamps) {
  // Both estimates start at prior << 9: 16384 gives 2^23. The prior is first clamped to 1..32767,
  // so 0 acts as 1 and 40000 as 32767.
  EXPECT_EQ(BitContext::from_prior(16384), (BitContext{1u << 23, 1u << 23}));
  EXPECT_EQ(BitContext::from_prior(1), (BitContext{512, 512}));
  EXPECT_EQ(BitContext::from_prior(0), (BitContext{512, 512}));
  EXPECT_EQ(BitContext::from_prior(32767), (BitContext{32767u << 9, 32767u << 9}));
  EXPECT_EQ(BitContext::from_prior(40000), (BitContext{32767u << 9, 32767u << 9}));
  // probability undoes the scaling, giving back the prior.
  EXPECT_EQ(BitContext::from_prior(16384).probability(), 16384u);
}

TEST(BitContext, ProbabilityIsNeverZeroOrOne) {
  // Every case fits (fast + slow) >> 10 clamped to 1..32767. For example, 2^24 + 2^24 gives 32768,
  // clamped to 32767; 1023 gives 0, clamped to 1; 2048 gives 2.
  EXPECT_EQ((BitContext{1u << 24, 1u << 24}).probability(), 32767u);
  EXPECT_EQ((BitContext{0, 0}).probability(), 1u);
  EXPECT_EQ((BitContext{1023, 0}).probability(), 1u);
  EXPECT_EQ((BitContext{1024, 0}).probability(), 1u);
  EXPECT_EQ((BitContext{2048, 0}).probability(), 2u);
  EXPECT_EQ((BitContext{(1u << 24) - 1024, 1u << 24}).probability(), 32767u);

  // Adapting towards either end keeps both estimates within 0 ..= 2^24 and the probability clamped.
  BitContext zeros = BitContext::from_prior(16384);
  BitContext ones = zeros;
  for (int i = 0; i < 10000; ++i) {
    // Bits of 0 push the estimates up and bits of 1 push them down, so probability is that of a 0
    // bit.
    zeros.adapt(false);
    ones.adapt(true);
    // Only the estimates driven upward are checked against the 2^24 ceiling.
    ASSERT_LE(zeros.fast, 1u << 24);
    ASSERT_LE(zeros.slow, 1u << 24);
  }
  EXPECT_EQ(zeros.probability(), 32767u);
  EXPECT_EQ(ones.probability(), 1u);
}

TEST(BitContext, AdaptsWithRatesFourAndSeven) {
  BitContext c = BitContext::from_prior(16384);
  c.adapt(false);
  // adapt(false) moves fast a sixteenth and slow a 128th of the way to 2^24. From 2^23 that adds
  // 2^19 and 2^16.
  EXPECT_EQ(c, (BitContext{(1u << 23) + (1u << 19), (1u << 23) + (1u << 16)}));
  c.adapt(true);
  const std::uint32_t fast = (1u << 23) + (1u << 19);
  const std::uint32_t slow = (1u << 23) + (1u << 16);
  // adapt(true) moves each estimate down by the same shares of its own value.
  EXPECT_EQ(c, (BitContext{fast - (fast >> 4), slow - (slow >> 7)}));
}

// The vector search against the plain definition: the largest k with C[k] <= q, over random
// tables, the extreme ones and every q next to a bound, including q past the largest bound.
TEST(RangeCoder, SymbolSearchFindsTheLargestBoundNotAboveQ) {
  std::mt19937 rng(11);
  std::vector<std::array<std::uint16_t, 16>> tables = {uniform_table()};
  std::array<std::uint16_t, 16> top{}, bottom{};
  for (std::uint16_t k = 0; k < 16; ++k) {
    // top packs symbols 1..15 into 32753..32767; bottom puts bound k at k.
    top[k] = k == 0 ? 0 : static_cast<std::uint16_t>(32752 + k);
    bottom[k] = k;
  }
  tables.push_back(top);
  tables.push_back(bottom);
  for (int i = 0; i < 200; ++i) tables.push_back(random_table(rng));
  for (const auto& table : tables) {
    // q values beyond 16 bits, up to 0xFFFFFFFF, must still find symbol 15.
    std::vector<std::uint32_t> qs = {0, 32767, 32768, 65535, 65536, 1u << 23, 0xFFFFFFFFu};
    // Tests q just below, at and just above each bound; for a bound of 0, 0 stands in for the
    // value below so it does not wrap.
    for (std::uint32_t c : table) qs.insert(qs.end(), {c == 0 ? 0 : c - 1, c, c + 1});
    for (std::uint32_t q : qs) {
      unsigned expected = 0;
      // Bound 0 is never tested, so k stays 0 when no later bound is at or below q.
      for (unsigned k = 1; k < 16; ++k) if (table[k] <= q) expected = k;
      ASSERT_EQ(symbol_below(table.data(), q), expected) << "q " << q;
    }
  }
}

TEST(RangeCoder, ExtremeContextsRoundTrip) {
  // Long runs of likely and unlikely bits at both clamped ends.
  std::mt19937 rng(7);
  std::vector<bool> bits;
  // 3000 bits that are nearly all 0, then 3000 that are nearly all 1, then 500 random ones. They
  // start at prior 1, so both clamped ends of the probability are reached.
  for (int i = 0; i < 3000; ++i) bits.push_back(i % 500 == 499);
  for (int i = 0; i < 3000; ++i) bits.push_back(i % 700 != 699);
  for (int i = 0; i < 500; ++i) bits.push_back(rng() & 1);
  Encoder encoder(1024);
  BitContext c = BitContext::from_prior(1);
  for (bool bit : bits) encoder.encode_bit(c, bit);
  const Bytes out = std::move(encoder).finish();
  Decoder decoder(out);
  BitContext d = BitContext::from_prior(1);
  for (std::size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(decoder.decode_bit(d), bits[i]) << i;
  EXPECT_EQ(decoder.position(), out.size());
  EXPECT_EQ(decoder.overrun(), 0u);
}

// One coded event of a random sequence.
struct Event {
  enum Kind { Bit, Bypass, Symbol } kind;
  std::uint32_t value;    // the bit, the bypass value or the symbol
  std::uint32_t n;        // bypass bit count
  // An index into priors for bit events and into tables for symbol events.
  std::size_t selector;   // which context or table
};

struct Script {
  std::vector<Event> events;
  std::vector<std::uint32_t> priors;
  std::vector<std::array<std::uint16_t, 16>> tables;
};

Script random_script(std::uint32_t seed, std::size_t count) {
  std::mt19937 rng(seed);
  Script script;
  // The priors include 0, which from_prior clamps to 1, and both ends of the range.
  const std::uint32_t edge_priors[] = {0, 1, 2, 16384, 32766, 32767};
  for (std::uint32_t p : edge_priors) script.priors.push_back(p);
  for (int i = 0; i < 10; ++i) script.priors.push_back(std::uniform_int_distribution<std::uint32_t>(1, 32767)(rng));
  script.tables.push_back(uniform_table());
  for (int i = 0; i < 6; ++i) script.tables.push_back(random_table(rng));
  // A table that gives symbol 0 almost all of the range and one that gives it to symbol 15.
  std::array<std::uint16_t, 16> top{};
  std::array<std::uint16_t, 16> bottom{};
  for (std::uint32_t k = 0; k < 16; ++k) {
    top[k] = k == 0 ? 0 : 32752 + k;
    bottom[k] = k;
  }
  script.tables.push_back(top);
  script.tables.push_back(bottom);

  // Each context has a skewed source so that adaptation matters.
  std::vector<double> p_one(script.priors.size());
  for (double& p : p_one) p = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  // The first two contexts get nearly one-sided bit sources, so their estimates run into the
  // clamps.
  p_one[0] = 0.0005;
  p_one[1] = 0.9995;

  for (std::size_t i = 0; i < count; ++i) {
    Event e{};
    // About 60% bits, 20% bypass chunks and 20% symbols.
    const std::uint32_t kind = rng() % 10;
    if (kind < 6) {
      e.kind = Event::Bit;
      e.selector = rng() % script.priors.size();
      e.value = std::bernoulli_distribution(p_one[e.selector])(rng);
    } else if (kind < 8) {
      e.kind = Event::Bypass;
      // Bit counts from 0 to 32 inclusive.
      e.n = rng() % 33;
      std::uint32_t v = rng();
      switch (rng() % 4) {
        case 0: v = 0xFFFFFFFF; break;  // all-ones chunks
        case 1: v = 0; break;
        default: break;
      }
      // The value is cut to n bits; 32 is kept whole since a shift by 32 is undefined, and n = 0
      // gives 0.
      e.value = e.n == 32 ? v : v & ((std::uint32_t{1} << e.n) - 1);
    } else {
      e.kind = Event::Symbol;
      e.selector = rng() % script.tables.size();
      // Symbol 15 is favoured: 1/4 + 3/4 × 1/16 = 19/64 of symbol events.
      e.value = rng() % 4 == 0 ? 15 : rng() % 16;
    }
    script.events.push_back(e);
  }
  return script;
}

Bytes encode_script(const Script& script) {
  Encoder encoder(script.events.size());
  std::vector<BitContext> contexts;
  for (std::uint32_t p : script.priors) contexts.push_back(BitContext::from_prior(p));
  for (const Event& e : script.events) {
    switch (e.kind) {
      // Each bit adapts its context in place, so events must be replayed in the same order when
      // decoding.
      case Event::Bit: encoder.encode_bit(contexts[e.selector], e.value != 0); break;
      case Event::Bypass: encoder.encode_bypass(e.value, e.n); break;
      case Event::Symbol: encoder.encode_symbol(script.tables[e.selector].data(), e.value); break;
    }
  }
  return std::move(encoder).finish();
}

// Decodes the script's calls; returns the index of the first mismatch or the event count.
std::size_t decode_script(const Script& script, Decoder& decoder) {
  std::vector<BitContext> contexts;
  // The decoder's contexts are rebuilt from the same priors, so they adapt exactly as the
  // encoder's did.
  for (std::uint32_t p : script.priors) contexts.push_back(BitContext::from_prior(p));
  for (std::size_t i = 0; i < script.events.size(); ++i) {
    const Event& e = script.events[i];
    std::uint32_t got = 0;
    switch (e.kind) {
      case Event::Bit: got = decoder.decode_bit(contexts[e.selector]); break;
      case Event::Bypass: got = decoder.decode_bypass(e.n); break;
      case Event::Symbol: got = decoder.decode_symbol(script.tables[e.selector].data()); break;
    }
    // Stops at the first wrong value, since every value after it depends on the same stream.
    if (got != e.value) return i;
  }
  return script.events.size();
}

TEST(RangeCoder, RandomMixedSequencesRoundTrip) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    // Scripts grow with the seed, from 350 events up to 6200 for seed 40.
    const Script script = random_script(seed, 200 + seed * 150);
    const Bytes out = encode_script(script);
    Decoder decoder(out);
    EXPECT_EQ(decode_script(script, decoder), script.events.size()) << "seed " << seed;
    EXPECT_EQ(decoder.position(), out.size()) << "seed " << seed;
    EXPECT_EQ(decoder.overrun(), 0u) << "seed " << seed;
  }
}

TEST(RangeCoder, TruncatedAndExtendedStreamsAreVisibleAtTheEnd) {
  for (std::uint32_t seed = 100; seed < 110; ++seed) {
    const Script script = random_script(seed, 500);
    const Bytes out = encode_script(script);
    ASSERT_GT(out.size(), 4u);

    // Dropping the last byte makes the decoder read a zero in its place, which must show as
    // overrun. The decoded values are not checked here.
    Bytes truncated(out.begin(), out.end() - 1);
    Decoder short_decoder(truncated);
    decode_script(script, short_decoder);
    EXPECT_GE(short_decoder.overrun(), 1u) << "seed " << seed;

    Bytes extended = out;
    extended.push_back(0x5A);
    Decoder long_decoder(extended);
    // A byte added after the stream changes nothing decoded and is left unread.
    EXPECT_EQ(decode_script(script, long_decoder), script.events.size()) << "seed " << seed;
    EXPECT_LT(long_decoder.position(), extended.size()) << "seed " << seed;
    EXPECT_EQ(long_decoder.overrun(), 0u) << "seed " << seed;
  }
}

TEST(RangeCoder, ShortStreamsReadAsZeros) {
  const Bytes empty;
  Decoder decoder(empty);
  EXPECT_EQ(decoder.position(), 0u);
  // The constructor wants four bytes: with none, all four count as overrun; with two, position is
  // 2 and two are missing.
  EXPECT_EQ(decoder.overrun(), 4u);
  const Bytes two{0x12, 0x34};
  Decoder partial(two);
  EXPECT_EQ(partial.position(), 2u);
  EXPECT_EQ(partial.overrun(), 2u);
}

TEST(RangeCoder, MismatchedCallsDoNotCrash) {
  const Script script = random_script(55, 2000);
  const Bytes out = encode_script(script);
  Decoder decoder(out);
  BitContext c = BitContext::from_prior(3);
  const std::array<std::uint16_t, 16> table = uniform_table();
  std::size_t sum = 0;
  // These calls do not follow the script, so the values are meaningless; the test only requires
  // decoding to keep going until it reads past the end.
  for (int i = 0; i < 5000; ++i) {
    sum += decoder.decode_symbol(table.data());
    sum += decoder.decode_bit(c);
    // Bypass widths cycle through 0 to 32.
    sum += decoder.decode_bypass(static_cast<std::uint32_t>(i % 33));
  }
  EXPECT_GT(decoder.overrun(), 0u);
  (void)sum;
}

}  // namespace
}  // namespace qelvo::entropy

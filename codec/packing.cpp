/*
 * Chooses between coding a volume's values as plain offsets from the smallest value and numbering
 * only the values that occur, and writes and reads the table of the latter as a presence bitmap.
 * choose_coding builds the encoder's ValueCoding; write_packing_stream turns its table into a
 * stream that starts with the span; read_mapping rebuilds the decoder's ValueMapping from that
 * stream and checks it against the header's base and max_code. Writer and reader walk the same
 * offsets from fresh contexts with the same context sequence, or their bits would fall out of
 * step.
 */
#include "codec/packing.hpp"

#include <algorithm>
#include <array>

#include "entropy/range_coder.hpp"

namespace qelvo::codec {
namespace {

constexpr std::int32_t kMinPackedSpan = 64;  // spans of 63 or less are never packed
constexpr std::uint32_t kSpanBits = 17;
constexpr std::uint32_t kMaxSpan = 65536;
constexpr std::uint32_t kEvenPrior = 16384;

// The presence bit of offset j is coded in the context of the bits of j - 2 and j - 1.
using PresenceContexts = std::array<entropy::BitContext, 4>;

PresenceContexts fresh_contexts() {
  PresenceContexts contexts;
  contexts.fill(entropy::BitContext::from_prior(kEvenPrior));
  return contexts;
}

// The context before offset j is 2 x bit(j-2) + bit(j-1); offset 0 starts from context 0, as if
// two absent offsets preceded it. For example, bits 1 then 0 lead to context 2.
unsigned next_context(unsigned context, bool bit) { return 2 * (context % 2) + (bit ? 1 : 0); }

}  // namespace

ValueCoding choose_coding(std::int32_t lowest, const std::vector<std::uint8_t>& present, bool packing) {
  const auto span = static_cast<std::int32_t>(present.size()) - 1;
  ValueCoding coding;
  coding.mapping.base = lowest;
  const std::int64_t distinct = std::count(present.begin(), present.end(), 1);
  // A table is used only when fewer than three quarters of the span's offsets occur: with 100
  // offsets (span 99), 70 values give 280 < 300 and a table, while 75 give 300 and none.
  const bool use_table = span >= kMinPackedSpan && packing && 4 * distinct < 3 * (std::int64_t{span} + 1);
  if (!use_table) {
    coding.mapping.max_code = span;
    return coding;
  }
  std::vector<std::int32_t> table;
  table.reserve(static_cast<std::size_t>(distinct));
  // Absent offsets keep -1; codes follow increasing offset, so code 0 is offset 0, the lowest
  // value.
  coding.code_of_offset.assign(present.size(), -1);
  for (std::size_t offset = 0; offset < present.size(); ++offset)
    if (present[offset]) {
      coding.code_of_offset[offset] = static_cast<std::int32_t>(table.size());
      table.push_back(static_cast<std::int32_t>(offset));
    }
  coding.mapping.max_code = static_cast<std::int32_t>(table.size()) - 1;
  coding.mapping.table = std::move(table);
  return coding;
}

std::vector<std::uint8_t> write_packing_stream(const std::vector<std::int32_t>& table) {
  const std::int32_t span = table.back();
  entropy::Encoder encoder(64);
  encoder.encode_bypass(static_cast<std::uint32_t>(span), kSpanBits);
  PresenceContexts contexts = fresh_contexts();
  unsigned context = 0;
  auto next = table.begin();
  // Since table.back() is span, next is never read past the end: it reaches the end only after
  // matching offset span, the loop's last step.
  for (std::int32_t offset = 0; offset <= span; ++offset) {
    const bool bit = *next == offset;
    if (bit) ++next;
    encoder.encode_bit(contexts[context], bit);
    context = next_context(context, bit);
  }
  return std::move(encoder).finish();
}

std::expected<ValueMapping, Error> read_mapping(std::span<const std::uint8_t> packing_stream, std::int32_t base,
                                                std::int32_t max_code) {
  ValueMapping mapping{std::nullopt, base, max_code};
  if (packing_stream.empty()) return mapping;
  entropy::Decoder decoder(packing_stream);
  const std::uint32_t span = decoder.decode_bypass(kSpanBits);
  // Bounds the loop before any presence bit is read; the 17-bit field alone could ask for up to
  // 131072 offsets.
  if (span > kMaxSpan) return std::unexpected(Error::corrupt("packing table span out of range"));
  PresenceContexts contexts = fresh_contexts();
  unsigned context = 0;
  std::vector<std::int32_t> table;
  for (std::uint32_t offset = 0; offset <= span; ++offset) {
    const bool bit = decoder.decode_bit(contexts[context]);
    if (bit) table.push_back(static_cast<std::int32_t>(offset));
    context = next_context(context, bit);
  }
  // The stream must be used up exactly, with no reads beyond its end.
  if (decoder.overrun() != 0 || decoder.position() != packing_stream.size())
    return std::unexpected(Error::corrupt("packing table stream"));
  // The table must hold max_code + 1 values, start at base (offset 0) and end at the span just
  // read.
  if (table.size() != static_cast<std::size_t>(max_code) + 1 || table.front() != 0 ||
      table.back() != static_cast<std::int32_t>(span))
    return std::unexpected(Error::corrupt("packing table does not match the header"));
  mapping.table = std::move(table);
  return mapping;
}

}  // namespace qelvo::codec

// RLE Lossless frames: a 64-byte header (segment count and offsets) and one PackBits segment per
// byte of the sample word, most significant byte first. Encoders differ in how they split a
// segment into runs and literals, so the split is kept: the packets' control bytes, with the
// header and each segment's trailing bytes verbatim. The splits of three common encoders follow a
// rule from the bytes alone; a segment split by one of them keeps only the rule's number.
#include <algorithm>
#include <iterator>
#include <optional>

#include "common/bytes.hpp"
#include "transcode/blocks.hpp"
#include "transcode/frame_codec.hpp"

namespace qelvo::transcode {
namespace {

constexpr std::size_t kHeaderSize = 64;
constexpr std::uint32_t kMaxSegments = 15;
constexpr std::uint8_t kNoOperation = 0x80;  // the control byte -128
constexpr std::size_t kMaxPacket = 128;

// How a segment's packets are known: listed, or made by a rule. The rules code each row on its
// own, replicate every run of three or more equal bytes (up to 128 a packet) and put other bytes
// in literals of up to 128; they differ in which pairs of equal bytes they replicate. The numbers
// are stored; a rule is tried only after those before it, so a split two rules make keeps the
// lower number.
enum class PacketRule : std::uint8_t {
  Listed = 0,
  PairsAtRowEnd = 1,  // a pair is replicated only where it ends its row (dcmtk)
  PairsOpening = 2,   // also where it would open a packet or fill a literal to 128 (GDCM)
  PairsAlways = 3,    // every pair is replicated (pydicom)
};
constexpr PacketRule kRules[] = {PacketRule::PairsAtRowEnd, PacketRule::PairsOpening, PacketRule::PairsAlways};
constexpr PacketRule kLastRule = PacketRule::PairsAlways;

// Whether `rule` replicates a pair of equal bytes that comes after a literal of `literal` bytes
// and ends its row or not.
bool replicates_pair(PacketRule rule, bool ends_row, std::size_t literal) {
  switch (rule) {
    case PacketRule::PairsAtRowEnd: return ends_row;
    case PacketRule::PairsOpening: return ends_row || literal == 0 || literal + 2 == kMaxPacket;
    case PacketRule::PairsAlways: return true;
    case PacketRule::Listed: break;
  }
  return false;
}

// A literal copies control + 1 bytes; a replicate run repeats the next byte 257 - control times.
bool is_literal(std::uint8_t control) { return control < kNoOperation; }
std::size_t packet_length(std::uint8_t control) {
  return is_literal(control) ? std::size_t{control} + 1u : 257u - control;
}

// Byte `segment` of each word, most significant first.
std::vector<std::uint8_t> byte_plane(std::span<const std::uint16_t> words, std::uint32_t segment, std::uint32_t count) {
  const unsigned shift = 8 * (count - 1 - segment);
  std::vector<std::uint8_t> plane(words.size());
  std::transform(words.begin(), words.end(), plane.begin(), [&](std::uint16_t w) {
    return static_cast<std::uint8_t>(w >> shift);
  });
  return plane;
}

// The control bytes `rule` splits a byte plane of rows of `columns` bytes into.
std::vector<std::uint8_t> rule_controls(std::span<const std::uint8_t> plane, std::uint32_t columns, PacketRule rule) {
  std::vector<std::uint8_t> controls;
  for (std::size_t start = 0; start < plane.size(); start += columns) {
    // The last row is short only in a damaged piece, whose extra bytes are not whole rows.
    const auto row = plane.subspan(start, std::min<std::size_t>(columns, plane.size() - start));
    std::size_t literal = 0;
    const auto end_literal = [&] {
      if (literal != 0) controls.push_back(static_cast<std::uint8_t>(literal - 1));
      literal = 0;
    };
    for (std::size_t i = 0; i < row.size();) {
      std::size_t run = 1;
      while (i + run < row.size() && run < kMaxPacket && row[i + run] == row[i]) ++run;
      if (run >= 3 || (run == 2 && replicates_pair(rule, i + 2 == row.size(), literal))) {
        end_literal();
        controls.push_back(static_cast<std::uint8_t>(257 - run));
        i += run;
      } else {
        ++i;
        if (++literal == kMaxPacket) end_literal();
      }
    }
    end_literal();
  }
  return controls;
}

// A segment unpacked: its bytes (one per sample; more when its packets go on past them, as where
// an encoder coded pixel data longer than the frame), its control bytes, and its bytes after the
// last packet.
struct Unpacked {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> controls;
  std::span<const std::uint8_t> trailing;
};

// Unpacks packets until `samples` bytes are out; when a packet passes them, until the row it ends
// in is complete (encoders split packets at the ends of rows).
std::expected<Unpacked, ErrorKind> unpack_segment(std::span<const std::uint8_t> segment, std::size_t samples,
                                                  std::size_t columns) {
  Unpacked out;
  out.bytes.reserve(samples);
  std::size_t in = 0;
  while (out.bytes.size() < samples || out.bytes.size() % columns != 0) {
    if (in >= segment.size()) return std::unexpected(ErrorKind::RleShort);
    const std::uint8_t control = segment[in++];
    out.controls.push_back(control);
    if (control == kNoOperation) continue;
    const std::size_t length = packet_length(control);
    const std::size_t needs = is_literal(control) ? length : 1;
    if (needs > segment.size() - in) return std::unexpected(ErrorKind::RleShort);
    if (is_literal(control)) {
      out.bytes.insert(out.bytes.end(), segment.begin() + static_cast<std::ptrdiff_t>(in),
                       segment.begin() + static_cast<std::ptrdiff_t>(in + length));
    } else {
      out.bytes.insert(out.bytes.end(), length, segment[in]);
    }
    in += needs;
  }
  out.trailing = segment.subspan(in);
  return out;
}

}  // namespace

FrameDecoded decode_rle(std::span<const std::uint8_t> frame, const FrameShape& shape) {
  if (frame.size() < kHeaderSize) return std::unexpected(ErrorKind::RleHeader);
  const std::uint32_t count = load_le<std::uint32_t>(frame.data());
  if (count == 0 || count > kMaxSegments) return std::unexpected(ErrorKind::RleHeader);
  if (count != shape.bits_allocated / 8u) return std::unexpected(ErrorKind::RleSegments);
  std::vector<std::uint32_t> offsets(count + 1);
  for (std::uint32_t s = 0; s < count; ++s) offsets[s] = load_le<std::uint32_t>(frame.data() + 4 + 4 * s);
  offsets[count] = static_cast<std::uint32_t>(std::min<std::size_t>(frame.size(), UINT32_MAX));
  if (frame.size() > UINT32_MAX || offsets[0] < kHeaderSize) return std::unexpected(ErrorKind::RleHeader);
  for (std::uint32_t s = 0; s < count; ++s)
    if (offsets[s] > offsets[s + 1]) return std::unexpected(ErrorKind::RleHeader);

  FrameParts parts;
  parts.words.assign(shape.frame_samples(), 0);
  ByteWriter side(parts.side);
  write_block(side, frame.first(offsets[0]));
  for (std::uint32_t s = 0; s < count; ++s) {
    auto segment = unpack_segment(frame.subspan(offsets[s], offsets[s + 1] - offsets[s]), parts.words.size(), shape.columns);
    if (!segment) return std::unexpected(segment.error());
    const unsigned shift = 8 * (count - 1 - s);
    for (std::size_t i = 0; i < parts.words.size(); ++i)
      parts.words[i] |= static_cast<std::uint16_t>(segment->bytes[i] << shift);
    const auto rule = std::find_if(std::begin(kRules), std::end(kRules), [&](PacketRule r) {
      return rule_controls(segment->bytes, shape.columns, r) == segment->controls;
    });
    side.write(static_cast<std::uint8_t>(rule == std::end(kRules) ? PacketRule::Listed : *rule));
    if (rule == std::end(kRules)) write_block(side, segment->controls);
    write_block(side, std::span(segment->bytes).subspan(parts.words.size()));
    write_block(side, segment->trailing);
  }
  return parts;
}

FrameEncoded encode_rle(std::span<const std::uint16_t> words, std::span<const std::uint8_t> side, const FrameShape& shape) {
  const std::uint32_t count = shape.bits_allocated / 8u;
  ByteReader in(side);
  const auto head = read_block(in);
  if (!head) return std::unexpected(ErrorKind::Side);
  std::vector<std::uint8_t> frame(head->begin(), head->end());
  for (std::uint32_t s = 0; s < count; ++s) {
    std::vector<std::uint8_t> plane = byte_plane(words, s, count);
    std::uint8_t split = 0;
    if (!in.read(split) || split > static_cast<std::uint8_t>(kLastRule)) return std::unexpected(ErrorKind::Side);
    const auto listed = split == static_cast<std::uint8_t>(PacketRule::Listed) ? read_block(in) : std::nullopt;
    const auto excess = split != static_cast<std::uint8_t>(PacketRule::Listed) || listed ? read_block(in) : std::nullopt;
    const auto trailing = excess ? read_block(in) : std::nullopt;
    if (!trailing) return std::unexpected(ErrorKind::Side);
    plane.insert(plane.end(), excess->begin(), excess->end());
    const std::vector<std::uint8_t> made =
        listed ? std::vector<std::uint8_t>() : rule_controls(plane, shape.columns, static_cast<PacketRule>(split));
    const std::span<const std::uint8_t> controls = listed ? *listed : std::span<const std::uint8_t>(made);
    std::size_t at = 0;
    for (const std::uint8_t control : controls) {
      frame.push_back(control);
      if (control == kNoOperation) continue;
      const std::size_t length = packet_length(control);
      if (length > plane.size() - at) return std::unexpected(ErrorKind::Side);
      const auto first = plane.begin() + static_cast<std::ptrdiff_t>(at);
      if (is_literal(control)) {
        frame.insert(frame.end(), first, first + static_cast<std::ptrdiff_t>(length));
      } else {
        frame.push_back(*first);
      }
      at += length;
    }
    if (at != plane.size()) return std::unexpected(ErrorKind::Side);
    frame.insert(frame.end(), trailing->begin(), trailing->end());
  }
  if (in.remaining() != 0) return std::unexpected(ErrorKind::Side);
  return frame;
}

}  // namespace qelvo::transcode

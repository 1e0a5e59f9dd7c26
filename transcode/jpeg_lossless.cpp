// JPEG Lossless (process 14, one component, Huffman coded): each sample is predicted from its
// decoded neighbours by the scan's selection value and the difference, modulo 2^16, is coded as a
// Huffman-coded bit-length category followed by that many bits. Everything but the entropy-coded
// data is kept verbatim (the marker segments up to the scan header, and per restart interval the
// bytes after its data: fill bytes and the restart marker, or the end of image and what follows
// it); of the entropy-coded data only what the samples do not decide is kept: the bits padding its
// last byte and any bytes after them.
#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "common/bytes.hpp"
#include "transcode/blocks.hpp"
#include "transcode/frame_codec.hpp"
#include "transcode/jpeg_syntax.hpp"

namespace qelvo::transcode {
namespace {

constexpr unsigned kMaxCodeLength = 16;
constexpr unsigned kLookahead = 8;             // code lengths decoded by one table look-up
constexpr unsigned kLargestCategory = 16;      // the difference 32768, coded without extra bits
constexpr std::uint32_t kDifferenceModulus = 1u << 16;

using ErrorOr = std::unexpected<ErrorKind>;
using jpeg::kMarkerPrefix;

// A Huffman table of the DC class, as canonical codes: decoding by code length (with a look-up of
// the first kLookahead bits), encoding by category.
struct HuffmanTable {
  bool defined = false;
  std::vector<std::uint8_t> values;                      // in code order
  std::array<std::int32_t, kMaxCodeLength + 1> max_code{};  // -1: no code of that length
  std::array<std::int32_t, kMaxCodeLength + 1> first_index{};
  std::array<std::int32_t, kMaxCodeLength + 1> min_code{};
  std::array<std::uint16_t, 1u << kLookahead> fast{};    // length << 8 | value; 0: longer code
  std::array<std::uint16_t, kLargestCategory + 1> code{};
  std::array<std::uint8_t, kLargestCategory + 1> length{};  // 0: the category has no code

  // From the 16 counts of codes per length and the values; false when they make no prefix code.
  [[nodiscard]] bool build(std::span<const std::uint8_t> counts, std::span<const std::uint8_t> symbols) {
    *this = HuffmanTable{};
    values.assign(symbols.begin(), symbols.end());
    std::uint32_t next = 0;
    std::int32_t index = 0;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
      const unsigned count = counts[len - 1];
      max_code[len] = -1;
      if (count != 0) {
        first_index[len] = index;
        min_code[len] = static_cast<std::int32_t>(next);
        for (unsigned k = 0; k < count; ++k, ++next, ++index) {
          if (next >= (1u << len)) return false;  // more codes than the length has
          const std::uint8_t value = values[static_cast<std::size_t>(index)];
          if (len <= kLookahead) {
            const unsigned spare = kLookahead - len;
            for (std::uint32_t fill = 0; fill < (1u << spare); ++fill)
              fast[(next << spare) | fill] = static_cast<std::uint16_t>(len << 8 | value);
          }
          if (value <= kLargestCategory && length[value] == 0) {
            code[value] = static_cast<std::uint16_t>(next);
            length[value] = static_cast<std::uint8_t>(len);
          }
        }
        max_code[len] = static_cast<std::int32_t>(next) - 1;
      }
      next <<= 1;
    }
    defined = true;
    return true;
  }
};

// What decoding a frame needs of its marker segments.
struct ScanHeader {
  unsigned precision = 0;
  unsigned point_transform = 0;
  unsigned predictor = 0;      // the selection value, 1..7
  std::uint32_t restart = 0;   // samples per restart interval; 0: none
  HuffmanTable table;
  std::size_t end = 0;         // just past the scan header
};

// Reads the huffman tables of a DHT segment into `tables`.
bool read_tables(std::span<const std::uint8_t> segment, std::array<HuffmanTable, 4>& tables) {
  while (!segment.empty()) {
    if (segment.size() < 17) return false;
    const unsigned table_class = segment[0] >> 4, slot = segment[0] & 15;
    unsigned total = 0;
    for (unsigned i = 1; i <= 16; ++i) total += segment[i];
    if (slot > 3 || table_class > 1 || segment.size() < 17 + total) return false;
    if (table_class == 0 && !tables[slot].build(segment.subspan(1, 16), segment.subspan(17, total))) return false;
    segment = segment.subspan(17 + total);
  }
  return true;
}

// Walks the marker segments from the start of image to the end of the scan header.
std::expected<ScanHeader, ErrorKind> read_head(std::span<const std::uint8_t> frame, const FrameShape& shape) {
  if (!jpeg::starts_image(frame)) return ErrorOr(ErrorKind::JpegStart);
  std::array<HuffmanTable, 4> tables;
  ScanHeader scan;
  std::optional<jpeg::FrameHeader> header;
  jpeg::Segments segments(frame);
  for (;;) {
    const auto segment = segments.next();
    if (!segment)
      return ErrorOr(segment.error() == jpeg::SegmentFault::StandsAlone ? ErrorKind::JpegMarker : ErrorKind::JpegSegment);
    if (segment->marker == jpeg::kLosslessHuffman) {
      header = jpeg::read_frame_header(segment->body);
      if (!header) return ErrorOr(ErrorKind::JpegSegment);
      if (header->components.size() != 1) return ErrorOr(ErrorKind::JpegFrame);
      if (header->rows != shape.rows || header->columns != shape.columns) return ErrorOr(ErrorKind::JpegSize);
      scan.precision = header->precision;
      if (scan.precision < 2 || scan.precision > shape.bits_allocated) return ErrorOr(ErrorKind::JpegPrecision);
    } else if (jpeg::is_frame(segment->marker) || segment->marker == jpeg::kArithmeticTables) {
      return ErrorOr(ErrorKind::JpegProcess);
    } else if (segment->marker == jpeg::kHuffmanTables) {
      if (!read_tables(segment->body, tables)) return ErrorOr(ErrorKind::JpegTable);
    } else if (segment->marker == jpeg::kRestartInterval) {
      const auto interval = jpeg::read_restart_interval(segment->body);
      if (!interval) return ErrorOr(ErrorKind::JpegSegment);
      scan.restart = *interval;
    } else if (segment->marker == jpeg::kStartOfScan) {
      if (!header) return ErrorOr(ErrorKind::JpegProcess);
      const auto scan_header = jpeg::read_scan_header(segment->body);
      if (!scan_header || scan_header->components.size() != 1 || scan_header->components[0].id != header->components[0].id)
        return ErrorOr(ErrorKind::JpegScan);
      const unsigned slot = scan_header->components[0].tables >> 4;
      scan.predictor = scan_header->start;
      scan.point_transform = scan_header->point_transform();
      if (slot > 3 || scan.predictor < 1 || scan.predictor > 7 || scan.point_transform >= scan.precision)
        return ErrorOr(ErrorKind::JpegScan);
      if (!tables[slot].defined) return ErrorOr(ErrorKind::JpegTable);
      scan.table = std::move(tables[slot]);
      if (scan.restart % shape.columns != 0) return ErrorOr(ErrorKind::JpegRestart);
      scan.end = segments.position();
      return scan;
    }
  }
}

// Rows [first, last) of one restart interval, predicted as the scan says.
struct Interval {
  std::uint32_t first = 0, last = 0;
};

std::vector<Interval> intervals(const ScanHeader& scan, const FrameShape& shape) {
  const std::uint32_t rows = scan.restart == 0 ? shape.rows : scan.restart / shape.columns;
  std::vector<Interval> out;
  for (std::uint32_t first = 0; first < shape.rows; first += rows) out.push_back({first, std::min(shape.rows, first + rows)});
  return out;
}

// The prediction of sample (y, x) from its decoded neighbours; the first row of an interval
// predicts from the left, its first sample from the middle of the range.
class Predictor {
 public:
  Predictor(const ScanHeader& scan, std::uint32_t columns)
      : selection_(scan.predictor), columns_(columns),
        initial_(1 << (scan.precision - scan.point_transform - 1)) {}

  std::int32_t operator()(const std::uint16_t* row, std::uint32_t x, bool first_row) const {
    if (first_row) return x == 0 ? initial_ : row[x - 1];
    const std::uint16_t* above = row - columns_;
    if (x == 0) return above[0];
    const std::int32_t a = row[x - 1], b = above[x], c = above[x - 1];
    switch (selection_) {
      case 1: return a;
      case 2: return b;
      case 3: return c;
      case 4: return a + b - c;
      case 5: return a + ((b - c) >> 1);
      case 6: return b + ((a - c) >> 1);
      default: return (a + b) >> 1;
    }
  }

 private:
  unsigned selection_;
  std::uint32_t columns_;
  std::int32_t initial_;
};

// Reads bits most significant first from unstuffed entropy-coded data; past the end it reads
// zeros, and `overran` tells.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint32_t peek16() {
    fill();
    return static_cast<std::uint32_t>(buffer_ >> 48);
  }
  void skip(unsigned count) {
    buffer_ <<= count;
    held_ -= count;
    consumed_ += count;
  }
  std::uint32_t take(unsigned count) {
    if (count == 0) return 0;
    fill();
    const auto value = static_cast<std::uint32_t>(buffer_ >> (64 - count));
    skip(count);
    return value;
  }
  std::uint64_t consumed() const { return consumed_; }
  bool overran() const { return consumed_ > 8 * std::uint64_t{bytes_.size()}; }

 private:
  void fill() {
    while (held_ <= 56) {
      const std::uint8_t next = position_ < bytes_.size() ? bytes_[position_] : 0;
      ++position_;
      buffer_ |= std::uint64_t{next} << (56 - held_);
      held_ += 8;
    }
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
  std::uint64_t buffer_ = 0;
  unsigned held_ = 0;
  std::uint64_t consumed_ = 0;
};

std::expected<unsigned, ErrorKind> decode_category(BitReader& bits, const HuffmanTable& table) {
  const std::uint32_t window = bits.peek16();
  if (const std::uint16_t hit = table.fast[window >> (16 - kLookahead)]; hit != 0) {
    bits.skip(hit >> 8);
    return hit & 0xFFu;
  }
  for (unsigned len = kLookahead + 1; len <= kMaxCodeLength; ++len) {
    const auto code = static_cast<std::int32_t>(window >> (16 - len));
    if (code <= table.max_code[len]) {
      bits.skip(len);
      return table.values[static_cast<std::size_t>(table.first_index[len] + code - table.min_code[len])];
    }
  }
  return ErrorOr(ErrorKind::JpegCode);
}

// The difference a category and its bits stand for.
std::int32_t extend(std::uint32_t bits, unsigned category) {
  if (category == 0) return 0;
  if (category == kLargestCategory) return 32768;
  return bits < (1u << (category - 1)) ? static_cast<std::int32_t>(bits) - static_cast<std::int32_t>((1u << category) - 1)
                                       : static_cast<std::int32_t>(bits);
}

// The unstuffed entropy-coded data from `start` to the first marker, and where that marker's
// 0xFF lies.
std::expected<std::pair<std::vector<std::uint8_t>, std::size_t>, ErrorKind> unstuffed(std::span<const std::uint8_t> frame,
                                                                                     std::size_t start) {
  std::vector<std::uint8_t> data;
  for (std::size_t i = start; i < frame.size(); ++i) {
    if (frame[i] != kMarkerPrefix) {
      data.push_back(frame[i]);
      continue;
    }
    if (i + 1 >= frame.size()) break;
    if (frame[i + 1] != 0) return std::pair{std::move(data), i};
    data.push_back(kMarkerPrefix);
    ++i;
  }
  return ErrorOr(ErrorKind::JpegEnd);
}

// Where the bytes after an interval's data end: past the restart marker `expected`, or, after the
// last interval, at the end of the frame once an end of image is found.
std::expected<std::size_t, ErrorKind> after_interval(std::span<const std::uint8_t> frame, std::size_t at,
                                                     std::optional<std::uint8_t> restart) {
  while (at < frame.size() && frame[at] == kMarkerPrefix) ++at;
  if (at >= frame.size()) return ErrorOr(ErrorKind::JpegMarker);
  if (restart) {
    if (frame[at] != *restart) return ErrorOr(ErrorKind::JpegMarker);
    return at + 1;
  }
  if (frame[at] != jpeg::kEndOfImage) return ErrorOr(ErrorKind::JpegMarker);
  return frame.size();
}

std::uint8_t restart_marker(std::size_t interval) { return static_cast<std::uint8_t>(jpeg::kFirstRestart + interval % 8); }

// Appends bits most significant first, then stuffs a zero after every 0xFF byte.
class BitWriter {
 public:
  void put(std::uint32_t value, unsigned count) {
    buffer_ = (buffer_ << count) | (value & ((std::uint64_t{1} << count) - 1));
    held_ += count;
    while (held_ >= 8) {
      held_ -= 8;
      bytes_.push_back(static_cast<std::uint8_t>(buffer_ >> held_));
    }
    buffer_ &= (std::uint64_t{1} << held_) - 1;
  }
  // The bits that complete the last byte.
  unsigned pad_count() const { return held_ == 0 ? 0 : 8 - held_; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t buffer_ = 0;
  unsigned held_ = 0;
};

void stuff_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
  for (const std::uint8_t b : data) {
    out.push_back(b);
    if (b == kMarkerPrefix) out.push_back(0);
  }
}

}  // namespace

FrameDecoded decode_jpeg_lossless(std::span<const std::uint8_t> frame, const FrameShape& shape) {
  auto scan = read_head(frame, shape);
  if (!scan) return ErrorOr(scan.error());
  const Predictor predict(*scan, shape.columns);
  const std::vector<Interval> pieces = intervals(*scan, shape);
  FrameParts parts;
  parts.words.resize(shape.frame_samples());
  ByteWriter side(parts.side);
  write_block(side, frame.first(scan->end));
  side.write(static_cast<std::uint32_t>(pieces.size()));
  const std::uint32_t limit = 1u << (scan->precision - scan->point_transform);
  std::size_t at = scan->end;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    auto data = unstuffed(frame, at);
    if (!data) return ErrorOr(data.error());
    BitReader bits(data->first);
    for (std::uint32_t y = pieces[k].first; y < pieces[k].last; ++y) {
      std::uint16_t* row = parts.words.data() + std::uint64_t{y} * shape.columns;
      for (std::uint32_t x = 0; x < shape.columns; ++x) {
        const auto category = decode_category(bits, scan->table);
        if (!category) return ErrorOr(category.error());
        if (*category > kLargestCategory) return ErrorOr(ErrorKind::JpegCode);
        const std::int32_t difference = extend(bits.take(*category == kLargestCategory ? 0 : *category), *category);
        const auto value = static_cast<std::uint32_t>(predict(row, x, y == pieces[k].first) + difference) &
                           (kDifferenceModulus - 1);
        if (value >= limit) return ErrorOr(ErrorKind::JpegSample);
        row[x] = static_cast<std::uint16_t>(value);
      }
      if (bits.overran()) return ErrorOr(ErrorKind::JpegEnd);
    }
    const std::uint64_t used = bits.consumed();
    const std::size_t whole = static_cast<std::size_t>(used / 8);
    const unsigned partial = static_cast<unsigned>(used % 8);
    side.write(static_cast<std::uint8_t>(partial == 0 ? 0 : data->first[whole] & ((1u << (8 - partial)) - 1)));
    write_block(side, std::span(data->first).subspan(whole + (partial == 0 ? 0 : 1)));
    const std::optional<std::uint8_t> restart =
        k + 1 < pieces.size() ? std::optional(restart_marker(k)) : std::nullopt;
    auto next = after_interval(frame, data->second, restart);
    if (!next) return ErrorOr(next.error());
    write_block(side, frame.subspan(data->second, *next - data->second));
    at = *next;
  }
  for (std::uint16_t& w : parts.words) w = static_cast<std::uint16_t>(w << scan->point_transform);
  return parts;
}

FrameEncoded encode_jpeg_lossless(std::span<const std::uint16_t> words, std::span<const std::uint8_t> side,
                                  const FrameShape& shape) {
  ByteReader in(side);
  const auto head = read_block(in);
  std::uint32_t count = 0;
  if (!head || !in.read(count)) return ErrorOr(ErrorKind::Side);
  const auto scan = read_head(*head, shape);
  if (!scan || scan->end != head->size()) return ErrorOr(ErrorKind::Side);
  const std::vector<Interval> pieces = intervals(*scan, shape);
  if (count != pieces.size() || words.size() != shape.frame_samples()) return ErrorOr(ErrorKind::Side);
  std::vector<std::uint16_t> coded(words.size());
  std::transform(words.begin(), words.end(), coded.begin(),
                 [&](std::uint16_t w) { return static_cast<std::uint16_t>(w >> scan->point_transform); });
  const Predictor predict(*scan, shape.columns);
  std::vector<std::uint8_t> frame(head->begin(), head->end());
  for (const Interval& piece : pieces) {
    BitWriter bits;
    for (std::uint32_t y = piece.first; y < piece.last; ++y) {
      const std::uint16_t* row = coded.data() + std::uint64_t{y} * shape.columns;
      for (std::uint32_t x = 0; x < shape.columns; ++x) {
        const std::uint32_t residue =
            static_cast<std::uint32_t>(row[x] - predict(row, x, y == piece.first)) & (kDifferenceModulus - 1);
        const std::int32_t difference = residue > 32768 ? static_cast<std::int32_t>(residue) - 65536
                                                        : static_cast<std::int32_t>(residue);
        const std::uint32_t magnitude = static_cast<std::uint32_t>(difference < 0 ? -difference : difference);
        const unsigned category = magnitude == 0 ? 0 : static_cast<unsigned>(std::bit_width(magnitude));
        if (scan->table.length[category] == 0) return ErrorOr(ErrorKind::Differs);
        bits.put(scan->table.code[category], scan->table.length[category]);
        if (category != 0 && category != kLargestCategory)
          bits.put(static_cast<std::uint32_t>(difference < 0 ? difference - 1 : difference), category);
      }
    }
    std::uint8_t pad = 0;
    if (!in.read(pad)) return ErrorOr(ErrorKind::Side);
    bits.put(pad, bits.pad_count());
    const auto extra = read_block(in);
    const auto after = extra ? read_block(in) : std::nullopt;
    if (!after) return ErrorOr(ErrorKind::Side);
    bits.bytes().insert(bits.bytes().end(), extra->begin(), extra->end());
    stuff_into(frame, bits.bytes());
    frame.insert(frame.end(), after->begin(), after->end());
  }
  if (in.remaining() != 0) return ErrorOr(ErrorKind::Side);
  return frame;
}

}  // namespace qelvo::transcode

#include "transcode/transcode.hpp"

#include <algorithm>
#include <new>
#include <numeric>

#include "common/bytes.hpp"
#include "transcode/blocks.hpp"
#include "common/internal_error.hpp"
#include "transcode/encapsulated.hpp"
#include "transcode/frame_codec.hpp"

namespace qelvo::transcode {
namespace {

FrameDecoded decode_frame(Syntax syntax, std::span<const std::uint8_t> frame, const FrameShape& shape) {
  switch (syntax) {
    case Syntax::JpegLossless: return decode_jpeg_lossless(frame, shape);
    case Syntax::Rle: return decode_rle(frame, shape);
    case Syntax::JpegLs: return decode_jpeg_ls(frame, shape);
  }
  internal_error("decode_frame: unknown syntax");
}

FrameEncoded encode_frame(Syntax syntax, std::span<const std::uint16_t> words, std::span<const std::uint8_t> side,
                          const FrameShape& shape) {
  switch (syntax) {
    case Syntax::JpegLossless: return encode_jpeg_lossless(words, side, shape);
    case Syntax::Rle: return encode_rle(words, side, shape);
    case Syntax::JpegLs: return encode_jpeg_ls(words, side, shape);
  }
  internal_error("encode_frame: unknown syntax");
}

std::uint32_t bytes_per_sample(const FrameShape& shape) { return shape.bits_allocated / 8u; }

void append_native(std::vector<std::uint8_t>& native, std::span<const std::uint16_t> words, const FrameShape& shape) {
  for (const std::uint16_t w : words) {
    native.push_back(static_cast<std::uint8_t>(w));
    if (bytes_per_sample(shape) == 2) native.push_back(static_cast<std::uint8_t>(w >> 8));
  }
}

std::vector<std::uint16_t> frame_words(std::span<const std::uint8_t> native, std::uint32_t frame, const FrameShape& shape) {
  const std::uint32_t width = bytes_per_sample(shape);
  std::vector<std::uint16_t> words(shape.frame_samples());
  const std::uint8_t* p = native.data() + frame * shape.frame_samples() * width;
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = width == 2 ? load_le<std::uint16_t>(p + 2 * i) : p[i];
  return words;
}

// The fragments' bytes that make up frame `f`.
std::vector<std::uint8_t> frame_bytes(const Items& items, std::span<const std::size_t> starts, std::uint32_t f) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t k = starts[f]; k < starts[f + 1]; ++k) bytes.insert(bytes.end(), items.fragments[k].begin(), items.fragments[k].end());
  return bytes;
}

std::unexpected<Error> fail(ErrorKind kind, std::uint32_t frame = 0) { return std::unexpected(Error{kind, frame}); }

// What a value may decode to, whatever its syntax: kMostExpansion times its compressed bytes and
// kExpansionAllowance besides. Real lossless frames shrink 2 to 10 times, and RLE and JPEG Lossless
// cannot shrink more than 64 and 16 times; only JPEG-LS, whose run mode codes 2^15 equal samples
// in a bit, goes far beyond, up to 8192 x 8192 constant samples in 2 KB. Such a value is stored
// whole: it is then smaller than in a stack, and neither packing nor restoring decodes it. The
// allowance keeps small blank images (up to 512 x 512 x 16 bits in a few bytes) transcoded.
constexpr std::uint64_t kMostExpansion = 256;
constexpr std::uint64_t kExpansionAllowance = std::uint64_t{1} << 20;

}  // namespace

bool out_of_proportion(std::uint64_t compressed, const FrameShape& shape) {
  const std::uint64_t most = kMostExpansion * compressed + kExpansionAllowance;
  return shape.frames != 0 && shape.frame_samples() > most / shape.frames / bytes_per_sample(shape);
}

namespace {

// The most samples a codestream of `bytes` bytes can code: every JPEG Lossless sample has a code of
// one bit or more, a JPEG-LS run of up to 2^15 samples costs a bit, an RLE run of up to 128 bytes
// two bytes. The frame's size comes from the attributes, not from the codestream: a frame larger
// than this is refused before anything is allocated for it.
std::uint64_t most_samples_coded(Syntax syntax, std::uint64_t bytes) {
  switch (syntax) {
    case Syntax::JpegLossless: return 8 * bytes;
    case Syntax::JpegLs: return (std::uint64_t{8} << 15) * bytes;
    case Syntax::Rle: return 64 * bytes;
  }
  internal_error("most_samples_coded: unknown syntax");
}

}  // namespace

std::optional<Syntax> syntax_of(std::string_view uid) {
  if (uid == "1.2.840.10008.1.2.4.57" || uid == "1.2.840.10008.1.2.4.70") return Syntax::JpegLossless;
  if (uid == "1.2.840.10008.1.2.5") return Syntax::Rle;
  if (uid == "1.2.840.10008.1.2.4.80") return Syntax::JpegLs;
  return std::nullopt;
}

std::optional<Syntax> syntax_from_code(std::uint8_t code) {
  if (code == static_cast<std::uint8_t>(Syntax::JpegLossless)) return Syntax::JpegLossless;
  if (code == static_cast<std::uint8_t>(Syntax::Rle)) return Syntax::Rle;
  if (code == static_cast<std::uint8_t>(Syntax::JpegLs)) return Syntax::JpegLs;
  return std::nullopt;
}

const char* syntax_name(Syntax syntax) {
  switch (syntax) {
    case Syntax::JpegLossless: return "JPEG Lossless";
    case Syntax::Rle: return "RLE Lossless";
    case Syntax::JpegLs: return "JPEG-LS Lossless";
  }
  internal_error("syntax_name: unknown syntax");
}

// The piece: the fragment count and lengths, the offset table, the delimiter's length field, then
// each frame's side.
std::expected<Split, Error> split_value(Syntax syntax, std::span<const std::uint8_t> value, const FrameShape& shape) {
  if (out_of_proportion(value.size(), shape)) return fail(ErrorKind::Proportion);
  const auto items = read_items(value);
  if (!items) return fail(items.error());
  std::vector<std::uint32_t> lengths;
  for (const auto& fragment : items->fragments) lengths.push_back(static_cast<std::uint32_t>(fragment.size()));
  const auto starts = frame_starts(items->offset_table, lengths, shape.frames);
  if (!starts) return fail(starts.error());

  Split split;
  ByteWriter piece(split.piece);
  piece.write(static_cast<std::uint32_t>(lengths.size()));
  for (const std::uint32_t length : lengths) piece.write(length);
  write_block(piece, items->offset_table);
  piece.write(items->delimiter_length);
  split.native.reserve(std::uint64_t{shape.frames} * shape.frame_samples() * bytes_per_sample(shape));
  for (std::uint32_t f = 0; f < shape.frames; ++f) {
    const std::vector<std::uint8_t> frame = frame_bytes(*items, *starts, f);
    if (shape.frame_samples() > most_samples_coded(syntax, frame.size())) return fail(ErrorKind::FrameSize, f);
    try {
      auto parts = decode_frame(syntax, frame, shape);
      if (!parts) return fail(parts.error(), f);
      // The proof, frame by frame, so that a failure names its frame.
      const auto again = encode_frame(syntax, parts->words, parts->side, shape);
      if (!again || *again != frame) return fail(ErrorKind::Differs, f);
      append_native(split.native, parts->words, shape);
      write_block(piece, parts->side);
    } catch (const std::bad_alloc&) {  // a size that came from the file: the file is stored whole
      return fail(ErrorKind::FrameSize, f);
    }
  }
  const auto joined = join_value(syntax, split.native, split.piece, shape);
  if (!joined || !std::ranges::equal(*joined, value)) return fail(ErrorKind::Differs);
  return split;
}

std::expected<std::vector<std::uint8_t>, Error> join_value(Syntax syntax, std::span<const std::uint8_t> native,
                                                           std::span<const std::uint8_t> piece, const FrameShape& shape) {
  ByteReader in(piece);
  std::uint32_t count = 0;
  if (!in.read(count) || count > in.remaining() / 4) return fail(ErrorKind::Side);
  std::vector<std::uint32_t> lengths(count);
  for (std::uint32_t& length : lengths)
    if (!in.read(length)) return fail(ErrorKind::Side);
  const auto offset_table = read_block(in);
  std::uint32_t delimiter_length = 0;
  if (!offset_table || !in.read(delimiter_length)) return fail(ErrorKind::Side);
  const auto starts = frame_starts(*offset_table, lengths, shape.frames);
  if (!starts) return fail(ErrorKind::Side);
  if (native.size() != std::uint64_t{shape.frames} * shape.frame_samples() * bytes_per_sample(shape))
    return fail(ErrorKind::Side);

  std::vector<std::uint8_t> data;
  for (std::uint32_t f = 0; f < shape.frames; ++f) {
    const auto side = read_block(in);
    if (!side) return fail(ErrorKind::Side, f);
    auto frame = encode_frame(syntax, frame_words(native, f, shape), *side, shape);
    if (!frame) return fail(frame.error(), f);
    const std::uint64_t expected =
        std::accumulate(lengths.begin() + static_cast<std::ptrdiff_t>((*starts)[f]),
                        lengths.begin() + static_cast<std::ptrdiff_t>((*starts)[f + 1]), std::uint64_t{0});
    if (frame->size() != expected) return fail(ErrorKind::Differs, f);
    data.insert(data.end(), frame->begin(), frame->end());
  }
  if (in.remaining() != 0) return fail(ErrorKind::Side);
  return write_items(*offset_table, lengths, data, delimiter_length);
}

}  // namespace qelvo::transcode

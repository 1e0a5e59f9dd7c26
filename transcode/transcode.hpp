#pragma once
// Compressed DICOM pixel data recompressed byte for byte: an encapsulated value (offset table,
// fragments, delimiter) whose frames are JPEG Lossless, JPEG-LS lossless or RLE Lossless codestreams is split into
// the frames' samples, as native little-endian words, and a piece of everything the samples do not
// give back (marker segments, padding bits, fill bytes, the encoder's run/literal split, the item
// structure). Splitting proves that joining gives back the value exactly; only then is it used.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transcode/error.hpp"
#include "transcode/frame_shape.hpp"

namespace qelvo::transcode {

// The compressed transfer syntaxes whose frames can be regenerated; the numbers are stored.
enum class Syntax : std::uint8_t { JpegLossless = 1, Rle = 2, JpegLs = 3 };

// The syntax of a transfer syntax UID, if it is one of these.
[[nodiscard]] std::optional<Syntax> syntax_of(std::string_view transfer_syntax_uid);
// The syntax of a stored number, if it is one.
[[nodiscard]] std::optional<Syntax> syntax_from_code(std::uint8_t code);
[[nodiscard]] const char* syntax_name(Syntax syntax);

// Whether a value of `compressed` bytes declares more samples than a value that small is
// transcoded to (a few hundred times its bytes, and 1 MiB besides; transcode.cpp): such a value
// is refused before anything is decoded.
[[nodiscard]] bool out_of_proportion(std::uint64_t compressed, const FrameShape& shape);

struct Split {
  std::vector<std::uint8_t> native;  // every frame's words, little endian, frame after frame
  std::vector<std::uint8_t> piece;   // what joining needs besides them
};

// The value's samples and piece, once joining them proved to give back `value` exactly.
[[nodiscard]] std::expected<Split, Error> split_value(Syntax syntax, std::span<const std::uint8_t> value,
                                                      const FrameShape& shape);
// The value rebuilt from its native words and its piece. A damaged piece is an error; samples that
// are not the value's give other bytes, which the caller's checksum tells.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> join_value(Syntax syntax,
                                                                         std::span<const std::uint8_t> native,
                                                                         std::span<const std::uint8_t> piece,
                                                                         const FrameShape& shape);

}  // namespace qelvo::transcode

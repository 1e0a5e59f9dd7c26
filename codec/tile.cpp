#include "codec/tile.hpp"

#include "codec/residual.hpp"
#include "codec/row_encoder.hpp"
#include "codec/tile_loop.hpp"
#include "codec/volume.hpp"
#include "common/checksum.hpp"

namespace qelvo::codec {
namespace {

constexpr const char* kUnexpectedEnd = "tile stream does not end where expected";

// Polls `stop` once per row; a stopped pass ends before its next row (the encoder) or after its
// next sample (the decoder).
class Stoppable {
 public:
  Stoppable(const TileStop& stop, std::size_t tile) : stop_(stop), tile_(tile) {}

 protected:
  void poll() { stopped_ = stop_.stops(tile_); }
  bool stopped_ = false;

 private:
  const TileStop& stop_;
  std::size_t tile_;
};

// Codes row after row as the source gives them; each row also goes into the samples CRC.
class EncodePass : Stoppable {
 public:
  EncodePass(const RowSource& source, TileShape shape, const ValueMapping& mapping, const TileStop& stop,
             std::size_t tile)
      : Stoppable(stop, tile), encoder_(shape.samples()), source_(source), mapping_(mapping), codes_(shape.columns) {
    source_(0, codes_);
  }

  std::int32_t first(unsigned bits) {
    encoder_.encode_bypass(static_cast<std::uint32_t>(codes_[0]), bits);
    return codes_[0];
  }
  void row(const Work&, const Model&) { poll(); }
  bool code_row(CoderState& state, const Model& model, const RowPlanes& planes, std::ptrdiff_t y, Work& work,
                std::size_t& index, std::int32_t max_code) {
    if (stopped_) return false;
    const std::size_t k = index / codes_.size();
    if (k > 0) source_(k, codes_);  // row 0 came with the first code
    samples_crc_ = crc_of_samples(codes_, mapping_, samples_crc_);
    rows_.encode(encoder_, state, model, planes, y, work, codes_, max_code);
    index += codes_.size();
    return true;
  }
  std::vector<std::uint8_t> finish() && { return std::move(encoder_).finish(); }
  std::uint32_t samples_crc() const { return samples_crc_; }

 private:
  entropy::Encoder encoder_;
  const RowSource& source_;
  const ValueMapping& mapping_;
  std::vector<std::int32_t> codes_;  // the row being coded
  RowEncoder rows_;
  std::uint32_t samples_crc_ = 0;
};

// Decodes into one row of codes at a time; each completed row goes to the sink and into the
// samples CRC, so the tile holds no more than a row besides its planes.
class DecodePass : Stoppable {
 public:
  DecodePass(std::span<const std::uint8_t> stream, std::size_t columns, const ValueMapping& mapping,
             const RowSink& sink, const TileStop& stop, std::size_t tile)
      : Stoppable(stop, tile), decoder_(stream), max_code_(mapping.max_code), mapping_(mapping), sink_(sink),
        codes_(columns) {}

  // The first code, or -1 with the error set.
  std::int32_t first(unsigned bits) {
    const std::uint32_t code = decoder_.decode_bypass(bits);
    if (code > static_cast<std::uint32_t>(max_code_)) {
      error = Error::corrupt("first sample outside the value range");
      return -1;
    }
    return static_cast<std::int32_t>(code);
  }
  void row(const Work&, const Model&) {
    if (rows_begun_ > 0) deliver();
    row_start_ = rows_begun_++ * codes_.size();
    poll();
  }
  bool run(CoderState& state, unsigned context, std::int32_t, std::size_t) {
    return !decoder_.decode_bit(state.run_contexts[context]);
  }
  std::int32_t sample(CoderState& state, const ResidualContext& where, const LocalValues&, std::size_t) {
    return decode_residual(decoder_, state, where, max_code_, error);
  }
  void emit(std::size_t index, std::int32_t code) { codes_[index - row_start_] = code; }
  // A stream read past its end can no longer end where expected: the tile stops at once instead
  // of decoding the rest of its declared samples from zeros.
  bool exhausted() {
    if (stopped_) {
      error = Error::cancelled();
      return true;
    }
    if (decoder_.overrun() == 0) return false;
    error = Error::corrupt(kUnexpectedEnd);
    return true;
  }
  // After the last row: delivers it and tells whether the stream ended where expected.
  bool finish(std::size_t length) {
    deliver();
    return decoder_.overrun() == 0 && decoder_.position() == length;
  }
  std::uint32_t samples_crc() const { return samples_crc_; }

  Error error = Error::truncated();  // meaningful only after a step returned -1

 private:
  void deliver() {
    samples_crc_ = crc_of_samples(codes_, mapping_, samples_crc_);
    sink_(rows_begun_ - 1, codes_);
  }

  entropy::Decoder decoder_;
  std::int32_t max_code_;
  const ValueMapping& mapping_;
  const RowSink& sink_;
  std::vector<std::int32_t> codes_;  // the row being decoded
  std::size_t rows_begun_ = 0;
  std::size_t row_start_ = 0;  // tile index of the row's first sample
  std::uint32_t samples_crc_ = 0;
};

}  // namespace

EncodedTile encode_tile(const RowSource& source, TileShape shape, const Model& model_2d, const Model& model_3d,
                        const ValueMapping& mapping, const TileStop& stop, std::size_t index) {
  EncodePass pass(source, shape, mapping, stop, index);
  code_tile(pass, shape, model_2d, model_3d, mapping.max_code);
  const std::uint32_t samples_crc = pass.samples_crc();
  std::vector<std::uint8_t> stream = std::move(pass).finish();
  const std::uint32_t stream_crc = crc32c(stream);
  return {std::move(stream), stream_crc, samples_crc};
}

std::optional<Error> decode_tile(std::span<const std::uint8_t> stream, const TileEntry& entry, std::size_t index,
                                 TileShape shape, const Model& model_2d, const Model& model_3d,
                                 const ValueMapping& mapping, const RowSink& sink, const TileStop& stop) {
  if (stop.stops(index)) return Error::cancelled();
  if (!stored_crc_matches(crc32c(stream), entry.stream_crc))
    return Error::checksum("stream of tile " + std::to_string(index));
  // A stream too short for its samples would be exhausted on the way.
  if (!stream_can_hold(stream.size(), shape.samples())) return Error::corrupt(kUnexpectedEnd);
  DecodePass pass(stream, shape.columns, mapping, sink, stop, index);
  if (!code_tile(pass, shape, model_2d, model_3d, mapping.max_code)) return pass.error;
  if (!pass.finish(stream.size())) return Error::corrupt(kUnexpectedEnd);
  if (!stored_crc_matches(pass.samples_crc(), entry.samples_crc))
    return Error::checksum("samples of tile " + std::to_string(index));
  return std::nullopt;
}

}  // namespace qelvo::codec

#pragma once
// The encoder's form of a row. The encoder knows every code before it codes it, so every run
// decision of a row is known at its start (a sample is a run hit iff it is a run candidate and
// its code equals its west neighbour's). The network then runs once over exactly the samples
// that are not run hits, their predictions and residuals are worked out in one pass (a vector
// kernel where the processor has one), and the coder loop only codes. The bits are those of the
// shared walk in tile_loop.hpp, which the decoder keeps: both take every decision from rules.hpp.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/context.hpp"
#include "codec/model.hpp"
#include "codec/residual.hpp"
#include "codec/kernels/kernel.hpp"
#include "entropy/range_coder.hpp"

namespace qelvo::codec {

// Per-tile scratch of the encoder, reused row after row; the buffers only grow.
class RowEncoder {
 public:
  // Codes row y, whose statistics row_statistics has put into `work`: writes `codes` (the row's
  // codes) into the current plane with its right border, then the row's run bits and residuals.
  void encode(entropy::Encoder& encoder, CoderState& state, const Model& model, const RowPlanes& planes,
              std::ptrdiff_t y, Work& work, std::span<const std::int32_t> codes, std::int32_t max_code);

 private:
  static constexpr std::size_t kSpare = 16;  // room for a vector kernel's last whole store

  void reserve(std::size_t columns);
  void features(const RowPlanes& planes, std::ptrdiff_t y, Work& work, std::size_t n) const;
  Misses misses();
  void code(entropy::Encoder& encoder, CoderState& state, bool is_3d, std::size_t columns) const;

  std::vector<std::uint8_t> tests_;  // per column: kRunCandidate, kRunHit
  std::vector<std::int32_t> column_, code_, west_, west2_, west3_, base_, scale_, recip_;  // see Misses
  std::vector<std::int32_t> outputs_;  // 6 per sample that is not a run hit
  std::vector<ResidualCode> residuals_;
};

}  // namespace qelvo::codec

#pragma once
// The walk over one tile shared by every pass: slice by slice, row by row, the row's features and
// per sample a run bit or a residual; the network runs only for the samples that need it. A pass
// decides what happens at each coding step: sample by sample (`SamplePass`: the decoder, the
// training trace) or, when it knows every code before coding it (the encoder), row by row
// (`RowPass`). The two concepts below state what each provides.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/context.hpp"
#include "codec/model.hpp"
#include "codec/residual.hpp"
#include "codec/rules.hpp"
#include "codec/tiles.hpp"
#include "nn/network.hpp"

namespace qelvo::codec {

// The tile's first code is sent raw in this many bits.
inline unsigned first_code_bits(std::int32_t max_code) {
  return max_code <= 1 ? 1u : 32u - static_cast<unsigned>(__builtin_clz(static_cast<std::uint32_t>(max_code)));
}

// The three values from the row being coded that the head weighs besides the network outputs.
struct LocalValues {
  std::int64_t l0, l1, l2;
};

// Network outputs serve only the samples that are not run hits, so a row's features and network
// run on demand, when a sample first needs them: long runs (zero backgrounds) cost neither.
// Samples whose neighbours above carry no run value are never run candidates, so they surely
// need outputs: a sample that needs them is evaluated together with those that follow it, up to
// this many, and no sample that may turn out a run hit is evaluated before it is known to need
// them.
inline constexpr std::size_t kNetworkChunk = 16;

// The features and network outputs of one row, evaluated on demand. Samples ask in increasing
// order, so one bound tells which outputs are ready and one which features.
class RowOutputs {
 public:
  RowOutputs(const nn::Network& network, const RowPlanes& planes, std::ptrdiff_t y, Work& work)
      : network_(network), planes_(planes), y_(y), work_(work) {}

  // The outputs of sample i of the row.
  const std::int32_t* of(std::size_t i) {
    if (i >= ready_end_) evaluate(i);
    return work_.outputs.data() + kOutputsPerSample * i;
  }

 private:
  void evaluate(std::size_t begin) {
    const std::size_t columns = planes_.current.columns, limit = std::min(columns, begin + kNetworkChunk);
    std::size_t end = begin + 1;
    while (end < limit && work_.run_value[end] < 0) ++end;
    if (end > features_end_) features_end_ = row_features_around(planes_, y_, work_, begin, end);
    const std::size_t n = end - begin, stride = work_.feature_stride;
    network_.forward(std::span<const std::uint8_t>(work_.features).subspan(begin * stride, n * stride), n,
                     work_.hidden_a, work_.hidden_b,
                     std::span<std::int32_t>(work_.outputs).subspan(kOutputsPerSample * begin, kOutputsPerSample * n));
    ready_end_ = end;
  }

  const nn::Network& network_;
  const RowPlanes& planes_;
  std::ptrdiff_t y_;
  Work& work_;
  std::size_t ready_end_ = 0;
  std::size_t features_end_ = 0;
};

// What every pass provides: the tile's first code, sent raw in `bits` (negative when the pass
// failed), and a look at each row's context before the row is coded.
template <typename Pass>
concept TilePass = requires(Pass& pass, unsigned bits, const Work& work, const Model& model) {
  { pass.first(bits) } -> std::same_as<std::int32_t>;
  pass.row(work, model);
};

// A pass that codes sample by sample. The network outputs of a sample are in work.outputs by the
// time sample() is called for it.
//   run: whether sample `index` is a run hit (equal to west), told by the run bit in
//        state.run_contexts[context]
//   sample: the code of sample `index` from its residual context, negative when the pass failed
//   emit: the sample's code is known
//   exhausted: whether the pass must stop after this sample
template <typename Pass>
concept SamplePass = TilePass<Pass> && requires(Pass& pass, CoderState& state, unsigned context, std::int32_t code,
                                                 std::size_t index, const ResidualContext& where,
                                                 const LocalValues& locals) {
  { pass.run(state, context, code, index) } -> std::same_as<bool>;
  { pass.sample(state, where, locals, index) } -> std::same_as<std::int32_t>;
  pass.emit(index, code);
  { pass.exhausted() } -> std::same_as<bool>;
};

// A pass that codes whole rows: code_row codes row y (index: its first sample, moved past the
// row), writes it into the current plane and returns false when the pass must stop. It gets the
// row's statistics only and computes the features it needs itself.
template <typename Pass>
concept RowPass = TilePass<Pass> && requires(Pass& pass, CoderState& state, const Model& model,
                                             const RowPlanes& planes, Work& work, std::size_t& index) {
  { pass.code_row(state, model, planes, std::ptrdiff_t{0}, work, index, std::int32_t{0}) } -> std::same_as<bool>;
};

// Codes one row; false when the pass failed on a sample.
template <SamplePass Pass>
bool code_row(Pass& pass, CoderState& state, const Model& model, const RowPlanes& planes, Work& work,
              std::ptrdiff_t y, std::size_t& index, std::int32_t max_code) {
  const bool is_3d = planes.is_3d;
  Plane& cur = planes.current;
  std::int32_t* row = cur.row(y);
  RowOutputs outputs(model.network, planes, y, work);
  bool after_run = false;
  for (std::size_t i = 0; i < cur.columns; ++i, ++index) {
    const auto x = static_cast<std::ptrdiff_t>(i);
    const std::int32_t west = row[x - 1];
    if (codes_run_bit(is_3d, west, row[x - 2], work.run_value[i])) {
      if (pass.run(state, run_context(is_3d, after_run), west, index)) {
        row[x] = west;
        pass.emit(index, west);
        after_run = true;
        if (pass.exhausted()) return false;
        continue;
      }
    }
    const std::int32_t base = work.base[i], recip = work.recip[i];
    const LocalValues locals{local_value(west, base, recip), local_value(row[x - 2], base, recip),
                             local_value(row[x - 3], base, recip)};
    const HeadResult h = head(outputs.of(i), base, work.scale[i], locals.l0, locals.l1,
                              locals.l2, model.head_shift, max_code);
    const std::int32_t code = pass.sample(state, ResidualContext(h.prediction, h.scale_class), locals, index);
    if (code < 0) return false;
    row[x] = code;
    pass.emit(index, code);
    after_run = false;
    if (pass.exhausted()) return false;
  }
  const std::int32_t last = row[cur.columns - 1];
  std::fill(row + cur.columns, row + cur.columns + kBorder, last);
  return true;
}

// Walks one tile; false when the pass failed.
template <typename Pass>
  requires SamplePass<Pass> || RowPass<Pass>
bool code_tile(Pass& pass, TileShape shape, const Model& model_2d, const Model& model_3d, std::int32_t max_code) {
  const std::int32_t first = pass.first(first_code_bits(max_code));
  if (first < 0) return false;
  std::array<Plane, 3> planes = {Plane(shape.rows, shape.columns), Plane(shape.rows, shape.columns),
                                 Plane(shape.rows, shape.columns)};
  CoderState state_2d(model_2d.priors), state_3d(model_3d.priors);
  Work work;
  work.outputs.resize(kOutputsPerSample * shape.columns);
  std::size_t index = 0;
  for (std::size_t k = 0; k < shape.slices; ++k) {
    const bool is_3d = k > 0;
    const Model& model = is_3d ? model_3d : model_2d;
    CoderState& state = is_3d ? state_3d : state_2d;
    Plane& cur = planes[k % 3];
    const Plane* previous = is_3d ? &planes[(k + 2) % 3] : nullptr;
    const Plane* two_back = k > 1 ? &planes[(k + 1) % 3] : previous;
    const std::size_t stride = model.network.input_stride();
    cur.fill_top_border(first);
    for (std::size_t r = 0; r < shape.rows; ++r) {
      const auto y = static_cast<std::ptrdiff_t>(r);
      std::fill(cur.row(y) - kBorder, cur.row(y), y == 0 ? first : cur.at(y - 1, 0));
      const RowPlanes row_planes{is_3d, cur, previous, two_back};
      row_statistics(is_3d, cur, previous, y, stride, work);
      pass.row(work, model);
      bool coded = false;
      if constexpr (RowPass<Pass>) {
        coded = pass.code_row(state, model, row_planes, y, work, index, max_code);
      } else {
        coded = code_row(pass, state, model, row_planes, work, y, index, max_code);
      }
      if (!coded) return false;
    }
    cur.replicate();
  }
  return true;
}

}  // namespace qelvo::codec

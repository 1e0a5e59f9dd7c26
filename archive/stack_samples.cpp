/*
 * Holds a stack's samples in a malloc'd buffer of the narrowest element type for the format.
 * reserve sizes the buffer for the whole volume. decode and decode_tiles go from a prepared
 * container to room_for, which sizes the buffer for just the slices to be decoded, and then let
 * the codec fill it. store and load convert between 32-bit values and the stored type. load counts
 * samples from the stack's first slice and subtracts the slices before first_held_.
 */
#include "archive/stack_samples.hpp"

#include <algorithm>
#include <string>

#include "common/internal_error.hpp"

namespace qelvo::archive {
namespace {

// Memory from malloc is not touched until written: a stack takes up only what is stored in it.
void* untouched(std::uint64_t count, codec::SampleType type) {
  const std::uint64_t element = codec::element_size(type);
  // Refuses a count whose byte size would not fit in size_t, before the multiplication can wrap;
  // the caller reports the null as too large.
  if (count > SIZE_MAX / element) return nullptr;
  // Asks for at least one byte, so that an empty stack still gets a non-null buffer and is not
  // taken for a failed allocation.
  return std::malloc(std::max<std::uint64_t>(count * element, 1));
}

}  // namespace

std::expected<StackSamples, Error> StackSamples::reserve(std::uint64_t slices, std::uint64_t rows,
                                                         std::uint64_t columns, std::uint8_t bits, bool is_signed) {
  StackSamples stack;
  stack.type_ = codec::narrowest_type(bits, is_signed);
  stack.slices_ = slices, stack.rows_ = rows, stack.columns_ = columns;
  stack.bits_ = bits, stack.is_signed_ = is_signed;
  // A reserved stack holds every slice, and first_held_ stays at 0.
  stack.slices_held_ = slices;
  const std::uint64_t count = slices * rows * columns;
  stack.buffer_.reset(untouched(count, stack.type_));
  if (!stack.buffer_) return std::unexpected(Error::too_large("stack of " + std::to_string(count) + " samples"));
  return stack;
}

std::expected<StackSamples, codec::Error> StackSamples::room_for(const codec::Prepared& prepared, std::uint64_t first,
                                                                 std::uint64_t count, bool reserve) {
  const codec::Header& header = prepared.header;
  StackSamples stack;
  stack.type_ = codec::narrowest_type(header.bits, header.is_signed);
  stack.slices_ = header.slices, stack.rows_ = header.rows, stack.columns_ = header.columns;
  stack.bits_ = header.bits, stack.is_signed_ = header.is_signed;
  stack.first_held_ = first, stack.slices_held_ = count;
  // Without reserve the buffer stays null, and the codec is then given null as its output.
  if (reserve) {
    const std::uint64_t samples = count * header.rows * header.columns;  // at most the container's 2^34
    stack.buffer_.reset(untouched(samples, stack.type_));
    if (!stack.buffer_) return std::unexpected(codec::Error::too_large(samples));
  }
  return stack;
}

std::expected<StackSamples, codec::Error> StackSamples::decode(std::span<const std::uint8_t> container,
                                                               const codec::DecodeOptions& options) {
  auto prepared = codec::Prepared::create(container, options);
  if (!prepared) return std::unexpected(prepared.error());
  // A container whose tiles cannot hold their samples fails without its volume being reserved.
  auto stack = room_for(*prepared, 0, prepared->header.slices, !prepared->certainly_corrupt());
  if (!stack) return std::unexpected(stack.error());
  // room_for was asked for every slice from 0, so decode_slabs fills the whole volume.
  if (auto decoded = prepared->decode_slabs(stack->buffer_.get(), stack->type_, options); !decoded)
    return std::unexpected(decoded.error());
  // A null buffer here means the container counted as certainly corrupt, yet decode_slabs still
  // succeeded.
  if (!stack->buffer_) internal_error("a tile too short for its samples decoded");
  return stack;
}

std::expected<StackSamples, codec::Error> StackSamples::decode_tiles(const codec::Prepared& prepared,
                                                                     std::span<const std::size_t> which,
                                                                     const codec::DecodeOptions& options,
                                                                     std::vector<std::optional<codec::Error>>& outcomes) {
  std::vector<std::size_t> hopeful, hopeless;
  // first and end start at the widest values, so min and max narrow them to the hopeful tiles;
  // tiles spanning slices (4, 2) and (8, 4) give first 4, end 12, room for 8 slices.
  std::uint64_t first = prepared.header.slices, end = 0;
  for (const std::size_t tile : which) {
    if (prepared.tile_certainly_fails(tile)) {
      hopeless.push_back(tile);
      continue;
    }
    hopeful.push_back(tile);
    const auto [start, count] = prepared.slices_of_tile(tile);
    first = std::min(first, start);
    end = std::max(end, start + count);
  }
  // With no hopeful tile, nothing is reserved and the span held is empty.
  auto stack = room_for(prepared, hopeful.empty() ? 0 : first, hopeful.empty() ? 0 : end - first, !hopeful.empty());
  if (!stack) return std::unexpected(stack.error());
  // Hopeful tiles are written relative to first_held_; hopeless ones get no output buffer.
  auto hoped = prepared.decode_selected(hopeful, stack->buffer_.get(), stack->type_, stack->first_held_, options);
  auto failed = prepared.decode_selected(hopeless, nullptr, stack->type_, 0, options);
  // Back in the order of `which`; both lists keep it.
  outcomes.clear();
  // An entry of which belongs to hopeful when it equals the next hopeful tile, and otherwise to
  // hopeless.
  for (std::size_t h = 0, f = 0; h + f < which.size();) {
    if (h < hopeful.size() && which[h + f] == hopeful[h]) {
      outcomes.push_back(std::move(hoped[h++]));
    } else {
      // A hopeless tile that decoded without error would mean its certain-failure check was wrong.
      if (!failed[f]) internal_error("a tile too short for its samples decoded");
      outcomes.push_back(std::move(failed[f++]));
    }
  }
  return stack;
}

void StackSamples::store(std::uint64_t first, std::span<const std::int32_t> values) {
  // Casts each value to the element type; first indexes the buffer as held, with no offset for
  // first_held_ and no range check.
  codec::with_elements(type_, buffer_.get(), [&](auto* elements) {
    using Element = std::remove_pointer_t<decltype(elements)>;
    std::transform(values.begin(), values.end(), elements + first,
                   [](std::int32_t v) { return static_cast<Element>(v); });
  });
}

std::vector<std::int32_t> StackSamples::load(std::uint64_t first, std::uint64_t count) const {
  // skipped counts the samples before first_held_: with first_held_ 2 and slices of 4 by 5, it is
  // 40, and sample 45 is element 5.
  const std::uint64_t skipped = first_held_ * rows_ * columns_;
  if (first < skipped || first + count > skipped + slices_held_ * rows_ * columns_)
    internal_error("StackSamples::load: samples outside the slices held");
  return codec::with_elements(type_, static_cast<const void*>(buffer_.get()), [&](const auto* elements) {
    return std::vector<std::int32_t>(elements + (first - skipped), elements + (first - skipped) + count);
  });
}

std::expected<codec::VolumeView, codec::Error> StackSamples::view() const {
  // Passes the declared size of the whole volume, not just the slices held.
  return codec::VolumeView::create(buffer_.get(), type_, slices_, rows_, columns_, bits_, is_signed_);
}

}  // namespace qelvo::archive

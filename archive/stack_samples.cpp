#include "archive/stack_samples.hpp"

#include <algorithm>
#include <string>

#include "common/internal_error.hpp"

namespace qelvo::archive {
namespace {

// Memory from malloc is not touched until written: a stack takes up only what is stored in it.
void* untouched(std::uint64_t count, codec::SampleType type) {
  const std::uint64_t element = codec::element_size(type);
  if (count > SIZE_MAX / element) return nullptr;
  return std::malloc(std::max<std::uint64_t>(count * element, 1));
}

}  // namespace

std::expected<StackSamples, Error> StackSamples::reserve(std::uint64_t slices, std::uint64_t rows,
                                                         std::uint64_t columns, std::uint8_t bits, bool is_signed) {
  StackSamples stack;
  stack.type_ = codec::narrowest_type(bits, is_signed);
  stack.slices_ = slices, stack.rows_ = rows, stack.columns_ = columns;
  stack.bits_ = bits, stack.is_signed_ = is_signed;
  const std::uint64_t count = slices * rows * columns;
  stack.buffer_.reset(untouched(count, stack.type_));
  if (!stack.buffer_) return std::unexpected(Error::too_large("stack of " + std::to_string(count) + " samples"));
  return stack;
}

std::expected<StackSamples, codec::Error> StackSamples::room_for(const codec::Prepared& prepared) {
  const codec::Header& header = prepared.header;
  StackSamples stack;
  stack.type_ = codec::narrowest_type(header.bits, header.is_signed);
  stack.slices_ = header.slices, stack.rows_ = header.rows, stack.columns_ = header.columns;
  stack.bits_ = header.bits, stack.is_signed_ = header.is_signed;
  if (!prepared.certainly_corrupt()) {
    stack.buffer_.reset(untouched(header.sample_count(), stack.type_));
    if (!stack.buffer_) return std::unexpected(codec::Error::too_large(header.sample_count()));
  }
  return stack;
}

std::expected<StackSamples, codec::Error> StackSamples::decode(std::span<const std::uint8_t> container,
                                                               const codec::DecodeOptions& options) {
  auto prepared = codec::Prepared::create(container, options);
  if (!prepared) return std::unexpected(prepared.error());
  auto stack = room_for(*prepared);
  if (!stack) return std::unexpected(stack.error());
  if (auto decoded = prepared->decode_slabs(stack->buffer_.get(), stack->type_, options); !decoded)
    return std::unexpected(decoded.error());
  if (!stack->buffer_) internal_error("a tile too short for its samples decoded");
  return stack;
}

std::expected<StackSamples, codec::Error> StackSamples::decode_tiles(const codec::Prepared& prepared,
                                                                     std::span<const std::size_t> which,
                                                                     const codec::DecodeOptions& options,
                                                                     std::vector<std::optional<codec::Error>>& outcomes) {
  auto stack = room_for(prepared);
  if (!stack) return std::unexpected(stack.error());
  outcomes = prepared.decode_selected(which, stack->buffer_.get(), stack->type_, 0, options);
  // Without room, every tile was too short for its samples and failed before writing.
  for (const auto& outcome : outcomes)
    if (!outcome && !stack->buffer_) internal_error("a tile too short for its samples decoded");
  return stack;
}

void StackSamples::store(std::uint64_t first, std::span<const std::int32_t> values) {
  codec::with_elements(type_, buffer_.get(), [&](auto* elements) {
    using Element = std::remove_pointer_t<decltype(elements)>;
    std::transform(values.begin(), values.end(), elements + first,
                   [](std::int32_t v) { return static_cast<Element>(v); });
  });
}

std::vector<std::int32_t> StackSamples::load(std::uint64_t first, std::uint64_t count) const {
  return codec::with_elements(type_, static_cast<const void*>(buffer_.get()), [&](const auto* elements) {
    return std::vector<std::int32_t>(elements + first, elements + first + count);
  });
}

std::expected<codec::VolumeView, codec::Error> StackSamples::view() const {
  return codec::VolumeView::create(buffer_.get(), type_, slices_, rows_, columns_, bits_, is_signed_);
}

}  // namespace qelvo::archive

#pragma once
// A stack's samples in the narrowest element type of its format (8 or 16 bits), so that a stack
// held while packing or restoring costs no more than its pixel data does in the files.
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "archive/error.hpp"
#include "codec/codec.hpp"

namespace qelvo::archive {

class StackSamples {
 public:
  // Room for slices x rows x columns samples of the format, reserved without being touched;
  // "too large" when it cannot be had.
  [[nodiscard]] static std::expected<StackSamples, Error> reserve(std::uint64_t slices, std::uint64_t rows,
                                                                  std::uint64_t columns, std::uint8_t bits,
                                                                  bool is_signed);
  // The stack's container decoded into its format's narrowest type, as `codec::decode` would
  // decode it (the same checks and errors).
  [[nodiscard]] static std::expected<StackSamples, codec::Error> decode(std::span<const std::uint8_t> container,
                                                          const codec::DecodeOptions& options);
  // The tiles `which` of a prepared container decoded, each on its own
  // (`codec::Prepared::decode_selected`), into room for just the slices they span: one outcome
  // per tile. Tiles that certainly fail are decoded without output, so that what is reserved is
  // bounded by what the streams can hold, whatever the header declares.
  [[nodiscard]] static std::expected<StackSamples, codec::Error> decode_tiles(
      const codec::Prepared& prepared, std::span<const std::size_t> which, const codec::DecodeOptions& options,
      std::vector<std::optional<codec::Error>>& outcomes);

  // Writes `values` (each within the format) from sample `first` on.
  void store(std::uint64_t first, std::span<const std::int32_t> values);
  // `count` samples from sample `first` of the stack on (all within the slices held), widened to
  // 32 bits.
  [[nodiscard]] std::vector<std::int32_t> load(std::uint64_t first, std::uint64_t count) const;
  // The samples as the codec reads them, checked as `codec::VolumeView::create` checks them.
  [[nodiscard]] std::expected<codec::VolumeView, codec::Error> view() const;

  std::uint64_t slices() const { return slices_; }
  // The slices held: all of them, unless only some tiles were decoded.
  std::uint64_t first_held() const { return first_held_; }
  std::uint64_t slices_held() const { return slices_held_; }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t columns() const { return columns_; }

 private:
  struct Free {
    void operator()(void* buffer) const { std::free(buffer); }
  };
  // Room for `count` slices from slice `first` of the volume a container declares, untouched;
  // none when `reserve` is false.
  [[nodiscard]] static std::expected<StackSamples, codec::Error> room_for(const codec::Prepared& prepared,
                                                                         std::uint64_t first, std::uint64_t count,
                                                                         bool reserve);

  std::unique_ptr<void, Free> buffer_;
  codec::SampleType type_ = codec::SampleType::U8;
  std::uint64_t slices_ = 0, rows_ = 0, columns_ = 0;
  std::uint64_t first_held_ = 0, slices_held_ = 0;
  std::uint8_t bits_ = 0;
  bool is_signed_ = false;
};

}  // namespace qelvo::archive

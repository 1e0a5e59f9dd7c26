#pragma once
// The two built-in model files and every earlier built-in model file (codec/models/history/),
// embedded into the library at build time.
#include <cstdint>
#include <span>

namespace qelvo::codec {

std::span<const std::uint8_t> builtin_model_2d();
std::span<const std::uint8_t> builtin_model_3d();
// Every model file that was once built in, 2-D and 3-D alike, oldest pair first.
std::span<const std::span<const std::uint8_t>> earlier_builtin_models();

}  // namespace qelvo::codec

# Writes a C++ source holding the two built-in model files and every earlier built-in model file
# as byte arrays.
# Invoked as: cmake -DMODEL_2D=... -DMODEL_3D=... -DHISTORY=a|b|... -DOUTPUT=... -P embed_models.cmake
function(byte_array file variable)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(${variable} "${bytes}" PARENT_SCOPE)
endfunction()

byte_array("${MODEL_2D}" bytes_2d)
byte_array("${MODEL_3D}" bytes_3d)
string(REPLACE "|" ";" history "${HISTORY}")
set(history_arrays "")
set(history_spans "")
set(index 0)
foreach(file IN LISTS history)
  byte_array("${file}" bytes)
  string(APPEND history_arrays "constexpr std::uint8_t kEarlier${index}[] = {\n${bytes}};\n")
  string(APPEND history_spans "    kEarlier${index},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp" "// Generated from codec/models/ at build time.
#include \"codec/builtin_models.hpp\"

namespace qelvo::codec {
namespace {
constexpr std::uint8_t kModel2d[] = {
${bytes_2d}};
constexpr std::uint8_t kModel3d[] = {
${bytes_3d}};
${history_arrays}
constexpr std::span<const std::uint8_t> kEarlier[] = {
${history_spans}};
}  // namespace

std::span<const std::uint8_t> builtin_model_2d() { return kModel2d; }
std::span<const std::uint8_t> builtin_model_3d() { return kModel3d; }
std::span<const std::span<const std::uint8_t>> earlier_builtin_models() { return kEarlier; }

}  // namespace qelvo::codec
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

// Any bytes as a JPEG-LS lossless frame: decoded, proved by regenerating it, joined back (transcode_fuzz.hpp).
#include "fuzz/transcode_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qelvo::fuzz::transcode_one(qelvo::transcode::Syntax::JpegLs, data, size);
}

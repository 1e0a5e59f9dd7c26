/*
 * Formats a model identifier as hexadecimal text.
 */
#include "codec/model_id.hpp"

#include "common/hex.hpp"

namespace qelvo::codec {

std::string ModelId::text() const { return hex(bytes); }

}  // namespace qelvo::codec

/*
 * Checks a model id's text form: each byte as two lower-case hex digits, so bytes i * 17 read 00,
 * 11, ... ff.
 */
#include "codec/model_id.hpp"

#include <gtest/gtest.h>

namespace qelvo::codec {
namespace {

TEST(ModelId, TextIsThirtyTwoLowerCaseDigits) {
  ModelId id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(id.text(), "00112233445566778899aabbccddeeff");
}

}  // namespace
}  // namespace qelvo::codec

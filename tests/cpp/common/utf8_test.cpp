/*
 * valid_utf8 accepts only well-formed UTF-8. It rejects overlong forms, surrogates, values above
 * U+10FFFF, impossible lead bytes, stray continuation bytes and sequences cut short. lossy_utf8
 * keeps every valid sequence and writes EF BF BD (U+FFFD) in place of each maximal invalid part.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qelvo {
namespace {

TEST(Utf8, ValidOnlyWithoutOverlongFormsSurrogatesOrValuesBeyondUnicode) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool valid;
    std::string lossy;  // each maximal invalid part becomes one U+FFFD
  };
  const Case cases[] = {
      {"empty", {}, true, ""},
      {"ascii", {'a', 'Z', 0}, true, std::string("aZ\0", 3)},
      {"two, three and four bytes", {0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"overlong two bytes", {0xC0, 0xAF, 'x'}, false, "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"overlong three bytes", {0xE0, 0x80, 0xAF}, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", {0xED, 0xA0, 0x80}, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"beyond U+10FFFF", {0xF4, 0x90, 0x80, 0x80}, false,
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"largest code point", {0xF4, 0x8F, 0xBF, 0xBF}, true, "\xF4\x8F\xBF\xBF"},
      {"no such lead byte", {0xF5, 'a'}, false, "\xEF\xBF\xBD" "a"},
      {"lone continuation byte", {'a', 0x80}, false, "a\xEF\xBF\xBD"},
      {"sequence missing its last byte", {0xE2, 0x82, 'y'}, false, "\xEF\xBF\xBDy"},
      {"sequence cut by the end", {'y', 0xF0, 0x9F, 0x98}, false, "y\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    // Both functions are checked on every case.
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.name;
  }
}

}  // namespace
}  // namespace qelvo

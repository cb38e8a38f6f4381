// Text from other programs' clipboards: ill-formed UTF-8 and Latin-1.
#include "clipboard_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vx::capture::x11 {
namespace {

std::string sanitize(std::string_view bytes) {
  return sanitize_utf8(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

#define R "\xEF\xBF\xBD"  // U+FFFD

TEST(ClipboardText, EachMaximalInvalidSubpartBecomesOneReplacement) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"plain ж \xF0\x9F\x98\x80", "plain ж \xF0\x9F\x98\x80"},  // valid up to 4 bytes
      {"a\xFF"
       "b",
       "a" R "b"},                    // never a lead byte
      {"\x80", R},                    // stray continuation
      {"\xC0\xAF", R R},              // overlong '/'
      {"\xE0\x80\xAF", R R R},        // overlong, 3 bytes
      {"\xED\xA0\x80", R R R},        // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", R R R R},  // above U+10FFFF
      {"\xE2\x82", R},                // cut at the end
      {"\xE2\x82"
       "A",
       R "A"},  // cut before ASCII
      {"\xF0\x9F\x98"
       "\xF0\x9F\x98\x80",
       R "\xF0\x9F\x98\x80"},  // cut before a lead
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize(c.in), c.out) << testing::PrintToString(std::string(c.in));
  }
}

TEST(ClipboardText, Latin1BothWays) {
  const std::string_view latin1 = "caf\xE9 \xFF";
  EXPECT_EQ(latin1_to_utf8(
                std::span(reinterpret_cast<const unsigned char*>(latin1.data()), latin1.size())),
            "café ÿ");
  EXPECT_EQ(utf8_to_latin1("café ÿ € \xF0\x9F\x98\x80!"), "caf\xE9 \xFF ? ?!");
}

#undef R

}  // namespace
}  // namespace vx::capture::x11

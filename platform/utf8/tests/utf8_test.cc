#include "platform/utf8/utf8.h"
#include "platform/utf8/lower.h"

#include <gtest/gtest.h>

namespace utf8 {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidationPositionAndLossyAgree) {
  struct Case {
    std::string text;
    int64_t error;       // first ill-formed byte, -1 when valid
    std::string lossy;   // each maximal ill-formed subpart as one U+FFFD
  };
  const std::vector<Case> cases = {
      {"", -1, ""},
      {"plain ascii text", -1, "plain ascii text"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", -1, "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", -1, R},                                   // U+FFFD itself is valid
      {"\xF4\x8F\xBF\xBF", -1, "\xF4\x8F\xBF\xBF"},             // U+10FFFF
      {"12345678\xFF", 8, "12345678" + R},                      // after the 8-byte fast path
      {"report\xFF.txt", 6, "report" + R + ".txt"},
      {"\xC3\x28", 0, R + "("},                                 // bad continuation
      {"\xC0\xAF", 0, R + R},                                   // overlong: both bytes start nothing
      {"\xE0\x80\x80", 0, R + R + R},                           // overlong three-byte form
      {"\xED\xA0\x80", 0, R + R + R},                           // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, R + R + R + R},                   // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, R + R + R + R + R},           // five-byte form
      {"ab\xE2\x82", 2, "ab" + R},                              // truncated at the end: one subpart
      {"\xE2\x82\x41", 0, R + "A"},                             // truncated in the middle
      {"\xF0\x9F\x98", 0, R},
      {"\x80x", 0, R + "x"},                                    // lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_position(c.text), c.error) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid(c.text), c.error < 0);
    EXPECT_EQ(lossy(c.text), c.lossy) << testing::PrintToString(c.text);
    // Stepping covers every byte once and reads each ill-formed subpart as U+FFFD.
    std::string rebuilt;
    for (size_t i = 0; i < c.text.size();) {
      Step st = decode(c.text, i);
      ASSERT_GE(st.len, 1u);
      ASSERT_LE(i + st.len, c.text.size());
      append(rebuilt, st.cp);
      i += st.len;
    }
    EXPECT_EQ(rebuilt, c.lossy) << testing::PrintToString(c.text);
  }
}

TEST(Utf8, AppendRefusesWhatIsNotAScalarValue) {
  std::string out;
  append(out, 0x41);
  append(out, 0xE9);
  append(out, 0x20AC);
  append(out, 0x1F600);
  EXPECT_EQ(out, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  append(out, 0xD800);
  append(out, 0x110000);
  EXPECT_EQ(out, R + R);
}


TEST(Utf8, LowerUnicode) {
  EXPECT_EQ(lower_unicode("OSS_ENDPOINT"), "oss_endpoint");
  EXPECT_EQ(lower_unicode("\u212a"), "k");                   // Kelvin sign
  EXPECT_EQ(lower_unicode("\u0130"), "i\u0307");             // one code point becomes two
  EXPECT_EQ(lower_unicode("\u039f\u03a3"), "\u03bf\u03c2");  // a final sigma
  EXPECT_EQ(lower_unicode(""), "");
  EXPECT_EQ(lower_unicode("A\xff"), std::nullopt);
}

}  // namespace
}  // namespace utf8

#include "platform/utf8/quoted.h"

#include <gtest/gtest.h>

namespace utf8 {
namespace {

TEST(DebugQuoted, EscapesWhatADebugTextMustNotShowRaw) {
  struct Case {
    std::string_view text;
    const char* want;
  };
  // The NUL case states its length, since a string_view made from the bare literal would end at
  // the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("x\0y", 3), R"("x\0y")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      // Bytes above ASCII, well-formed or not, pass as they are.
      {"\xC3\xA9\xFF", "\"\xC3\xA9\xFF\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.text), c.want) << testing::PrintToString(std::string(c.text));
}

}  // namespace
}  // namespace utf8

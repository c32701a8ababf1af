#include "src/text/chunker.h"

#include <gtest/gtest.h>

namespace sorvi {
namespace {

// Characters counted the way the chunker counts them.
size_t chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// n characters, each one of `alphabet` in turn, so every position is recognisable.
std::string text_of(size_t n, const std::vector<std::string>& alphabet) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += alphabet[i % alphabet.size()];
  return s;
}

TEST(Chunker, WindowEdges) {
  struct Case {
    size_t n;
    std::vector<size_t> lengths;
  } cases[] = {
      {1, {1}},
      {622, {622}},
      {623, {623, 1}},
      {750, {750, 128}},
      {751, {750, 129}},
      {1244, {750, 622}},
      {1245, {750, 623, 1}},
      {1300, {750, 678, 56}},
  };
  // One-byte, two-byte, and mixed one- to four-byte characters: windows never depend on bytes.
  const std::vector<std::vector<std::string>> alphabets = {
      {"a", "b", "c", "d", "e", "f", "g"},
      {"\xC3\xA9", "\xC3\xB1"},
      {"x", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "y"},
  };
  for (const auto& alpha : alphabets) {
    for (const auto& c : cases) {
      std::string text = text_of(c.n, alpha);
      auto chunks = chunk_text(text);
      ASSERT_EQ(chunks.size(), c.lengths.size()) << c.n;
      for (size_t k = 0; k < chunks.size(); ++k) {
        EXPECT_EQ(chars(chunks[k]), c.lengths[k]) << c.n << " chunk " << k;
        // Chunk k is exactly the text from character 622k on.
        EXPECT_EQ(chunks[k], text_of(622 * k + c.lengths[k], alpha).substr(text_of(622 * k, alpha).size()))
            << c.n << " chunk " << k;
      }
    }
  }
}

TEST(Chunker, TrimsOnlyUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"  abc \n", {"abc"}},
      {"\xC2\xA0\xE3\x80\x80" "abc\xC2\x85\xE2\x80\xA8\xE2\x80\xAF", {"abc"}},  // NBSP, ideographic space, NEL, LS, NNBSP
      {"\xEF\xBB\xBF" "abc", {"\xEF\xBB\xBF" "abc"}},                           // a byte-order mark is not trimmed
      {"\xE2\x80\x8B" "a\xE2\x80\x8B", {"\xE2\x80\x8B" "a\xE2\x80\x8B"}},        // nor a zero-width space
      {"a   \n\n   b", {"a   \n\n   b"}},                                        // inner blanks stay
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_text(c.text), c.want) << c.text;
  // The BOM counts as one character: 622 letters behind it make two chunks.
  EXPECT_EQ(chunk_text("\xEF\xBB\xBF" + std::string(622, 'a')).size(), 2u);
  EXPECT_TRUE(is_blank("\xE3\x80\x80 \n"));
  EXPECT_FALSE(is_blank("\xEF\xBB\xBF"));
}

TEST(Chunker, LongWhiteSpaceRunInsideMakesABlankChunk) {
  std::string text = "a" + std::string(2000, ' ') + "b";
  auto chunks = chunk_text(text);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_TRUE(is_blank(chunks[1]));
  EXPECT_EQ(chunks[3].back(), 'b');
}

}  // namespace
}  // namespace sorvi

/*
 * Builds whole tokenizer pipelines from InvertedIndexParams and compares their output with tables
 * of expected tokens. Cases start from bare(), switch on what they need and go through run(),
 * which renders text and position together so that one comparison covers both. Further tests cover
 * parameters that build_tokenizer must refuse, copies and accept sets in tokenize_text, and the
 * stop lists by language.
 */
#include "vimra-index/scalar/inverted/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vimra-index/scalar/inverted/stop_words.h"

namespace vimra::index {
namespace {

// Language, the n-gram bounds and prefix_only keep their defaults, which the n-gram cases rely on.
InvertedIndexParams bare(std::string base) {
  InvertedIndexParams p;
  p.base_tokenizer = std::move(base);
  p.max_token_length = std::nullopt;
  p.lower_case = p.stem = p.remove_stop_words = p.ascii_folding = false;
  return p;
}

// "text@position" for every token.
std::vector<std::string> run(const InvertedIndexParams& p, std::string_view text) {
  // A failed build is recorded without ending the test, so the early return is needed before t is
  // dereferenced.
  auto t = build_tokenizer(p);
  EXPECT_TRUE(t) << t.error().to_string();
  if (!t) return {};
  std::vector<std::string> out;
  for (const Token& tok : t->tokens(text)) out.push_back(tok.text + "@" + std::to_string(tok.position));
  return out;
}

using Strings = std::vector<std::string>;

TEST(InvertedTokenizer, PipelineCases) {
  // Lower casing is on by default, and the stop list sees what the earlier filters leave. With it
  // off, "The" does not match the stop word and stays at position 0.
  InvertedIndexParams no_lower;
  no_lower.lower_case = false;
  InvertedIndexParams greek_stem = bare("simple");
  greek_stem.language = Language::Greek;
  greek_stem.stem = true;
  greek_stem.lower_case = true;
  // The default bounds are both 3: "hello" gives three pieces of three letters and none longer.
  // The pieces all carry position 0.
  InvertedIndexParams ngram = bare("ngram");
  InvertedIndexParams prefix = ngram;
  prefix.prefix_only = true;
  InvertedIndexParams ngram12 = ngram;
  ngram12.min_ngram_length = 1, ngram12.max_ngram_length = 2;
  // The length limit is exclusive: with 40, a text of 39 bytes passes and one of 40 is dropped.
  // With 3, "cat" and "ét" (é takes two bytes) go and "at" stays.
  InvertedIndexParams raw40 = bare("raw");
  raw40.max_token_length = 40;
  InvertedIndexParams len3 = bare("simple");
  len3.max_token_length = 3;
  InvertedIndexParams len0 = bare("simple");
  len0.max_token_length = 0;
  InvertedIndexParams fold = bare("whitespace");
  fold.ascii_folding = true;
  InvertedIndexParams lower = bare("simple");
  lower.lower_case = true;
  struct Case {
    const char* what;
    InvertedIndexParams params;
    std::string text;
    Strings want;
  };
  // A dropped token leaves a gap in the positions: the default case starts at quick@1 because
  // "The" used up position 0. The literal with the byte ff is split in two, since the hex escape
  // would otherwise take the following b as another digit.
  const Case cases[] = {
      {"default", InvertedIndexParams(), "The quick brown foxes", {"quick@1", "brown@2", "fox@3"}},
      {"stop words after the earlier filters only", no_lower, "The quick", {"The@0", "quick@1"}},
      {"simple splits on every non-alphanumeric", bare("simple"), "a-b_c  d3,e\u00e9\u00b2x!", {"a@0", "b@1", "c@2", "d3@3", "e\u00e9\u00b2x@4"}},
      {"whitespace keeps punctuation", bare("whitespace"), " a-b\tc\nd\fe\rf\vg ", {"a-b@0", "c@1", "d@2", "e@3", "f\vg@4"}},
      {"raw is the whole text", bare("raw"), "Hello, World", {"Hello, World@0"}},
      {"raw empty text is one empty token", bare("raw"), "", {"@0"}},
      {"raw beyond the limit gives nothing", raw40, std::string(40, 'x'), {}},
      {"raw below the limit", raw40, std::string(39, 'x'), {std::string(39, 'x') + "@0"}},
      {"ngram", ngram, "hello", {"hel@0", "ell@0", "llo@0"}},
      {"ngram prefix only", prefix, "hello", {"hel@0"}},
      {"ngram counts characters", ngram12, "\u00e9t\u00e9", {"\u00e9@0", "\u00e9t@0", "t@0", "t\u00e9@0", "\u00e9@0"}},
      {"ngram shorter than the minimum", ngram, "hi", {}},
      {"length limit is bytes", len3, "cat at \u00e9t", {"at@1"}},
      {"length limit 0 drops all", len0, "a b", {}},
      {"lower case beyond ASCII", lower, "\u0130STANBUL \u00c9COLE \u03a3\u039f\u03a6\u0399\u0391", {"i\u0307stanbul@0", "\u00e9cole@1", "\u03c3\u03bf\u03c6\u03b9\u03b1@2"}},
      {"folding rewrites non-ASCII tokens only", fold, "caf\u00e9 na\u00efve \u00c6on stra\u00dfe \u0416", {"cafe@0", "naive@1", "AEon@2", "strasse@3", "\u0416@4"}},
      {"greek stems", greek_stem, "\u03a4\u03b1 \u03c0\u03b1\u03b9\u03b4\u03b9\u03ac", {"\u03c4\u03b1@0", "\u03c0\u03b1@1"}},
      {"invalid UTF-8 is repaired", bare("whitespace"), "a\xff" "b c", {"a\uFFFDb@0", "c@1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.params, c.text), c.want) << c.what;
}

TEST(InvertedTokenizer, BuildFailures) {
  InvertedIndexParams zero = bare("ngram");
  zero.min_ngram_length = 0;
  InvertedIndexParams inverted = bare("ngram");
  inverted.min_ngram_length = 4;
  inverted.max_ngram_length = 3;
  // The n-gram bounds are checked only for the ngram base, so a minimum of 0 does no harm here.
  InvertedIndexParams harmless = bare("simple");
  harmless.min_ngram_length = 0;
  InvertedIndexParams greek_stops = bare("simple");
  greek_stops.language = Language::Greek;
  greek_stops.remove_stop_words = true;
  InvertedIndexParams unknown = bare("Simple");
  unknown.language = Language::Greek;
  unknown.remove_stop_words = true;  // the base tokenizer is checked first
  struct Case {
    InvertedIndexParams params;
    const char* message;
  };
  const Case cases[] = {
      {zero, "An invalid argument was passed: 'min_gram must be greater than 0'"},
      {inverted, "An invalid argument was passed: 'min_gram must not be greater than max_gram'"},
      {greek_stops, "removing stop words for language Greek is not supported yet"},
      {unknown, "unknown base tokenizer Simple"},
  };
  for (const Case& c : cases) {
    auto t = build_tokenizer(c.params);
    ASSERT_FALSE(t) << c.message;
    EXPECT_EQ(t.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_NE(t.error().to_string().find(c.message), std::string::npos) << t.error().to_string();
  }
  EXPECT_TRUE(build_tokenizer(harmless));
  // These languages have no stop list, yet they build with stemming on because bare() leaves
  // remove_stop_words off.
  for (Language l : {Language::Arabic, Language::Tamil, Language::Turkish, Language::Romanian}) {
    InvertedIndexParams p = bare("simple");
    p.language = l;
    p.stem = true;
    EXPECT_TRUE(build_tokenizer(p)) << to_string(l);
  }
}

TEST(InvertedTokenizer, CopiesTokenizeOnTheirOwnAndCollectFilters) {
  auto t = build_tokenizer(InvertedIndexParams()).value();
  TextTokenizer copy = t;
  EXPECT_EQ(tokenize_text("Running runners run", copy), (Strings{"run", "runner", "run"}));
  // The accept set is compared with finished tokens, not with the words of the text: "Running"
  // becomes "run" and is kept, "runners" becomes "runner" and is dropped. Repeats stay, so "run"
  // comes back twice. An empty set accepts nothing, unlike leaving the argument out.
  std::unordered_set<std::string> accept{"run"};
  EXPECT_EQ(tokenize_text("Running runners run", t, &accept), (Strings{"run", "run"}));
  std::unordered_set<std::string> none;
  EXPECT_TRUE(tokenize_text("Running", t, &none).empty());
  auto offsets = copy.tokens("  \u00c9t\u00e9 x");
  ASSERT_EQ(offsets.size(), 2u);
  // Offsets are bytes of the input with an exclusive end: two spaces, then 2 + 1 + 2 bytes of
  // letters, give 2 to 7.
  EXPECT_EQ(offsets[0].offset_from, 2u);
  EXPECT_EQ(offsets[0].offset_to, 7u);
}

TEST(InvertedTokenizer, StopListSizes) {
  const std::pair<Language, size_t> sizes[] = {
      {Language::Danish, 94},     {Language::Dutch, 101},   {Language::English, 33},  {Language::Finnish, 234},
      {Language::French, 154},    {Language::German, 231},  {Language::Hungarian, 199}, {Language::Italian, 279},
      {Language::Norwegian, 172}, {Language::Portuguese, 203}, {Language::Russian, 159}, {Language::Spanish, 308},
      {Language::Swedish, 114},
  };
  for (auto [language, n] : sizes) {
    // This must end the test on null, since the size is read through the pointer next.
    ASSERT_NE(stop_words(language), nullptr) << to_string(language);
    EXPECT_EQ(stop_words(language)->size(), n) << to_string(language);
  }
  for (Language l : {Language::Arabic, Language::Greek, Language::Romanian, Language::Tamil, Language::Turkish})
    EXPECT_EQ(stop_words(l), nullptr);
  EXPECT_TRUE(stop_words(Language::English)->contains("with"));
}

}  // namespace
}  // namespace vimra::index

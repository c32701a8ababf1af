#include "vimra-index/common/fts_query.h"

#include <gtest/gtest.h>

namespace vimra::index {
namespace {

MatchQuery match(std::string terms, std::optional<std::string> column = std::nullopt) {
  MatchQuery q;
  q.terms = std::move(terms);
  q.column = std::move(column);
  return q;
}

TEST(FtsQuery, CopiesAreDeepAndDebugTextsNameEveryField) {
  BoostQuery boost{FtsQuery{match("report", "text")}, FtsQuery{match("draft")}, 0.25f};
  FtsQuery tree{Owned<BoostQuery>(boost)};
  FtsQuery copy = tree;
  // Changing the copy's sub-query leaves the original alone.
  auto& copied_boost = *std::get<Owned<BoostQuery>>(copy.kind);
  std::get<MatchQuery>(copied_boost.positive.kind).terms = "changed";
  EXPECT_EQ(std::get<MatchQuery>(std::get<Owned<BoostQuery>>(tree.kind)->positive.kind).terms, "report");

  EXPECT_EQ(FtsQuery{match("draft")}.debug_string(),
            "Match(MatchQuery { column: None, terms: \"draft\", boost: 1, fuzziness: None, max_expansions: 50, "
            "operator: Or, prefix_length: 0 })");
  EXPECT_EQ(BooleanQuery{}.debug_string(), "BooleanQuery { should: [], must: [], must_not: [] }");
  EXPECT_EQ(tree.debug_string().rfind("Boost(BoostQuery { positive: Match(MatchQuery { column: Some(\"text\")", 0), 0u);

  BooleanQuery b;
  b.must.push_back(FtsQuery{PhraseQuery{"text", "annual report", 2}});
  b.should.push_back(FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{{match("x", "a"), match("x", "b")}})});
  BooleanQuery b2 = b;
  EXPECT_EQ(b2.debug_string(), b.debug_string());
  EXPECT_NE(b.debug_string().find("Phrase(PhraseQuery { column: Some(\"text\"), terms: \"annual report\", slop: 2 })"),
            std::string::npos);
  EXPECT_EQ(FtsSearchParams{}.debug_string(),
            "FtsSearchParams { limit: None, wand_factor: 1, fuzziness: None, max_expansions: 50, phrase_slop: None, "
            "prefix_length: 0 }");
}

TEST(FtsQuery, QueryTextIsTheSearchedWordsOfTheFirstLeaf) {
  BooleanQuery boolean;
  boolean.must.push_back(FtsQuery{match("inside")});
  const struct {
    FtsQuery query;
    std::string text;
  } cases[] = {
      {FtsQuery{match("apple pie", "text")}, "apple pie"},
      {FtsQuery{PhraseQuery{std::nullopt, "new york", 0}}, "\"new york\""},
      {FtsQuery{Owned<BoostQuery>(BoostQuery{FtsQuery{match("apple")}, FtsQuery{match("pear")}, 0.5f})}, "apple"},
      {FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{{match("first", "a"), match("second", "b")}})}, "first"},
      {FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{})}, ""},
      {FtsQuery{Owned<BooleanQuery>(boolean)}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.query.query_text(), c.text) << c.query.debug_string();
  EXPECT_EQ(cases[1].query.query_text().size(), 10u);
}

TEST(FtsQuery, LacksColumnLooksWhereTheSearchGoes) {
  BooleanQuery only_must_not;
  only_must_not.must_not.push_back(FtsQuery{match("x")});
  BooleanQuery should_lacks;
  should_lacks.must.push_back(FtsQuery{match("x", "t")});
  should_lacks.should.push_back(FtsQuery{PhraseQuery{std::nullopt, "y", 0}});
  const struct {
    const char* what;
    FtsQuery query;
    bool lacks;
  } cases[] = {
      {"a match with a column", FtsQuery{match("x", "t")}, false},
      {"a match without", FtsQuery{match("x")}, true},
      {"a phrase without", FtsQuery{PhraseQuery{std::nullopt, "a b", 0}}, true},
      {"only under must_not", FtsQuery{Owned<BooleanQuery>(only_must_not)}, false},
      {"a should without", FtsQuery{Owned<BooleanQuery>(should_lacks)}, true},
      {"a boost whose negative has none",
       FtsQuery{Owned<BoostQuery>(BoostQuery{FtsQuery{match("a", "t")}, FtsQuery{match("b")}, 0.5f})}, true},
      {"a boost with both",
       FtsQuery{Owned<BoostQuery>(BoostQuery{FtsQuery{match("a", "t")}, FtsQuery{match("b", "t")}, 0.5f})}, false},
      {"an empty multi-match", FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{})}, false},
      {"a multi-match member without",
       FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{{match("a", "t"), match("b")}})}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.query.lacks_column(), c.lacks) << c.what;
}

TEST(FtsQuery, ACloneIsEqualAndSharesNothing) {
  BooleanQuery b;
  b.must.push_back(FtsQuery{match("x")});
  b.should.push_back(FtsQuery{Owned<BoostQuery>(BoostQuery{FtsQuery{match("a")}, FtsQuery{match("b")}, 0.5f})});
  const FtsQuery tree{Owned<BooleanQuery>(b)};
  FtsQuery copy = tree.clone();
  EXPECT_EQ(copy, tree);
  std::get<MatchQuery>((*std::get<Owned<BooleanQuery>>(copy.kind)).must[0].kind).column = "text";
  EXPECT_NE(copy, tree);
  EXPECT_FALSE(std::get<MatchQuery>(std::get<Owned<BooleanQuery>>(tree.kind)->must[0].kind).column);
}

}  // namespace
}  // namespace vimra::index

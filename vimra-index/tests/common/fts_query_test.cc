/*
 * Exercises the full-text query tree: copying and cloning, its debug and one-line texts, the words
 * and columns it reports, and the binding of leaves to indexed columns. Trees are built with
 * `match`, `boolean` and brace initialisation, nested nodes sitting in `Owned` inside the `kind`
 * variant. Table-driven tests stream the case's name or query text, so a failure tells which row
 * broke. The tests share no state and can run in any order.
 */
#include "vimra-index/common/fts_query.h"

#include <gtest/gtest.h>

namespace vimra::index {
namespace {

// Sets only terms and column. Boost, fuzziness, max_expansions, operator and prefix_length keep
// the defaults whose texts the first test pins down, so expected values built with this helper
// change along with those defaults.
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
  // The edit has to go through a reference into the copy's own node; with `copied_boost` taken by
  // value it would land in a temporary and the check below would prove nothing.
  std::get<MatchQuery>(copied_boost.positive.kind).terms = "changed";
  EXPECT_EQ(std::get<MatchQuery>(std::get<Owned<BoostQuery>>(tree.kind)->positive.kind).terms, "report");

  EXPECT_EQ(FtsQuery{match("draft")}.debug_string(),
            "Match(MatchQuery { column: None, terms: \"draft\", boost: 1.0, fuzziness: Some(0), max_expansions: 50, "
            "operator: Or, prefix_length: 0 })");
  EXPECT_EQ(BooleanQuery{}.debug_string(), "BooleanQuery { should: [], must: [], must_not: [] }");
  // `rfind(prefix, 0)` can match only at position 0, so a result of 0 means the text starts with
  // this prefix; what follows it is not checked here.
  EXPECT_EQ(tree.debug_string().rfind("Boost(BoostQuery { positive: Match(MatchQuery { column: Some(\"text\")", 0), 0u);

  BooleanQuery b;
  b.must.push_back(FtsQuery{PhraseQuery{"text", "annual report", 2}});
  // The outer braces build the MultiMatchQuery, the inner ones its list of matches.
  b.should.push_back(FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{{match("x", "a"), match("x", "b")}})});
  BooleanQuery b2 = b;
  EXPECT_EQ(b2.debug_string(), b.debug_string());
  EXPECT_NE(b.debug_string().find("Phrase(PhraseQuery { column: Some(\"text\"), terms: \"annual report\", slop: 2 })"),
            std::string::npos);
  EXPECT_EQ(FtsSearchParams{}.debug_string(),
            "FtsSearchParams { limit: None, wand_factor: 1.0, fuzziness: Some(0), max_expansions: 50, phrase_slop: None, "
            "prefix_length: 0 }");
}

// A match yields its terms and a phrase its terms in double quotes; a boost answers with its
// positive side, a multi-match with its first member. A boolean gives an empty text even though
// its `must` holds "inside", and so does a multi-match without members.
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
  // The 8 characters of `new york` plus two quotes make 10: the quotes belong to the returned
  // text.
  EXPECT_EQ(cases[1].query.query_text().size(), 10u);
}

// One leaf without a column is enough to make the whole tree lack one, whether it sits in
// `should`, on the negative side of a boost or in a multi-match. Leaves under `must_not` do not
// count, and an empty multi-match has no leaf that could lack a column.
TEST(FtsQuery, IsMissingColumnLooksWhereTheSearchGoes) {
  BooleanQuery only_must_not;
  only_must_not.must_not.push_back(FtsQuery{match("x")});
  // Its `must` leaf has a column, so the expected true can only come from the phrase in `should`.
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
  for (const auto& c : cases) EXPECT_EQ(c.query.is_missing_column(), c.lacks) << c.what;
}

TEST(FtsQuery, ACloneIsEqualAndSharesNothing) {
  BooleanQuery b;
  b.must.push_back(FtsQuery{match("x")});
  b.should.push_back(FtsQuery{Owned<BoostQuery>(BoostQuery{FtsQuery{match("a")}, FtsQuery{match("b")}, 0.5f})});
  const FtsQuery tree{Owned<BooleanQuery>(b)};
  FtsQuery copy = tree.clone();
  EXPECT_EQ(copy, tree);
  // Changes a leaf inside the clone's boolean node. The inequality below then shows that `==`
  // compares down to a nested leaf's column, and the last check that the original leaf still has
  // none.
  std::get<MatchQuery>((*std::get<Owned<BooleanQuery>>(copy.kind)).must[0].kind).column = "text";
  EXPECT_NE(copy, tree);
  EXPECT_FALSE(std::get<MatchQuery>(std::get<Owned<BooleanQuery>>(tree.kind)->must[0].kind).column);
}


// Parameters follow the field order of BooleanQuery: should, must, must_not. All three have the
// same type, so swapped arguments still compile and build a different query.
FtsQuery boolean(std::vector<FtsQuery> should, std::vector<FtsQuery> must, std::vector<FtsQuery> must_not) {
  return FtsQuery{Owned<BooleanQuery>(BooleanQuery{std::move(should), std::move(must), std::move(must_not)})};
}

TEST(FtsQuery, DescriptionsEscapeTextsAndShowFloatsAndOptionals) {
  MatchQuery m = match("say \"hi\"\n", "body");
  m.boost = 2.5f;
  m.fuzziness = std::nullopt;
  EXPECT_EQ(m.debug_string(),
            "MatchQuery { column: Some(\"body\"), terms: \"say \\\"hi\\\"\\n\", boost: 2.5, fuzziness: None, "
            "max_expansions: 50, operator: Or, prefix_length: 0 }");
  // The debug text turns to exponents for very small and very large floats, 1e-5 here and 3e16
  // below, while 2.5 above stays in plain decimals.
  m.boost = 1e-5f;
  EXPECT_NE(m.debug_string().find("boost: 1e-5,"), std::string::npos);
  m.boost = 3e16f;
  EXPECT_NE(m.debug_string().find("boost: 3e16,"), std::string::npos);
  FullTextSearchQuery request{FtsQuery{PhraseQuery{std::nullopt, "a b", 1}}, 10, 0.5f};
  EXPECT_EQ(request.debug_string(),
            "FullTextSearchQuery { query: Phrase(PhraseQuery { column: None, terms: \"a b\", slop: 1 }), limit: "
            "Some(10), wand_factor: Some(0.5) }");
  // Without the extra parentheses the preprocessor would split the macro's arguments at the commas
  // inside the braces. Passing `true` selects the indented form with one field per line.
  EXPECT_EQ((PhraseQuery{"t", "x", 0}.debug_string(true)),
            "PhraseQuery {\n    column: Some(\n        \"t\",\n    ),\n    terms: \"x\",\n    slop: 0,\n}");

  // The one-line form: a boost's factor in plain decimals, a boolean's must before should and
  // nothing of must_not.
  FtsQuery boost{Owned<BoostQuery>(BoostQuery{FtsQuery{match("a", "t")}, FtsQuery{match("b", "t")}, 1.0f})};
  // A whole factor reads `1` in this form, where the debug text writes `1.0`.
  EXPECT_EQ(boost.to_string(), "Boosting(positive=" + FtsQuery{match("a", "t")}.debug_string() + ", negative=" +
                                   FtsQuery{match("b", "t")}.debug_string() + ", negative_boost=1)");
  std::get<Owned<BoostQuery>>(boost.kind)->negative_boost = 1e-7f;
  EXPECT_TRUE(boost.to_string().ends_with("negative_boost=0.0000001)"));
  EXPECT_EQ(boolean({}, {}, {FtsQuery{match("x", "t")}}).to_string(), "Boolean(must=[], should=[])");
  // `should` is passed first but `must` is printed first, so output in field order would fail
  // here.
  EXPECT_EQ(boolean({FtsQuery{match("s")}}, {FtsQuery{match("m")}}, {}).to_string(),
            "Boolean(must=[" + FtsQuery{match("m")}.debug_string() + "], should=[" + FtsQuery{match("s")}.debug_string() +
                "])");
  EXPECT_EQ(FtsQuery{match("m")}.to_string(), FtsQuery{match("m")}.debug_string());
}

// Both sides of a boost contribute, the "n" under `must_not` does not, and a multi-match member
// without a column adds nothing, leaving {"u", "v"} from three members.
TEST(FtsQuery, ColumnsIgnoreMustNot) {
  const struct {
    FtsQuery query;
    std::set<std::string> columns;
  } cases[] = {
      {FtsQuery{match("x")}, {}},
      {FtsQuery{match("x", "a")}, {"a"}},
      {boolean({FtsQuery{match("x", "s")}}, {FtsQuery{PhraseQuery{"m", "y", 0}}}, {FtsQuery{match("z", "n")}}),
       {"m", "s"}},
      {FtsQuery{Owned<BoostQuery>(BoostQuery{FtsQuery{match("a", "p")}, FtsQuery{match("b", "q")}, 0.5f})}, {"p", "q"}},
      {FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{{match("a", "u"), match("a"), match("a", "v")}})}, {"u", "v"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.query.columns(), c.columns) << c.query.debug_string();
}

TEST(FtsQuery, FillColumnBindsLeavesToTheIndexedColumns) {
  const std::string none_indexed =
      "Cannot perform full text search unless an INVERTED index has been created on at least one column";
  const std::string specify = "the column must be specified in the query";
  // Each setting changed below differs from its default, so one lost while binding makes the
  // comparison with `tuned_bound` fail. With two columns the expected multi-match is built from
  // plain `match` calls instead: there the settings are dropped.
  MatchQuery tuned = match("hello world");
  tuned.boost = 2.0f;
  tuned.fuzziness = 2;
  tuned.max_expansions = 7;
  tuned.op = Operator::And;
  tuned.prefix_length = 1;
  MatchQuery tuned_bound = tuned;
  tuned_bound.column = "a";
  const FtsQuery bound_tree = boolean({FtsQuery{match("x", "a")}}, {}, {});
  struct Case {
    const char* what;
    FtsQuery query;
    std::vector<std::string> columns;
    // False keeps columns that leaves already have; true overwrites them, as when "a" becomes "b".
    bool replace;
    std::optional<FtsQuery> expected;  // none: the error below
    std::string error;
  };
  // The two `must_not` cases belong together. When only `must_not` lacks a column, the tree comes
  // back unchanged; once a `must` leaf lacks one, the whole tree is walked, so "y" under
  // `must_not` gets "b" too while "z" keeps its "a".
  const Case cases[] = {
      {"a match and one column keeps its settings", FtsQuery{tuned}, {"a"}, false, FtsQuery{tuned_bound}, ""},
      {"a match and two columns becomes a default multi-match", FtsQuery{tuned}, {"a", "b"}, false,
       FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{{match("hello world", "a"), match("hello world", "b")}})}, ""},
      {"a match without columns", FtsQuery{match("x")}, {}, false, std::nullopt, none_indexed},
      {"a phrase and one column", FtsQuery{PhraseQuery{std::nullopt, "a b", 2}}, {"c"}, false,
       FtsQuery{PhraseQuery{"c", "a b", 2}}, ""},
      {"a phrase and two columns", FtsQuery{PhraseQuery{std::nullopt, "a b", 0}}, {"c", "d"}, false, std::nullopt,
       specify},
      {"a phrase without columns", FtsQuery{PhraseQuery{std::nullopt, "a b", 0}}, {}, false, std::nullopt,
       none_indexed},
      {"only must_not lacks a column: unchanged", boolean({}, {FtsQuery{match("x", "a")}}, {FtsQuery{match("y")}}),
       {"b"}, false, boolean({}, {FtsQuery{match("x", "a")}}, {FtsQuery{match("y")}}), ""},
      {"a must lacks one: must_not is bound too",
       boolean({}, {FtsQuery{match("x")}}, {FtsQuery{match("y")}, FtsQuery{match("z", "a")}}), {"b"}, false,
       boolean({}, {FtsQuery{match("x", "b")}}, {FtsQuery{match("y", "b")}, FtsQuery{match("z", "a")}}), ""},
      {"a bound tree and no columns", bound_tree, {}, false, bound_tree, ""},
      {"replace rebinds a bound leaf", FtsQuery{match("x", "a")}, {"b"}, true, FtsQuery{match("x", "b")}, ""},
      {"a boost binds both sides",
       FtsQuery{Owned<BoostQuery>(BoostQuery{FtsQuery{match("p")}, FtsQuery{match("n", "z")}, 0.25f})}, {"a"}, false,
       FtsQuery{Owned<BoostQuery>(BoostQuery{FtsQuery{match("p", "a")}, FtsQuery{match("n", "z")}, 0.25f})}, ""},
      {"a boost's error is the first side's",
       FtsQuery{Owned<BoostQuery>(BoostQuery{FtsQuery{PhraseQuery{}}, FtsQuery{match("n")}, 0.25f})}, {}, false,
       std::nullopt, none_indexed},
      {"a multi-match member facing two columns",
       FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{{match("x", "a"), match("x")}})}, {"a", "b"}, false,
       std::nullopt, specify},
      {"a multi-match member and one column",
       FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{{match("x", "a"), match("x")}})}, {"b"}, false,
       FtsQuery{Owned<MultiMatchQuery>(MultiMatchQuery{{match("x", "a"), match("x", "b")}})}, ""},
  };
  for (const Case& c : cases) {
    auto got = c.query.fill_column(c.columns, c.replace);
    if (c.expected) {
      // An ASSERT leaves the test at once, which keeps the dereference below from reading a result
      // that holds an error; the remaining cases are then not run.
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.expected) << c.what << ": " << got->debug_string();
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().kind(), VimraError::Kind::InvalidInput) << c.what;
      // Looks for the expected words within the message, so other text may surround them.
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << c.what << ": " << got.error().to_string();
    }
  }
  // An empty column list is refused on creation; one column gives one match with default settings.
  auto none = MultiMatchQuery::try_new("x", {});
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().to_string().find("Cannot create MultiMatchQuery with no columns"), std::string::npos);
  EXPECT_EQ(MultiMatchQuery::try_new("x", {"only"})->match_queries, (std::vector<MatchQuery>{match("x", "only")}));
}

}  // namespace
}  // namespace vimra::index

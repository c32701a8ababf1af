// Full-text scans over a table whose text columns carry inverted indices and which gained a
// fragment after they were built: the plans chosen (by their explain text), the search
// parameters, and the rows answered beside a row-by-row evaluation of the same words.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "platform/rt/pool.h"
#include "platform/sql/exec/plan.h"
#include "vimra-core/tests/support/child_process.h"
#include "vimra-index/scalar/inverted/params.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/write/delete.h"
#include "vimra/write/insert.h"

namespace vimra {
namespace {

using testing_fixtures::stream_of;
using Kind = VimraError::Kind;
using Ids = std::set<int32_t>;

std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

arrow::SchemaRef docs_schema() {
  return std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int32(), false), arrow::field("cat", arrow::utf8(), true),
      arrow::field("title", arrow::utf8(), true), arrow::field("text", arrow::utf8(), true)});
}

struct Doc {
  int32_t id;
  const char* cat;
  const char* title;
  const char* text;
};

// Rows 0-11 are indexed; 12-15 come later in a fragment of their own.
const std::vector<Doc> kIndexed{
    {0, "a", "fox tales", "the quick brown fox"},
    {1, "b", "dogs", "a lazy brown dog sleeps"},
    {2, "a", "jumping", "quick quick fox jumps high"},
    {3, "b", "bears", "brown bears eat honey"},
    {4, "a", "fox and dog", "the fox and the dog are friends"},
    {5, "b", "speed", "quick animals run fast"},
    {6, "a", "colours", "quick brown colours"},
    {7, "b", "night", "the owl hunts at night"},
    {8, "a", "foxes", "a fox hides in the brown grass"},
    {9, "b", "honey", "bees make honey"},
    {10, "a", "quick notes", "notes taken quick"},
    {11, "b", "dog days", "the dog days of summer"},
};
const std::vector<Doc> kAppended{
    {12, "a", "again", "a quick brown fox again"},
    {13, "b", "chase", "dogs chase the fox"},
    {14, "a", "brown fox", "nothing to see"},
    {15, "b", "quiet", "the brown quick fox"},
};

arrow::RecordBatch batch_of(const std::vector<Doc>& docs) {
  std::vector<int32_t> ids;
  std::vector<std::string> cats, titles, texts;
  for (const Doc& d : docs) {
    ids.push_back(d.id);
    cats.emplace_back(d.cat);
    titles.emplace_back(d.title);
    texts.emplace_back(d.text);
  }
  return arrow::RecordBatch::try_new(docs_schema(), {arrow::Int32Array::from_vector(ids), arrow::StringArray::from_strings(cats),
                                                     arrow::StringArray::from_strings(titles),
                                                     arrow::StringArray::from_strings(texts)})
      .value();
}

index::FtsQuery match(std::string terms, std::optional<std::string> column = "text",
                      index::Operator op = index::Operator::Or) {
  index::MatchQuery m;
  m.column = std::move(column);
  m.terms = std::move(terms);
  m.op = op;
  return index::FtsQuery{std::move(m)};
}

index::FtsQuery phrase(std::string terms, uint32_t slop = 0) {
  return index::FtsQuery{index::PhraseQuery{std::string("text"), std::move(terms), slop}};
}

index::FtsQuery boolean(std::vector<index::FtsQuery> should, std::vector<index::FtsQuery> must,
                        std::vector<index::FtsQuery> must_not = {}) {
  return index::FtsQuery{index::Owned<index::BooleanQuery>(
      index::BooleanQuery{std::move(should), std::move(must), std::move(must_not)})};
}

// A multi-match of (terms, column) members, in this order.
index::FtsQuery multi_match(const std::vector<std::pair<std::string, std::optional<std::string>>>& members) {
  index::MultiMatchQuery multi;
  for (const auto& [terms, column] : members) {
    multi.match_queries.push_back(std::get<index::MatchQuery>(match(terms, column).kind));
  }
  return index::FtsQuery{index::Owned<index::MultiMatchQuery>(std::move(multi))};
}

index::FtsQuery boosted(index::FtsQuery positive, index::FtsQuery negative) {
  return index::FtsQuery{
      index::Owned<index::BoostQuery>(index::BoostQuery{std::move(positive), std::move(negative), 0.5f})};
}

index::FullTextSearchQuery full(index::FtsQuery q, std::optional<int64_t> limit = std::nullopt) {
  return index::FullTextSearchQuery{std::move(q), limit, std::nullopt};
}

class ScannerFts : public ::testing::Test {
 protected:
  // The indexed rows, an index on each of `indexed`, then (with `append`) the later fragment.
  void make(std::vector<std::string> indexed, bool append) {
    dir = std::make_unique<objstore::testing::TempDir>();
    const Schema schema = Schema::try_from_arrow(*docs_schema()).value();
    auto d = InsertBuilder(dir->path()).execute(stream_of({batch_of(kIndexed)}), schema);
    ASSERT_TRUE(d) << d.error().to_string();
    Dataset ds = std::move(*d);
    for (const std::string& column : indexed) {
      auto params = std::make_shared<index::InvertedIndexParams>();
      params->with_position = true;
      ASSERT_TRUE(create_index(ds, {column}, index::IndexType::Inverted, std::nullopt, params, false));
    }
    if (append) {
      WriteParams params;
      params.mode = WriteMode::Append;
      auto appended = InsertBuilder(std::make_shared<const Dataset>(ds))
                          .with_params(params)
                          .execute(stream_of({batch_of(kAppended)}), schema);
      ASSERT_TRUE(appended) << appended.error().to_string();
      ds = std::move(*appended);
    }
    dataset = std::make_shared<Dataset>(std::move(ds));
  }

  Scanner scanner(index::FullTextSearchQuery q) const {
    Scanner s(dataset);
    EXPECT_TRUE(s.project({"id"}));
    EXPECT_TRUE(s.full_text_search(std::move(q)));
    return s;
  }

  static std::string explain(const Scanner& s) {
    auto plan = s.build_plan();
    EXPECT_TRUE(plan) << plan.error().to_string();
    return plan ? sql::displayable(**plan) : "";
  }

  // (id, score) rows in the order the scan gives them.
  static std::vector<std::pair<int32_t, float>> run(const Scanner& s) {
    std::vector<std::pair<int32_t, float>> out;
    auto stream = s.into_stream();
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return out;
    for (;;) {
      auto item = (*stream)->next();
      EXPECT_TRUE(item) << item.error().to_string();
      if (!item || !*item) break;
      const arrow::RecordBatch& b = **item;
      const auto& ids = arrow::as<arrow::Int32Array>(*b.column(*b.schema()->index_of("id")));
      const auto& scores = arrow::as<arrow::Float32Array>(*b.column(*b.schema()->index_of("_score")));
      for (int64_t i = 0; i < b.num_rows(); ++i) out.emplace_back(ids.value(i), scores.value(i));
    }
    return out;
  }

  static Ids ids(const std::vector<std::pair<int32_t, float>>& rows) {
    Ids out;
    for (const auto& [id, score] : rows) out.insert(id);
    return out;
  }

  // The rows holding every token of `words` in `column`, by contains_tokens on the rows
  // themselves (no index answers it).
  Ids holding(const std::string& column, const std::string& words, const std::string& also = "") const {
    Scanner s(dataset);
    EXPECT_TRUE(s.project({"id"}));
    s.use_scalar_index(false);
    s.filter(fmt::format("contains_tokens({}, '{}'){}", column, words, also.empty() ? "" : " AND " + also));
    Ids out;
    auto stream = s.into_stream();
    EXPECT_TRUE(stream) << stream.error().to_string();
    for (;;) {
      auto item = (*stream)->next();
      EXPECT_TRUE(item) << item.error().to_string();
      if (!item || !*item) break;
      const auto& col = arrow::as<arrow::Int32Array>(*(**item).column(0));
      for (int64_t i = 0; i < col.length(); ++i) out.insert(col.value(i));
    }
    return out;
  }

  static void expect_best_first(const std::vector<std::pair<int32_t, float>>& rows) {
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_GE(rows[i - 1].second, rows[i].second) << i;
  }

  std::unique_ptr<objstore::testing::TempDir> dir;
  std::shared_ptr<const Dataset> dataset;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ScannerFts, PlanShapesFollowTheQueryAndTheIndexCoverage) {
  make({"text", "title"}, false);
  // Every fragment indexed: the index search alone.
  std::string all = explain(scanner(full(match("fox"))));
  EXPECT_NE(all.find("MatchQuery: query=fox"), std::string::npos) << all;
  EXPECT_EQ(all.find("SortExec"), std::string::npos) << all;
  EXPECT_EQ(all.find("FlatMatchQuery"), std::string::npos) << all;

  // No column named and two indexed text columns: a multi-match over both, best per row.
  std::string multi = explain(scanner(full(match("fox", std::nullopt))));
  EXPECT_NE(multi.find("AggregateExec"), std::string::npos) << multi;
  EXPECT_EQ(count_of(multi, "MatchQuery: query=fox"), 2u) << multi;

  // Three musts: two inner joins, the first two joined first.
  std::string musts = explain(scanner(full(boolean({}, {match("fox"), match("brown"), match("quick")}))));
  EXPECT_EQ(count_of(musts, "HashJoinExec"), 2u) << musts;
  EXPECT_NE(musts.find("BooleanQuery"), std::string::npos) << musts;
  EXPECT_NE(musts.find("EmptyExec"), std::string::npos) << musts;

  index::FtsQuery boost{index::Owned<index::BoostQuery>(index::BoostQuery{match("fox"), match("dog"), 0.5f})};
  std::string boosted = explain(scanner(full(boost)));
  EXPECT_NE(boosted.find("BoostQuery: negative_boost=0.5"), std::string::npos) << boosted;
  EXPECT_EQ(count_of(boosted, "MatchQuery"), 2u) << boosted;

  // A multi-match planned member by member keeps its members' order under the union.
  std::string ordered = explain(scanner(full(multi_match({{"fox", "text"}, {"dog", "title"}, {"honey", "text"}}))));
  const size_t fox = ordered.find("MatchQuery: query=fox"), dog = ordered.find("MatchQuery: query=dog"),
               honey = ordered.find("MatchQuery: query=honey");
  ASSERT_NE(honey, std::string::npos) << ordered;
  EXPECT_LT(fox, dog) << ordered;
  EXPECT_LT(dog, honey) << ordered;
  EXPECT_EQ(count_of(ordered, "MatchQuery:"), 3u) << ordered;
  EXPECT_NE(ordered.find("AggregateExec"), std::string::npos) << ordered;

  // A multi-match without members searches nothing.
  Scanner none = scanner(full(index::FtsQuery{index::Owned<index::MultiMatchQuery>(index::MultiMatchQuery{})}));
  EXPECT_NE(explain(none).find("EmptyExec"), std::string::npos);
  EXPECT_TRUE(run(none).empty());

  std::string phrased = explain(scanner(full(phrase("brown fox"))));
  EXPECT_NE(phrased.find("PhraseQuery: query=brown fox"), std::string::npos) << phrased;
}

// The rows a search finds are checked on their text where the query reads it anyway: above
// the take that reads it, under whatever drops or cuts rows (a filter, an ordering, a limit
// smaller than the search's), and by the search itself, reading the text on its own, when the
// query does not read it. The text is taken once in every plan.
TEST_F(ScannerFts, TheRowsFoundAreCheckedOnTheTextTheQueryReads) {
  make({"text", "title"}, false);
  struct Case {
    const char* name;
    std::vector<std::string> columns;
    std::optional<int64_t> search_limit, limit, offset;
    bool ordered;
    // The node right above the check, or "" for no check node.
    const char* above;
  };
  for (const Case& c : std::vector<Case>{
           {"without the text", {"id"}, std::nullopt, 10, std::nullopt, false, ""},
           {"the text and the search's own limit", {"id", "text"}, std::nullopt, 10, std::nullopt, false, "ProjectionExec"},
           {"past an offset", {"id", "text"}, std::nullopt, 10, 5, false, "GlobalLimitExec"},
           {"a search limit past the query's", {"id", "text"}, 50, 10, std::nullopt, false, "GlobalLimitExec"},
           {"ordered", {"id", "text"}, std::nullopt, 10, std::nullopt, true, "SortExec"},
       }) {
    SCOPED_TRACE(c.name);
    Scanner s(dataset);
    ASSERT_TRUE(s.project(c.columns));
    ASSERT_TRUE(s.limit(c.limit, c.offset));
    if (c.ordered) {
      ASSERT_TRUE(s.order_by(std::vector<SortKey>{{"id", true, false}}));
    }
    ASSERT_TRUE(s.full_text_search(full(match("fox"), c.search_limit)));
    const std::string plan = explain(s);
    std::vector<std::string> lines;
    for (size_t at = 0, next; at < plan.size(); at = next + 1) {
      next = plan.find('\n', at);
      if (next == std::string::npos) next = plan.size();
      const std::string line = plan.substr(at, next - at);
      lines.push_back(line.substr(line.find_first_not_of(' ')));
    }
    size_t check = 0;
    while (check < lines.size() && !lines[check].starts_with("TermsCheck")) ++check;
    if (std::string(c.above).empty()) {
      EXPECT_EQ(check, lines.size()) << plan;
    } else {
      ASSERT_LT(check, lines.size()) << plan;
      ASSERT_GT(check, 0u) << plan;
      EXPECT_TRUE(lines[check - 1].starts_with(c.above)) << plan;
      EXPECT_TRUE(lines[check + 1].starts_with("Take")) << plan;
    }
    EXPECT_EQ(count_of(plan, "(text)"), c.columns.size() - 1) << plan;
  }
}

// A text column whose index is of another kind is no candidate for a query naming no column.
TEST_F(ScannerFts, OnlyInvertedIndicesMakeCandidateColumns) {
  make({"text"}, false);
  Dataset d = *dataset;
  ASSERT_TRUE(create_index(d, {"title"}, index::IndexType::BTree, std::nullopt,
                           std::make_shared<ScalarIndexParams>(std::nullopt), false));
  dataset = std::make_shared<const Dataset>(std::move(d));
  std::string plan = explain(scanner(full(match("fox", std::nullopt))));
  EXPECT_EQ(count_of(plan, "MatchQuery: query=fox"), 1u) << plan;
  EXPECT_EQ(plan.find("AggregateExec"), std::string::npos) << plan;
}

TEST_F(ScannerFts, AnAppendedFragmentIsSearchedFlatBesideTheIndex) {
  make({"text"}, true);
  Scanner s = scanner(full(match("fox")));
  std::string plan = explain(s);
  for (const char* node : {"SortExec", "RepartitionExec", "UnionExec", "MatchQuery: query=fox",
                           "FlatMatchQuery: query=fox", "VimraScan"}) {
    EXPECT_NE(plan.find(node), std::string::npos) << node << "\n" << plan;
  }
  EXPECT_EQ(plan.find("FilterExec"), std::string::npos) << plan;
  auto rows = run(s);
  EXPECT_EQ(ids(rows), holding("text", "fox"));
  EXPECT_TRUE(ids(rows).count(12) && ids(rows).count(13) && ids(rows).count(15));
  expect_best_first(rows);

  // Under And every word counts, on both sides.
  auto both = run(scanner(full(match("quick fox", "text", index::Operator::And))));
  EXPECT_EQ(ids(both), holding("text", "quick fox"));
}

TEST_F(ScannerFts, SearchLimitsComeFromTheQueryElseTheScannersLimitAndOffset) {
  make({"text", "title"}, true);
  struct Case {
    const char* what;
    std::optional<int64_t> query_limit, limit, offset;
    bool multi;
    const char* fetch;  // in the top sort's display; "" for none
  } cases[] = {
      {"limit 10 and offset 5", std::nullopt, 10, 5, false, "TopK(fetch=15)"},
      {"an offset alone", std::nullopt, std::nullopt, 5, false, ""},
      {"a query limit wins", 3, 10, 5, false, "TopK(fetch=3)"},
      // The multi-match keeps the rows an offset skips as well.
      {"multi-match, limit 10 and offset 5", std::nullopt, 10, 5, true, "TopK(fetch=15)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scanner s = scanner(full(match("fox", c.multi ? std::nullopt : std::optional<std::string>("text")), c.query_limit));
    ASSERT_TRUE(s.limit(c.limit, c.offset));
    std::string plan = explain(s);
    const size_t sort = plan.find("SortExec:");
    ASSERT_NE(sort, std::string::npos) << plan;
    const std::string line = plan.substr(sort, plan.find('\n', sort) - sort);
    if (*c.fetch) {
      EXPECT_NE(line.find(c.fetch), std::string::npos) << line;
    } else {
      EXPECT_EQ(line.find("fetch"), std::string::npos) << line;
    }
  }
  // Offset 2 of the best 4: the rows ranked 3 and 4 of the search without offset.
  auto ranked = run(scanner(full(match("fox"))));
  ASSERT_GE(ranked.size(), 4u);
  Scanner page = scanner(full(match("fox")));
  ASSERT_TRUE(page.limit(2, 2));
  auto rows = run(page);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second, ranked[2].second);
  EXPECT_EQ(rows[1].second, ranked[3].second);
}

TEST_F(ScannerFts, MultiMatchGivesEachRowOnceWithItsBestScore) {
  make({"text", "title"}, true);
  auto multi = run(scanner(full(match("fox", std::nullopt))));
  auto text = run(scanner(full(match("fox", "text"))));
  auto title = run(scanner(full(match("fox", "title"))));
  std::map<int32_t, float> best;
  for (const auto* side : {&text, &title}) {
    for (const auto& [id, score] : *side) best[id] = std::max(best[id], score);
  }
  std::map<int32_t, float> got;
  for (const auto& [id, score] : multi) EXPECT_TRUE(got.emplace(id, score).second) << "row " << id << " twice";
  EXPECT_EQ(got, best);
  expect_best_first(multi);
  // Row 14 holds fox only in its title, row 13 only in its text.
  EXPECT_TRUE(got.count(13) && got.count(14));
}

TEST_F(ScannerFts, PhrasesKeepTheirSlopWhereverTheyStand) {
  make({"text"}, true);
  // "quick brown" stands in order in the indexed rows 0 and 6 only; "brown quick" in 15. A
  // phrase searches the index alone: row 12, added later, holds the phrase but is not found.
  const Ids in_order{0, 6};
  EXPECT_EQ(ids(run(scanner(full(phrase("quick brown"))))), in_order);
  // Nested in a boolean query or a boost, the phrase is still a phrase, not an And.
  EXPECT_EQ(ids(run(scanner(full(boolean({}, {phrase("quick brown")}))))), in_order);
  index::FtsQuery boost{index::Owned<index::BoostQuery>(index::BoostQuery{phrase("quick brown"), match("zebra"), 0.5f})};
  EXPECT_EQ(ids(run(scanner(full(boost)))), in_order);
  // A slop of 1 lets one word stand between: "quick quick fox" holds "quick fox" anyway, "the
  // quick brown fox" gains it.
  Ids slop0 = ids(run(scanner(full(boolean({phrase("quick fox", 0)}, {})))));
  Ids slop1 = ids(run(scanner(full(boolean({phrase("quick fox", 1)}, {})))));
  EXPECT_FALSE(slop0.count(0));
  EXPECT_TRUE(slop1.count(0));
  EXPECT_TRUE(std::includes(slop1.begin(), slop1.end(), slop0.begin(), slop0.end()));
}

TEST_F(ScannerFts, BooleanClausesCombineRows) {
  make({"text"}, true);
  const Ids fox = holding("text", "fox");
  const Ids brown = holding("text", "brown");
  const Ids dog = holding("text", "dog");
  auto minus = [](Ids a, const Ids& b) {
    for (int32_t x : b) a.erase(x);
    return a;
  };
  Ids fox_and_brown;
  std::set_intersection(fox.begin(), fox.end(), brown.begin(), brown.end(),
                        std::inserter(fox_and_brown, fox_and_brown.end()));
  EXPECT_EQ(ids(run(scanner(full(boolean({}, {match("fox"), match("brown")}))))), fox_and_brown);
  EXPECT_EQ(ids(run(scanner(full(boolean({match("fox")}, {}, {match("dog")}))))), minus(fox, dog));
  EXPECT_EQ(ids(run(scanner(full(boolean({}, {match("fox")}, {match("brown")}))))), minus(fox, brown));
}

// The prefilter is built for the fragments the indices of every leaf cover, must_not leaves
// too: the appended fragment is covered only by the must_not column's index (made after
// the append), and a row there that the must_not clause excludes stays out with a filter
// and the prefilter on, as without them.
TEST_F(ScannerFts, AMustNotLeafExcludesItsRowsWhereOnlyItsIndexCoversThem) {
  make({"text"}, true);
  Dataset d = *dataset;
  auto params = std::make_shared<index::InvertedIndexParams>();
  ASSERT_TRUE(create_index(d, {"title"}, index::IndexType::Inverted, std::nullopt, params, false));
  dataset = std::make_shared<const Dataset>(std::move(d));
  Ids want = holding("text", "fox");
  for (int32_t id : holding("title", "again")) want.erase(id);
  ASSERT_TRUE(holding("text", "fox").count(12) && !want.count(12));
  for (bool prefilter : {true, false}) {
    SCOPED_TRACE(prefilter);
    Scanner s = scanner(full(boolean({match("fox")}, {}, {match("again", "title")})));
    s.filter("id >= 0").prefilter(prefilter);
    EXPECT_EQ(ids(run(s)), want);
  }
}

TEST_F(ScannerFts, AFilterOnAnotherColumnHoldsWithAndWithoutPrefilter) {
  make({"text"}, true);
  const Ids expected = holding("text", "fox", "cat = 'a'");
  for (bool prefilter : {true, false}) {
    SCOPED_TRACE(prefilter);
    Scanner s = scanner(full(match("fox")));
    s.filter("cat = 'a'").prefilter(prefilter);
    std::string plan = explain(s);
    EXPECT_NE(plan.find("FilterExec: cat@"), std::string::npos) << plan;
    // Only with a prefilter does the flat scan read the filter's column.
    EXPECT_EQ(plan.find("projection=[text, cat]") != std::string::npos, prefilter) << plan;
    EXPECT_EQ(ids(run(s)), expected);
  }
  // With a limit, a prefiltered search fills it from the passing rows; without a prefilter
  // the limit is taken first and the filter keeps what passes of it.
  auto unfiltered = run(scanner(full(match("fox"))));
  Scanner pre = scanner(full(match("fox")));
  pre.filter("cat = 'b'").prefilter(true);
  ASSERT_TRUE(pre.limit(2, std::nullopt));
  auto pre_rows = run(pre);
  Ids b_rows = holding("text", "fox", "cat = 'b'");
  EXPECT_EQ(pre_rows.size(), std::min<size_t>(2, b_rows.size()));
  for (const auto& [id, score] : pre_rows) EXPECT_TRUE(b_rows.count(id)) << id;
  Scanner post = scanner(full(match("fox")));
  post.filter("cat = 'b'").prefilter(false);
  ASSERT_TRUE(post.limit(2, std::nullopt));
  // Rows of equal score may come in either order, so the limit's two are known by their
  // scores: nothing the filter kept scores below the second best of the whole search.
  std::map<int32_t, float> score_of;
  std::vector<float> best;
  for (const auto& [id, score] : unfiltered) {
    score_of[id] = score;
    best.push_back(score);
  }
  std::sort(best.begin(), best.end(), std::greater<>());
  ASSERT_GE(best.size(), 2u);
  for (const auto& [id, score] : run(post)) {
    EXPECT_TRUE(b_rows.count(id)) << id;
    ASSERT_TRUE(score_of.count(id)) << id;
    EXPECT_FLOAT_EQ(score, score_of[id]) << id;
    EXPECT_GE(score, best[1]) << id;
  }
}

TEST_F(ScannerFts, DeletedRowsAreNeverAnswered) {
  make({"text"}, true);
  Dataset d = *dataset;
  ASSERT_TRUE(delete_rows(d, "id IN (0, 13)"));
  dataset = std::make_shared<const Dataset>(std::move(d));
  Ids want = holding("text", "fox");
  EXPECT_FALSE(want.count(0) || want.count(13));
  EXPECT_EQ(ids(run(scanner(full(match("fox"))))), want);
  EXPECT_EQ(ids(run(scanner(full(phrase("quick brown"))))), Ids{6});
}

// A search asked of some fragments answers with rows of those fragments only, on the index's
// side and on the side of the fragment appended after it, with a filter or none.
TEST_F(ScannerFts, ASearchOfListedFragmentsAnswersWithTheirRowsOnly) {
  make({"text"}, true);
  const auto& fragments = *dataset->manifest->fragments;
  ASSERT_EQ(fragments.size(), 2u);
  struct Case {
    const char* name;
    size_t listed;
    index::FtsQuery query;
    const char* filter;
    Ids want;
  };
  const std::vector<Case> cases{
      {"indexed fragment, match", 0, match("fox"), nullptr, Ids{0, 2, 4, 8}},
      {"indexed fragment, match, a filter", 0, match("fox"), "cat = 'a'", Ids{0, 2, 4, 8}},
      {"appended fragment, match", 1, match("fox"), nullptr, Ids{12, 13, 15}},
      {"appended fragment, match, a filter", 1, match("fox"), "cat = 'b'", Ids{13, 15}},
      {"indexed fragment, phrase", 0, phrase("quick brown"), nullptr, Ids{0, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scanner s = scanner(full(c.query));
    s.with_fragments({fragments[c.listed]});
    if (c.filter) s.filter(c.filter).prefilter(true);
    EXPECT_EQ(ids(run(s)), c.want);
  }
}

TEST_F(ScannerFts, ContainsTokensAnswersTheSameRowsByIndexAndByRows) {
  make({"text"}, true);
  for (const char* words : {"fox", "quick fox", "Brown", "honey bees", "zebra"}) {
    SCOPED_TRACE(words);
    Scanner s(dataset);
    ASSERT_TRUE(s.project({"id"}));
    s.filter(fmt::format("contains_tokens(text, '{}')", words));
    std::string plan = explain(s);
    // The index answers its fragments; the appended one is evaluated row by row.
    EXPECT_NE(plan.find("ScalarIndexQuery: query=[contains_tokens(text, "), std::string::npos) << plan;
    Ids by_index;
    auto stream = s.into_stream();
    ASSERT_TRUE(stream) << stream.error().to_string();
    for (;;) {
      auto item = (*stream)->next();
      ASSERT_TRUE(item) << item.error().to_string();
      if (!*item) break;
      const auto& col = arrow::as<arrow::Int32Array>(*(**item).column(0));
      for (int64_t i = 0; i < col.length(); ++i) by_index.insert(col.value(i));
    }
    EXPECT_EQ(by_index, holding("text", words));
  }
}

TEST_F(ScannerFts, RefusalsNameWhatIsMissing) {
  make({"text"}, false);
  struct Case {
    const char* what;
    index::FtsQuery query;
    const char* message;
  } cases[] = {
      {"a column without an index", match("a", "cat"), "Column cat has no inverted index"},
      {"only must_not", boolean({}, {}, {match("fox")}), "boolean query must have at least one should/must query"},
      {"a failing must_not first", boolean({}, {}, {match("fox", "cat")}), "Column cat has no inverted index"},
      // Leaves are looked at should first, then must, then must_not.
      {"a failing should and must", boolean({match("fox", "title")}, {match("fox", "cat")}),
       "Column title has no inverted index"},
      // Children planned at once: the failing one's error, whichever child it is.
      {"a failing multi-match member", multi_match({{"fox", "text"}, {"fox", "cat"}, {"dog", "text"}}),
       "Column cat has no inverted index"},
      {"a failing boost negative", boosted(match("fox"), match("fox", "cat")), "Column cat has no inverted index"},
      {"a failing boost positive", boosted(match("fox", "title"), match("dog")), "Column title has no inverted index"},
      {"a failing nested boost", boosted(match("fox"), boosted(match("dog"), match("a", "cat"))),
       "Column cat has no inverted index"},
      {"a member without a column", multi_match({{"fox", "text"}, {"fox", std::nullopt}}),
       "the column must be specified in the query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto plan = scanner(full(c.query)).build_plan();
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind(), Kind::InvalidInput);
    EXPECT_EQ(text_of(plan.error()), c.message);
  }
  // Taking the query checks every leaf's column, must_not leaves too.
  Scanner s(dataset);
  auto refused = s.full_text_search(full(boolean({match("fox")}, {}, {match("fox", "nowhere")})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "Column nowhere not found");
  EXPECT_FALSE(s.full_text_query());

  // No column named and no indexed column.
  make({}, false);
  auto plan = scanner(full(match("fox", std::nullopt))).build_plan();
  ASSERT_FALSE(plan);
  EXPECT_EQ(text_of(plan.error()),
            "Cannot perform full text search unless an INVERTED index has been created on at least one column");
}


// A query nested deeper than 50 levels (its leaf counted) is refused when the scanner takes
// it, before anything is planned: each level of a deep tree used to plan with a copy of the
// whole tree below it, 1,000 levels took 133 MB and 10,000 more than 4 GB. One at the limit
// answers as its leaf does, through every kind of nesting.
TEST_F(ScannerFts, QueriesNestedPastTheLimitAreRefusedBeforePlanning) {
  make({"text"}, true);
  using Wrap = std::function<index::FtsQuery(index::FtsQuery)>;
  const std::pair<const char*, Wrap> wraps[] = {
      {"should", [](index::FtsQuery q) { return boolean({std::move(q)}, {}); }},
      {"must", [](index::FtsQuery q) { return boolean({}, {std::move(q)}); }},
      {"boost", [](index::FtsQuery q) { return boosted(std::move(q), match("nowhere")); }},
      {"negative side", [](index::FtsQuery q) { return boosted(match("fox"), std::move(q)); }},
      {"must_not", [](index::FtsQuery q) { return boolean({match("fox")}, {}, {std::move(q)}); }},
  };
  auto nested = [](size_t levels, const Wrap& wrap) {
    index::FtsQuery q = match("fox");
    for (size_t i = 0; i < levels; ++i) q = wrap(std::move(q));
    return q;
  };
  const Ids fox = holding("text", "fox");
  for (const auto& [what, wrap] : wraps) {
    SCOPED_TRACE(what);
    // Each must_not level takes from the fox rows what the level below gives: an odd
    // count of them leaves none.
    const Ids want = std::string_view(what) == "must_not" ? Ids{} : fox;
    EXPECT_EQ(ids(run(scanner(full(nested(49, wrap))))), want);
    for (size_t levels : {50, 3000}) {
      SCOPED_TRACE(levels);
      Scanner s(dataset);
      auto refused = s.full_text_search(full(nested(levels, wrap)));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
      EXPECT_EQ(text_of(refused.error()), "Full-text query nested too deeply: more than 50 levels");
      EXPECT_FALSE(s.full_text_query());
    }
  }
}

// The words the many-clause query cycles through: some held by rows, some by none.
const std::vector<std::string> kClauseWords{"fox", "honey", "owl", "nowhere", "dog", "summer", "absent", "bees"};

// The largest count of this process's threads seen while `run` ran, read from the system
// every millisecond.
size_t most_threads_during(const std::function<void()>& run) {
  auto threads_now = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  std::atomic<bool> done{false};
  std::atomic<size_t> most{threads_now()};
  std::thread sampler([&] {
    while (!done.load()) {
      const size_t n = threads_now();
      if (n > most.load()) most.store(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  run();
  done.store(true);
  sampler.join();
  return most.load();
}

// Run in a process of its own by ScannerFts.ManyShouldClausesKeepThreadsAndMemoryBounded,
// under an address-space limit: a thread per clause (each with its stack) runs into it.
TEST(ScannerFtsChild, ManyShouldClauses) {
  const char* uri = std::getenv("FTS_MANY_CLAUSES_URI");
  const char* out = std::getenv("FTS_MANY_CLAUSES_OUT");
  const char* clauses = std::getenv("FTS_MANY_CLAUSES_COUNT");
  if (uri == nullptr || out == nullptr || clauses == nullptr) {
    GTEST_SKIP() << "run by ScannerFts.ManyShouldClausesKeepThreadsAndMemoryBounded";
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers reserve far more address space than this for their shadow memory.
  const rlimit limit{size_t{16} << 30, size_t{16} << 30};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
#endif
  std::ofstream result(out);
  auto loaded = DatasetBuilder::from_uri(uri).load();
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  auto dataset = std::make_shared<const Dataset>(std::move(*loaded));
  std::vector<index::FtsQuery> should;
  const size_t n = std::stoul(clauses);
  for (size_t i = 0; i < n; ++i) should.push_back(match(kClauseWords[i % kClauseWords.size()]));
  const size_t started_before = rt::TaskPool::global().threads_started();
  Ids found;
  const size_t most = most_threads_during([&] {
    Scanner s(dataset);
    ASSERT_TRUE(s.project({"id"}));
    ASSERT_TRUE(s.full_text_search(full(boolean(std::move(should), {}))));
    auto stream = s.into_stream();
    ASSERT_TRUE(stream) << stream.error().to_string();
    for (;;) {
      auto item = (*stream)->next();
      ASSERT_TRUE(item) << item.error().to_string();
      if (!*item) break;
      const auto& col = arrow::as<arrow::Int32Array>(*(**item).column(0));
      for (int64_t i = 0; i < col.length(); ++i) found.insert(col.value(i));
    }
  });
  result << "most_threads=" << most << "\n";
  // The peak of resident memory, as "VmHWM:    123 kB".
  const std::string status = test_support::read_file("/proc/self/status");
  const size_t hwm = status.find("VmHWM:");
  if (hwm != std::string::npos) result << "peak_kb=" << std::stoul(status.substr(hwm + 6)) << "\n";
  result << "started=" << rt::TaskPool::global().threads_started() - started_before << "\n";
  std::string ids;
  for (int32_t id : found) ids += std::to_string(id) + ",";
  result << "ids=" << ids << "\n";
}

// A boolean query of 20,000 should clauses, each over the index and the rows it does not
// cover: it answers with the rows of its words while the threads it uses stay within a
// bound that does not grow with the clauses (each clause's reader used to hold a thread
// of its own: 1,000 clauses took 3,000 threads, 20,000 ended the process).
TEST_F(ScannerFts, ManyShouldClausesKeepThreadsAndMemoryBounded) {
  make({"text"}, true);
  Ids want;
  for (const std::string& word : kClauseWords) {
    const Ids held = holding("text", word);
    want.insert(held.begin(), held.end());
  }
  ASSERT_FALSE(want.empty());
  const std::string out = dir->path() + "/outcome";
  const pid_t child = test_support::spawn_self(
      "ScannerFtsChild.ManyShouldClauses",
      {"FTS_MANY_CLAUSES_URI=" + dir->path(), "FTS_MANY_CLAUSES_OUT=" + out, "FTS_MANY_CLAUSES_COUNT=20000"});
  ASSERT_GT(child, 0);
  // A pool that cannot start the threads it wants stalls: the child gets a deadline.
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the query gave no answer within 120 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string outcome = test_support::read_file(out);
  ASSERT_TRUE(test_support::exited_cleanly(status)) << "status " << status << "\n" << outcome;
  auto value_of = [&](const std::string& key) {
    const size_t at = outcome.find(key + "=");
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size() + 1;
    return outcome.substr(from, outcome.find('\n', from) - from);
  };
  std::string want_ids;
  for (int32_t id : want) want_ids += std::to_string(id) + ",";
  EXPECT_EQ(value_of("ids"), want_ids) << outcome;
  // The query's own readers are bounded by the processors; the rest is the pool's seed and
  // a margin for the index loads' I/O.
  const size_t bound = 4 * rt::processor_count() + 64;
  EXPECT_LE(std::stoul("0" + value_of("most_threads")), bound) << outcome;
  EXPECT_LE(std::stoul("0" + value_of("started")), bound) << outcome;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // About 20 KB a clause (its plan and what its run leaves in it), where a thread a clause
  // took a few megabytes each.
  EXPECT_LE(std::stoul("0" + value_of("peak_kb")), size_t{1} << 20) << outcome;
#endif
}

}  // namespace
}  // namespace vimra

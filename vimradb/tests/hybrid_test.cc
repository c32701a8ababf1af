/*
 * Checks how a vector search and a full-text search are merged into one ranked result, from single
 * score columns up to a whole query. The first tests scale, rank and rename scores in small
 * hand-built batches, and the next ones fuse two id lists by reciprocal rank. A recording reranker
 * then shows what the fusion step hands over and what it does with the answer. Last, a table with
 * canned answers logs planning and reading, so that a complete hybrid query can be checked for
 * order, row ids, limits and errors.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/stream.h"
#include "tests/support/unsupported_table.h"
#include "vimradb/connection.h"
#include "vimradb/hybrid.h"

namespace vimradb {
namespace {

// Wraps plain terms as a match query and leaves the other settings at their defaults.
vimra::index::FullTextSearchQuery match_query(std::string terms) {
  vimra::index::MatchQuery m;
  m.terms = std::move(terms);
  vimra::index::FullTextSearchQuery q;
  q.query = vimra::index::FtsQuery{m};
  return q;
}

using Floats = std::vector<std::optional<float>>;

// Builds three columns in a fixed order: text at 0, the nullable score at 1, _rowid at 2. Tests
// below rely on these positions, for example by removing column 2 to lose the row ids. The ids
// count up from 100, and the text column holds the same integer throughout.
arrow::RecordBatch score_batch(const std::string& column, const Floats& values) {
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < values.size(); ++i) ids.push_back(100 + i);
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("text", arrow::int32()), arrow::field(column, arrow::float32(), true),
                    arrow::field("_rowid", arrow::uint64())});
  std::vector<int32_t> text(values.size(), 7);
  return arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(text),
                                              arrow::Float32Array::from_optional(values),
                                              arrow::UInt64Array::from_vector(ids)})
      .value();
}

// The column must exist and be float32 for the downcast. Nulls become empty optionals, so a
// comparison tells a null from a zero.
Floats column_values(const arrow::RecordBatch& b, const std::string& column) {
  auto a = arrow::downcast<arrow::Float32Array>(b.column_by_name(column));
  Floats out;
  for (int64_t i = 0; i < a->length(); ++i) out.push_back(a->is_null(i) ? std::nullopt : std::optional(a->value(i)));
  return out;
}

// The ASSERTs return from this helper alone, and the calling test goes on. The null check comes
// first because the next step dereferences both sides.
void expect_near(const Floats& got, const Floats& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), want[i].has_value()) << i;
    if (got[i]) {
      EXPECT_NEAR(*got[i], *want[i], 1e-6) << i;
    }
  }
}

TEST(HybridScores, NormalizeScores) {
  struct Case {
    std::string name;
    Floats in;
    Floats out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Min-max gives (v - min) / (max - min): for 0.2, 0.4 and 1.0 the middle value becomes 0.2 / 0.8
  // = 0.25. When the spread is too small to divide by, the maximum takes its place, so 0.5 and
  // 0.50005 come out as 0 and about 0.0001 instead of 0 and 1. With a maximum of zero there is
  // nothing to divide by and the values stay.
  const std::vector<Case> cases = {
      {"min-max", {0.2f, 0.4f, 1.0f}, {0.0f, 0.25f, 1.0f}},
      {"all equal: divided by max", {3.0f, 3.0f, 3.0f}, {0.0f, 0.0f, 0.0f}},
      {"all zero: unchanged", {0.0f, 0.0f}, {0.0f, 0.0f}},
      {"spread below 1e-4: divided by max", {0.5f, 0.50005f}, {0.0f, (0.50005f - 0.5f) / 0.50005f}},
      {"all null: unchanged", {std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}},
      {"nulls stay null and set neither bound", {std::nullopt, 2.0f, 4.0f}, {std::nullopt, 0.0f, 1.0f}},
      {"negative values", {-2.0f, 0.0f, 2.0f}, {0.0f, 0.5f, 1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = normalize_scores(score_batch("_distance", c.in), "_distance");
    ASSERT_TRUE(b) << b.error().to_string();
    expect_near(column_values(*b, "_distance"), c.out);
    // Scaling replaces the score column and must keep the row count, or scores and row ids would
    // no longer line up.
    EXPECT_EQ(b->column_by_name("_rowid")->length(), static_cast<int64_t>(c.in.size()));
  }
  // A NaN maximum makes the spread NaN: every value becomes NaN.
  auto b = normalize_scores(score_batch("_score", {1.0f, nan}), "_score");
  ASSERT_TRUE(b);
  // The dereference also requires that a NaN input does not turn into a null.
  for (const auto& v : column_values(*b, "_score")) EXPECT_TRUE(std::isnan(*v));
}

TEST(HybridScores, RankScores) {
  struct Case {
    std::string name;
    Floats in;
    Floats out;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A group of equal values takes the last position it fills in ascending order. In {1, 2, 2, 2,
  // 3} the twos fill positions 2 to 4 and get 4, and the 3 still gets 5. In {0.5, 0.2, 0.5} the
  // halves fill 2 and 3 and get 3.
  const std::vector<Case> cases = {
      {"equal values share the highest rank of their group", {0.5f, 0.2f, 0.5f}, {3, 1, 3}},
      {"nulls rank first and the result has none", {0.1f, std::nullopt, 0.3f}, {2, 1, 3}},
      {"two nulls share rank 2", {std::nullopt, 5.0f, std::nullopt}, {2, 3, 2}},
      {"negative zero ranks below positive zero", {0.0f, -0.0f}, {2, 1}},
      {"NaN ranks above every number", {nan, 1.0f, -1.0f}, {3, 2, 1}},
      {"a group in the middle", {1, 2, 2, 2, 3}, {1, 4, 4, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = rank_scores(score_batch("_score", c.in), "_score");
    ASSERT_TRUE(b) << b.error().to_string();
    // Ranks are small whole numbers, which a float holds exactly, so they are compared without a
    // tolerance.
    EXPECT_EQ(column_values(*b, "_score"), c.out);
    EXPECT_EQ(b->column_by_name("_score")->null_count(), 0);
  }
}

TEST(HybridScores, EmptyBatchesAndMissingColumns) {
  // Both functions share a signature, so one loop runs them, and both must give the same words for
  // a missing column, including "in rank" for the normalising one.
  for (auto step : {&rank_scores, &normalize_scores}) {
    auto empty = step(score_batch("_score", {}), "_score");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->num_rows(), 0);
    // The column check comes before the row count.
    auto missing = step(score_batch("_score", {}), "_distance");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(missing.error().to_string(),
              "Invalid input, expected column _distance not found in rank. found columns [\"text\", \"_score\", "
              "\"_rowid\"]");
  }
}

TEST(HybridScores, RenameDistanceToScore) {
  // Two fields carry the name _distance. The first is made non-nullable and given metadata, to
  // show that renaming changes nothing but the name.
  arrow::Fields fields = {arrow::field("text", arrow::utf8()),
                          arrow::field("_distance", arrow::float32(), false, {{"k", "v"}}),
                          arrow::field("_rowid", arrow::uint64()), arrow::field("_distance", arrow::float32())};
  auto s = rename_distance_to_score(fields);
  ASSERT_EQ(s->num_fields(), 4u);
  EXPECT_EQ(s->field(1)->name(), "_score");
  EXPECT_FALSE(s->field(1)->is_nullable());
  EXPECT_EQ(s->field(1)->metadata().size(), 1u);
  EXPECT_EQ(s->field(3)->name(), "_distance");  // only the first is renamed
  EXPECT_TRUE(s->metadata().empty());
  // With no _distance field there is nothing to rename and the schema comes back with its names as
  // they were.
  EXPECT_EQ(rename_distance_to_score({fields[0]})->field(0)->name(), "text");
}

// Gives every row the same score, so the place of an id in the list is what can affect a fusion by
// rank.
arrow::RecordBatch ids_batch(const std::string& score, const std::vector<uint64_t>& ids) {
  std::vector<float> scores(ids.size(), 0.5f);
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field(score, arrow::float32()), arrow::field("_rowid", arrow::uint64())});
  return arrow::RecordBatch::try_new(schema, {arrow::Float32Array::from_vector(scores), arrow::UInt64Array::from_vector(ids)})
      .value();
}

// Reads the values without looking for nulls, so it suits batches whose _rowid column has none.
std::vector<uint64_t> row_ids(const arrow::RecordBatch& b) {
  auto a = arrow::downcast<arrow::UInt64Array>(b.column_by_name("_rowid"));
  std::vector<uint64_t> out;
  for (int64_t i = 0; i < a->length(); ++i) out.push_back(a->value(i));
  return out;
}

TEST(RRFReranker, FusesByReciprocalRank) {
  RRFReranker rrf;
  EXPECT_EQ(rrf.debug_string(), "RRFReranker { k: 60.0 }");
  // An id at position p of a list, counted from 0, earns 1 / (p + 60). Id 7 leads the vector list
  // and gets 1/60; id 3 gets 1/61 there and 1/60 from the full-text list, about 0.0331 together;
  // id 9 gets 1/61. The order is therefore 3, 7, 9.
  auto out = rrf.rerank_hybrid("q", ids_batch("_distance", {7, 3}), ids_batch("_score", {3, 9}));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(row_ids(*out), (std::vector<uint64_t>{3, 7, 9}));
  // The full-text side's names, then the fused score.
  EXPECT_EQ(out->schema()->field(0)->name(), "_score");
  EXPECT_EQ(out->schema()->fields().back()->name(), "_relevance_score");
  EXPECT_FALSE(out->schema()->fields().back()->is_nullable());
  const Floats want = {1.0f / 61 + 1.0f / 60, 1.0f / 60, 1.0f / 61};
  EXPECT_EQ(column_values(*out, "_relevance_score"), want);

  // Duplicates within one list gain score but come out once.
  auto dup = rrf.rerank_hybrid("q", ids_batch("_distance", {5, 6, 5}), ids_batch("_score", {}));
  ASSERT_TRUE(dup);
  // Id 5 stands at positions 0 and 2 and earns 1/60 + 1/62, which puts it ahead of 6 with 1/61.
  EXPECT_EQ(row_ids(*dup), (std::vector<uint64_t>{5, 6}));

  auto empty = rrf.rerank_hybrid("q", ids_batch("_distance", {}), ids_batch("_score", {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->num_rows(), 0);
  // Even without rows the result keeps its shape: score, _rowid and the added _relevance_score.
  EXPECT_EQ(empty->num_columns(), 3u);
}

TEST(RRFReranker, MissingRowIdsNameTheirSide) {
  RRFReranker rrf;
  // Column 2 of score_batch is _rowid, so this leaves text and the score.
  auto no_ids = score_batch("_score", {1.0f}).remove_column(2).value();
  auto fts = rrf.rerank_hybrid("q", ids_batch("_distance", {1}), no_ids);
  ASSERT_FALSE(fts);
  EXPECT_EQ(fts.error().to_string(),
            "Invalid input, expected column _rowid not found in fts_results. found columns [\"text\", \"_score\"]");
  // Both sides lack row ids here, and the error names the vector side, so that side is checked
  // first.
  auto vec = rrf.rerank_hybrid("q", no_ids, no_ids);
  ASSERT_FALSE(vec);
  EXPECT_NE(vec.error().to_string().find("not found in vector_results"), std::string::npos);
}

// Hands back `rows` rows (optionally without `_relevance_score` or `_rowid`) and keeps what it
// was given.
class FixedReranker final : public Reranker {
 public:
  // The three settings choose the shape of the answer: the number of rows, and whether the score
  // and id columns are present. The inputs do not influence it.
  FixedReranker(int rows, bool with_score, bool with_ids = true) : rows_(rows), with_score_(with_score), with_ids_(with_ids) {}
  std::string debug_string() const override { return "FixedReranker"; }
  Result<arrow::RecordBatch> rerank_hybrid(const std::string& query, arrow::RecordBatch vector_results,
                                           arrow::RecordBatch fts_results) const override {
    // The method is const, so the seen_ fields are mutable. They hold the latest call and are
    // overwritten by the next one.
    seen_query = query;
    seen_vector = vector_results;
    seen_fts = fts_results;
    std::vector<uint64_t> ids;
    std::vector<float> scores;
    for (int i = 0; i < rows_; ++i) {
      ids.push_back(static_cast<uint64_t>(i));
      // Scores fall from rows_ down to 1 while the ids rise from 0, so the answer is already
      // sorted best first. With 14 rows, id 0 has score 14 and id 13 has score 1.
      scores.push_back(static_cast<float>(rows_ - i));
    }
    arrow::Fields fields;
    std::vector<arrow::ArrayRef> cols;
    if (with_ids_) {
      fields.push_back(arrow::field("_rowid", arrow::uint64()));
      cols.push_back(arrow::UInt64Array::from_vector(ids));
    }
    if (with_score_) {
      fields.push_back(arrow::field("_relevance_score", arrow::float32(), false));
      cols.push_back(arrow::Float32Array::from_vector(scores));
    }
    return arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(fields), cols).value();
  }
  mutable std::string seen_query;
  mutable std::optional<arrow::RecordBatch> seen_vector;
  mutable std::optional<arrow::RecordBatch> seen_fts;

 private:
  int rows_;
  bool with_score_;
  bool with_ids_;
};

// A null reranker means that the request names none, which leaves the choice to the fusion step.
TableQueryRequest hybrid_request(std::shared_ptr<const Reranker> reranker) {
  TableQueryRequest r;
  r.full_text_search = match_query("puffin");
  r.reranker = std::move(reranker);
  return r;
}

TEST(HybridFusion, EmptySidesGetTheirFixedSchemas) {
  auto fixed = std::make_shared<FixedReranker>(0, true);
  auto out = fuse_hybrid_results(hybrid_request(fixed), {}, {});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(fixed->seen_query, "puffin");
  // The reranker gets the query's text as the engine writes it: a phrase in quotes.
  TableQueryRequest phrase = hybrid_request(fixed);
  phrase.full_text_search->query = vimra::index::FtsQuery{vimra::index::PhraseQuery{std::nullopt, "new york", 0}};
  ASSERT_TRUE(fuse_hybrid_results(phrase, {}, {}));
  EXPECT_EQ(fixed->seen_query, "\"new york\"");
  // Repeats the plain request so that the recorded batches below come from it and not from the
  // phrase query.
  ASSERT_TRUE(fuse_hybrid_results(hybrid_request(fixed), {}, {}));
  ASSERT_TRUE(fixed->seen_vector && fixed->seen_fts);
  // With no batches on either side there is no schema to borrow, so both sides get a built-in one:
  // _distance comes first on the vector side, and _score then _rowid on the full-text side.
  EXPECT_EQ(fixed->seen_vector->schema()->field(0)->name(), "_distance");
  EXPECT_FALSE(fixed->seen_vector->schema()->field(0)->is_nullable());
  EXPECT_EQ(fixed->seen_fts->schema()->field(0)->name(), "_score");
  EXPECT_EQ(fixed->seen_fts->schema()->field(1)->name(), "_rowid");
  EXPECT_EQ(fixed->seen_vector->num_rows(), 0);

  // Only the full-text side found rows: the vector side is empty with `_distance`.
  auto only_fts = fuse_hybrid_results(hybrid_request(fixed), {}, {score_batch("_score", {2.0f, 4.0f})});
  ASSERT_TRUE(only_fts) << only_fts.error().to_string();
  // The score sits at index 1 here and not at 0, because the empty side copies the layout of the
  // side that has rows: text, score, _rowid.
  EXPECT_EQ(fixed->seen_vector->schema()->field(1)->name(), "_distance");
  EXPECT_EQ(fixed->seen_vector->num_rows(), 0);
  expect_near(column_values(*fixed->seen_fts, "_score"), {0.0f, 1.0f});

  // Only the vector side: the full-text schema is the vector one with `_score`.
  auto only_vec = fuse_hybrid_results(hybrid_request(fixed), {score_batch("_distance", {1.0f})}, {});
  ASSERT_TRUE(only_vec) << only_vec.error().to_string();
  EXPECT_EQ(fixed->seen_fts->schema()->field(1)->name(), "_score");
}

TEST(HybridFusion, NormalisationLimitAndRowIds) {
  // 14 rows are more than the default limit of 10, so the cut becomes visible further down.
  auto fixed = std::make_shared<FixedReranker>(14, true);
  // Rank normalisation: distances 0.1, 0.3, 0.2 reach the reranker as 0, 1, 0.5.
  auto r = hybrid_request(fixed);
  r.score_normalization = NormalizeMethod::Rank;
  // The distances arrive in two batches and are ranked together: 0.1, 0.3 and 0.2 get ranks 1, 3
  // and 2, which scale to 0, 1 and 0.5. Ranked on its own, the lone 0.2 would come out as 0.
  auto out = fuse_hybrid_results(r, {score_batch("_distance", {0.1f, 0.3f}), score_batch("_distance", {0.2f})},
                                 {score_batch("_score", {5.0f, 1.0f})});
  ASSERT_TRUE(out) << out.error().to_string();
  expect_near(column_values(*fixed->seen_vector, "_distance"), {0.0f, 1.0f, 0.5f});
  // Scores 5 and 1 have ranks 2 and 1 and scale to 1 and 0. Neither side is flipped: a near row
  // keeps a low distance and a good text match a high score.
  expect_near(column_values(*fixed->seen_fts, "_score"), {1.0f, 0.0f});
  // No limit: 10 rows; no row-id flag: no `_rowid`.
  EXPECT_EQ(out->num_rows(), 10);
  EXPECT_FALSE(out->schema()->index_of("_rowid"));

  r.limit = 3;
  r.with_row_id = true;
  out = fuse_hybrid_results(r, {}, {});
  ASSERT_TRUE(out);
  // The limit keeps the first rows in the order the reranker gave them.
  EXPECT_EQ(row_ids(*out), (std::vector<uint64_t>{0, 1, 2}));

  // The default reranker when the request names none.
  auto rrf = hybrid_request(nullptr);
  rrf.with_row_id = true;
  // These are the lists of the reciprocal rank test, so the same order, 3, 7, 9, shows which
  // reranker stepped in.
  out = fuse_hybrid_results(rrf, {ids_batch("_distance", {7, 3})}, {ids_batch("_score", {3, 9})});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(row_ids(*out), (std::vector<uint64_t>{3, 7, 9}));
}

TEST(HybridFusion, Refusals) {
  // The answer has rows and ids but no _relevance_score, which is reported as a schema error and
  // not passed on.
  auto no_score = fuse_hybrid_results(hybrid_request(std::make_shared<FixedReranker>(2, false)), {}, {});
  ASSERT_FALSE(no_score);
  EXPECT_EQ(no_score.error().kind(), ErrorKind::Schema);
  EXPECT_NE(no_score.error().to_string().find("rerank_hybrid must return a RecordBatch with a column named _relevance_score"),
            std::string::npos);

  // Without the row-id flag, a result that has no `_rowid` to remove is an Arrow error; with
  // the flag it is handed back as it is.
  auto no_ids_request = hybrid_request(std::make_shared<FixedReranker>(2, true, false));
  auto no_ids = fuse_hybrid_results(no_ids_request, {}, {});
  ASSERT_FALSE(no_ids);
  EXPECT_EQ(no_ids.error().kind(), ErrorKind::Arrow);
  EXPECT_NE(no_ids.error().to_string().find("_rowid"), std::string::npos) << no_ids.error().to_string();
  no_ids_request.with_row_id = true;
  auto kept = fuse_hybrid_results(no_ids_request, {}, {});
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->num_columns(), 1);

  auto r = hybrid_request(nullptr);
  // Fusion needs the text query to hand to the reranker, so a request without one is refused even
  // though both sides are empty.
  r.full_text_search.reset();
  auto no_fts = fuse_hybrid_results(r, {}, {});
  ASSERT_FALSE(no_fts);
  EXPECT_EQ(no_fts.error().kind(), ErrorKind::Runtime);
  EXPECT_NE(no_fts.error().to_string().find("there should be an FTS search"), std::string::npos);

  // A side without its score column.
  auto missing = fuse_hybrid_results(hybrid_request(nullptr), {score_batch("_score", {1.0f})},
                                     {score_batch("_score", {1.0f})});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("expected column _distance not found in rank"), std::string::npos);
}

// A table that answers both sides from fixed batches, so the order of planning and reading shows,
// and keeps the requests it was given.
class CannedTable final : public sorvi::testing::UnsupportedTable {
 public:
  const std::string& name() const override { return name_; }
  // Planning and explaining are refused, so a test can succeed only if the hybrid search runs
  // through query() below.
  Result<sql::ExecutionPlanRef> create_plan(const PlanRequest&, const QueryExecutionOptions&) override {
    return std::unexpected(VimraDBError::not_supported("canned"));
  }
  Result<std::string> explain_plan(const PlanRequest&, bool) override {
    return std::unexpected(VimraDBError::not_supported("canned"));
  }
  Result<ResultBatchStreamRef> query(const PlanRequest& request, const QueryExecutionOptions&) override {
    // The request's variant tells the sides apart: a vector request is the vector side, a plain
    // one the text side.
    const bool vector = std::holds_alternative<TableVectorQueryRequest>(request.kind);
    {
      // The two sides may call in at the same time, so the shared logs are written under the lock.
      // The braces release it before the stream is made.
      std::lock_guard lock(mu);
      requests.push_back(request);
      events.push_back(vector ? "plan vector" : "plan text");
    }
    // A failing side has already been logged at this point, so failed runs also add to requests
    // and events.
    if (fail_vector && vector) return std::unexpected(VimraDBError::runtime("vector side failed"));
    if (fail_text && !vector) return std::unexpected(VimraDBError::runtime("full-text side failed"));
    auto batch = vector ? ids_batch("_distance", {7, 3}) : ids_batch("_score", {3, 9});
    return std::make_unique<Canned>(batch, this, vector ? "read vector" : "read text");
  }
  Result<uint64_t> delete_where(std::string_view) override { return 0; }
  Result<uint64_t> add(std::unique_ptr<RecordBatchReader>, AddRequest) override { return 0; }

  // The request of the kind asked for.
  template <typename Kind>
  const Kind& request_of() const {
    // Returns a reference into requests, which a later query or a clear makes invalid. It takes no
    // lock, so it is meant for after the query has run.
    for (const auto& r : requests) {
      if (const auto* k = std::get_if<Kind>(&r.kind)) return *k;
    }
    throw std::runtime_error("no such request");
  }

  // Guards requests and events, which both sides append to.
  std::mutex mu;
  std::vector<PlanRequest> requests;
  std::vector<std::string> events;
  std::atomic<bool> fail_vector = false;
  std::atomic<bool> fail_text = false;

 private:
  // A stream that gives its one batch and then ends, logging each pull in the table's events. It
  // keeps a plain pointer to the table, so the table must outlive it.
  class Canned final : public ResultBatchStream {
   public:
    Canned(arrow::RecordBatch b, CannedTable* table, std::string event)
        : batch_(std::move(b)), table_(table), event_(std::move(event)) {}
    // Once the batch has been handed out, the schema comes from the copy that pull() kept, so it
    // can still be asked for after the end.
    arrow::SchemaRef schema() const override { return batch_ ? batch_->schema() : schema_; }

   protected:
    Result<std::optional<arrow::RecordBatch>> pull() override {
      {
        std::lock_guard lock(table_->mu);
        // A pull that finds the batch logs "read text"; the next finds none and logs "read text
        // end". The second entry proves that the reader went on to the end of the stream.
        table_->events.push_back(batch_ ? event_ : event_ + " end");
      }
      // The schema has to be saved before the batch is moved out in the next step.
      schema_ = batch_ ? batch_->schema() : schema_;
      auto out = std::move(batch_);
      // A moved-from optional still counts as holding a value, so without the reset the next pull
      // would hand out an emptied batch and not the end.
      batch_.reset();
      return out;
    }

   private:
    std::optional<arrow::RecordBatch> batch_;
    arrow::SchemaRef schema_;
    CannedTable* table_;
    std::string event_;
  };
  std::string name_ = "canned";
};

TEST(HybridQuery, RunsBothSidesWithRowIdsAndYieldsOneBatch) {
  auto table = std::make_shared<CannedTable>();
  TableVectorQuery q = TableQuery(table).nearest_to({1.0f, 2.0f});
  q.full_text_search(match_query("puffin")).limit(2);
  auto stream = q.execute_with_options({});
  ASSERT_TRUE(stream) << stream.error().to_string();
  // One hybrid query becomes two requests to the table, one for each kind of search.
  ASSERT_EQ(table->requests.size(), 2u);
  const auto& fts = table->request_of<TableQueryRequest>();
  // Both sides ask for row ids although the caller did not, since fusion matches rows by them.
  EXPECT_TRUE(fts.with_row_id);
  EXPECT_TRUE(fts.full_text_search);
  const auto& vec = table->request_of<TableVectorQueryRequest>();
  EXPECT_TRUE(vec.base.with_row_id);
  // The text part is taken off the vector request, or that side would be a hybrid search again.
  EXPECT_FALSE(vec.base.full_text_search);
  // The two sides run at once: each is planned before it is read, and read to its end.
  auto side = [&](const std::string& kind) {
    // Picks one side's events in their logged order. The order between the two sides is not fixed,
    // so each is compared on its own.
    std::vector<std::string> out;
    for (const auto& e : table->events) {
      if (e.ends_with(kind) || e.ends_with(kind + " end")) out.push_back(e);
    }
    return out;
  };
  // Three events a side are there before the caller has pulled anything: both inputs are read to
  // the end while the query is being started.
  EXPECT_EQ(table->events.size(), 6u);
  EXPECT_EQ(side("text"), (std::vector<std::string>{"plan text", "read text", "read text end"}));
  EXPECT_EQ(side("vector"), (std::vector<std::string>{"plan vector", "read vector", "read vector end"}));
  EXPECT_EQ((*stream)->schema()->fields().back()->name(), "_relevance_score");
  auto first = (*stream)->next();
  ASSERT_TRUE(first && *first);
  // The sides give ids 7, 3 and 3, 9, which is three distinct rows, and the query's limit of 2
  // cuts one off.
  EXPECT_EQ((*first)->num_rows(), 2);
  EXPECT_FALSE((*first)->schema()->index_of("_rowid"));  // the caller did not ask for row ids
  auto end = (*stream)->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(q.request().base.with_row_id);  // the query itself is unchanged

  // Either side's failure to start is the query's error, unchanged.
  for (auto* fail : {&table->fail_vector, &table->fail_text}) {
    *fail = true;
    // One flag is set at a time and cleared after the checks, so the message must name the side
    // that failed.
    auto failed = q.execute_with_options({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Runtime);
    EXPECT_NE(failed.error().to_string().find(fail == &table->fail_text ? "full-text side failed" : "vector side failed"),
              std::string::npos);
    *fail = false;
  }

  // Without a full-text query the vector search runs alone.
  table->requests.clear();
  auto plain = TableQuery(table).nearest_to({1.0f}).execute_with_options({});
  ASSERT_TRUE(plain);
  // The requests were cleared first, because the runs above left theirs in the list. A single
  // entry then means that no text side was started.
  EXPECT_EQ(table->requests.size(), 1u);
}

}  // namespace
}  // namespace vimradb

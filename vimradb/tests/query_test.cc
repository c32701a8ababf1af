/*
 * Compares what query requests return with answers worked out in plain loops over the same
 * generated data. The row generators depend on nothing but the id, so the fixture writes rows 0 to
 * 29 to a temporary dataset and a test can recompute any row without reading it back. Planner
 * tests wrap a request in a PlanRequest and either drain it through the fixture's run or look at
 * the plan, its text or its error. The timeout tests put scripted streams under a TimeoutStream
 * instead, and the last two go through a table handle, where locks and an unreadable file matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <map>
#include <bit>
#include <cmath>
#include <thread>

#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "platform/rt/clock.h"
#include "platform/sql/exec/stream.h"
#include "vimra/write/insert.h"
#include "vimra/scan/scanner.h"
#include "vimradb/connection.h"
#include "vimradb/query.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

// Leaves the column unset. The refusal case for a missing column fills it in afterwards, through
// the MatchQuery alternative chosen here.
vimra::index::FullTextSearchQuery match_query(std::string terms) {
  vimra::index::MatchQuery m;
  m.terms = std::move(terms);
  vimra::index::FullTextSearchQuery q;
  q.query = vimra::index::FtsQuery{m};
  return q;
}

// Must equal the row total SetUp writes (20 + 10), because the reference loops run over 0 to kRows
// - 1.
constexpr int32_t kRows = 30;
// The two lengths must differ: requests that name no column are matched by the length of their
// query vector, so 4 finds "vec" and 8 finds "bytes".
constexpr int32_t kDim = 4;
constexpr int32_t kByteDim = 8;

// Used for the stored dataset and also for the scripted streams further down, so both produce the
// same columns.
arrow::SchemaRef rows_schema() {
  return std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false),
                    arrow::field("vec", arrow::fixed_size_list(arrow::float32(), kDim), true),
                    arrow::field("bytes", arrow::fixed_size_list(arrow::uint8(), kByteDim), true)});
}

// Computed from the row id alone, so nearest_ids gets the stored vector again by calling this. The
// phase r * 1.3 + j scatters the rows, so nearness to a query does not follow id order.
std::vector<float> vector_of(int32_t r) {
  std::vector<float> v(kDim);
  for (int32_t j = 0; j < kDim; ++j) v[j] = 3.0f * std::sin(1.3f * static_cast<float>(r) + static_cast<float>(j));
  return v;
}

// The remainder by 200 keeps each value inside a byte before the cast. Row 5 at j = 4 gives 185 +
// 176 = 361, stored as 161.
std::vector<uint8_t> bytes_of(int32_t r) {
  std::vector<uint8_t> v(kByteDim);
  for (int32_t j = 0; j < kByteDim; ++j) v[j] = static_cast<uint8_t>((r * 37 + j * j * 11) % 200);
  return v;
}

// Builds ids start to start + n - 1. The vectors are first laid end to end in flat arrays, which
// are then cut into lists.
arrow::RecordBatch rows(int32_t start, int32_t n) {
  std::vector<int32_t> ids;
  std::vector<float> values;
  std::vector<uint8_t> bytes;
  for (int32_t r = start; r < start + n; ++r) {
    ids.push_back(r);
    for (float f : vector_of(r)) values.push_back(f);
    for (uint8_t b : bytes_of(r)) bytes.push_back(b);
  }
  // The flat array holds n * kDim floats in row order, so list i covers positions i * kDim up to
  // (i + 1) * kDim. Appending in another order would shift vectors to the wrong ids.
  auto vec = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), kDim).value();
  auto byte_lists = arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(bytes), kByteDim).value();
  return arrow::RecordBatch::try_new(rows_schema(), {arrow::Int32Array::from_vector(ids), vec, byte_lists}).value();
}

vimra::BoxStream<arrow::RecordBatch> stream_of(std::vector<arrow::RecordBatch> batches) {
  return rt::stream_from_vector<arrow::RecordBatch, vimra::VimraError>(std::move(batches));
}

// One result row. The optional fields stay empty when the plan has no such column, which tells a
// plain query from a vector query, and one query vector from several.
struct Row {
  int32_t id;
  std::optional<float> distance;
  std::optional<int32_t> query_index;
};

// A drained result. The column names come from the stream's schema rather than from a batch, so
// they are known even when no row arrives.
struct Output {
  std::vector<Row> rows;
  std::vector<std::string> columns;
  int64_t largest_batch = 0;
};

// The rows 0..29 in two fragments written by the insert path.
class QueryPlanning : public ::testing::Test {
 protected:
  // Two commits through the insert path: ids 0 to 19, then 20 to 29. The fragment boundary at 20
  // is what the limit and offset case relies on.
  void SetUp() override {
    const auto schema = vimra::Schema::try_from_arrow(*rows_schema()).value();
    auto d = vimra::InsertBuilder(dir.path()).execute(stream_of({rows(0, 20)}), schema);
    ASSERT_TRUE(d) << d.error().to_string();
    vimra::WriteParams params;
    params.mode = vimra::WriteMode::Append;
    // The append builds on the dataset the first write returned. With the append mode set, its ten
    // rows join the first twenty in a fragment of their own.
    d = vimra::InsertBuilder(std::make_shared<const vimra::Dataset>(*d))
            .with_params(params)
            .execute(stream_of({rows(20, 10)}), schema);
    ASSERT_TRUE(d) << d.error().to_string();
    // Opened again from the directory, so the tests plan over what was stored and not over the
    // writer's in-memory result. The version check shows that the append is included.
    auto opened = vimra::Dataset::open(dir.path());
    ASSERT_TRUE(opened) << opened.error().to_string();
    ASSERT_EQ(opened->version(), d->version());
    dataset = std::make_shared<const vimra::Dataset>(std::move(*opened));
  }

  // Plans, executes and drains a request. A failure in planning or in any batch ends the run and
  // is returned as the error, which also discards the rows read so far; a test that needs the rows
  // around an error must pull the stream itself.
  Result<Output> run(const PlanRequest& request, QueryExecutionOptions options = {}) const {
    auto stream = VIMRA_TRY(query(*dataset, request, options));
    QueryResultStream results(std::move(stream));
    Output out;
    // Taken before the first pull, so the limit 0 case can still check its columns.
    for (const auto& f : results.schema()->fields()) out.columns.push_back(f->name());
    for (;;) {
      auto item = VIMRA_TRY(results.next());
      if (!item) break;
      const arrow::RecordBatch& b = *item;
      out.largest_batch = std::max(out.largest_batch, b.num_rows());
      // Columns are looked up by name because their position depends on the request. One that is
      // absent leaves a null pointer, and the loop below then uses -1 for the id or leaves the
      // optional empty.
      auto ids = arrow::downcast<arrow::Int32Array>(b.column_by_name("id"));
      auto dist = arrow::downcast<arrow::Float32Array>(b.column_by_name("_distance"));
      auto qi = arrow::downcast<arrow::Int32Array>(b.column_by_name("query_index"));
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        Row r{ids ? ids->value(i) : -1, std::nullopt, std::nullopt};
        if (dist) r.distance = dist->value(i);
        if (qi) r.query_index = qi->value(i);
        out.rows.push_back(r);
      }
    }
    return out;
  }

  static std::vector<int32_t> ids_of(const std::vector<Row>& rows) {
    std::vector<int32_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
  }

  // Declared before the dataset, so it is destroyed after it and the directory outlives the object
  // that reads from it.
  objstore::testing::TempDir dir;
  std::shared_ptr<const vimra::Dataset> dataset;
};

TableQueryRequest plain() { return TableQueryRequest{}; }

// The k nearest ids by a plain loop (L2 over the float vectors), skipping `offset`.
std::vector<int32_t> nearest_ids(const std::vector<float>& q, size_t limit, size_t offset,
                                 const std::function<bool(int32_t)>& keep = [](int32_t) { return true; }) {
  // The filter is applied before ranking, so offset and limit count kept rows only. That is
  // prefilter behaviour; the postfilter case has to filter the returned ids itself.
  std::vector<std::pair<double, int32_t>> all;
  for (int32_t r = 0; r < kRows; ++r) {
    if (!keep(r)) continue;
    double d = 0;
    auto v = vector_of(r);
    for (int32_t j = 0; j < kDim; ++j) d += (v[j] - q[j]) * (v[j] - q[j]);
    all.emplace_back(d, r);
  }
  // Pairs order by distance and then by id, so equal distances put the smaller id first and the
  // expected list is fully determined.
  std::sort(all.begin(), all.end());
  std::vector<int32_t> ids;
  // Clamped to the number of kept rows: an offset past the end gives an empty list. With limit 5
  // and offset 3 it returns places 3 to 7, the fourth to the eighth nearest.
  for (size_t i = offset; i < std::min(all.size(), offset + limit); ++i) ids.push_back(all[i].second);
  return ids;
}

// Needs no stored data, because inference looks at field types and list lengths alone.
TEST(InferVectorColumn, ByDimension) {
  auto fsl = [](int32_t n) { return arrow::fixed_size_list(arrow::float32(), n); };
  auto schema = [](arrow::Fields f) { return arrow::Schema(std::move(f)); };
  // One 768-long column among others; a list of vectors qualifies; a large list does not.
  arrow::Schema app = schema({arrow::field("vector", fsl(768)), arrow::field("file_path", arrow::utf8()),
                              arrow::field("multi", arrow::list(arrow::field("item", fsl(4)))),
                              arrow::field("big", arrow::large_list(arrow::field("item", fsl(5))))});
  EXPECT_EQ(infer_vector_column(app, 768).value(), "vector");
  EXPECT_EQ(infer_vector_column(app, 4).value(), "multi");

  auto none = infer_vector_column(app, 512);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(none.error().to_string(),
            "Invalid input, No vector column found to match with the query vector dimension: 512");
  // The only vectors of length 5 sit inside the large list, so this dimension finds nothing.
  EXPECT_FALSE(infer_vector_column(app, 5));

  // Two candidates are a different failure from none: the kind is Schema rather than InvalidInput,
  // and the message lists the matching names in field order, leaving out the integer column.
  arrow::Schema two = schema({arrow::field("a", fsl(4)), arrow::field("x", arrow::int32()), arrow::field("b", fsl(4))});
  auto many = infer_vector_column(two, 4);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind(), ErrorKind::Schema);
  EXPECT_NE(many.error().to_string().find(
                "More than one vector columns found, please specify which column to create index or query: "
                "[\"a\", \"b\"]"),
            std::string::npos)
      << many.error().to_string();
}

// Ids are compared in order, so these cases also fix that a plain query returns rows in stored
// order, across both fragments.
TEST_F(QueryPlanning, PlainRequestsMatchAPlainLoop) {
  struct Case {
    std::string name;
    TableQueryRequest request;
    std::vector<int32_t> ids;
    // Defaulted so that a case can leave it out; the batch size case is the one that sets it.
    QueryExecutionOptions options = {};
  };
  std::vector<int32_t> all(kRows);
  std::iota(all.begin(), all.end(), 0);
  std::vector<Case> cases;
  cases.push_back({"no limit, no offset: every row", plain(), all});
  {
    auto r = plain();
    r.offset = 5;
    cases.push_back({"only an offset skips the first rows", r, std::vector<int32_t>(all.begin() + 5, all.end())});
  }
  {
    auto r = plain();
    r.limit = 4;
    // Takes 18 and 19 from the first fragment and 20 and 21 from the second, so the skip and the
    // count must carry over from one fragment to the next.
    r.offset = 18;  // across the fragment boundary
    cases.push_back({"limit and offset", r, {18, 19, 20, 21}});
  }
  {
    auto r = plain();
    // The matching ids are 3, 10, 17 and 24. The offset drops 3 and the limit keeps the other
    // three, so both count rows that passed the filter, not stored rows.
    r.filter = RequestFilter{std::string("id % 7 = 3")};
    r.limit = 3;
    r.offset = 1;
    cases.push_back({"SQL filter with limit and offset", r, {10, 17, 24}});
  }
  {
    auto r = plain();
    // The same kind of filter as a built expression instead of SQL text. The literal is an int32,
    // the type of the id column.
    r.filter = RequestFilter{sql::binary(sql::col("id"), sql::Operator::Gt, sql::lit(sql::ScalarValue::int32(26)))};
    cases.push_back({"expression filter", r, {27, 28, 29}});
  }
  {
    auto r = plain();
    // Valid for a plain query and gives no rows. A vector query with the same limit is refused, as
    // the refusal cases show.
    r.limit = 0;
    cases.push_back({"limit 0", r, {}});
  }
  {
    auto r = plain();
    r.limit = 11;
    QueryExecutionOptions small;
    // Eleven rows in batches of at most 3 need at least four batches, so the result has to be
    // split.
    small.max_batch_length = 3;
    cases.push_back({"batch size from max_batch_length", r, std::vector<int32_t>(all.begin(), all.begin() + 11), small});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(PlanRequest{c.request}, c.options);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(ids_of(out->rows), c.ids);
    EXPECT_EQ(out->columns, (std::vector<std::string>{"id", "vec", "bytes"}));
    // An upper bound, not an exact size: a batch may be shorter, for example at the end of a
    // fragment.
    EXPECT_LE(out->largest_batch, c.options.max_batch_length);
  }
}

// Checks which columns come out for a selection, including the names the engine reserves for
// itself.
TEST_F(QueryPlanning, SelectionsAndRowIds) {
  struct Case {
    std::string name;
    Selection select;
    bool with_row_id;
    bool fast_search;
    std::vector<std::string> columns;
  };
  // Asking for _rowid needs row ids to be on, either by the flag or through fast search; with
  // neither, planning fails. In the last case the pairs are output name and SQL text: _distance
  // and _rowaddr are dropped from the result even though their expression, id, could be computed.
  const std::vector<Case> cases = {
      {"columns", Selection{Selection::Columns{{"id"}}}, false, false, {"id"}},
      {"columns with _rowid and the flag", Selection{Selection::Columns{{"id", "_rowid"}}}, true, false, {"id", "_rowid"}},
      {"fast search turns row ids on", Selection{Selection::Columns{{"id", "_rowid"}}}, false, true, {"id", "_rowid"}},
      {"expressions leave the special names out",
       Selection{Selection::Expressions{{{"id", "id"}, {"twice", "id * 2"}, {"_distance", "id"}, {"_rowaddr", "id"}}}},
       false,
       false,
       {"id", "twice"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = plain();
    r.select = c.select;
    r.with_row_id = c.with_row_id;
    r.fast_search = c.fast_search;
    // Each selection keeps id, so the first two rows can be recognised whatever else is selected.
    r.limit = 2;
    auto out = run(PlanRequest{r});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(out->columns, c.columns);
    EXPECT_EQ(ids_of(out->rows), (std::vector<int32_t>{0, 1}));
  }
}

// Compares distance queries with nearest_ids, in order. Apart from the range case no request names
// its column, so these also go through inference by the length of 4.
TEST_F(QueryPlanning, VectorRequestsMatchAPlainLoop) {
  const std::vector<float> q = {0.5f, -1.0f, 2.0f, 0.25f};
  auto vector_request = [&] {
    TableVectorQueryRequest r;
    r.query_vectors = {to_query_vector(q)};
    return r;
  };
  struct Case {
    std::string name;
    TableVectorQueryRequest request;
    std::vector<int32_t> ids;
  };
  std::vector<Case> cases;
  // Fixes the default: with no limit a vector query returns 10 rows, whereas a plain query returns
  // all of them.
  cases.push_back({"no limit: the 10 nearest", vector_request(), nearest_ids(q, 10, 0)});
  {
    auto r = vector_request();
    // The search has to find 5 + 3 = 8 neighbours, because the offset throws away the nearest
    // three. Searching for 5 would leave just two rows.
    r.base.limit = 5;
    r.base.offset = 3;
    cases.push_back({"k = limit + offset, then offset skipped", r, nearest_ids(q, 5, 3)});
  }
  {
    auto r = vector_request();
    r.base.limit = 4;
    // Prefiltering is the default, so the four nearest are chosen among ids 15 to 29 and the
    // filter costs no results.
    r.base.filter = RequestFilter{std::string("id >= 15")};
    cases.push_back({"prefilter", r, nearest_ids(q, 4, 0, [](int32_t id) { return id >= 15; })});
  }
  {
    auto r = vector_request();
    r.base.limit = 4;
    // Now the four nearest of all rows are found first and then filtered, so fewer than four may
    // remain. The expected list is built in the same order.
    r.base.prefilter = false;
    r.base.filter = RequestFilter{std::string("id >= 15")};
    auto near = nearest_ids(q, 4, 0);
    std::erase_if(near, [](int32_t id) { return id < 15; });
    cases.push_back({"postfilter keeps what passes among the k nearest", r, near});
  }
  {
    auto r = vector_request();
    r.column = "vec";
    // As many as there are rows, so the limit cuts nothing and the distance range alone decides
    // the result.
    r.base.limit = 30;
    r.lower_bound = 4.0f;
    r.upper_bound = 20.0f;
    std::vector<int32_t> in_range;
    for (int32_t id : nearest_ids(q, 30, 0)) {
      double d = 0;
      auto v = vector_of(id);
      for (int32_t j = 0; j < kDim; ++j) d += (v[j] - q[j]) * (v[j] - q[j]);
      // The range is half open: the lower bound belongs to it and the upper does not. The bounds
      // compare with the squared L2 distance, with no root taken.
      if (d >= 4.0 && d < 20.0) in_range.push_back(id);
    }
    cases.push_back({"named column and distance range", r, in_range});
  }
  {
    // With no vectors left, the vector request is treated as a plain one: rows come in stored
    // order and there is no distance column, hence the condition on the checks below.
    auto r = vector_request();
    r.query_vectors.clear();
    r.base.limit = 3;
    cases.push_back({"no query vector: a plain query", r, {0, 1, 2}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(PlanRequest{c.request});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(ids_of(out->rows), c.ids);
    if (!c.request.query_vectors.empty()) {
      EXPECT_EQ(out->columns.back(), "_distance");
      // Allows equal neighbours, since it fails only where a later distance is smaller. Every row
      // has a distance here because the column was just checked.
      EXPECT_TRUE(std::is_sorted(out->rows.begin(), out->rows.end(),
                                 [](const Row& a, const Row& b) { return *a.distance < *b.distance; }));
    }
  }
}

TEST_F(QueryPlanning, ByteVectorsGetTheQueryCastToBytes) {
  // An 8-long query finds the UInt8 column by dimension; the floats are cast to bytes and
  // compared bit by bit.
  const std::vector<float> q = {10, 20, 30, 40, 50, 60, 70, 80};
  TableVectorQueryRequest r;
  r.query_vectors = {to_query_vector(q)};
  r.base.limit = 5;
  r.base.with_row_id = true;
  // Has to be asked for: a request that sets no distance type over the float column is planned
  // with l2.
  r.distance_type = DistanceType::Hamming;
  auto out = run(PlanRequest{r});
  ASSERT_TRUE(out) << out.error().to_string();
  std::vector<std::pair<double, int32_t>> all;
  for (int32_t id = 0; id < kRows; ++id) {
    double d = 0;
    auto b = bytes_of(id);
    // Counts the bits in which the two bytes differ. For id 0 the first byte is 0 against 10,
    // which differ in 2 bits, and the second is 11 against 20, which differ in 5.
    for (int32_t j = 0; j < kByteDim; ++j) d += std::popcount(static_cast<uint8_t>(b[j] ^ static_cast<uint8_t>(q[j])));
    all.emplace_back(d, id);
  }
  // Bit counts over 8 bytes are whole numbers from 0 to 64, so ties among 30 rows are likely. The
  // comparison by position expects the smaller id first among them.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(out->rows.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out->rows[i].id, all[i].second);
    EXPECT_FLOAT_EQ(*out->rows[i].distance, static_cast<float>(all[i].first));
  }
}

// Limit, offset and filter apply to each query vector separately: each drops its nearest match
// below id 25 and returns the next three, six rows in all.
TEST_F(QueryPlanning, SeveralVectorsGetQueryIndexAndTheirOwnLimits) {
  const std::vector<float> q0 = {0.5f, -1.0f, 2.0f, 0.25f};
  const std::vector<float> q1 = {-2.0f, 1.0f, 0.0f, 3.0f};
  TableVectorQueryRequest r;
  r.query_vectors = {to_query_vector(q0), to_query_vector(q1)};
  r.base.limit = 3;
  r.base.offset = 1;
  r.base.filter = RequestFilter{std::string("id < 25")};
  auto out = run(PlanRequest{r});
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->columns.front(), "query_index");
  std::vector<int32_t> got0;
  std::vector<int32_t> got1;
  // Rows are sorted into lists by their index, so the check does not depend on how the two results
  // are interleaved, just on the order within each.
  for (const auto& row : out->rows) (*row.query_index == 0 ? got0 : got1).push_back(row.id);
  auto keep = [](int32_t id) { return id < 25; };
  EXPECT_EQ(got0, nearest_ids(q0, 3, 1, keep));
  EXPECT_EQ(got1, nearest_ids(q1, 3, 1, keep));

  // The per-vector plans must be merged into a single partition, so that reading one stream gives
  // the rows of both vectors.
  auto plan = create_plan(*dataset, PlanRequest{r}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)->properties().partitioning.partition_count(), 1u);

  // One vector that cannot be planned fails the whole query with its own error: each plan
  // gets the request as it came, so the third looks for a column of its own length.
  r.query_vectors.push_back(to_query_vector({1.0f, 2.0f}));
  auto bad = create_plan(*dataset, PlanRequest{r}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(bad.error().to_string().find("query vector dimension: 2"), std::string::npos) << bad.error().to_string();
}

// The counterpart of the previous test. On a column whose rows hold lists of vectors, two query
// vectors form one query, so there is no query_index and the limit of 4 covers the whole result.
TEST(QueryPlanningMultivector, SeveralVectorsMakeOneQueryOverAMultivectorColumn) {
  // Rows of one to three 2-long vectors each.
  const auto item = arrow::field("item", arrow::fixed_size_list(arrow::float32(), 2), true);
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false), arrow::field("multi", arrow::list(item), true)});
  std::vector<int32_t> ids;
  std::vector<float> values;
  std::vector<int32_t> offsets = {0};
  for (int32_t r = 0; r < 12; ++r) {
    ids.push_back(r);
    // Row r gets r % 3 + 1 vectors: one, two, three, then one again.
    for (int32_t v = 0; v <= r % 3; ++v) {
      values.push_back(std::cos(static_cast<float>(r + v)));
      values.push_back(std::sin(static_cast<float>(r * 2 + v)));
    }
    // Offsets count vectors while values holds floats, two per vector, hence the division. They
    // begin 0, 1, 3, 6, and leaving the division out would point past the end of the list's items.
    offsets.push_back(static_cast<int32_t>(values.size() / 2));
  }
  auto points = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), 2).value();
  auto lists = arrow::ListArray::try_new(item, arrow::Buffer::from_vector(std::move(offsets)), points, std::nullopt);
  ASSERT_TRUE(lists) << lists.error().to_string();
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(ids), *lists});
  ASSERT_TRUE(batch) << batch.error().to_string();
  objstore::testing::TempDir dir;
  auto d = vimra::InsertBuilder(dir.path()).execute(stream_of({*batch}), vimra::Schema::try_from_arrow(*schema).value());
  ASSERT_TRUE(d) << d.error().to_string();

  TableVectorQueryRequest r;
  r.query_vectors = {to_query_vector({1.0f, 0.0f}), to_query_vector({0.0f, 1.0f})};
  r.base.limit = 4;
  auto plan = create_plan(*d, PlanRequest{r}, {});
  ASSERT_TRUE(plan) << plan.error().to_string();
  // Checked on the plan's schema, before anything runs.
  EXPECT_FALSE((*plan)->schema()->index_of("query_index"));
  auto stream = query(*d, PlanRequest{r}, {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  size_t rows = 0;
  for (;;) {
    auto item = (*stream)->next();
    ASSERT_TRUE(item) << item.error().to_string();
    if (!*item) break;
    rows += static_cast<size_t>((*item)->num_rows());
  }
  EXPECT_EQ(rows, 4u);

  // Query vectors of different lengths are refused, not read out of step.
  r.query_vectors = {to_query_vector({1.0f, 0.0f}), to_query_vector({0.0f, 1.0f, 2.0f})};
  auto uneven = create_plan(*d, PlanRequest{r}, {});
  ASSERT_FALSE(uneven);
  EXPECT_EQ(uneven.error().kind(), ErrorKind::InvalidInput);
}

// Each case must fail while planning, with the right kind. InvalidInput comes from matching the
// query vector to a column; the cases expecting Vimra cover refusals by the engine, such as a bad
// limit or a missing index.
TEST_F(QueryPlanning, RefusalsCarryTheirKindAndText) {
  const auto q = to_query_vector({0.5f, -1.0f, 2.0f, 0.25f});
  struct Case {
    std::string name;
    PlanRequest request;
    ErrorKind kind;
    std::string text;
  };
  std::vector<Case> cases;
  {
    TableVectorQueryRequest r;
    r.query_vectors = {q};
    // With no offset, k = limit + offset = 0, and the search refuses that. The plain query in the
    // earlier test accepts the same limit.
    r.base.limit = 0;
    cases.push_back({"limit 0 asks for k = 0", PlanRequest{r}, ErrorKind::Vimra, "k must be positive"});
  }
  {
    TableVectorQueryRequest r;
    r.query_vectors = {to_query_vector({1, 2, 3})};
    cases.push_back({"no column of the dimension", PlanRequest{r}, ErrorKind::InvalidInput,
                     "No vector column found to match with the query vector dimension: 3"});
  }
  {
    TableVectorQueryRequest r;
    r.query_vectors = {to_query_vector({})};
    // The column is named so that inference by length does not fail first and hide this error.
    r.column = "vec";
    cases.push_back({"empty query vector", PlanRequest{r}, ErrorKind::Vimra, "Query vector must have non-zero length"});
  }
  {
    TableVectorQueryRequest r;
    // Both vectors get the same failure, which must come through the combined planning as it is.
    r.query_vectors = {q, q};
    r.column = "nope";
    cases.push_back({"several vectors over a missing column", PlanRequest{r}, ErrorKind::Vimra,
                     "column nope does not exist in schema"});
  }
  {
    TableVectorQueryRequest r;
    r.query_vectors = {q};
    r.column = "id";
    cases.push_back({"not a vector column", PlanRequest{r}, ErrorKind::Vimra, "Data type is not a vector"});
  }
  {
    auto r = plain();
    // The same selection succeeds in the selection test once row ids are on.
    r.select = Selection{Selection::Columns{{"id", "_rowid"}}};
    cases.push_back({"_rowid without the flag", PlanRequest{r}, ErrorKind::Vimra,
                     "Cannot project _rowid without enabling with_row_id"});
  }
  {
    auto r = plain();
    // Turning row ids on does not help: the row address is separate and has its own switch in the
    // engine.
    r.with_row_id = true;
    r.select = Selection{Selection::Columns{{"_rowaddr"}}};
    cases.push_back({"_rowaddr never", PlanRequest{r}, ErrorKind::Vimra,
                     "Cannot project _rowaddr without enabling with_row_address"});
  }
  {
    auto r = plain();
    // The first value that does not fit a signed 64-bit number; read as one it is negative, which
    // matches the message about a non-negative limit.
    r.limit = uint64_t{1} << 63;
    cases.push_back({"limit of 2^63", PlanRequest{r}, ErrorKind::Vimra,
                     "Limit must be non-negative"});
  }
  {
    auto r = plain();
    // Read as a signed 64-bit number this is -1.
    r.offset = ~uint64_t{0};
    cases.push_back({"offset of 2^64 - 1", PlanRequest{r}, ErrorKind::Vimra,
                     "Offset must be non-negative"});
  }
  {
    auto r = plain();
    r.filter = RequestFilter{RequestFilter::Substrait{{1, 2, 3}}};
    cases.push_back({"Substrait filter", PlanRequest{r}, ErrorKind::Vimra,
                     "Substrait filter is not supported in this build"});
  }
  {
    auto r = plain();
    r.filter = RequestFilter{std::string("id = = 3")};
    cases.push_back({"filter syntax error at plan time", PlanRequest{r}, ErrorKind::Vimra, ""});
  }
  {
    auto r = plain();
    // The fixture writes its data without building an index, so full-text search has nothing to
    // work with.
    r.full_text_search = match_query("hello");
    cases.push_back({"full-text search without an inverted index", PlanRequest{r}, ErrorKind::Vimra,
                     "Cannot perform full text search unless an INVERTED index has been created on at least one column"});
  }
  {
    // The scanner checks the query's columns when it takes the query.
    auto r = plain();
    r.full_text_search = match_query("hello");
    // Correct only while match_query stores a MatchQuery, since std::get throws for any other
    // alternative.
    std::get<vimra::index::MatchQuery>(r.full_text_search->query.kind).column = "nowhere";
    cases.push_back({"full-text search on a missing column", PlanRequest{r}, ErrorKind::Vimra, "Column nowhere not found"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Planned here, then again inside query and explain_plan. The three messages must be equal, so
    // neither of those may wrap the error or add to it.
    auto plan = create_plan(*dataset, c.request, {});
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().kind(), c.kind) << plan.error().to_string();
    EXPECT_NE(plan.error().to_string().find(c.text), std::string::npos) << plan.error().to_string();
    // Running and explaining hand the planning failure back unchanged.
    auto ran = query(*dataset, c.request, {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().to_string(), plan.error().to_string());
    auto explained = explain_plan(*dataset, c.request, false);
    ASSERT_FALSE(explained);
    EXPECT_EQ(explained.error().to_string(), plan.error().to_string());
  }
  // Combining needs at least one plan; an empty list is an error rather than an empty plan.
  EXPECT_EQ(combine_vector_plans({}).error().to_string(), "Invalid input, No plans provided");
}

TEST_F(QueryPlanning, ExplainRendersThePlanWithoutRunningIt) {
  TableVectorQueryRequest r;
  r.query_vectors = {to_query_vector({0.5f, -1.0f, 2.0f, 0.25f})};
  auto brief = explain_plan(*dataset, PlanRequest{r}, false);
  auto verbose = explain_plan(*dataset, PlanRequest{r}, true);
  ASSERT_TRUE(brief) << brief.error().to_string();
  ASSERT_TRUE(verbose) << verbose.error().to_string();
  // No distance type was set, so this also fixes l2 as the default metric for the float column.
  EXPECT_NE(brief->find("KNNVectorDistance: metric=l2"), std::string::npos) << *brief;
  // A separate plan for the same request. The equal texts mean that planning is repeatable and
  // that explain adds nothing of its own to the rendering.
  auto plan = create_plan(*dataset, PlanRequest{r}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(*brief, sql::displayable(**plan, sql::DisplayFormatType::Default));
  EXPECT_EQ(*verbose, sql::displayable(**plan, sql::DisplayFormatType::Verbose));
}

// Unlike explain, analyze executes the query, so its text can report how many rows came out.
TEST_F(QueryPlanning, AnalyzeRunsThePlanAndShowsEachNodesMetrics) {
  TableQueryRequest r;
  r.filter = RequestFilter{std::string("id >= 5")};
  r.limit = 3;
  auto plan = create_plan(*dataset, PlanRequest{r}, {});
  ASSERT_TRUE(plan) << plan.error().to_string();
  auto text = analyze_plan(*dataset, PlanRequest{r}, {});
  ASSERT_TRUE(text) << text.error().to_string();
  std::vector<std::string> lines;
  // Splits at line feeds, whether or not the text ends with one. For "a\nb" the ranges are 0 to 1
  // and 2 to 3; at then becomes 4, past the end, and the loop stops.
  for (size_t at = 0, end; at < text->size(); at = end + 1) {
    end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    lines.push_back(text->substr(at, end - at));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "AnalyzeExec, metrics=[]");
  EXPECT_EQ(lines[1], "  TracedExec, metrics=[]");
  // One line for every node of the query's plan, below the analyze and tracing nodes, with
  // what it did.
  const std::string shown = sql::displayable(**plan, sql::DisplayFormatType::Default);
  // The plain rendering ends each node with a line feed, so counting those counts the nodes. The 2
  // stands for the analyze and tracing lines above them.
  EXPECT_EQ(lines.size(), 2 + static_cast<size_t>(std::count(shown.begin(), shown.end(), '\n')))
      << *text << "\n----\n" << shown;
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_NE(lines[i].find(", metrics=["), std::string::npos) << lines[i];
  // Ids 5 to 29 pass the filter, 25 rows, so a count of 3 shows that the limit took effect.
  EXPECT_NE(text->find("output_rows=3"), std::string::npos) << *text;

  // Planning failures come back unchanged, as for explain.
  TableQueryRequest bad;
  bad.filter = RequestFilter{std::string("no_such_column = 1")};
  auto failed = analyze_plan(*dataset, PlanRequest{bad}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), create_plan(*dataset, PlanRequest{bad}, {}).error().to_string());
}

// ---- the timeout stream ----

// Batches of one row, each after `delay`; counts its pulls and tells when it is gone.
class SlowStream final : public sql::RecordBatchStream {
 public:
  // The counter and the flag are shared with the test because the stream itself is handed to the
  // TimeoutStream, and the test must still read both once the stream has been destroyed.
  SlowStream(int n, std::chrono::milliseconds delay, std::shared_ptr<std::atomic<int>> pulls,
             std::shared_ptr<std::atomic<bool>> gone)
      : n_(n), delay_(delay), pulls_(std::move(pulls)), gone_(std::move(gone)) {}
  // The last sign of life: after this no pull can change the counter.
  ~SlowStream() override { gone_->store(true); }
  arrow::SchemaRef schema() const override { return rows_schema(); }

 protected:
  sql::BatchResult pull() override {
    // Counted before the sleep, so a pull that the timeout gives up on is counted too.
    pulls_->fetch_add(1);
    std::this_thread::sleep_for(delay_);
    // Gives n batches and then the end. The pull that reports the end waits as well, and later
    // pulls report the end again.
    if (n_-- <= 0) return std::optional<arrow::RecordBatch>();
    return std::optional<arrow::RecordBatch>(rows(0, 1));
  }

 private:
  int n_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<std::atomic<int>> pulls_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// What a reader saw: error keeps the latest message, errors says how many there were, and pulls is
// how often the inner stream was asked.
struct TimeoutRun {
  int batches = 0;
  std::optional<std::string> error;
  int errors = 0;
  int pulls = 0;
};

// Reads the stream to its end, after `before_first_pull`; waits until the inner stream is gone.
TimeoutRun read_with_timeout(int n, std::chrono::milliseconds delay, std::chrono::nanoseconds timeout,
                             std::chrono::milliseconds before_first_pull = {}) {
  auto pulls = std::make_shared<std::atomic<int>>(0);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  TimeoutRun run;
  {
    // Lives in its own block so that it is destroyed before the wait below. Its inner stream may
    // still be inside a slow pull at that moment, so the wait for the flag comes before the
    // counter is read.
    TimeoutStream s(std::make_unique<SlowStream>(n, delay, pulls, gone), timeout);
    EXPECT_EQ(s.schema()->field(0)->name(), "id");
    std::this_thread::sleep_for(before_first_pull);
    // Polled on after an error (three at most: a zero timeout fails every pull).
    while (run.errors < 3) {
      auto item = s.next();
      if (!item) {
        run.error = item.error().to_string();
        ++run.errors;
        // Keeps polling after an error, to tell a stream that ends after its timeout from one that
        // fails again.
        continue;
      }
      if (!*item) break;
      ++run.batches;
    }
  }
  while (!gone->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Final by now, as the inner stream no longer exists.
  run.pulls = pulls->load();
  return run;
}

TEST(TimeoutStream, EndsASlowReadAtTheDeadline) {
  using std::chrono::milliseconds;
  // A first batch slower than the timeout: the error names the configured time.
  auto slow = read_with_timeout(3, milliseconds(400), milliseconds(150));
  EXPECT_EQ(slow.batches, 0);
  ASSERT_TRUE(slow.error);
  EXPECT_NE(slow.error->find("Query timeout after 150 ms"), std::string::npos) << *slow.error;
  EXPECT_EQ(slow.errors, 1) << "after its timeout the stream ends";
  // The single pull was still in its 400 ms sleep when the 150 ms ran out, and the inner stream
  // was not asked again afterwards.
  EXPECT_EQ(slow.pulls, 1);

  // Batches within the time all come, and the stream ends normally.
  auto fast = read_with_timeout(3, milliseconds(5), std::chrono::seconds(2));
  EXPECT_EQ(fast.batches, 3);
  EXPECT_FALSE(fast.error);

  // Time before the first pull does not count.
  auto late = read_with_timeout(2, milliseconds(5), milliseconds(600), milliseconds(800));
  // The 800 ms pause alone is longer than the 600 ms timeout, so a deadline set at construction
  // would have failed this read.
  EXPECT_EQ(late.batches, 2);
  EXPECT_FALSE(late.error);

  // A zero timeout fails at once, and at every later pull, without reading; 999 us counts as
  // 0 ms.
  auto zero = read_with_timeout(3, milliseconds(5), std::chrono::nanoseconds(0));
  EXPECT_EQ(zero.pulls, 0);
  // Three is where the reading loop gives up, so the stream was still failing and had not ended.
  EXPECT_EQ(zero.errors, 3);
  ASSERT_TRUE(zero.error);
  EXPECT_NE(zero.error->find("Query timeout after 0 ms"), std::string::npos);
  EXPECT_NE(timeout_error(std::chrono::microseconds(999)).to_string().find("Query timeout after 0 ms"),
            std::string::npos);
  // Longer times stay in milliseconds and are not turned into seconds.
  EXPECT_NE(timeout_error(std::chrono::milliseconds(1500)).to_string().find("Query timeout after 1500 ms"),
            std::string::npos);
}

// An error of the inner stream passes through unchanged and the stream goes on; its size
// estimate is 0 rows with no upper bound.
TEST(TimeoutStream, InnerErrorsPassAndTheBatchesAfterFollow) {
  // Plays a fixed script of one row, an error, two rows and the end. The differing row counts show
  // which batch arrived.
  class Scripted final : public sql::RecordBatchStream {
   public:
    // Declares that this stream may be pulled again after an error. The test depends on it, since
    // the third step must still be delivered.
    Scripted() { set_after_error(rt::AfterError::GoOn); }
    arrow::SchemaRef schema() const override { return rows_schema(); }

   protected:
    sql::BatchResult pull() override {
      // Moves one step per pull; from the fourth pull on it reports the end.
      switch (i_++) {
        case 0: return std::optional<arrow::RecordBatch>(rows(0, 1));
        case 1: return std::unexpected(sql::SqlError::execution("a batch broke"));
        case 2: return std::optional<arrow::RecordBatch>(rows(1, 2));
        default: return std::optional<arrow::RecordBatch>();
      }
    }

   private:
    int i_ = 0;
  };
  // Long enough that the timeout plays no part, so the one error seen must be the scripted one.
  TimeoutStream s(std::make_unique<Scripted>(), std::chrono::minutes(5));
  EXPECT_EQ(s.size_hint(), (rt::SizeHint{0, std::nullopt}));
  EXPECT_EQ((*s.next())->num_rows(), 1);
  auto broke = s.next();
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().to_string(), "Execution error: a batch broke");
  EXPECT_EQ((*s.next())->num_rows(), 2);
  // The end is a successful result holding no batch, unlike the error above, where the result
  // itself is false.
  EXPECT_FALSE(s.next()->has_value());
}

TEST_F(QueryPlanning, ATimeoutReachesTheCallerAsAVimraError) {
  QueryExecutionOptions options;
  // Zero makes the failure certain, however fast the query runs.
  options.timeout = std::chrono::nanoseconds(0);
  auto out = run(PlanRequest{plain()}, options);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Vimra);
  EXPECT_NE(out.error().to_string().find("Query timeout after 0 ms"), std::string::npos) << out.error().to_string();

  // The same request with ample time must return all the rows, so setting a timeout does not alter
  // the result.
  options.timeout = std::chrono::seconds(5);
  auto ok = run(PlanRequest{plain()}, options);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->rows.size(), static_cast<size_t>(kRows));
}

TEST(QueryBuilders, DefaultsAndTheVectorForm) {
  // No table is needed, because the calls here fill in a request and nothing is executed.
  TableQuery q(nullptr);
  q.only_if("file_path = 'a'").limit(15);
  // Turning the plain query into a vector query keeps what was set before: the limit and filter
  // are found again in the base request.
  const TableVectorQuery v = q.nearest_to({1.0f, 2.0f});
  const TableVectorQueryRequest& r = v.request();
  EXPECT_EQ(r.base.limit, 15u);
  ASSERT_TRUE(r.base.filter);
  EXPECT_EQ(std::get<std::string>(r.base.filter->form), "file_path = 'a'");
  // The vector tests above rely on this default when they expect a filter to apply before the
  // search.
  EXPECT_TRUE(r.base.prefilter);
  EXPECT_FALSE(r.base.with_row_id);
  EXPECT_FALSE(r.base.offset);
  EXPECT_TRUE(std::holds_alternative<Selection::All>(r.base.select.kind));
  EXPECT_EQ(r.minimum_nprobes, 20u);
  EXPECT_EQ(r.maximum_nprobes, 20u);
  EXPECT_FALSE(r.lower_bound || r.upper_bound || r.refine_factor || r.distance_type || r.ef || r.column);
  EXPECT_TRUE(r.use_index);
  ASSERT_EQ(r.query_vectors.size(), 1u);
  auto values = arrow::downcast<arrow::Float32Array>(r.query_vectors[0]);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->length(), 2);
  EXPECT_EQ(values->null_count(), 0);
  EXPECT_EQ(values->value(1), 2.0f);
  // An empty vector is accepted at this point and refused at planning.
  EXPECT_EQ(to_query_vector({})->length(), 0);
}

// Planning holds the table's read side once: the per-vector plans of a request with several
// vectors work on that dataset and never ask for the lock again, so a writer waiting behind
// another reader cannot wedge them.
TEST(TableQueries, SeveralVectorsPlanOnTheHeldDatasetWhileAWriterWaits) {
  testing_tables::TempDir dir;
  const std::string uri = dir.str() + "/documents.vimra";
  testing_tables::write_dataset(uri, testing_tables::rows({"a", "b", "c"}));
  auto table = testing_tables::open_table(uri);

  std::atomic<bool> writer_done{false};
  std::thread writer;
  {
    // Keeps the writer out for the whole block. The query below then needs the read side while a
    // writer is already waiting for it.
    auto reader = table->dataset()->read_lock();
    writer = std::thread([&] {
      auto w = table->dataset()->write_lock();
      writer_done = true;
    });
    // The thread gives no signal before it blocks on the lock, so the test allows it time to get
    // there.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer is queued now
    // In a lambda so that a failed assertion still reaches the join below.
    [&] {
      TableVectorQueryRequest r;
      r.query_vectors = {to_query_vector({0, 0, 0, 0}), to_query_vector({2, 2, 2, 2})};
      r.base.limit = 1;
      auto stream = table->query(PlanRequest{r}, {});
      ASSERT_TRUE(stream) << stream.error().to_string();
      // The writer still has not got in, so the planning above happened with it waiting.
      EXPECT_FALSE(writer_done.load());
      std::map<int32_t, std::string> nearest;
      for (;;) {
        auto item = (*stream)->next();
        ASSERT_TRUE(item) << item.error().to_string();
        if (!*item) break;
        auto qi = arrow::downcast<arrow::Int32Array>((*item)->column_by_name("query_index"));
        auto paths = arrow::downcast<arrow::StringArray>((*item)->column_by_name("file_path"));
        ASSERT_TRUE(qi && paths);
        // Keyed by query vector. The limit of 1 gives each vector one row: "a" is nearest to the
        // first and "c" to the second.
        for (int64_t i = 0; i < (*item)->num_rows(); ++i) nearest[qi->value(i)] = std::string(paths->value(i));
      }
      EXPECT_EQ(nearest, (std::map<int32_t, std::string>{{0, "a"}, {1, "c"}}));
    }();
  }
  // Has to come after the block, which releases the read lock; joining inside it would wait
  // forever for a writer that cannot proceed.
  writer.join();
  EXPECT_TRUE(writer_done.load());
}

// A plain query over three fragments whose second one cannot be read: the query gives that
// fragment's failure as an item and then the third fragment's rows. A filter whose only rows
// sat in the failed fragment must not be noted as matching nothing: once the file is back, a
// delete with that filter still deletes the rows.
TEST(TableQueries, APlainQueryReadsOnPastAFailedFragmentAndItsFilterStaysLive) {
  testing_tables::TempDir dir;
  const std::string uri = dir.str() + "/documents.vimra";
  testing_tables::write_dataset(uri, testing_tables::rows({"a", "b"}));
  auto table = testing_tables::open_table(uri);
  // Each add makes a fragment of its own, so the layout is a, b, then c, d, then e, f. The failure
  // has to hit the middle one to have rows on both sides.
  ASSERT_TRUE(table->add(testing_tables::reader_of(testing_tables::rows({"c", "d"})), {}));
  ASSERT_TRUE(table->add(testing_tables::reader_of(testing_tables::rows({"e", "f"})), {}));
  std::filesystem::path data_file;
  {
    // The guard is confined to this block, so it is released before the queries and the delete
    // further down use the handle.
    auto guard = table->dataset()->get();
    ASSERT_TRUE(guard) << guard.error().to_string();
    ASSERT_EQ((*guard)->manifest->fragments->size(), 3u);
    // The file name is read from the manifest: the first file of the second fragment, which lies
    // in the dataset's data directory.
    data_file = std::filesystem::path(uri) / "data" / std::string((*(*guard)->manifest->fragments)[1].files[0].path.view());
  }
  ASSERT_TRUE(std::filesystem::exists(data_file)) << data_file;
  const std::filesystem::path aside = data_file.string() + ".aside";
  // Moved aside rather than deleted, because the last part of the test needs it back.
  std::filesystem::rename(data_file, aside);

  struct Pulled {
    std::vector<std::string> paths;
    std::vector<size_t> errors_at;  // how many rows had come before each error item
  };
  // Reads a query past its errors and notes where they fell. The fixture's run cannot do this,
  // since it stops at the first one.
  auto pull_all = [&](std::string filter, bool every_column) {
    TableQueryRequest r;
    r.filter = RequestFilter{std::move(filter)};
    // Only the filter's column: the filtered read under a projection; every column: the
    // other columns taken after the filter, its small batches gathered first.
    if (!every_column) r.select = Selection{Selection::Columns{{"file_path"}}};
    Pulled out;
    auto stream = table->query(PlanRequest{r}, {});
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return out;
    // Bounded, so a stream that repeats its error for ever fails the checks instead of hanging the
    // test.
    for (int guard = 0; guard < 100; ++guard) {
      auto item = (*stream)->next();
      if (!item) {
        out.errors_at.push_back(out.paths.size());
        continue;
      }
      if (!*item) break;
      auto paths = arrow::downcast<arrow::StringArray>((*item)->column_by_name("file_path"));
      for (int64_t i = 0; i < (*item)->num_rows(); ++i) out.paths.emplace_back(paths->value(i));
    }
    // Pulling once more after the end must give the end again, not an error or another batch.
    EXPECT_FALSE((*stream)->next()->has_value());
    EXPECT_TRUE((*stream)->schema()->field_with_name("file_path")) << "the schema outlives the end";
    return out;
  };
  struct Case {
    std::string filter;
    bool every_column;
    std::vector<std::string> paths;
    size_t error_after;  // rows before the error item
  };
  // With just the filter's column, a and b are handed out before the failure, so the error comes
  // after 2 rows. The filter on 'c' matches only inside the unreadable fragment: no row comes
  // back, yet the error still must.
  const std::vector<Case> cases = {
      {"file_path != 'zz'", false, {"a", "b", "e", "f"}, 2},
      // The two rows gathered before the error come out with the rows after it.
      {"file_path != 'zz'", true, {"a", "b", "e", "f"}, 0},
      {"file_path = 'c'", false, {}, 0},
      {"file_path = 'c'", true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + (c.every_column ? ", every column" : ", the filter's column"));
    Pulled got = pull_all(c.filter, c.every_column);
    EXPECT_EQ(got.paths, c.paths);
    // Exactly one error for the one bad fragment: it is neither swallowed nor repeated.
    ASSERT_EQ(got.errors_at.size(), 1u);
    EXPECT_EQ(got.errors_at[0], c.error_after);
  }

  std::filesystem::rename(aside, data_file);
  // Two queries with this filter have returned no rows by now. Had that been taken as proof of no
  // match, the delete would skip its scan and leave "c" in place.
  auto deleted = table->delete_where("file_path = 'c'");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  auto left = table->count_rows(std::string("file_path = 'c'"));
  ASSERT_TRUE(left) << left.error().to_string();
  EXPECT_EQ(*left, 0u);
  // Six rows were written and one deleted; "d", from the same restored file, is still there.
  EXPECT_EQ(*table->count_rows(std::nullopt), 5u);
}

}  // namespace
}  // namespace vimradb

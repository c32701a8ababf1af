/*
 * Builds small tables of vectors whose nearest rows can be worked out independently, searches them
 * through the scanner and the distance node, and compares rows, distances, plans and error texts.
 * The search fixture writes its table once per test, then sets a brute-force reference search
 * beside the scanner's results, so both sides share one query vector and one row generator. The
 * tests after it check how a column is recognised as a vector column. The remaining tests run the
 * distance node directly over in-memory sources, streams that yield errors and filtered reads.
 * Where several tasks may run, results are sorted or keyed by row id before they are compared,
 * because batches may then finish in any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <bit>

#include "vimra-sqlplan/tests/run_fixtures.h"
#include "platform/arrow/list_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/context.h"
#include "vimra/write/delete.h"
#include "vimra/write/insert.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/exec/knn.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra/tests/vector_fixtures.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using testing_fixtures::stream_of;
using linalg::DistanceType;
using Kind = VimraError::Kind;
// The length of both list columns, of the rows generated below and of the fixture's query. The
// query is a literal of eight values, so changing this constant means changing that literal and
// the error texts that spell out dim(8).
constexpr int32_t kDim = 8;

// Returns the text of the wrapped error where there is one, and the error's own message otherwise.
// Comparisons through this helper therefore hold whether or not the engine put a source inside the
// error.
std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

// The id is non-nullable while both list columns are nullable, which is what lets a row exist
// without a vector. The bytes column has the same length as vec but another element type, so a
// Float32 key fits it in dimension and fails on element type alone.
arrow::SchemaRef vector_rows_schema() {
  return std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false),
                    arrow::field("vec", arrow::fixed_size_list(arrow::float32(), kDim), true),
                    arrow::field("bytes", arrow::fixed_size_list(arrow::uint8(), kDim), true)});
}

// Row r's vector; rows 20 apart share one (ties), every ninth from 4 has none.
std::optional<std::vector<float>> vector_of(int32_t r) {
  // Within the thirty rows of the fixture this leaves out rows 4, 13 and 22. A tie partner can be
  // missing for this reason: row 24 has a vector although row 4 has none.
  if (r % 9 == 4) return std::nullopt;
  std::vector<float> v(kDim);
  // Values are whole numbers from -5 to 5, so dot products and squared distances are exact in
  // float. Because of the modulus 11, rows whose r % 20 differ by 11 share a vector too: rows 1
  // and 12 both start from 7, as 84 % 11 is 7. Ties are therefore frequent, and tie order matters
  // to the expected ids.
  for (int32_t j = 0; j < kDim; ++j) v[j] = static_cast<float>(((r % 20) * 7 + j * 3) % 11) - 5.0f;
  return v;
}

// Builds rows start to start + n - 1 as one batch, with the row number as id. The validity array
// has 64 slots, so n must not exceed 64.
arrow::RecordBatch vector_rows(int32_t start, int32_t n) {
  std::vector<int32_t> ids;
  std::vector<float> values;
  std::vector<uint8_t> bytes;
  bool valid[64] = {};
  for (int32_t r = start; r < start + n; ++r) {
    ids.push_back(r);
    auto v = vector_of(r);
    valid[r - start] = v.has_value();
    for (int32_t j = 0; j < kDim; ++j) {
      // A row without a vector still adds kDim zeros. A fixed-size list finds row i at offset i *
      // kDim of its child array, so skipping the values would shift the vectors of the rows after
      // it. The validity bit is what makes the row null, not the zeros.
      values.push_back(v ? (*v)[j] : 0.0f);
      bytes.push_back(static_cast<uint8_t>(r + j));
    }
  }
  // Only the first n flags are handed over, so the buffer's length equals the number of lists.
  auto nulls = arrow::NullBuffer(arrow::BooleanBuffer::from_bools(std::span<const bool>(valid, n)));
  auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), kDim,
                                                arrow::Float32Array::from_vector(values), nulls)
                 .value();
  auto byte_lists =
      arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(bytes), kDim).value();
  return arrow::RecordBatch::try_new(vector_rows_schema(), {arrow::Int32Array::from_vector(ids), vec, byte_lists})
      .value();
}

// Recomputes the metric by its definition so that the expected values do not come from the code
// under test. The sums are kept in double and narrowed once at the end. L2 is the squared distance
// with no root taken, and Dot is one minus the product, so a larger product ranks nearer and the
// distance can be negative.
float reference_distance(DistanceType t, const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, l2 = 0, na = 0, nb = 0;
  for (size_t j = 0; j < a.size(); ++j) {
    dot += a[j] * b[j];
    l2 += (a[j] - b[j]) * (a[j] - b[j]);
    na += a[j] * a[j];
    nb += b[j] * b[j];
  }
  switch (t) {
    case DistanceType::L2: return static_cast<float>(l2);
    // Neither norm may be zero here. The fixture's vectors satisfy this, since the eight values of
    // a row are distinct residues and at most one of them can map to zero.
    case DistanceType::Cosine: return static_cast<float>(1.0 - dot / (std::sqrt(na) * std::sqrt(nb)));
    case DistanceType::Dot: return static_cast<float>(1.0 - dot);
    default: return 0;
  }
}

// The form in which expected and actual results are compared, position by position, nearest first.
struct Hit {
  int32_t id;
  float distance;
};

// Three fragments of ten rows written by the insert path; rows 10 and 15 deleted.
class FlatSearch : public ::testing::Test {
 protected:
  // The first insert creates the dataset and the next two append to it, each starting from the
  // dataset the previous one returned. A fatal failure in here keeps the test body from running,
  // so the tests can take the dataset as given.
  void SetUp() override {
    const Schema schema = Schema::try_from_arrow(*vector_rows_schema()).value();
    auto d = InsertBuilder(dir.path()).execute(stream_of({vector_rows(0, 10)}), schema);
    ASSERT_TRUE(d) << d.error().to_string();
    for (int32_t start : {10, 20}) {
      // Each append goes through its own write, which is what gives the table one fragment per ten
      // rows instead of a single one. The fragment count is asserted below because the deletions
      // and the fragment-list test depend on that layout.
      WriteParams params;
      params.mode = WriteMode::Append;
      d = InsertBuilder(std::make_shared<const Dataset>(*d)).with_params(params).execute(
          stream_of({vector_rows(start, 10)}), schema);
      ASSERT_TRUE(d) << d.error().to_string();
    }
    ASSERT_EQ(d->manifest->fragments->size(), 3u);
    // The fragment id is read from the manifest, since a row address is built from the id and not
    // from the fragment's position in the list.
    const uint64_t second = d->manifest->fragments->at(1).id;
    RoaringBitmap64 gone;
    // A row address holds the fragment id in the upper 32 bits and the offset inside the fragment
    // in the lower 32. The second fragment starts at row 10, so offsets 0 and 5 are the rows with
    // ids 10 and 15.
    gone.add(second << 32 | 0);
    gone.add(second << 32 | 5);
    ASSERT_TRUE(delete_row_addresses(*d, gone, "id IN (10, 15)"));
    // The dataset becomes shared and const only after the deletion, so every scanner in these
    // tests works on the state in which rows 10 and 15 are gone.
    dataset = std::make_shared<const Dataset>(std::move(*d));
  }

  // The k nearest live rows with a vector among those `keep` accepts, by a plain loop;
  // ties go to the smaller id, which is also the smaller row id here.
  template <typename Keep>
  std::vector<Hit> reference(DistanceType t, size_t k, Keep keep) const {
    std::vector<Hit> all;
    for (int32_t r = 0; r < 30; ++r) {
      auto v = vector_of(r);
      // Deleted rows, rows without a vector and rows refused by the caller drop out before
      // ranking, so they use up none of the k places. With a filter that accepts everything, 25 of
      // the 30 rows remain: two are deleted and three have no vector.
      if (r == 10 || r == 15 || !v || !keep(r)) continue;
      all.push_back({r, reference_distance(t, query, *v)});
    }
    // Rows enter in ascending id and the sort is stable, so equal distances keep the smaller id
    // first. With an unstable sort the id comparisons in the tests would depend on chance, as many
    // rows tie.
    std::stable_sort(all.begin(), all.end(), [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
    if (all.size() > k) all.resize(k);
    return all;
  }

  // Drains the stream into hits in output order, without sorting, so the order the scanner
  // delivers is itself under test. It returns a value, so it uses EXPECT checks with explicit
  // exits; the ASSERT macros only work in functions returning void. The scan must project id, and
  // _distance has to be in the output.
  std::vector<Hit> run(const Scanner& s) const {
    std::vector<Hit> hits;
    auto stream = s.into_stream();
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return hits;
    while (true) {
      auto next = (*stream)->next();
      EXPECT_TRUE(next) << next.error().to_string();
      if (!next || !next->has_value()) break;
      const auto& b = **next;
      const auto& ids = static_cast<const arrow::Int32Array&>(*b.column_by_name("id"));
      const auto& d = static_cast<const arrow::Float32Array&>(*b.column_by_name("_distance"));
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        // A null distance would mean that a row without a vector got through the search.
        EXPECT_FALSE(d.is_null(i));
        hits.push_back({ids.value(i), d.value(i)});
      }
    }
    return hits;
  }

  arrow::ArrayRef key() const { return arrow::Float32Array::from_vector(query); }

  objstore::testing::TempDir dir;
  std::shared_ptr<const Dataset> dataset;
  // Must hold kDim values, since the reference loop indexes it by the length of the query and the
  // scanner compares its length with the column.
  std::vector<float> query{1, 0, -1, 2, 0, 1, -2, 3};
};

// Each case runs the same search twice, once in the scanner and once by the reference loop. The
// case data decides how the expectation is put together, because filter and bounds take effect at
// different points relative to the cut at k.
TEST_F(FlatSearch, MatchesAPlainLoopOverTheVectors) {
  auto all = [](int32_t) { return true; };
  auto from_12 = [](int32_t r) { return r >= 12; };
  struct Case {
    std::string name;
    DistanceType type;
    uint64_t k;
    std::optional<std::string> filter;
    bool prefilter;
    std::optional<float> lower, upper;
  };
  for (const Case& c : std::vector<Case>{
           {"l2 k 5", DistanceType::L2, 5, std::nullopt, false, std::nullopt, std::nullopt},
           {"cosine k 7", DistanceType::Cosine, 7, std::nullopt, false, std::nullopt, std::nullopt},
           {"dot k 4", DistanceType::Dot, 4, std::nullopt, false, std::nullopt, std::nullopt},
           {"k beyond the live rows", DistanceType::L2, 100, std::nullopt, false, std::nullopt, std::nullopt},
           {"prefilter", DistanceType::L2, 5, "id >= 12", true, std::nullopt, std::nullopt},
           {"postfilter", DistanceType::L2, 5, "id >= 12", false, std::nullopt, std::nullopt},
           {"bounds", DistanceType::Dot, 100, std::nullopt, false, -10.0f, 5.0f},
           {"empty bounds", DistanceType::L2, 100, std::nullopt, false, 50.0f, 50.0f},
       }) {
    SCOPED_TRACE(c.name);
    Scanner s(dataset);
    ASSERT_TRUE(s.project({"id"}));
    s.prefilter(c.prefilter);
    if (c.filter) s.filter(*c.filter);
    // A new query resets the metric, the index setting and the bounds, so those setters have to
    // come after this call. Prefilter and filter belong to the scanner and may be set before it.
    ASSERT_TRUE(s.nearest("vec", key(), c.k));
    s.metric_type(c.type).use_index(false).distance_bounds(c.lower, c.upper);

    std::vector<Hit> expected;
    if (c.filter && !c.prefilter) {
      // The filter sees only the k nearest of all rows.
      for (const Hit& h : reference(c.type, c.k, all)) {
        // Filtering after the cut can leave fewer than k rows. For L2 and k 5 the nearest rows are
        // 24 at 64, then 6, 17 and 26 at 70, then 3 at 71; with id >= 12 only 24, 17 and 26 are
        // left.
        if (from_12(h.id)) expected.push_back(h);
      }
    } else if (c.filter) {
      // Filtering before the cut fills all k places: the same search now gives 24, 17, 26, 14 and
      // 23, the last two at distance 71.
      expected = reference(c.type, c.k, from_12);
    } else if (c.lower || c.upper) {
      // The limit of 1000 exceeds the table, so nothing is cut before the bounds apply. With Dot
      // and bounds -10 to 5, row 24 at -13 lies below the range, row 1 at -6 is inside it and row
      // 2 at 32 lies above.
      for (const Hit& h : reference(c.type, 1000, all)) {
        // The range is half open, so equal bounds such as 50 and 50 admit nothing. Both bounds are
        // read here, so a case that sets one must set the other as well.
        if (h.distance >= *c.lower && h.distance < *c.upper && expected.size() < c.k) expected.push_back(h);
      }
    } else {
      expected = reference(c.type, c.k, all);
    }
    const std::vector<Hit> got = run(s);
    // Sizes are compared fatally because the loop below indexes both vectors by the same position.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].distance, expected[i].distance, 1e-4) << i;
      // Equal vectors (ids 20 apart) tie exactly; cosine may round unequal vectors alike.
      if (c.type != DistanceType::Cosine) {
        EXPECT_EQ(got[i].id, expected[i].id) << i;
      }
    }
    // Checked apart from the expectation, and also for cosine where ids are not compared: no
    // deleted row and no row without a vector may appear, whatever the metric.
    for (const Hit& h : got) EXPECT_TRUE(h.id != 10 && h.id != 15 && h.id % 9 != 4) << h.id;
  }
}

// Restricts the scan to the last fragment, rows 20 to 29, and shows that the restriction needs
// prefiltering: the same call is refused at first and accepted once prefilter is on.
TEST_F(FlatSearch, FragmentListLimitsTheSearch) {
  Scanner s(dataset);
  ASSERT_TRUE(s.project({"id"}));
  s.with_fragments({dataset->manifest->fragments->at(2)});
  // The refusal comes from the call that sets the query, not from planning, so the prefilter flag
  // has to be set before nearest and not merely before the plan is built.
  auto refused = s.nearest("vec", key(), 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::IO);
  EXPECT_EQ(text_of(refused.error()), "This operation is not supported for fragment scan");

  s.prefilter(true);
  ASSERT_TRUE(s.nearest("vec", key(), 3));
  // Restricting by id stands in for the fragment list, because the third fragment holds exactly
  // the ids from 20 up. The three nearest there are rows 24, 26 and 23 at 64, 70 and 71.
  const auto expected = reference(DistanceType::L2, 3, [](int32_t r) { return r >= 20; });
  const auto got = run(s);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, expected[i].id);
}

// Pins the shape of the plan for a search without an index, the order of the output columns, and
// the requests that are accepted as settings but refused when the plan is built.
TEST_F(FlatSearch, QuestionPlanAndOutputColumns) {
  Scanner s(dataset);
  ASSERT_TRUE(s.project({"id"}));
  s.with_row_id();
  ASSERT_TRUE(s.nearest("vec", key(), 15));
  auto plan = s.build_plan();
  ASSERT_TRUE(plan) << plan.error().to_string();
  std::vector<std::string> chain;
  // Follows the first child from the root down to a node without children, so the names come out
  // in the reverse of data flow: the read is last and the final projection first. A second input
  // of some node would not show up in this list.
  for (sql::ExecutionPlanRef node = *plan; node; node = node->children().empty() ? nullptr : node->children()[0]) {
    chain.push_back(node->name());
  }
  // Every row reads only its vector and id; the 15 results take the rest.
  EXPECT_EQ(chain, (std::vector<std::string>{"ProjectionExec", "TakeExec", "CoalesceBatchesExec", "VimraFilterExec",
                                             "SortExec", "KNNVectorDistanceExec", "FilteredReadExec"}));
  std::vector<std::string> names;
  for (const auto& f : (*plan)->schema()->fields()) names.push_back(f->name());
  // The distance column is added although it was not projected, and it stands between the
  // projected column and the row id.
  EXPECT_EQ(names, (std::vector<std::string>{"id", "_distance", "_rowid"}));

  // A row address cannot follow a search; deleted rows cannot be searched.
  Scanner addr(dataset);
  addr.with_row_address();
  // Setting the query succeeds even with the row address requested; the conflict is only reported
  // by build_plan below. The scanner with deleted rows behaves alike.
  ASSERT_TRUE(addr.nearest("vec", key(), 15));
  auto r = addr.build_plan();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
  Scanner deleted(dataset);
  deleted.with_row_id().include_deleted_rows(true);
  ASSERT_TRUE(deleted.nearest("vec", key(), 15));
  r = deleted.build_plan();
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "Cannot include deleted rows in a nearest neighbor search");

  // Without an index the refine factor plays no part, 0 included.
  Scanner unrefined(dataset);
  ASSERT_TRUE(unrefined.project({"id"}));
  ASSERT_TRUE(unrefined.nearest("vec", key(), 4));
  // Set after nearest, since a setter without a query has no effect and the zero would then not be
  // tested at all.
  unrefined.refine_factor(0);
  const auto expected = reference(DistanceType::L2, 4, [](int32_t) { return true; });
  const auto got = run(unrefined);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, expected[i].id);
}

// A row exactly at the lower bound is kept, one exactly at the upper bound dropped.
TEST_F(FlatSearch, BoundsKeepARowAtTheLowerAndDropOneAtTheUpper) {
  auto search = [&](std::optional<float> lower, std::optional<float> upper) {
    Scanner s(dataset);
    EXPECT_TRUE(s.project({"id"}));
    EXPECT_TRUE(s.nearest("vec", key(), 100));
    s.distance_bounds(lower, upper);
    return run(s);
  };
  // Takes a bound from the scanner's own output, so the comparison at the edge is exact and does
  // not rest on a recomputed float. For this query the first hit is row 24 at 64 and the next
  // distance is 70, so the loop stops at index 1 with d equal to 70.
  const std::vector<Hit> all = search(std::nullopt, std::nullopt);
  // The first distance above another (equal vectors tie).
  size_t at = 1;
  while (at < all.size() && all[at].distance == all[at - 1].distance) ++at;
  ASSERT_LT(at, all.size());
  const float d = all[at].distance;
  const std::vector<Hit> below = search(std::nullopt, d);
  // An upper bound of d keeps just the rows ahead of the first one at that distance, and a lower
  // bound of d keeps the rest. Together the two searches split the unbounded result with no row
  // lost or doubled, here 1 and 24 of 25 rows.
  ASSERT_EQ(below.size(), at);
  for (const Hit& h : below) EXPECT_LT(h.distance, d);
  const std::vector<Hit> from = search(d, std::nullopt);
  ASSERT_EQ(from.size(), all.size() - at);
  EXPECT_EQ(from.front().distance, d);
  EXPECT_TRUE(search(d, d).empty());
}

// A refused query must leave the one already set in place. The scanner starts with k 15 and refine
// factor 3, and both are read back after every failing call.
TEST_F(FlatSearch, NearestChecksLeaveTheScannerUnchanged) {
  Scanner s(dataset);
  ASSERT_TRUE(s.nearest("vec", key(), 15));
  s.refine_factor(3);
  struct Case {
    std::string name, column;
    arrow::ArrayRef key;
    uint64_t k;
    Kind kind;
    std::string message;
  };
  auto floats = [](size_t n) { return arrow::Float32Array::from_vector(std::vector<float>(n, 1.0f)); };
  auto two_vectors = arrow::FixedSizeListArray::try_new_from_values(floats(16), kDim).value();
  // Each row is built to reach one particular check. The first has both k 0 and an empty key, so
  // its message proves that k is looked at first. The bytes case passes the column and dimension
  // checks and fails only on the element type. An empty message means that only the error kind is
  // compared.
  for (const Case& c : std::vector<Case>{
           {"k first", "vec", floats(0), 0, Kind::InvalidInput, "k must be positive"},
           {"empty key", "vec", floats(0), 3, Kind::InvalidInput, "Query vector must have non-zero length"},
           {"dimension", "vec", floats(7), 3, Kind::InvalidInput,
            "query dim(7) doesn't match the column vec vector dim(8)"},
           {"not a vector", "id", floats(8), 3, Kind::Index,
            "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but Int32"},
           {"element type", "bytes", floats(8), 3, Kind::InvalidInput,
            "Column bytes has element type UInt8 and the query vector is Float32"},
           {"multivector", "vec", two_vectors, 3, Kind::InvalidInput, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto r = s.nearest(c.column, c.key, c.k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(text_of(r.error()), c.message);
    }
    // Guards the dereferences below: a failed call that cleared the query would stop the test
    // here.
    ASSERT_TRUE(s.vector_query());
    EXPECT_EQ(s.vector_query()->k, 15u);
    EXPECT_EQ(s.vector_query()->refine_factor, 3u);
  }
  EXPECT_TRUE(text_of(s.nearest("missing", floats(8), 3).error()).starts_with("column missing does not exist"));

  // Setters before a query do nothing; a new query drops the old settings.
  Scanner fresh(dataset);
  // No query exists yet, so both values are discarded. The defaults checked below, L2 and no
  // refine factor, show that they were not remembered for the query that follows.
  fresh.refine_factor(4).metric_type(DistanceType::Dot);
  ASSERT_TRUE(fresh.nearest("vec", key(), 15));
  const VectorQuery& q = *fresh.vector_query();
  EXPECT_EQ(q.key->length(), kDim);
  EXPECT_EQ(q.minimum_nprobes, 20u);
  EXPECT_EQ(q.metric_type, DistanceType::L2);
  EXPECT_TRUE(q.use_index);
  EXPECT_FALSE(q.refine_factor || q.lower_bound || q.upper_bound || q.maximum_nprobes || q.ef);
  // A successful call replaces the query as a whole. The refine factor 3 that survived every
  // refused call above is gone after this one.
  ASSERT_TRUE(s.nearest("vec", key(), 2));
  EXPECT_FALSE(s.vector_query()->refine_factor);
}

// The dimension is that of the fixed-size list, whether it is the column itself or the item of a
// list. When a list holds something else, the error names the item type, so the column of Int32
// lists reports Int32 and not a list.
TEST(VectorColumnDim, ByColumnType) {
  arrow::Schema schema(arrow::Fields{
      arrow::field("fsl", arrow::fixed_size_list(arrow::float32(), 768)),
      arrow::field("multi", arrow::list(arrow::field("item", arrow::fixed_size_list(arrow::float16(), 4)))),
      arrow::field("ints", arrow::list(arrow::field("item", arrow::int32()))),
      arrow::field("n", arrow::int64())});
  EXPECT_EQ(vector_column_dim(schema, "fsl").value(), 768u);
  EXPECT_EQ(vector_column_dim(schema, "multi").value(), 4u);
  EXPECT_EQ(text_of(vector_column_dim(schema, "ints").error()),
            "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but Int32");
  EXPECT_EQ(text_of(vector_column_dim(schema, "n").error()),
            "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but Int64");
  EXPECT_EQ(vector_column_dim(schema, "nope").error().kind(), Kind::Index);
  // A path may step into a list through the name of its item field, which gives the same dimension
  // as naming the list column itself.
  EXPECT_EQ(vector_column_dim(schema, "multi.item").value(), 4u);
}

// Which columns can carry vectors: fixed-size lists of five element types, or lists of them.
TEST(VectorColumnType, ShapesAndElementTypes) {
  auto fsl = [](arrow::DataTypeRef element, int32_t n) { return arrow::fixed_size_list(std::move(element), n); };
  arrow::Schema schema(arrow::Fields{
      arrow::field("f32", fsl(arrow::float32(), 768)),
      arrow::field("multi_u8", arrow::list(arrow::field("item", fsl(arrow::uint8(), 4)))),
      arrow::field("i8", fsl(arrow::int8(), 16)),
      arrow::field("i32", fsl(arrow::int32(), 4)),
      arrow::field("floats", arrow::list(arrow::field("item", arrow::float32()))),
      arrow::field("large", arrow::large_list(arrow::field("item", fsl(arrow::float32(), 4)))),
      arrow::field("doc", arrow::struct_(arrow::Fields{arrow::field("emb", fsl(arrow::float16(), 8)),
                                                        arrow::field("n", arrow::int64())})),
      arrow::field("seq", arrow::list(arrow::field("item", fsl(arrow::float64(), 2)))),
      arrow::field("doc.emb2", fsl(arrow::float32(), 8))});
  const struct {
    const char* column;
    arrow::TypeId element;  // Null: refused
    std::string message;
  } cases[] = {
      {"f32", arrow::TypeId::Float32, ""},
      {"multi_u8", arrow::TypeId::UInt8, ""},
      {"i8", arrow::TypeId::Int8, ""},
      {"i32", arrow::TypeId::Null, "vector element is not expected type (Float16/Float32/Float64 or UInt8): Int32"},
      {"floats", arrow::TypeId::Null, "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but Float32"},
      {"large", arrow::TypeId::Null, "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but LargeList("},
      {"nope", arrow::TypeId::Null, "column nope does not exist in schema "},
      // A dotted path reaches a vector inside a struct; a path through a non-struct does not.
      {"doc.emb", arrow::TypeId::Float16, ""},
      {"doc.n", arrow::TypeId::Null, "Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but Int64"},
      {"doc.emb.x", arrow::TypeId::Null, "column doc.emb.x does not exist in schema "},
      {"f32.x", arrow::TypeId::Null, "column f32.x does not exist in schema "},
      // Found as the engine schema finds a field: split at every dot, so a top-level name
      // holding a dot is not taken whole; and a list's item is a child like a struct's field.
      {"doc.emb2", arrow::TypeId::Null, "column doc.emb2 does not exist in schema "},
      {"seq.item", arrow::TypeId::Float64, ""},
  };
  // The messages are matched as prefixes, because some errors carry more text after them, such as
  // the schema that follows a missing column's name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    auto r = check_vector_column_type(schema, c.column);
    if (c.element != arrow::TypeId::Null) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->element_type->id(), c.element);
      // A dotted path cannot be looked up as a top-level field, and the accepted ones here end at
      // a fixed-size list. For a plain name the reported type must be that of the whole column, so
      // multi_u8 reports List although its element type is UInt8.
      EXPECT_EQ(r->column_type->id(), std::string_view(c.column).find('.') != std::string_view::npos
                                          ? arrow::TypeId::FixedSizeList
                                          : schema.field_with_name(c.column)->data_type()->id());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::Index);
      EXPECT_TRUE(text_of(r.error()).starts_with(c.message)) << text_of(r.error());
    }
  }
  // The schema is listed after the name of a missing column.
  EXPECT_NE(text_of(check_vector_column_type(schema, "nope").error()).find("f32"), std::string::npos);
}

// The distance node over batches that finish out of order: the same rows, each scored.
TEST(KNNVectorDistanceExec, ManyTasksInFlightScoreEveryRowOnce) {
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int32(), false), arrow::field("_distance", arrow::float32(), true),
      arrow::field("vec", arrow::fixed_size_list(arrow::float32(), 2), true)});
  std::vector<arrow::RecordBatch> batches;
  int32_t next = 0;
  // Sizes are very uneven so that, with several tasks, small batches can overtake the large ones.
  // Two of the seven are empty and must not reach the output, which leaves five batches.
  for (int32_t n : {4000, 0, 3, 2000, 1, 0, 5}) {
    std::vector<int32_t> ids;
    std::vector<float> stale, values;
    for (int32_t i = 0; i < n; ++i, ++next) {
      ids.push_back(next);
      // The input already has a _distance column, filled with -1 and placed before the vector. The
      // node must drop it and append its own at the end, so a stale value passed through would
      // fail the check of the distances.
      stale.push_back(-1);
      values.push_back(static_cast<float>(next % 100));
      // The second component is zero and the query is the origin, so the squared distance is the
      // first component squared: id 4007 has x = 7 and distance 49. The largest value, 9801, is
      // exact in float, which allows the comparison without a tolerance.
      values.push_back(0);
    }
    batches.push_back(arrow::RecordBatch::try_new(
                          schema, {arrow::Int32Array::from_vector(ids), arrow::Float32Array::from_vector(stale),
                                   arrow::FixedSizeListArray::try_new_from_values(
                                       arrow::Float32Array::from_vector(values), 2)
                                       .value()})
                          .value());
  }
  auto input = sql::MemoryExec::try_new(schema, {batches}).value();
  auto node = KNNVectorDistanceExec::try_new(input, "vec", arrow::Float32Array::from_vector({0, 0}), DistanceType::L2);
  ASSERT_TRUE(node) << node.error().to_string();
  std::vector<std::string> names;
  for (const auto& f : (*node)->schema()->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "vec", "_distance"}));
  EXPECT_EQ((*node)->display(sql::DisplayFormatType::Default), "KNNVectorDistance: metric=l2");
  // The node needs exactly the input it measures, so a rebuild without children is refused.
  EXPECT_FALSE((*node)->with_new_children({}));

  for (size_t n : {1, 4}) {
    auto with_n = KNNVectorDistanceExec::try_new(input, "vec", arrow::Float32Array::from_vector({0, 0}),
                                                 DistanceType::L2, n);
    ASSERT_TRUE(with_n) << with_n.error().to_string();
    // The setting survives a rebuild over new children.
    auto rebuilt = (*with_n)->with_new_children({input});
    ASSERT_TRUE(rebuilt);
    // Checked on the rebuilt node, and the rebuilt node is also the one executed, so a lost
    // setting would not be hidden by the original.
    EXPECT_EQ(std::static_pointer_cast<const KNNVectorDistanceExec>(*rebuilt)->parallelism(), n);
    auto stream = (*rebuilt)->execute(0, sql::SessionContext().task_ctx());
    ASSERT_TRUE(stream);
    auto all = sql::collect(**stream);
    ASSERT_TRUE(all) << all.error().to_string();
    EXPECT_EQ(all->size(), 5u) << "empty batches are dropped";
    const auto metrics = (*rebuilt)->metrics();
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->sum(sql::MetricKind::Count, "output_batches"), 5u);
    EXPECT_EQ(metrics->output_rows(), static_cast<uint64_t>(next));
    std::vector<int32_t> seen;
    for (const auto& b : *all) {
      const auto& ids = static_cast<const arrow::Int32Array&>(*b.column(0));
      const auto& d = static_cast<const arrow::Float32Array&>(*b.column(2));
      // Column 2 is the distance because the output order is id, vec, _distance, while in the
      // input that position holds the vector.
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        seen.push_back(ids.value(i));
        const float x = static_cast<float>(ids.value(i) % 100);
        EXPECT_EQ(d.value(i), x * x);
      }
    }
    // One task keeps the order of the input. With four tasks no order is promised, so the ids are
    // sorted before the check that each of 0 to 6008 occurs once.
    if (n == 1) {
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    }
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(seen.size(), static_cast<size_t>(next));
    for (int32_t i = 0; i < next; ++i) EXPECT_EQ(seen[i], i);
  }
}

// An error of the input is one item: a consumer that polls on gets the other batches, scored
// one task at a time or several at once.
TEST(KNNVectorDistanceExec, AnErrorIsOneItemAndTheOtherBatchesFollow) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("vec", arrow::fixed_size_list(arrow::float32(), 2), true)});
  auto batch_of = [&](std::vector<float> values) {
    return arrow::RecordBatch::try_new(
               schema, {arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), 2)
                            .value()})
        .value();
  };
  for (size_t n : {1, 4}) {
    SCOPED_TRACE(n);
    std::vector<sql::BatchResult> items{std::optional(batch_of({1, 0})), std::unexpected(sql::SqlError::execution("lost")),
                                        std::optional(batch_of({2, 0, 3, 0}))};
    // The closure owns a copy of the items and its own position, and an empty optional marks the
    // end. GoOn lets the stream be polled past the error; without it the batch after the error
    // could not be expected.
    auto source = sql::stream_from_fn(
        schema, [items, i = size_t{0}]() mutable -> sql::BatchResult {
          if (i == items.size()) return std::optional<arrow::RecordBatch>();
          return items[i++];
        },
        rt::AfterError::GoOn);
    // The wrapped stream can be handed out only once, so each parallelism gets a newly built
    // source and node.
    auto node = KNNVectorDistanceExec::try_new(sqlplan::OneShotExec::make(std::move(source)), "vec",
                                               arrow::Float32Array::from_vector({0, 0}), DistanceType::L2, n)
                    .value();
    EXPECT_TRUE(node->debug_string().starts_with("KNNVectorDistanceExec { input: ")) << node->debug_string();
    for (const char* field : {"query: ", "column: ", "distance_type: l2", "output_schema: ", "properties: ", "metrics: "}) {
      EXPECT_NE(node->debug_string().find(field), std::string::npos) << field;
    }
    auto stream = node->execute(0, sql::SessionContext().task_ctx()).value();
    std::vector<float> distances;
    int errors = 0;
    // An error does not end the loop, only the empty item does. This is the consumer the node has
    // to support: it counts the error and keeps pulling.
    for (;;) {
      auto item = stream->next();
      if (!item) {
        ++errors;
        EXPECT_NE(item.error().to_string().find("lost"), std::string::npos) << item.error().to_string();
        continue;
      }
      if (!*item) break;
      const auto& d = static_cast<const arrow::Float32Array&>(*(*item)->column(1));
      for (int64_t i = 0; i < d.length(); ++i) distances.push_back(d.value(i));
    }
    // Four tasks may deliver the batches in either order, so the distances are sorted. The vectors
    // (1, 0), (2, 0) and (3, 0) lie at 1, 4 and 9 from the origin.
    std::sort(distances.begin(), distances.end());
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(distances, (std::vector<float>{1, 4, 9}));
  }
}

// The distance code's errors and the node's own refusals reach the SQL layer as execution
// errors holding the engine error's display text; back in engine code they are `Execution`.
TEST(KNNVectorDistanceExec, EngineErrorsReachTheSqlLayerAsTheirText) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("vec", arrow::fixed_size_list(arrow::float32(), 2), true)});
  auto batch = arrow::RecordBatch::try_new(
                   schema, {arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector({1, 2}), 2)
                                .value()})
                   .value();
  auto input = sql::MemoryExec::try_new(schema, {{batch}}).value();
  auto other = sql::MemoryExec::try_new(std::make_shared<const arrow::Schema>(
                                            arrow::Fields{arrow::field("id", arrow::int32(), false)}),
                                        {{}})
                   .value();
  struct Case {
    std::string name;
    std::function<sql::Result<std::vector<arrow::RecordBatch>>()> run;
    VimraError::Kind kind;
    std::string text;
  };
  // The returned closure copies the query, because the parameter ends with this call, and refers
  // to input, which outlives the list of cases. A query of the wrong length passes try_new and
  // fails only when a batch is scored, so the error arrives through collect.
  auto scored_by = [&](std::vector<float> query) {
    return [&input, query]() -> sql::Result<std::vector<arrow::RecordBatch>> {
      auto node = KNNVectorDistanceExec::try_new(input, "vec", arrow::Float32Array::from_vector(query), DistanceType::L2);
      EXPECT_TRUE(node);
      auto stream = VIMRA_TRY((*node)->execute(0, sql::SessionContext().task_ctx()));
      return sql::collect(*stream);
    };
  };
  std::vector<Case> cases = {
      {"a query vector shorter than the column's, met while scoring", scored_by({1}), VimraError::Kind::Arrow,
       "query has 1 values, fewer than the list size 2"},
      {"a rebuilt node over a child without the vector column",
       [&]() -> sql::Result<std::vector<arrow::RecordBatch>> {
         auto node = KNNVectorDistanceExec::try_new(input, "vec", arrow::Float32Array::from_vector({0, 0}), DistanceType::L2);
         EXPECT_TRUE(node);
         // The expected error leaves the closure from this line. The empty result after it is
         // reached only if the rebuild succeeds, and the check that the run failed then reports
         // it.
         VIMRA_TRY((*node)->with_new_children({other}));
         return std::vector<arrow::RecordBatch>{};
       },
       VimraError::Kind::Index, "column vec does not exist in schema"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), sql::SqlErrorKind::Execution) << r.error().to_string();
    // The engine's kind survives only inside the message text. Converting the SQL error back gives
    // Execution for both cases, so code that needs the original kind cannot get it from the
    // converted error's kind.
    const std::string prefix = c.kind == VimraError::Kind::Arrow ? "VimraError(Arrow): " : "VimraError(Index): ";
    EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().to_string();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().to_string();
    EXPECT_EQ(VimraError::from_sql_engine_error(r.error()).kind(), VimraError::Kind::Execution);
  }
}

// The stream goes on after an error: an input error is handed on unchanged in its place, a
// batch that cannot be scored (it lacks the vector column) gives its error in its place, and
// the batches after them are still scored and handed on.
TEST(KNNVectorDistanceExec, TheStreamGoesOnAfterAnError) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("vec", arrow::fixed_size_list(arrow::float32(), 2), true)});
  auto vectors = [&](std::vector<float> v) {
    return arrow::RecordBatch::try_new(
               schema,
               {arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(std::move(v)), 2).value()})
        .value();
  };
  auto other = arrow::RecordBatch::try_new(arrow::schema({arrow::field("id", arrow::int32())}),
                                           {arrow::Int32Array::from_vector({1})})
                   .value();
  sqlplan::testing::SourceSpec spec;
  spec.schema = schema;
  spec.after = rt::AfterError::GoOn;
  // Four items in a fixed order: a good batch, an input error, a batch whose columns differ from
  // the declared schema, and a good batch again. The third gets as far as the scoring and fails
  // there.
  spec.partitions = {{vectors({3, 4}), std::unexpected(sql::SqlError::execution("the input broke")), other,
                      vectors({0, 1, 1, 1})}};
  auto input = sqlplan::testing::SourceExec::make(spec);
  // A parallelism of one keeps output in input order, which the comparison by position below
  // depends on.
  auto node =
      KNNVectorDistanceExec::try_new(input, "vec", arrow::Float32Array::from_vector({0, 0}), DistanceType::L2, 1).value();
  auto stream = node->execute(0, sql::SessionContext().task_ctx()).value();
  std::vector<std::string> seen;
  // The number of pulls is capped, so a stream that repeats an error without end makes the test
  // fail instead of hang.
  for (int pulls = 0; pulls < 20; ++pulls) {
    auto item = stream->next();
    if (!item) {
      seen.push_back(item.error().to_string());
      continue;
    }
    if (!item->has_value()) break;
    const auto& d = static_cast<const arrow::Float32Array&>(*(*item)->column_by_name("_distance"));
    std::string rows;
    for (int64_t i = 0; i < d.length(); ++i) rows += (i ? " " : "") + fmt::format("{}", d.value(i));
    seen.push_back(rows);
  }
  ASSERT_EQ(seen.size(), 4u) << ::testing::PrintToString(seen);
  // The vector (3, 4) gives 9 + 16. In the last batch (0, 1) and (1, 1) give 1 and 2, which shows
  // that scoring works again after both errors.
  EXPECT_EQ(seen[0], "25");
  EXPECT_EQ(seen[1], "Execution error: the input broke");
  EXPECT_NE(seen[2].find("VimraError(Schema): column vec does not exist in dataset"), std::string::npos) << seen[2];
  EXPECT_EQ(seen[3], "1 2");
}

// Over a filtered read the distances are measured by the tasks that read the batches: every
// way the read cuts its work (one large fragment in pieces, small fragments in runs, a
// fragment streamed in batches), with a filter or none, deleted rows kept as null rows, a
// null vector, on one partition or several, gives the rows and distances the node gives
// when it measures the batches itself (a parallelism asked for keeps that road).
TEST(KNNVectorDistanceExec, OverAFilteredReadEachBatchIsScoredWhereItIsRead) {
  struct Layout {
    const char* what;
    int32_t dim, rows, per_fragment;
  };
  // The fragment size decides the layout: a limit of 1 << 20 rows puts all 5000 in one fragment,
  // 280 rows by 7 give forty, and 5000 by 2500 give two.
  const std::vector<Layout> layouts = {
      {"one fragment of wide rows, read in pieces", 512, 5000, 1 << 20},
      {"forty small fragments, read in runs", 64, 280, 7},
      {"two fragments streamed in batches", 8, 5000, 2500},
  };
  for (const Layout& l : layouts) {
    objstore::testing::TempDir tmp;
    auto written = testing_fixtures::vector_table(tmp.path() + "/t", arrow::float32(), l.dim, l.rows, [&](int32_t r) {
      if (r == 3) return std::optional<std::vector<float>>();
      std::vector<float> v(static_cast<size_t>(l.dim));
      // Rows 10 and 11 lie equally far from the query: their order is the row ids'.
      const int32_t at = r == 11 ? 10 : r;
      for (int32_t j = 0; j < l.dim; ++j) v[static_cast<size_t>(j)] = static_cast<float>((at * 7 + j) % 13) - 6.0f;
      return std::optional<std::vector<float>>(std::move(v));
    }, true, l.per_fragment);
    ASSERT_TRUE(written) << written.error().to_string();
    Dataset base = std::move(*written);
    // Together with row 3, which has no vector, this makes three rows without a distance. The
    // second deleted row is next to last, so it falls in the last fragment of each layout.
    ASSERT_TRUE(delete_rows(base, fmt::format("id = 5 OR id = {}", l.rows - 2)));
    auto dataset = std::make_shared<const Dataset>(base);
    std::vector<float> query(static_cast<size_t>(l.dim));
    for (int32_t j = 0; j < l.dim; ++j) query[static_cast<size_t>(j)] = static_cast<float>(j % 5) - 2.0f;
    const arrow::ArrayRef key = arrow::Float32Array::from_vector(query);
    for (const std::string filter : {"", "id % 3 <> 1"}) {
      for (const auto mode : {FilteredReadThreadingMode::one_partition_multiple_threads(8),
                              FilteredReadThreadingMode::multiple_partitions(3)}) {
        SCOPED_TRACE(fmt::format("{}, filter '{}', {}", l.what, filter, mode.debug_string()));
        auto o = FilteredReadOptions::basic_full_read(dataset);
        o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"id", "vec"}, MissingMode::Fail).value();
        // Deleted rows stay in the output, so both routes must carry them through with a null
        // distance instead of dropping or scoring them.
        o.with_deleted_rows = true;
        o.threading_mode = mode;
        if (!filter.empty()) {
          o = std::move(o).with_filter(
              nullptr, sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow())->parse_filter(filter).value());
        }
        // (row id) -> distance, null as NaN; and the rows in output order per partition.
        auto scores = [&](std::optional<size_t> parallelism, uint64_t& output_rows) {
          std::map<uint64_t, float> out;
          auto read = FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value();
          auto node = KNNVectorDistanceExec::try_new(read, "vec", key, DistanceType::L2, parallelism).value();
          auto ctx = sql::SessionContext().task_ctx();
          for (size_t p = 0; p < node->properties().partitioning.partition_count(); ++p) {
            auto stream = node->execute(p, ctx);
            EXPECT_TRUE(stream);
            if (!stream) return out;
            EXPECT_TRUE((*stream)->schema()->equals(*node->schema()));
            auto batches = sql::collect(**stream);
            EXPECT_TRUE(batches) << batches.error().to_string();
            if (!batches) return out;
            for (const auto& b : *batches) {
              EXPECT_TRUE(b.schema()->equals(*node->schema()));
              auto row_ids = arrow::downcast<arrow::UInt64Array>(b.column_by_name(std::string(kRowIdColumn)));
              auto d = arrow::downcast<arrow::Float32Array>(b.column_by_name("_distance"));
              EXPECT_TRUE(row_ids && d);
              if (!row_ids || !d) return out;
              for (int64_t i = 0; i < b.num_rows(); ++i) {
                // Null becomes NaN so that the row keeps its place in the map and is not mistaken
                // for a missing one. The insertion fails if the row id is already present, which
                // would mean that two tasks or partitions read the same row.
                const bool fresh = out.emplace(row_ids->value(i), d->is_valid(i) ? d->value(i) : NAN).second;
                EXPECT_TRUE(fresh) << "row id " << row_ids->value(i) << " handed out twice";
              }
            }
          }
          // The metric is read after the partitions have been drained. Comparing it between the
          // routes checks that rows scored inside the read are counted as the node's output as
          // well.
          output_rows = node->metrics()->output_rows().value_or(0);
          return out;
        };
        uint64_t rows_scored = 0, rows_alone = 0;
        // Leaving the parallelism unset takes the route through the reading tasks, and asking for
        // one task makes the node measure the batches itself. The second serves as the
        // expectation.
        const auto scored = scores(std::nullopt, rows_scored);
        const auto alone = scores(1, rows_alone);
        ASSERT_FALSE(alone.empty());
        EXPECT_EQ(rows_scored, rows_alone);
        // With equal sizes and each key of one map found in the other, the two sets of row ids are
        // the same.
        ASSERT_EQ(scored.size(), alone.size());
        size_t nulls = 0;
        for (const auto& [row_id, d] : alone) {
          auto it = scored.find(row_id);
          ASSERT_NE(it, scored.end()) << "row id " << row_id;
          if (std::isnan(d)) {
            EXPECT_TRUE(std::isnan(it->second)) << "row id " << row_id;
            ++nulls;
          } else {
            // Compares bit patterns instead of using a tolerance, so both routes must arrive at
            // the same float exactly, however the rows were grouped into batches.
            EXPECT_EQ(std::bit_cast<uint32_t>(it->second), std::bit_cast<uint32_t>(d)) << "row id " << row_id;
          }
        }
        // Without a filter the three rows are row 3 and the two deleted ones. With the filter only
        // row 3 is counted on, which passes because 3 % 3 is 0.
        EXPECT_GE(nulls, filter.empty() ? 3u : 1u) << "the null vector and the deleted rows have no distance";
      }
    }
    // A query vector too short for the column fails as an execution error holding the
    // engine's error text, the same errors as when the node scores the batches itself.
    SCOPED_TRACE(l.what);
    // Collects the error texts of partition 0 for a query of one value, which is shorter than
    // every layout's vectors. Each item before the end must be an error, so the list shows how
    // many errors come, in which order and with what text.
    auto errors = [&](std::optional<size_t> parallelism) {
      std::vector<std::string> out;
      auto o = FilteredReadOptions::basic_full_read(dataset);
      o.projection = Projection::empty_of(o.projection.schema_source).union_columns({"vec"}, MissingMode::Fail).value();
      auto read = FilteredReadExec::try_new(dataset, o, nullptr, ScanSettings{}).value();
      auto node =
          KNNVectorDistanceExec::try_new(read, "vec", arrow::Float32Array::from_vector({1}), DistanceType::L2, parallelism)
              .value();
      auto stream = node->execute(0, sql::SessionContext().task_ctx());
      EXPECT_TRUE(stream);
      // The cap bounds the loop if the stream does not end after its errors, and the stream test
      // in the condition skips the loop when execute itself failed.
      for (int pulls = 0; stream && pulls < 1000; ++pulls) {
        auto item = (*stream)->next();
        if (item && !item->has_value()) break;
        EXPECT_FALSE(item) << "no batch is scored";
        if (item) continue;
        EXPECT_EQ(item.error().kind(), sql::SqlErrorKind::Execution) << item.error().to_string();
        EXPECT_EQ(item.error().message().rfind("VimraError(Arrow): ", 0), 0u) << item.error().to_string();
        out.push_back(item.error().to_string());
      }
      return out;
    };
    const auto scored_errors = errors(std::nullopt);
    EXPECT_EQ(scored_errors, errors(1));
    // Two empty lists would also be equal, so this makes sure that the comparison above was over
    // errors that occurred.
    EXPECT_FALSE(scored_errors.empty());
  }
}

}  // namespace
}  // namespace vimra

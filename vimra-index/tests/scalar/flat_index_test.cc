/*
 * Checks the flat scalar index, which answers queries by comparing them with the rows of one page
 * of values and row ids. Most tests build a page through FlatIndexMetadata or value_batch, search
 * it, and compare the resulting row ids with a fixed set or with a second way of computing them.
 * The rest cover what surrounds a search: statistics, fragments, remapping of row ids, bulk
 * insertion into the answer's set, and the page schema. Errors are expected as returned values,
 * and several tests match their kind and text.
 */
#include "vimra-index/scalar/flat/flat_index.h"

#include <gtest/gtest.h>

#include "vimra-index/scalar/scalar_support.h"
#include "vimra-index/tests/scalar/scalar_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;
using sql::ScalarValue;

// Value i belongs to row id i, so both vectors need the same length. The index is built without
// the sorted flag.
FlatScalarIndex page(std::vector<std::optional<int64_t>> values, std::vector<uint64_t> ids) {
  auto metadata = FlatIndexMetadata(arrow::int64());
  return FlatScalarIndex(metadata.train_page(value_batch(arrow::Int64Array::from_optional(values), ids)).value());
}

// Besides the ids, every successful search made through here must be exact and must count one
// comparison per row of the page, so callers check that without saying so. A failed search is
// recorded and gives an empty set; ASSERT cannot be used because it returns without a value.
std::set<uint64_t> found(const FlatScalarIndex& index, const SargableQuery& q) {
  CountingMetrics m;
  auto r = index.search(q, m);
  EXPECT_TRUE(r) << q.debug_string() << ": " << r.error().to_string();
  if (!r) return {};
  EXPECT_EQ(r->kind, ResultKind::Exact);
  EXPECT_EQ(m.comparisons, static_cast<size_t>(index.data().num_rows()));
  return ids_of(r->rows);
}

ScalarValue i64(int64_t v) { return ScalarValue::int64(v); }
RangeBound inc(int64_t v) { return RangeBound::included(i64(v)); }
RangeBound exc(int64_t v) { return RangeBound::excluded(i64(v)); }

// A page known sorted answers one value by bisection: the same rows, ids, counts and errors
// as the comparison over every row, at the page's ends, between and beyond its values.
TEST(FlatScalarIndex, ASortedPageAnswersEqualityAsTheComparisonDoes) {
  // Nulls come first and values rise after them, with equal runs in the middle (2 at ids 24 to 26)
  // and at the very end (9 at 28 and 29), where a bisection that is off by one would lose or add a
  // row.
  const auto ints = value_batch(arrow::Int64Array::from_optional({std::nullopt, std::nullopt, -3, 1, 2, 2, 2, 7, 9, 9}),
                                {20, 21, 22, 23, 24, 25, 26, 27, 28, 29});
  // The texts include the empty string, and values that are prefixes of others: a of ab, and n1234
  // of the queried n12345.
  const auto strings = value_batch(arrow::StringArray::from_strings({"", "a", "a", "ab", "b", "n1234", "n1234", "z"}),
                                   {30, 31, 32, 33, 34, 35, 36, 37});
  const auto one = value_batch(arrow::Int64Array::from_optional({5}), {40});
  // Each value is asked of all three pages, so texts meet the integer columns and integers the
  // text column. Those pairs, and the int32 against int64, check that the sorted road reports the
  // same mismatch as the plain one.
  std::vector<ScalarValue> asked = {ScalarValue::int64(std::nullopt), ScalarValue(), ScalarValue::int32(2),
                                    ScalarValue::utf8("a")};
  // The range reaches past both ends of the data, -3 and 9, and hits gaps such as 0 and 8.
  for (int64_t v = -5; v <= 11; ++v) asked.push_back(i64(v));
  for (const char* v : {"", "a", "aa", "ab", "b", "n1234", "n12345", "y", "z", "zz"}) asked.push_back(ScalarValue::utf8(v));
  for (const auto* batch : {&ints, &strings, &one}) {
    const FlatScalarIndex plain(*batch), sorted(*batch, true);
    for (const ScalarValue& v : asked) {
      SCOPED_TRACE(batch->column(0)->data_type()->to_string() + " = " + v.to_string());
      const auto q = SargableQuery::equals(v);
      // Fresh counters for each pair, compared before count is called with them, so they hold the
      // work of one search each.
      CountingMetrics m1, m2;
      auto a = plain.search(q, m1);
      auto b = sorted.search(q, m2);
      ASSERT_EQ(a.has_value(), b.has_value());
      // The metric must match although bisection looks at fewer rows: it stands for the rows of
      // the page, not for the probes made.
      EXPECT_EQ(m1.comparisons, m2.comparisons);
      if (!a) {
        EXPECT_EQ(a.error().to_string(), b.error().to_string());
        continue;
      }
      EXPECT_EQ(a->kind, b->kind);
      EXPECT_EQ(a->rows, b->rows);
      auto n1 = plain.count(q, m1);
      auto n2 = sorted.count(q, m2);
      ASSERT_TRUE(n1 && n2);
      EXPECT_EQ(*n1, *n2);
    }
  }
}

TEST(FlatScalarIndex, AnswersEverySargableQueryExactly) {
  const auto with_null = page({std::nullopt, 1, 2, 2}, {10, 11, 12, 13});
  // The same values without the null row, so that queries for null are also asked where nothing
  // can match.
  const auto without_null = page({1, 2, 2}, {11, 12, 13});
  struct Case {
    SargableQuery query;
    std::set<uint64_t> with_null, without_null;
  };
  // Row 10, the null, is found only when null is asked for: by is_null, by equality with a typed
  // or untyped null, or by an IN-list that holds one. No range returns it, not even one open at
  // both ends. A range whose bounds are reversed, or that excludes its only point, is empty rather
  // than an error, and repeated or absent IN values change nothing.
  const Case cases[] = {
      {SargableQuery::equals(i64(2)), {12, 13}, {12, 13}},
      {SargableQuery::equals(ScalarValue::int64(std::nullopt)), {10}, {}},
      {SargableQuery::equals(ScalarValue()), {10}, {}},
      {SargableQuery::is_null(), {10}, {}},
      {SargableQuery::range(inc(1), exc(2)), {11}, {11}},
      {SargableQuery::range(RangeBound::unbounded(), inc(2)), {11, 12, 13}, {11, 12, 13}},
      {SargableQuery::range(exc(1), RangeBound::unbounded()), {12, 13}, {12, 13}},
      {SargableQuery::range(inc(5), exc(5)), {}, {}},
      {SargableQuery::range(inc(2), inc(1)), {}, {}},
      // Unbounded at both ends: every row that has a value.
      {SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()), {11, 12, 13}, {11, 12, 13}},
      {SargableQuery::is_in({i64(2), ScalarValue::int64(std::nullopt)}), {10, 12, 13}, {12, 13}},
      {SargableQuery::is_in({i64(2)}), {12, 13}, {12, 13}},
      {SargableQuery::is_in({i64(2), i64(2), i64(9)}), {12, 13}, {12, 13}},
      {SargableQuery::is_in({}), {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(found(with_null, c.query), c.with_null) << c.query.debug_string();
    EXPECT_EQ(found(without_null, c.query), c.without_null) << c.query.debug_string();
  }
}

TEST(FlatScalarIndex, RefusalsDoNotStopTheProcess) {
  const auto index = page({1, 2}, {1, 2});
  CountingMetrics m;
  auto fts = index.search(SargableQuery::full_text_search(FullTextSearchQuery{}), m);
  ASSERT_FALSE(fts);
  EXPECT_EQ(fts.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(fts.error().to_string().find("full text search is not supported for flat index, build a inverted index for it"),
            std::string::npos);
  EXPECT_EQ(m.comparisons, 2u);  // counted before the refusal
  // A query value of another type than the column's, an interchangeable one included, is the
  // comparison's Arrow error, or the IN-list's SQL error.
  const auto texts = FlatScalarIndex(FlatIndexMetadata(arrow::utf8())
                                         .train_page(value_batch(arrow::StringArray::from_vector({"a", "b"}), {1, 2}))
                                         .value());
  // The expected text names the column type on the left and the query's type on the right, with
  // the operator the query turned into, such as >= for an included lower bound.
  const struct {
    const FlatScalarIndex* index;
    SargableQuery query;
    VimraError::Kind kind;
    const char* text;
  } other_types[] = {
      {&index, SargableQuery::equals(ScalarValue::utf8("a")), VimraError::Kind::Arrow, "Invalid comparison operation: Int64 == Utf8"},
      {&index, SargableQuery::range(RangeBound::included(ScalarValue::utf8("a")), RangeBound::unbounded()),
       VimraError::Kind::Arrow, "Invalid comparison operation: Int64 >= Utf8"},
      {&texts, SargableQuery::equals(ScalarValue::large_utf8("a")), VimraError::Kind::Arrow,
       "Invalid comparison operation: Utf8 == LargeUtf8"},
  };
  for (const auto& c : other_types) {
    auto r = c.index->search(c.query, m);
    ASSERT_FALSE(r) << c.query.debug_string();
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
  auto in_list = index.search(SargableQuery::is_in({ScalarValue::utf8("a")}), m);
  EXPECT_FALSE(in_list) << "an IN-list of another type";
  // A query of another class altogether also comes back as an error.
  auto other_kind = index.search(LabelListQuery::has_any_label({i64(1)}), m);
  EXPECT_FALSE(other_kind);
}

TEST(FlatScalarIndex, EmptyDataAndStatistics) {
  // A page without rows is valid: searches succeed with no ids and zero comparisons, and the
  // statistics and fragments still have a value.
  const auto empty = page({}, {});
  for (const auto& q : {SargableQuery::equals(i64(1)), SargableQuery::is_null(),
                        SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded())}) {
    EXPECT_TRUE(found(empty, q).empty());
  }
  EXPECT_EQ(empty.statistics().value().dump(), R"({"num_values":0})");
  EXPECT_TRUE(empty.calculate_included_frags().value().is_empty());
  // The upper 32 bits of a row id are its fragment and the lower 32 its offset. The ids here lie
  // in fragments 3, 1, 3 and 1, and each fragment is reported once, in ascending order.
  const auto index = page({1, 2, 3, 4}, {(3ull << 32) | 1, (1ull << 32) | 2, 3ull << 32, 1ull << 32});
  EXPECT_EQ(index.calculate_included_frags().value().to_vector(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(index.statistics().value().dump(), R"({"num_values":4})");
}

TEST(FlatScalarIndex, RemapDropsAndRelabelsRowsInOrder) {
  auto batch = value_batch(arrow::StringArray::from_vector({"a", "b", "c"}), {10, 11, 12});
  // An id mapped to nothing is dropped, a mapped id is replaced, and an id missing from the map
  // stays. Row a therefore goes, b moves from 11 to 20, and c keeps 12. The order is that of the
  // rows, not of the new ids, so 20 stands before 12.
  const RowIdMap mapping = {{10, std::nullopt}, {11, 20}};
  auto remapped = remap_flat_batch(batch, mapping).value();
  EXPECT_EQ(u64_values(*remapped.column(1)), (std::vector<uint64_t>{20, 12}));
  EXPECT_EQ(arrow::as<arrow::StringArray>(*remapped.column(0)).value(0), "b");
  EXPECT_TRUE(remap_flat_batch(batch, {}).value().equals(batch));
  // Dropping every row still leaves a batch with the original schema, not an error.
  auto none = remap_flat_batch(batch, {{10, std::nullopt}, {11, std::nullopt}, {12, std::nullopt}}).value();
  EXPECT_EQ(none.num_rows(), 0);
  EXPECT_TRUE(none.schema()->equals(*batch.schema()));

  auto store = memory_store();
  FlatIndexMetadata metadata(arrow::utf8());
  FlatScalarIndex index(metadata.train_page(batch).value());
  ASSERT_TRUE(index.remap(mapping, *store));
  // The remapped page is written to the store under this name, and holds only the two rows that
  // survive.
  auto file = store->open_index_file("data.vimra").value();
  EXPECT_EQ(file->num_rows(), 2u);
}

// A page's row ids go into the answer's set: a few of one fragment by the short road, the
// rest fragment by fragment; either gives the set the ids make one by one, added to what the
// set held.
TEST(InsertRowIds, GivesTheSetOfTheIdsWhateverTheirNumberOrder) {
  auto ids_in = [](uint32_t fragment, uint32_t from, uint32_t n) {
    std::vector<uint64_t> out;
    for (uint32_t i = 0; i < n; ++i) out.push_back(row_address(fragment, from + i));
    return out;
  };
  // With the 65-id case below, this straddles the limit of 64 that the case names give for the
  // short road. If that limit moves, both sizes must move with it, or the boundary goes untested.
  auto backwards = ids_in(3, 0, 64);
  std::reverse(backwards.begin(), backwards.end());
  // At eleven ids this list is short enough by number, so only the change of fragment at its end
  // sets it apart. Judging by the first id alone would file the last one under fragment 3.
  auto mixed = ids_in(3, 0, 10);
  mixed.push_back(row_address(4, 1));  // the last id of another fragment
  const struct {
    const char* what;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> held;
  } cases[] = {
      {"one id", {row_address(7, 123457)}, {}},
      {"a few, unsorted, one repeated", {row_address(2, 9), row_address(2, 1), row_address(2, 9), row_address(2, 4)}, {}},
      {"as many as the short road takes, backwards", backwards, {}},
      {"one more than it takes", ids_in(3, 0, 65), {}},
      {"a few of two fragments", mixed, {}},
      {"added to a set that holds others", {row_address(1, 5), row_address(1, 2)}, {row_address(1, 3), row_address(6, 0)}},
      {"none", {}, {row_address(1, 3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RowIdTreeMap got, expected;
    for (uint64_t id : c.held) {
      got.insert(id);
      expected.insert(id);
    }
    // Inserting one at a time is the reference that the bulk insertion must match.
    for (uint64_t id : c.ids) expected.insert(id);
    insert_row_ids(got, c.ids);
    EXPECT_EQ(got, expected);
    // The length counts distinct ids: the list that repeats offset 9 has four entries but gives 3,
    // and the case with held ids gives 2 + 2 = 4.
    EXPECT_EQ(got.len(), expected.len());
  }
}

TEST(FlatIndexMetadata, PagesTakeTheFirstTwoColumnsUnderThePageSchema) {
  // Columns are taken by position, not by name: x and y become values and row_ids, and z is left
  // out.
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("x", arrow::int64()), arrow::field("y", arrow::uint64()), arrow::field("z", arrow::int32())});
  auto chunk = arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector({1}), arrow::UInt64Array::from_vector({7}),
                                                    arrow::Int32Array::from_vector({3})})
                   .value();
  FlatIndexMetadata metadata(arrow::int64());
  auto p = metadata.train_page(chunk).value();
  EXPECT_EQ(p.num_columns(), 2u);
  EXPECT_EQ(p.schema()->field(0)->name(), "values");
  EXPECT_EQ(p.schema()->field(1)->name(), "row_ids");
  // The rows of a page are the page itself.
  auto rows = metadata.page_rows(p).value();
  // Comparing the pointers shows that the column is shared with the page and not copied.
  EXPECT_EQ(rows.column(0).get(), p.column(0).get());
  EXPECT_EQ(rows.num_rows(), 1);
  // A chunk of another value type does not fit the page schema.
  FlatIndexMetadata other(arrow::utf8());
  // The chunk's first column is int64 while this metadata expects utf8, so training returns an
  // error instead of converting the values.
  EXPECT_FALSE(other.train_page(chunk));
  // A page read back with the wrong shape is refused, not trusted.
  EXPECT_FALSE(other.load_subindex(p));
}

}  // namespace
}  // namespace vimra::index

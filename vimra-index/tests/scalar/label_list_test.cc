/*
 * Checks label list search, which answers has-any and has-all queries from a bitmap index trained
 * on the single items of list rows. The helper train() writes such an index to a store and loads
 * it back, and search() runs one query and checks the result kind and the comparison count as
 * well. The other tests take the unnesting stream by itself, with slices, wrong input and errors
 * midway, and then follow update and remap into new stores.
 */
#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "vimra-index/scalar/label_list/label_list_index.h"
#include "vimra-index/tests/scalar/scalar_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;
using sql::ScalarValue;

// Lists of texts; nullopt for a null list.
arrow::ArrayRef lists(const std::vector<std::optional<std::vector<std::string>>>& rows) {
  arrow::ListBuilder<arrow::StringBuilder> b{arrow::StringBuilder()};
  for (const auto& r : rows) {
    // Items go into the child builder first, then append() closes the row over them and sets its
    // validity. A null row must add no items, or they would fall to a neighbouring row.
    if (r) {
      for (const auto& s : *r) b.values().append_value(s);
    }
    b.append(r.has_value());
  }
  return b.finish();
}

std::shared_ptr<const LabelListIndex> train(const std::shared_ptr<VimraIndexStore>& store, const arrow::ArrayRef& column,
                                            std::vector<uint64_t> ids) {
  auto source = std::make_unique<BatchSource>(value_batch(column, ids, "tags"));
  // The bitmap trainer receives items rather than lists, and what it writes is loaded directly as
  // a label list index from the same store.
  EXPECT_TRUE(train_bitmap_index(ListItemSource(std::move(source)), *store));
  auto index = LabelListIndex::load(store, nullptr, VimraCache::no_cache());
  EXPECT_TRUE(index) << index.error().to_string();
  return *index;
}

std::set<uint64_t> search(const LabelListIndex& index, const LabelListQuery& q) {
  CountingMetrics m;
  auto r = index.search(q, m);
  EXPECT_TRUE(r) << q.debug_string() << ": " << r.error().to_string();
  if (!r) return {};
  // The answer must be exact, so no row needs a second look, and it costs one comparison per
  // label. The metrics are new for each call, which keeps the count to this query.
  EXPECT_EQ(r->kind, ResultKind::Exact);
  EXPECT_EQ(m.comparisons, q.labels().size());
  return ids_of(r->rows);
}

ScalarValue s(std::string_view v) { return ScalarValue::utf8(v); }

TEST(LabelListIndex, HasAllAndHasAnyOverTheItems) {
  auto column = lists({{{"a", "b"}}, {{"b"}}, {{}}, std::nullopt, {{"c", "a", "a"}}});
  auto index = train(memory_store(), column, {10, 11, 12, 13, 14});
  struct Case {
    LabelListQuery q;
    std::set<uint64_t> rows;
  };
  // Label a is in rows 10 and 14, b in 10 and 11, c in 14. Has-any unites these sets and has-all
  // intersects them, so an unknown label empties a has-all but adds nothing to a has-any. The
  // doubled a in row 14 still gives that row once.
  const Case cases[] = {
      {LabelListQuery::has_any_label({s("a"), s("b")}), {10, 11, 14}},
      {LabelListQuery::has_all_labels({s("a"), s("b")}), {10}},
      {LabelListQuery::has_all_labels({s("a")}), {10, 14}},
      {LabelListQuery::has_all_labels({s("a"), s("zz")}), {}},
      {LabelListQuery::has_any_label({s("zz"), s("c")}), {14}},
      {LabelListQuery::has_all_labels({s("a"), s("a")}), {10, 14}},
  };
  for (const Case& c : cases) EXPECT_EQ(search(*index, c.q), c.rows) << c.q.debug_string();
  // No labels: every and any of nothing have no single answer; the rows decide.
  CountingMetrics m;
  for (const auto& q : {LabelListQuery::has_all_labels({}), LabelListQuery::has_any_label({})}) {
    auto r = index->search(q, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  }
  // A query of another type is refused rather than answered with no rows.
  EXPECT_FALSE(index->search(SargableQuery::equals(s("a")), m));
  EXPECT_EQ(index->index_type(), IndexType::LabelList);
  // One bitmap for each distinct label: a, b and c.
  EXPECT_EQ(index->statistics().value().dump(), R"({"num_bitmaps":3})");
}

TEST(LabelListIndex, UnnestingGivesOneRowPerItem) {
  auto column = lists({{{"x", "y"}}, {{}}, {{"y"}}});
  auto batch = value_batch(column, {10, 11, 12}, "tags");
  auto out = sql::collect(*unnest_list_stream(sql::memory_stream(batch.schema(), {batch}))).value();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].schema()->field(0)->name(), "tags");
  EXPECT_EQ(out[0].num_rows(), 3);
  // The row id is repeated for each item: 10 twice for x and y, 12 once. Row 11 has no items and
  // disappears.
  EXPECT_EQ(u64_values(*out[0].column(1)), (std::vector<uint64_t>{10, 10, 12}));
  const auto& items = arrow::as<arrow::StringArray>(*out[0].column(0));
  EXPECT_EQ(items.value(0), "x");
  EXPECT_EQ(items.value(2), "y");
  // A slice of a larger list array gives only its own items.
  auto sliced = value_batch(column->slice(1, 2), {11, 12}, "tags");
  // The slice starts at row 11, but x and y of row 10 lie before it in the parent array. Ignoring
  // the slice's offset would pair them with the wrong ids.
  auto out2 = sql::collect(*unnest_list_stream(sql::memory_stream(sliced.schema(), {sliced}))).value();
  EXPECT_EQ(u64_values(*out2[0].column(1)), (std::vector<uint64_t>{12}));
  // A stream whose first column is no list fails as a stream, not the process.
  auto plain = value_batch(arrow::Int64Array::from_vector({1}), {1});
  auto refused = sql::collect(*unnest_list_stream(sql::memory_stream(plain.schema(), {plain})));
  EXPECT_FALSE(refused);
}

TEST(LabelListIndex, UnnestingPassesAnInputErrorOnAndGoesOn) {
  auto batch = value_batch(lists({{{"x", "y"}}}), {10}, "tags");
  // No lower bound; the input's upper bound.
  auto counted = unnest_list_stream(sql::memory_stream(batch.schema(), {batch, batch}));
  EXPECT_EQ(counted->size_hint(), (rt::SizeHint{0, 2}));
  // The lambda holds this counter by reference, so it is declared before the streams and outlives
  // them. The pulls give a batch, an error, a batch, then the end.
  int pulls = 0;
  auto input = sql::stream_from_fn(batch.schema(), [&pulls, batch]() -> sql::BatchResult {
    switch (pulls++) {
      case 0: case 2: return std::optional<arrow::RecordBatch>(batch);
      case 1: return std::unexpected(sql::SqlError(sql::SqlErrorKind::Execution, "read failed"));
      default: return std::optional<arrow::RecordBatch>();
    }
  }, rt::AfterError::GoOn);
  auto stream = unnest_list_stream(std::move(input));
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto item = stream->next();
    // The error is tested first, because the inner optional can be read only on success; an empty
    // one means the end of the stream.
    if (!item) seen.push_back("error " + item.error().message());
    else if (!*item) seen.push_back("end");
    else seen.push_back(std::to_string((*item)->num_rows()) + " rows");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"2 rows", "error read failed", "2 rows", "end"}));
}

TEST(LabelListIndex, UpdateAndRemapGoThroughTheItems) {
  auto index = train(memory_store(), lists({{{"a"}}, {{"b"}}}), {0, 1});
  auto dest = memory_store("dest");
  auto fresh = value_batch(lists({{{"a", "c"}}}), {5}, "tags");
  ASSERT_TRUE(index->update(sql::memory_stream(fresh.schema(), {fresh}), *dest));
  auto updated = LabelListIndex::load(dest, nullptr, VimraCache::no_cache()).value();
  // Row 0 comes from the old index and row 5 from the new data, so the update merges both into the
  // destination.
  EXPECT_EQ(search(*updated, LabelListQuery::has_any_label({s("a")})), (std::set<uint64_t>{0, 5}));
  EXPECT_EQ(search(*updated, LabelListQuery::has_all_labels({s("a"), s("c")})), (std::set<uint64_t>{5}));
  auto moved = memory_store("moved");
  // The remap starts from the first index, not the updated one: row 0 becomes 7 and row 1, mapped
  // to nullopt, is dropped. Searching for a or b therefore finds 7 alone.
  ASSERT_TRUE(index->remap({{0, 7}, {1, std::nullopt}}, *moved));
  auto remapped = LabelListIndex::load(moved, nullptr, VimraCache::no_cache()).value();
  EXPECT_EQ(search(*remapped, LabelListQuery::has_any_label({s("a"), s("b")})), (std::set<uint64_t>{7}));
  // A failing load is the bitmap load's error.
  EXPECT_FALSE(LabelListIndex::load(memory_store("none"), nullptr, VimraCache::no_cache()));
}

}  // namespace
}  // namespace vimra::index

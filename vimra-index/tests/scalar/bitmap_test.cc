#include <gtest/gtest.h>

#include <roaring/roaring.h>

#include <bit>
#include <cmath>
#include <limits>

#include "platform/arrow/builder.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-index/scalar/bitmap/bitmap_index.h"
#include "vimra-index/scalar/btree/btree_index.h"
#include "vimra-index/tests/scalar/scalar_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;
using sql::ScalarValue;

ScalarValue i64(int64_t v) { return ScalarValue::int64(v); }

std::shared_ptr<const BitmapIndex> train(const std::shared_ptr<VimraIndexStore>& store, const arrow::ArrayRef& values,
                                         std::vector<uint64_t> ids = {}) {
  if (ids.empty()) {
    for (int64_t i = 0; i < values->length(); ++i) ids.push_back(static_cast<uint64_t>(i));
  }
  EXPECT_TRUE(train_bitmap_index(BatchSource(value_batch(values, ids)), *store));
  auto index = BitmapIndex::load(store, nullptr, VimraCache::no_cache());
  EXPECT_TRUE(index) << index.error().to_string();
  return *index;
}

std::set<uint64_t> search(const ScalarIndex& index, const AnyQuery& q, size_t comparisons) {
  CountingMetrics m;
  auto r = index.search(q, m);
  EXPECT_TRUE(r) << q.debug_string() << ": " << r.error().to_string();
  if (!r) return {};
  EXPECT_EQ(r->kind, ResultKind::Exact);
  EXPECT_EQ(m.comparisons, comparisons) << q.debug_string();
  return ids_of(r->rows);
}

TEST(BitmapTraining, KeysAreTheColumnsDistinctValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto values = arrow::Float64Array::from_optional({0.0, -0.0, nan, nan, std::nullopt, 1.5, std::nullopt});
  auto store = memory_store();
  // Row id 5 twice for 1.5: held once.
  auto index = train(store, values, {0, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(index->index_map().size(), 4u);  // 0.0, -0.0, NaN, 1.5
  EXPECT_EQ(ids_of(index->null_map()), (std::set<uint64_t>{4, 6}));
  EXPECT_EQ(search(*index, SargableQuery::equals(ScalarValue::float64(-0.0)), 1), (std::set<uint64_t>{1}));
  EXPECT_EQ(search(*index, SargableQuery::equals(ScalarValue::float64(nan)), 1), (std::set<uint64_t>{2, 3}));
  auto file = store->open_index_file(kBitmapLookupFile).value();
  EXPECT_EQ(file->num_rows(), 5u);  // the null key is one row
  EXPECT_EQ(file->schema().fields.size(), 2u);

  auto empty = train(memory_store(), arrow::Int32Array::from_vector({}));
  EXPECT_TRUE(empty->index_map().empty());
  EXPECT_TRUE(arrow::type_equals(empty->value_type(), arrow::int32()));
  EXPECT_EQ(empty->statistics().value().dump(), R"({"num_bitmaps":0})");
}

// The sets are stored in the portable roaring form without runs, which CRoaring reads.
TEST(BitmapTraining, StoredSetsReadBackWithCRoaring) {
  RowIdTreeMap rows;
  for (uint32_t i = 0; i < 5000; ++i) rows.insert(row_address(3, i));
  rows.insert(row_address(9, 70000));
  const std::vector<uint8_t> bytes = rows.encode();
  // count 2; fragment 3, length, bitmap; fragment 9, length, bitmap.
  ByteCursor cursor(objstore::Bytes::copy_of(bytes.data(), bytes.size()), FileOrigin("row set"));
  EXPECT_EQ(cursor.read<uint32_t>().value(), 2u);
  for (uint32_t want_fragment : {3u, 9u}) {
    EXPECT_EQ(cursor.read<uint32_t>().value(), want_fragment);
    const uint32_t length = cursor.read<uint32_t>().value();
    const objstore::Bytes stored = cursor.take_shared(length).value();
    EXPECT_EQ(ByteCursor(stored, FileOrigin("row set")).read<uint32_t>().value(), 12346u);  // the cookie of a set without runs
    const char* bitmap = reinterpret_cast<const char*>(stored.data());
    roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(bitmap, length);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(roaring_bitmap_portable_size_in_bytes(r), length);
    EXPECT_EQ(roaring_bitmap_get_cardinality(r), want_fragment == 3 ? 5000u : 1u);
    if (want_fragment == 9) {
      EXPECT_TRUE(roaring_bitmap_contains(r, 70000));
    }
    roaring_bitmap_free(r);
  }
  EXPECT_TRUE(cursor.at_end());
  // The golden bytes of a one-row set: count 1, fragment 0, length 18, then cookie 12346,
  // one container (key 0, cardinality - 1 = 0), its offset 16 and the value 5.
  RowIdTreeMap five;
  five.insert(5);
  EXPECT_EQ(five.encode(), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 18, 0, 0, 0, 0x3a, 0x30, 0, 0, 1, 0, 0, 0, 0, 0,
                                                 0, 0, 16, 0, 0, 0, 5, 0}));
}

TEST(BitmapSearch, EveryQueryKindWithItsComparisons) {
  auto index = train(memory_store(), arrow::Int64Array::from_optional({1, 2, 2, 3, std::nullopt, 5}));
  struct Case {
    SargableQuery q;
    std::set<uint64_t> rows;
    size_t comparisons;
  };
  auto inc = [](int64_t v) { return RangeBound::included(i64(v)); };
  auto exc = [](int64_t v) { return RangeBound::excluded(i64(v)); };
  const Case cases[] = {
      {SargableQuery::equals(i64(2)), {1, 2}, 1},
      {SargableQuery::equals(i64(4)), {}, 1},
      {SargableQuery::equals(ScalarValue::int64(std::nullopt)), {4}, 1},
      {SargableQuery::equals(ScalarValue()), {4}, 1},
      {SargableQuery::is_null(), {4}, 1},
      {SargableQuery::is_in({}), {}, 0},
      {SargableQuery::is_in({i64(2), i64(2), i64(9)}), {1, 2}, 3},
      {SargableQuery::is_in({i64(1), ScalarValue::int64(std::nullopt)}), {0, 4}, 2},
      {SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()), {0, 1, 2, 3, 5}, 4},
      {SargableQuery::range(inc(2), inc(2)), {1, 2}, 1},
      {SargableQuery::range(inc(4), inc(4)), {}, 0},
      {SargableQuery::range(exc(2), RangeBound::unbounded()), {3, 5}, 2},
      {SargableQuery::range(inc(2), exc(5)), {1, 2, 3}, 2},
      {SargableQuery::range(inc(5), inc(1)), {}, 0},
      {SargableQuery::range(exc(2), exc(2)), {}, 0},
      {SargableQuery::range(inc(2), exc(2)), {}, 0},
      // A null bound lies below every key: as the lower end it admits them all, as the
      // upper end none.
      {SargableQuery::range(RangeBound::included(ScalarValue::int64(std::nullopt)), RangeBound::unbounded()),
       {0, 1, 2, 3, 5}, 4},
      {SargableQuery::range(RangeBound::unbounded(), RangeBound::included(ScalarValue::int64(std::nullopt))), {}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(search(*index, c.q, c.comparisons), c.rows) << c.q.debug_string();
  CountingMetrics m;
  auto fts = index->search(SargableQuery::full_text_search(FullTextSearchQuery{}), m);
  ASSERT_FALSE(fts);
  EXPECT_EQ(fts.error().kind(), VimraError::Kind::NotSupported);
  EXPECT_EQ(m.comparisons, 0u);
  auto bad = index->search(SargableQuery::range(RangeBound::included(ScalarValue::utf8("a")), RangeBound::unbounded()), m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_EQ(index->calculate_included_frags().value().to_vector(), (std::vector<uint32_t>{0}));
  EXPECT_EQ(index->statistics().value().dump(), R"({"num_bitmaps":4})");
}

// Writes `rows` (key, set) as the file, `per_batch` rows per batch.
void write_file(const IndexStore& store, const arrow::ArrayRef& keys, const std::vector<RowIdTreeMap>& sets,
                int64_t per_batch) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("keys", keys->data_type(), true), arrow::field("bitmaps", arrow::binary(), true)});
  auto writer = store.new_index_file(kBitmapLookupFile, schema).value();
  for (int64_t start = 0; start < keys->length(); start += per_batch) {
    const int64_t n = std::min(per_batch, keys->length() - start);
    arrow::BinaryBuilder b;
    for (int64_t i = start; i < start + n; ++i) {
      auto e = sets[static_cast<size_t>(i)].encode();
      b.append_value({reinterpret_cast<const char*>(e.data()), e.size()});
    }
    ASSERT_TRUE(writer->write_record_batch(make_bitmap_lookup_batch(keys->slice(start, n), b.finish()).value()));
  }
  ASSERT_TRUE(writer->finish());
}

TEST(BitmapLoad, ReadsInRangesOf2048Rows) {
  for (int64_t n : {2048, 2049}) {
    std::vector<int64_t> keys;
    std::vector<RowIdTreeMap> sets(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      keys.push_back(i);
      sets[static_cast<size_t>(i)].insert(static_cast<uint64_t>(i));
    }
    auto inner = memory_store();
    write_file(*inner, arrow::Int64Array::from_vector(keys), sets, 1000);
    auto counting = std::make_shared<CountingStore>(inner);
    auto index = BitmapIndex::load(counting, nullptr, VimraCache::no_cache()).value();
    EXPECT_EQ(counting->reads(), n == 2048 ? 1u : 2u);
    EXPECT_EQ(index->index_map().size(), static_cast<size_t>(n));
  }
}

// A key stored twice keeps the rows of both rows of the file, not the last one's alone.
TEST(BitmapLoad, ARepeatedKeyUnitesItsSets) {
  std::vector<RowIdTreeMap> sets(4);
  sets[0].insert(1);
  sets[1].insert(2);
  sets[2].insert(3);
  sets[3].insert(4);
  auto store = memory_store();
  write_file(*store, arrow::Int64Array::from_optional({7, std::nullopt, 7, std::nullopt}), sets, 4);
  auto index = BitmapIndex::load(store, nullptr, VimraCache::no_cache()).value();
  EXPECT_EQ(search(*index, SargableQuery::equals(i64(7)), 1), (std::set<uint64_t>{1, 3}));
  EXPECT_EQ(ids_of(index->null_map()), (std::set<uint64_t>{2, 4}));
}

// A range unites its keys' sets: a fragment one key's set holds whole is whole in the
// answer, whatever offsets of it other keys' sets hold; the index's own sets stay as stored.
TEST(BitmapSearch, ARangeKeepsAFragmentWholeThatOneKeyHoldsWhole) {
  std::vector<RowIdTreeMap> sets(3);
  sets[0].insert(row_address(1, 3));
  sets[0].insert(row_address(2, 5));
  sets[1].insert_fragment(1);
  sets[2].insert(row_address(2, 6));
  auto store = memory_store();
  write_file(*store, arrow::Int64Array::from_vector({10, 20, 30}), sets, 3);
  auto index = BitmapIndex::load(store, nullptr, VimraCache::no_cache()).value();
  CountingMetrics m;
  auto r = index->search(SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()), m).value();
  EXPECT_EQ(m.comparisons, 3u);
  RowIdTreeMap want;
  want.insert_fragment(1);
  want.insert(row_address(2, 5));
  want.insert(row_address(2, 6));
  EXPECT_EQ(r.rows, want) << r.rows.debug_string();
  auto first = index->search(SargableQuery::range(RangeBound::unbounded(), RangeBound::excluded(i64(20))), m).value();
  EXPECT_EQ(first.rows, sets[0]) << first.rows.debug_string();
}

TEST(BitmapLoad, FragmentReuseRewritesTheStoredSets) {
  std::vector<RowIdTreeMap> sets(2);
  for (uint64_t a : {row_address(5, 3), row_address(0, 2), row_address(0, 0)}) sets[0].insert(a);
  sets[1].insert(row_address(0, 1));
  auto store = memory_store();
  write_file(*store, arrow::Int64Array::from_optional({1, std::nullopt}), sets, 2);
  auto index = BitmapIndex::load(store, two_compactions(), VimraCache::no_cache()).value();
  EXPECT_EQ(search(*index, SargableQuery::equals(i64(1)), 1), (std::set<uint64_t>{row_address(2, 0), row_address(5, 3)}));
  EXPECT_TRUE(index->null_map().is_empty() || ids_of(index->null_map()).empty());
  // The size counts what is stored, whatever the remapping drops.
  auto plain = BitmapIndex::load(store, nullptr, VimraCache::no_cache()).value();
  EXPECT_EQ(index->index_map_size_bytes(), plain->index_map_size_bytes());
}

TEST(BitmapUpdate, MergesNewRowsIntoTheSets) {
  auto store = memory_store();
  auto index = train(store, arrow::Int64Array::from_vector({1, 2, 2}));  // ids 0, 1, 2
  struct Case {
    const char* what;
    std::vector<std::optional<int64_t>> values;
    std::vector<uint64_t> ids;
    std::map<std::optional<int64_t>, std::set<uint64_t>> want;
  };
  const Case cases[] = {
      {"no new rows", {}, {}, {{1, {0}}, {2, {1, 2}}, {std::nullopt, {}}}},
      {"a value already there", {2}, {10}, {{1, {0}}, {2, {1, 2, 10}}, {std::nullopt, {}}}},
      {"a new value", {3}, {10}, {{1, {0}}, {2, {1, 2}}, {3, {10}}, {std::nullopt, {}}}},
      {"a null", {std::nullopt}, {10}, {{1, {0}}, {2, {1, 2}}, {std::nullopt, {10}}}},
      // A row that comes again with another value (a stable row id updated in place)
      // leaves its old set.
      {"a row id again", {3}, {1}, {{1, {0}}, {2, {2}}, {3, {1}}, {std::nullopt, {}}}},
  };
  for (const Case& c : cases) {
    auto batch = value_batch(arrow::Int64Array::from_optional(c.values), c.ids);
    auto dest = memory_store("dest");
    ASSERT_TRUE(index->update(sql::memory_stream(batch.schema(), {batch}), *dest)) << c.what;
    auto updated = BitmapIndex::load(dest, nullptr, VimraCache::no_cache()).value();
    std::map<std::optional<int64_t>, std::set<uint64_t>> got;
    for (const auto& [k, rows] : updated->index_map()) got[*k.value().as_i64()] = ids_of(rows);
    got[std::nullopt] = ids_of(updated->null_map());
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(dest->open_index_file(kBitmapLookupFile).value()->num_rows(), c.want.size()) << c.what;  // with the null row
  }
  // A stream that fails leaves no file.
  auto failing = sql::stream_from_fn(value_batch(arrow::Int64Array::from_vector({}), {}).schema(),
                                     []() -> sql::BatchResult { return std::unexpected(sql::SqlError::execution("gone")); });
  auto dest = memory_store("failed");
  EXPECT_FALSE(index->update(std::move(failing), *dest));
  EXPECT_FALSE(dest->open_index_file(kBitmapLookupFile));
}

TEST(BitmapUpdate, AFragmentHeldWholeStaysWhole) {
  // Value 7 holds fragment 1 whole and row (2, 0); rows of fragment 1 come again, one with
  // value 7 and one with value 8.
  std::vector<RowIdTreeMap> sets(2);
  sets[0].insert_fragment(1);
  sets[0].insert(row_address(2, 0));
  auto store = memory_store();
  write_file(*store, arrow::Int64Array::from_optional({7, std::nullopt}), sets, 2);
  auto index = BitmapIndex::load(store, nullptr, VimraCache::no_cache()).value();
  auto batch = value_batch(arrow::Int64Array::from_vector({7, 8, 8}),
                           {row_address(1, 5), row_address(1, 6), row_address(2, 0)});
  auto dest = memory_store("dest");
  ASSERT_TRUE(index->update(sql::memory_stream(batch.schema(), {batch}), *dest));
  auto updated = BitmapIndex::load(dest, nullptr, VimraCache::no_cache()).value();
  ASSERT_EQ(updated->index_map().size(), 2u);
  RowIdTreeMap seven;
  seven.insert_fragment(1);
  RowIdTreeMap eight;
  eight.insert(row_address(1, 6));
  eight.insert(row_address(2, 0));
  EXPECT_EQ(updated->index_map().begin()->second, seven) << updated->index_map().begin()->second.debug_string();
  EXPECT_EQ(std::next(updated->index_map().begin())->second, eight);
  // Stored with a bitmap length of 0, not as every offset but one.
  EXPECT_LT(updated->index_map_size_bytes(), 4096u);
}

TEST(BitmapRemap, RebuildsEverySetAddressByAddress) {
  auto index = train(memory_store(), arrow::Int64Array::from_optional({1, 1, 2, std::nullopt}));  // ids 0..3
  struct Case {
    RowIdMap mapping;
    std::map<std::optional<int64_t>, std::set<uint64_t>> want;
  };
  const Case cases[] = {
      {{}, {{1, {0, 1}}, {2, {2}}, {std::nullopt, {3}}}},
      {{{0, 100}, {1, std::nullopt}}, {{1, {100}}, {2, {2}}, {std::nullopt, {3}}}},
      {{{2, std::nullopt}, {3, std::nullopt}}, {{1, {0, 1}}, {2, {}}, {std::nullopt, {}}}},
  };
  for (const Case& c : cases) {
    auto dest = memory_store("dest");
    ASSERT_TRUE(index->remap(c.mapping, *dest));
    auto remapped = BitmapIndex::load(dest, nullptr, VimraCache::no_cache()).value();
    std::map<std::optional<int64_t>, std::set<uint64_t>> got;
    for (const auto& [k, rows] : remapped->index_map()) got[*k.value().as_i64()] = ids_of(rows);
    got[std::nullopt] = ids_of(remapped->null_map());
    EXPECT_EQ(got, c.want);
  }
  // A whole-fragment selection has no addresses to remap.
  std::vector<RowIdTreeMap> sets(1);
  sets[0].insert_fragment(4);
  auto store = memory_store("full");
  write_file(*store, arrow::Int64Array::from_vector({1}), sets, 1);
  auto full = BitmapIndex::load(store, nullptr, VimraCache::no_cache()).value();
  auto r = full->remap({}, *memory_store("out"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile);
}

// Batches are cut by the bytes of their sets; each key is written once.
TEST(BitmapWrite, BatchesStayBelowTheLimit) {
  auto ten_sets = [] {
    BitmapValueMap map(arrow::int64());
    for (int64_t k = 0; k < 10; ++k) {
      RowIdTreeMap rows;
      for (uint64_t i = 0; i < 100; ++i) rows.insert(static_cast<uint64_t>(k) * 1000 + i * 3);
      EXPECT_TRUE(map.insert(i64(k), std::move(rows)));
    }
    return map;
  };
  // Each set takes 228 bytes: two fit below 600 bytes, a third would reach it. Two that
  // reach the limit exactly (456) are cut apart, below it (457) they share a batch.
  for (auto [limit, per_batch] : {std::pair{600, 2}, std::pair{456, 1}, std::pair{457, 2}}) {
    auto cut = std::make_shared<CountingStore>(memory_store());
    ASSERT_TRUE(write_bitmap_index(ten_sets(), *cut, limit));
    EXPECT_EQ(cut->written_batches(), std::vector<int64_t>(10 / per_batch, per_batch)) << limit;
  }
  auto store = std::make_shared<CountingStore>(memory_store());
  ASSERT_TRUE(write_bitmap_index(ten_sets(), *store, 600));
  auto file = store->open_index_file(kBitmapLookupFile).value();
  auto all = file->read_range(0, file->num_rows(), std::nullopt).value();
  std::set<int64_t> keys;
  for (int64_t i = 0; i < all.num_rows(); ++i) keys.insert(arrow::as<arrow::Int64Array>(*all.column(0)).value(i));
  EXPECT_EQ(keys.size(), 10u);
  EXPECT_EQ(arrow::as<arrow::BinaryArray>(*all.column(1)).value_length(0), 228);
  // A set over the limit goes alone in its batch.
  BitmapValueMap big(arrow::int64());
  RowIdTreeMap rows;
  for (uint64_t i = 0; i < 1000; ++i) rows.insert(i * 7);
  ASSERT_TRUE(big.insert(i64(1), rows));
  ASSERT_TRUE(big.insert(i64(2), rows));
  auto store2 = std::make_shared<CountingStore>(memory_store());
  ASSERT_TRUE(write_bitmap_index(std::move(big), *store2, 600));
  EXPECT_EQ(store2->written_batches(), (std::vector<int64_t>{1, 1}));
  // The cut other readers of the file format expect.
  EXPECT_EQ(kMaxSetBytesPerBatch, 2'146'435'072u);
}

}  // namespace
}  // namespace vimra::index

namespace vimra::index {
namespace {

// A dictionary column keys its values (not their dictionary keys), in the btree and the
// bitmap alike; queries come as values of the column's own dictionary type.
TEST(DictionaryColumns, KeyedByTheirValues) {
  arrow::StringDictionaryBuilder<arrow::Int8Type> b;
  std::vector<std::optional<std::string>> rows = {"pear", "apple", std::nullopt, "pear", "fig", "apple", "pear"};
  for (const auto& r : rows) {
    if (r) {
      ASSERT_TRUE(b.append_value(*r));
    } else {
      b.append_null();
    }
  }
  auto values = b.finish();
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < rows.size(); ++i) ids.push_back(i);
  auto batch = testing::value_batch(values, ids);
  auto as_value = [&](std::optional<std::string> v) {
    arrow::StringDictionaryBuilder<arrow::Int8Type> one;
    if (v) {
      EXPECT_TRUE(one.append_value(*v));
    } else {
      one.append_null();
    }
    return sql::ScalarValue::from_array(*one.finish(), 0).value();
  };
  auto bm_store = testing::memory_store("bitmap");
  ASSERT_TRUE(train_bitmap_index(testing::BatchSource(batch), *bm_store));
  auto bitmap = BitmapIndex::load(bm_store, nullptr, VimraCache::no_cache()).value();
  auto bt_store = testing::memory_store("btree");
  ASSERT_TRUE(train_btree_index(testing::BatchSource(batch), FlatIndexMetadata(values->data_type()), *bt_store, 2));
  auto btree = BTreeIndex::load(bt_store, nullptr, VimraCache::no_cache()).value();
  for (const ScalarIndex* index : {static_cast<const ScalarIndex*>(bitmap.get()), static_cast<const ScalarIndex*>(btree.get())}) {
    NoOpMetricsCollector m;
    auto q = [&](const SargableQuery& query) { return testing::ids_of(index->search(query, m).value().rows); };
    EXPECT_EQ(q(SargableQuery::equals(as_value("pear"))), (std::set<uint64_t>{0, 3, 6})) << index->debug_string();
    EXPECT_EQ(q(SargableQuery::is_null()), (std::set<uint64_t>{2}));
    EXPECT_EQ(q(SargableQuery::range(RangeBound::included(as_value("b")), RangeBound::unbounded())),
              (std::set<uint64_t>{0, 3, 4, 6}));
    EXPECT_EQ(q(SargableQuery::is_in({as_value("fig"), as_value(std::nullopt)})), (std::set<uint64_t>{2, 4}));
  }
}

}  // namespace
}  // namespace vimra::index

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "vimra-index/scalar/btree/btree_index.h"
#include "vimra-index/tests/scalar/scalar_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;
using sql::ScalarValue;

ScalarValue i64(int64_t v) { return ScalarValue::int64(v); }

// A btree over `values` (row id i for value i), in `store`, with pages of `page_size`.
std::shared_ptr<const BTreeIndex> build(const std::shared_ptr<VimraIndexStore>& store,
                                        const std::vector<std::optional<int64_t>>& values,
                                        uint32_t page_size = kBTreePageSize,
                                        VimraCache cache = VimraCache::with_capacity(64 << 20)) {
  std::vector<uint64_t> ids(values.size());
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto batch = value_batch(arrow::Int64Array::from_optional(values), ids);
  EXPECT_TRUE(train_btree_index(BatchSource(batch), FlatIndexMetadata(arrow::int64()), *store, page_size));
  auto index = BTreeIndex::load(store, nullptr, cache);
  EXPECT_TRUE(index) << index.error().to_string();
  return *index;
}

std::vector<int64_t> page_rows(const IndexStore& store) {
  auto file = store.open_index_file(kBTreePageDataFile).value();
  auto lookup = store.open_index_file(kBTreePageLookupFile).value();
  std::vector<int64_t> rows;
  const uint64_t batch = batch_size_from_metadata(lookup->schema().metadata);
  for (uint32_t i = 0; i < file->num_batches(batch).value(); ++i) rows.push_back(file->read_record_batch(i, batch).value().num_rows());
  return rows;
}

std::set<uint64_t> search(const BTreeIndex& index, const AnyQuery& q, CountingMetrics* m = nullptr) {
  CountingMetrics local;
  auto r = index.search(q, m ? *m : local);
  EXPECT_TRUE(r) << q.debug_string() << ": " << r.error().to_string();
  if (!r) return {};
  EXPECT_EQ(r->kind, ResultKind::Exact);
  return ids_of(r->rows);
}

TEST(BTreeTraining, PagesOfTheSortedColumn) {
  struct Case {
    size_t rows;
    size_t nulls;
    std::vector<int64_t> pages;
  };
  for (const Case& c : {Case{0, 0, {}}, Case{4096, 0, {4096}}, Case{4097, 0, {4096, 1}}, Case{10000, 0, {4096, 4096, 1808}},
                        Case{5100, 5000, {4096, 1004}}}) {
    auto store = memory_store();
    std::vector<std::optional<int64_t>> values;
    for (size_t i = 0; i < c.rows; ++i) values.push_back(i < c.nulls ? std::nullopt : std::optional<int64_t>(int64_t(c.rows - i)));
    std::shuffle(values.begin(), values.end(), std::mt19937(3));
    auto index = build(store, values);
    EXPECT_EQ(page_rows(*store), c.pages) << c.rows;
    auto lookup = store->open_index_file(kBTreePageLookupFile).value();
    EXPECT_EQ(lookup->schema().metadata.at("batch_size"), "4096");
    auto stats = lookup->read_range(0, lookup->num_rows(), std::nullopt).value();
    EXPECT_TRUE(arrow::type_equals(stats.column(0)->data_type(), arrow::int64()));
    if (c.nulls == 5000) {
      // A first page of nulls only, a second that starts with nulls.
      EXPECT_TRUE(stats.column(0)->is_null(0));
      EXPECT_TRUE(stats.column(1)->is_null(0));
      EXPECT_EQ(arrow::as<arrow::UInt32Array>(*stats.column(2)).value(0), 4096u);
      EXPECT_TRUE(stats.column(0)->is_null(1));
      EXPECT_EQ(arrow::as<arrow::Int64Array>(*stats.column(1)).value(1), 100);
      EXPECT_EQ(arrow::as<arrow::UInt32Array>(*stats.column(2)).value(1), 904u);
      EXPECT_EQ(index->page_lookup().null_pages(), (std::vector<uint32_t>{0, 1}));
    }
    if (c.rows == 10000) {
      EXPECT_EQ(arrow::as<arrow::UInt32Array>(*stats.column(3)).values()[2], 2u);
    }
  }
}

// The lookup cases of the page-lookup format, with pages of four rows.
TEST(BTreeLookup, BuiltFromPageSummaries) {
  auto lookup_of = [](std::vector<std::optional<int64_t>> values, uint32_t page_size) {
    auto store = memory_store();
    return build(store, values, page_size)->page_lookup().debug_string();
  };
  auto key = [](std::string v) { return "OrderableScalarValue(Int64(" + v + "))"; };
  auto rec = [&](std::string max, int page) { return "PageRecord { max: " + key(max) + ", page_number: " + std::to_string(page) + " }"; };
  EXPECT_EQ(lookup_of({std::nullopt, std::nullopt, 1, 2, 3, 4, 5, 6}, 4),
            "BTreeLookup { tree: {" + key("NULL") + ": [" + rec("2", 0) + "], " + key("3") + ": [" + rec("6", 1) + "], " +
                key("6") + ": []}, null_pages: [0] }");
  EXPECT_EQ(lookup_of({std::nullopt, std::nullopt, 1, 2}, 2),
            "BTreeLookup { tree: {" + key("1") + ": [" + rec("2", 1) + "], " + key("2") + ": []}, null_pages: [0] }");
  EXPECT_EQ(lookup_of({1, 1, 1, 1, 1, 2}, 3),
            "BTreeLookup { tree: {" + key("1") + ": [" + rec("1", 0) + ", " + rec("2", 1) + "], " + key("2") + ": []}, null_pages: [] }");
  EXPECT_EQ(lookup_of({1, 2, 3, 3}, 2),
            "BTreeLookup { tree: {" + key("1") + ": [" + rec("2", 0) + "], " + key("3") + ": [" + rec("3", 1) + "]}, null_pages: [] }");
  auto store = memory_store();
  auto index = build(store, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 3);
  EXPECT_EQ(index->statistics().value().dump(), R"({"max":"9","min":"1","num_pages":4})");
  auto empty = build(memory_store(), {});
  EXPECT_EQ(empty->statistics().value().dump(), R"({"max":"N/A","min":"N/A","num_pages":0})");
}

TEST(BTreeLookup, BatchSizeTexts) {
  struct Case {
    std::optional<std::string> text;
    uint64_t size;
  };
  for (const Case& c : {Case{"100", 100}, Case{"+100", 100}, Case{"+512", 512}, Case{"-1", 4096}, Case{"abc", 4096},
                        Case{"", 4096}, Case{"512 ", 4096}, Case{"18446744073709551616", 4096}, Case{std::nullopt, 4096},
                        Case{"0", 0}}) {
    arrow::Metadata m;
    if (c.text) m["batch_size"] = *c.text;
    EXPECT_EQ(batch_size_from_metadata(m), c.size) << c.text.value_or("(absent)");
  }
  // A stored 0 would divide every page computation by 0: the index does not load.
  auto store = memory_store();
  build(store, {1, 2, 3});
  auto lookup = store->open_index_file(kBTreePageLookupFile).value();
  auto batch = lookup->read_range(0, lookup->num_rows(), std::nullopt).value();
  auto schema = batch.schema()->with_metadata({{"batch_size", "0"}});
  auto writer = store->new_index_file(kBTreePageLookupFile, schema).value();
  ASSERT_TRUE(writer->write_record_batch(batch.with_schema(schema).value()));
  ASSERT_TRUE(writer->finish());
  auto zero = BTreeIndex::load(store, nullptr, VimraCache::no_cache());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), VimraError::Kind::CorruptFile);
}

// Page selection and answers, for values with runs across pages, against the rows.
TEST(BTreeSearch, AnswersEqualTheRowsAndReadOnlyTheSelectedPages) {
  std::vector<std::optional<int64_t>> values;
  for (int64_t i = 0; i < 9000; ++i) values.push_back(i < 300 ? std::nullopt : std::optional<int64_t>(i / 1000 * 10));
  std::shuffle(values.begin(), values.end(), std::mt19937(11));
  auto store = memory_store();
  auto index = build(store, values);
  auto want = [&](auto pred) {
    std::set<uint64_t> s;
    for (size_t i = 0; i < values.size(); ++i)
      if (pred(values[i])) s.insert(i);
    return s;
  };
  auto eq = [&](int64_t v) { return want([&](auto x) { return x && *x == v; }); };
  struct Case {
    SargableQuery q;
    std::set<uint64_t> rows;
  };
  const Case cases[] = {
      {SargableQuery::equals(i64(40)), eq(40)},  // a run crossing a page boundary
      {SargableQuery::equals(i64(-5)), {}},       // below every value
      {SargableQuery::equals(i64(1000)), {}},     // above every value
      {SargableQuery::equals(i64(85)), {}},       // between values
      {SargableQuery::equals(i64(80)), eq(80)},   // the greatest value
      {SargableQuery::equals(ScalarValue()), want([](auto x) { return !x; })},
      {SargableQuery::is_null(), want([](auto x) { return !x; })},
      {SargableQuery::range(RangeBound::included(i64(20)), RangeBound::excluded(i64(50))),
       want([](auto x) { return x && *x >= 20 && *x < 50; })},
      {SargableQuery::range(RangeBound::excluded(i64(20)), RangeBound::included(i64(50))),
       want([](auto x) { return x && *x > 20 && *x <= 50; })},
      {SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()), want([](auto x) { return x.has_value(); })},
      {SargableQuery::range(RangeBound::included(i64(50)), RangeBound::included(i64(20))), {}},
      {SargableQuery::range(RangeBound::excluded(i64(30)), RangeBound::excluded(i64(30))), {}},
      {SargableQuery::range(RangeBound::included(i64(81)), RangeBound::unbounded()), {}},
      {SargableQuery::is_in({i64(30), i64(30), i64(70), ScalarValue::int64(std::nullopt)}),
       want([](auto x) { return !x || *x == 30 || *x == 70; })},
      {SargableQuery::is_in({}), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(search(*index, c.q), c.rows) << c.q.debug_string();

  // Page selection: the pages under the greatest key below the value, and every page
  // starting with it.
  auto key = [](int64_t v) { return OrderableScalarValue(i64(v)); };
  const auto& lookup = index->page_lookup();
  EXPECT_EQ(lookup.pages_for_values({key(30), key(30)}), lookup.pages_for_value(key(30)));
  // Pages of distinct values 0, 2, 4, ... in pages of 4: no page below the first value or
  // above the last one (the closing key lists none); a value inside a page selects it.
  std::vector<std::optional<int64_t>> evens;
  for (int64_t i = 0; i < 20; ++i) evens.push_back(2 * i);
  auto plain = build(memory_store(), evens, 4);
  const auto& pl = plain->page_lookup();
  EXPECT_TRUE(pl.pages_for_value(key(-5)).empty());
  EXPECT_TRUE(pl.pages_for_value(key(100)).empty());
  EXPECT_EQ(pl.pages_for_value(key(38)), (std::vector<uint32_t>{4}));
  EXPECT_EQ(pl.pages_for_value(key(10)), (std::vector<uint32_t>{1}));
  EXPECT_EQ(pl.pages_for_value(key(8)), (std::vector<uint32_t>{0, 1}));  // the page below, and the one it starts
  const auto k9 = key(9), k30 = key(30), k50 = key(50);
  EXPECT_EQ(pl.pages_for_range(&k9, &k30), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(pl.pages_for_range(&k30, &k9).empty());
  EXPECT_TRUE(pl.pages_for_range(&k50, nullptr).empty());
  EXPECT_EQ(pl.pages_for_range(nullptr, nullptr).size(), 5u);
  // The key a range's first page hangs under: the greatest one strictly below the value.
  const auto k0 = key(0), k8 = key(8), k17 = key(17);
  auto below = [&](const OrderableScalarValue& v) {
    const OrderableScalarValue* k = pl.greatest_key_below(v);
    return k == nullptr ? std::string("none") : k->debug_string();
  };
  EXPECT_EQ(below(k9), k8.debug_string());
  EXPECT_EQ(below(k8), k0.debug_string());
  EXPECT_EQ(below(k17), key(16).debug_string());
  EXPECT_EQ(below(k0), "none");

  // A query value of another type is refused before any lookup, never a stop.
  CountingMetrics m;
  auto bad = index->search(SargableQuery::equals(ScalarValue::utf8("x")), m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::InvalidInput);
  auto fts = index->search(SargableQuery::full_text_search(FullTextSearchQuery{}), m);
  ASSERT_FALSE(fts);
  EXPECT_NE(fts.error().to_string().find("full text search is not supported for BTree index, build a inverted index for it"),
            std::string::npos);
  EXPECT_EQ(m.parts, 0u);
}

// The estimate a planner takes before searching: pages inside the query count whole, the
// few it cuts are searched, many cut pages count half each; a whole page is the sample.
TEST(BTreeEstimate, WholePagesCountedAndCutPagesSearched) {
  // Pages of four: 0-3, 4-7, ..., 36-39, then 40 x 8 (two pages of one value), then 41-43;
  // row i holds value i below 40.
  std::vector<std::optional<int64_t>> values;
  for (int64_t i = 0; i < 40; ++i) values.push_back(i);
  for (int i = 0; i < 8; ++i) values.push_back(40);
  for (int64_t i = 41; i < 44; ++i) values.push_back(i);
  auto index = build(memory_store(), values, 4);
  struct Case {
    SargableQuery q;
    uint64_t rows;
    std::optional<uint32_t> sample;
  };
  std::vector<ScalarValue> spread;
  for (int64_t v : {1, 5, 9, 13, 17, 21}) spread.push_back(i64(v));
  const Case cases[] = {
      {SargableQuery::range(RangeBound::included(i64(8)), RangeBound::excluded(i64(20))), 12, 2},
      {SargableQuery::range(RangeBound::included(i64(10)), RangeBound::excluded(i64(18))), 8, 3},
      {SargableQuery::range(RangeBound::excluded(i64(11)), RangeBound::included(i64(16))), 5, 3},
      {SargableQuery::equals(i64(5)), 1, 1},  // no whole page: the cut one is the sample
      {SargableQuery::equals(i64(40)), 8, 10},
      {SargableQuery::equals(i64(100)), 0, std::nullopt},
      {SargableQuery::is_null(), 0, std::nullopt},
      {SargableQuery::is_in(spread), 6 * 4 / 2, 0},  // six cut pages: half a page each
  };
  for (const Case& c : cases) {
    CountingMetrics m;
    auto e = index->estimate_answer(c.q, m);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->rows, c.rows) << c.q.debug_string();
    EXPECT_EQ(e->sample_page, c.sample) << c.q.debug_string();
  }
  // The sample's rows by id, as the search reads the page.
  CountingMetrics m;
  auto ids = index->page_row_ids(3, m);
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(std::vector<uint64_t>((*ids)->values().begin(), (*ids)->values().end()), (std::vector<uint64_t>{12, 13, 14, 15}));
  // A query of another type selects nothing here; the search refuses it.
  auto other = index->estimate_answer(SargableQuery::equals(ScalarValue::utf8("x")), m);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->rows, 0u);
}

// A search after an estimate of the one page of a small answer takes the page's answer the
// estimate found: the same rows and comparisons as a search alone, and never another
// query's or another page's answer.
TEST(BTreeEstimate, SearchAfterEstimateGivesTheSearchOwnAnswer) {
  std::vector<std::optional<int64_t>> values;
  for (int64_t i = 0; i < 40; ++i) values.push_back(i);
  auto index = build(memory_store(), values, 4);
  // The same pages, never estimated: what a search alone finds and counts.
  auto plain = build(memory_store(), values, 4);
  struct Case {
    SargableQuery estimated;
    SargableQuery searched;
    std::set<uint64_t> rows;
  };
  const Case cases[] = {
      {SargableQuery::equals(i64(5)), SargableQuery::equals(i64(5)), {5}},
      // The same page, another value: its own rows.
      {SargableQuery::equals(i64(5)), SargableQuery::equals(i64(6)), {6}},
      // Another page.
      {SargableQuery::equals(i64(5)), SargableQuery::equals(i64(30)), {30}},
      // A range cut out of one page, and one over two.
      {SargableQuery::range(RangeBound::included(i64(5)), RangeBound::excluded(i64(7))),
       SargableQuery::range(RangeBound::included(i64(5)), RangeBound::excluded(i64(7))), {5, 6}},
      {SargableQuery::range(RangeBound::excluded(i64(4)), RangeBound::excluded(i64(6))),
       SargableQuery::range(RangeBound::excluded(i64(4)), RangeBound::excluded(i64(6))), {5}},
  };
  for (const Case& c : cases) {
    CountingMetrics estimated;
    ASSERT_TRUE(index->estimate_answer(c.estimated, estimated));
    CountingMetrics alone;
    EXPECT_EQ(search(*plain, c.searched, &alone), c.rows) << c.searched.debug_string();
    CountingMetrics m;
    EXPECT_EQ(search(*index, c.searched, &m), c.rows) << c.searched.debug_string();
    EXPECT_EQ(m.comparisons, alone.comparisons) << c.searched.debug_string();
    // Taken once: the next search of it searches the page again, to the same answer.
    CountingMetrics again;
    EXPECT_EQ(search(*index, c.searched, &again), c.rows) << c.searched.debug_string();
    EXPECT_EQ(again.comparisons, alone.comparisons) << c.searched.debug_string();
  }
}

TEST(BTreeSearch, PagesComeThroughTheCacheOnce) {
  std::vector<std::optional<int64_t>> values;
  for (int64_t i = 0; i < 10000; ++i) values.push_back(i);
  auto inner = memory_store();
  build(inner, values);
  auto counting = std::make_shared<CountingStore>(inner);
  {
    // Prewarmed, a search reads nothing and loads no part; the cache counts one hit per page.
    auto cache = VimraCache::with_capacity(64 << 20);
    auto index = BTreeIndex::load(counting, nullptr, cache).value();
    ASSERT_TRUE(index->prewarm());
    const size_t reads = counting->reads();
    EXPECT_EQ(reads, 1u + 3u);  // the lookup, then pages 0, 1 and 2
    const uint64_t hits = cache.hits(), misses = cache.misses();
    CountingMetrics m;
    EXPECT_EQ(search(*index, SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()), &m).size(), 10000u);
    EXPECT_EQ(counting->reads(), reads);
    EXPECT_EQ(m.parts, 0u);
    EXPECT_EQ(m.comparisons, 10000u);
    EXPECT_EQ(cache.hits() - hits, 3u);
    EXPECT_EQ(cache.misses() - misses, 0u);
  }
  {
    // Cold, one miss per page, and nothing else counted.
    auto cache = VimraCache::with_capacity(64 << 20);
    auto index = BTreeIndex::load(counting, nullptr, cache).value();
    const uint64_t hits = cache.hits(), misses = cache.misses();
    EXPECT_EQ(search(*index, SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded())).size(), 10000u);
    EXPECT_EQ(cache.hits() - hits, 0u);
    EXPECT_EQ(cache.misses() - misses, 3u);
  }
  {
    // Two searches of an uncached page read it once.
    auto index = BTreeIndex::load(counting, nullptr, VimraCache::with_capacity(64 << 20)).value();
    const size_t before = counting->reads();
    CountingMetrics m1, m2;
    std::thread other([&] { search(*index, SargableQuery::equals(i64(5000)), &m2); });
    EXPECT_EQ(search(*index, SargableQuery::equals(i64(5000)), &m1), (std::set<uint64_t>{5000}));
    other.join();
    EXPECT_EQ(counting->reads(), before + 1);
    EXPECT_EQ(m1.parts + m2.parts, 1u);
  }
  {
    // Without a cache every search loads its pages; several pages at once go through the
    // window and count one part each.
    auto index = BTreeIndex::load(counting, nullptr, VimraCache::no_cache()).value();
    CountingMetrics m;
    EXPECT_EQ(search(*index, SargableQuery::range(RangeBound::included(i64(4000)), RangeBound::included(i64(8200))), &m).size(),
              4201u);
    EXPECT_EQ(m.parts, 3u);
  }
  {
    // A page load counts before it reads, also when the search then fails (how many of
    // the window's loads start before the first failure ends it depends on timing).
    auto gone = memory_store("gone");
    build(gone, values);
    ASSERT_TRUE(gone->delete_index_file(kBTreePageDataFile));
    auto index = BTreeIndex::load(gone, nullptr, VimraCache::no_cache()).value();
    CountingMetrics m;
    EXPECT_FALSE(index->search(SargableQuery::range(RangeBound::included(i64(4000)), RangeBound::included(i64(8200))), m));
    EXPECT_GE(m.parts, 1u);
    EXPECT_LE(m.parts, 3u);
    // A one-page search of the uncached page is searched in place: it fails with the
    // open's error, once, and counts the one load.
    CountingMetrics one;
    auto failed = index->search(SargableQuery::equals(i64(5000)), one);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().to_string().find("page_data.vimra not found"), std::string::npos)
        << failed.error().to_string();
    EXPECT_EQ(one.parts, 1u);
    EXPECT_EQ(one.comparisons, 0u);
  }
  // Prewarm without the page file fails with the open error.
  auto bare = memory_store();
  build(bare, {1});
  ASSERT_TRUE(bare->delete_index_file(kBTreePageDataFile));
  auto index = BTreeIndex::load(bare, nullptr, VimraCache::with_capacity(1 << 20)).value();
  EXPECT_FALSE(index->prewarm());
}

// What a cache is charged for: the page lookup and the store, each once per measurement
// however many indices share them, by reserved room; never the cache or what it holds.
TEST(BTreeIndex, FootprintCountsItsLookupAndStoreOncePerPass) {
  std::vector<std::optional<int64_t>> values;
  for (int64_t i = 0; i < 10000; ++i) values.push_back(i);
  auto store = memory_store();
  auto a = build(store, values);
  auto b = BTreeIndex::load(store, nullptr, VimraCache::with_capacity(64 << 20)).value();

  DeepSizeContext lookups_only;
  const size_t lookup_part = sizeof(BTreeLookup) + a->page_lookup().deep_size_of_children(lookups_only);
  DeepSizeContext stores_only;
  const size_t store_part = sizeof(VimraIndexStore) + store->deep_size_of_children(stores_only);
  EXPECT_GT(lookup_part, sizeof(BTreeLookup));

  DeepSizeContext pass;
  EXPECT_EQ(a->deep_size_of_children(pass), lookup_part + store_part);
  // The second index shares the store, not the lookup.
  EXPECT_EQ(b->deep_size_of_children(pass), lookup_part);
  EXPECT_EQ(a->deep_size_of_children(pass), 0u);
  DeepSizeContext holds_lookup;
  holds_lookup.first_visit(&a->page_lookup());
  EXPECT_EQ(a->deep_size_of_children(holds_lookup), store_part);

  const size_t before = a->deep_size_of();
  EXPECT_EQ(before, sizeof(BTreeIndex) + lookup_part + store_part);
  ASSERT_TRUE(a->prewarm());  // fills the index cache with pages
  EXPECT_EQ(a->deep_size_of(), before);
  auto remapped = BTreeIndex::load(store, two_compactions(), VimraCache::no_cache()).value();
  EXPECT_EQ(remapped->deep_size_of(), before);

  // Room reserved for null pages is charged, used or not.
  std::vector<uint32_t> null_pages;
  null_pages.reserve(10);
  null_pages.push_back(3);
  DeepSizeContext empty_pass;
  EXPECT_EQ(BTreeLookup(BTreeLookup::Tree{}, std::move(null_pages)).deep_size_of_children(empty_pass), 40u);
}

TEST(BTreeIndex, PageStreamAndIncludedFragments) {
  std::vector<std::optional<int64_t>> values;
  std::vector<uint64_t> ids;
  for (int64_t i = 0; i < 10000; ++i) {
    values.push_back(i % 97);
    ids.push_back((uint64_t(i % 3) << 32) | uint64_t(i));
  }
  auto store = memory_store();
  ASSERT_TRUE(train_btree_index(BatchSource(value_batch(arrow::Int64Array::from_optional(values), ids)),
                                FlatIndexMetadata(arrow::int64()), *store, kBTreePageSize));
  auto index = BTreeIndex::load(store, nullptr, VimraCache::no_cache()).value();
  EXPECT_EQ(index->calculate_included_frags().value().to_vector(), (std::vector<uint32_t>{0, 1, 2}));
  auto stream = index->page_data_stream();
  std::vector<int64_t> rows;
  for (;;) {
    auto b = stream->next().value();
    if (!b) break;
    rows.push_back(b->num_rows());
    EXPECT_EQ(b->schema()->field(0)->name(), "values");
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{4096, 4096, 1808}));
}

TEST(BTreeSearch, PagesReadThroughTheFragmentReuseIndex) {
  auto store = memory_store();
  const std::vector<uint64_t> ids = {row_address(5, 3), row_address(0, 2), row_address(0, 0), row_address(0, 1)};
  ASSERT_TRUE(train_btree_index(BatchSource(value_batch(arrow::Int64Array::from_vector({1, 1, 2, 2}), ids)),
                                FlatIndexMetadata(arrow::int64()), *store, kBTreePageSize));
  auto index = BTreeIndex::load(store, two_compactions(), VimraCache::no_cache()).value();
  EXPECT_EQ(search(*index, SargableQuery::equals(i64(1))), (std::set<uint64_t>{row_address(5, 3), row_address(2, 0)}));
  EXPECT_TRUE(search(*index, SargableQuery::equals(i64(2))).empty());
}

TEST(BTreeUpdate, MergesStoredAndNewRowsInOrder) {
  auto store = memory_store();
  auto index = build(store, {1, 3, 5, 7}, 2);  // pages [1, 3] and [5, 7]
  auto fresh = value_batch(arrow::Int64Array::from_vector({6, 2}), {16, 12});
  // The new rows are read when the chunks are first pulled, not when they are asked for.
  auto pulls = std::make_shared<int>(0);
  auto counted = sql::stream_adapter(
      fresh.schema(), rt::stream_from_fn<arrow::RecordBatch, sql::SqlError>(
                          [pulls, fresh, given = false]() mutable -> sql::BatchResult {
                            ++*pulls;
                            if (std::exchange(given, true)) return std::optional<arrow::RecordBatch>();
                            return std::optional<arrow::RecordBatch>(fresh);
                          }));
  auto chunks = std::move(*index->update_source(std::move(counted))).scan_ordered_chunks(4).value();
  EXPECT_EQ(*pulls, 0);
  std::vector<std::vector<int64_t>> got;
  std::vector<std::vector<uint64_t>> ids;
  for (;;) {
    auto b = chunks->next().value();
    if (!b) break;
    const auto& v = arrow::as<arrow::Int64Array>(*b->column(0));
    got.emplace_back(v.values().begin(), v.values().end());
    ids.push_back(u64_values(*b->column(1)));
  }
  EXPECT_EQ(got, (std::vector<std::vector<int64_t>>{{1, 2, 3, 5}, {6, 7}}));
  EXPECT_EQ(ids, (std::vector<std::vector<uint64_t>>{{0, 12, 1, 2}, {16, 3}}));

  // The updated index has 4096-row pages whatever the old page size, nulls first.
  auto dest = memory_store("dest");
  auto with_null = value_batch(arrow::Int64Array::from_optional({std::nullopt, 4}), {20, 21});
  ASSERT_TRUE(index->update(sql::memory_stream(with_null.schema(), {with_null}), *dest));
  auto updated = BTreeIndex::load(dest, nullptr, VimraCache::no_cache()).value();
  EXPECT_EQ(updated->batch_size(), 4096u);
  EXPECT_EQ(search(*updated, SargableQuery::is_null()), (std::set<uint64_t>{20}));
  EXPECT_EQ(search(*updated, SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded())),
            (std::set<uint64_t>{0, 1, 2, 3, 21}));
}

// A row updated in place keeps its (stable) id: the new value replaces the old one instead
// of the row answering under both.
TEST(BTreeUpdate, AnIncomingRowIdLeavesItsStoredValue) {
  auto store = memory_store();
  auto index = build(store, {10, 20, 30});  // ids 0, 1, 2
  auto changed = value_batch(arrow::Int64Array::from_vector({25}), {1});
  auto dest = memory_store("dest");
  ASSERT_TRUE(index->update(sql::memory_stream(changed.schema(), {changed}), *dest));
  auto updated = BTreeIndex::load(dest, nullptr, VimraCache::no_cache()).value();
  EXPECT_TRUE(search(*updated, SargableQuery::equals(i64(20))).empty());
  EXPECT_EQ(search(*updated, SargableQuery::equals(i64(25))), (std::set<uint64_t>{1}));
  EXPECT_EQ(search(*updated, SargableQuery::equals(i64(30))), (std::set<uint64_t>{2}));
}

// A remap that drops rows re-pages the index: every page is where the lookup finds it and
// the answers are those of the remapped rows.
TEST(BTreeRemap, DroppedRowsKeepEveryPageAddressable) {
  std::vector<std::optional<int64_t>> values;
  for (int64_t i = 0; i < 10000; ++i) values.push_back(i);
  auto store = memory_store();
  auto index = build(store, values);
  RowIdMap mapping;
  for (uint64_t i = 0; i < 3000; ++i) mapping[i] = std::nullopt;     // deleted
  for (uint64_t i = 3000; i < 10000; ++i) mapping[i] = (7ull << 32) | (i - 3000);  // moved
  auto dest = memory_store("dest");
  ASSERT_TRUE(index->remap(mapping, *dest));
  EXPECT_EQ(page_rows(*dest), (std::vector<int64_t>{4096, 2904}));
  auto remapped = BTreeIndex::load(dest, nullptr, VimraCache::no_cache()).value();
  for (int64_t v : {0, 2999, 3000, 7095, 7096, 9999}) {
    std::set<uint64_t> want;
    if (v >= 3000) want.insert((7ull << 32) | uint64_t(v - 3000));
    EXPECT_EQ(search(*remapped, SargableQuery::equals(i64(v))), want) << v;
  }
  // A mapping that only relabels rows gives the same pages and the same lookup.
  RowIdMap relabel;
  for (uint64_t i = 0; i < 10000; ++i) relabel[i] = i + 1;
  auto same = memory_store("same");
  ASSERT_TRUE(index->remap(relabel, *same));
  EXPECT_EQ(page_rows(*same), page_rows(*store));
  auto a = store->open_index_file(kBTreePageLookupFile).value(), b = same->open_index_file(kBTreePageLookupFile).value();
  EXPECT_TRUE(a->read_range(0, a->num_rows(), std::nullopt).value().equals(b->read_range(0, b->num_rows(), std::nullopt).value()));
  EXPECT_EQ(a->schema().metadata, b->schema().metadata);
  // An index of another page size keeps its size through a remap.
  auto small = memory_store("small");
  auto two = build(small, {1, 3, 5, 7, 9}, 2);
  RowIdMap moved;
  for (uint64_t i = 0; i < 5; ++i) moved[i] = i + 100;
  auto relabelled = memory_store("relabelled");
  ASSERT_TRUE(two->remap(moved, *relabelled));
  EXPECT_EQ(page_rows(*relabelled), (std::vector<int64_t>{2, 2, 1}));
  EXPECT_EQ(BTreeIndex::load(relabelled, nullptr, VimraCache::no_cache()).value()->batch_size(), 2u);
}


// A store whose page file fails to open or to read, as its reader returns `error`.
class FailingPageStore final : public ForwardingStore {
 public:
  enum class Fails { Open, Read };
  FailingPageStore(IndexStoreRef inner, Fails fails, VimraError error)
      : ForwardingStore(std::move(inner)), fails_(fails), error_(std::move(error)) {}
  Result<std::shared_ptr<IndexReader>> open_index_file(std::string_view name) const override {
    if (name != kBTreePageDataFile) return inner_->open_index_file(name);
    if (fails_ == Fails::Open) return std::unexpected(error_);
    VIMRA_ASSIGN_OR_RETURN(auto r, inner_->open_index_file(name));
    return std::make_shared<Reader>(std::move(r), error_);
  }

 private:
  struct Reader final : IndexReader {
    Reader(std::shared_ptr<IndexReader> r, VimraError error) : inner(std::move(r)), error(std::move(error)) {}
    Result<arrow::RecordBatch> read_record_batch(uint64_t batch, uint64_t batch_size) const override {
      if (batch == 1) return std::unexpected(error);
      return inner->read_record_batch(batch, batch_size);
    }
    Result<arrow::RecordBatch> read_range(uint64_t start, uint64_t end,
                                          const std::optional<std::vector<std::string>>& columns) const override {
      return inner->read_range(start, end, columns);
    }
    Result<uint32_t> num_batches(uint64_t batch_size) const override { return inner->num_batches(batch_size); }
    uint64_t num_rows() const override { return inner->num_rows(); }
    const Schema& schema() const override { return inner->schema(); }
    std::shared_ptr<IndexReader> inner;
    VimraError error;
  };
  Fails fails_;
  VimraError error_;
};

// Pages as the flat sub-index makes them, whose remap fails with `error`.
class FailingRemapPages final : public BTreeSubIndex {
 public:
  explicit FailingRemapPages(VimraError error) : error_(std::move(error)) {}
  std::string debug_string() const override { return flat_.debug_string(); }
  size_t deep_size_of_children(DeepSizeContext& ctx) const override { return flat_.deep_size_of_children(ctx); }
  const arrow::SchemaRef& page_schema() const override { return flat_.page_schema(); }
  Result<arrow::RecordBatch> train_page(const arrow::RecordBatch& chunk) const override { return flat_.train_page(chunk); }
  Result<ScalarIndexRef> load_subindex(arrow::RecordBatch page) const override { return flat_.load_subindex(page); }
  Result<arrow::RecordBatch> page_rows(arrow::RecordBatch page) const override { return page; }
  Result<arrow::RecordBatch> remap_page(const arrow::RecordBatch&, const RowIdMap&) const override {
    return std::unexpected(error_);
  }

 private:
  FlatIndexMetadata flat_{arrow::int64()};
  VimraError error_;
};

// A remap fails with the store's error, or remap_page's, as it was raised: not rewrapped as
// an execution error of the SQL engine.
TEST(BTreeRemap, ErrorsComeBackAsRaised) {
  auto store = memory_store();
  auto index = build(store, {1, 2, 3, 4, 5, 6}, 2);
  RowIdMap mapping;
  mapping[0] = 10;
  const VimraError store_error = VimraError::io_from_message("page store unreachable");
  const VimraError corrupt = VimraError::corrupt_file("idx/page_data.vimra", "bad page");
  struct Case {
    const char* what;
    std::shared_ptr<const BTreeIndex> index;
    VimraError want;
  };
  auto over = [&](IndexStoreRef s, std::shared_ptr<const BTreeSubIndex> sub) {
    return std::make_shared<const BTreeIndex>(index->page_lookup(), VimraCache::no_cache(), std::move(s),
                                              std::move(sub), index->batch_size(), nullptr, index->value_type());
  };
  auto flat = std::make_shared<const FlatIndexMetadata>(arrow::int64());
  const std::vector<Case> cases = {
      {"open", over(std::make_shared<FailingPageStore>(store, FailingPageStore::Fails::Open, store_error), flat),
       store_error},
      {"read", over(std::make_shared<FailingPageStore>(store, FailingPageStore::Fails::Read, corrupt), flat), corrupt},
      {"remap_page", over(store, std::make_shared<const FailingRemapPages>(corrupt)), corrupt},
  };
  for (const Case& c : cases) {
    auto dest = memory_store("dest");
    auto remapped = c.index->remap(mapping, *dest);
    ASSERT_FALSE(remapped) << c.what;
    EXPECT_EQ(remapped.error().kind(), c.want.kind()) << c.what << ": " << remapped.error().to_string();
    EXPECT_EQ(remapped.error().to_string(), c.want.to_string()) << c.what;
    EXPECT_FALSE(dest->open_index_file(kBTreePageLookupFile)) << c.what;
  }
}

}  // namespace
}  // namespace vimra::index

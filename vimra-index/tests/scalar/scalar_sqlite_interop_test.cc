// The scalar indices against SQLite, the independent peer: one seeded table of 50,000 rows
// in both, and one table of queries answered by the btree, bitmap and flat indices (and the
// label-list index for the lists) with exactly the rows SQLite selects. Floats, which SQLite
// stores without NaN, are checked against the row filter's comparison kernels instead; the
// n-gram index's candidates, rechecked, against SQLite's instr().

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/boolean.h"
#include "platform/arrow/compute/cmp.h"
#include "platform/arrow/compute/filter.h"
#include "vimra-index/scalar/bitmap/bitmap_index.h"
#include "vimra-index/scalar/btree/btree_index.h"
#include "vimra-index/scalar/label_list/label_list_index.h"
#include "vimra-index/scalar/ngram/ngram_index.h"
#include "vimra-index/tests/scalar/scalar_test_support.h"
#include "vimra-index/tests/scalar/sqlite_peer.h"

namespace vimra::index {
namespace {

using namespace testing;
using sql::ScalarValue;
using nlohmann::json;

// A fixed seed fills one Table, which the fixture builds once and the tests share. The same values
// take two paths: into the indices through memory stores, and as JSON rows into SQLite. Each index
// query is paired with a SQL condition meant to select the same rows, and the two answers are
// compared as sets of row ids, so order plays no part. Two tests differ: the float test takes its
// expected rows from comparison kernels, and the n-gram test first narrows the index's candidates
// by searching the texts.
constexpr size_t kRows = 50000;

struct Table {
  std::vector<uint64_t> ids;  // row addresses over three fragments
  std::vector<std::optional<int64_t>> i;
  std::vector<std::optional<std::string>> s;
  std::vector<std::optional<int32_t>> d;
  std::vector<std::optional<int64_t>> ts;
  std::vector<std::optional<std::vector<std::string>>> tags;
  std::vector<std::optional<double>> f;
};

const std::vector<std::string> kWords = {"", "a", "B", "Z", "ab", "abc", "apple", "apricot", "banana", "café", "cafe",
                                         "zebra", "Ärger", "日本", "naïve", "x-ray", "0042"};
const std::vector<std::string> kTags = {"red", "green", "blue", "big", "small", "ünï"};

Table make_table() {
  std::mt19937_64 rng(42);
  Table t;
  // True means the row gets a value: maybe(3) draws 0 to 99 and leaves about 3 rows in 100 null.
  // Every call advances the shared generator, so adding, dropping or reordering a draw changes all
  // the values drawn after it.
  auto maybe = [&](int percent_null) { return static_cast<int>(rng() % 100) >= percent_null; };
  const double specials[] = {0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 1.5, -2.25};
  for (size_t r = 0; r < kRows; ++r) {
    // Fragments 1 and 2 hold 20,000 rows each and fragment 3 the last 10,000; row 45,000, for
    // example, is offset 5,000 of fragment 3.
    t.ids.push_back(row_address(static_cast<uint32_t>(r / 20000 + 1), static_cast<uint32_t>(r % 20000)));
    // A value held by 8,000 rows runs across two page boundaries; the others repeat too.
    std::optional<int64_t> i;
    // Every sixth row holds 500 unless it is null, which gives roughly 8,100 rows. The others
    // spread over -1000 to 999, about 20 rows to a value, so one column has both a long run and
    // short ones.
    if (maybe(3)) i = r % 6 == 0 ? int64_t{500} : static_cast<int64_t>(rng() % 2000) - 1000;
    t.i.push_back(i);
    t.s.push_back(maybe(5) ? std::optional<std::string>(kWords[rng() % kWords.size()]) : std::nullopt);
    // Dates span -5000 to 24999, and the timestamps below run from -50,000,000,000 up to just
    // under 50,000,000,000. The probes' outer values must stay outside these ranges.
    t.d.push_back(maybe(4) ? std::optional<int32_t>(static_cast<int32_t>(rng() % 30000) - 5000) : std::nullopt);
    t.ts.push_back(maybe(4) ? std::optional<int64_t>(static_cast<int64_t>(rng() % 100000000000ULL) - 50000000000LL) : std::nullopt);
    if (maybe(5)) {
      std::vector<std::string> tags;
      // Zero to three tags, drawn with repeats, so a row may hold the same tag twice. An empty
      // list is a value here and distinct from the null list pushed in the other branch.
      for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k) tags.push_back(kTags[rng() % kTags.size()]);
      t.tags.push_back(tags);
    } else {
      t.tags.push_back(std::nullopt);
    }
    t.f.push_back(maybe(5) ? std::optional<double>(specials[rng() % 7]) : std::nullopt);
  }
  return t;
}

json sqlite_tables(const Table& t) {
  json rows = json::array(), labels = json::array();
  for (size_t r = 0; r < kRows; ++r) {
    auto v = [](const auto& o) { return o ? json(*o) : json(nullptr); };
    // The cells must follow the column order declared for table t below. Floats are left out, and
    // the tags go to a table of their own.
    rows.push_back({t.ids[r], v(t.i[r]), v(t.s[r]), v(t.d[r]), v(t.ts[r])});
    if (t.tags[r]) {
      // One label row per tag, repeats included. Null and empty lists both leave no row here, so
      // neither can match a label query.
      for (const auto& tag : *t.tags[r]) labels.push_back({t.ids[r], tag});
    }
  }
  return {{"t", {{"columns", "rowid integer primary key, i integer, s text, d integer, ts integer"}, {"rows", rows}}},
          {"labels", {{"columns", "row integer, tag text"}, {"rows", labels}}}};
}

template <typename A, typename V>
arrow::ArrayRef column_of(const std::vector<std::optional<V>>& values, arrow::DataTypeRef type) {
  return A::from_optional(values, std::move(type));
}

arrow::ArrayRef strings(const std::vector<std::optional<std::string>>& values) {
  // The views borrow the strings in `values` without copying them, and an absent string stays
  // absent, so null and "" remain different.
  std::vector<std::optional<std::string_view>> v(values.begin(), values.end());
  return arrow::StringArray::from_optional(v);
}

// The three range-style indices over one column.
struct Indices {
  std::shared_ptr<const BTreeIndex> btree;
  std::shared_ptr<const BitmapIndex> bitmap;
  std::shared_ptr<const FlatScalarIndex> flat;
};

// Gives the same batch to all three kinds, so a difference between their answers cannot come from
// the input. The btree and the bitmap are trained into separate stores and loaded back, the btree
// with a 256 MiB cache and the bitmap with none; the flat index keeps its trained page directly.
Indices build(const arrow::ArrayRef& values, const std::vector<uint64_t>& ids) {
  auto batch = value_batch(values, ids);
  Indices out;
  auto bt = memory_store("btree");
  EXPECT_TRUE(train_btree_index(BatchSource(batch), FlatIndexMetadata(values->data_type()), *bt, kBTreePageSize));
  out.btree = BTreeIndex::load(bt, nullptr, VimraCache::with_capacity(256 << 20)).value();
  auto bm = memory_store("bitmap");
  EXPECT_TRUE(train_bitmap_index(BatchSource(batch), *bm));
  out.bitmap = BitmapIndex::load(bm, nullptr, VimraCache::no_cache()).value();
  out.flat = std::make_shared<const FlatScalarIndex>(FlatIndexMetadata(values->data_type()).train_page(batch).value());
  return out;
}

struct Probe {
  std::string name;
  SargableQuery query;
  std::string where;  // over the column; the null rows of an IN list with a null come with it
};

// The query table for one column, from its own values: present, absent, below the least,
// above the greatest, every kind of bound (inverted and equal-excluded ones included), a list
// with repeats and a null, and the null test.
template <typename V>
std::vector<Probe> probes(const std::string& col, const std::vector<V>& present, V absent, V below, V above,
                          std::function<ScalarValue(std::optional<V>)> scalar, std::function<std::string(V)> literal) {
  auto inc = [&](V v) { return RangeBound::included(scalar(v)); };
  auto exc = [&](V v) { return RangeBound::excluded(scalar(v)); };
  auto L = literal;
  // `present` needs at least two values in ascending order. Swapped, they would turn the plain
  // two-sided ranges into inverted ones that select nothing.
  const V a = present[0], b = present[1];  // a < b
  // Each entry states one condition twice, for the index and for SQLite. Nulls need care, since in
  // SQL neither "= null" nor a null inside an IN list matches a null row, while the index queries
  // are expected to return those rows. Both therefore spell out "is null" on the SQL side. The
  // inverted range, such as 500 to -3, must give an empty answer and not an error.
  std::vector<Probe> p = {
      {"equals a present value", SargableQuery::equals(scalar(a)), col + " = " + L(a)},
      {"equals an absent value", SargableQuery::equals(scalar(absent)), col + " = " + L(absent)},
      {"equals below the least", SargableQuery::equals(scalar(below)), col + " = " + L(below)},
      {"equals above the greatest", SargableQuery::equals(scalar(above)), col + " = " + L(above)},
      {"[a, b]", SargableQuery::range(inc(a), inc(b)), col + " >= " + L(a) + " and " + col + " <= " + L(b)},
      {"[a, b)", SargableQuery::range(inc(a), exc(b)), col + " >= " + L(a) + " and " + col + " < " + L(b)},
      {"(a, b]", SargableQuery::range(exc(a), inc(b)), col + " > " + L(a) + " and " + col + " <= " + L(b)},
      {"(a, b)", SargableQuery::range(exc(a), exc(b)), col + " > " + L(a) + " and " + col + " < " + L(b)},
      {"[a, ...", SargableQuery::range(inc(a), RangeBound::unbounded()), col + " >= " + L(a)},
      {"(a, ...", SargableQuery::range(exc(a), RangeBound::unbounded()), col + " > " + L(a)},
      {"..., b]", SargableQuery::range(RangeBound::unbounded(), inc(b)), col + " <= " + L(b)},
      {"..., b)", SargableQuery::range(RangeBound::unbounded(), exc(b)), col + " < " + L(b)},
      {"everything", SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()), col + " is not null"},
      {"inverted", SargableQuery::range(inc(b), inc(a)), col + " >= " + L(b) + " and " + col + " <= " + L(a)},
      {"equal ends, excluded", SargableQuery::range(exc(a), exc(a)), col + " > " + L(a) + " and " + col + " < " + L(a)},
      {"equal ends, included", SargableQuery::range(inc(a), inc(a)), col + " >= " + L(a) + " and " + col + " <= " + L(a)},
      {"below everything", SargableQuery::range(RangeBound::unbounded(), exc(below)), col + " < " + L(below)},
      {"above everything", SargableQuery::range(exc(above), RangeBound::unbounded()), col + " > " + L(above)},
      {"in, with repeats", SargableQuery::is_in({scalar(a), scalar(b), scalar(a), scalar(absent)}),
       col + " in (" + L(a) + "," + L(b) + "," + L(a) + "," + L(absent) + ")"},
      {"in, with a null", SargableQuery::is_in({scalar(b), scalar(std::nullopt)}), col + " in (" + L(b) + ") or " + col + " is null"},
      {"is null", SargableQuery::is_null(), col + " is null"},
      {"equals null", SargableQuery::equals(scalar(std::nullopt)), col + " is null"},
  };
  return p;
}

// Runs one query and returns its row ids, insisting on an Exact result: an index that returned
// mere candidates would fail here even if the rows happened to agree. The error text is read only
// when the check fails, as gtest evaluates the streamed message only then.
std::set<uint64_t> answer(const ScalarIndex& index, const AnyQuery& q) {
  NoOpMetricsCollector m;
  auto r = index.search(q, m);
  EXPECT_TRUE(r) << q.debug_string() << ": " << r.error().to_string();
  // EXPECT_TRUE does not leave the function, so this return keeps the lines below from reading a
  // result that is not there.
  if (!r) return {};
  EXPECT_EQ(r->kind, ResultKind::Exact) << q.debug_string();
  return ids_of(r->rows);
}

class ScalarIndicesAgainstSQLite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The table comes first because the JSON is derived from it. Both are built once for the
    // suite, and since the tests share them, a test must not change them.
    table_ = new Table(make_table());
    tables_ = new json(sqlite_tables(*table_));
  }
  static void TearDownTestSuite() {
    delete table_;
    delete tables_;
  }

  // Queries, answers and probes are matched by position: want[k] belongs to p[k]. The size check
  // must therefore pass before anything is indexed.
  void check(const std::string& col, const arrow::ArrayRef& values, const std::vector<Probe>& p) {
    const Indices idx = build(values, table_->ids);
    std::vector<std::string> queries;
    for (const auto& probe : p) queries.push_back("select rowid from t where " + probe.where);
    const auto want = sqlite_answers(*tables_, queries);
    ASSERT_EQ(want.size(), p.size());
    // The probes are no empty formality: most of them select rows, some many.
    size_t selecting = 0, largest = 0;
    for (const auto& w : want) {
      selecting += w.empty() ? 0 : 1;
      largest = std::max(largest, w.size());
    }
    // With 22 probes at least 11 must select rows. A column whose equality probes all miss can
    // still pass: eight ranges around a and b, the full range and the three probes that take in
    // nulls make 12.
    EXPECT_GE(selecting, p.size() / 2) << col;
    // The unbounded range meets this, as it returns every non-null row, about 95 percent or more
    // of the table.
    EXPECT_GT(largest, kRows / 2) << col;
    for (size_t k = 0; k < p.size(); ++k) {
      const std::set<uint64_t> expected(want[k].begin(), want[k].end());
      EXPECT_EQ(answer(*idx.btree, p[k].query), expected) << col << " btree: " << p[k].name;
      EXPECT_EQ(answer(*idx.bitmap, p[k].query), expected) << col << " bitmap: " << p[k].name;
      EXPECT_EQ(answer(*idx.flat, p[k].query), expected) << col << " flat: " << p[k].name;
    }
  }

  static Table* table_;
  static json* tables_;
};

Table* ScalarIndicesAgainstSQLite::table_ = nullptr;
json* ScalarIndicesAgainstSQLite::tables_ = nullptr;

TEST_F(ScalarIndicesAgainstSQLite, Int64WithRunsAcrossPages) {
  auto scalar = [](std::optional<int64_t> v) { return ScalarValue::int64(v); };
  auto lit = [](int64_t v) { return std::to_string(v); };
  // The bound 500 is the value with the long run, so mixing up "<" and "<=" would shift the answer
  // by thousands of rows. The absent value 5000 also lies above the greatest, 999.
  check("i", arrow::Int64Array::from_optional(table_->i),
        probes<int64_t>("i", {-3, 500}, 5000, -2000, 2000, scalar, lit));
}

TEST_F(ScalarIndicesAgainstSQLite, Utf8InByteOrder) {
  auto scalar = [](std::optional<std::string> v) {
    return v ? ScalarValue::utf8(*v) : ScalarValue::utf8(std::nullopt);
  };
  // The text is quoted without escaping, so a probe string must not contain a single quote.
  auto lit = [](std::string v) { return "'" + v + "'"; };
  // "" and "zzzz" are not strict outer limits here. The empty string is one of the words, so
  // equality with it selects rows. "Ärger" and "日本" start with bytes above "z", so the probe above
  // "zzzz" selects them. This agrees with SQLite, whose default collation also compares bytes.
  check("s", strings(table_->s), probes<std::string>("s", {"apple", "café"}, "apples", "", "zzzz", scalar, lit));
}

TEST_F(ScalarIndicesAgainstSQLite, Date32AndTimestamp) {
  // Dates and timestamps are plain integers on the SQLite side, so the literals are bare numbers,
  // while the index side needs scalars of the column's own type and unit.
  auto date = [](std::optional<int32_t> v) { return ScalarValue::date32(v); };
  auto lit32 = [](int32_t v) { return std::to_string(v); };
  check("d", arrow::Date32Array::from_optional(table_->d, arrow::date32()),
        probes<int32_t>("d", {-100, 7000}, 30000, -6000, 26000, date, lit32));
  auto ts = [](std::optional<int64_t> v) { return ScalarValue::timestamp(v, arrow::TimeUnit::Microsecond); };
  auto lit64 = [](int64_t v) { return std::to_string(v); };
  check("ts", arrow::TimestampMicrosecondArray::from_optional(table_->ts, arrow::timestamp(arrow::TimeUnit::Microsecond)),
        probes<int64_t>("ts", {-1000000000, 123456789}, 7, -60000000000LL, 60000000000LL, ts, lit64));
}

TEST_F(ScalarIndicesAgainstSQLite, LabelLists) {
  arrow::ListBuilder<arrow::StringBuilder> lists{arrow::StringBuilder()};
  for (const auto& row : table_->tags) {
    if (row) {
      for (const auto& t : *row) lists.values().append_value(t);
    }
    // Closes the row over the items just appended. A row without tags becomes an empty list when
    // has_value() is true and a null list when it is false.
    lists.append(row.has_value());
  }
  auto store = memory_store();
  auto source = std::make_unique<BatchSource>(value_batch(lists.finish(), table_->ids, "tags"));
  ASSERT_TRUE(train_bitmap_index(ListItemSource(std::move(source)), *store));
  auto index = LabelListIndex::load(store, nullptr, VimraCache::no_cache()).value();
  struct Case {
    LabelListQuery q;
    std::string where;
  };
  auto s = [](std::string_view v) { return ScalarValue::utf8(v); };
  // A row tagged both red and blue has two matching label rows; distinct reduces them to one.
  auto any = [](std::string in) { return "select distinct row from labels where tag in (" + in + ")"; };
  // `n` is the number of different labels asked for, not the length of the query's list. A row
  // with red, red and blue has three matching label rows but two distinct tags, so it passes for n
  // = 2. Asking for big twice needs n = 1, as no row could reach 2.
  auto all = [](std::string in, int n) {
    return "select row from labels where tag in (" + in + ") group by row having count(distinct tag) = " + std::to_string(n);
  };
  const std::vector<Case> cases = {
      {LabelListQuery::has_any_label({s("red"), s("blue")}), any("'red','blue'")},
      {LabelListQuery::has_all_labels({s("red"), s("blue")}), all("'red','blue'", 2)},
      {LabelListQuery::has_all_labels({s("big"), s("big")}), all("'big'", 1)},
      {LabelListQuery::has_any_label({s("ünï"), s("none")}), any("'ünï','none'")},
      {LabelListQuery::has_all_labels({s("red"), s("none")}), all("'red','none'", 2)},
  };
  std::vector<std::string> queries;
  for (const auto& c : cases) queries.push_back(c.where);
  const auto want = sqlite_answers(*tables_, queries);
  for (size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(answer(*index, cases[k].q), std::set<uint64_t>(want[k].begin(), want[k].end())) << cases[k].q.debug_string();
  }
}

// SQLite keeps no NaN; the row filter's kernels are the reference for floats, and index and
// rows agree on -0.0, +0.0, NaN and the infinities.
TEST_F(ScalarIndicesAgainstSQLite, FloatsAgreeWithTheRowFilter) {
  auto values = arrow::Float64Array::from_optional(table_->f);
  const Indices idx = build(values, table_->ids);
  auto ids = arrow::UInt64Array::from_vector(table_->ids);
  // Turns a kernel's mask over the value column into row ids by filtering the id column, which has
  // the same row order.
  auto rows_where = [&](std::shared_ptr<const arrow::BooleanArray> mask) {
    auto kept = arrow::compute::filter(*ids, *mask).value();
    auto v = u64_values(*kept);
    return std::set<uint64_t>(v.begin(), v.end());
  };
  auto scalar = [](double v) { return arrow::compute::scalar(ScalarValue::float64(v).array()); };
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    SargableQuery q;
    std::set<uint64_t> want;
  };
  // The expected sets come from the kernels, so the test fixes no rule of its own for whether -0.0
  // equals +0.0; the indices must simply decide as the kernels do. The last range has two bounds
  // and therefore joins two masks.
  const std::vector<Case> cases = {
      {SargableQuery::equals(ScalarValue::float64(0.0)), rows_where(arrow::compute::eq(values, scalar(0.0)).value())},
      {SargableQuery::equals(ScalarValue::float64(-0.0)), rows_where(arrow::compute::eq(values, scalar(-0.0)).value())},
      {SargableQuery::equals(ScalarValue::float64(nan)), rows_where(arrow::compute::eq(values, scalar(nan)).value())},
      {SargableQuery::range(RangeBound::excluded(ScalarValue::float64(-0.0)), RangeBound::unbounded()),
       rows_where(arrow::compute::gt(values, scalar(-0.0)).value())},
      {SargableQuery::range(RangeBound::unbounded(), RangeBound::included(ScalarValue::float64(inf))),
       rows_where(arrow::compute::lt_eq(values, scalar(inf)).value())},
      {SargableQuery::range(RangeBound::included(ScalarValue::float64(-inf)), RangeBound::excluded(ScalarValue::float64(0.0))),
       rows_where(arrow::compute::and_(*arrow::compute::gt_eq(values, scalar(-inf)).value(),
                                       *arrow::compute::lt(values, scalar(0.0)).value())
                      .value())},
  };
  for (const auto& c : cases) {
    // Keeps a case from passing on two empty answers. For NaN it also requires the kernel to match
    // NaN with itself, which ordinary floating-point equality would not do.
    EXPECT_FALSE(c.want.empty()) << c.q.debug_string();
    EXPECT_EQ(answer(*idx.btree, c.q), c.want) << "btree " << c.q.debug_string();
    EXPECT_EQ(answer(*idx.bitmap, c.q), c.want) << "bitmap " << c.q.debug_string();
    EXPECT_EQ(answer(*idx.flat, c.q), c.want) << "flat " << c.q.debug_string();
  }
}

// The n-gram index's candidates hold every row whose text holds the query, and rechecked
// against the texts they are exactly SQLite's instr() rows.
TEST_F(ScalarIndicesAgainstSQLite, NGramCandidatesRecheckToInstr) {
  const auto& s = table_->s;
  auto store = memory_store();
  auto batch = value_batch(strings(s), table_->ids);
  ASSERT_TRUE(train_ngram_index(sql::memory_stream(batch.schema(), {batch}), *store,
                                IndexBuildSettings::from_texts({.ngram_num_partitions = "16"}, size_t{8})));
  auto index = NGramIndex::load(store, nullptr, VimraCache::with_capacity(64 << 20)).value();
  // The texts include a single character, pieces from the middle of words, multi-byte characters
  // and "xyz", which no word contains. "caf" must find both "cafe" and "café".
  const std::vector<std::string> texts = {"app", "apple", "café", "caf", "afé", "ban", "a", "xyz", "ray", "x-r", "日本", "rge", "Ärg"};
  std::vector<std::string> queries;
  // For a null text instr() yields null, so the comparison is not true and the row is left out,
  // just as the recheck below skips it.
  for (const auto& q : texts) queries.push_back("select rowid from t where instr(s, '" + q + "') > 0");
  const auto want = sqlite_answers(*tables_, queries);
  for (size_t k = 0; k < texts.size(); ++k) {
    NoOpMetricsCollector m;
    // Searched directly and not through answer(), which would reject any result that is not Exact.
    auto r = index->search(TextQuery::string_contains(texts[k]), m).value();
    std::set<uint64_t> candidates;
    // For this kind the returned rows are not used as a limit: every row of the table becomes a
    // candidate and the recheck alone decides.
    if (r.kind == ResultKind::AtLeast) {
      candidates.insert(table_->ids.begin(), table_->ids.end());
    } else {
      candidates = ids_of(r.rows);
    }
    std::set<uint64_t> rechecked;
    for (size_t row = 0; row < kRows; ++row) {
      // The null test has to come before the text is read. find() compares bytes, which agrees
      // with instr() on valid UTF-8, since a whole character cannot match in the middle of
      // another.
      if (candidates.count(table_->ids[row]) && s[row] && s[row]->find(texts[k]) != std::string::npos) {
        rechecked.insert(table_->ids[row]);
      }
    }
    const std::set<uint64_t> expected(want[k].begin(), want[k].end());
    // std::includes needs both ranges sorted, which std::set provides. This check reports rows the
    // index missed, while the next one compares the final rows with SQLite's.
    EXPECT_TRUE(std::includes(candidates.begin(), candidates.end(), expected.begin(), expected.end())) << texts[k];
    EXPECT_EQ(rechecked, expected) << texts[k];
  }
}

}  // namespace
}  // namespace vimra::index

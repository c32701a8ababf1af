/*
 * Tests index creation, listing, statistics and waiting in two layers. The rule tests call the
 * free functions directly, with SchemaTable standing in for a table, so column types and row
 * counts can be chosen without writing data. The later tests write real datasets in a TempDir,
 * open them as NativeTable and check what the index and statistics calls report after appends,
 * deletes and optimizing. Timed waits run on another thread while the test moves a manual clock,
 * so a timeout of several seconds passes quickly; the cancellation test uses the system clock
 * instead.
 */
#include "vimradb/table_indices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/unsupported_table.h"
#include "vimra-index/vector/build_params.h"
#include "vimradb/optimize.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using namespace testing_tables;
using namespace std::chrono_literals;
using K = VimraDBError::Kind;

// A table that only has a schema and a row count: the checks and derivations of a creation
// read nothing else, and Arrow types the engine does not write can be given here.
class SchemaTable final : public sorvi::testing::UnsupportedTable {
 public:
  SchemaTable(arrow::SchemaRef schema, uint64_t rows) : schema_(std::move(schema)), rows_(rows) {}
  const std::string& name() const override { return name_; }
  Result<arrow::SchemaRef> schema() override { return schema_; }
  Result<uint64_t> count_rows(std::optional<std::string>) override {
    // Lets a test prove that a path did not ask for the row count, which the returned value alone
    // could not show.
    ++counts;
    return rows_;
  }
  // The overrides from here to delete_where answer with an error, so a request that strayed into
  // reading or writing would fail the test that made it.
  Result<sql::ExecutionPlanRef> create_plan(const PlanRequest&, const QueryExecutionOptions&) override {
    return std::unexpected(VimraDBError::not_supported("create_plan"));
  }
  Result<ResultBatchStreamRef> query(const PlanRequest&, const QueryExecutionOptions&) override {
    return std::unexpected(VimraDBError::not_supported("query"));
  }
  Result<std::string> explain_plan(const PlanRequest&, bool) override {
    return std::unexpected(VimraDBError::not_supported("explain_plan"));
  }
  Result<uint64_t> add(std::unique_ptr<RecordBatchReader>, AddRequest) override {
    return std::unexpected(VimraDBError::not_supported("add"));
  }
  Result<uint64_t> delete_where(std::string_view) override { return std::unexpected(VimraDBError::not_supported("delete")); }
  int counts = 0;

 private:
  std::string name_ = "t";
  arrow::SchemaRef schema_;
  uint64_t rows_;
};

arrow::DataTypeRef fsl(arrow::DataTypeRef item, int32_t n) { return arrow::fixed_size_list(arrow::field("item", item), n); }
arrow::DataTypeRef list_of(arrow::DataTypeRef item) { return arrow::list(arrow::field("item", item)); }

// Holds accepted and refused types side by side: vector widths that divide by 16, by 8 only or by
// neither, lists of vectors at one and two levels, and both the normal and the large form of
// strings and lists. Cases refer to columns by name, so a new type needs only a new field here.
arrow::SchemaRef wide_schema() {
  return arrow::schema({
      arrow::field("vector", fsl(arrow::float32(), 768)),
      arrow::field("v24", fsl(arrow::float32(), 24)),
      arrow::field("v20", fsl(arrow::float16(), 20)),
      arrow::field("v32", fsl(arrow::float64(), 32)),
      arrow::field("v8", fsl(arrow::uint8(), 8)),
      arrow::field("ints", fsl(arrow::int32(), 4)),
      arrow::field("multi", list_of(fsl(arrow::float32(), 16))),
      arrow::field("multi2", list_of(list_of(fsl(arrow::float32(), 16)))),
      arrow::field("large_multi", arrow::large_list(arrow::field("item", fsl(arrow::float32(), 16)))),
      arrow::field("s", arrow::utf8()),
      arrow::field("ls", arrow::large_utf8()),
      arrow::field("b", arrow::boolean()),
      arrow::field("ts", arrow::timestamp(arrow::TimeUnit::Millisecond, "UTC")),
      arrow::field("bin", arrow::binary()),
      arrow::field("floats", list_of(arrow::float32())),
      arrow::field("labels", list_of(arrow::utf8())),
      arrow::field("words", arrow::large_list(arrow::field("item", arrow::large_utf8()))),
      arrow::field("i64", arrow::int64()),
  });
}

// The last member is the replace flag, set here so that a request does not fail over an index that
// already exists.
IndexBuilder request(std::string column, IndexKind::Variant kind) { return IndexBuilder{{std::move(column)}, {std::move(kind)}, true}; }

TEST(TableIndexRules, Derivations) {
  // The expected counts follow the width: a multiple of 16 is divided by 16 (768 gives 48, 32
  // gives 2), another multiple of 8 is divided by 8 (24 gives 3, 8 gives 1), and other widths give
  // 1, as 20 does.
  for (auto [dim, expected] : std::vector<std::pair<uint64_t, uint32_t>>{{24, 3}, {20, 1}, {32, 2}, {8, 1}, {768, 48}}) {
    EXPECT_EQ(sub_vectors_for_dimension(dim), expected) << dim;
  }
  EXPECT_EQ(square_root_partitions(10'000), 100u);
  // The root is rounded down, so 99 rows give 9, and the result is held at 1 or more, so an empty
  // table still gets a partition.
  EXPECT_EQ(square_root_partitions(0), 1u);
  EXPECT_EQ(square_root_partitions(1), 1u);
  EXPECT_EQ(square_root_partitions(99), 9u);
  // Rows times dimension is divided by 1.28e9: 1,000,000 x 768 is 7.68e8, which is below one
  // partition and is raised to 1, while 10,000,000 x 768 is 7.68e9 and gives exactly 6.
  EXPECT_EQ(hnsw_partitions(1'000'000, 768), 1u);
  EXPECT_EQ(hnsw_partitions(10'000'000, 768), 6u);
  EXPECT_EQ(hnsw_partitions(0, 768), 1u);
}

TEST(TableIndexRules, ChecksAndDerivedCounts) {
  struct Case {
    std::string column;
    IndexKind::Variant kind;
    std::optional<K> error;  // none: accepted
    std::string text;        // the error's text, or empty
  };
  IvfPqIndexBuilder pq10;
  pq10.max_iterations = 10;
  // Giving the counts changes which columns pass: the list column `multi` is refused for the HNSW
  // kinds when the partition count has to be derived from a fixed-size vector, and accepted when
  // it is given.
  IvfHnswPqIndexBuilder hpq_given;
  hpq_given.num_partitions = 4;
  hpq_given.num_sub_vectors = 2;
  IvfHnswSqIndexBuilder hsq_given;
  hsq_given.num_partitions = 4;
  const std::vector<Case> cases = {
      {"vector", IndexKind::Auto{}, std::nullopt, ""},
      {"s", IndexKind::Auto{}, std::nullopt, ""},
      {"ls", IndexKind::Auto{}, K::InvalidInput, "there are no indices supported for the field `ls` with the data type LargeUtf8"},
      {"ints", IndexKind::Auto{}, K::InvalidInput, ""},
      {"b", IndexKind::BTree{}, std::nullopt, ""},
      {"ts", IndexKind::BTree{}, std::nullopt, ""},
      {"bin", IndexKind::BTree{}, K::Schema, "A BTree index cannot be created on the field `bin` which has data type Binary"},
      {"b", IndexKind::Bitmap{}, K::Schema, "A Bitmap index cannot be created on the field `b` which has data type Boolean"},
      {"i64", IndexKind::Bitmap{}, std::nullopt, ""},
      {"floats", IndexKind::LabelList{}, K::Schema, ""},
      {"labels", IndexKind::LabelList{}, std::nullopt, ""},
      {"words", IndexKind::FTS{}, std::nullopt, ""},
      {"i64", IndexKind::FTS{}, K::Schema, "A FTS index cannot be created on the field `i64` which has data type Int64"},
      {"s", IvfFlatIndexBuilder{}, K::InvalidInput, "An IVF Flat index cannot be created on the column `s` which has data type Utf8"},
      {"large_multi", IvfPqIndexBuilder{}, K::InvalidInput, ""},
      {"multi", IvfPqIndexBuilder{}, std::nullopt, ""},
      {"multi", IvfHnswPqIndexBuilder{}, K::Schema, "Column 'multi' is not a FixedSizeList"},
      {"multi", hpq_given, std::nullopt, ""},
      {"multi", IvfHnswSqIndexBuilder{}, K::Schema, "Column 'multi' is not a FixedSizeList"},
      {"multi", hsq_given, std::nullopt, ""},
      {"multi2", IvfPqIndexBuilder{}, K::Vimra, ""},
      {"VECTOR", IndexKind::Auto{}, K::Arrow, ""},
  };
  for (const auto& c : cases) {
    // 10,000 rows make the derived partition count easy to check, since the square root is exactly
    // 100.
    SchemaTable t(wide_schema(), 10'000);
    auto r = resolve_index_request(t, request(c.column, c.kind));
    // The trace carries the variant's index because several cases share a column and differ only
    // in kind.
    SCOPED_TRACE(c.column + " kind " + std::to_string(c.kind.index()));
    if (!c.error) {
      EXPECT_TRUE(r) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.error) << r.error().to_string();
    // An empty text means that only the error's kind is checked for that case.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }

  SchemaTable t(wide_schema(), 10'000);
  auto vector = resolve_index_request(t, request("vector", IndexKind::Auto{}));
  // The second condition matters as much as the first: Auto must have chosen a vector index, and
  // only then are there derived vector settings to read below.
  ASSERT_TRUE(vector && vector->vector);
  EXPECT_EQ(vector->vector->kind, 6u);  // IvfPq
  EXPECT_EQ(vector->vector->num_partitions, 100u);
  EXPECT_EQ(vector->vector->num_sub_vectors, 48u);
  EXPECT_EQ(vector->index_type, vimra::index::IndexType::Vector);
  auto multi = resolve_index_request(t, request("multi", IvfPqIndexBuilder{}));
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->vector->num_sub_vectors, 1u);  // 16 of the inner list
  // Only max_iterations was set on this request, and it reaches the PQ stage alone: PQ runs 10
  // iterations while IVF stays at 50. The sub-vector count is still derived, 24 / 8 = 3.
  auto pq = resolve_index_request(t, request("v24", pq10));
  ASSERT_TRUE(pq);
  EXPECT_EQ(pq->vector->pq_max_iters, 10u);
  EXPECT_EQ(pq->vector->ivf_max_iters, 50u);
  EXPECT_EQ(pq->vector->num_sub_vectors, 3u);
  // A list of lists is refused by the engine, not by the table's own checks, so the error must
  // carry the engine's error inside it and keep its text.
  auto nested = resolve_index_request(t, request("multi2", IvfPqIndexBuilder{}));
  ASSERT_FALSE(nested);
  ASSERT_NE(nested.error().vimra_error(), nullptr);
  EXPECT_NE(nested.error().to_string().find("Data type is not a vector (FixedSizeListArray or List<FixedSizeListArray>), but List("),
            std::string::npos)
      << nested.error().to_string();
  // The resolved fields above are a summary; this looks at the parameters made for the engine,
  // where the order of the stages counts: IVF first, then PQ.
  const auto* built = vimra::index::params_as<vimra::index::VectorIndexParams>(*pq->params);
  ASSERT_NE(built, nullptr);
  ASSERT_EQ(built->stages.size(), 2u);
  EXPECT_EQ(built->stages[0].ivf()->max_iters, 50u);
  EXPECT_EQ(built->stages[0].ivf()->shuffle_partition_batches, 10'240u);
  EXPECT_EQ(built->stages[1].pq()->max_iters, 10u);
  EXPECT_EQ(built->stages[1].pq()->num_sub_vectors, 3u);
  // One sample rate feeds two stages here, IVF and the scalar quantizer, while m goes to the HNSW
  // stage between them. max_level is left unset and must come out as 7.
  IvfHnswSqIndexBuilder hsq;
  hsq.sample_rate = 64;
  hsq.m = 12;
  auto sq = resolve_index_request(t, request("vector", hsq));
  ASSERT_TRUE(sq);
  const auto* sq_params = vimra::index::params_as<vimra::index::VectorIndexParams>(*sq->params);
  ASSERT_NE(sq_params, nullptr);
  ASSERT_EQ(sq_params->stages.size(), 3u);
  EXPECT_EQ(sq_params->stages[0].ivf()->sample_rate, 64u);
  EXPECT_EQ(sq_params->stages[1].hnsw()->m, 12u);
  EXPECT_EQ(sq_params->stages[1].hnsw()->max_level, 7u);
  EXPECT_EQ(sq_params->stages[2].sq()->sample_rate, 64u);
  EXPECT_EQ(sq_params->stages[0].ivf()->num_partitions, 1u);  // 10,000 x 768 / 1.28e9
  // The IVF flat and IVF-PQ requests' sample rate is not passed on (the engine's constructors
  // fix 256), so a rate of 0 never reaches the build; the engine refuses an IVF stage of rate
  // 0 for every kind, IVF_FLAT included ("IVF: sample_rate must be at least 1").
  IvfFlatIndexBuilder flat0;
  flat0.sample_rate = 0;
  IvfPqIndexBuilder pq0;
  pq0.sample_rate = 0;
  for (const IndexKind::Variant& zero : {IndexKind::Variant(flat0), IndexKind::Variant(pq0)}) {
    auto resolved = resolve_index_request(t, request("vector", zero));
    ASSERT_TRUE(resolved) << resolved.error().to_string();
    const auto* p = vimra::index::params_as<vimra::index::VectorIndexParams>(*resolved->params);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->stages[0].ivf()->sample_rate, 256u);
  }
  auto btree = resolve_index_request(t, request("s", IndexKind::Auto{}));
  ASSERT_TRUE(btree);
  EXPECT_EQ(btree->index_type, vimra::index::IndexType::BTree);

  // Scalar kinds and given counts never count rows; small tables give one partition.
  SchemaTable counted(wide_schema(), 1);
  // The BTree request needs no derived count and hpq_given brings both of its own, so neither may
  // cost a row count, which on a real table can mean work on storage.
  ASSERT_TRUE(resolve_index_request(counted, request("s", IndexKind::BTree{})));
  ASSERT_TRUE(resolve_index_request(counted, request("multi", hpq_given)));
  EXPECT_EQ(counted.counts, 0);
  // One row gives a square root of 1, and the count is read once for the whole request.
  auto one = resolve_index_request(counted, request("vector", IvfFlatIndexBuilder{}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->vector->num_partitions, 1u);
  EXPECT_EQ(counted.counts, 1);

  // The column count is refused before the schema is read.
  for (std::vector<std::string> columns : {std::vector<std::string>{}, std::vector<std::string>{"s", "i64"}}) {
    sorvi::testing::UnsupportedTable* none = nullptr;
    (void)none;
    // The null schema backs this up: a check that looked at the fields before counting the columns
    // would have nothing to read.
    SchemaTable any(nullptr, 0);
    auto r = resolve_index_request(any, IndexBuilder{columns, {IndexKind::BTree{}}, true});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), K::Schema);
    EXPECT_EQ(r.error().text(), "Multi-column (composite) indices are not yet supported");
  }
}

// Parsing accepts other letter cases and the underscored spelling, and Inverted is a second name
// for FTS. An unknown text comes back in the error exactly as it was given.
TEST(TableIndexRules, KindTexts) {
  for (auto [text, kind] : std::vector<std::pair<std::string, TableIndexType>>{{"BTree", TableIndexType::BTree},
                                                                                {"btree", TableIndexType::BTree},
                                                                                {"LabelList", TableIndexType::LabelList},
                                                                                {"LABEL_LIST", TableIndexType::LabelList},
                                                                                {"Inverted", TableIndexType::FTS},
                                                                                {"ivf_hnsw_sq", TableIndexType::IvfHnswSq}}) {
    auto r = parse_table_index_type(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, kind) << text;
  }
  auto bad = parse_table_index_type("NGram");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the input value NGram is not a valid IndexType");
}

TEST(TableIndexRules, StatisticsRecord) {
  auto parse = [](std::string text) { return parse_index_statistics(text); };
  // With a null type at the top, type and metric come from the entries, and the last entry wins:
  // IVF_PQ and cosine, not BTree and dot. The losses add up to 1.0 + 2.5 = 3.5, with the null one
  // skipped, and the unknown field `other` is ignored.
  auto good = parse(
      R"({"num_indexed_rows":7,"num_unindexed_rows":3,"index_type":null,"other":[1],)"
      R"("indices":[{"metric_type":"dot","index_type":"BTree","loss":1.0},{"loss":null},)"
      R"({"metric_type":"cosine","index_type":"IVF_PQ","loss":2.5}]})");
  ASSERT_TRUE(good) << good.error().to_string();
  EXPECT_EQ(good->num_indexed_rows, 7u);
  EXPECT_EQ(good->num_unindexed_rows, 3u);
  EXPECT_EQ(good->index_type, TableIndexType::IvfPq);
  EXPECT_EQ(good->distance_type, vimra::linalg::DistanceType::Cosine);
  EXPECT_EQ(good->num_indices, std::nullopt);
  EXPECT_EQ(good->loss, 3.5);

  // The last entry has no loss, so the total is absent even though the first two would add up to
  // 3.0. The type at the top is used when it is there.
  auto no_last_loss = parse(R"({"num_indexed_rows":1,"num_unindexed_rows":0,"index_type":"Bitmap","num_indices":3,)"
                            R"("indices":[{"loss":1.0},{"loss":2.0},{}]})");
  ASSERT_TRUE(no_last_loss);
  EXPECT_EQ(no_last_loss->loss, std::nullopt);
  EXPECT_EQ(no_last_loss->num_indices, 3u);
  EXPECT_EQ(no_last_loss->index_type, TableIndexType::Bitmap);

  // The same record is also accepted as an array, with values matched by position: indexed rows,
  // unindexed rows, entries, type, number of indices. Inside an entry the order is metric, type,
  // loss, so the type is found at the second place.
  auto array = parse(R"([1, 2, [[null, "Inverted", null]], null, 1])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(array->index_type, TableIndexType::FTS);

  const std::string prefix = "error deserializing index statistics: ";
  struct Bad {
    std::string text;
    std::string message;  // what the text must contain
  };
  // The first six texts fail while being read and carry the prefix; the last two are well formed
  // but lack something the result needs, so their messages stand without it. Type names are
  // matched exactly here, so `btree` is refused although parse_table_index_type takes it.
  // 4294967296 is one more than a 32-bit unsigned number can hold.
  for (const auto& b : std::vector<Bad>{
           {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[{}],"index_type":"btree"})",
            prefix + "unknown variant `btree`, expected one of `IVF_FLAT`, `IvfFlat`, `IVF_PQ`"},
           {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[{}],"num_indices":4294967296})",
            prefix + "invalid value: integer `4294967296`, expected u32"},
           {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[{"index_type":"BTree"}]} x)",
            prefix + "trailing characters"},
           {R"({"num_indexed_rows":1,"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[]})",
            prefix + "duplicate field `num_indexed_rows`"},
           {R"([1, 2, []])", prefix + "invalid length 3, expected struct IndexStatisticsImpl with 5 elements"},
           {R"([1, 2, [[null]], null, null])", prefix + "invalid length 1, expected struct IndexMetadata with 3 elements"},
           {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[]})", "index statistics is empty"},
           {R"({"num_indexed_rows":1,"num_unindexed_rows":0,"indices":[{"index_type":null}]})",
            "index statistics was missing index type"},
       }) {
    auto r = parse(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().kind(), K::InvalidInput);
    // Only the beginning is compared, because the reader's messages go on after these words, for
    // example with the rest of the expected names.
    EXPECT_TRUE(r.error().text().starts_with(b.message)) << r.error().text();
  }
}

// The largest unit with a whole part is chosen and trailing zeros are dropped, so 1500
// microseconds become 1.5ms and zero falls to the smallest unit. The timeout messages of
// wait_for_index show durations in this form.
TEST(TableIndexRules, DurationTexts) {
  EXPECT_EQ(duration_debug_text(7200s), "7200s");
  EXPECT_EQ(duration_debug_text(1500ms), "1.5s");
  EXPECT_EQ(duration_debug_text(250ms), "250ms");
  EXPECT_EQ(duration_debug_text(1500us), "1.5ms");
  EXPECT_EQ(duration_debug_text(3us), "3µs");
  EXPECT_EQ(duration_debug_text(0ns), "0ns");
  EXPECT_EQ(duration_debug_text(7200s + 1ns), "7200.000000001s");
}

TEST(TableStatisticsRules, FragmentPercentiles) {
  // No fragments must give all zeros rather than a division by zero in the mean.
  EXPECT_EQ(fragment_statistics({}), FragmentStatistics{});
  auto one = fragment_statistics({250});
  EXPECT_EQ(one.lengths, (FragmentSummaryStats{250, 250, 250, 250, 250, 250, 250}));
  EXPECT_EQ(one.num_small_fragments, 1u);
  // The input is unsorted on purpose. Sorted it is 10, 20, 30, 40, with a mean of 100 / 4 = 25,
  // and a percentile takes the element at its share of the length: 4 x 0.25 = 1 gives 20, 4 x 0.5
  // = 2 gives 30, and 4 x 0.75 = 3 gives 40.
  auto four = fragment_statistics({40, 10, 30, 20});
  EXPECT_EQ(four.lengths, (FragmentSummaryStats{10, 40, 25, 20, 30, 40, 40}));
  EXPECT_EQ(four.num_fragments, 4u);
  // The limit itself is not small: 100,000 rows are not counted, 99,999 are.
  EXPECT_EQ(fragment_statistics({100'000, 99'999}).num_small_fragments, 1u);
}

TEST(TableStatisticsRules, RowCountsRunAtMostTheParallelismAtOnce) {
  // The callback runs on several threads at once, so both counters have to be atomic.
  std::atomic<int> in_flight{0}, most{0};
  auto counts = counts_in_window(64, 3, [&](size_t i) -> vimra::Result<uint64_t> {
    int now = ++in_flight;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into seen, so
    // the loop ends once this thread has stored its number or another has stored one at least as
    // high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holds each call open long enough for others to overlap with it; with instant calls, a limit
    // that did not work could go unnoticed.
    std::this_thread::sleep_for(2ms);
    --in_flight;
    if (i == 5) return std::unexpected(vimra::VimraError::io_from_message("gone"));
    return i;
  });
  ASSERT_EQ(counts.size(), 64u);
  EXPECT_LE(most.load(), 3);
  // A count that fails becomes 0 and does not fail the whole result. Returning the index as the
  // count also shows that results sit at their own positions, whatever order the calls finish in.
  EXPECT_EQ(counts[5], 0u);
  EXPECT_EQ(counts[63], 63u);
}

// ---- on real tables ----

// Moves the clock a second whenever the waiting call sleeps, until it returns.
Result<void> drive(rt::ManualClock& clock, std::future<Result<void>>& pending) {
  while (pending.wait_for(1ms) != std::future_status::ready) {
    // Time moves only when the call is really asleep. Advancing without this check could carry the
    // clock past the deadline while the other thread was still reading the table, and the wait
    // would get fewer polls than its timeout allows.
    if (clock.sleepers() > 0) clock.advance(1s);
  }
  // Takes the result out of the future, so a caller cannot use the same one again.
  return pending.get();
}

// A failed add is reported as a test failure and gives 0, so the calling test goes on.
uint64_t add_rows(BaseTable& t, const std::vector<std::string>& paths, float first = 0) {
  auto v = t.add(reader_of(rows(paths, first)), AddRequest{});
  EXPECT_TRUE(v) << v.error().to_string();
  return v.value_or(0);
}

// names(20, 5) gives /docs/20 to /docs/24. Callers pass ranges that follow each other, which keeps
// the paths of one table distinct.
std::vector<std::string> names(int from, int n) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back("/docs/" + std::to_string(i));
  return out;
}

TEST(TableIndices, CreateListDescribeAndPrewarm) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows(names(0, 20)));
  auto t = open_table(uri);
  auto listed = t->list_indices();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());

  // Auto on a string column resolves to a BTree, which the listing below confirms.
  ASSERT_TRUE(t->create_index(request("file_path", IndexKind::Auto{}))) << "btree";
  ASSERT_TRUE(t->create_index(request("modified_time", IndexKind::Bitmap{})));
  auto fts = t->create_index(request("text", IndexKind::FTS{}));
  ASSERT_TRUE(fts) << fts.error().to_string();
  // Without replace, the engine refuses the name it already has.
  auto again = t->create_index(IndexBuilder{{"file_path"}, {IndexKind::BTree{}}, false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), K::Vimra);

  listed = t->list_indices();
  ASSERT_TRUE(listed) << listed.error().to_string();
  // Index names were not given, so they come from the column with _idx added; the comparison
  // covers names, columns, types and order.
  std::vector<IndexConfig> expected = {{"file_path_idx", {"file_path"}, TableIndexType::BTree},
                                       {"modified_time_idx", {"modified_time"}, TableIndexType::Bitmap},
                                       {"text_idx", {"text"}, TableIndexType::FTS}};
  EXPECT_EQ(*listed, expected);

  auto stats = t->index_stats("file_path_idx");
  ASSERT_TRUE(stats) << stats.error().to_string();
  // Two levels are checked: the outer result says whether the call worked, the inner optional
  // whether an index of that name exists.
  ASSERT_TRUE(stats->has_value());
  EXPECT_EQ((*stats)->num_indexed_rows, 20u);
  EXPECT_EQ((*stats)->num_unindexed_rows, 0u);
  EXPECT_EQ((*stats)->index_type, TableIndexType::BTree);
  EXPECT_EQ((*stats)->num_indices, 1u);
  EXPECT_EQ((*stats)->distance_type, std::nullopt);

  // Appending does not extend an index, so these five rows count as unindexed until it is
  // optimized or built again.
  add_rows(*t, names(20, 5));
  stats = t->index_stats("file_path_idx");
  ASSERT_TRUE(stats && stats->has_value());
  EXPECT_EQ((*stats)->num_unindexed_rows, 5u);
  // An unknown name is an empty answer here but an IndexNotFound error from prewarm_index below,
  // so callers must handle the two differently.
  auto none = t->index_stats("nothing_idx");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(none->has_value());

  EXPECT_TRUE(t->prewarm_index("file_path_idx"));
  EXPECT_TRUE(t->prewarm_index("text_idx"));
  auto missing = t->prewarm_index("nothing_idx");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().vimra_error(), nullptr);
  EXPECT_EQ(missing.error().vimra_error()->kind(), vimra::VimraError::Kind::IndexNotFound);

  // A vector kind goes to the vector builders.
  const uint64_t scalar_version = t->version().value();
  IvfFlatIndexBuilder flat;
  // A given count replaces the derived one, which would be 5 for the 25 rows.
  flat.num_partitions = 2;
  auto vector = t->create_index(request("vector", flat));
  ASSERT_TRUE(vector) << vector.error().to_string();
  EXPECT_EQ(t->version().value(), scalar_version + 1);
  // The vector index is listed and described as the others are, and the wait sees it whole.
  auto with_vector = t->list_indices();
  ASSERT_TRUE(with_vector) << with_vector.error().to_string();
  ASSERT_EQ(with_vector->size(), 4u);
  EXPECT_EQ(with_vector->back(), (IndexConfig{"vector_idx", {"vector"}, TableIndexType::IvfFlat}));
  auto vector_stats = t->index_stats("vector_idx");
  ASSERT_TRUE(vector_stats) << vector_stats.error().to_string();
  ASSERT_TRUE(vector_stats->has_value());
  EXPECT_EQ((*vector_stats)->index_type, TableIndexType::IvfFlat);
  // All 25 rows are covered, unlike in the BTree, because this index was built after the append.
  EXPECT_EQ((*vector_stats)->num_indexed_rows, 25u);
  EXPECT_EQ((*vector_stats)->num_unindexed_rows, 0u);
  // The request named no distance, so this is the default.
  EXPECT_EQ((*vector_stats)->distance_type, vimra::linalg::DistanceType::L2);
  EXPECT_TRUE(t->wait_for_index({"vector_idx"}, 1s, {}));
  EXPECT_TRUE(t->prewarm_index("vector_idx"));

  // A handle checked out at an older version is refused write access after the checks.
  auto before = t->version();
  ASSERT_TRUE(before);
  ASSERT_TRUE(t->checkout(1));
  auto pinned = t->create_index(request("file_path", IndexKind::BTree{}));
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().kind(), K::InvalidInput);
  // The handle stays at version 1 until it is moved back, and the statistics at the end would
  // otherwise describe the first 20 rows. The version must equal the one taken before, which shows
  // that the refused request committed nothing.
  ASSERT_TRUE(t->checkout_latest());
  EXPECT_EQ(t->version().value(), *before);

  auto table_stats = t->stats();
  ASSERT_TRUE(table_stats) << table_stats.error().to_string();
  EXPECT_EQ(table_stats->num_indices, 4u);
  EXPECT_EQ(table_stats->num_rows, 25u);
}

TEST(TableIndices, StatsOverFragments) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  // This write and the three appends of 20, 30 and 40 rows leave one fragment each, the same
  // lengths the percentile rule was tested with.
  write_dataset(uri, rows(names(0, 10)));
  auto t = open_table(uri);
  add_rows(*t, names(10, 20));
  add_rows(*t, names(30, 30));
  add_rows(*t, names(60, 40));
  auto s = t->stats();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->num_rows, 100u);
  EXPECT_EQ(s->num_indices, 0u);
  EXPECT_EQ(s->fragment_stats.num_fragments, 4u);
  EXPECT_EQ(s->fragment_stats.num_small_fragments, 4u);
  EXPECT_EQ(s->fragment_stats.lengths, (FragmentSummaryStats{10, 40, 25, 20, 30, 40, 40}));
  // The page buffers of 100 rows: 16 bytes of vector and 8 of time each, plus the texts.
  EXPECT_GE(s->total_bytes, 100u * (16 + 8 + 2 * 7));
  uint64_t file_bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(uri + "/data")) file_bytes += e.file_size();
  // The sum covers page data only, so it must stay below the size of the files, which also hold
  // their own metadata.
  EXPECT_LT(s->total_bytes, file_bytes);

  // modified_time starts at 0 in each batch, so this hits five rows in each of the four fragments,
  // not just the first five of the table.
  ASSERT_TRUE(t->delete_where("modified_time < 5"));
  auto after = t->stats();
  ASSERT_TRUE(after);
  EXPECT_LT(after->num_rows, 100u);
  // Deleting marks rows and leaves the data files as they are, so fragment lengths and bytes still
  // count the deleted rows while num_rows drops.
  EXPECT_EQ(after->fragment_stats.lengths, s->fragment_stats.lengths);
  EXPECT_EQ(after->total_bytes, s->total_bytes);
}

TEST(TableIndices, StatsOfEmptyAndLegacyTables) {
  TempDir dir;
  std::string uri = dir.str() + "/empty.vimra";
  {
    // The one-row batch only lends its schema; the stream below is empty, so the table has columns
    // but no fragments.
    auto schema = vimra::Schema::try_from_arrow(*rows({"a"}).schema()).value();
    auto stream = rt::stream_from_vector<arrow::RecordBatch, vimra::VimraError>({});
    auto ds = vimra::InsertBuilder(uri).with_params(default_write_params(vimra::WriteMode::Create)).execute(std::move(stream), schema);
    ASSERT_TRUE(ds) << ds.error().to_string();
  }
  auto s = open_table(uri)->stats();
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->total_bytes, 0u);
  EXPECT_EQ(s->num_rows, 0u);
  EXPECT_EQ(s->fragment_stats, FragmentStatistics{});

  std::string legacy = dir.str() + "/legacy.vimra";
  {
    auto schema = vimra::Schema::try_from_arrow(*rows({"a"}).schema()).value();
    std::vector<arrow::RecordBatch> one{rows(names(0, 7))};
    auto params = default_write_params(vimra::WriteMode::Create);
    // Files in the legacy format add nothing to total_bytes, so 0 bytes beside 7 rows is the
    // expected answer, not a sign of an empty table.
    params.data_storage_version = vimra::encoding::VimraFileVersion::Legacy;
    auto ds = vimra::InsertBuilder(legacy).with_params(params).execute(
        rt::stream_from_vector<arrow::RecordBatch, vimra::VimraError>(one), schema);
    ASSERT_TRUE(ds) << ds.error().to_string();
  }
  auto l = open_table(legacy)->stats();
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->total_bytes, 0u);
  EXPECT_EQ(l->num_rows, 7u);
  EXPECT_EQ(l->fragment_stats.lengths.max, 7u);
}

TEST(TableIndices, WaitForIndex) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows(names(0, 10)));
  rt::ManualClock clock;
  // Interval zero: every read compares with storage, so another handle's commit is seen.
  auto waiter = open_table(uri, ConsistencyInterval::zero(), clock);
  auto writer = open_table(uri);

  // The longest timeout allowed is 7200s itself: one nanosecond more is refused, and exactly 7200s
  // is accepted a few lines below.
  auto too_long = waiter->wait_for_index({"file_path_idx"}, 7200s + 1ns, {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), K::InvalidInput);
  EXPECT_EQ(too_long.error().text(), "timeout must be less than 7200s");
  EXPECT_TRUE(waiter->wait_for_index({}, 7200s, {}));
  // With no names there is nothing to wait for, yet a zero timeout still fails: the time limit is
  // tested before the list of names is found empty.
  auto zero = waiter->wait_for_index({}, 0ns, {});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), K::Timeout);
  EXPECT_EQ(zero.error().text(), "timed out waiting for indices: [] after 0ns");

  // An index another handle commits is seen at the next poll.
  auto pending = std::async(std::launch::async, [&] { return waiter->wait_for_index({"file_path_idx", "file_path_idx"}, 60s, {}); });
  // Makes sure that the first poll has already missed the index. Without this step the index could
  // exist before the wait began, and the test would prove nothing about later polls.
  clock.wait_for_sleepers(1);
  ASSERT_TRUE(writer->create_index(request("file_path", IndexKind::BTree{})));
  clock.advance(1s);
  auto seen = pending.get();
  EXPECT_TRUE(seen) << seen.error().to_string();

  // Rows the index does not cover keep the wait going; a name no index has is named at the end.
  add_rows(*writer, names(10, 3));
  auto timed_out = std::async(std::launch::async, [&] { return waiter->wait_for_index({"file_path_idx", "missing"}, 5s, {}); });
  auto r = drive(clock, timed_out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Timeout);
  EXPECT_EQ(r.error().text(), "timed out waiting for indices: [\"file_path_idx\", \"missing\"] after 5s");

  // Optimizing brings the three rows into the index, so the next wait is left with only the name
  // that does not exist.
  auto optimized = writer->optimize(OptimizeAction{OptimizeIndex{}});
  ASSERT_TRUE(optimized) << optimized.error().to_string();
  auto partial = std::async(std::launch::async, [&] { return waiter->wait_for_index({"file_path_idx", "missing"}, 5s, {}); });
  r = drive(clock, partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "timed out waiting for indices: [\"missing\"] after 5s");
}

// A wait on the machine's clock for an index that never comes ends as soon as its token is
// cancelled, with the names it still waited for; a token cancelled before the wait ends it
// before the first poll.
TEST(TableIndices, ACancelledWaitForIndexEndsAtOnce) {
  TempDir dir;
  std::string uri = dir.str() + "/documents.vimra";
  write_dataset(uri, rows(names(0, 10)));
  auto t = open_table(uri);
  rt::CancelSource source;
  auto pending = std::async(std::launch::async, [&] { return t->wait_for_index({"missing"}, 60s, source.token()); });
  // Gives the other thread time to enter its sleep, so that the cancel has to wake a wait in
  // progress and not one that has yet to start.
  std::this_thread::sleep_for(50ms);
  source.cancel();
  // One second is far below the 60s timeout, so a wait that only looked at the token after its
  // time ran out would fail here.
  ASSERT_EQ(pending.wait_for(1s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Runtime);
  EXPECT_EQ(r.error().text(), "the wait for indices [\"missing\"] was cancelled");

  // A cancelled source stays cancelled, so its token can be used again. This call runs on the
  // test's own thread and would hold it for 60s if the token were ignored.
  auto before = t->wait_for_index({"missing"}, 60s, source.token());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), K::Runtime);
}

}  // namespace
}  // namespace vimradb

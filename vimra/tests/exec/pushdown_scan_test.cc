#include "vimra/exec/pushdown_scan.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "platform/arrow/struct_array.h"
#include "platform/sql/exec/context.h"
#include "platform/sql/exec/plan.h"
#include "vimra-file/v1/reader.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-table/tests/counting_store.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

arrow::SchemaRef xs_schema() {
  return std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("x", arrow::int32(), false), arrow::field("payload", arrow::utf8(), true)});
}

// x = r, payload "p{r}" padded: rows [start, start + n).
arrow::RecordBatch xs(int32_t start, int32_t n) {
  std::vector<int32_t> x;
  std::vector<std::string> payload;
  for (int32_t r = start; r < start + n; ++r) {
    x.push_back(r);
    payload.push_back(fmt::format("p{}-{}", r, std::string(20, 'y')));
  }
  return arrow::RecordBatch::try_new(
             xs_schema(), std::vector<arrow::ArrayRef>{arrow::Int32Array::from_vector(x),
                                                       arrow::StringArray::from_strings(payload)})
      .value();
}

// One legacy fragment of five version-1 batches of 200 rows (x = 0..999, so batch b holds
// x from 200b to 200b + 199) on a store that records every range read of it; rows 423 and
// 425 deleted.
struct PushdownFixture {
  std::shared_ptr<table_format::testing::CountingStore> client =
      std::make_shared<table_format::testing::CountingStore>();
  TestTable t = TestTable::memory(client);
  std::shared_ptr<const Dataset> dataset;
  // Where each batch's pages begin, batch by batch, and where the data pages end.
  std::vector<uint64_t> batch_starts;
  uint64_t x_page[5] = {};

  PushdownFixture() {
    const Schema schema = Schema::try_from_arrow(*xs_schema()).value();
    WriteParams params;
    params.data_storage_version = encoding::VimraFileVersion::Legacy;
    params.max_rows_per_group = 200;
    auto frags = write_fragments(params, *t.store, t.base, schema, stream_of({xs(0, 1000)}));
    EXPECT_TRUE(frags) << frags.error().to_string();
    t.commit(op::Overwrite{*frags, schema, std::nullopt});
    Dataset d = *t.builder().load();
    auto changed = FileFragment(d.get_fragments()[0]).delete_row_offsets(RoaringBitmap::from_values(std::vector<uint32_t>{423, 425}));
    EXPECT_TRUE(changed && changed->has_value());
    t.commit(op::Update{{}, {(*changed)->metadata()}, {}, {}, std::nullopt});
    dataset = std::make_shared<const Dataset>(*t.builder().load());

    // The page table, read through the dataset's cache as the scan reads it.
    auto reader = FileFragment(dataset->get_fragments()[0]).open(dataset->manifest->schema, {});
    EXPECT_TRUE(reader) << reader.error().to_string();
    const auto* file = reader->readers().front()->try_as_legacy();
    for (int32_t b = 0; b <= 5; ++b) {
      uint64_t start = b < 5 ? UINT64_MAX : file->metadata()->page_table_position;
      for (int32_t f : {0, 1}) {
        if (const auto* e = file->page_table()->get(f, b)) start = std::min(start, e->position);
      }
      batch_starts.push_back(start);
      if (b < 5) x_page[b] = file->page_table()->get(0, b)->position;
    }
    reset();
  }

  void reset() {
    std::lock_guard lock(client->mutex);
    client->ranges.clear();
  }
  // Requests that touch batch b's pages, and those that start at its `x` page.
  std::pair<int, int> reads_of(int b) {
    std::lock_guard lock(client->mutex);
    int touching = 0, at_x = 0;
    for (auto [s, e] : client->ranges) {
      if (s < batch_starts[b + 1] && e > batch_starts[b]) ++touching;
      if (s == x_page[b]) ++at_x;
    }
    return {touching, at_x};
  }

  std::shared_ptr<const VimraPushdownScanExec> node(const std::string& filter, ScanConfig config = {},
                                                    std::vector<std::string> columns = {"x", "payload"}) const {
    auto planner = sqlplan::FilterPlanner::make(dataset->manifest->schema.to_arrow());
    auto expr = planner->parse_expr(filter);
    EXPECT_TRUE(expr) << expr.error().to_string();
    auto projection = std::make_shared<const Schema>(dataset->manifest->schema.project(columns).value());
    auto n = VimraPushdownScanExec::try_new(dataset, dataset->manifest->fragments, projection, *expr, std::move(config));
    EXPECT_TRUE(n) << n.error().to_string();
    return n.value_or(nullptr);
  }
};

sql::Result<std::vector<arrow::RecordBatch>> run(const sql::ExecutionPlanRef& plan) {
  auto stream = VIMRA_TRY(plan->execute(0, sql::SessionContext().task_ctx()));
  return sql::collect(*stream);
}

// Every row's x, checking that its payload is its own.
std::vector<int32_t> checked_xs(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<int32_t> out;
  for (const auto& b : batches) {
    EXPECT_GT(b.num_rows(), 0) << "an empty batch";
    auto x = arrow::downcast<arrow::Int32Array>(b.column_by_name("x"));
    auto p = arrow::downcast<arrow::StringArray>(b.column_by_name("payload"));
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      out.push_back(x->value(i));
      if (p) {
        EXPECT_EQ(std::string(p->value(i)), fmt::format("p{}-{}", x->value(i), std::string(20, 'y')));
      }
    }
  }
  return out;
}

std::vector<int32_t> xs_where(const std::function<bool(int32_t)>& keep) {
  std::vector<int32_t> out;
  for (int32_t x = 0; x < 1000; ++x)
    if (x != 423 && x != 425 && keep(x)) out.push_back(x);
  return out;
}

// Batches the statistics rule out are never read; batches they prove are read in one pass
// without the filter; the rest read the filter's columns first and the other columns for
// the rows that passed, placed by their row addresses even when deletions shift them.
TEST(PushdownScan, ReadsOnlyWhatTheStatisticsLeaveOpen) {
  PushdownFixture f;
  // `x_once`: batches whose whole x page is read, once; `read`: batches read at all.
  struct Case {
    std::string filter;
    std::function<bool(int32_t)> keep;
    std::vector<int> skipped, x_once, read;
  };
  const std::vector<Case> cases{
      {"x >= 400 AND x < 600", [](int32_t x) { return x >= 400 && x < 600; }, {0, 1, 3, 4}, {2}, {2}},
      {"x > 424", [](int32_t x) { return x > 424; }, {0, 1}, {2, 3, 4}, {2, 3, 4}},
      {"x < 0", [](int32_t) { return false; }, {0, 1, 2, 3, 4}, {}, {}},
      // Text bounds rule batches out too ("p430-" sorts between "p0-" and "p99-"); where
      // x = 999 is ruled out only the payload is read first.
      {"payload = 'p430-yyyyyyyyyyyyyyyyyyyy' OR x = 999", [](int32_t x) { return x == 430 || x == 999; }, {1, 3}, {4},
       {0, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    f.reset();
    auto out = run(f.node(c.filter));
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(checked_xs(*out), xs_where(c.keep));
    for (int b : c.skipped) EXPECT_EQ(f.reads_of(b).first, 0) << "batch " << b;
    for (int b : c.x_once) EXPECT_EQ(f.reads_of(b).second, 1) << "batch " << b << ": its x page once";
    for (int b : c.read) EXPECT_GT(f.reads_of(b).first, 0) << "batch " << b;
  }
}

TEST(PushdownScan, OrderRowColumnsAndErrorItems) {
  PushdownFixture f;
  ScanConfig unordered;
  unordered.ordered_output = false;
  unordered.batch_readahead = 0;  // raised to 1
  auto out = run(f.node("x >= 100", unordered));
  ASSERT_TRUE(out) << out.error().to_string();
  auto got = checked_xs(*out);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, xs_where([](int32_t x) { return x >= 100; }));

  ScanConfig special;
  special.with_row_id = special.with_row_address = true;
  auto node = f.node("x BETWEEN 420 AND 427", special, {"x"});
  ASSERT_EQ(node->schema()->num_fields(), 3u);
  EXPECT_EQ(node->schema()->field(1)->name(), "_rowaddr");
  EXPECT_EQ(node->schema()->field(2)->name(), "_rowid");
  auto with_rows = run(node);
  ASSERT_TRUE(with_rows) << with_rows.error().to_string();
  ASSERT_EQ(with_rows->size(), 1u);
  auto addrs = arrow::downcast<arrow::UInt64Array>(with_rows->front().column_by_name("_rowaddr"));
  std::vector<uint64_t> seen;
  for (int64_t i = 0; i < addrs->length(); ++i) seen.push_back(addrs->value(i));
  EXPECT_EQ(seen, (std::vector<uint64_t>{420, 421, 422, 424, 426, 427}));

  // A fragment of format 2.0 is an error, in its place after the batches before it; the
  // scan goes on with the next fragment.
  WriteParams v2;
  v2.data_storage_version = encoding::VimraFileVersion::V2_0;
  auto other = write_fragments(v2, *f.t.store, f.t.base, f.dataset->manifest->schema, stream_of({xs(0, 5)}));
  ASSERT_TRUE(other) << other.error().to_string();
  auto mixed = std::make_shared<std::vector<Fragment>>(f.dataset->manifest->fragments->to_vector());
  mixed->push_back(other->front());
  mixed->push_back(mixed->front());
  auto planner = sqlplan::FilterPlanner::make(f.dataset->manifest->schema.to_arrow());
  auto n = VimraPushdownScanExec::try_new(f.dataset, mixed,
                                          std::make_shared<const Schema>(f.dataset->manifest->schema), *planner->parse_expr("x < 3"), {});
  ASSERT_TRUE(n);
  auto stream = (*n)->execute(0, sql::SessionContext().task_ctx());
  ASSERT_TRUE(stream);
  // The metrics are there once the node is executed, before the stream is polled.
  EXPECT_EQ((*n)->metrics()->sum(sql::MetricKind::Count, "output_batches"), std::optional<uint64_t>(0));
  auto first = (*stream)->next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->num_rows(), 3);
  auto second = (*stream)->next();
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().to_string().find("legacy function called on v2 file"), std::string::npos)
      << second.error().to_string();
  auto third = (*stream)->next();
  ASSERT_TRUE(third && third->has_value()) << (third ? "the end" : third.error().to_string());
  EXPECT_EQ((*third)->num_rows(), 3);
  auto end = (*stream)->next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ((*n)->metrics()->sum(sql::MetricKind::Count, "output_batches"), std::optional<uint64_t>(2));

  // A special column the projection already holds cannot be appended.
  Schema holding = f.dataset->manifest->schema;
  ASSERT_TRUE(holding.append_arrow_fields({row_id_field()}));
  ScanConfig with_id;
  with_id.with_row_id = true;
  auto twice = VimraPushdownScanExec::try_new(f.dataset, f.dataset->manifest->fragments,
                                              std::make_shared<const Schema>(holding), *planner->parse_expr("x < 3"),
                                              with_id);
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().to_string().find(
                "Failed to modify schema: Inserting column _rowid, would create a duplicate column in schema"),
            std::string::npos)
      << twice.error().to_string();
}

TEST(PushdownScan, NodeTextsChecksAndMergeBatches) {
  PushdownFixture f;
  auto node = f.node("x > 10");
  EXPECT_EQ(node->display(sql::DisplayFormatType::Default),
            fmt::format("VimraPushdownScan: uri={}, projection=[x, payload], predicate=x > 10, row_id=false, "
                        "row_addr=false, ordered=true",
                        f.dataset->base.child("data").as_str()));
  EXPECT_EQ(node->with_new_children({}).value().get(), node.get());
  auto refused = node->with_new_children({node});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("VimraPushdownScanExec does not accept children"), std::string::npos);
  EXPECT_TRUE(node->partition_statistics(0));
  EXPECT_FALSE(node->partition_statistics(1));
  EXPECT_NE(node->debug_string().find("ScanConfig { batch_readahead: 16, fragment_readahead: 4"), std::string::npos);

  auto planner = sqlplan::FilterPlanner::make(std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("x", arrow::int32()), arrow::field("nope", arrow::int32())}));
  auto missing = VimraPushdownScanExec::try_new(f.dataset, f.dataset->manifest->fragments,
                                                std::make_shared<const Schema>(f.dataset->manifest->schema),
                                                *planner->parse_expr("nope > 1"), {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("Filter predicate 'nope > 1' references columns [\"nope\"]"),
            std::string::npos)
      << missing.error().to_string();
  // The refusal reaches the scanner as an execution error with the InvalidInput's text.
  EXPECT_EQ(VimraError::from_sql_engine_error(missing.error()).kind(), VimraError::Kind::Execution);
  EXPECT_NE(missing.error().to_string().find("Invalid user input: Filter predicate"), std::string::npos)
      << missing.error().to_string();

  auto empty = VimraPushdownScanExec::try_new(f.dataset, std::make_shared<const std::vector<Fragment>>(),
                                              std::make_shared<const Schema>(f.dataset->manifest->schema),
                                              *planner->parse_expr("x > 1"), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(run(*empty)->empty());

  EXPECT_NE(merge_batches({}).error().to_string().find("Cannot merge empty batches"), std::string::npos);
  auto one = xs(0, 3);
  EXPECT_TRUE(merge_batches({one})->equals(one));
}

// The filter of each batch under what its statistics guarantee.
TEST(PushdownScan, BatchPredicatesUnderStatistics) {
  Schema schema = Schema::try_from_arrow(*std::make_shared<const arrow::Schema>(arrow::Fields{
                                             arrow::field("x", arrow::int32(), true), arrow::field("f", arrow::float32(), false)}))
                      .value();
  auto stats_column = [](arrow::DataTypeRef type, std::vector<std::optional<int64_t>> nulls, arrow::ArrayRef mins,
                         arrow::ArrayRef maxs) {
    arrow::Fields fields{arrow::field("null_count", arrow::int64(), true), arrow::field("min_value", type, true),
                         arrow::field("max_value", type, true)};
    return arrow::StructArray::try_new(fields,
                                       std::vector<arrow::ArrayRef>{arrow::Int64Array::from_optional(nulls), mins, maxs},
                                       std::nullopt)
        .value();
  };
  // Batches: [0, 5] no nulls; [20, 30] no nulls; [20, 30] 2 nulls; all 10 null; bounds
  // out of order; of 10 rows each.
  auto x = stats_column(arrow::int32(), {0, 0, 2, 10, 0},
                        arrow::Int32Array::from_optional({0, 20, 20, std::nullopt, 9}),
                        arrow::Int32Array::from_optional({5, 30, 30, std::nullopt, 1}));
  auto fs = stats_column(arrow::float32(), {0, 0, 0, 0, 0}, arrow::Float32Array::from_vector({0, 0, 0, 0, 0}),
                         arrow::Float32Array::from_vector({1, 1, 1, 1, 1}));
  auto stats = arrow::RecordBatch::try_new(
                   std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("0", x->data_type()),
                                                                       arrow::field("1", fs->data_type())}),
                   std::vector<arrow::ArrayRef>{x, fs})
                   .value();
  const std::vector<uint64_t> rows(5, 10);
  auto planner = sqlplan::FilterPlanner::make(schema.to_arrow());
  struct Case {
    std::string filter;
    std::vector<std::string> per_batch;
  };
  const std::string kept = "";  // unchanged
  const std::vector<Case> cases{
      {"x > 10", {"FALSE", "TRUE", kept, "NULL", kept}},
      {"x IS NULL", {"FALSE", "FALSE", kept, "TRUE", kept}},
      // A NaN lies above every bound and still compares greater: float bounds prove nothing.
      {"f > 5", {kept, kept, kept, kept, kept}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto filter = *planner->parse_expr(c.filter);
    auto out = FragmentScanner::batch_predicates(filter, schema, stats, rows);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      const std::string want = c.per_batch[i].empty() ? filter->to_string() : c.per_batch[i];
      if (want == "NULL") {
        // Null or false: either skips the batch.
        const std::string got = (*out)[i]->to_string();
        EXPECT_TRUE(got.find("NULL") != std::string::npos || got == "FALSE") << i << ": " << got;
      } else if (c.per_batch[i].empty() && i == 2) {
        // Some rows null: the filter may be narrowed, never decided.
        EXPECT_EQ((*out)[i]->as<sql::Literal>(), nullptr) << (*out)[i]->to_string();
      } else {
        EXPECT_EQ((*out)[i]->to_string(), want) << i;
      }
    }
  }
  // Statistics of another number of batches describe other rows: the filter stays.
  auto filter = *planner->parse_expr("x > 10");
  auto other = FragmentScanner::batch_predicates(filter, schema, stats, std::vector<uint64_t>(4, 10));
  ASSERT_TRUE(other);
  for (const auto& p : *other) EXPECT_EQ(p->to_string(), filter->to_string());
}

}  // namespace
}  // namespace vimra

/*
 * Checks plan nodes that wrap a stream or another node, together with helpers that register
 * metrics. The usual path is a source node or a ready item stream, then the node or stream under
 * test, then drain, which pulls to the end and records batch sizes and values. Strict re-batching
 * must keep the rows in order while changing where batches begin, tracing must change nothing but
 * the current span, and a one-shot node gives its stream away a single time. That last node has
 * state, so its checks depend on running before or after the first execute.
 */
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/plan_metrics.h"
#include "vimra-sqlplan/strict_batch_size_exec.h"
#include "vimra-sqlplan/traced_exec.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/basic_ops.h"
#include "vimra-sqlplan/tests/run_fixtures.h"

namespace vimra::sqlplan {
namespace {

using testing::int_batch;
using testing::Item;
using testing::range_batch;
using testing::SourceExec;
using testing::values_of;

// Pulls a stream to its end; an error item is recorded as -1 in the sizes.
struct Drained {
  std::vector<int64_t> sizes;
  std::vector<int32_t> values;
};
// Goes on after an error and returns only on the end item, so the stream given to it must reach an
// end after its errors. Whether items follow an error is thus visible in sizes: {-1, 2} against
// {-1}.
Drained drain(sql::RecordBatchStream& s) {
  Drained d;
  for (;;) {
    auto item = s.next();
    if (!item.has_value()) {
      d.sizes.push_back(-1);
      continue;
    }
    if (!item->has_value()) return d;
    d.sizes.push_back((*item)->num_rows());
    // A batch without columns has no values to read; only its row count is recorded.
    if ((*item)->num_columns() > 0) {
      auto v = values_of(**item);
      d.values.insert(d.values.end(), v.begin(), v.end());
    }
  }
}

TEST(StrictBatchSize, ReChunksToExactSizes) {
  auto err = sql::SqlError::execution("boom");
  struct Case {
    const char* name;
    size_t batch_size;
    std::vector<Item> input;
    std::vector<int64_t> sizes;  // -1: an error item
    // By default the input ends at its error, so batches listed behind the error are not read and
    // are left out of the expected sizes.
    rt::AfterError input_after_error = rt::AfterError::End;
  };
  // In "rows given before an error stay given", size 2 takes 2 of the 3 rows and holds 1; the
  // error passes, the input ends, and the held row comes out alone: {2, -1, 1}. With GoOn, the 2
  // held rows join the 2 behind the error, and those 4 rows give 3 and 1.
  std::vector<Case> cases = {
      {"2+2+2 -> 3,3", 3, {range_batch(0, 2), range_batch(2, 2), range_batch(4, 2)}, {3, 3}},
      {"7 -> 3,3,1", 3, {range_batch(0, 7)}, {3, 3, 1}},
      {"6 -> 3,3", 3, {range_batch(0, 6)}, {3, 3}},
      {"empty batches vanish", 3, {range_batch(0, 0), range_batch(0, 2), range_batch(0, 0), range_batch(2, 1)}, {3}},
      {"only empty batches", 3, {range_batch(0, 0), range_batch(0, 0)}, {}},
      {"nothing", 3, {}, {}},
      {"size 1 splits every row", 1, {range_batch(0, 3)}, {1, 1, 1}},
      {"size 0 is taken as 1", 0, {range_batch(0, 2)}, {1, 1}},
      {"largest size holds everything to the end", SIZE_MAX, {range_batch(0, 2), range_batch(2, 3)}, {5}},
      // An error passes at once; the rows held before it come out after it, with what the
      // input gives after the error when it goes on.
      {"error passes at once, held rows follow", 3, {range_batch(0, 2), std::unexpected(err), range_batch(2, 2)}, {-1, 2}},
      {"rows given before an error stay given", 2, {range_batch(0, 3), std::unexpected(err), range_batch(3, 2)}, {2, -1, 1}},
      {"an input that goes on after its error", 3, {range_batch(0, 2), std::unexpected(err), range_batch(2, 2)}, {-1, 3, 1},
       rt::AfterError::GoOn},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t total = 0;
    // The -1 marks are not rows and must not lower the total. The expected values are then 0 up to
    // total - 1, which also holds for inputs cut short by an error, as the numbering starts before
    // it.
    for (int64_t n : c.sizes) total += n > 0 ? static_cast<int32_t>(n) : 0;
    auto out = strict_batch_size_stream(testing::item_stream(testing::int_schema(), c.input, c.input_after_error),
                                        c.batch_size);
    auto d = drain(*out);
    EXPECT_EQ(d.sizes, c.sizes);
    std::vector<int32_t> expect;
    for (int32_t i = 0; i < total; ++i) expect.push_back(i);
    EXPECT_EQ(d.values, expect);  // every row given once, in order
    EXPECT_FALSE(out->next()->has_value());  // stays ended
  }
}

TEST(StrictBatchSize, BatchesWithoutColumnsJoinByRowCount) {
  auto empty = arrow::Schema::empty();
  // Such a batch carries nothing but its row count, so joining has to add counts: 2 + 2 + 1 rows
  // at size 3 give 3 and 2.
  auto rows = [&](int64_t n) {
    arrow::RecordBatchOptions o;
    o.row_count = n;
    return *arrow::RecordBatch::try_new_with_options(empty, {}, o);
  };
  auto out = strict_batch_size_stream(testing::item_stream(empty, {rows(2), rows(2), rows(1)}), 3);
  EXPECT_EQ(drain(*out).sizes, (std::vector<int64_t>{3, 2}));
}

TEST(StrictBatchSize, AFailedJoinLosesItsRowsAndTheStreamGoesOn) {
  // The second batch's column has another type: the join fails, its rows are lost, and the
  // stream goes on with the next input batch.
  auto other = arrow::schema({arrow::field("v", arrow::int64())});
  // The column has the same name v but is Int64, where the stream's schema says Int32.
  auto bad = *arrow::RecordBatch::try_new(other, {arrow::Int64Array::from_vector({9})});
  auto out = strict_batch_size_stream(testing::item_stream(testing::int_schema(), {range_batch(0, 1), bad, range_batch(5, 3)}), 3);
  auto first = out->next();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), sql::SqlErrorKind::External);
  // The Arrow error stays reachable inside the external one, so a caller can still get at the
  // cause.
  EXPECT_NE(first.error().external_as<arrow::Error>(), nullptr);
  auto d = drain(*out);
  // The values 0 and 9 went with the failed join. The three rows behind them form a full batch by
  // themselves, which shows that the lost rows are no longer counted towards the size.
  EXPECT_EQ(d.sizes, (std::vector<int64_t>{3}));
  EXPECT_EQ(d.values, (std::vector<int32_t>{5, 6, 7}));
}

TEST(StrictBatchSize, NodeReChunksEachPartitionOnItsOwn) {
  testing::SourceSpec spec;
  spec.partitions = {{range_batch(0, 2)}, {range_batch(10, 2), range_batch(12, 2)}};
  auto source = SourceExec::make(spec);
  auto node = StrictBatchSizeExec::make(source, 3);
  EXPECT_EQ(node->properties().partitioning.partition_count(), 2u);
  EXPECT_EQ(node->schema(), source->schema());
  // The temporary returned by execute owns the stream and lives until the end of the full
  // expression, long enough for drain to work on a reference to it.
  auto p0 = drain(**node->execute(0, nullptr));
  auto p1 = drain(**node->execute(1, nullptr));
  // Partition 0 ends with a short batch of 2 and is not topped up from partition 1, whose 4 rows
  // give 3 and 1.
  EXPECT_EQ(p0.sizes, (std::vector<int64_t>{2}));
  EXPECT_EQ(p1.sizes, (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(p1.values, (std::vector<int32_t>{10, 11, 12, 13}));

  EXPECT_EQ(node->display(sql::DisplayFormatType::Verbose), "StrictBatchSizeExec");
  EXPECT_EQ(node->debug_string(), "StrictBatchSizeExec { input: SourceExec, batch_size: 3 }");
  EXPECT_EQ(node->maintains_input_order(), std::vector<bool>{true});
  EXPECT_EQ(node->cardinality_effect(), sql::CardinalityEffect::Equal);
  // Rebuilding the node over a new child has to carry the batch size along. The node takes one
  // child, so an empty list is refused.
  auto copy = node->with_new_children({source});
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<const StrictBatchSizeExec>(*copy)->batch_size(), 3u);
  EXPECT_FALSE(node->with_new_children({}).has_value());
}

// Re-batching keeps every row: the input's statistics hold for each partition and for all.
TEST(StrictBatchSize, HandsOnTheInputsPartitionStatistics) {
  auto batch = range_batch(0, 4);
  auto source = sql::MemoryExec::try_new(batch.schema(), {{batch}, {range_batch(10, 2)}}).value();
  auto node = StrictBatchSizeExec::make(source, 3);
  // An unset partition asks for the node as a whole: 4 + 2 = 6 rows here.
  for (std::optional<size_t> partition : {std::optional<size_t>(), std::optional<size_t>(0), std::optional<size_t>(1)}) {
    auto got = node->partition_statistics(partition);
    auto want = source->partition_statistics(partition);
    ASSERT_TRUE(got && want);
    // Makes sure the source really knows its row count; otherwise two unknown values could agree
    // and the comparison would show nothing.
    EXPECT_TRUE(want->num_rows.is_exact());
    EXPECT_EQ(got->num_rows.kind, want->num_rows.kind);
    EXPECT_EQ(got->num_rows.get(), want->num_rows.get());
    EXPECT_EQ(got->total_byte_size.get(), want->total_byte_size.get());
  }
  EXPECT_EQ(node->partition_statistics(std::nullopt)->num_rows.get(), std::optional<size_t>(6));
}

TEST(TracedExec, PassesThroughAndPollsInsideItsSpan) {
  testing::SourceSpec spec;
  spec.partitions = {{range_batch(0, 2), std::unexpected(sql::SqlError::execution("x")), range_batch(2, 1)}};
  auto source = SourceExec::make(spec);

  // Without a span the node must still pass the stream through. The same source is executed once
  // per span.
  for (const Span& span : {Span::none(), Span("analyze")}) {
    auto node = TracedExec::make(source, span);
    auto stream = *node->execute(0, nullptr);
    EXPECT_EQ(stream->schema(), source->schema());
    EXPECT_EQ(drain(*stream).sizes, (std::vector<int64_t>{2, -1}));  // the error ends it
  }

  // A stream that checks which span is current while it is pulled.
  Span span("scan");
  // Ends at its first pull; what counts is the flag it sets on the way.
  struct Probe final : sql::RecordBatchStream {
    explicit Probe(Span s) : s(std::move(s)) {}
    arrow::SchemaRef schema() const override { return testing::int_schema(); }
    sql::BatchResult pull() override {
      inside = Span::is_current(s);
      return std::nullopt;
    }
    Span s;
    bool inside = false;
  };
  auto probe = std::make_unique<Probe>(span);
  // The probe is moved into the node next, so this pointer is the way back to its flag. It is
  // valid as long as the stream held by traced keeps the probe.
  auto* raw = probe.get();
  // TracedExec wraps a node, not a stream, so OneShotExec turns the probe into one. Both nodes are
  // temporaries here: the stream has to work without the test holding on to them.
  auto traced = *TracedExec::make(OneShotExec::make(std::move(probe)), span)->execute(0, nullptr);
  // The flag is a plain bool written on the other thread; join orders that write before the read
  // below.
  std::thread([&] { (void)traced->next(); }).join();  // entered on whichever thread pulls
  EXPECT_TRUE(raw->inside);
  // Neither execute, which ran on this thread, nor the pull on the other one leaves the span
  // current here.
  EXPECT_FALSE(Span::is_current(span));
  EXPECT_EQ(TracedExec::make(source, span)->display(sql::DisplayFormatType::Default), "TracedExec");
}

TEST(OneShotExec, ExecutesOnceAndShowsItsState) {
  auto schema = arrow::schema({arrow::field("a", arrow::int32()), arrow::field("bb", arrow::utf8())});
  // The item list is empty, yet the node does not start out exhausted: that state tells whether
  // the stream has been taken, not whether it has items.
  auto node = OneShotExec::make(testing::item_stream(schema, {}));
  EXPECT_EQ(node->display(sql::DisplayFormatType::Default), "OneShotStream: columns=[a,bb]");
  EXPECT_EQ(node->display(sql::DisplayFormatType::TreeRender), "OneShotStream\nexhausted=\ncolumns=[a,bb]");
  // Only the start is compared, as the schema's own text follows.
  EXPECT_TRUE(node->debug_string().starts_with("OneShotExec { exhausted: false, schema: Schema {"));
  // Statistics: unknown for its one partition, an internal error past it.
  EXPECT_TRUE(node->partition_statistics(0));
  auto past = node->partition_statistics(1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), sql::SqlErrorKind::Internal);
  EXPECT_EQ(past.error().message(), "Invalid partition index: 1, the partition count is 1");

  auto first = node->execute(3, nullptr);  // whatever the partition
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->schema(), schema);
  auto second = node->execute(0, nullptr);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), sql::SqlErrorKind::Execution);
  EXPECT_EQ(second.error().message(), "OneShotExec has already been executed");

  // Adjacent literals are joined by the language, so the expected text has nothing between
  // EXHAUSTED and columns.
  EXPECT_EQ(node->display(sql::DisplayFormatType::Verbose), "OneShotStream: EXHAUSTED" "columns=[a,bb]");
  EXPECT_EQ(node->display(sql::DisplayFormatType::TreeRender), "OneShotStream\nexhausted=EXHAUSTED\ncolumns=[a,bb]");
  EXPECT_TRUE(node->debug_string().starts_with("OneShotExec { exhausted: true, "));
  EXPECT_EQ(node->schema(), schema);  // still known without the stream

  // With no children to replace, the very same node comes back, so the exhausted state is shared
  // rather than reset.
  EXPECT_EQ(*node->with_new_children({}), node);
  auto refused = node->with_new_children({node});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Internal error: OneShotExec does not support children");

  auto bare = OneShotExec::make(testing::item_stream(arrow::Schema::empty(), {}));
  EXPECT_EQ(bare->display(sql::DisplayFormatType::Default), "OneShotStream: columns=[]");
}

TEST(OneShotExec, ConcurrentExecutionsHandOutTheStreamOnce) {
  auto node = OneShotExec::make(testing::item_stream(testing::int_schema(), {}));
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  // All threads compete for the one stream. Taking it has to be a single step: if checking and
  // taking were separate, two threads could both succeed.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (node->execute(0, nullptr).has_value()) got.fetch_add(1);
    });
  }
  // Every thread must have finished before the count is read, or a late success could be missed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), 1);
}

TEST(MetricHelpers, RegisteredValueIsTheOneInTheSet) {
  sql::ExecutionPlanMetricsSet set;
  auto iops = register_count_metric(set, "iops", 2);
  auto again = register_count_metric(set, "iops", 2);
  auto wait = register_time_metric(set, "wait_time", 2);
  iops->add(5);
  again->add(1);
  wait->add_duration(std::chrono::nanoseconds(70));
  auto snapshot = set.clone_inner();
  ASSERT_EQ(snapshot.metrics().size(), 3u);  // a repeated name makes a second metric
  // Metrics keep the order in which they were registered, so index 0 is the first "iops" and index
  // 2 is "wait_time". The reference points into snapshot, which must outlive it.
  const auto& m = *snapshot.metrics()[0];
  EXPECT_EQ(m.kind, sql::MetricKind::Count);
  EXPECT_EQ(m.name, "iops");
  EXPECT_EQ(m.partition, std::optional<size_t>(2));
  EXPECT_TRUE(m.labels.empty());
  // The handle and the set share one value: the 5 added after registration is seen here. The 1
  // added through again went to the second metric, and sum brings the two together as 6.
  EXPECT_EQ(m.value(), 5u);
  EXPECT_EQ(snapshot.sum(sql::MetricKind::Count, "iops"), std::optional<uint64_t>(6));
  EXPECT_EQ(snapshot.metrics()[2]->kind, sql::MetricKind::Time);
  EXPECT_EQ(snapshot.metrics()[2]->value(), 70u);
}

}  // namespace
}  // namespace vimra::sqlplan

// A filter + projection plan over 10M rows of (int64, float32, utf8) beside a hand-written
// loop that does the same work over the same arrays. The plan should stay within 2x of the
// loop; the ratio is reported, not asserted.
//
// Query: SELECT a, b * 2 AS b2, c WHERE a % 4 = 1 AND b < 0.5  (about 1 row in 8 passes)

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/arrow/record_batch.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/context.h"
#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/expr.h"

namespace {

// Generates ten million random rows and times two ways of filtering and projecting them: a query
// plan and a plain loop. input() builds the batches on its first call and keeps them for the life
// of the process, so both benchmarks read the same arrays, and each calls it before its timed loop
// to keep generation out of the figures. make_plan() stacks a projection on a filter on an
// in-memory source, and the plan benchmark drains the resulting stream batch by batch. Both sides
// publish out_rows; the times compare equal work when the two counts agree.
constexpr int64_t kRows = 10'000'000;
constexpr int64_t kBatch = 8192;

// One schema object serves both the generated batches and the plan, so the column names and types
// that the expressions are resolved against are those of the data.
arrow::SchemaRef input_schema() {
  static auto s = arrow::schema({arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::float32(), false),
                                 arrow::field("c", arrow::utf8(), false)});
  return s;
}

const std::vector<arrow::RecordBatch>& input() {
  static auto batches = [] {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<float> d(0, 4);
    std::vector<arrow::RecordBatch> out;
    // 10,000,000 rows at 8192 a batch give 1221 batches: 1220 full ones hold 9,994,240 rows and
    // the last takes the remaining 5,760, which is why n is cut to what is left.
    for (int64_t off = 0; off < kRows; off += kBatch) {
      int64_t n = std::min(kBatch, kRows - off);
      std::vector<int64_t> a(static_cast<size_t>(n));
      std::vector<float> b(static_cast<size_t>(n));
      std::vector<std::string> c(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        // The shift clears the top bit, so the value fits int64_t without turning negative. That
        // matters to the filter: in C++ a negative value % 4 is zero or negative and could not
        // equal 1.
        a[static_cast<size_t>(i)] = static_cast<int64_t>(rng() >> 1);
        b[static_cast<size_t>(i)] = d(rng);
        c[static_cast<size_t>(i)] = "row-" + std::to_string(off + i);
      }
      out.push_back(*arrow::RecordBatch::try_new(
          input_schema(), {arrow::Int64Array::from_vector(std::move(a)), arrow::Float32Array::from_vector(std::move(b)),
                           arrow::StringArray::from_strings(c)}));
    }
    return out;
  }();
  return batches;
}

sql::ExecutionPlanRef make_plan() {
  using namespace sql;
  auto s = input_schema();
  // The whole batch list goes in as one entry, which is the partition 0 that the benchmark
  // executes.
  auto src = *MemoryExec::try_new(s, {input()});
  auto pred = and_(eq(binary(col("a"), Operator::Modulo, lit(ScalarValue::int64(4))), lit(ScalarValue::int64(1))),
                   binary(col("b"), Operator::Lt, lit(ScalarValue::float32(0.5f))));
  auto filter = *FilterExec::try_new(*create_physical_expr(*pred, *s, {}), src);
  // Resolved against the source schema s although it runs above the filter, which works because
  // the filter drops rows and leaves the columns as they are.
  auto b2 = binary(col("b"), Operator::Multiply, lit(ScalarValue::float32(2.0f)));
  return *ProjectionExec::try_new({{*physical_col("a", *s), "a"},
                                   {*create_physical_expr(*b2, *s, {}), "b2"},
                                   {*physical_col("c", *s), "c"}},
                                  filter);
}

void BM_FilterProjectPlan(benchmark::State& state) {
  input();
  auto plan = make_plan();
  auto ctx = std::make_shared<sql::TaskContext>("bench", sql::SessionConfig::default_config(),
                                                *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
  int64_t out_rows = 0;
  for (auto _ : state) {
    // Reset on each iteration, so the counter reports the rows of one pass instead of a sum that
    // grows with the iteration count.
    out_rows = 0;
    // A stream is used up by reading it, so each iteration asks the same plan for a new one.
    auto stream = plan->execute(0, ctx);
    if (!stream) {
      state.SkipWithError(stream.error().to_string().c_str());
      return;
    }
    for (;;) {
      auto item = (*stream)->next();
      if (!item || !item->has_value()) break;
      out_rows += (*item)->num_rows();
      benchmark::DoNotOptimize(**item);
    }
  }
  state.counters["out_rows"] = static_cast<double>(out_rows);
  // Counts input rows rather than surviving ones, so items per second is a scan rate that can be
  // compared with the other benchmark.
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The same selection and arithmetic written out by hand: one pass per batch, output
// arrays built directly.
void BM_HandWrittenLoop(benchmark::State& state) {
  input();
  int64_t out_rows = 0;
  for (auto _ : state) {
    out_rows = 0;
    for (const auto& batch : input()) {
      const auto& a = arrow::as<arrow::Int64Array>(*batch.column(0));
      const auto& b = arrow::as<arrow::Float32Array>(*batch.column(1));
      const auto& c = arrow::as<arrow::StringArray>(*batch.column(2));
      std::vector<int64_t> oa;
      std::vector<float> ob;
      // Views point into the batch's string column, which lives in the static input, so no string
      // is copied while rows are being selected.
      std::vector<std::string_view> oc;
      for (int64_t i = 0; i < batch.num_rows(); ++i) {
        if (a.value(i) % 4 == 1 && b.value(i) < 0.5f) {
          oa.push_back(a.value(i));
          ob.push_back(b.value(i) * 2.0f);
          oc.push_back(c.value(i));
        }
      }
      // The size has to be read before the next line moves oa away.
      out_rows += static_cast<int64_t>(oa.size());
      auto ra = arrow::Int64Array::from_vector(std::move(oa));
      auto rb = arrow::Float32Array::from_vector(std::move(ob));
      auto rc = arrow::StringArray::from_vector(oc);
      // Without these uses the compiler could drop the building of arrays that nothing reads.
      benchmark::DoNotOptimize(ra);
      benchmark::DoNotOptimize(rb);
      benchmark::DoNotOptimize(rc);
    }
  }
  state.counters["out_rows"] = static_cast<double>(out_rows);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_FilterProjectPlan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandWrittenLoop)->Unit(benchmark::kMillisecond);

}  // namespace

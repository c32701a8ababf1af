// Merge-insert of 10,000 rows (half of them matching) into 1,000,000 rows of the documents
// schema plus a u64 key, beside what the merge cannot avoid done by hand in the same run:
// a scan of the key column and an append of the 10,000 rows; goal at most 2x.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/documents_rows.h"
#include "vimra/write/insert.h"
#include "vimra/merge_insert/merge_insert.h"
#include "vimra/scan/scanner.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;
using namespace bench_documents;

// This must be a multiple of kBatch, because target_rows hands out only whole batches, and of
// kSourceRows / 2, so that the matching keys fall at an even stride: 1,000,000 / 5,000 = 200.
constexpr int kTargetRows = 1'000'000;
constexpr int kSourceRows = 10'000;
constexpr int kBatch = 10'000;

// The key goes last and is not nullable; keyed() pushes its key column last to match this order.
arrow::SchemaRef keyed_schema() {
  arrow::Fields fields = documents_schema()->fields();
  fields.push_back(arrow::field("key", arrow::uint64(), false));
  return std::make_shared<arrow::Schema>(fields);
}

// The caller gives one key for each row, so keys must hold n values.
arrow::RecordBatch keyed(int start, int n, const std::vector<uint64_t>& keys) {
  auto chunk = make_chunk(start, n).batch;
  auto columns = chunk.columns();
  columns.push_back(arrow::UInt64Array::from_vector(keys));
  return arrow::RecordBatch::try_new(keyed_schema(), std::move(columns)).value();
}

Result<Dataset> write(const std::string& uri, BoxStream<arrow::RecordBatch> data, WriteMode mode) {
  WriteParams params;
  params.mode = mode;
  params.skip_auto_cleanup = true;
  return InsertBuilder(uri).with_params(params).execute(std::move(data),
                                                       Schema::try_from_arrow(*keyed_schema()).value());
}

// Rows 0 .. kTargetRows - 1 with key = row, made batch by batch as the write asks.
BoxStream<arrow::RecordBatch> target_rows() {
  // The lambda keeps its position in next between calls, so the stream can be read once; 100
  // batches come out before the empty optional ends it.
  return rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [next = 0]() mutable -> Result<std::optional<arrow::RecordBatch>> {
        if (next >= kTargetRows) return std::optional<arrow::RecordBatch>();
        std::vector<uint64_t> keys(kBatch);
        for (int i = 0; i < kBatch; ++i) keys[static_cast<size_t>(i)] = static_cast<uint64_t>(next + i);
        auto b = keyed(next, kBatch, keys);
        next += kBatch;
        return std::optional<arrow::RecordBatch>(std::move(b));
      });
}

// Half the keys spread over the table, half new.
arrow::RecordBatch source_rows(uint64_t fresh_from) {
  // With a stride of 200 the first half is 0, 200, ... 999,800, each present once in the target.
  // The second half is fresh_from to fresh_from + 4,999, which must not be in the table yet, or
  // the insert count checked by the benchmark would be off.
  std::vector<uint64_t> keys;
  for (int i = 0; i < kSourceRows / 2; ++i) keys.push_back(static_cast<uint64_t>(i) * (kTargetRows / (kSourceRows / 2)));
  for (int i = 0; i < kSourceRows / 2; ++i) keys.push_back(fresh_from + static_cast<uint64_t>(i));
  return keyed(0, kSourceRows, keys);
}

void BM_MergeInsertBesideScanAndAppend(benchmark::State& state) {
  Scratch scratch("merge_insert_bench");
  const std::string uri = scratch.dir + "/table";
  auto created = write(uri, target_rows(), WriteMode::Create);
  if (!created) {
    state.SkipWithError(created.error().to_string().c_str());
    return;
  }
  double measured = 0, reference = 0;
  // The first key past the target's 0 to 999,999. Each iteration moves it on by 20,000: the first
  // merges in new keys from 1,000,000 and appends from 1,010,000, and the second starts at
  // 1,020,000.
  uint64_t fresh = kTargetRows;
  for (auto _ : state) {
    // Loaded anew in each iteration, since the merge and the append of the one before have both
    // changed the table.
    auto latest = DatasetBuilder::from_uri(uri).load();
    if (!latest) {
      state.SkipWithError(latest.error().to_string().c_str());
      break;
    }
    auto dataset = std::make_shared<const Dataset>(std::move(*latest));
    auto source = source_rows(fresh);
    fresh += kSourceRows;
    // The same rows under keys of their own, so that later merges still match once.
    std::vector<uint64_t> append_keys;
    for (int i = 0; i < kSourceRows; ++i) append_keys.push_back(fresh + static_cast<uint64_t>(i));
    fresh += kSourceRows;
    auto appended_rows = keyed(0, kSourceRows, append_keys);

    // Loading the dataset and making both sets of rows happen before this point, so the merge time
    // holds neither.
    auto t0 = Clock::now();
    auto builder = MergeInsertBuilder::try_new(dataset, {"key"}).value();
    builder.when_matched(MatchedRowAction::update_all());
    auto merged = builder.build_job().value().execute_with_retries(sql::memory_stream(keyed_schema(), {source}));
    auto t1 = Clock::now();
    if (!merged || merged->second.num_updated_rows != kSourceRows / 2 ||
        merged->second.num_inserted_rows != kSourceRows / 2) {
      const std::string why = merged ? fmt::format("unexpected merge counts: {} updated, {} inserted",
                                                   merged->second.num_updated_rows, merged->second.num_inserted_rows)
                                     : merged.error().to_string();
      state.SkipWithError(why.c_str());
      break;
    }

    // The reference: read every key, then append the rows.
    auto t2 = Clock::now();
    // The scan reads the dataset the merge returned, so it also covers the 5,000 rows just
    // inserted.
    Scanner scanner(std::make_shared<const Dataset>(merged->first));
    if (!scanner.project({"key"})) {
      state.SkipWithError("project failed");
      break;
    }
    auto keys = scanner.into_stream();
    uint64_t seen = 0;
    // keys does not change inside the loop, so the condition only guards against a stream that did
    // not start; seen then stays 0 and the check after the append reports it.
    while (keys) {
      auto b = (*keys)->next();
      if (!b || !b->has_value()) break;
      seen += static_cast<uint64_t>((*b)->num_rows());
    }
    auto appended = write(uri, rt::stream_from_vector<arrow::RecordBatch, VimraError>({appended_rows}),
                          WriteMode::Append);
    auto t3 = Clock::now();
    // A lower bound, not an exact count: the table grows by 15,000 rows an iteration, 5,000 merged
    // in and 10,000 appended.
    if (!appended || seen < kTargetRows) {
      state.SkipWithError(appended ? "the key scan missed rows" : appended.error().to_string().c_str());
      break;
    }
    // Both sums grow together and only after the checks pass, so a failed iteration adds to
    // neither side.
    measured += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t3 - t2).count();
  }
  // At least 1, so that a run stopped early does not divide by zero.
  const auto n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["merge_insert_ms"] = benchmark::Counter(measured / n * 1e3);
  state.counters["scan_key_and_append_ms"] = benchmark::Counter(reference / n * 1e3);
  state.counters["ratio"] = benchmark::Counter(reference > 0 ? measured / reference : 0);
}
// The count is fixed because every iteration enlarges the table. The framework's own time covers
// the whole loop body, row making included, so the counters are the figures to compare.
BENCHMARK(BM_MergeInsertBesideScanAndAppend)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Compaction of 1,000 small fragments (10 rows of the documents schema each, one file per
// fragment as the indexer leaves them) into one, beside writing the same 10,000 rows once
// to a new dataset, in the same run; goal at most 2x.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/documents_rows.h"
#include "vimra/optimize/compaction.h"
#include "vimra/fragment/fragment.h"
#include "vimra/write/insert.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;
using namespace bench_documents;

// Ten in-memory batches are written twice per iteration: first split into tiny files that
// compact_files then merges, and then straight into a second dataset. Three clock readings bracket
// the compaction and the direct write, and their sums over the iterations become the reported
// counters. An iteration that doesn't start from the expected fragment count or doesn't end with a
// single fragment is reported as an error, not timed.
constexpr int kRows = 10'000;
constexpr int kFragmentRows = 10;

Schema schema() { return Schema::try_from_arrow(*documents_schema()).value(); }

Result<Dataset> create(const std::string& uri, std::vector<arrow::RecordBatch> batches, uint64_t rows_per_file) {
  WriteParams params;
  params.mode = WriteMode::Create;
  params.max_rows_per_file = rows_per_file;
  params.skip_auto_cleanup = true;
  return InsertBuilder(uri).with_params(params).execute(
      rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches)), schema());
}

void BM_CompactThousandSmallFragments(benchmark::State& state) {
  std::vector<arrow::RecordBatch> batches;
  // Steps through 0, 1000, ..., 9000, giving ten batches. They are built once, and create takes
  // its vector by value, so the originals survive each call.
  for (int s = 0; s < kRows; s += 1000) batches.push_back(make_chunk(s, 1000).batch);
  double measured = 0, reference = 0;
  for (auto _ : state) {
    Scratch scratch("compaction_bench");
    auto small = create(scratch.dir + "/small", batches, kFragmentRows);
    if (!small || small->get_fragments().size() != kRows / kFragmentRows) {
      state.SkipWithError("could not make the small fragments");
      break;
    }
    auto t0 = Clock::now();
    auto metrics = compact_files(*small, CompactionOptions{});
    // Ends the compaction and starts the reference write, so costly work placed before the second
    // create would count against the reference.
    auto t1 = Clock::now();
    if (!metrics || small->get_fragments().size() != 1) {
      state.SkipWithError(metrics ? "compaction left more than one fragment" : metrics.error().to_string().c_str());
      break;
    }
    // 1u << 20 is 1,048,576 rows, well above kRows, so the row limit doesn't split the reference.
    auto once = create(scratch.dir + "/once", batches, 1u << 20);
    auto t2 = Clock::now();
    if (!once) state.SkipWithError(once.error().to_string().c_str());
    measured += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto n = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["compact_ms"] = benchmark::Counter(measured / n * 1e3);
  state.counters["write_once_ms"] = benchmark::Counter(reference / n * 1e3);
  state.counters["ratio"] = benchmark::Counter(reference > 0 ? measured / reference : 0);
}
BENCHMARK(BM_CompactThousandSmallFragments)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

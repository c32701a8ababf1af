// The question's search (the 15 nearest rows, 768-d f32) over the same 100,000 vectors stored
// in 1, 100, 1,000 and 10,000 fragments, through the database layer's vector query on a
// table kept open (warm cache), beside hnswlib's brute force (SIMD, one thread) over the
// same vectors in the same run. Goal: <= 0.5x hnswlib at every fragment count. Printed
// beside it: the memory floor, the time to read the vectors' bytes once from memory, with
// one thread and with every core (measured; goal <= 2x the all-core floor).
// Arguments: rows (default 100000), then fragment counts (default 1 100 1000 10000); a count
// ending in "b" writes its rows as one write batch instead of batches of 1,024 rows (the pages
// then hold many more rows each; the search should not be slower for it). The tables are
// written to a scratch folder under /tmp, removed afterwards. Printed per count too: the peak
// resident memory of the table's open and the queries, beside the vectors' bytes.
#include <hnswlib/hnswlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/documents_rows.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/stream.h"
#include "tests/support/engine_db.h"
#include "vimra/write/insert.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDim = 768;
constexpr size_t kTopK = 15;
constexpr int kQueries = 10;
constexpr size_t kBatchRows = 1024;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The process's processor time (user and system) so far, in seconds.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double median_over_queries(const std::function<void(int)>& f) {
  std::vector<double> t;
  for (int q = 0; q < kQueries; ++q) {
    auto t0 = Clock::now();
    f(q);
    t.push_back(seconds_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

arrow::SchemaRef table_schema() {
  return arrow::schema({arrow::field("id", arrow::int64(), false),
                        arrow::field("vector",
                                     arrow::fixed_size_list(arrow::field("item", arrow::float32(), false),
                                                            static_cast<int32_t>(kDim)),
                                     false)});
}

std::vector<arrow::RecordBatch> batches_of(const std::vector<float>& v, size_t rows, size_t batch_rows) {
  std::vector<arrow::RecordBatch> out;
  for (size_t at = 0; at < rows; at += batch_rows) {
    const size_t n = std::min(batch_rows, rows - at);
    std::vector<int64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(at + i);
    auto vec = arrow::FixedSizeListArray::try_new(
                   arrow::field("item", arrow::float32(), false), static_cast<int32_t>(kDim),
                   arrow::Float32Array::from_vector(std::vector<float>(v.begin() + at * kDim, v.begin() + (at + n) * kDim)),
                   std::nullopt)
                   .value();
    out.push_back(arrow::RecordBatch::try_new(table_schema(), {arrow::Int64Array::from_vector(std::move(ids)), vec}).value());
  }
  return out;
}


// One read of every byte, folded with XOR into independent words so that the loop is
// bound by memory, not by an add's latency, and the reads cannot be left out.
uint64_t fold_range(const float* p, size_t n) {
  const auto* w = reinterpret_cast<const uint64_t*>(p);
  const size_t words = n / 2;
  uint64_t acc[16] = {};
  size_t i = 0;
  for (; i + 16 <= words; i += 16)
    for (int j = 0; j < 16; ++j) acc[j] ^= w[i + j];
  uint64_t s = 0;
  for (uint64_t a : acc) s ^= a;
  for (; i < words; ++i) s ^= w[i];
  return s;
}

double memory_floor(const std::vector<float>& v, unsigned threads) {
  return median_over_queries([&](int) {
    std::vector<std::thread> ts;
    std::vector<uint64_t> sums(threads);
    const size_t per = ((v.size() + threads - 1) / threads + 15) / 16 * 16;
    for (unsigned t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        const size_t from = std::min(v.size(), t * per), to = std::min(v.size(), from + per);
        sums[t] = fold_range(v.data() + from, to - from);
      });
    }
    for (auto& t : ts) t.join();
    volatile uint64_t sink = 0;
    for (uint64_t s : sums) sink = sink ^ s;
  });
}

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes; 0 when it cannot be read.
uint64_t status_bytes(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  uint64_t kib = 0;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      kib = std::strtoull(line + n + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib * 1024;
}

// Starts a new peak: the kernel's high-water mark is set back to the resident set now.
bool reset_peak_rss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  std::vector<std::pair<size_t, bool>> fragment_counts;  // (count, written as one batch)
  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    const size_t n = std::strtoull(argv[i], &end, 10);
    fragment_counts.emplace_back(n, end && *end == 'b');
  }
  if (fragment_counts.empty()) fragment_counts = {{1, false}, {1, true}, {100, false}, {1000, false}, {10000, false}};
  if (rows == 0 || std::any_of(fragment_counts.begin(), fragment_counts.end(), [](const auto& c) { return c.first == 0; })) {
    std::fprintf(stderr, "usage: fragments_knn_bench [rows] [fragment count[b]]...: rows and counts are numbers from 1\n");
    return 2;
  }

  std::vector<float> values(rows * kDim);
  bench_documents::fill_vector_values(values.data(), values.size(), 1);
  std::vector<std::vector<float>> queries(kQueries, std::vector<float>(kDim));
  for (int q = 0; q < kQueries; ++q) bench_documents::fill_vector_values(queries[q].data(), kDim, 1'000'000'007ull + q);

  hnswlib::L2Space space(kDim);
  hnswlib::BruteforceSearch<float> brute(&space, rows);
  for (size_t i = 0; i < rows; ++i) brute.addPoint(values.data() + i * kDim, i);
  std::vector<std::vector<int64_t>> expected(kQueries);
  const double t_ref = median_over_queries([&](int q) {
    auto heap = brute.searchKnn(queries[q].data(), kTopK);
    std::vector<int64_t> ids;
    while (!heap.empty()) {
      ids.push_back(static_cast<int64_t>(heap.top().second));
      heap.pop();
    }
    std::reverse(ids.begin(), ids.end());
    expected[q] = std::move(ids);
  });
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double floor_one = memory_floor(values, 1);
  const double floor_all = memory_floor(values, cores);
  std::printf("%zu x %zu-d f32, k = %zu, median of %d queries | hnswlib brute force (1 thread) %.2f ms | memory "
              "floor %.2f ms on 1 thread, %.2f ms on %u threads\n",
              rows, kDim, kTopK, kQueries, t_ref * 1e3, floor_one * 1e3, floor_all * 1e3, cores);
  std::fflush(stdout);

  for (auto [fragments, one_batch] : fragment_counts) {
    bench_documents::Scratch scratch("fragments_knn_bench");
    vimra::WriteParams params;
    params.mode = vimra::WriteMode::Create;
    params.max_rows_per_file = std::max<size_t>(1, rows / fragments);
    params.max_rows_per_group = std::min<uint64_t>(params.max_rows_per_group, params.max_rows_per_file);
    auto t0 = Clock::now();
    auto written = vimra::InsertBuilder(scratch.dir + "/vectors.vimra")
                       .with_params(params)
                       .execute(rt::stream_from_vector<arrow::RecordBatch, vimra::VimraError>(batches_of(values, rows, one_batch ? rows : kBatchRows)),
                                vimra::Schema::try_from_arrow(*table_schema()).value());
    if (!written) {
      std::printf("%zu fragments: write failed: %s\n", fragments, written.error().to_string().c_str());
      return 1;
    }
    const double t_write = seconds_since(t0);
    const size_t made = written->manifest->fragments->size();
    // The search's memory: the peak resident set from the table's open to the last query,
    // above the resident set just before the open (the bench's own copies of the vectors).
    const uint64_t rss_before = status_bytes("VmRSS");
    const bool peak_reset = reset_peak_rss();
    auto conn = sorvi::testing::engine_connection(scratch.dir);
    if (!conn) return 1;
    auto table = conn->open_table("vectors").execute();
    if (!table) {
      std::printf("open: %s\n", table.error().to_string().c_str());
      return 1;
    }
    // Warm: the first query opens what later ones keep and starts what the session reads in
    // the background for them (a big fragment's file read whole); queries go on for 300 ms
    // before the measured ones.
    for (const auto warm_from = Clock::now(); seconds_since(warm_from) < 0.3;) {
      if (auto warm = sorvi::testing::nearest_ids(*table, queries[0], kTopK); !warm) {
        std::printf("query: %s\n", warm.error().c_str());
        return 1;
      }
    }
    int same = 0;
    const double cpu0 = cpu_seconds();
    const auto wall0 = Clock::now();
    const double t = median_over_queries([&](int q) {
      auto ids = sorvi::testing::nearest_ids(*table, queries[q], kTopK);
      same += ids && *ids == expected[q];
    });
    const double cpu = cpu_seconds() - cpu0, wall = seconds_since(wall0);
    std::printf("%6zu fragments%s: search %8.2f ms | %.2fx hnswlib (goal <= 0.5) | %.1fx the %u-thread floor (goal "
                "<= 2) | same 15 ids %d/%d | written in %.1f s\n",
                made, one_batch ? " (one write batch)" : "", t * 1e3, t / t_ref, t / floor_all, cores, same, kQueries, t_write);
    // The cores the search kept busy: its processor time over its wall time, over all queries.
    std::printf("%6zu fragments: %.2f ms of processor time a query, %.2f cores busy\n", made, cpu / kQueries * 1e3,
                cpu / wall);
    const double vector_bytes = static_cast<double>(values.size() * sizeof(float));
    if (peak_reset) {
      const uint64_t peak = status_bytes("VmHWM");
      const double rise = peak > rss_before ? static_cast<double>(peak - rss_before) : 0.0;
      std::printf("%6zu fragments: peak RSS of open + search %.1f MB above %.1f MB before the open | %.2fx the vectors' "
                  "%.1f MB (goal <= 1.5)\n",
                  made, rise / 1e6, static_cast<double>(rss_before) / 1e6, rise / vector_bytes, vector_bytes / 1e6);
    }
    std::fflush(stdout);
    // FRAGMENTS_KNN_PROFILE_SECONDS=N: N more seconds of queries on this table, for a profiler
    // attached to the process once the line below is printed.
    if (const char* secs = std::getenv("FRAGMENTS_KNN_PROFILE_SECONDS")) {
      const double for_s = std::strtod(secs, nullptr);
      std::printf("profiling window: %.0f s of queries\n", for_s);
      std::fflush(stdout);
      const auto until = Clock::now() + std::chrono::duration<double>(for_s);
      int q = 0;
      for (; Clock::now() < until; ++q) (void)sorvi::testing::nearest_ids(*table, queries[q % kQueries], kTopK);
      std::printf("profiling window done: %d queries\n", q);
      std::fflush(stdout);
    }
  }
  return 0;
}

// The application's per-file lookup through the scanner, over a local table of 1,000,000
// documents rows (768 floats, ~60-character paths over 100,000 files, 750-character texts,
// a time; 10 fragments written once, untimed): the filter "file_path = '<one path>'" with and
// without a limit of 1, through Scanner::into_stream, beside a plain loop over the decoded
// file_path arrays gathering the matches (the loop stops at the first match under a limit
// of 1), and beside DuckDB running the same query over the same rows generated into its own
// table, in memory and on a database file (bench/duckdb/lookup.cjs, timed inside Node).
// Goal: at most 4x DuckDB's time. For
// comparison, the same lookup with every column read for every row before the filter (no
// late take).
//
// The table has no index: the lookup with `use_scalar_index` on (the application's setting)
// beside the same lookup with it off, alternated in one run; goal at most 1.02x. It also
// prints what planning the filter adds per lookup: the index list served from the cache
// (goal at most 1 us) and the scalar-index catalog built from it (goal at most 2 us).
//
// The application's own call: the same lookup through the database layer's query on a table
// kept open (`table.query().filter(...).limit(1)`, as the change check of every indexed
// file runs it, and without the limit), alternated with the direct scanner call on the
// same rows; goal: no slower than the scanner, and at most 1.5x DuckDB on a file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra/index_access/filter_split.h"
#include "vimra/dataset/index_list.h"
#include "vimra/write/insert.h"
#include "vimra/scan/scanner.h"
#include "vimradb/connection.h"
#include "vimradb/listing.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 768;
constexpr int kRows = 1'000'000;
constexpr int kBatchRows = 10'000;
constexpr int kFragmentRows = 100'000;
constexpr int kRowsPerFile = 10;
constexpr int kLookedUpFile = 54'321;

arrow::SchemaRef documents_schema() {
  return arrow::schema(
      {arrow::field("vector", arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), kDim), false),
       arrow::field("file_path", arrow::utf8(), false), arrow::field("text", arrow::utf8(), false),
       arrow::field("modified_time", arrow::uint64(), false)});
}

std::string path_of_file(int file) { return fmt::format("/home/user/Documents/projects/2024/report-{:06}-final.pdf", file); }

arrow::RecordBatch make_batch(int start, int n) {
  std::vector<float> values;
  values.reserve(static_cast<size_t>(n) * kDim);
  std::vector<std::string> paths, texts;
  std::vector<uint64_t> times;
  for (int r = start; r < start + n; ++r) {
    for (int d = 0; d < kDim; ++d) values.push_back(static_cast<float>((r * 31 + d * 7) % 1000) / 1000.0f);
    paths.push_back(path_of_file(r / kRowsPerFile));
    std::string text = fmt::format("chunk {} of the report: ", r);
    while (text.size() < 750) text += static_cast<char>('a' + (text.size() * 13 + static_cast<size_t>(r)) % 26);
    texts.push_back(std::move(text));
    times.push_back(1'700'000'000ull + static_cast<uint64_t>(r));
  }
  auto vectors = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), false), kDim,
                                                    arrow::Float32Array::from_vector(values), std::nullopt)
                     .value();
  return arrow::RecordBatch::try_new(documents_schema(), {vectors, arrow::StringArray::from_strings(paths),
                                                          arrow::StringArray::from_strings(texts),
                                                          arrow::UInt64Array::from_vector(times)})
      .value();
}

struct Table {
  // A table folder of a database folder, so that the database layer can open it too.
  std::string root = fmt::format("/tmp/scanner_bench_{}", ::getpid());
  std::string dir = root + "/documents.vimra";
  std::shared_ptr<const Dataset> dataset;
  // The reference's input: every file_path value, decoded, batch by batch.
  std::vector<std::shared_ptr<const arrow::StringArray>> paths;

  Table() {
    std::filesystem::remove_all(root);
    // Made batch by batch as the write pulls them: the whole table does not fit in memory twice.
    auto batches = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
        [this, next = 0]() mutable -> std::expected<std::optional<arrow::RecordBatch>, VimraError> {
          if (next >= kRows) return std::optional<arrow::RecordBatch>();
          arrow::RecordBatch b = make_batch(next, kBatchRows);
          paths.push_back(arrow::downcast<arrow::StringArray>(b.column(1)));
          next += kBatchRows;
          return std::optional<arrow::RecordBatch>(std::move(b));
        });
    WriteParams params;
    params.mode = WriteMode::Create;
    params.max_rows_per_file = kFragmentRows;
    auto d = InsertBuilder(dir).with_params(params).execute(std::move(batches),
                                                            Schema::try_from_arrow(*documents_schema()).value());
    if (!d) {
      fmt::print(stderr, "write failed: {}\n", d.error().to_string());
      std::abort();
    }
    dataset = std::make_shared<const Dataset>(std::move(*d));
    if (dataset->manifest->fragments->size() != kRows / kFragmentRows) {
      fmt::print(stderr, "the write made {} fragments, {} expected\n", dataset->manifest->fragments->size(),
                 kRows / kFragmentRows);
      std::abort();
    }
  }
  ~Table() { std::filesystem::remove_all(root); }
};

Table& table() {
  static Table t;
  return t;
}

// DuckDB's mean times of the lookup without and with the limit, in memory and on a database
// file, from one Node run; zero when Node or the package is missing (npm ci in bench/duckdb).
struct DuckDbTimes {
  double lookup_ms = 0, limit_one_ms = 0, file_lookup_ms = 0, file_limit_one_ms = 0;
};

const DuckDbTimes& duckdb_times() {
  static const DuckDbTimes times = [] {
    DuckDbTimes t;
    const std::string command = fmt::format("cd '{}/bench/duckdb' && node lookup.cjs {} {} {} 10", SORVI_SOURCE_DIR,
                                            kRows, kRowsPerFile, kLookedUpFile);
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return t;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    const int status = ::pclose(out);
    if (!read || status != 0 || std::sscanf(line, "lookup_ms=%lf limit_one_ms=%lf file_lookup_ms=%lf file_limit_one_ms=%lf", &t.lookup_ms,
                                         &t.limit_one_ms, &t.file_lookup_ms, &t.file_limit_one_ms) != 4) {
      fmt::print(stderr, "DuckDB reference did not run ({}); only the loop is reported\n", command);
      t = {};
    }
    return t;
  }();
  return times;
}

// The matching rows' positions, by a loop over the decoded paths.
size_t plain_loop(const std::string& target, bool first_only) {
  std::vector<size_t> matches;
  size_t base = 0;
  for (const auto& array : table().paths) {
    for (int64_t i = 0; i < array->length(); ++i) {
      if (array->value(i) == target) {
        matches.push_back(base + static_cast<size_t>(i));
        if (first_only) return matches.size();
      }
    }
    base += static_cast<size_t>(array->length());
  }
  return matches.size();
}

void lookup(benchmark::State& state, bool limit_one, bool all_early = false) {
  auto& t = table();
  const DuckDbTimes& duckdb = duckdb_times();
  const std::string target = path_of_file(kLookedUpFile);
  const size_t expected = limit_one ? 1 : kRowsPerFile;
  double measured = 0, reference = 0;
  int64_t runs = 0;
  auto once = [&]() {
    Scanner scanner(t.dataset);
    scanner.filter("file_path = '" + target + "'");
    if (all_early) scanner.early_columns({EarlyColumns::Kind::All, {}});
    if (limit_one && !scanner.limit(1, std::nullopt)) std::abort();
    auto stream = scanner.into_stream();
    if (!stream) std::abort();
    size_t rows = 0;
    while (true) {
      auto next = (*stream)->next();
      if (!next) {
        fmt::print(stderr, "read failed: {}\n", next.error().to_string());
        std::abort();
      }
      if (!next->has_value()) break;
      rows += static_cast<size_t>((**next).num_rows());
    }
    if (rows != expected) std::abort();
  };
  // One untimed run of each first: the pages the write and DuckDB's run pushed out come back.
  once();
  if (plain_loop(target, limit_one) != expected) std::abort();
  for (auto _ : state) {
    auto start = Clock::now();
    once();
    measured += std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    const size_t matched = plain_loop(target, limit_one);
    reference += std::chrono::duration<double>(Clock::now() - start).count();
    if (matched != expected) std::abort();
    ++runs;
  }
  state.counters["scanner_ms"] = benchmark::Counter(measured * 1e3 / static_cast<double>(runs));
  state.counters["loop_ms"] = benchmark::Counter(reference * 1e3 / static_cast<double>(runs));
  state.counters["ratio"] = benchmark::Counter(reference > 0 ? measured / reference : 0);
  if (!all_early) {
    const double duckdb_ms = limit_one ? duckdb.limit_one_ms : duckdb.lookup_ms;
    state.counters["duckdb_ms"] = benchmark::Counter(duckdb_ms);
    state.counters["duckdb_ratio"] =
        benchmark::Counter(duckdb_ms > 0 ? measured * 1e3 / static_cast<double>(runs) / duckdb_ms : 0);
  }
}

// The lookup with the index search on beside off, alternated so that both see the same
// machine; the index list and the catalog each timed over many calls.
void BM_PerFileLookupIndexOnBesideOff(benchmark::State& state) {
  auto& t = table();
  const std::string target = path_of_file(kLookedUpFile);
  auto once = [&](bool use_index) {
    Scanner scanner(t.dataset);
    scanner.filter("file_path = '" + target + "'");
    scanner.use_scalar_index(use_index);
    auto stream = scanner.into_stream();
    if (!stream) std::abort();
    size_t rows = 0;
    while (auto next = (*stream)->next().value()) rows += static_cast<size_t>(next->num_rows());
    if (rows != kRowsPerFile) std::abort();
  };
  once(true);
  once(false);
  // Medians, so that a pause of the shared machine in one call does not decide the ratio.
  std::vector<double> on, off;
  int64_t runs = 0;
  for (auto _ : state) {
    for (bool use_index : {runs % 2 == 0, runs % 2 != 0}) {
      const auto start = Clock::now();
      once(use_index);
      (use_index ? on : off).push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    ++runs;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double on_s = median(on), off_s = median(off);
  constexpr int kCalls = 20'000;
  auto per_call_us = [&](auto&& call) {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) call();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
  };
  const double list_us = per_call_us([&] {
    if (!load_indices(*t.dataset)) std::abort();
  });
  const double catalog_us = per_call_us([&] {
    auto catalog = scalar_index_columns(*t.dataset);
    if (!catalog || !catalog->empty()) std::abort();
  });
  // Planning alone, where the index search is the only difference between the two.
  auto plan_us = [&](bool use_index) {
    Scanner scanner(t.dataset);
    scanner.filter("file_path = '" + target + "'");
    scanner.use_scalar_index(use_index);
    return per_call_us([&] {
      if (!scanner.build_plan()) std::abort();
    });
  };
  const double plan_off_us = plan_us(false);
  const double plan_on_us = plan_us(true);
  state.counters["index_on_ms"] = benchmark::Counter(on_s * 1e3);
  state.counters["index_off_ms"] = benchmark::Counter(off_s * 1e3);
  state.counters["ratio"] = benchmark::Counter(off_s > 0 ? on_s / off_s : 0);
  state.counters["load_indices_us"] = benchmark::Counter(list_us);
  state.counters["catalog_us"] = benchmark::Counter(catalog_us);
  state.counters["plan_on_us"] = benchmark::Counter(plan_on_us);
  state.counters["plan_off_us"] = benchmark::Counter(plan_off_us);
}

// The lookup through the database layer's query beside the direct scanner call, alternated;
// medians of each.
void query_path_lookup(benchmark::State& state, bool limit_one) {
  auto& t = table();
  const DuckDbTimes& duckdb = duckdb_times();
  const std::string filter = "file_path = '" + path_of_file(kLookedUpFile) + "'";
  const size_t expected = limit_one ? 1 : kRowsPerFile;
  vimradb::ConnectRequest request;
  request.uri = t.root;
  auto conn = vimradb::connect(request);
  if (!conn) {
    fmt::print(stderr, "connect failed: {}\n", conn.error().to_string());
    std::abort();
  }
  auto opened = conn->open_table("documents").execute();
  if (!opened) {
    fmt::print(stderr, "open failed: {}\n", opened.error().to_string());
    std::abort();
  }
  const vimradb::Table& db_table = *opened;
  auto through_query = [&] {
    auto query = db_table.query();
    query.filter(filter);
    if (limit_one) query.limit(1);
    auto stream = query.execute_with_options(vimradb::QueryExecutionOptions{});
    if (!stream) {
      fmt::print(stderr, "the query did not start: {}\n", stream.error().to_string());
      std::abort();
    }
    size_t rows = 0;
    for (;;) {
      auto item = (*stream)->next();
      if (!item) {
        fmt::print(stderr, "query failed: {}\n", item.error().to_string());
        std::abort();
      }
      if (!*item) break;
      rows += static_cast<size_t>((**item).num_rows());
    }
    if (rows != expected) {
      fmt::print(stderr, "the query returned {} rows, {} expected\n", rows, expected);
      std::abort();
    }
  };
  auto through_scanner = [&] {
    Scanner scanner(t.dataset);
    scanner.filter(filter);
    if (limit_one && !scanner.limit(1, std::nullopt)) std::abort();
    auto stream = scanner.into_stream();
    if (!stream) std::abort();
    size_t rows = 0;
    for (;;) {
      auto next = (*stream)->next();
      if (!next) {
        fmt::print(stderr, "scan failed: {}\n", next.error().to_string());
        std::abort();
      }
      if (!next->has_value()) break;
      rows += static_cast<size_t>((**next).num_rows());
    }
    if (rows != expected) {
      fmt::print(stderr, "the scan returned {} rows, {} expected\n", rows, expected);
      std::abort();
    }
  };
  through_query();
  through_scanner();
  std::vector<double> query_s, scanner_s;
  int64_t runs = 0;
  for (auto _ : state) {
    const bool query_first = runs % 2 == 0;
    for (int i = 0; i < 2; ++i) {
      const bool q = (i == 0) == query_first;
      const auto start = Clock::now();
      q ? through_query() : through_scanner();
      (q ? query_s : scanner_s).push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    ++runs;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double q_ms = median(query_s) * 1e3, s_ms = median(scanner_s) * 1e3;
  const double duckdb_ms = limit_one ? duckdb.limit_one_ms : duckdb.lookup_ms;
  state.counters["query_ms"] = benchmark::Counter(q_ms);
  state.counters["scanner_ms"] = benchmark::Counter(s_ms);
  state.counters["query_over_scanner"] = benchmark::Counter(s_ms > 0 ? q_ms / s_ms : 0);
  state.counters["duckdb_ms"] = benchmark::Counter(duckdb_ms);
  state.counters["duckdb_ratio"] = benchmark::Counter(duckdb_ms > 0 ? q_ms / duckdb_ms : 0);
  const double file_ms = limit_one ? duckdb.file_limit_one_ms : duckdb.file_lookup_ms;
  state.counters["duckdb_file_ms"] = benchmark::Counter(file_ms);
  state.counters["duckdb_file_ratio"] = benchmark::Counter(file_ms > 0 ? q_ms / file_ms : 0);
}

void BM_PerFileLookup(benchmark::State& state) { lookup(state, false); }
void BM_PerFileLookupThroughTheQuery(benchmark::State& state) { query_path_lookup(state, false); }
void BM_PerFileLookupLimitOneThroughTheQuery(benchmark::State& state) { query_path_lookup(state, true); }
void BM_PerFileLookupLimitOne(benchmark::State& state) { lookup(state, true); }
void BM_PerFileLookupEveryColumnUpFront(benchmark::State& state) { lookup(state, false, true); }

BENCHMARK(BM_PerFileLookup)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerFileLookupThroughTheQuery)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerFileLookupLimitOneThroughTheQuery)->Iterations(11)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerFileLookupIndexOnBesideOff)->Iterations(41)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerFileLookupLimitOne)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PerFileLookupEveryColumnUpFront)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// A table written in one add beside the same rows written in 200 adds, in the same run, through
// the database layer: 1,000,000 rows of an int64 id, a short string, a float and a 384-d f32
// vector, handed over in batches of 10,000 (the one add takes them all; each of the 200 adds
// takes its 5,000 rows). On each table, round by round in turn so that both see the same load:
//  - the exhaustive search (the 10 nearest rows to a query vector, no index);
//  - a full scan of the three narrow columns (id, name, score).
// Printed for each: the median time, the processor time per query (all threads) and the cores
// that kept busy (processor time over wall time), and the one-add table's median over the
// 200-add table's. Goal: <= 1.1 for both, the one big fragment using every core as well as the
// many small ones. Run under VIMRA_CPU_THREADS=N, the cores busy show what the setting bounds.
// Arguments: rows (default 1000000), adds of the second table (default 200), dimension
// (default 384). The tables are written to a scratch folder under /tmp, removed afterwards.
// With ONE_ADD_BENCH_PROFILE=one (or many) and ONE_ADD_BENCH_PROFILE_QUERY=search (or scan), only
// that table's queries of that kind run after the warm-up, for ONE_ADD_BENCH_PROFILE_SECONDS
// (default 10), for a profiler of the whole run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/documents_rows.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "tests/support/engine_db.h"
#include "vimradb/connection.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBatchRows = 10'000;
constexpr size_t kTopK = 10;
constexpr int kRounds = 5;
constexpr int kQueriesPerRound = 4;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

arrow::SchemaRef table_schema(size_t dim) {
  return arrow::schema(
      {arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8(), false),
       arrow::field("score", arrow::float32(), false),
       arrow::field("vector",
                    arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), static_cast<int32_t>(dim)),
                    false)});
}

arrow::RecordBatch rows_batch(size_t start, size_t n, size_t dim) {
  std::vector<int64_t> ids(n);
  std::vector<std::string> names(n);
  std::vector<float> scores(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t r = start + i;
    ids[i] = static_cast<int64_t>(r);
    names[i] = fmt::format("n{}", r);
    scores[i] = static_cast<float>((r * 7919) % 10'000) / 10'000.0f;
  }
  std::vector<float> values(n * dim);
  bench_documents::fill_vector_values(values.data(), values.size(), 1 + start);
  auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), false),
                                                static_cast<int32_t>(dim), arrow::Float32Array::from_vector(values),
                                                std::nullopt)
                 .value();
  return arrow::RecordBatch::try_new(table_schema(dim), {arrow::Int64Array::from_vector(std::move(ids)),
                                                         arrow::StringArray::from_strings(names),
                                                         arrow::Float32Array::from_vector(std::move(scores)), vec})
      .value();
}

// The rows [start, end) in batches of kBatchRows, made as they are read.
class RowsReader final : public vimradb::RecordBatchReader {
 public:
  RowsReader(size_t start, size_t end, size_t dim) : at_(start), end_(end), dim_(dim) {}
  arrow::SchemaRef schema() const override { return table_schema(dim_); }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    if (at_ >= end_) return std::nullopt;
    const size_t n = std::min(kBatchRows, end_ - at_);
    auto b = rows_batch(at_, n, dim_);
    at_ += n;
    return b;
  }
  size_t at_, end_, dim_;
};

struct Measure {
  std::vector<double> wall;  // one per query
  double cpu = 0;            // over all queries
  double total_wall = 0;
  double median() const {
    auto v = wall;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
  void add(const std::function<void()>& f) {
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    f();
    const double w = seconds_since(t0);
    wall.push_back(w);
    total_wall += w;
    cpu += cpu_seconds() - c0;
  }
};

bool search(const vimradb::Table& table, const std::vector<float>& query) {
  auto ids = sorvi::testing::nearest_ids(table, query, kTopK);
  if (!ids || ids->size() != kTopK) {
    std::printf("search failed: %s\n", ids ? "too few rows" : ids.error().c_str());
    return false;
  }
  return true;
}

bool scan(const vimradb::Table& table, size_t rows) {
  auto stream = table.query().select_columns({"id", "name", "score"}).execute_with_options({});
  if (!stream) return false;
  size_t n = 0;
  for (;;) {
    auto item = (*stream)->next();
    if (!item) {
      std::printf("scan failed: %s\n", item.error().to_string().c_str());
      return false;
    }
    if (!*item) break;
    n += static_cast<size_t>((*item)->num_rows());
  }
  if (n != rows) std::printf("scan read %zu rows, not %zu\n", n, rows);
  return n == rows;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const size_t adds = argc > 2 ? std::max<size_t>(1, std::strtoull(argv[2], nullptr, 10)) : 200;
  const size_t dim = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 384;
  bench_documents::Scratch scratch("one_add_bench");
  // A connection (and session, with its caches) for each table, as if each were the only one
  // read: in one session the two would share one opened-file cache, and whichever held its
  // files would read faster for it.
  auto conn = sorvi::testing::engine_connection(scratch.dir + "/one");
  auto conn_many = sorvi::testing::engine_connection(scratch.dir + "/many");
  if (!conn || !conn_many) return 1;

  auto t0 = Clock::now();
  auto one = conn->create_empty_table("one_add", table_schema(dim)).execute();
  if (!one || !one->add(std::make_unique<RowsReader>(0, rows, dim))) {
    std::printf("the one add failed\n");
    return 1;
  }
  const double one_write = seconds_since(t0);
  t0 = Clock::now();
  auto many = conn_many->create_empty_table("many_adds", table_schema(dim)).execute();
  if (!many) return 1;
  for (size_t a = 0; a < adds; ++a) {
    const size_t from = rows * a / adds, to = rows * (a + 1) / adds;
    if (!many->add(std::make_unique<RowsReader>(from, to, dim))) {
      std::printf("add %zu failed\n", a);
      return 1;
    }
  }
  const double many_write = seconds_since(t0);
  // Opened afresh, as a reader of the tables would.
  auto a = conn->open_table("one_add").execute();
  auto b = conn_many->open_table("many_adds").execute();
  if (!a || !b) return 1;
  std::printf("%zu rows x %zu-d, batches of %zu: one add written in %.1f s, %zu adds in %.1f s\n", rows, dim,
              kBatchRows, one_write, adds, many_write);

  std::vector<std::vector<float>> queries(kQueriesPerRound, std::vector<float>(dim));
  for (int q = 0; q < kQueriesPerRound; ++q) bench_documents::fill_vector_values(queries[q].data(), dim, 7'000'000 + q);
  // A warm-up of each, untimed: the first query opens what later ones keep and starts what
  // the session reads in the background for them (a big fragment's file read whole); queries
  // go on for 300 ms.
  for (const auto warm_from = Clock::now(); seconds_since(warm_from) < 0.3;) {
    if (!search(*a, queries[0]) || !search(*b, queries[0]) || !scan(*a, rows) || !scan(*b, rows)) return 1;
  }

  if (const char* which = std::getenv("ONE_ADD_BENCH_PROFILE")) {
    const vimradb::Table& t = std::string(which) == "one" ? *a : *b;
    const char* kind = std::getenv("ONE_ADD_BENCH_PROFILE_QUERY");
    const bool scans = kind != nullptr && std::string(kind) == "scan";
    const auto p0 = Clock::now();
    int n = 0;
    const char* secs = std::getenv("ONE_ADD_BENCH_PROFILE_SECONDS");
    const double for_s = secs != nullptr ? std::strtod(secs, nullptr) : 10.0;
    for (; seconds_since(p0) < for_s; ++n) {
      if (!(scans ? scan(t, rows) : search(t, queries[n % kQueriesPerRound]))) return 1;
    }
    std::printf("profiled %d %s of the %s table\n", n, scans ? "scans" : "searches", which);
    return 0;
  }
  Measure search_one, search_many, scan_one, scan_many;
  bool ok = true;
  for (int r = 0; r < kRounds && ok; ++r) {
    for (int q = 0; q < kQueriesPerRound && ok; ++q) {
      search_one.add([&] { ok = ok && search(*a, queries[q]); });
      search_many.add([&] { ok = ok && search(*b, queries[q]); });
    }
    for (int q = 0; q < 2 && ok; ++q) {
      scan_one.add([&] { ok = ok && scan(*a, rows); });
      scan_many.add([&] { ok = ok && scan(*b, rows); });
    }
  }
  if (!ok) return 1;
  auto line = [&](const char* what, const Measure& m1, const Measure& m2) {
    const size_t n = m1.wall.size();
    std::printf("%-7s one add %8.2f ms (%.2f ms of processor time, %.1f cores busy) | %zu adds %8.2f ms (%.2f ms, %.1f "
                "cores) | %.2fx (goal <= 1.1), processor time %.2fx\n",
                what, m1.median() * 1e3, m1.cpu / static_cast<double>(n) * 1e3, m1.cpu / m1.total_wall, adds,
                m2.median() * 1e3, m2.cpu / static_cast<double>(n) * 1e3, m2.cpu / m2.total_wall,
                m1.median() / m2.median(), m1.cpu / m2.cpu);
  };
  line("search", search_one, search_many);
  line("scan", scan_one, scan_many);
  const char* threads = std::getenv("VIMRA_CPU_THREADS");
  std::printf("VIMRA_CPU_THREADS=%s, median of %zu searches and %zu scans each\n", threads ? threads : "(unset)",
              search_one.wall.size(), scan_one.wall.size());
  return 0;
}

// Small queries and index answers of a table beside the engines people would compare it with,
// same rows, same run. One table through the database layer (as the program opens it): rows
// of an int64 `id` (the row number), a string `name` ('n' followed by the row number modulo
// 5,000: 200 rows a value at 1M rows, spread over the table), a float `score` (a permutation
// of the rows onto [0, 1)) and a 384-d `vector` (a seeded Gaussian mixture), written in one add
// of 10,000-row batches; btrees on id, name and score and an IVF_PQ index (48 sub-vectors) on
// the vector. "No index" is the same table checked out at its version before the indices: the
// same data files. Each case alternates its sides run by run and prints medians, then the
// median over rounds:
//   count:  count_rows("score < 0.5") with the btree, without it, and DuckDB on a file
//           (bench/duckdb/peer_queries.cjs); goal: btree <= 1.1x no index;
//   range:  the rows (id, name, score) of a score range of 0.78% of rows with the btree,
//           without it, and DuckDB; goal: <= 1.1x no index, >= 1.0x DuckDB;
//   point:  `id = 123457` with the btree beside SQLite (an indexed table in a database file,
//           the statement prepared for each query), returning id, name and score (goal:
//           within 3x SQLite) and every column (goal: within 1.5x SQLite);
//   string: `name = 'n1234'` (200 rows) with the btree beside SQLite, the same two ways and
//           goals;
//   ivfpq:  the 10 nearest ids at refine 50 beside FAISS IndexIVFPQ (over our centroids, by
//           residual) + IndexRefineFlat (k_factor 50), the same nprobe; recall@10 against
//           exhaustive search; goal: >= 1.0x FAISS at recall >= 0.9;
//   beside: the 10 nearest of a filtered exhaustive search (`part = 3`, 10% of the rows) over
//           a table of 50,000 1536-d vectors held in one data file, alone and beside other
//           tables (24 of 4,000 such rows, a file each) whose scans between its queries take
//           the opened-file cache's room; goal: beside <= 1.5x alone. One thread: unless
//           VIMRA_CPU_THREADS is set, a run of this case alone sets it to 1 (with
//           PEER_BENCH_ROWS=20000 the items table it does not use is small).
// Settings: PEER_BENCH_ROWS (1,000,000), PEER_BENCH_CASES (count,range,point,string,ivfpq;
// beside only when named),
// PEER_BENCH_RUNS runs per round (20), PEER_BENCH_ROUNDS (3), PEER_BENCH_QUERIES vector
// queries (100), PEER_BENCH_NPROBE (20), PEER_BENCH_PARTITIONS (the table's default: the
// square root of the rows), PEER_BENCH_PEER_TRAIN_ITERS FAISS's PQ k-means rounds (25, its
// default). PEER_BENCH_OURS=1 runs our side of the chosen cases alone, for a
// profile; PEER_BENCH_OURS=2 its indexed side alone. PEER_BENCH_COLD=1 drops our table's files from
// the page cache before each timed run. The scratch folder under /tmp is removed at the end.
// Run it with OMP_WAIT_POLICY=PASSIVE: FAISS's idle OpenMP threads otherwise spin on every
// core through the queries that follow its parallel work (libgomp reads it only at start).
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/IndexRefine.h>
#include <faiss/utils/distances.h>
#include <fcntl.h>
#include <omp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bench/documents_rows.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "tests/support/engine_db.h"
#include "vimra-core/uuid.h"
#include "vimra/dataset/dataset_builder.h"
#include "vimra/dataset/index_list.h"
#include "vimra/index_access/vector_index_open.h"
#include "vimradb/table_indices.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDim = 384;
constexpr size_t kBatchRows = 10'000;
constexpr uint64_t kNames = 5'000;
constexpr size_t kTopK = 10;
constexpr uint32_t kRefine = 50;
constexpr uint32_t kSubVectors = 48;
// The range: [0.25, 0.25 + 2^-7), bounds every engine reads as the same float.
constexpr const char* kRangeLo = "0.25";
constexpr const char* kRangeHi = "0.2578125";

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

bool has_case(const std::string& name) {
  if (name == "beside") {
    const char* v = std::getenv("PEER_BENCH_CASES");
    if (v == nullptr || *v == 0) return false;
  }
  const char* v = std::getenv("PEER_BENCH_CASES");
  std::stringstream in(v && *v ? v : "count,range,point,string,ivfpq");
  for (std::string item; std::getline(in, item, ',');) {
    if (item == name) return true;
  }
  return false;
}

bool ours_only() { return env_size("PEER_BENCH_OURS", 0) != 0; }
// PEER_BENCH_OURS=2: the indexed side alone.
bool indexed_only() { return env_size("PEER_BENCH_OURS", 0) == 2; }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "peer_queries_bench: %s\n", what.c_str());
  std::exit(1);
}

// The processor seconds of every thread of this process.
double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The processor seconds of the calling thread.
double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The machine's 1-minute load average: the machine is shared.
std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  if (!read) return "?";
  std::string s(text);
  return s.substr(0, s.find(' '));
}

// ---- the rows ----

float score_of(uint64_t r) { return static_cast<float>(static_cast<double>((r * 2654435761ull) % 1000003ull) / 1000003.0); }
std::string name_of(uint64_t r) { return "n" + std::to_string(r % kNames); }

// Vectors around rows / 1,000 centres (at least 16), and queries near stored rows.
std::vector<float> mixture(size_t n) {
  const size_t clusters = std::max<size_t>(n / 1000, 16);
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> centres(clusters * kDim);
  for (auto& c : centres) c = g(rng) * 3.0f;
  std::vector<float> out(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    const size_t c = rng() % clusters;
    for (size_t j = 0; j < kDim; ++j) out[i * kDim + j] = centres[c * kDim + j] + g(rng);
  }
  return out;
}

std::vector<float> queries_near(const std::vector<float>& values, size_t nq) {
  const size_t n = values.size() / kDim;
  std::vector<float> queries(nq * kDim);
  std::mt19937 rng(99);
  std::normal_distribution<float> g(0.0f, 0.3f);
  for (size_t i = 0; i < nq; ++i) {
    const size_t r = rng() % n;
    for (size_t j = 0; j < kDim; ++j) queries[i * kDim + j] = values[r * kDim + j] + g(rng);
  }
  return queries;
}

arrow::SchemaRef table_schema() {
  return arrow::schema(
      {arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8(), false),
       arrow::field("score", arrow::float32(), false),
       arrow::field("vector",
                    arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), static_cast<int32_t>(kDim)),
                    false)});
}

class Rows final : public vimradb::RecordBatchReader {
 public:
  Rows(const std::vector<float>& values, size_t rows) : values_(values), rows_(rows) {}
  arrow::SchemaRef schema() const override { return table_schema(); }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    if (at_ >= rows_) return std::nullopt;
    const size_t n = std::min(kBatchRows, rows_ - at_);
    std::vector<int64_t> ids(n);
    std::vector<std::string> names(n);
    std::vector<float> scores(n);
    for (size_t i = 0; i < n; ++i) {
      ids[i] = static_cast<int64_t>(at_ + i);
      names[i] = name_of(at_ + i);
      scores[i] = score_of(at_ + i);
    }
    auto vectors = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(
        arrow::Float32Array::from_vector(std::vector<float>(values_.begin() + static_cast<ptrdiff_t>(at_ * kDim),
                                                            values_.begin() + static_cast<ptrdiff_t>((at_ + n) * kDim))),
        static_cast<int32_t>(kDim)));
    at_ += n;
    return arrow::RecordBatch::try_new(schema(), {arrow::Int64Array::from_vector(std::move(ids)),
                                                  arrow::StringArray::from_strings(names),
                                                  arrow::Float32Array::from_vector(std::move(scores)), vectors});
  }
  const std::vector<float>& values_;
  size_t rows_;
  size_t at_ = 0;
};

// ---- our side ----

// The rows of a query's stream; the first int64 column's values into `ids` when given.
size_t drain(vimradb::Result<vimradb::ResultBatchStreamRef> stream, std::vector<int64_t>* ids = nullptr) {
  if (!stream) fail("the query did not start: " + stream.error().to_string());
  size_t rows = 0;
  for (;;) {
    auto item = (*stream)->next();
    if (!item) fail("the query failed: " + item.error().to_string());
    if (!*item) return rows;
    rows += static_cast<size_t>((**item).num_rows());
    if (ids) {
      const auto& col = arrow::as<arrow::Int64Array>(*(**item).column(0));
      for (int64_t i = 0; i < col.length(); ++i) ids->push_back(col.value(i));
    }
  }
}

size_t filtered_rows(const vimradb::Table& table, const std::string& filter,
                     std::optional<std::vector<std::string>> columns = std::nullopt) {
  auto q = table.query();
  q.filter(filter);
  if (columns) q.select_columns(*columns);
  // PEER_BENCH_EXPLAIN=1: each query's plan, once.
  static std::set<std::string> shown;
  if (env_size("PEER_BENCH_EXPLAIN", 0) != 0 && shown.insert(filter + std::to_string(uintptr_t(&table))).second) {
    // PEER_BENCH_EXPLAIN=2: the plan as run, with each node's metrics.
    auto plan = env_size("PEER_BENCH_EXPLAIN", 0) == 2 ? q.analyze_plan() : q.explain_plan(true);
    std::printf("%s\n", plan ? plan->c_str() : plan.error().to_string().c_str());
  }
  return drain(q.execute_with_options(vimradb::QueryExecutionOptions{}));
}

uint64_t counted(const vimradb::Table& table, const std::string& filter) {
  auto n = table.base()->count_rows(filter);
  if (!n) fail("count_rows failed: " + n.error().to_string());
  return *n;
}

// ---- SQLite ----

class Sqlite {
 public:
  Sqlite(const std::string& file, const std::vector<float>& values, size_t rows) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) fail("sqlite open");
    exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    exec("CREATE TABLE items(id INTEGER, name TEXT, score REAL, vector BLOB)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO items VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (size_t at = 0; at < rows; at += kBatchRows) {
      exec("BEGIN");
      for (size_t r = at; r < std::min(rows, at + kBatchRows); ++r) {
        const std::string name = name_of(r);
        sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(r));
        sqlite3_bind_text(insert, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 3, score_of(r));
        sqlite3_bind_blob(insert, 4, &values[r * kDim], static_cast<int>(kDim * sizeof(float)), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) fail("sqlite insert");
        sqlite3_reset(insert);
      }
      exec("COMMIT");
    }
    sqlite3_finalize(insert);
    exec("CREATE INDEX items_id ON items(id); CREATE INDEX items_name ON items(name)");
  }
  ~Sqlite() { sqlite3_close(db_); }

  // The rows of `sql` (id, name, score and, when selected, vector), prepared here as a
  // query's plan is; every value is read.
  size_t rows(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail("sqlite prepare: " + sql);
    const int columns = sqlite3_column_count(s);
    size_t n = 0, bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      (void)sqlite3_column_int64(s, 0);
      bytes += static_cast<size_t>(sqlite3_column_bytes(s, 1));
      (void)sqlite3_column_double(s, 2);
      if (columns > 3) bytes += static_cast<size_t>(sqlite3_column_bytes(s, 3));
      ++n;
    }
    sqlite3_finalize(s);
    if (bytes == 0 && n != 0) fail("sqlite returned empty rows");
    return n;
  }

 private:
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) fail(fmt::format("sqlite: {}: {}", sql, err ? err : ""));
  }
  sqlite3* db_ = nullptr;
};

// ---- DuckDB ----

struct DuckDbTimes {
  double count_ms = 0, range_ms = 0;
  uint64_t count = 0, range_rows = 0;
};

// One Node run over the same id, name and score rows; zeros when Node or its package is missing.
DuckDbTimes duckdb_times(size_t rows, size_t iterations) {
  DuckDbTimes t;
  const std::string command = fmt::format("cd '{}/bench/duckdb' && node peer_queries.cjs {} 0.5 {} {} {}",
                                          SORVI_SOURCE_DIR, rows, kRangeLo, kRangeHi, iterations);
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return t;
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, out) != nullptr;
  const int status = ::pclose(out);
  unsigned long long count = 0, range_rows = 0;
  if (!read || status != 0 ||
      std::sscanf(line, "count_ms=%lf count=%llu range_ms=%lf range_rows=%llu", &t.count_ms, &count, &t.range_ms,
                  &range_rows) != 4) {
    std::printf("  DuckDB did not run (%s)\n", command.c_str());
    return {};
  }
  t.count = count;
  t.range_rows = range_rows;
  return t;
}

// ---- the cases ----

struct Bench {
  size_t rows = 0, runs = 0, rounds = 0;
  std::optional<vimradb::Table> indexed_, plain_;
  const vimradb::Table& indexed() const { return *indexed_; }
  const vimradb::Table& plain() const { return *plain_; }
  std::unique_ptr<Sqlite> sqlite;
  const std::vector<float>* values = nullptr;
};

// Runs every side of `sides` once per run, in an order that turns each run; the medians of a
// round for each side, then the median over rounds.
// PEER_BENCH_COLD=1: before each timed run our table's files leave the page cache, so that
// its reads go to the disk (the first query after a restart of the machine). Untimed. The
// peers' files stay where they are: the cold figures compare our own roads, not the peers.
std::string cold_dir;
void drop_table_pages() {
  if (cold_dir.empty()) return;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(cold_dir, ec)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

std::vector<double> alternate(const Bench& b, const std::vector<std::function<void()>>& sides,
                              const std::function<void(size_t)>& each_round = {}) {
  std::vector<std::vector<double>> round_medians(sides.size());
  for (size_t s = 0; s < sides.size(); ++s) {
    if (s == 0 || !indexed_only()) sides[s]();  // warm
  }
  for (size_t round = 0; round < b.rounds; ++round) {
    if (each_round) each_round(round);
    std::vector<std::vector<double>> times(sides.size());
    for (size_t run = 0; run < b.runs; ++run) {
      for (size_t i = 0; i < sides.size(); ++i) {
        const size_t s = (i + run) % sides.size();
        if (indexed_only() && s != 0) continue;
        drop_table_pages();
        const auto t0 = Clock::now();
        sides[s]();
        times[s].push_back(seconds_since(t0));
      }
    }
    for (size_t s = 0; s < sides.size(); ++s) round_medians[s].push_back(median(times[s]));
  }
  std::vector<double> out;
  for (auto& m : round_medians) out.push_back(median(m));
  return out;
}

void check(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

void count_and_range_cases(Bench& b) {
  uint64_t half = 0, in_range = 0;
  for (uint64_t r = 0; r < b.rows; ++r) {
    half += score_of(r) < 0.5f;
    in_range += score_of(r) >= 0.25f && score_of(r) < 0.2578125f;
  }
  std::vector<DuckDbTimes> duck;
  auto peer_round = [&](size_t) {
    if (!ours_only()) duck.push_back(duckdb_times(b.rows, b.runs));
  };
  if (has_case("count")) {
    const std::string filter = "score < 0.5";
    auto t = alternate(b,
                       {[&] { check(counted(b.indexed(), filter) == half, "count with the btree"); },
                        [&] { check(counted(b.plain(), filter) == half, "count without the index"); }},
                       peer_round);
    std::vector<double> duck_ms;
    for (auto& d : duck) {
      if (d.count_ms > 0) check(d.count == half, "DuckDB's count");
      duck_ms.push_back(d.count_ms);
    }
    const double d = median(duck_ms);
    std::printf("count_rows(\"%s\") (%lu rows): btree %.3f ms | no index %.3f ms | DuckDB file %.3f ms | "
                "btree/no index %.2f (goal <= 1.1) | DuckDB/btree %.2f | load %s\n",
                filter.c_str(), static_cast<unsigned long>(half), t[0] * 1e3, t[1] * 1e3, d, t[0] / t[1],
                d / (t[0] * 1e3), load_average().c_str());
    std::fflush(stdout);
    duck.clear();
  }
  if (has_case("range")) {
    const std::string filter = fmt::format("score >= {} AND score < {}", kRangeLo, kRangeHi);
    const std::vector<std::string> columns = {"id", "name", "score"};
    auto t = alternate(b,
                       {[&] { check(filtered_rows(b.indexed(), filter, columns) == in_range, "range with the btree"); },
                        [&] { check(filtered_rows(b.plain(), filter, columns) == in_range, "range without the index"); }},
                       peer_round);
    std::vector<double> duck_ms;
    for (auto& d : duck) {
      if (d.range_ms > 0) check(d.range_rows == in_range, "DuckDB's range");
      duck_ms.push_back(d.range_ms);
    }
    const double d = median(duck_ms);
    std::printf("range \"%s\" (%lu rows, id, name, score): btree %.3f ms | no index %.3f ms | DuckDB file %.3f ms | "
                "btree/no index %.2f (goal <= 1.1) | DuckDB/btree %.2f (goal >= 1.0) | load %s\n",
                filter.c_str(), static_cast<unsigned long>(in_range), t[0] * 1e3, t[1] * 1e3, d, t[0] / t[1],
                d / (t[0] * 1e3), load_average().c_str());
    std::fflush(stdout);
  }
}

// `columns`: the columns returned, every column when empty.
void lookup_case(Bench& b, const std::string& what, const std::string& filter, size_t expected,
                 const std::vector<std::string>& columns = {}) {
  std::string list = "id, name, score, vector", shown = "every column";
  std::optional<std::vector<std::string>> selected;
  if (!columns.empty()) {
    list = fmt::format("{}", fmt::join(columns, ", "));
    shown = list;
    selected = columns;
  }
  const std::string sql = "SELECT " + list + " FROM items WHERE " + filter;
  std::vector<std::function<void()>> sides = {
      [&] { check(filtered_rows(b.indexed(), filter, selected) == expected, what + " with the btree"); },
      [&] { check(filtered_rows(b.plain(), filter, selected) == expected, what + " without the index"); }};
  if (!ours_only()) sides.push_back([&] { check(b.sqlite->rows(sql) == expected, what + " in SQLite"); });
  // PEER_BENCH_AFTER: each timed query of one side (PEER_BENCH_PROBE_SIDE: 0 the btree, 1 no
  // index, 2 SQLite) right after untimed work of another kind, instead of the alternation:
  // "none" (back to back), "plain" (a query without the index), "sqlite", "sleep"
  // (PEER_BENCH_SLEEP_US, 1,000) or "spin" (1 ms busy on this thread).
  if (const char* after = std::getenv("PEER_BENCH_AFTER")) {
    const std::string before = after;
    const size_t side = std::min(env_size("PEER_BENCH_PROBE_SIDE", 0), sides.size() - 1);
    std::vector<double> times, thread_times, process_times;
    for (size_t i = 0; i < b.runs; ++i) {
      if (before == "plain") {
        sides[1]();
      } else if (before == "sqlite" && sides.size() > 2) {
        sides[2]();
      } else if (before == "sleep") {
        std::this_thread::sleep_for(std::chrono::microseconds(env_size("PEER_BENCH_SLEEP_US", 1000)));
      } else if (before == "spin") {
        const auto s0 = Clock::now();
        while (seconds_since(s0) < 1e-3) {
        }
      }
      const double c0 = thread_cpu(), p0 = process_cpu();
      const auto t0 = Clock::now();
      sides[side]();
      times.push_back(seconds_since(t0));
      thread_times.push_back(thread_cpu() - c0);
      process_times.push_back(process_cpu() - p0);
    }
    // The calling thread's processor time beside the wall time tells work from waiting; the
    // process's beside it tells work handed to other threads.
    std::printf("%s \"%s\" (%s), side %zu after %s: %.4f ms (this thread's CPU %.4f ms, the process's %.4f ms) | "
                "load %s\n",
                what.c_str(), filter.c_str(), shown.c_str(), side, after, median(times) * 1e3,
                median(thread_times) * 1e3, median(process_times) * 1e3, load_average().c_str());
    std::fflush(stdout);
    return;
  }
  auto t = alternate(b, sides);
  const double s = ours_only() ? 0 : t[2];
  // What planning alone costs of the indexed query, and the processor time of the whole.
  auto q = b.indexed().query();
  q.filter(filter);
  if (selected) q.select_columns(*selected);
  std::vector<double> plan_s, cpu_s;
  for (size_t i = 0; i < b.runs; ++i) {
    const auto t0 = Clock::now();
    if (!b.indexed().base()->create_plan(vimradb::PlanRequest{q.request()}, vimradb::QueryExecutionOptions{})) {
      fail("plan");
    }
    plan_s.push_back(seconds_since(t0));
    const double c0 = process_cpu();
    check(filtered_rows(b.indexed(), filter, selected) == expected, what + " with the btree");
    cpu_s.push_back(process_cpu() - c0);
  }
  const double goal = columns.empty() ? 1.5 : 3;
  std::printf("%s \"%s\" (%zu rows, %s): btree %.4f ms (plan %.4f ms, CPU %.4f ms) | no index %.3f ms | "
              "SQLite %.4f ms | btree/SQLite %.1f (goal <= %.1f) | load %s\n",
              what.c_str(), filter.c_str(), expected, shown.c_str(), t[0] * 1e3, median(plan_s) * 1e3,
              median(cpu_s) * 1e3, t[1] * 1e3, s * 1e3, s > 0 ? t[0] / s : 0, goal, load_average().c_str());
  std::fflush(stdout);
}

void ivfpq_case(Bench& b, double build_s) {
  const std::vector<float>& values = *b.values;
  const size_t n = b.rows;
  const size_t nq = env_size("PEER_BENCH_QUERIES", 100);
  const size_t nprobe = env_size("PEER_BENCH_NPROBE", 20);
  const std::vector<float> queries = queries_near(values, nq);
  std::vector<int64_t> truth(nq * kTopK);
  {
    std::vector<float> d(nq * kTopK);
    faiss::knn_L2sqr(queries.data(), values.data(), kDim, nq, n, kTopK, d.data(), truth.data());
  }
  auto recall = [&](const std::vector<std::vector<int64_t>>& got) {
    double hit = 0;
    for (size_t q = 0; q < nq; ++q) {
      std::set<int64_t> t(truth.begin() + static_cast<ptrdiff_t>(q * kTopK),
                          truth.begin() + static_cast<ptrdiff_t>((q + 1) * kTopK));
      for (int64_t id : got[q]) hit += static_cast<double>(t.count(id));
    }
    return hit / static_cast<double>(nq * kTopK);
  };

  // FAISS over our centroids, so that both sides probe the same partitions.
  auto dataset = vimra::DatasetBuilder::from_uri(b.indexed().base()->dataset_uri()).load();
  if (!dataset) fail("open: " + dataset.error().to_string());
  auto list = vimra::load_indices(*dataset);
  if (!list) fail("indices: " + list.error().to_string());
  const int32_t field = dataset->manifest->schema.field("vector")->id;
  std::string uuid;
  for (const auto& m : **list) {
    if (m.fields == std::vector<int32_t>{field}) uuid = vimra::uuid_to_string(m.uuid);
  }
  vimra::index::NoOpMetricsCollector none;
  auto opened = dataset->open_vector_index("vector", uuid, none);
  if (!opened) fail("open the vector index: " + opened.error().to_string());
  const auto& centroids = *(*opened)->ivf_model().centroids;
  faiss::IndexFlatL2 coarse(kDim);
  coarse.add(centroids.length(), arrow::as<arrow::Float32Array>(*centroids.values()).values().data());
  faiss::IndexIVFPQ ivfpq(&coarse, kDim, static_cast<size_t>(centroids.length()), kSubVectors, 8);
  ivfpq.by_residual = true;
  ivfpq.nprobe = nprobe;
  const auto t0 = Clock::now();
  if (!ours_only()) {
    omp_set_num_threads(static_cast<int>(std::min<unsigned>(std::thread::hardware_concurrency(), 8)));
    ivfpq.pq.cp.niter = static_cast<int>(env_size("PEER_BENCH_PEER_TRAIN_ITERS", 25));
    ivfpq.train(static_cast<faiss::Index::idx_t>(std::min<size_t>(n, 256 * 256)), values.data());
    ivfpq.add(static_cast<faiss::Index::idx_t>(n), values.data());
  }
  const double faiss_build_s = seconds_since(t0);
  faiss::IndexRefineFlat refined(&ivfpq, values.data());
  refined.k_factor = kRefine;

  std::vector<std::vector<int64_t>> ours_ids(nq), peer_ids(nq, std::vector<int64_t>(kTopK));
  auto ours = [&](size_t q) {
    std::vector<float> v(queries.begin() + static_cast<ptrdiff_t>(q * kDim),
                         queries.begin() + static_cast<ptrdiff_t>((q + 1) * kDim));
    auto query = b.indexed().query().nearest_to(v);
    query.limit(kTopK).select(vimradb::Selection{vimradb::Selection::Columns{{"id"}}});
    query.refine_factor(kRefine).minimum_nprobes(nprobe).maximum_nprobes(nprobe);
    ours_ids[q].clear();
    // PEER_BENCH_EXPLAIN: the first query's plan once, after the warm-up (2: as run, with
    // each node's metrics).
    static int firsts = 0;
    if (const size_t explain = env_size("PEER_BENCH_EXPLAIN", 0); explain != 0 && q == 0 && ++firsts == 2) {
      auto plan = explain == 2 ? query.analyze_plan() : query.explain_plan(true);
      std::printf("%s\n", plan ? plan->c_str() : plan.error().to_string().c_str());
    }
    drain(query.execute_vector(vimradb::QueryExecutionOptions{}), &ours_ids[q]);
  };
  std::vector<float> dist(kTopK);
  auto peer = [&](size_t q) { refined.search(1, &queries[q * kDim], kTopK, dist.data(), peer_ids[q].data()); };
  omp_set_num_threads(1);
  // Every probed partition read into memory once first, as FAISS holds its lists.
  for (size_t q = 0; q < nq; ++q) ours(q);
  std::vector<double> ours_rounds, peer_rounds;
  for (size_t round = 0; round < b.rounds; ++round) {
    std::vector<double> o, p;
    for (size_t q = 0; q < nq; ++q) {
      for (int side = 0; side < 2; ++side) {
        const bool our_turn = (side == 0) == (q % 2 == 0);
        if (!our_turn && ours_only()) continue;
        drop_table_pages();
        const auto t1 = Clock::now();
        our_turn ? ours(q) : peer(q);
        (our_turn ? o : p).push_back(seconds_since(t1));
      }
    }
    ours_rounds.push_back(median(o));
    peer_rounds.push_back(median(p));
  }
  const double o = median(ours_rounds), p = median(peer_rounds);
  std::printf("IVF_PQ m%u nprobe %zu refine %u (%zu queries, %zu partitions): ours %.3f ms recall %.4f | "
              "FAISS IVFPQ+refine %.3f ms (1 thread) recall %.4f | FAISS/ours %.2f (goal >= 1.0) | "
              "build ours %.1f s, FAISS train+add %.1f s | load %s\n",
              kSubVectors, nprobe, kRefine, nq, static_cast<size_t>(centroids.length()), o * 1e3, recall(ours_ids),
              p * 1e3, ours_only() ? 0.0 : recall(peer_ids), o > 0 ? p / o : 0, build_s, faiss_build_s,
              load_average().c_str());
  std::fflush(stdout);
}

// ---- a filtered exhaustive search beside other tables ----

constexpr size_t kWideDim = 1536;

arrow::SchemaRef wide_schema() {
  return arrow::schema(
      {arrow::field("id", arrow::int64(), false), arrow::field("part", arrow::int64(), false),
       arrow::field("vector",
                    arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), static_cast<int32_t>(kWideDim)),
                    false)});
}

// `rows` rows of an id, its part (id modulo 10) and a 1536-d vector seeded by `seed`.
class WideRows final : public vimradb::RecordBatchReader {
 public:
  WideRows(size_t rows, uint64_t seed) : rows_(rows), seed_(seed) {}
  arrow::SchemaRef schema() const override { return wide_schema(); }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    if (at_ >= rows_) return std::nullopt;
    const size_t n = std::min(kBatchRows, rows_ - at_);
    std::vector<int64_t> ids(n), parts(n);
    for (size_t i = 0; i < n; ++i) {
      ids[i] = static_cast<int64_t>(at_ + i);
      parts[i] = static_cast<int64_t>((at_ + i) % 10);
    }
    std::vector<float> values(n * kWideDim);
    bench_documents::fill_vector_values(values.data(), values.size(), seed_ * 1'000'003 + at_);
    auto vectors = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(
        arrow::Float32Array::from_vector(std::move(values)), static_cast<int32_t>(kWideDim)));
    at_ += n;
    return arrow::RecordBatch::try_new(schema(), {arrow::Int64Array::from_vector(std::move(ids)),
                                                  arrow::Int64Array::from_vector(std::move(parts)), vectors});
  }
  size_t rows_;
  uint64_t seed_;
  size_t at_ = 0;
};

template <typename Connection>
void beside_case(Bench& b, Connection& conn) {
  constexpr size_t kRows = 50'000, kOthers = 24, kOtherRows = 4'000;
  auto make = [&](const std::string& name, size_t rows, uint64_t seed) {
    auto created = conn.create_empty_table(name, wide_schema()).execute();
    if (!created) fail("create " + name + ": " + created.error().to_string());
    if (auto added = created->add(std::make_unique<WideRows>(rows, seed)); !added) {
      fail("add " + name + ": " + added.error().to_string());
    }
    return *created;
  };
  const vimradb::Table searched = make("wide", kRows, 1);
  std::vector<vimradb::Table> others;
  for (size_t i = 0; i < kOthers; ++i) others.push_back(make(fmt::format("other{}", i), kOtherRows, 2 + i));
  std::vector<float> query(kWideDim);
  bench_documents::fill_vector_values(query.data(), query.size(), 99);
  auto search = [&](const vimradb::Table& t, const char* filter) {
    auto q = t.query().nearest_to(query);
    q.limit(kTopK).select(vimradb::Selection{vimradb::Selection::Columns{{"id"}}});
    if (filter != nullptr) q.only_if(filter);
    return drain(q.execute_vector(vimradb::QueryExecutionOptions{}));
  };
  // Between the timed searches of the beside side, every other table is searched whole
  // (untimed): their files go into the opened-file cache as the program's other tables' do.
  auto others_read = [&] {
    for (const auto& t : others) check(search(t, nullptr) == kTopK, "a search of another table");
  };
  auto timed = [&](bool beside) {
    std::vector<double> rounds;
    for (size_t round = 0; round < b.rounds; ++round) {
      std::vector<double> times;
      for (size_t run = 0; run < b.runs; ++run) {
        if (beside) others_read();
        const auto t0 = Clock::now();
        check(search(searched, "part = 3") == kTopK, "the filtered search");
        times.push_back(seconds_since(t0));
      }
      rounds.push_back(median(times));
    }
    return median(rounds);
  };
  ::sync();
  // Alone first (after a warm-up), then beside the others, then alone again: each side's
  // figure is the median over its rounds, the alone side's over both of its turns.
  check(search(searched, "part = 3") == kTopK, "the filtered search");
  const double alone_1 = timed(false);
  const double beside = timed(true);
  const double alone_2 = timed(false);
  const double alone = std::min(alone_1, alone_2);
  const char* threads = std::getenv("VIMRA_CPU_THREADS");
  std::printf("filtered exhaustive search (part = 3, %zu x %zu-d, top %zu, VIMRA_CPU_THREADS=%s): alone %.3f ms "
              "(then %.3f ms) | beside %zu tables of %zu rows %.3f ms | beside/alone %.2f (goal <= 1.5) | load %s\n",
              kRows, kWideDim, kTopK, threads ? threads : "unset", alone_1 * 1e3, alone_2 * 1e3, kOthers, kOtherRows,
              beside * 1e3, alone > 0 ? beside / alone : 0, load_average().c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  // The beside case alone searches on one thread unless told otherwise, set before any pool.
  if (const char* cases = std::getenv("PEER_BENCH_CASES"); cases != nullptr && std::string(cases) == "beside") {
    ::setenv("VIMRA_CPU_THREADS", "1", 0);
  }
  Bench b;
  b.rows = env_size("PEER_BENCH_ROWS", 1'000'000);
  b.runs = std::max<size_t>(env_size("PEER_BENCH_RUNS", 20), 1);
  b.rounds = std::max<size_t>(env_size("PEER_BENCH_ROUNDS", 3), 1);
  std::printf("peer_queries_bench: %zu rows of id, name, score and a %zu-d vector, %zu-row batches; %zu runs x %zu "
              "rounds; %u cores, load %s\n",
              b.rows, kDim, kBatchRows, b.runs, b.rounds, std::thread::hardware_concurrency(), load_average().c_str());
  std::fflush(stdout);
  const bool vectors = has_case("ivfpq");
  const std::vector<float> values = vectors ? mixture(b.rows) : std::vector<float>(b.rows * kDim, 0.5f);
  b.values = &values;

  bench_documents::Scratch scratch("peer_queries_bench");
  auto conn = sorvi::testing::engine_connection(scratch.dir + "/db");
  if (!conn) fail(conn.error());
  auto t0 = Clock::now();
  auto created = conn->create_empty_table("items", table_schema()).execute();
  if (!created) fail("create: " + created.error().to_string());
  auto added = created->add(std::make_unique<Rows>(values, b.rows));
  if (!added) fail("add: " + added.error().to_string());
  const double write_s = seconds_since(t0);
  auto plain = conn->open_table("items").execute();
  if (!plain) fail("open: " + plain.error().to_string());
  if (auto r = plain->base()->checkout(*added); !r) fail("checkout: " + r.error().to_string());
  b.plain_ = *plain;
  for (const char* column : {"id", "name", "score"}) {
    vimradb::IndexBuilder request;
    request.columns = {column};
    request.index.value = vimradb::IndexKind::BTree{};
    if (auto r = created->base()->create_index(request); !r) fail("btree: " + r.error().to_string());
  }
  double build_s = 0;
  if (vectors) {
    vimradb::IndexBuilder request;
    request.columns = {"vector"};
    vimradb::IvfPqIndexBuilder pq;
    if (size_t p = env_size("PEER_BENCH_PARTITIONS", 0)) pq.num_partitions = static_cast<uint32_t>(p);
    pq.num_sub_vectors = kSubVectors;
    request.index.value = pq;
    t0 = Clock::now();
    if (auto r = created->base()->create_index(request); !r) fail("IVF_PQ: " + r.error().to_string());
    build_s = seconds_since(t0);
  }
  b.indexed_ = *created;
  std::printf("written in %.1f s; load %s\n", write_s, load_average().c_str());
  std::fflush(stdout);

  const bool lookups = has_case("point") || has_case("string");
  if (lookups && !ours_only()) {
    t0 = Clock::now();
    b.sqlite = std::make_unique<Sqlite>(scratch.dir + "/items.sqlite", values, b.rows);
    std::printf("SQLite written in %.1f s\n", seconds_since(t0));
  }
  ::sync();  // written back, so the queries do not share the disk with the write-back

  if (env_size("PEER_BENCH_COLD", 0) != 0) cold_dir = scratch.dir + "/db";
  if (has_case("count") || has_case("range")) count_and_range_cases(b);
  const std::vector<std::string> small = {"id", "name", "score"};
  if (has_case("point")) {
    const std::string filter = fmt::format("id = {}", 123457 % b.rows);
    lookup_case(b, "point lookup", filter, 1, small);
    lookup_case(b, "point lookup", filter, 1);
  }
  if (has_case("string")) {
    const uint64_t per_name = b.rows / kNames + (1234 < b.rows % kNames ? 1 : 0);
    lookup_case(b, "string equality", "name = 'n1234'", per_name, small);
    lookup_case(b, "string equality", "name = 'n1234'", per_name);
  }
  if (vectors) ivfpq_case(b, build_s);
  if (has_case("beside")) beside_case(b, *conn);
  return 0;
}

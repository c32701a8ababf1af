// Commits on a local dataset, each beside its reference in the same run:
//  - a one-fragment append commit (transaction file, manifest, rename: synced) beside a bare
//    publish of the same manifest bytes (write, fsync, rename, folder fsync); goal at most 4x;
//  - eight appending threads beside one writer, in commits per second; goal at least 0.3x;
//  - the transactions of 64 newer versions loaded beside reading their files one by one;
//  - eight processes each adding 50 batches of document rows to one table through the
//    database layer, beside one process adding the same 400: the latency of one add
//    (median, p99, max; goal p99 <= 100 ms, max <= 500 ms) and the wall time (goal <= 1.5x).
//    The processes are this program started again with --append-child.
// `commit_bench --appenders P N` runs only the last measure, P processes of N adds each, and
// prints its figures, with what the commit loops counted (vimra::commit_loop_totals): attempts
// per commit, time asleep in the back-off per add, the slot length, each pass's race (last look
// to the publication's outcome) and publication, the publications given up before the rename,
// and the slowest adds each with its attempts, time asleep and slot. With COMMIT_BENCH_MARKS set, each add of a child is bracketed by a
// failing access() of "/commit-bench-mark/begin/<pid>/<i>" and ".../end/...", so that a trace
// of the run (strace -f -ttt -T) can be cut into the adds (scripts/commit_trace.py).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/documents_rows.h"
#include "tests/support/engine_db.h"
#include "vimra/commit/commit_entries.h"
#include "vimradb/connection.h"
#include "vimradb/listing.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;

Fragment fragment_for(uint64_t n) {
  Fragment f;
  f.physical_rows = 1000;
  f.files = {DataFile{fmt::format("data/{:08x}.vimra", n), {0, 1}, {0, 1}, 2, 0, 4'000'000 + n}};
  return f;
}

Schema two_columns() {
  Schema s;
  for (int i = 0; i < 2; ++i) {
    Field f;
    f.id = i;
    f.name = i == 0 ? "path" : "text";
    f.logical_type = LogicalType("string");
    s.fields.push_back(f);
  }
  return s;
}

struct TempDataset {
  std::string dir;
  Dataset handle;

  TempDataset() {
    char tmpl[] = "/tmp/commit_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::vector<Fragment> first;
    for (uint64_t i = 0; i < 100; ++i) first.push_back(fragment_for(i));
    handle = *CommitBuilder(dir + "/ds").execute(
        Transaction::create(0, op::Overwrite{std::move(first), two_columns(), std::nullopt}));
  }
  ~TempDataset() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// write + fsync of a new file, rename over the final name, fsync of the folder.
void bare_publish(const std::string& folder, const std::string& bytes, uint64_t n) {
  const std::string staging = folder + "/staging-" + std::to_string(n);
  const std::string final_name = folder + "/" + std::to_string(n) + ".manifest";
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
  if (::rename(staging.c_str(), final_name.c_str()) != 0) std::abort();
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd < 0 || ::fsync(dfd) != 0) std::abort();
  ::close(dfd);
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_AppendCommitBesideBarePublish(benchmark::State& state) {
  TempDataset ds;
  const std::string reference = ds.dir + "/reference";
  std::filesystem::create_directories(reference);
  CommitConfig config;
  config.skip_auto_cleanup = true;
  double commit_s = 0, publish_s = 0;
  uint64_t n = 1000;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Status s = ds.handle.apply_commit(Transaction::create(ds.handle.version(), op::Append{{fragment_for(n)}}), {}, config);
    auto t1 = Clock::now();
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    // The reference publishes the bytes of the manifest just committed.
    state.PauseTiming();
    const std::string bytes = read_all(ds.dir + "/ds/" + ds.handle.manifest_location.path.as_str().substr(
                                                              ds.handle.manifest_location.path.as_str().find("_versions")));
    state.ResumeTiming();
    auto t2 = Clock::now();
    bare_publish(reference, bytes, n);
    auto t3 = Clock::now();
    commit_s += std::chrono::duration<double>(t1 - t0).count();
    publish_s += std::chrono::duration<double>(t3 - t2).count();
    ++n;
  }
  state.counters["commit_us"] = benchmark::Counter(commit_s * 1e6 / state.iterations());
  state.counters["publish_us"] = benchmark::Counter(publish_s * 1e6 / state.iterations());
  state.counters["ratio"] = benchmark::Counter(publish_s > 0 ? commit_s / publish_s : 0);
}
BENCHMARK(BM_AppendCommitBesideBarePublish)->Iterations(200)->Unit(benchmark::kMillisecond);

// The two commits of an indexed file (a delete of one fragment, the append of its new rows)
// on a table of `fragments` fragments: each writes the whole manifest. Wall and user CPU
// microseconds per pair: the wall time is mostly the kernel's file creation and syncs, the
// user time is what a commit's own code costs.
struct PairTimes {
  double wall_us = 0;
  double user_us = 0;
};

double user_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) * 1e-6;
}

PairTimes delete_and_append(size_t fragments, int pairs) {
  char tmpl[] = "/tmp/commit_bench_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::vector<Fragment> first;
  for (uint64_t i = 0; i < fragments; ++i) {
    first.push_back(fragment_for(i));
    first.back().id = i;
  }
  Dataset ds = *CommitBuilder(dir + "/ds").execute(
      Transaction::create(0, op::Overwrite{std::move(first), two_columns(), std::nullopt}));
  CommitConfig config;
  config.skip_auto_cleanup = true;
  uint64_t next = fragments;
  PairTimes t;
  for (int i = 0; i < pairs; ++i) {
    const uint64_t gone = ds.manifest->fragments->front().id;
    const double u0 = user_seconds();
    auto t0 = Clock::now();
    Status d = ds.apply_commit(Transaction::create(ds.version(), op::Delete{{}, {gone}, "path = 'x'"}), {}, config);
    Status a = ds.apply_commit(Transaction::create(ds.version(), op::Append{{fragment_for(next++)}}), {}, config);
    t.wall_us += std::chrono::duration<double>(Clock::now() - t0).count() * 1e6;
    t.user_us += (user_seconds() - u0) * 1e6;
    if (!d || !a) std::abort();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  t.wall_us /= pairs;
  t.user_us /= pairs;
  return t;
}

// The indexing road's commits at 10,000 fragments beside the same commits on one fragment.
void BM_DeleteAndAppendAt10kFragments(benchmark::State& state) {
  PairTimes one, many;
  for (auto _ : state) {
    one = delete_and_append(1, 100);
    many = delete_and_append(10000, 100);
  }
  state.counters["one_fragment_us"] = benchmark::Counter(one.wall_us);
  state.counters["fragments_10k_us"] = benchmark::Counter(many.wall_us);
  state.counters["ratio"] = benchmark::Counter(one.wall_us > 0 ? many.wall_us / one.wall_us : 0);
  state.counters["one_fragment_user_us"] = benchmark::Counter(one.user_us);
  state.counters["fragments_10k_user_us"] = benchmark::Counter(many.user_us);
}
BENCHMARK(BM_DeleteAndAppendAt10kFragments)->Iterations(1)->Unit(benchmark::kMillisecond);

// Commits per second of `threads` writers appending to one dataset.
double commit_rate(int threads, int per_thread) {
  TempDataset ds;
  CommitConfig config;
  config.skip_auto_cleanup = true;
  config.num_retries = 1000;
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Dataset mine = ds.handle;
      for (int i = 0; i < per_thread; ++i) {
        Status s = mine.apply_commit(
            Transaction::create(mine.version(), op::Append{{fragment_for(100000 * (t + 1) + i)}}), {}, config);
        if (!s) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures) return 0;
  return threads * per_thread / seconds;
}

void BM_EightWritersBesideOne(benchmark::State& state) {
  double one = 0, eight = 0;
  for (auto _ : state) {
    one = commit_rate(1, 64);
    eight = commit_rate(8, 8);
  }
  state.counters["one_writer_per_s"] = benchmark::Counter(one);
  state.counters["eight_writers_per_s"] = benchmark::Counter(eight);
  state.counters["ratio"] = benchmark::Counter(one > 0 ? eight / one : 0);
}
BENCHMARK(BM_EightWritersBesideOne)->Iterations(1)->Unit(benchmark::kSecond);

// The transactions of 64 newer versions loaded for a handle at version 1 (a fresh handle
// each time, so nothing is cached), beside reading the same manifest and transaction files one
// after another.
void BM_NewerVersionsBesideReads(benchmark::State& state) {
  TempDataset ds;
  CommitConfig config;
  config.skip_auto_cleanup = true;
  for (uint64_t i = 0; i < 64; ++i) {
    if (!ds.handle.apply_commit(Transaction::create(ds.handle.version(), op::Append{{fragment_for(1000 + i)}}), {},
                                config)) {
      state.SkipWithError("commit");
      return;
    }
  }
  std::vector<std::string> files;
  for (const char* folder : {"/ds/_versions", "/ds/_transactions"}) {
    for (const auto& e : std::filesystem::directory_iterator(ds.dir + folder)) files.push_back(e.path().string());
  }
  double load_s = 0, read_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto at_one = DatasetBuilder::from_uri(ds.dir + "/ds").with_version(1).load();
    if (!at_one) {
      state.SkipWithError(at_one.error().to_string().c_str());
      return;
    }
    state.ResumeTiming();
    auto t0 = Clock::now();
    auto newer = at_one->load_newer_versions();
    auto items = newer.transactions.collect();
    auto latest = newer.latest_dataset();
    auto t1 = Clock::now();
    if (!items || items->size() != 64 || !latest || latest->version() != 65) {
      state.SkipWithError("newer versions");
      return;
    }
    size_t bytes = 0;
    for (const auto& f : files) bytes += read_all(f).size();
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(bytes);
    load_s += std::chrono::duration<double>(t1 - t0).count();
    read_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["load_us"] = benchmark::Counter(load_s * 1e6 / state.iterations());
  state.counters["read_us"] = benchmark::Counter(read_s * 1e6 / state.iterations());
  state.counters["ratio"] = benchmark::Counter(read_s > 0 ? load_s / read_s : 0);
}
BENCHMARK(BM_NewerVersionsBesideReads)->Iterations(50)->Unit(benchmark::kMillisecond);

// ---- appends from several processes through the database layer ----

constexpr int kRowsPerAdd = 10;  // one indexed file's chunks

std::optional<vimradb::Table> open_documents(const std::string& db_dir) {
  vimradb::ConnectRequest request;
  request.uri = db_dir;
  auto conn = vimradb::connect(request);
  if (!conn) return std::nullopt;
  auto table = conn->open_table("documents").execute();
  if (!table) return std::nullopt;
  return *table;
}

// The child: waits until `go` exists, then adds `count` batches (rows numbered from
// `first_row`) one after another and writes each add's latency in microseconds, one a line.
int append_child(const std::string& db_dir, int first_row, int count, const std::string& go,
                 const std::string& out_path) {
  auto table = open_documents(db_dir);
  if (!table) return 2;
  std::vector<arrow::RecordBatch> batches;
  for (int i = 0; i < count; ++i) batches.push_back(bench_documents::make_chunk(first_row + i * kRowsPerAdd, kRowsPerAdd).batch);
  const bool marks = std::getenv("COMMIT_BENCH_MARKS") != nullptr;
  const long pid = static_cast<long>(::getpid());
  while (::access(go.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  std::string out;
  int i = 0;
  for (auto& b : batches) {
    if (marks) (void)::access(fmt::format("/commit-bench-mark/begin/{}/{}", pid, i).c_str(), F_OK);
    const vimra::CommitLoopTotals before = vimra::commit_loop_totals();
    auto t0 = Clock::now();
    auto added = table->add(sorvi::testing::one_batch(std::move(b)));
    auto t1 = Clock::now();
    if (marks) (void)::access(fmt::format("/commit-bench-mark/end/{}/{}", pid, i).c_str(), F_OK);
    const vimra::CommitLoopTotals after = vimra::commit_loop_totals();
    ++i;
    if (!added) {
      std::fprintf(stderr, "add failed: %s\n", added.error().to_string().c_str());
      return 3;
    }
    // The latency in microseconds, then the add's attempts, its time asleep and its slot length.
    out += fmt::format("{} {} {} {}\n", std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count(),
                       after.attempts - before.attempts, after.slept_ms - before.slept_ms,
                       after.slot_unit_ms - before.slot_unit_ms);
  }
  // Last line: the commit loop's totals of this process (commits, attempts, ms asleep).
  const vimra::CommitLoopTotals totals = vimra::commit_loop_totals();
  out += fmt::format("totals {} {} {} {} {} {} {} {}\n", totals.commits, totals.attempts, totals.slept_ms,
                     totals.slot_units, totals.slot_unit_ms, totals.race_us, totals.publish_us, totals.superseded);
  std::ofstream(out_path) << out;
  return 0;
}

struct AddDetail {
  double ms = 0;
  uint64_t attempts = 0, slept_ms = 0, slot_ms = 0;
};

struct AppendRun {
  std::vector<AddDetail> details;
  std::vector<double> latencies_ms;
  // Each process's first add, and the max over its later adds.
  std::vector<double> first_ms;
  double later_max_ms = 0;
  double wall_s = 0;
  // Summed over the processes: commits, attempts and time asleep in the back-off.
  uint64_t commits = 0, attempts = 0, slept_ms = 0, slot_units = 0, slot_unit_ms = 0, race_us = 0, publish_us = 0, superseded = 0;
  bool ok = true;
};

// `processes` children of `per_process` adds each on a fresh table; wall time from the go
// signal until the last child ends.
AppendRun run_appenders(int processes, int per_process) {
  AppendRun run;
  char tmpl[] = "/tmp/commit_bench_procs_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string db = dir + "/db";
  {
    vimradb::ConnectRequest request;
    request.uri = db;
    auto conn = vimradb::connect(request);
    if (!conn || !conn->create_empty_table("documents", bench_documents::documents_schema()).execute()) {
      run.ok = false;
      return run;
    }
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string go = dir + "/go";
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    std::vector<std::string> args{self,
                                  "--append-child",
                                  db,
                                  std::to_string(p * per_process * kRowsPerAdd),
                                  std::to_string(per_process),
                                  go,
                                  dir + "/latencies-" + std::to_string(p)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
      run.ok = false;
      break;
    }
    children.push_back(pid);
  }
  // Every child has opened the table and built its rows by now on this machine.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto start = Clock::now();
  std::ofstream(go) << "go";
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.ok = false;
  }
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  for (int p = 0; p < processes; ++p) {
    std::ifstream in(dir + "/latencies-" + std::to_string(p));
    bool first = true;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("totals ")) {
        std::istringstream fields(line.substr(7));
        uint64_t c = 0, a = 0, slept = 0, units = 0, unit_ms = 0, race = 0, publish = 0, given_up = 0;
        fields >> c >> a >> slept >> units >> unit_ms >> race >> publish >> given_up;
        run.superseded += given_up;
        run.race_us += race;
        run.publish_us += publish;
        run.commits += c;
        run.attempts += a;
        run.slept_ms += slept;
        run.slot_units += units;
        run.slot_unit_ms += unit_ms;
        continue;
      }
      std::istringstream fields(line);
      double us = 0;
      AddDetail detail;
      fields >> us >> detail.attempts >> detail.slept_ms >> detail.slot_ms;
      const double ms = us / 1000.0;
      detail.ms = ms;
      run.details.push_back(detail);
      run.latencies_ms.push_back(ms);
      if (first) run.first_ms.push_back(ms);
      if (!first) run.later_max_ms = std::max(run.later_max_ms, ms);
      first = false;
    }
  }
  if (run.latencies_ms.size() != static_cast<size_t>(processes * per_process)) run.ok = false;
  std::sort(run.latencies_ms.begin(), run.latencies_ms.end());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void BM_EightProcessesAddingBesideOne(benchmark::State& state) {
  AppendRun eight, one;
  for (auto _ : state) {
    one = run_appenders(1, 400);
    eight = run_appenders(8, 50);
  }
  if (!eight.ok || !one.ok) state.SkipWithError("an appending process failed");
  state.counters["eight_median_ms"] = benchmark::Counter(percentile(eight.latencies_ms, 0.5));
  state.counters["eight_p99_ms"] = benchmark::Counter(percentile(eight.latencies_ms, 0.99));
  state.counters["eight_max_ms"] = benchmark::Counter(eight.latencies_ms.empty() ? 0 : eight.latencies_ms.back());
  state.counters["one_median_ms"] = benchmark::Counter(percentile(one.latencies_ms, 0.5));
  state.counters["one_p99_ms"] = benchmark::Counter(percentile(one.latencies_ms, 0.99));
  state.counters["eight_wall_s"] = benchmark::Counter(eight.wall_s);
  state.counters["one_wall_s"] = benchmark::Counter(one.wall_s);
  state.counters["wall_ratio"] = benchmark::Counter(one.wall_s > 0 ? eight.wall_s / one.wall_s : 0);
}
BENCHMARK(BM_EightProcessesAddingBesideOne)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--append-child") {
    return append_child(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), argv[5], argv[6]);
  }
  if (argc == 4 && std::string_view(argv[1]) == "--appenders") {
    const int processes = std::stoi(argv[2]);
    const int per_process = std::stoi(argv[3]);
    AppendRun run = run_appenders(processes, per_process);
    std::sort(run.first_ms.begin(), run.first_ms.end());
    std::printf(
        "%d processes x %d adds: median %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms, wall %.2f s | first adds "
        "median %.1f ms, max %.1f ms; later adds max %.1f ms | attempts per commit %.2f, asleep %.1f ms per add, slot %.1f ms | per attempt: race %.2f ms, publish %.2f ms; given up before the rename %.2f per commit%s\n",
        processes, per_process, percentile(run.latencies_ms, 0.5), percentile(run.latencies_ms, 0.9),
        percentile(run.latencies_ms, 0.99), run.latencies_ms.empty() ? 0 : run.latencies_ms.back(), run.wall_s,
        percentile(run.first_ms, 0.5), run.first_ms.empty() ? 0 : run.first_ms.back(), run.later_max_ms,
        run.commits ? static_cast<double>(run.attempts) / static_cast<double>(run.commits) : 0.0,
        run.latencies_ms.empty() ? 0.0
                                 : static_cast<double>(run.slept_ms) / static_cast<double>(run.latencies_ms.size()),
        run.slot_units ? static_cast<double>(run.slot_unit_ms) / static_cast<double>(run.slot_units) : 0.0,
        run.attempts ? static_cast<double>(run.race_us) / 1e3 / static_cast<double>(run.attempts) : 0.0,
        run.attempts ? static_cast<double>(run.publish_us) / 1e3 / static_cast<double>(run.attempts) : 0.0,
        run.commits ? static_cast<double>(run.superseded) / static_cast<double>(run.commits) : 0.0, run.ok ? "" : " (a process failed)");
    // The slowest adds, each with its attempts, time asleep and slot length.
    std::sort(run.details.begin(), run.details.end(), [](const auto& a, const auto& b) { return a.ms > b.ms; });
    std::printf("  slowest adds (ms: attempts, asleep ms, slot ms):");
    for (size_t i = 0; i < std::min<size_t>(6, run.details.size()); ++i) {
      const AddDetail& d = run.details[i];
      std::printf(" %.0f: %llu, %llu, %llu;", d.ms, static_cast<unsigned long long>(d.attempts),
                  static_cast<unsigned long long>(d.slept_ms), static_cast<unsigned long long>(d.slot_ms));
    }
    std::printf("\n");
    return run.ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The read nodes over a local table of 1,000,000 documents rows (file_path, text,
// modified_time, in 10 fragments), each beside its reference in the same run:
//  - TakeExec of 100 random rows (all columns) over a OneShotExec of their addresses, beside
//    400 random 4 KiB preads into the same data files; goal at most 4x;
//  - a full scan of the three columns through FilteredReadExec, and through VimraScanExec,
//    beside preads of every data file's bytes from as many threads as the store's I/O
//    parallelism; goal at least 0.5x the raw throughput.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/context.h"
#include "vimra-io/object_store.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/exec/filtered_read_options.h"
#include "vimra/write/insert.h"
#include "vimra/exec/scan.h"
#include "vimra/exec/take.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;

// Must be a multiple of the 10,000-row batches that Table writes. Otherwise the table would hold
// more rows than this and the full-scan row check would abort.
constexpr int kRows = 1'000'000;
// Used both as the file size limit at write time and to turn a row number into an address, so the
// two stay in step.
constexpr int kFragmentRows = 100'000;

arrow::SchemaRef documents_schema() {
  return std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("file_path", arrow::utf8(), false),
                                                       arrow::field("text", arrow::utf8(), false),
                                                       arrow::field("modified_time", arrow::uint64(), false)});
}

// Rows start to start + n - 1, derived from the row number alone, so each run writes the same
// values. Twenty consecutive rows share a path: row 25 gets report-000001.pdf and time
// 1,700,000,025.
arrow::RecordBatch make_batch(int start, int n) {
  std::vector<std::string> paths, texts;
  std::vector<uint64_t> times;
  for (int r = start; r < start + n; ++r) {
    paths.push_back(fmt::format("/home/user/Documents/report-{:06}.pdf", r / 20));
    // Padded to 120 characters with letters that depend on position and row. Row 0 has a
    // 23-character prefix, so its first pad letter is 23 * 13 % 26 = 13, an 'n', the next an 'a',
    // and so on in turn.
    std::string text = fmt::format("chunk {} of the report: ", r);
    while (text.size() < 120) text += static_cast<char>('a' + (text.size() * 13 + static_cast<size_t>(r)) % 26);
    texts.push_back(std::move(text));
    times.push_back(1'700'000'000ull + static_cast<uint64_t>(r));
  }
  return arrow::RecordBatch::try_new(documents_schema(), {arrow::StringArray::from_strings(paths),
                                                          arrow::StringArray::from_strings(texts),
                                                          arrow::UInt64Array::from_vector(times)})
      .value();
}

// The dataset on disk, kept as long as this object lives. files and sizes run in parallel: entry i
// of both describes the data file of the i-th fragment in the manifest.
struct Table {
  std::string dir = fmt::format("/tmp/read_nodes_bench_{}", ::getpid());
  std::shared_ptr<const Dataset> dataset;
  std::vector<std::string> files;
  std::vector<uint64_t> sizes;

  Table() {
    // The directory name holds only the process id, so an earlier process with the same id may
    // have left one behind.
    std::filesystem::remove_all(dir);
    std::vector<arrow::RecordBatch> batches;
    for (int s = 0; s < kRows; s += 10'000) batches.push_back(make_batch(s, 10'000));
    WriteParams params;
    params.mode = WriteMode::Create;
    params.max_rows_per_file = kFragmentRows;
    auto d = InsertBuilder(dir)
                 .with_params(params)
                 .execute(rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches)),
                          Schema::try_from_arrow(*documents_schema()).value());
    if (!d) {
      fmt::print(stderr, "write failed: {}\n", d.error().to_string());
      std::abort();
    }
    dataset = std::make_shared<const Dataset>(std::move(*d));
    for (const auto& f : *dataset->manifest->fragments) {
      // Only the first file of a fragment is listed; the raw reads cover the whole table as long
      // as each fragment has just one.
      auto path = dir + "/data/" + f.files.front().path;
      files.push_back(path);
      sizes.push_back(std::filesystem::file_size(path));
    }
  }
  ~Table() { std::filesystem::remove_all(dir); }
};

// Built on the first call and shared by all three benchmarks. Each calls it before its timed loop,
// so writing the table does not count in the figures.
Table& table() {
  static Table t;
  return t;
}

// Each call assigns the counters anew, so the printed values are those of the last iteration, not
// a mean. Lower is better here: 2 ms against a 1 ms reference gives 2.
void report(benchmark::State& state, double measured_s, double reference_s, const char* name) {
  state.counters[std::string(name) + "_ms"] = benchmark::Counter(measured_s * 1e3);
  state.counters["reference_ms"] = benchmark::Counter(reference_s * 1e3);
  state.counters["ratio"] = benchmark::Counter(reference_s > 0 ? measured_s / reference_s : 0);
}

// 400 random 4 KiB preads spread over the files.
double random_preads(std::mt19937_64& rng) {
  auto& t = table();
  std::vector<int> fds;
  // Opened before the clock starts, so only the preads are timed.
  for (const auto& f : t.files) fds.push_back(::open(f.c_str(), O_RDONLY));
  std::vector<char> buf(4096);
  auto start = Clock::now();
  for (int i = 0; i < 400; ++i) {
    size_t f = rng() % fds.size();
    // Keeps the whole read inside the file: with 10,000 bytes the offset is at most 5,903 and the
    // read ends by byte 9,999. A file of 4,096 bytes or fewer is read from offset 0.
    uint64_t off = rng() % (t.sizes[f] > 4096 ? t.sizes[f] - 4096 : 1);
    if (::pread(fds[f], buf.data(), buf.size(), static_cast<off_t>(off)) < 0) std::abort();
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  return s;
}

void BM_TakeHundredRandomRows(benchmark::State& state) {
  auto& t = table();
  // The fixed seed repeats the same sequence in each run; the row choice and the reference offsets
  // draw from this one generator in turn.
  std::mt19937_64 rng(7);
  Projection projection = Projection::full(dataset_schema_source(t.dataset));
  for (auto _ : state) {
    std::vector<uint64_t> addrs;
    for (int i = 0; i < 100; ++i) {
      // Drawn with replacement, so a row can come up twice; the check below still wants 100 rows.
      uint64_t row = rng() % kRows;
      // Fragment in the high 32 bits, offset within it in the low 32. Row 345,678 becomes fragment
      // 3, offset 45,678. This holds only while fragments are numbered from 0 in row order and
      // filled to kFragmentRows.
      addrs.push_back(((row / kFragmentRows) << 32) | (row % kFragmentRows));
    }
    auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{row_addr_field()});
    auto batch = arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(addrs)}).value();
    auto input = sqlplan::OneShotExec::make(sql::memory_stream(schema, {batch}));
    // Making the node is timed along with running it; generating the addresses is not.
    auto start = Clock::now();
    auto node = TakeExec::try_new(t.dataset, input, projection).value().value();
    auto out = sql::collect(*node->execute(0, sql::SessionContext().task_ctx()).value());
    double measured = std::chrono::duration<double>(Clock::now() - start).count();
    if (!out || out->front().num_rows() != 100) std::abort();
    report(state, measured, random_preads(rng), "take");
  }
}
// The library's own time column also covers address generation and the reference preads, so read
// the counters instead.
BENCHMARK(BM_TakeHundredRandomRows)->Iterations(5)->Unit(benchmark::kMillisecond);

// Every data file's bytes, 1 MiB preads, files shared out over the threads.
double raw_file_reads(size_t threads) {
  auto& t = table();
  // Each increment hands one file to one thread. Threads beyond the number of files find the
  // counter past the end and finish at once.
  std::atomic<size_t> next{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (size_t i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      std::vector<char> buf(1 << 20);
      for (size_t f = next++; f < t.files.size(); f = next++) {
        int fd = ::open(t.files[f].c_str(), O_RDONLY);
        for (uint64_t off = 0; off < t.sizes[f]; off += buf.size()) {
          if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off)) < 0) std::abort();
        }
        ::close(fd);
      }
    });
  }
  // The threads hold references to this function's locals, so they must end before it returns; the
  // time is that of the slowest one.
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the node's one partition to its end; every row of the table must come back.
double seconds_to_read_every_row(const sql::ExecutionPlan& node) {
  // The caller has already built the node, so planning is left out, unlike in the take benchmark.
  auto start = Clock::now();
  auto stream = node.execute(0, sql::SessionContext().task_ctx()).value();
  int64_t rows = 0;
  for (;;) {
    // Three outcomes: an error aborts, an empty optional marks the end, and anything else is a
    // batch to count.
    auto b = stream->next();
    if (!b) std::abort();
    if (!b->has_value()) break;
    rows += (*b)->num_rows();
  }
  double measured = std::chrono::duration<double>(Clock::now() - start).count();
  if (rows != kRows) std::abort();
  return measured;
}

void BM_FullScanThreeColumns(benchmark::State& state) {
  auto& t = table();
  auto projection = std::make_shared<const Schema>(t.dataset->manifest->schema);
  const size_t threads = static_cast<size_t>(io::get_io_parallelism(*t.dataset->object_store).value());
  for (auto _ : state) {
    auto node = VimraScanExec::try_new(t.dataset, t.dataset->manifest->fragments, std::nullopt, projection,
                                       VimraScanConfig{})
                    .value();
    double measured = seconds_to_read_every_row(*node);
    // Throughput ratio: raw time over scan time (at least 0.5 is the goal).
    double raw = raw_file_reads(threads);
    state.counters["scan_ms"] = benchmark::Counter(measured * 1e3);
    state.counters["reference_ms"] = benchmark::Counter(raw * 1e3);
    // The inverse of the ratio in report(), so higher is better: raw 120 ms against a scan of 200
    // ms gives 0.6.
    state.counters["throughput_ratio"] = benchmark::Counter(measured > 0 ? raw / measured : 0);
  }
}
BENCHMARK(BM_FullScanThreeColumns)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_FilteredReadThreeColumns(benchmark::State& state) {
  auto& t = table();
  const size_t threads = static_cast<size_t>(io::get_io_parallelism(*t.dataset->object_store).value());
  for (auto _ : state) {
    auto options = FilteredReadOptions::basic_full_read(t.dataset);
    // Every column is asked for, to match the raw reads, which fetch all the bytes of the files.
    options.projection = Projection::full(dataset_schema_source(t.dataset));
    auto node = FilteredReadExec::try_new(t.dataset, options, nullptr).value();
    double measured = seconds_to_read_every_row(*node);
    double raw = raw_file_reads(threads);
    state.counters["read_ms"] = benchmark::Counter(measured * 1e3);
    state.counters["reference_ms"] = benchmark::Counter(raw * 1e3);
    state.counters["throughput_ratio"] = benchmark::Counter(measured > 0 ? raw / measured : 0);
  }
}
BENCHMARK(BM_FilteredReadThreeColumns)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

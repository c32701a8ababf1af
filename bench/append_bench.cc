// Appends of documents rows (768 floats, a 750-character text, a path and a time) to a local
// dataset, each beside its reference in the same run:
//  - 10,000 rows in one commit beside the same Arrow buffer bytes written with write and
//    fsync to one file; goal at most 2x;
//  - 100 commits of 100 rows beside the same bytes written to 100 files, each with write and
//    fsync; goal at most 4x (each commit makes three durable objects).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/documents_rows.h"
#include "vimra/write/insert.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;
using namespace bench_documents;

constexpr int kRows = 10'000;

void write_synced(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
}

Schema schema() { return Schema::try_from_arrow(*documents_schema()).value(); }

// A dataset with one row, so every measured write is an append.
Dataset seeded(const std::string& uri) {
  WriteParams params;
  params.mode = WriteMode::Create;
  return InsertBuilder(uri)
      .with_params(params)
      .execute(rt::stream_from_vector<arrow::RecordBatch, VimraError>({make_chunk(kRows, 1).batch}), schema())
      .value();
}

// The handle at the new version.
Result<Dataset> append(const Dataset& dataset, std::vector<arrow::RecordBatch> batches) {
  WriteParams params;
  params.mode = WriteMode::Append;
  params.skip_auto_cleanup = true;
  return InsertBuilder(std::make_shared<const Dataset>(dataset))
      .with_params(params)
      .execute(rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches)), schema());
}

void report(benchmark::State& state, double measured_s, double reference_s) {
  state.counters["append_ms"] = benchmark::Counter(measured_s * 1e3);
  state.counters["reference_ms"] = benchmark::Counter(reference_s * 1e3);
  state.counters["ratio"] = benchmark::Counter(reference_s > 0 ? measured_s / reference_s : 0);
}

void BM_OneCommitOf10000Rows(benchmark::State& state) {
  std::vector<Chunk> chunks;
  for (int s = 0; s < kRows; s += 1000) chunks.push_back(make_chunk(s, 1000));
  std::string all_bytes;
  std::vector<arrow::RecordBatch> batches;
  for (auto& c : chunks) {
    all_bytes += c.bytes;
    batches.push_back(c.batch);
  }
  double measured = 0, reference = 0;
  for (auto _ : state) {
    Scratch scratch("append_bench");
    Dataset d = seeded(scratch.dir + "/ds");
    auto t0 = Clock::now();
    auto s = append(d, batches);
    auto t1 = Clock::now();
    if (!s) state.SkipWithError(s.error().to_string().c_str());
    write_synced(scratch.dir + "/reference.bin", all_bytes);
    auto t2 = Clock::now();
    measured += std::chrono::duration<double>(t1 - t0).count();
    reference += std::chrono::duration<double>(t2 - t1).count();
  }
  report(state, measured / state.iterations(), reference / state.iterations());
}
BENCHMARK(BM_OneCommitOf10000Rows)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HundredCommitsOf100Rows(benchmark::State& state) {
  std::vector<Chunk> chunks;
  for (int s = 0; s < kRows; s += 100) chunks.push_back(make_chunk(s, 100));
  double measured = 0, reference = 0;
  for (auto _ : state) {
    Scratch scratch("append_bench");
    Dataset d = seeded(scratch.dir + "/ds");
    for (size_t i = 0; i < chunks.size(); ++i) {
      auto t0 = Clock::now();
      auto s = append(d, {chunks[i].batch});
      auto t1 = Clock::now();
      if (s) d = std::move(*s);
      if (!s) state.SkipWithError(s.error().to_string().c_str());
      write_synced(fmt::format("{}/reference-{}.bin", scratch.dir, i), chunks[i].bytes);
      auto t2 = Clock::now();
      measured += std::chrono::duration<double>(t1 - t0).count();
      reference += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  report(state, measured / state.iterations(), reference / state.iterations());
}
BENCHMARK(BM_HundredCommitsOf100Rows)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

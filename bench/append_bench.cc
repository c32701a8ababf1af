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

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra/insert.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 768;
constexpr int kRows = 10'000;

arrow::SchemaRef documents_schema() {
  return std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("vector", arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), kDim), false),
      arrow::field("file_path", arrow::utf8(), false), arrow::field("text", arrow::utf8(), false),
      arrow::field("modified_time", arrow::uint64(), false)});
}

// One batch of rows [start, start + n) and the bytes of its Arrow buffers.
struct Chunk {
  arrow::RecordBatch batch;
  std::string bytes;
};

template <typename T>
void append_bytes(std::string& out, const std::vector<T>& v) {
  out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

Chunk make_chunk(int start, int n) {
  std::vector<float> values;
  std::vector<std::string> paths, texts;
  std::vector<uint64_t> times;
  values.reserve(static_cast<size_t>(n) * kDim);
  for (int r = start; r < start + n; ++r) {
    for (int d = 0; d < kDim; ++d) values.push_back(static_cast<float>((r * 31 + d * 7) % 1000) / 1000.0f);
    paths.push_back(fmt::format("/home/user/Documents/report-{:05}.pdf", r / 20));
    std::string text = fmt::format("chunk {} of the report: ", r);
    while (text.size() < 750) text += static_cast<char>('a' + (text.size() * 13 + r) % 26);
    texts.push_back(std::move(text));
    times.push_back(1'700'000'000u + static_cast<uint64_t>(r));
  }
  auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), false), kDim,
                                                arrow::Float32Array::from_vector(values), std::nullopt)
                 .value();
  Chunk c{arrow::RecordBatch::try_new(documents_schema(), {vec, arrow::StringArray::from_strings(paths),
                                                           arrow::StringArray::from_strings(texts),
                                                           arrow::UInt64Array::from_vector(times)})
              .value(),
          {}};
  append_bytes(c.bytes, values);
  for (const auto* strings : {&paths, &texts}) {
    std::vector<int32_t> offsets{0};
    for (const auto& s : *strings) {
      c.bytes += s;
      offsets.push_back(offsets.back() + static_cast<int32_t>(s.size()));
    }
    append_bytes(c.bytes, offsets);
  }
  append_bytes(c.bytes, times);
  return c;
}

void write_synced(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
}

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/append_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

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
    Scratch scratch;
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
    Scratch scratch;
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

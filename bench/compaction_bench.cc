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

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra/compaction.h"
#include "vimra/fragment.h"
#include "vimra/insert.h"

namespace {

using namespace vimra;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 768;
constexpr int kRows = 10'000;
constexpr int kFragmentRows = 10;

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

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/compaction_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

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
  for (int s = 0; s < kRows; s += 1000) batches.push_back(make_chunk(s, 1000).batch);
  double measured = 0, reference = 0;
  for (auto _ : state) {
    Scratch scratch;
    auto small = create(scratch.dir + "/small", batches, kFragmentRows);
    if (!small || small->get_fragments().size() != kRows / kFragmentRows) {
      state.SkipWithError("could not make the small fragments");
      break;
    }
    auto t0 = Clock::now();
    auto metrics = compact_files(*small, CompactionOptions{});
    auto t1 = Clock::now();
    if (!metrics || small->get_fragments().size() != 1) {
      state.SkipWithError(metrics ? "compaction left more than one fragment" : metrics.error().to_string().c_str());
      break;
    }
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

// Version-1 data files of the documents table on a local file (warm page cache), each case
// beside its references in the same run:
//   write of 100,000 rows         vs the format 2.0 writer and a plain sequential write of
//                                  as many bytes
//   full read (every column)       vs a plain sequential read of the file and the 2.0 reader
//   take of 1,000 sorted random rows of the text column of a 1M-row file
//                                  vs 1,000 random 4 KiB preads and the 2.0 reader's take
//   filtered scan of a legacy dataset of 100,000 rows whose page statistics rule out 90% of
//   its batches                    vs the same scan with `use_stats` off
// BM_Ratios reports, higher is better for all but the take and the pushdown (ours /
// reference, lower is better): write_vs_v2 (goal >= 1.0), write_vs_plain (>= 0.7),
// read_vs_plain (>= 0.8), read_vs_v2 (>= 1.5), take_vs_pread (<= 1.5), take_vs_v2 (<= 1.0),
// pushdown_vs_no_stats and pushdown_times_vs_no_stats (<= 0.15).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/documents_rows.h"
#include "bench/ratio_timer.h"
#include "vimra-core/tasks.h"
#include "vimra-file/reader.h"
#include "vimra-file/v1/reader.h"
#include "vimra-file/v1/writer.h"
#include "vimra-file/writer.h"
#include "vimra-io/object_store.h"
#include "vimra/scan/scanner.h"
#include "vimra/write/insert.h"

namespace {

using namespace vimra;
using bench_documents::documents_schema;
using bench_documents::make_chunk;

constexpr int kRows = 100000;
constexpr int kBatchRows = 1000;
constexpr int kTakeFileRows = 1000000;
constexpr int kTakeRows = 1000;

using bench_ratio::Timer;
using bench_ratio::ratio;
using bench_ratio::read_plain;
using bench_ratio::write_plain;

// The text-column file of the take: path, text and time of 1M rows, no vector.
arrow::SchemaRef text_schema() {
  auto d = documents_schema();
  return arrow::schema({d->field(1), d->field(2), d->field(3)});
}

struct Data {
  bench_documents::Scratch scratch{"legacy_file_bench"};
  io::ObjectStoreRef store = *io::ObjectStore::local();
  std::vector<arrow::RecordBatch> batches;
  Schema schema = Schema::try_from_arrow(*documents_schema()).value();
  std::string v1_path, v2_path;
  uint64_t v1_size = 0, v2_size = 0;
  std::string take_v1, take_v2;
  // The legacy dataset of the pushdown scan: one fragment of the documents rows, in
  // version-1 batches of 1,000 rows.
  std::shared_ptr<const Dataset> legacy;

  Data() {
    for (int start = 0; start < kRows; start += kBatchRows) batches.push_back(make_chunk(start, kBatchRows).batch);
    v1_path = scratch.dir + "/docs_v1.vimra";
    v2_path = scratch.dir + "/docs_v2.vimra";
    if (!write_v1(v1_path, schema, batches) || !write_v2(v2_path, schema, batches)) std::abort();
    v1_size = std::filesystem::file_size(v1_path);
    v2_size = std::filesystem::file_size(v2_path);
    // The 1M-row text file, written in batches of 1,000 rows.
    Schema ts = Schema::try_from_arrow(*text_schema()).value();
    take_v1 = scratch.dir + "/text_v1.vimra";
    take_v2 = scratch.dir + "/text_v2.vimra";
    auto w1 = datafile::v1::FileWriter(store->create(io::Path::from(take_v1)).value(), ts);
    auto w2 = datafile::V2FileWriter::try_new(store->create(io::Path::from(take_v2)).value(), ts, {}).value();
    for (int start = 0; start < kTakeFileRows; start += kBatchRows) {
      auto b = make_chunk(start, kBatchRows).batch.project({1, 2, 3}).value();
      b = b.with_schema(text_schema()).value();
      if (!w1.write(std::vector{b}) || !w2->write_batch(b)) std::abort();
    }
    if (!w1.finish() || !w2->finish()) std::abort();

    WriteParams params;
    params.data_storage_version = encoding::VimraFileVersion::Legacy;
    params.max_rows_per_group = kBatchRows;
    auto created = InsertBuilder(scratch.dir + "/legacy")
                       .with_params(params)
                       .execute(rt::stream_from_vector<arrow::RecordBatch, VimraError>(batches), schema);
    if (!created) std::abort();
    legacy = std::make_shared<const Dataset>(std::move(*created));
  }

  Result<uint64_t> write_v1(const std::string& path, const Schema& s, const std::vector<arrow::RecordBatch>& bs) const {
    datafile::v1::FileWriter w(VIMRA_TRY(store->create(io::Path::from(path))), s);
    for (const auto& b : bs) VIMRA_TRY(w.write(std::vector{b}));
    return w.finish();
  }
  Result<uint64_t> write_v2(const std::string& path, const Schema& s, const std::vector<arrow::RecordBatch>& bs) const {
    auto w = VIMRA_TRY(datafile::V2FileWriter::try_new(VIMRA_TRY(store->create(io::Path::from(path))), s, {}));
    for (const auto& b : bs) VIMRA_TRY(w->write_batch(b));
    return w->finish();
  }

  Result<datafile::v1::LegacyFileReader> open_v1(const std::string& path, const Schema& s) const {
    auto reader = VIMRA_TRY(store->open(io::Path::from(path)));
    auto range = datafile::v1::page_field_id_range(s);
    return datafile::v1::LegacyFileReader::open_from_reader(path, reader, nullptr, s, 0, range->first, range->second,
                                                            nullptr);
  }
  std::shared_ptr<datafile::FileReader> open_v2(const std::string& path, std::shared_ptr<io::ScanScheduler>& scan) const {
    scan = io::ScanScheduler::make(store, io::SchedulerConfig{2ull << 30}).value();
    auto file = scan->open_file(io::Path::from(path), 0).value();
    return datafile::FileReader::open_cached(file, VimraCache::no_cache(), {}).value();
  }
};

Data& data() {
  static Data d;
  return d;
}

// The rows of a stream of batches, up to its end or its first error.
template <class Stream>
int64_t count_rows(Stream& stream) {
  int64_t rows = 0;
  for (;;) {
    auto item = stream.next();
    if (!item.has_value() || !*item) return rows;
    rows += (*item)->num_rows();
  }
}

void BM_WriteV1(benchmark::State& state) {
  Data& d = data();
  Timer t("write_v1");
  for (auto _ : state) {
    t.start();
    auto r = d.write_v1(d.scratch.dir + "/w1.vimra", d.schema, d.batches);
    t.stop();
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.v1_size));
}
BENCHMARK(BM_WriteV1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_WriteV2(benchmark::State& state) {
  Data& d = data();
  Timer t("write_v2");
  for (auto _ : state) {
    t.start();
    auto r = d.write_v2(d.scratch.dir + "/w2.vimra", d.schema, d.batches);
    t.stop();
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
}
BENCHMARK(BM_WriteV2)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainWrite(benchmark::State& state) {
  Data& d = data();
  std::vector<char> bytes(d.v1_size, 'y');
  Timer t("plain_write");
  for (auto _ : state) {
    t.start();
    write_plain(d.scratch.dir + "/plain.bin", bytes);
    t.stop();
  }
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(5);

// Every batch, up to 8 batch reads at once.
void BM_FullReadV1(benchmark::State& state) {
  Data& d = data();
  auto reader = d.open_v1(d.v1_path, d.schema).value();
  Timer t("read_v1");
  for (auto _ : state) {
    t.start();
    std::vector<Work<arrow::RecordBatch>> works;
    for (uint32_t b = 0; b < reader.num_batches(); ++b) {
      works.emplace_back([&reader, b, &d] { return reader.read_batch(static_cast<int32_t>(b), io::ReadBatchParams::full(), d.schema); });
    }
    auto window = ordered_window<arrow::RecordBatch>(rt::stream_from_vector<Work<arrow::RecordBatch>, VimraError>(std::move(works)), 8);
    int64_t rows = 0;
    for (;;) {
      auto item = window->next();
      if (!item.has_value()) {
        state.SkipWithError(item.error().to_string().c_str());
        break;
      }
      if (!*item) break;
      rows += (*item)->num_rows();
    }
    t.stop();
    if (rows != kRows) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.v1_size));
}
BENCHMARK(BM_FullReadV1)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FullReadV2(benchmark::State& state) {
  Data& d = data();
  std::shared_ptr<io::ScanScheduler> scan;
  auto reader = d.open_v2(d.v2_path, scan);
  Timer t("read_v2");
  for (auto _ : state) {
    t.start();
    auto s = reader->read_stream_projected(io::ReadBatchParams::full(), 1024, 16).value();
    const int64_t rows = count_rows(*s.stream);
    t.stop();
    if (rows != kRows) state.SkipWithError("short read");
  }
}
BENCHMARK(BM_FullReadV2)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainRead(benchmark::State& state) {
  Data& d = data();
  Timer t("plain_read");
  for (auto _ : state) {
    t.start();
    const uint64_t done = read_plain(d.v1_path, d.v1_size);
    t.stop();
    if (done != d.v1_size) state.SkipWithError("short read");
  }
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(5);

std::vector<uint32_t> random_rows(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> rows;
  for (int i = 0; i < kTakeRows; ++i) rows.push_back(static_cast<uint32_t>(rng() % kTakeFileRows));
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Each round takes rows through the version-1 reader and preads as many random 4 KiB
// blocks of the same file, so that both meet the same page cache and the same load.
void BM_TakeV1(benchmark::State& state) {
  Data& d = data();
  Schema ts = Schema::try_from_arrow(*text_schema()).value();
  auto reader = d.open_v1(d.take_v1, ts).value();
  Schema text = ts.project({"text"}).value();
  Timer take("take_v1"), pread("pread");
  std::vector<char> buf(4096);
  std::mt19937_64 rng(3);
  const uint64_t size = std::filesystem::file_size(d.take_v1);
  int fd = ::open(d.take_v1.c_str(), O_RDONLY);
  uint32_t seed = 1;
  for (auto _ : state) {
    auto rows = random_rows(seed++);
    take.start();
    auto got = reader.take(rows, text);
    take.stop();
    if (!got || got->num_rows() != kTakeRows) state.SkipWithError("take");
    pread.start();
    for (int i = 0; i < kTakeRows; ++i) {
      const uint64_t at = rng() % (size - 4096);
      if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)) <= 0) state.SkipWithError("pread");
    }
    pread.stop();
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
}
BENCHMARK(BM_TakeV1)->Unit(benchmark::kMicrosecond)->Iterations(100);

void BM_TakeV2(benchmark::State& state) {
  Data& d = data();
  std::shared_ptr<io::ScanScheduler> scan;
  auto reader = d.open_v2(d.take_v2, scan);
  Schema ts = Schema::try_from_arrow(*text_schema()).value();
  auto projection = datafile::ReaderProjection::by_field_ids(reader->version(), ts.project({"text"}).value(),
                                                             {{0, 0}, {1, 1}, {2, 2}})
                        .value();
  Timer t("take_v2");
  uint32_t seed = 1;
  for (auto _ : state) {
    auto indices = arrow::UInt32Array::from_vector(random_rows(seed++));
    t.start();
    auto s = reader->read_stream_with_projection(io::ReadBatchParams::indices(indices), kTakeRows, 1, projection).value();
    const int64_t rows = count_rows(*s.stream);
    t.stop();
    if (rows != kTakeRows) state.SkipWithError("short take");
  }
}
BENCHMARK(BM_TakeV2)->Unit(benchmark::kMicrosecond)->Iterations(50);

// Rows whose time is among the last 10%: 90 of the 100 batches are ruled out unread. With
// every column the scan without statistics reads only the times of every batch and takes
// the wide columns of the rows that pass (the same bytes the pushdown reads); the times
// alone show what the statistics save.
void scan_last_tenth(benchmark::State& state, bool use_stats, bool every_column, const char* name) {
  Data& d = data();
  Timer t(name);
  const std::string filter = fmt::format("modified_time >= {}", 1'700'000'000u + kRows - kRows / 10);
  for (auto _ : state) {
    t.start();
    Scanner s(d.legacy);
    if (!every_column && !s.project({"modified_time"})) state.SkipWithError("projection");
    s.use_stats(use_stats).filter(filter);
    auto stream = s.into_stream();
    const int64_t rows = stream ? count_rows(**stream) : 0;
    t.stop();
    if (rows != kRows / 10) state.SkipWithError("wrong row count");
  }
}

void BM_PushdownScan(benchmark::State& state) { scan_last_tenth(state, true, true, "pushdown"); }
BENCHMARK(BM_PushdownScan)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScanWithoutStats(benchmark::State& state) { scan_last_tenth(state, false, true, "no_stats"); }
BENCHMARK(BM_ScanWithoutStats)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PushdownScanOfTimes(benchmark::State& state) { scan_last_tenth(state, true, false, "pushdown_times"); }
BENCHMARK(BM_PushdownScanOfTimes)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ScanOfTimesWithoutStats(benchmark::State& state) { scan_last_tenth(state, false, false, "no_stats_times"); }
BENCHMARK(BM_ScanOfTimesWithoutStats)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.counters["write_vs_v2"] = ratio("write_v2", "write_v1");
  state.counters["write_vs_plain"] = ratio("plain_write", "write_v1");
  state.counters["read_vs_plain"] = ratio("plain_read", "read_v1");
  state.counters["read_vs_v2"] = ratio("read_v2", "read_v1");
  state.counters["take_vs_pread"] = ratio("take_v1", "pread");
  state.counters["take_vs_v2"] = ratio("take_v1", "take_v2");
  state.counters["pushdown_vs_no_stats"] = ratio("pushdown", "no_stats");
  state.counters["pushdown_times_vs_no_stats"] = ratio("pushdown_times", "no_stats_times");
}
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

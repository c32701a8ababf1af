// Data files of the documents table (100,000 rows: a 768-float vector, the file path, the
// chunk text and the modification time) on a local file, each case beside its reference
// in the same run:
//   write (format 2.0 defaults)        vs a plain sequential write of as many bytes
//   full read (every row and column)   vs a plain sequential read of the file
//   take of 100 random rows            vs 400 random 4 KiB preads of the same file
//   the same rows as an Arrow IPC file (written and read whole)
// Two more cases split the write: our writer into memory (the encoders and the layout alone)
// and the plain write followed by an fsync (the local store syncs every object it
// completes, and stages a multipart object's parts before joining them).
// The last case, BM_Ratios, reports reference time / our time (higher is better) for
// write and full read, our time / reference for the take, and IPC time / ours.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/ratio_timer.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/ipc/ipc.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-file/reader.h"
#include "vimra-file/writer.h"
#include "vimra-io/object_store.h"

namespace {

using namespace vimra;
using namespace vimra::datafile;

// One lazily built Data object supplies the rows, the store and a finished data file to the cases
// below. Each measured case wraps its work in a Timer with its own name, and BM_Ratios at the end
// hands those names in pairs to ratio. The names therefore tie the cases together, and so does the
// registration order: the ratios come after everything they compare, and the IPC read uses the
// file the IPC write leaves behind.
constexpr int64_t kRows = 100000;
// Must divide kRows evenly, because the constructor only builds full batches: 100,000 / 1,000
// gives 100 of them. With a remainder there would be more rows than kRows and the row check in
// BM_FullRead would fail.
constexpr int64_t kBatchRows = 1000;
// At 4 bytes a float, a vector takes 3,072 bytes, so this column alone holds about 307 MB and
// dominates the file.
constexpr int kDim = 768;

using bench_ratio::Timer;
using bench_ratio::ratio;
using bench_ratio::read_plain;
using bench_ratio::write_plain;

// Owns the temporary directory that all cases write into. The store, schema and batches have to be
// set before write_ours is called, and file_size is only known once that call has succeeded.
struct Data {
  std::string dir;
  arrow::SchemaRef schema;
  std::vector<arrow::RecordBatch> batches;
  std::string ours;   // the data file written once for the reads
  std::string plain;  // a file of the same size for the plain references
  uint64_t file_size = 0;
  io::ObjectStoreRef store;

  Data() {
    // mkdtemp replaces the XXXXXX in place, so this has to be a writable array, not a pointer to a
    // literal.
    char tmpl[] = "/tmp/data_file_bench_XXXXXX";
    dir = ::mkdtemp(tmpl);
    store = *io::ObjectStore::local();
    // The field order here has to match the order of the columns passed to RecordBatch::try_new
    // below.
    schema = std::make_shared<arrow::Schema>(arrow::Fields{
        arrow::field("vector", arrow::fixed_size_list(arrow::field("item", arrow::float32(), false), kDim), false),
        arrow::field("file_path", arrow::utf8(), false), arrow::field("text", arrow::utf8(), false),
        arrow::field("modified_time", arrow::uint64(), false)});
    // The fixed seed makes repeated runs of the same build work on the same rows.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const char* words[] = {"index", "search", "document", "vector", "the", "of", "explorer", "semantic",
                           "file", "chunk", "query", "answer", "model", "page", "report", "quarterly"};
    for (int64_t first = 0; first < kRows; first += kBatchRows) {
      std::vector<float> v(static_cast<size_t>(kBatchRows) * kDim);
      for (auto& x : v) x = unit(rng);
      std::vector<std::string> paths, texts;
      std::vector<uint64_t> times;
      for (int64_t r = first; r < first + kBatchRows; ++r) {
        // Integer division gives 20 consecutive rows the same path: rows 400 to 419 all get
        // project-1/notes-20, and row 420 moves on to notes-21.
        paths.push_back(fmt::format("/home/user/Documents/project-{}/notes-{}.pdf", r / 400, r / 20));
        std::string t;
        // The longest word adds 10 bytes with its space, so a text ends between 480 and 489 bytes
        // long.
        while (t.size() < 480) {
          // The modulus has to equal the number of entries in words.
          t += words[rng() % 16];
          t += ' ';
        }
        texts.push_back(std::move(t));
        times.push_back(1700000000u + static_cast<uint64_t>(r / 20));
      }
      // The child array is flat: row i of the batch owns floats i * 768 up to (i + 1) * 768, which
      // is why v holds kBatchRows * kDim values.
      auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), false), kDim,
                                                    arrow::Float32Array::from_vector(std::move(v)), std::nullopt)
                     .value();
      batches.push_back(arrow::RecordBatch::try_new(schema, {vec, arrow::StringArray::from_strings(paths),
                                                             arrow::StringArray::from_strings(texts),
                                                             arrow::UInt64Array::from_vector(times)})
                            .value());
    }
    ours = dir + "/ours.vimra";
    plain = dir + "/plain.bin";
    // The read cases and every byte count depend on this file, so there is no point in going on
    // without it.
    if (auto r = write_ours(ours); !r) std::abort();
    file_size = std::filesystem::file_size(ours);
    std::vector<char> bytes(file_size, 'x');
    write_plain(plain, bytes);
  }
  ~Data() { std::filesystem::remove_all(dir); }

  // Serves both the constructor and the timed write. It only reads the members, so it can be
  // repeated with other paths, and finish comes after the last batch.
  Result<uint64_t> write_ours(const std::string& path) const {
    auto s = VIMRA_TRY(Schema::try_from_arrow(*schema));
    auto ow = VIMRA_TRY(store->create(io::Path::from(path)));
    auto w = VIMRA_TRY(V2FileWriter::try_new(std::move(ow), std::move(s), {}));
    for (const auto& b : batches) VIMRA_TRY(w->write_batch(b));
    return w->finish();
  }

};

// The static is built on the first call and destroyed at normal exit, which removes the directory.
// Cases call this before starting their timer, so the set-up cost stays out of the measurements.
Data& data() {
  static Data d;
  return d;
}

// The scheduler goes back through the reference so that the caller keeps it alive with the reader.
// Callers declare scan before the reader, so the reader is destroyed first.
std::shared_ptr<FileReader> open_ours(std::shared_ptr<io::ScanScheduler>& scan) {
  Data& d = data();
  scan = io::ScanScheduler::make(d.store, io::SchedulerConfig{2ull << 30}).value();
  auto file = scan->open_file(io::Path::from(d.ours), 0).value();
  return FileReader::open_cached(file, VimraCache::no_cache(), {}).value();
}

void BM_WriteDataFile(benchmark::State& state) {
  Data& d = data();
  Timer t("write");
  for (auto _ : state) {
    t.start();
    auto r = d.write_ours(d.dir + "/written.vimra");
    t.stop();
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
  std::filesystem::remove(d.dir + "/written.vimra");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.file_size));
}
BENCHMARK(BM_WriteDataFile)->Unit(benchmark::kMillisecond)->Iterations(3);

// A sink that keeps the bytes in memory, its room taken up front.
class MemorySink final : public io::Writer {
 public:
  explicit MemorySink(uint64_t capacity) { bytes_.reserve(capacity); }
  // Accepts the whole span each time, so there are no partial writes to resume.
  io::WriteResultOf<size_t> write_some(std::span<const uint8_t> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return data.size();
  }
  io::WriteResultOf<void> flush() override { return {}; }
  io::WriteResultOf<void> close() override { return {}; }
  uint64_t tell() const override { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

void BM_WriteToMemory(benchmark::State& state) {
  Data& d = data();
  Timer t("write_memory");
  for (auto _ : state) {
    t.start();
    // The extra 1 MiB above the size of the file on disk leaves room so that appending shouldn't
    // reallocate and copy the buffer during the timed part.
    auto w = V2FileWriter::try_new_with_writer(std::make_unique<MemorySink>(d.file_size + (1 << 20)), Schema::try_from_arrow(*d.schema).value(),
                                               {})
                 .value();
    for (const auto& b : d.batches)
      if (!w->write_batch(b)) state.SkipWithError("write");
    if (!w->finish()) state.SkipWithError("finish");
    t.stop();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.file_size));
}
BENCHMARK(BM_WriteToMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainWriteSynced(benchmark::State& state) {
  Data& d = data();
  std::vector<char> bytes(d.file_size, 'y');
  Timer t("plain_write_synced");
  for (auto _ : state) {
    t.start();
    write_plain(d.dir + "/plain_synced.bin", bytes);
    // fsync acts on the file, not on one descriptor, so reopening it still flushes what
    // write_plain wrote. The open and close are timed too.
    int fd = ::open((d.dir + "/plain_synced.bin").c_str(), O_WRONLY);
    ::fsync(fd);
    ::close(fd);
    t.stop();
  }
  std::filesystem::remove(d.dir + "/plain_synced.bin");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.file_size));
}
BENCHMARK(BM_PlainWriteSynced)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlainWrite(benchmark::State& state) {
  Data& d = data();
  std::vector<char> bytes(d.file_size, 'y');
  Timer t("plain_write");
  for (auto _ : state) {
    t.start();
    write_plain(d.dir + "/plain_written.bin", bytes);
    t.stop();
  }
  std::filesystem::remove(d.dir + "/plain_written.bin");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.file_size));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// Batches of 1024 rows, 16 decoding at once: a batch that spans pages is joined by a
// copy, so batches much larger than a page of the vector column (about 2,700 rows) cost more.
void BM_FullRead(benchmark::State& state) {
  std::shared_ptr<io::ScanScheduler> scan;
  auto reader = open_ours(scan);
  Timer t("full_read");
  for (auto _ : state) {
    t.start();
    auto s = reader->read_stream_projected(ReadBatchParams::full(), 1024, 16).value();
    int64_t rows = 0;
    for (;;) {
      // The result has three outcomes: an error in the outer value, an empty inner value at the
      // end of the stream, or a batch.
      auto item = s.stream->next();
      if (!item.has_value()) {
        state.SkipWithError(item.error().to_string().c_str());
        break;
      }
      if (!*item) break;
      rows += (*item)->num_rows();
    }
    t.stop();
    // Without this count a read that stopped early would pass for a fast one.
    if (rows != kRows) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data().file_size));
}
BENCHMARK(BM_FullRead)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainRead(benchmark::State& state) {
  Data& d = data();
  Timer t("plain_read");
  for (auto _ : state) {
    t.start();
    // Reads our data file itself, so the reference covers exactly the bytes that BM_FullRead
    // decodes from.
    const uint64_t done = read_plain(d.ours, d.file_size);
    t.stop();
    if (done != d.file_size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.file_size));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// Sorted row numbers in 0 to 99,999, the same for the same seed. Duplicates are kept, so there are
// always 100 entries, and a take has to return a row drawn twice two times to pass its row check.
std::vector<uint32_t> random_rows(uint64_t seed) {
  std::mt19937 rng(static_cast<uint32_t>(seed));
  std::vector<uint32_t> rows;
  for (int i = 0; i < 100; ++i) rows.push_back(static_cast<uint32_t>(rng() % kRows));
  std::sort(rows.begin(), rows.end());
  return rows;
}

void BM_Take100(benchmark::State& state) {
  std::shared_ptr<io::ScanScheduler> scan;
  auto reader = open_ours(scan);
  Timer t("take");
  // Each iteration takes a new set of rows, seeds 1 to 50. BM_Take100Inline counts the same way,
  // so both cases fetch identical rows.
  uint64_t seed = 1;
  for (auto _ : state) {
    auto indices = arrow::UInt32Array::from_vector(random_rows(seed++));
    t.start();
    auto s = reader->read_stream_projected(ReadBatchParams::indices(indices), 1024, 1).value();
    int64_t rows = 0;
    for (;;) {
      auto item = s.stream->next();
      // An error ends the loop just as the end of the stream does; the row count below then comes
      // out short and reports it.
      if (!item.has_value() || !*item) break;
      rows += (*item)->num_rows();
    }
    t.stop();
    if (rows != 100) state.SkipWithError("short take");
  }
}
BENCHMARK(BM_Take100)->Unit(benchmark::kMicrosecond)->Iterations(50);

// The same take through the pending batches, decoded on the calling thread.
void BM_Take100Inline(benchmark::State& state) {
  std::shared_ptr<io::ScanScheduler> scan;
  auto reader = open_ours(scan);
  Timer t("take_inline");
  uint64_t seed = 1;
  for (auto _ : state) {
    auto indices = arrow::UInt32Array::from_vector(random_rows(seed++));
    t.start();
    auto s = reader->read_ranges(ReadBatchParams::indices(indices), 1024, std::nullopt).value();
    int64_t rows = 0;
    for (;;) {
      auto item = s->next();
      if (!item.has_value() || !*item) break;
      // The decoding happens in this call, so it has to stay inside the timed part. A failed batch
      // adds no rows and shows up in the count below.
      auto b = (*item)->task();
      if (b) rows += b->num_rows();
    }
    t.stop();
    if (rows != 100) state.SkipWithError("short take");
  }
}
BENCHMARK(BM_Take100Inline)->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_Pread400(benchmark::State& state) {
  Data& d = data();
  std::vector<char> buf(4096);
  std::mt19937_64 rng(3);
  Timer t("pread");
  // Opened once outside the timer, so only the reads are measured.
  int fd = ::open(d.ours.c_str(), O_RDONLY);
  for (auto _ : state) {
    t.start();
    for (int i = 0; i < 400; ++i) {
      // Keeps the offset below file_size - 4096, so a full 4,096 bytes always remain after it.
      // This requires a file larger than 4,096 bytes; the offsets aren't aligned to pages.
      const uint64_t at = rng() % (d.file_size - 4096);
      if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at)) <= 0) state.SkipWithError("pread");
    }
    t.stop();
    benchmark::DoNotOptimize(buf.data());
  }
  ::close(fd);
}
BENCHMARK(BM_Pread400)->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_IpcWrite(benchmark::State& state) {
  Data& d = data();
  Timer t("ipc_write");
  for (auto _ : state) {
    t.start();
    auto bytes = arrow::ipc::write_file(d.schema, d.batches).value();
    // write_plain is given a vector of char, so the encoded bytes are copied first, and that copy
    // is part of the measured time.
    std::vector<char> out(reinterpret_cast<const char*>(bytes.data()),
                          reinterpret_cast<const char*>(bytes.data()) + bytes.size());
    write_plain(d.dir + "/rows.arrow", out);
    t.stop();
  }
}
BENCHMARK(BM_IpcWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_IpcRead(benchmark::State& state) {
  Data& d = data();
  const std::string path = d.dir + "/rows.arrow";
  Timer t("ipc_read");
  for (auto _ : state) {
    t.start();
    // BM_IpcWrite must have run before, since it leaves rows.arrow in place; file_size throws if
    // the file is missing.
    const uint64_t size = std::filesystem::file_size(path);
    std::vector<uint8_t> bytes(size);
    int fd = ::open(path.c_str(), O_RDONLY);
    uint64_t done = 0;
    // pread may return fewer bytes than asked for, so reading resumes at done until the whole file
    // is in memory or a call returns zero or an error.
    while (done < size) {
      ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    auto batches = arrow::ipc::read_file(arrow::Buffer::from_vector(std::move(bytes))).value();
    t.stop();
    benchmark::DoNotOptimize(batches);
  }
}
BENCHMARK(BM_IpcRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// Does no work of its own; the empty loop is there because the framework expects a case to run
// through its state.
void BM_Ratios(benchmark::State& state) {
  for (auto _ : state) {
  }
  // The first name is divided by the second: a plain write of 200 ms against 400 ms for ours gives
  // 0.5.
  state.counters["write_x"] = ratio("plain_write", "write");            // goal >= 0.5
  state.counters["write_synced_x"] = ratio("plain_write_synced", "write");
  state.counters["write_memory_x"] = ratio("plain_write", "write_memory");
  state.counters["full_read_x"] = ratio("plain_read", "full_read");     // goal >= 0.7
  // Here our time comes first, so lower is better: a take of 900 us against 300 us of preads gives
  // 3.
  state.counters["take_x"] = ratio("take", "pread");                    // goal <= 3
  state.counters["ipc_write_vs_ours"] = ratio("ipc_write", "write");
  state.counters["ipc_read_vs_ours"] = ratio("ipc_read", "full_read");
}
// Has to stay the last registration, because cases run in the order they are registered and the
// ratios need the times of the others.
BENCHMARK(BM_Ratios)->Iterations(1);

}  // namespace

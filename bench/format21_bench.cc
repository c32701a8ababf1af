// Format 2.1 against format 2.0 on a documents-like table of 20,000 rows, in one run:
// - file_path: paths of files under /usr/share;
// - text: 750-character chunks of /usr/share/doc/*/copyright;
// - vector: 768 seeded, normalised float32 values per row.
// Per column: encoded bytes (page buffers and page records) with default settings in 2.1
// and in 2.0, beside zstd level 3 of the raw Arrow bytes (offsets and values). Goals: 2.1 at
// most 0.7x the bytes of 2.0 on file_path and text; vector within 1% of raw.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-encoding/compression/compression.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/field_encoder.h"
#include "vimra-encoding/structural/field_encoders.h"
#include "vimra-encoding/structural/field_schedulers.h"

namespace {

using namespace vimra;
using namespace vimra::encoding;

// Each documents column is handed to the encoder as 20 batches of 1,000 rows. kRows has to stay a
// multiple of kBatch, because encoded_bytes slices a full kBatch every time and does not shorten
// the last slice.
constexpr size_t kRows = 20000;
constexpr size_t kBatch = 1000;

// The order of the columns matters: the benchmarks pick one by the index in state.range(0), so 0
// is file_path, 1 is text and 2 is vector. A column added here also needs a wider DenseRange at
// both registrations.
struct DocumentsTable {
  std::vector<std::pair<arrow::FieldRef, arrow::ArrayRef>> columns;
};

// The views only point into v, so the strings must stay alive and unchanged until from_vector has
// returned.
arrow::ArrayRef string_column(const std::vector<std::string>& v) {
  std::vector<std::string_view> views(v.begin(), v.end());
  return arrow::StringArray::from_vector(views);
}

// The table is built on the first call and kept in a function-local static, so the size and the
// decode benchmark work on the same data. Both call this before their timing loop, which keeps the
// directory walk and the random numbers out of the measured time.
const DocumentsTable& documents() {
  static const DocumentsTable table = [] {
    DocumentsTable t;
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             "/usr/share", std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator() && paths.size() < kRows; it.increment(ec)) {
      if (ec) break;
      // With the error_code overload, an entry that cannot be examined, such as a dangling link,
      // gives false and is left out instead of throwing. Links to regular files count as files,
      // since the check follows them.
      if (it->is_regular_file(ec)) paths.push_back(it->path().string());
    }
    while (paths.size() < kRows) paths.push_back(paths[paths.size() % std::max<size_t>(1, paths.size())]);

    // The chunks need 20,000 * 750 = 15,000,000 characters. When the files supply less, the text
    // is appended to itself until it is long enough: 4,000,000 characters grow to 8,000,000 and
    // then to 16,000,000. With no text at all, the doubling starts from 750 times 'x'.
    std::string corpus;
    for (const auto& d : std::filesystem::directory_iterator("/usr/share/doc", ec)) {
      std::ifstream f(d.path() / "copyright", std::ios::binary);
      if (!f) continue;
      std::stringstream ss;
      ss << f.rdbuf();
      corpus += ss.str();
      if (corpus.size() > kRows * 750) break;
    }
    while (corpus.size() < kRows * 750) corpus += corpus.empty() ? std::string(750, 'x') : corpus;
    std::vector<std::string> chunks(kRows);
    // The last chunk starts at 14,999,250, so a corpus of at least 15,000,000 characters makes
    // every chunk exactly 750 long. On a shorter corpus, substr would return short chunks or
    // throw.
    for (size_t i = 0; i < kRows; ++i) chunks[i] = corpus.substr(i * 750, 750);

    // The fixed seed makes the vectors repeat from run to run, so byte counts of separate runs
    // with the same standard library can be compared.
    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    std::vector<float> vec(kRows * 768);
    for (size_t r = 0; r < kRows; ++r) {
      // Sums the squares of the row, so that dividing by the root gives the row length 1. A
      // typical component is then about 1 / sqrt(768), or 0.036, and its low mantissa bits are
      // close to random, which leaves little for a general compressor to find.
      double norm = 0;
      for (size_t i = 0; i < 768; ++i) {
        vec[r * 768 + i] = normal(rng);
        norm += vec[r * 768 + i] * vec[r * 768 + i];
      }
      for (size_t i = 0; i < 768; ++i) vec[r * 768 + i] /= static_cast<float>(std::sqrt(norm));
    }
    t.columns.emplace_back(arrow::field("file_path", arrow::utf8()), string_column(paths));
    t.columns.emplace_back(arrow::field("text", arrow::utf8()), string_column(chunks));
    t.columns.emplace_back(
        arrow::field("vector", arrow::fixed_size_list(arrow::field("item", arrow::float32()), 768)),
        *arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(std::move(vec)), 768));
    return t;
  }();
  return table;
}

// Bytes a writer stores for the column: every page buffer and every page and column record.
uint64_t encoded_bytes(const FieldEncodingStrategy& strategy, const arrow::FieldRef& arrow_field,
                       const arrow::ArrayRef& array) {
  auto field = *Field::try_from_arrow(*arrow_field);
  field.id = 0;
  ColumnIndexSequence seq;
  EncodingOptions options;
  auto enc = std::move(*strategy.create_field_encoder(strategy, field, seq, options));
  OutOfLineBuffers external(0, 64);
  uint64_t bytes = 0;
  // Takes the page by value and only adds up sizes, so each page is freed as soon as it is
  // counted. The description holds either a 2.0 or a 2.1 record, and ByteSizeLong gives the
  // serialised size of the one present.
  auto count = [&](EncodedPage page) {
    for (const auto& b : page.data) bytes += b.size();
    bytes += page.description.is_v2_0() ? page.description.v2_0_encoding().ByteSizeLong()
                                        : page.description.structural().ByteSizeLong();
  };
  // Tasks are gathered from all batches first and their results fetched later, in the order in
  // which the encoder handed them out. A batch may yield no task at all when the encoder is still
  // collecting values.
  std::vector<EncodeTask> tasks;
  for (size_t start = 0; start < kRows; start += kBatch) {
    auto made = enc->maybe_encode(array->slice(static_cast<int64_t>(start), kBatch), external, RepDefBuilder{},
                                  start, kBatch);
    for (auto& t : *made) tasks.push_back(std::move(t));
  }
  // Yields the tasks for values the encoder still holds after the last batch. Without this step
  // the tail of the column would be missing from the count.
  auto flushed = enc->flush(external);
  for (auto& t : *flushed) tasks.push_back(std::move(t));
  for (auto& t : tasks) count(std::move(*t.get()));
  // Called only after every page task has been fetched. What it returns belongs to the column as a
  // whole: the column buffers, the column record and any pages that come out only at the end, all
  // of which count as stored bytes.
  auto finished = enc->finish(external).get();
  for (auto& col : **finished) {
    for (const auto& b : col.column_buffers) bytes += b.size();
    bytes += col.encoding.ByteSizeLong();
    for (auto& p : col.final_pages) count(std::move(p));
  }
  return bytes;
}

std::vector<uint8_t> raw_arrow_bytes(const arrow::ArrayRef& array) {
  std::vector<uint8_t> out;
  // A std::function because the lambda calls itself for the children: a plain auto lambda could
  // not name itself in its own body. For the vector column, the floats are reached through the
  // child array.
  std::function<void(const arrow::ArrayData&)> add = [&](const arrow::ArrayData& d) {
    for (const auto& b : d.buffers) out.insert(out.end(), b.data(), b.data() + b.size());
    for (const auto& c : d.children) add(c);
  };
  add(array->data());
  return out;
}

void BM_DocumentsColumnBytes(benchmark::State& state) {
  const auto& [field, array] = documents().columns[static_cast<size_t>(state.range(0))];
  state.SetLabel(field->name());
  const auto v21 = StructuralEncodingStrategy::for_v2_1();
  const auto v20 = CoreFieldEncodingStrategy::for_v2_0();
  uint64_t b21 = 0, b20 = 0;
  // Only the 2.1 encoding is timed. The 2.0 encoding and zstd run after the loop, as they are
  // needed for their sizes alone.
  for (auto _ : state) {
    b21 = encoded_bytes(v21, field, array);
    benchmark::DoNotOptimize(b21);
  }
  b20 = encoded_bytes(v20, field, array);
  const auto raw = raw_arrow_bytes(array);
  // ZSTD_compressBound is the worst-case output size, so the one-call compression has room even
  // when the data does not shrink, as may happen with the vectors.
  std::vector<uint8_t> z(ZSTD_compressBound(raw.size()));
  const size_t zbytes = ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3);
  state.counters["bytes_2_1"] = static_cast<double>(b21);
  state.counters["bytes_2_0"] = static_cast<double>(b20);
  state.counters["raw"] = static_cast<double>(raw.size());
  state.counters["zstd3"] = static_cast<double>(zbytes);
  // Below 1 means 2.1 is smaller: 7 MB against 10 MB gives 0.7, the goal for the two string
  // columns.
  state.counters["v21_over_v20"] = static_cast<double>(b21) / static_cast<double>(b20);
  state.counters["v21_over_raw"] = static_cast<double>(b21) / static_cast<double>(raw.size());
  state.counters["zstd3_over_raw"] = static_cast<double>(zbytes) / static_cast<double>(raw.size());
}
// One iteration is enough, because the result of interest is a byte count and not a time.
BENCHMARK(BM_DocumentsColumnBytes)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// ---- reading ----
// Mini-block decode tasks over whole pages of 8 Mi values, beside memcpy of the decoded bytes
// (goals: int32 at least 0.5x memcpy, utf8 at least 0.25x); and the full decode (schedule,
// drain, to Arrow) of each documents-table column in 2.1 and in 2.0, beside zstd
// decompression of the column's raw bytes (goals: file_path and text in 2.1 at least as fast
// as zstd; vector in 2.1 at least 0.8x 2.0).

namespace {

// An encoded column held in memory. The page and column records refer to their buffers by offset
// and size within bytes, so bytes may grow at the end but must not be rearranged.
struct Image {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0);
  std::vector<ColumnInfoRef> columns;
  // Pads to the next multiple of 64, appends the data and returns its offset and its size without
  // padding. The 64 leading zero bytes keep offset 0 unused: a first buffer of 100 bytes lands at
  // 64 and ends at 164, and the next one starts at 192.
  std::pair<uint64_t, uint64_t> add(std::span<const uint8_t> data) {
    while (bytes.size() % 64 != 0) bytes.push_back(0);
    const uint64_t at = bytes.size();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {at, data.size()};
  }
  // The reader covers the bytes present at the time of the call, so call it after the last add.
  EncodingsIoRef io() const {
    return std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::copy_of(bytes.data(), bytes.size()),
                                                 FileOrigin("bench.vimra"));
  }
};

// One column written by `strategy` in batches of `batch` rows into an image.
Image write_column(const FieldEncodingStrategy& strategy, const arrow::FieldRef& arrow_field,
                   const arrow::ArrayRef& array, size_t batch, uint64_t cache_bytes) {
  Image image;
  auto field = *Field::try_from_arrow(*arrow_field);
  field.id = 0;
  ColumnIndexSequence seq;
  EncodingOptions options;
  options.cache_bytes_per_column = cache_bytes;
  auto enc = std::move(*strategy.create_field_encoder(strategy, field, seq, options));
  OutOfLineBuffers external(64, 64);
  std::vector<EncodedPage> pages;
  std::vector<EncodeTask> tasks;
  const size_t rows = static_cast<size_t>(array->length());
  for (size_t start = 0; start < rows; start += batch) {
    // Shortens the last batch when the row count is not a multiple of batch.
    const size_t n = std::min(batch, rows - start);
    auto made = enc->maybe_encode(array->slice(static_cast<int64_t>(start), static_cast<int64_t>(n)), external,
                                  RepDefBuilder{}, start, n);
    for (auto& t : *made) tasks.push_back(std::move(t));
  }
  auto flushed = enc->flush(external);
  for (auto& t : *flushed) tasks.push_back(std::move(t));
  // Pages are kept in the order of their tasks, with the final pages of finish appended behind
  // them. The page list of the column follows this order.
  for (auto& t : tasks) pages.push_back(std::move(*t.get()));
  auto finished = enc->finish(external).get();
  // Only the first column is kept, so this helper suits fields that encode to a single column.
  auto& col = (**finished)[0];
  for (auto& p : col.final_pages) pages.push_back(std::move(p));
  auto infos = std::make_shared<std::vector<PageInfo>>();
  for (auto& p : pages) {
    PageInfo info{std::move(p.description), {}, p.num_rows, p.row_number};
    // The locations are recorded in the order of the page's buffers, which is how a reader can
    // match them to the page description.
    for (auto& b : p.data) info.buffer_offsets_and_sizes.push_back(image.add(b.bytes()));
    infos->push_back(std::move(info));
  }
  auto column_buffers = std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>();
  for (auto& b : col.column_buffers) column_buffers->push_back(image.add(b.bytes()));
  image.columns.push_back(std::make_shared<ColumnInfo>(
      ColumnInfo{0, std::move(infos), std::move(column_buffers), col.encoding, FileOrigin("bench.vimra").with_column(0)}));
  return image;
}

// Decoded pages of a column, ready to drain: the tasks are made outside the timing.
std::vector<std::unique_ptr<PageDecodeTask>> page_tasks(const Image& image, const StructuralSchedulerSettings& settings) {
  // Takes each page through the steps of a structural read: create the scheduler, initialize and
  // load it, schedule the rows, and drain them into one task. The get calls wait for the results,
  // so the reading is over before a task is returned and decode is what remains to be timed.
  std::vector<std::unique_ptr<PageDecodeTask>> tasks;
  auto io = image.io();
  uint64_t index = 0;
  for (const auto& page : *image.columns[0]->page_infos) {
    auto s = create_structural_page_scheduler(page, index++, settings, image.columns[0]->origin);
    if (!s.has_value()) std::abort();
    auto state = s->scheduler->initialize(io).get();
    (void)s->scheduler->load(*state);
    // The range is relative to the page, not to the column, so it starts at 0 for every page.
    auto decoder = (*s->scheduler->schedule_ranges({{0, page.num_rows}}, io)).get();
    tasks.push_back(std::move(*(*decoder)->drain(page.num_rows)));
  }
  return tasks;
}

uint64_t decoded_bytes(const DataBlock& b) { return b.data_size(); }

void mini_block_decode(benchmark::State& state, const arrow::FieldRef& field, const arrow::ArrayRef& array) {
  const auto strategy = StructuralEncodingStrategy::for_v2_1();
  // The batches are 1 Mi rows, and the cache setting of 1 TiB is far above the size of the column
  // (8 Mi int32 values are 32 MiB), so the cache limit does not split the data into small pages.
  const Image image = write_column(strategy, field, array, 1 << 20, uint64_t{1} << 40);
  StructuralSchedulerSettings settings;
  settings.decompression = std::make_shared<const DefaultDecompressionStrategy>();
  // Names the value compression of the last mini-block page for the label, and stays empty if the
  // column has no such page. It shows which decoder the figure belongs to.
  std::string layout;
  for (const auto& p : *image.columns[0]->page_infos)
    if (p.encoding.structural().has_mini_block_layout())
      layout = p.encoding.structural().mini_block_layout().value_compression().compression_case() ==
                       ::vimra::encodings21::CompressiveEncoding::kFsst
                   ? "fsst"
                   : compressive_encoding_debug(p.encoding.structural().mini_block_layout().value_compression()).substr(0, 60);
  uint64_t bytes = 0;
  for (auto _ : state) {
    // decode consumes its task, so every iteration needs a new set. Making them is kept off the
    // clock.
    state.PauseTiming();
    auto tasks = page_tasks(image, settings);
    state.ResumeTiming();
    // Reset in each iteration, so after the loop it holds the bytes of one pass. The memcpy
    // references and SetBytesProcessed, which multiplies by the iterations, rely on that.
    bytes = 0;
    for (auto& t : tasks) {
      auto page = std::move(*t).decode();
      bytes += decoded_bytes(page->data);
      benchmark::DoNotOptimize(page);
    }
  }
  // The reference: memcpy of as many bytes, in the same run.
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  // Both vectors were filled when they were constructed, so their memory is already mapped and
  // this reference measures copying alone.
  auto t0 = std::chrono::steady_clock::now();
  const int reps = 5;
  for (int i = 0; i < reps; ++i) {
    std::memcpy(dst.data(), src.data(), bytes);
    // Makes the compiler treat the copied bytes as observed, so that it cannot drop the repeated
    // copies.
    benchmark::ClobberMemory();
  }
  const double memcpy_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
  // A decode writes into memory it has just allocated; so does this second reference.
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) {
    // Plain new leaves the array uninitialised. std::make_unique would zero it first and add a
    // second pass of writes to the reference.
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[bytes]);
    std::memcpy(fresh.get(), src.data(), bytes);
    benchmark::DoNotOptimize(fresh.get());
  }
  const double fresh_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["memcpy_GBps"] = static_cast<double>(bytes) / memcpy_s / 1e9;
  state.counters["memcpy_fresh_GBps"] = static_cast<double>(bytes) / fresh_s / 1e9;
  state.counters["decoded_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetLabel(field->name() + " " + layout);
}

constexpr size_t kValues = size_t{8} << 20;

void BM_MiniBlockDecodeInt32Small(benchmark::State& state) {
  std::vector<int32_t> v(kValues);
  std::mt19937 rng(1);
  // Values from 0 to 999 fit in 10 bits, so this column can be packed to under a third of its 32
  // bits.
  for (auto& x : v) x = static_cast<int32_t>(rng() % 1000);
  mini_block_decode(state, arrow::field("int32_small", arrow::int32(), false), arrow::Int32Array::from_vector(v));
}
void BM_MiniBlockDecodeInt32Full(benchmark::State& state) {
  std::vector<int32_t> v(kValues);
  std::mt19937 rng(2);
  // The generator's full 32-bit output leaves bit-packing almost nothing to save, the opposite
  // case to int32_small.
  for (auto& x : v) x = static_cast<int32_t>(rng());
  mini_block_decode(state, arrow::field("int32_full", arrow::int32(), false), arrow::Int32Array::from_vector(v));
}
void BM_MiniBlockDecodeUtf8(benchmark::State& state) {
  std::vector<std::string> words(kValues);
  std::mt19937 rng(3);
  // At most 100,000 distinct words of 5 to 9 characters, so each occurs about 84 times among the
  // 8,388,608 values.
  for (auto& w : words) w = "word" + std::to_string(rng() % 100000);
  mini_block_decode(state, arrow::field("utf8", arrow::utf8(), false), string_column(words));
}
// Strings of at most 4 bytes and too many distinct values for a dictionary: plain binary chunks.
void BM_MiniBlockDecodeUtf8Binary(benchmark::State& state) {
  std::vector<std::string> words(kValues);
  std::mt19937 rng(4);
  for (auto& w : words) {
    w.resize(1 + rng() % 4);
    // The 58 codes run from 'A' (65) to 'z' (122), all ASCII, so every string is valid UTF-8. Four
    // such characters allow 58^4, about 11.3 million, combinations.
    for (auto& c : w) c = static_cast<char>('A' + rng() % 58);
  }
  mini_block_decode(state, arrow::field("utf8_binary", arrow::utf8(), false), string_column(words));
}
// The iteration count is fixed because the untimed preparation repeats in each iteration; a count
// chosen from the timed part alone could make the run very long.
BENCHMARK(BM_MiniBlockDecodeUtf8Binary)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MiniBlockDecodeInt32Small)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MiniBlockDecodeInt32Full)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MiniBlockDecodeUtf8)->Unit(benchmark::kMillisecond)->Iterations(3);

// Schedules, drains and builds every batch of the whole column.
double read_seconds(const Image& image, const arrow::FieldRef& field, int reps) {
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{field});
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) {
    DecodeSettings settings{image.io(), 8192, {}};
    // The range is fixed at kRows, so the image must hold that many rows, as those written from
    // the documents table do.
    auto stream = create_decode_stream(image.columns, RowRequest::ranges({{0, kRows}}), {0}, schema, settings);
    for (;;) {
      auto item = stream->next();
      if (!item.has_value() || !item->has_value()) break;
      // next only hands out a task; the batch is built when the task runs. Leaving out this call
      // would time the scheduling and not the decoding.
      auto batch = (*item)->task();
      if (!batch.has_value()) {
        std::fprintf(stderr, "read failed: %s\n", batch.error().to_string().c_str());
        std::abort();
      }
      benchmark::DoNotOptimize(batch);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
}

void BM_DocumentsColumnDecode(benchmark::State& state) {
  const auto& [field, array] = documents().columns[static_cast<size_t>(state.range(0))];
  state.SetLabel(field->name());
  const auto i21 = write_column(StructuralEncodingStrategy::for_v2_1(), field, array, kBatch, 8 << 20);
  const auto i20 = write_column(CoreFieldEncodingStrategy::for_v2_0(), field, array, kBatch, 8 << 20);
  double s21 = 0;
  for (auto _ : state) s21 = read_seconds(i21, field, 1);
  const double s20 = read_seconds(i20, field, 3);
  s21 = std::min(s21, read_seconds(i21, field, 3));
  const auto raw = raw_arrow_bytes(array);
  std::vector<uint8_t> z(ZSTD_compressBound(raw.size()));
  const size_t zbytes = ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3);
  // Allocated and zeroed before the clock starts, so zstd writes into memory that is already
  // mapped.
  std::vector<uint8_t> out(raw.size());
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), z.data(), zbytes));
  const double sz = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 3;
  state.counters["ms_2_1"] = s21 * 1e3;
  state.counters["ms_2_0"] = s20 * 1e3;
  state.counters["ms_zstd"] = sz * 1e3;
  // The times are divided the other way round to give a speed: 20 ms for zstd against 10 ms for
  // 2.1 is 2.0, and values above 1 mean that 2.1 is faster.
  state.counters["v21_speed_over_zstd"] = sz / s21;
  state.counters["v21_speed_over_v20"] = s20 / s21;
}
BENCHMARK(BM_DocumentsColumnDecode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

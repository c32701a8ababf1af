// Format 2.0 read throughput through create_decode_stream from a file image in memory,
// batches of 8192 rows decoded in an ordered window on the CPU pool, each beside memcpy of
// the same decoded bytes in the same run:
// - Int32 and Float32 columns of 64 MiB. Goal: at least 1x memcpy (decodes hand out views).
// - Utf8 columns of short (8-32 byte) and of 1 KiB strings, 64 MiB of string bytes each,
//   unvalidated and validated. Goal: unvalidated at least 0.5x memcpy.
// - A bit-packed UInt32 page of 1 Mi values at widths 1, 7, 16, 31 through its page scheduler
//   and decoder, beside fastlanes_unpack_u32 over the same chunks. Goal: at least 0.5x the
//   kernel's values per second.
// - 1,000 Int32 columns of 16,384 rows read at once, beside memcpy of their bytes.
// Bytes are the decoded value bytes (offsets of strings not counted).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/window.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/fastlanes/fastlanes.h"

namespace {

using namespace vimra;
using namespace vimra::encoding;

// Column data is encoded once into a single in-memory byte image, then decoded repeatedly from it
// inside the timed loops. The image builders push arrays through the field encoders, lay the page
// buffers end to end and record each one's offset, so the column metadata only makes sense with
// the bytes it was built with. Images and packed pages sit in function-local statics, which keeps
// their construction out of the loops and lets a decode benchmark and its reference use the same
// data. Both decode loops check the row total, and that is also how a decode error surfaces.
struct Image {
  std::shared_ptr<InMemoryEncodingsIo> io;
  std::vector<ColumnInfoRef> columns;
  arrow::SchemaRef schema;
  uint64_t rows = 0;
  uint64_t value_bytes = 0;
};

// The fields' columns one after another in one image, column i the i-th field's.
Image write_columns(const arrow::Fields& fields, const std::vector<std::vector<arrow::ArrayRef>>& arrays) {
  Image img;
  img.schema = std::make_shared<arrow::Schema>(fields);
  auto strategy = CoreFieldEncodingStrategy::for_v2_0();
  EncodingOptions options;
  // One sequence serves all the fields, so column numbering carries on from one field's encoder to
  // the next.
  ColumnIndexSequence seq;
  std::vector<uint8_t> bytes;
  // Appends a buffer at the next multiple of 64 and returns its offset and unpadded size. After a
  // 100-byte buffer at 0, the next one starts at 128. Offsets are kept instead of pointers because
  // the vector reallocates as it grows.
  auto place = [&](std::span<const uint8_t> b) {
    while (bytes.size() % 64) bytes.push_back(0);
    std::pair<uint64_t, uint64_t> at{bytes.size(), b.size()};
    bytes.insert(bytes.end(), b.begin(), b.end());
    return at;
  };
  for (size_t c = 0; c < fields.size(); ++c) {
    auto f = Field::try_from_arrow(*fields[c]);
    auto enc = std::move(*strategy.create_field_encoder(strategy, *f, seq, options));
    OutOfLineBuffers external(0, 64);
    std::vector<EncodedPage> pages;
    // Runs each encode task at once on this thread, so pages are stored in the order the encoder
    // produced them.
    auto collect = [&](Result<std::vector<EncodeTask>> tasks) {
      for (auto& t : *tasks) pages.push_back(std::move(*t.get()));
    };
    uint64_t rows = 0;
    for (const auto& a : arrays[c]) {
      // The row count is passed before this array's length is added, so it is the number of the
      // array's first row within the column.
      collect(enc->maybe_encode(a, external, RepDefBuilder{}, rows, a->length()));
      rows += a->length();
    }
    // The encoder may still hold rows that did not fill a page. They have to be flushed before
    // finish, or the page list would lack the column's tail.
    collect(enc->flush(external));
    auto cols = std::move(**enc->finish(external).get());
    auto infos = std::make_shared<std::vector<PageInfo>>();
    // Buffers are placed in page order and, within a page, in the encoder's order. The page
    // description is moved out here, so the pages can't be used again afterwards.
    for (auto& p : pages) {
      PageInfo info{std::move(p.description), {}, p.num_rows, p.row_number};
      for (auto& b : p.data) info.buffer_offsets_and_sizes.push_back(place(b.bytes()));
      infos->push_back(std::move(info));
    }
    // The empty vector is the list of column-level buffers: only page buffers are put in the
    // image. The encoding comes from the first column that finish returns, so a field is expected
    // to map to one column.
    img.columns.push_back(std::make_shared<ColumnInfo>(
        ColumnInfo{static_cast<uint32_t>(c), infos, std::make_shared<std::vector<std::pair<uint64_t, uint64_t>>>(),
                   cols[0].encoding, FileOrigin("bench.vimra").with_column(static_cast<uint32_t>(c))}));
    // Overwritten by each column, so the last one decides. All columns must therefore have the
    // same number of rows.
    img.rows = rows;
  }
  // The bytes are handed over only after the last column is placed, since every recorded offset
  // refers to this one vector.
  img.io = std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::from_vector(std::move(bytes)), FileOrigin("bench.vimra"));
  return img;
}

Image write_column(arrow::FieldRef field, const std::vector<arrow::ArrayRef>& arrays) {
  return write_columns(arrow::Fields{std::move(field)}, {arrays});
}

// Builds the image on the first call for a key and returns the cached one later. References stay
// valid when other keys are added, because std::map doesn't move its nodes. The map has no lock,
// so calls must come from one thread at a time.
const Image& fixed_image(int which) {
  static std::map<int, Image> cache;
  auto it = cache.find(which);
  if (it != cache.end()) return it->second;
  constexpr int64_t kValues = (64 << 20) / 4;
  std::vector<arrow::ArrayRef> arrays;
  std::mt19937 rng(7);
  // 16,777,216 values in steps of 1,048,576 give 16 arrays. The fixed seed makes the data the same
  // in every run.
  for (int64_t done = 0; done < kValues; done += 1 << 20) {
    if (which == 0) {
      std::vector<int32_t> v(1 << 20);
      for (auto& x : v) x = static_cast<int32_t>(rng());
      arrays.push_back(arrow::Int32Array::from_vector(std::move(v)));
    } else {
      std::vector<float> v(1 << 20);
      for (auto& x : v) x = static_cast<float>(rng()) / 7.0f;
      arrays.push_back(arrow::Float32Array::from_vector(std::move(v)));
    }
  }
  auto img = write_column(arrow::field("v", which == 0 ? arrow::int32() : arrow::float32(), false), arrays);
  img.value_bytes = kValues * 4;
  return cache.emplace(which, std::move(img)).first->second;
}

// Strings are gathered into arrays of at least 4 MiB until 64 MiB is reached. With 1,024-byte
// strings that is 4,096 per array and exactly 16 arrays; with short ones an array can run over by
// up to 31 bytes, so the real total is stored as the byte count.
const Image& string_image(int which) {
  static std::map<int, Image> cache;
  auto it = cache.find(which);
  if (it != cache.end()) return it->second;
  std::mt19937 rng(9);
  std::vector<arrow::ArrayRef> arrays;
  uint64_t total = 0;
  while (total < (uint64_t{64} << 20)) {
    std::vector<std::string> v;
    uint64_t chunk = 0;
    while (chunk < (uint64_t{4} << 20)) {
      // rng() % 25 is 0 to 24, which gives lengths from 8 to 32.
      const size_t len = which == 0 ? 8 + rng() % 25 : 1024;
      std::string s(len, 'a');
      // Letters only, so the text is valid UTF-8 and a validating decode has to scan it to the
      // end.
      for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
      chunk += len;
      v.push_back(std::move(s));
    }
    total += chunk;
    arrays.push_back(arrow::StringArray::from_strings(v));
  }
  auto img = write_column(arrow::field("s", arrow::utf8(), false), arrays);
  img.value_bytes = total;
  return cache.emplace(which, std::move(img)).first->second;
}

// Decodes every row; returns the bytes of the decoded values seen.
void decode_all(const Image& img, bool validate) {
  auto pool = cpu_pool();
  DecodeSettings settings{img.io, 8192, {validate}};
  std::vector<uint32_t> indices(img.columns.size());
  for (uint32_t i = 0; i < indices.size(); ++i) indices[i] = i;
  auto stream = create_decode_stream(img.columns, RowRequest::ranges({{0, img.rows}}), indices, img.schema, settings);
  // Turns the batch stream into a stream of work items by passing on just the task of each item.
  // Nothing is decoded here: scheduling happens as the window pulls, and the tasks run on the
  // pool.
  auto works = rt::stream_from_fn<rt::Work<arrow::RecordBatch, VimraError>, VimraError>(
      [s = std::move(stream)]() mutable -> Result<std::optional<rt::Work<arrow::RecordBatch, VimraError>>> {
        auto item = VIMRA_TRY(s->next());
        if (!item.has_value()) return std::nullopt;
        return std::optional<rt::Work<arrow::RecordBatch, VimraError>>(std::move(item->task));
      });
  auto window = rt::ordered_window<arrow::RecordBatch, VimraError>(
      std::move(works), get_num_compute_intensive_cpus(),
      [](rt::JoinError e) { return VimraError::from_join_error(std::move(e)); }, **pool);
  uint64_t rows = 0;
  for (;;) {
    auto b = window->next();
    // An error and the normal end both leave the loop. The row check below tells them apart,
    // because a failed decode leaves the total short and aborts the process.
    if (!b.has_value() || !b->has_value()) break;
    rows += (*b)->num_rows();
    benchmark::DoNotOptimize((*b)->column(0).get());
  }
  if (rows != img.rows) std::abort();
}

// The same, each batch built on the calling thread as it comes.
void decode_all_sequential(const Image& img) {
  DecodeSettings settings{img.io, 8192, {false}};
  // Requests column 0 alone, so this loop is meant for single-column images.
  auto stream = create_decode_stream(img.columns, RowRequest::ranges({{0, img.rows}}), {0}, img.schema, settings);
  uint64_t rows = 0;
  for (;;) {
    auto item = stream->next();
    if (!item.has_value() || !item->has_value()) break;
    auto b = (*item)->task();
    rows += b->num_rows();
    benchmark::DoNotOptimize(b->column(0).get());
  }
  if (rows != img.rows) std::abort();
}

// The buffers are shared by all callers and only grow. Filling them writes to every page
// beforehand, so later copies don't pay for first-touch page faults.
void memcpy_reference(uint64_t bytes) {
  static std::vector<uint8_t> src, dst;
  if (src.size() < bytes) {
    src.assign(bytes, 1);
    dst.assign(bytes, 0);
  }
  // In batch-sized pieces, as the decoded batches are.
  const uint64_t piece = std::max<uint64_t>(bytes / std::max<uint64_t>(1, bytes / (8192 * 4)), 1);
  // For 64 MiB the piece is 67,108,864 / 2,048 = 32,768 bytes. When the division leaves a
  // remainder, std::min trims the last copy: 100,000 bytes go as three pieces of 33,333 and one of
  // 1.
  for (uint64_t at = 0; at < bytes; at += piece) std::memcpy(dst.data() + at, src.data() + at, std::min(piece, bytes - at));
  benchmark::DoNotOptimize(dst.data());
}

// The image is fetched before the loop, so building it isn't timed.
void BM_DecodeFixed(benchmark::State& state) {
  const auto& img = fixed_image(static_cast<int>(state.range(0)));
  for (auto _ : state) decode_all(img, false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.value_bytes));
}
void BM_DecodeFixedSequential(benchmark::State& state) {
  const auto& img = fixed_image(static_cast<int>(state.range(0)));
  for (auto _ : state) decode_all_sequential(img);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.value_bytes));
}
void BM_MemcpyFixed(benchmark::State& state) {
  const auto& img = fixed_image(static_cast<int>(state.range(0)));
  for (auto _ : state) memcpy_reference(img.value_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.value_bytes));
}
// The second argument switches UTF-8 validation on when it is non-zero.
void BM_DecodeUtf8(benchmark::State& state) {
  const auto& img = string_image(static_cast<int>(state.range(0)));
  for (auto _ : state) decode_all(img, state.range(1) != 0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.value_bytes));
}
void BM_MemcpyUtf8(benchmark::State& state) {
  const auto& img = string_image(static_cast<int>(state.range(0)));
  for (auto _ : state) memcpy_reference(img.value_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.value_bytes));
}

// range(0): 0 Int32, 1 Float32.
BENCHMARK(BM_DecodeFixed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is reported here too, so these rows compare directly with the pooled decode, whose
// work mostly falls outside the calling thread's CPU time.
BENCHMARK(BM_DecodeFixedSequential)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFixed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// range(0): 0 short strings, 1 KiB strings; range(1): validate.
BENCHMARK(BM_DecodeUtf8)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyUtf8)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 Int32 columns of 16,384 rows each (64 MiB), all read: a wide schema, where each
// scheduling step picks the column that lags.
const Image& wide_image() {
  static const Image img = [] {
    constexpr int kColumns = 1000;
    constexpr int64_t kRows = 16384;
    std::mt19937 rng(11);
    arrow::Fields fields;
    std::vector<std::vector<arrow::ArrayRef>> arrays;
    for (int c = 0; c < kColumns; ++c) {
      fields.push_back(arrow::field(fmt::format("c{}", c), arrow::int32(), false));
      std::vector<int32_t> v(kRows);
      for (auto& x : v) x = static_cast<int32_t>(rng());
      arrays.push_back({arrow::Int32Array::from_vector(std::move(v))});
    }
    Image out = write_columns(fields, arrays);
    // 1,000 * 16,384 * 4 = 65,536,000 bytes. Starting from uint64_t keeps the product in 64 bits.
    out.value_bytes = uint64_t{kColumns} * kRows * 4;
    return out;
  }();
  return img;
}
// At 8,192 rows per batch an iteration yields just two batches, each 1,000 columns wide, so
// per-column overhead weighs far more than in the single-column runs.
void BM_DecodeWide(benchmark::State& state) {
  const auto& img = wide_image();
  for (auto _ : state) decode_all(img, false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.value_bytes));
}
void BM_MemcpyWide(benchmark::State& state) {
  const auto& img = wide_image();
  for (auto _ : state) memcpy_reference(img.value_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * img.value_bytes));
}
BENCHMARK(BM_DecodeWide)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyWide)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same packed bytes in two forms: behind the I/O object for the scheduler, and as 32-bit words
// for the bare kernel.
struct PackedPage {
  std::shared_ptr<InMemoryEncodingsIo> io;
  PageSchedulerRef scheduler;
  std::vector<uint32_t> packed;
};
// A multiple of 1,024, so the page is exactly 1,024 full chunks with no partial one at the end.
constexpr uint64_t kPackedValues = 1 << 20;

const PackedPage& packed_page(uint64_t width) {
  static std::map<uint64_t, PackedPage> cache;
  if (auto it = cache.find(width); it != cache.end()) return it->second;
  std::mt19937 rng(3);
  std::vector<uint32_t> v(kPackedValues);
  // Shifting a 32-bit value by 32 is undefined, hence the separate case. Width 7 gives the mask
  // 127, so each value fits the packed width.
  const uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
  for (auto& x : v) x = static_cast<uint32_t>(rng()) & mask;
  auto array = arrow::UInt32Array::from_vector(v);
  BitpackedForNonNegArrayEncoder encoder(width, arrow::uint32());
  uint32_t counter = 0;
  auto encoded = std::move(*encoder.encode(std::move(*DataBlock::from_single_array(array)), arrow::uint32(), counter));
  // This consumes only the data half of the result; the encoding half is still needed to create
  // the scheduler.
  auto buffers = std::move(encoded.data).into_buffers();
  PackedPage p;
  p.packed.resize(buffers[0].size() / 4);
  std::memcpy(p.packed.data(), buffers[0].data(), buffers[0].size());
  p.io = std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::copy_of(buffers[0].data(), buffers[0].size()),
                                               FileOrigin("bench.vimra"));
  // The page has one buffer, and it fills the whole image from offset 0.
  std::vector<std::pair<uint64_t, uint64_t>> table = {{0, buffers[0].size()}};
  p.scheduler = *create_primitive_page_scheduler(encoded.encoding, arrow::uint32(), kPackedValues, PageBuffers{table, {}, {}, FileOrigin("bench.vimra")});
  return cache.emplace(width, std::move(p)).first->second;
}

// Each iteration schedules the full page, waits for its decoder and decodes all rows, so
// scheduling and the in-memory read are part of the time.
void BM_DecodeBitpacked(benchmark::State& state) {
  const auto& p = packed_page(static_cast<uint64_t>(state.range(0)));
  const std::vector<RowRange> all = {{0, kPackedValues}};
  for (auto _ : state) {
    auto d = p.scheduler->schedule_ranges(all, p.io, 0).get();
    auto b = (*d)->decode(0, kPackedValues);
    benchmark::DoNotOptimize(b->as<FixedWidthDataBlock>().data.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackedValues));
}
void BM_UnpackKernel(benchmark::State& state) {
  const uint64_t width = static_cast<uint64_t>(state.range(0));
  const auto& p = packed_page(width);
  std::vector<uint32_t> out(kPackedValues);
  // A chunk of 1,024 values takes 32 * width words, a whole number at any width: 224 for width 7.
  // Chunk c therefore starts at word c * 224.
  const uint64_t words = 1024 * width / 32;
  for (auto _ : state) {
    for (uint64_t c = 0; c < kPackedValues / 1024; ++c)
      (void)fastlanes_unpack_u32(width, std::span<const uint32_t>(p.packed.data() + c * words, words),
                                 std::span<uint32_t, 1024>(out.data() + c * 1024, 1024));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPackedValues));
}
BENCHMARK(BM_DecodeBitpacked)->Arg(1)->Arg(7)->Arg(16)->Arg(31)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UnpackKernel)->Arg(1)->Arg(7)->Arg(16)->Arg(31)->Unit(benchmark::kMicrosecond);

}  // namespace

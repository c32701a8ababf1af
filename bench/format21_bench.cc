// Format 2.1 against format 2.0 on a documents-like table of 20,000 rows, in one run:
// - file_path: paths of files under /usr/share;
// - text: 750-character chunks of /usr/share/doc/*/copyright;
// - vector: 768 seeded, normalised float32 values per row.
// Per column: encoded bytes (page buffers and page records) with default settings in 2.1
// and in 2.0, beside zstd level 3 of the raw Arrow bytes (offsets and values). Goals: 2.1 at
// most 0.7x the bytes of 2.0 on file_path and text; vector within 1% of raw.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cmath>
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
#include "vimra-encoding/field_encoder.h"
#include "vimra-encoding/structural/field_encoders.h"

namespace {

using namespace vimra;
using namespace vimra::encoding;

constexpr size_t kRows = 20000;
constexpr size_t kBatch = 1000;

struct DocumentsTable {
  std::vector<std::pair<arrow::FieldRef, arrow::ArrayRef>> columns;
};

arrow::ArrayRef string_column(const std::vector<std::string>& v) {
  std::vector<std::string_view> views(v.begin(), v.end());
  return arrow::StringArray::from_vector(views);
}

const DocumentsTable& documents() {
  static const DocumentsTable table = [] {
    DocumentsTable t;
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(
             "/usr/share", std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator() && paths.size() < kRows; it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file(ec)) paths.push_back(it->path().string());
    }
    while (paths.size() < kRows) paths.push_back(paths[paths.size() % std::max<size_t>(1, paths.size())]);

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
    for (size_t i = 0; i < kRows; ++i) chunks[i] = corpus.substr(i * 750, 750);

    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    std::vector<float> vec(kRows * 768);
    for (size_t r = 0; r < kRows; ++r) {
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
  auto count = [&](EncodedPage page) {
    for (const auto& b : page.data) bytes += b.size();
    bytes += page.description.is_legacy() ? page.description.legacy().ByteSizeLong()
                                          : page.description.structural().ByteSizeLong();
  };
  std::vector<EncodeTask> tasks;
  for (size_t start = 0; start < kRows; start += kBatch) {
    auto made = enc->maybe_encode(array->slice(static_cast<int64_t>(start), kBatch), external, RepDefBuilder{},
                                  start, kBatch);
    for (auto& t : *made) tasks.push_back(std::move(t));
  }
  auto flushed = enc->flush(external);
  for (auto& t : *flushed) tasks.push_back(std::move(t));
  for (auto& t : tasks) count(std::move(*t.get()));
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
  for (auto _ : state) {
    b21 = encoded_bytes(v21, field, array);
    benchmark::DoNotOptimize(b21);
  }
  b20 = encoded_bytes(v20, field, array);
  const auto raw = raw_arrow_bytes(array);
  std::vector<uint8_t> z(ZSTD_compressBound(raw.size()));
  const size_t zbytes = ZSTD_compress(z.data(), z.size(), raw.data(), raw.size(), 3);
  state.counters["bytes_2_1"] = static_cast<double>(b21);
  state.counters["bytes_2_0"] = static_cast<double>(b20);
  state.counters["raw"] = static_cast<double>(raw.size());
  state.counters["zstd3"] = static_cast<double>(zbytes);
  state.counters["v21_over_v20"] = static_cast<double>(b21) / static_cast<double>(b20);
  state.counters["v21_over_raw"] = static_cast<double>(b21) / static_cast<double>(raw.size());
  state.counters["zstd3_over_raw"] = static_cast<double>(zbytes) / static_cast<double>(raw.size());
}
BENCHMARK(BM_DocumentsColumnBytes)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

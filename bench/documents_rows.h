#pragma once
// Rows of the application's documents table for the table benchmarks: 768 floats, a path, a
// 750-character text and a time per row, with the bytes of their Arrow buffers (what a plain
// write of the same data would store), and a scratch folder removed afterwards.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/record_batch.h"

namespace bench_documents {

constexpr int kDim = 768;

inline arrow::SchemaRef documents_schema() {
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

inline Chunk make_chunk(int start, int n) {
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

// A fresh folder under /tmp named after the benchmark, removed with its contents.
struct Scratch {
  std::string dir;
  explicit Scratch(const std::string& name) {
    std::string tmpl = "/tmp/" + name + "_XXXXXX";
    dir = ::mkdtemp(tmpl.data());
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Fast, reproducible vector values in [-1, 1).
inline void fill_vector_values(float* p, size_t n, uint64_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    p[i] = static_cast<float>(static_cast<int64_t>(s >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
  }
}

}  // namespace bench_documents

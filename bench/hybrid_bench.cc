// Hybrid search beside its two sub-queries run alone, same table in the same run: the text of
// /usr/share/doc in 750-character chunks (HYBRID_BENCH_ROWS, default 100,000), each with a
// seeded 768-d vector, a full-text index on the text and no vector index (the vector side is
// the flat search). For each of the queries: the vector query alone, the full-text query alone
// and the hybrid query (both, fused by RRF), limit 10, median wall time; and, for the reading,
// the two sides alone run at once on two threads. Goal: hybrid <= 1.1x the slower of the two
// alone. The table lives in a scratch folder under /tmp.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/documents_rows.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/utf8/utf8.h"
#include "vimra-index/scalar/inverted/params.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/write/insert.h"
#include "vimradb/connection.h"
#include "vimradb/native_table.h"
#include "bench/doc_chunks.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDim = 768;
constexpr size_t kBatchRows = 1024;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

arrow::SchemaRef table_schema() {
  return arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("text", arrow::utf8(), true),
                        arrow::field("vector",
                                     arrow::fixed_size_list(arrow::field("item", arrow::float32(), false),
                                                            static_cast<int32_t>(kDim)),
                                     false)});
}

std::vector<arrow::RecordBatch> batches_of(const std::vector<std::string>& docs) {
  std::vector<arrow::RecordBatch> out;
  std::vector<float> values(kBatchRows * kDim);
  for (size_t at = 0; at < docs.size(); at += kBatchRows) {
    const size_t n = std::min(kBatchRows, docs.size() - at);
    std::vector<int64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(at + i);
    bench_documents::fill_vector_values(values.data(), n * kDim, at + 1);
    auto vec = arrow::FixedSizeListArray::try_new(
        arrow::field("item", arrow::float32(), false), static_cast<int32_t>(kDim),
        arrow::Float32Array::from_vector(std::vector<float>(values.begin(), values.begin() + static_cast<int64_t>(n * kDim))),
        std::nullopt);
    std::vector<std::string> text(docs.begin() + static_cast<int64_t>(at), docs.begin() + static_cast<int64_t>(at + n));
    out.push_back(arrow::RecordBatch::try_new(table_schema(), {arrow::Int64Array::from_vector(std::move(ids)),
                                                               arrow::StringArray::from_strings(text), *vec})
                      .value());
  }
  return out;
}

vimra::index::FullTextSearchQuery words(std::string terms) {
  vimra::index::MatchQuery m;
  m.terms = std::move(terms);
  vimra::index::FullTextSearchQuery q;
  q.query = vimra::index::FtsQuery{m};
  return q;
}

// Rows read to the end; -1 on an error (printed).
int64_t drain(vimradb::Result<vimradb::ResultBatchStreamRef> stream) {
  if (!stream) {
    std::printf("query: %s\n", stream.error().to_string().c_str());
    return -1;
  }
  int64_t rows = 0;
  for (;;) {
    auto b = (*stream)->next();
    if (!b) {
      std::printf("read: %s\n", b.error().to_string().c_str());
      return -1;
    }
    if (!*b) return rows;
    rows += (**b).num_rows();
  }
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  const char* env = std::getenv("HYBRID_BENCH_ROWS");
  const size_t rows = env ? std::strtoull(env, nullptr, 10) : 100'000;
  auto t0 = Clock::now();
  const std::vector<std::string> docs = bench::doc_chunks(rows, true);
  std::printf("%zu chunks of /usr/share/doc, 768-d vectors, limit 10 (read in %.1f s)\n", docs.size(), seconds_since(t0));

  bench_documents::Scratch scratch("hybrid_bench");
  const std::string uri = scratch.dir + "/documents.vimra";
  const vimra::Schema schema = vimra::Schema::try_from_arrow(*table_schema()).value();
  t0 = Clock::now();
  auto written = vimra::InsertBuilder(uri)
                     .with_params(vimradb::default_write_params(vimra::WriteMode::Create))
                     .execute(rt::stream_from_vector<arrow::RecordBatch, vimra::VimraError>(batches_of(docs)), schema);
  if (!written) {
    std::printf("write: %s\n", written.error().to_string().c_str());
    return 1;
  }
  vimra::Dataset dataset = std::move(*written);
  const double t_write = seconds_since(t0);
  t0 = Clock::now();
  auto params = std::make_shared<vimra::index::InvertedIndexParams>();
  if (auto s = vimra::create_index(dataset, {"text"}, vimra::index::IndexType::Inverted, std::nullopt, params, false);
      !s) {
    std::printf("index: %s\n", s.error().to_string().c_str());
    return 1;
  }
  std::printf("written in %.1f s, indexed in %.1f s\n", t_write, seconds_since(t0));
  auto table = std::make_shared<vimradb::NativeTable>(
      "documents", uri, std::nullopt, vimradb::DatasetConsistencyWrapper::create(std::move(dataset), std::nullopt));

  const std::vector<std::string> terms{"license", "copyright notice", "install", "debian package", "error message",
                                       "configuration file", "documentation", "free software", "version", "bug report"};
  std::vector<std::vector<float>> vectors(terms.size(), std::vector<float>(kDim));
  for (size_t q = 0; q < terms.size(); ++q) bench_documents::fill_vector_values(vectors[q].data(), kDim, 1'000'000'007ull + q);

  const std::function<int64_t(size_t)> vector_only = [&](size_t q) {
    return drain(vimradb::TableQuery(table).nearest_to(vectors[q]).limit(10).execute_with_options({}));
  };
  const std::function<int64_t(size_t)> text_only = [&](size_t q) {
    return drain(vimradb::TableQuery(table).full_text_search(words(terms[q])).limit(10).execute_with_options({}));
  };
  const std::function<int64_t(size_t)> hybrid = [&](size_t q) {
    vimradb::TableVectorQuery v = vimradb::TableQuery(table).nearest_to(vectors[q]);
    v.full_text_search(words(terms[q])).limit(10);
    return drain(v.execute_with_options({}));
  };
  // The two sides on two threads of their own, fused by nothing: what running them at once
  // costs on this machine, beside the hybrid's fusion.
  const std::function<int64_t(size_t)> both_threads = [&](size_t q) {
    int64_t text_rows = 0;
    std::thread text([&] { text_rows = text_only(q); });
    const int64_t vector_rows = vector_only(q);
    text.join();
    return vector_rows < 0 || text_rows < 0 ? -1 : vector_rows + text_rows;
  };
  struct Kind {
    const char* name;
    const std::function<int64_t(size_t)>* run;
    std::vector<double> times;
  } kinds[] = {{"vector alone", &vector_only, {}}, {"full-text alone", &text_only, {}}, {"hybrid", &hybrid, {}},
               {"both on threads", &both_threads, {}}};
  // Warm: every query of every kind once; then three rounds, the kinds interleaved per query so
  // that they share the machine's load alike.
  for (auto& k : kinds) {
    for (size_t q = 0; q < terms.size(); ++q) {
      if ((*k.run)(q) < 0) return 1;
    }
  }
  for (int round = 0; round < 3; ++round) {
    for (size_t q = 0; q < terms.size(); ++q) {
      for (auto& k : kinds) {
        auto t = Clock::now();
        (*k.run)(q);
        k.times.push_back(seconds_since(t));
      }
    }
  }
  for (auto& k : kinds) std::printf("  %-16s %8.2f ms median\n", k.name, median(k.times) * 1e3);
  const double slower = std::max(median(kinds[0].times), median(kinds[1].times));
  std::printf("  hybrid / slower alone: %.2fx (goal <= 1.1); both sides on two threads / slower alone: %.2fx\n",
              median(kinds[2].times) / slower, median(kinds[3].times) / slower);
  return 0;
}

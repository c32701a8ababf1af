// Flat nearest-neighbour search, 768-d f32, k = 10, beside FAISS IndexFlatL2 in the same run:
// - the batch kernel (l2_distance_batch) on in-memory arrays, its read rate beside a memcpy
//   of the same bytes (goal: kernel >= 0.7 of memcpy's bytes/s), and with a top-10 pick
//   beside FAISS's search (queries/s);
// - the table's vector query over the same vectors stored in a table, warm cache (goal at
//   1M rows: >= 1.0x FAISS's queries/s).
// Rows per run: the arguments (default 100000 1000000). A size whose working set would not
// fit in half the memory now available is skipped with a line saying so. The table is written
// to a scratch folder under /tmp, removed afterwards.
#include <faiss/IndexFlat.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "bench/documents_rows.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "tests/support/engine_db.h"
#include "vimra-linalg/distance_batch.h"
#include "vimra-linalg/kernels.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kDim = 768;
constexpr int kTopK = 10;
constexpr int kQueries = 10;
// Rows per batch handed to the table's add (FLAT_KNN_WRITE_BATCH): 1,024 by default, the
// engine's rows per group. Larger batches make larger pages, which the vector query reads
// markedly slower (8,192 rows: about 3x at 100k rows).
const size_t kWriteBatchRows = [] {
  const char* v = std::getenv("FLAT_KNN_WRITE_BATCH");
  size_t n = v ? std::strtoull(v, nullptr, 10) : 0;
  return n > 0 ? n : size_t{1024};
}();

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Median of the runs of f over the queries, in seconds.
double median_over_queries(const std::function<void(int)>& f) {
  std::vector<double> t;
  for (int q = 0; q < kQueries; ++q) {
    auto t0 = Clock::now();
    f(q);
    t.push_back(seconds_since(t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

uint64_t available_bytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb >> unit)
    if (key == "MemAvailable:") return kb * 1024;
  return 0;
}

// Ids of the k smallest distances, nearest first (ties by id).
std::vector<int64_t> top_k(const arrow::Float32Array& d) {
  std::vector<std::pair<float, int64_t>> heap;
  heap.reserve(kTopK + 1);
  for (int64_t i = 0; i < d.length(); ++i) {
    std::pair<float, int64_t> e{d.value(i), i};
    if (heap.size() < kTopK) {
      heap.push_back(e);
      std::push_heap(heap.begin(), heap.end());
    } else if (e < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back() = e;
      std::push_heap(heap.begin(), heap.end());
    }
  }
  std::sort_heap(heap.begin(), heap.end());
  std::vector<int64_t> ids;
  for (auto& [dist, id] : heap) ids.push_back(id);
  return ids;
}

arrow::SchemaRef table_schema() {
  return arrow::schema({arrow::field("id", arrow::int64(), false),
                        arrow::field("vector",
                                     arrow::fixed_size_list(arrow::field("item", arrow::float32(), false),
                                                            static_cast<int32_t>(kDim)),
                                     false)});
}

// The vectors with their row numbers as ids, in batches of kWriteBatchRows rows.
class VectorRows final : public vimradb::RecordBatchReader {
 public:
  VectorRows(const float* v, size_t rows) : v_(v), rows_(rows) {}
  arrow::SchemaRef schema() const override { return table_schema(); }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    if (at_ >= rows_) return std::nullopt;
    const size_t n = std::min<size_t>(kWriteBatchRows, rows_ - at_);
    std::vector<int64_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(at_ + i);
    auto vec = VIMRA_TRY(arrow::FixedSizeListArray::try_new(
        arrow::field("item", arrow::float32(), false), static_cast<int32_t>(kDim),
        arrow::Float32Array::from_vector(std::vector<float>(v_ + at_ * kDim, v_ + (at_ + n) * kDim)), std::nullopt));
    at_ += n;
    return arrow::RecordBatch::try_new(schema(), {arrow::Int64Array::from_vector(std::move(ids)), vec});
  }
  const float* v_;
  size_t rows_;
  size_t at_ = 0;
};

// The ids of the table's vector query, nearest first; the table handle is kept open, as a
// program holding its table does, so the dataset's metadata is warm too.

void run_size(size_t rows) {
  const uint64_t bytes = rows * kDim * sizeof(float);
  const uint64_t copy_ring = std::min<uint64_t>(bytes, 256ull << 20);
  // The vectors (held once, by FAISS), the memcpy ring and the decoded batches of one query in
  // flight; the table's files sit in the page cache besides, which the kernel can reclaim.
  const uint64_t need = bytes + copy_ring + bytes / 4;
  if (need > available_bytes() / 2) {
    std::printf("%zu rows: skipped, needs about %.1f GB and %.1f GB are available\n", rows, need / 1e9,
                available_bytes() / 1e9);
    return;
  }

  faiss::IndexFlatL2 index(kDim);
  {
    std::vector<float> chunk(65536 * kDim);
    for (size_t at = 0; at < rows; at += 65536) {
      size_t n = std::min<size_t>(65536, rows - at);
      bench_documents::fill_vector_values(chunk.data(), n * kDim, at + 1);
      index.add(static_cast<faiss::Index::idx_t>(n), chunk.data());
    }
  }
  std::vector<std::vector<float>> queries(kQueries, std::vector<float>(kDim));
  for (int q = 0; q < kQueries; ++q) bench_documents::fill_vector_values(queries[q].data(), kDim, 1'000'000'007ull + q);

  // Our kernel reads FAISS's own storage: the same bytes, no second copy.
  auto owner = std::shared_ptr<const void>(&index, [](const void*) {});
  arrow::ArrayRef values =
      *arrow::Float32Array::try_new(arrow::Buffer::from_foreign(index.get_xb(), static_cast<int64_t>(bytes), owner),
                                    std::nullopt);
  auto vectors = *arrow::FixedSizeListArray::try_new_from_values(values, static_cast<int32_t>(kDim));
  std::vector<std::shared_ptr<const arrow::Float32Array>> query_arrays;
  for (auto& q : queries) query_arrays.push_back(arrow::Float32Array::from_vector(q));

  std::vector<std::vector<int64_t>> faiss_ids(kQueries, std::vector<int64_t>(kTopK));
  std::vector<float> faiss_d(kTopK);
  const int omp_threads = omp_get_max_threads();
  const double t_faiss_all = median_over_queries([&](int q) {
    index.search(1, queries[q].data(), kTopK, faiss_d.data(), faiss_ids[q].data());
  });
  omp_set_num_threads(1);
  const double t_faiss_one = median_over_queries([&](int q) {
    index.search(1, queries[q].data(), kTopK, faiss_d.data(), faiss_ids[q].data());
  });
  omp_set_num_threads(omp_threads);
  // The goals are measured against FAISS's better figure.
  const double t_faiss = std::min(t_faiss_all, t_faiss_one);

  // FAISS's idle OpenMP threads keep spinning for a while after its last search.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::vector<std::vector<int64_t>> our_ids(kQueries);
  const double t_kernel = median_over_queries([&](int q) {
    auto d = vimra::linalg::l2_distance_batch(*query_arrays[q], *vectors);
    if (!d) std::abort();
  });
  const double t_kernel_topk = median_over_queries([&](int q) {
    auto d = vimra::linalg::l2_distance_batch(*query_arrays[q], *vectors);
    if (!d) std::abort();
    our_ids[q] = top_k(**d);
  });

  std::vector<char> ring(copy_ring);
  const char* src = reinterpret_cast<const char*>(index.get_xb());
  const double t_copy = median_over_queries([&](int) {
    for (uint64_t at = 0; at < bytes; at += copy_ring) {
      uint64_t n = std::min<uint64_t>(copy_ring, bytes - at);
      std::memcpy(ring.data(), src + at, n);
    }
  });

  int same = 0;
  for (int q = 0; q < kQueries; ++q) same += our_ids[q] == faiss_ids[q];
  const double gb = bytes / 1e9;
  std::printf("%zu rows (%.2f GB):\n", rows, gb);
  std::printf("  FAISS IndexFlatL2 search    %9.2f ms  %8.1f queries/s (%d OpenMP threads: %.2f ms; 1 thread: %.2f ms)\n",
              t_faiss * 1e3, 1 / t_faiss, omp_threads, t_faiss_all * 1e3, t_faiss_one * 1e3);
  std::printf("  l2_distance_batch           %9.2f ms  %6.2f GB/s; memcpy %.2f GB/s (%.0f ms); kernel/memcpy %.2f\n",
              t_kernel * 1e3, gb / t_kernel, gb / t_copy, t_copy * 1e3, t_copy / t_kernel);
  std::printf("  l2_distance_batch + top-10  %9.2f ms  %8.1f queries/s; vs FAISS %.2fx; same top-10 ids %d/%d\n",
              t_kernel_topk * 1e3, 1 / t_kernel_topk, t_faiss / t_kernel_topk, same, kQueries);

  // The same vectors in a table on disk, queried through the database layer.
  bench_documents::Scratch scratch("flat_knn_bench");
  auto conn = sorvi::testing::engine_connection(scratch.dir);
  if (!conn) {
    std::printf("  table: %s\n", conn.error().c_str());
    return;
  }
  auto t0 = Clock::now();
  auto table = conn->create_empty_table("vectors", table_schema()).execute();
  if (!table) {
    std::printf("  table: %s\n", table.error().to_string().c_str());
    return;
  }
  if (auto added = table->add(std::make_unique<VectorRows>(index.get_xb(), rows)); !added) {
    std::printf("  table add: %s\n", added.error().to_string().c_str());
    return;
  }
  const double t_write = seconds_since(t0);
  int table_same = 0;
  ::sync();  // written back, so the queries do not share the disk with the write-back
  if (auto warm = sorvi::testing::nearest_ids(*table, queries[0], kTopK); !warm) {  // the page cache warm
    std::printf("  table query: %s\n", warm.error().c_str());
    return;
  }
  const double t_table = median_over_queries([&](int q) {
    auto ids = sorvi::testing::nearest_ids(*table, queries[q], kTopK);
    table_same += ids && *ids == faiss_ids[q];
  });
  std::printf("  table vector query          %9.2f ms  %8.1f queries/s; vs FAISS %.2fx (goal >= 1.0 at 1M); "
              "same top-10 ids %d/%d (written in %.1f s, %zu-row batches)\n",
              t_table * 1e3, 1 / t_table, t_faiss / t_table, table_same, kQueries, t_write, kWriteBatchRows);

}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  std::printf("768-d f32, k = 10, median of %d queries; kernels member %s; FAISS OpenMP threads %d; %u cores\n",
              kQueries, vimra::linalg::kernels().name, omp_get_max_threads(), std::thread::hardware_concurrency());
  for (size_t rows : sizes) run_size(rows);
  return 0;
}

// Question latency without the chat model, over 100k chunks of the table `documents`: the
// search road of a question as the program runs it (the table opened afresh, the 15 rows
// nearest to the question's vector, their paths and texts read; nearest_hits) beside FAISS
// IndexFlatL2's search of the same vectors in the same run. Goal: <= 1.5x FAISS's time;
// target < 50 ms absolute. The whole search_documents (the question embedded by the
// stand-in model server first) is printed beside it. Then the table is compacted by optimize
// and the search timed again beside FAISS, and once more after its old versions are removed.
// Arguments: rows (default 100000), rows per add (default all in one), and "ivf_pq" for the
// indexed case instead: the table (default 1,000,000 rows) gets an IVF_PQ index through the
// database layer (nlist 1,024, m 96, 8 bits) and nearest_hits (nprobe 20, the table opened
// afresh for each question, the index cache warm: every question asked once untimed first)
// is timed beside FAISS IndexIVFPQ over the same centroids with the same parameters; goal
// <= 1.3x FAISS's time. The cold figure is the first question of a new connection (empty
// caches) beside FAISS's read_index and first search. Recall@15 of both against the exact
// neighbours is printed beside them.
// Both sides train their product quantizer on the same 65,536 vectors' worth of sample
// (256 x 2^8); our IVF centroids come from k-means over 262,144 sampled rows (1,024 x 256) and
// FAISS takes them as they are. With QUESTION_BENCH_TABLE=DIR (with "ivf_pq") the table, its
// index and FAISS's index file are kept in DIR and reused by later runs of the same row count,
// so a second round at 1M rows times the questions only; delete DIR afterwards.
// For a profiler, QUESTION_BENCH_LOOP=N (with "ivf_pq") builds the indexed table only, in the
// folder QUESTION_BENCH_TABLE if given (kept, and reused when it holds the table), and asks N
// warm questions without the peer once the line naming the process is printed (perf record
// -g -p PID).
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#include <faiss/index_io.h>
#include <faiss/utils/distances.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/documents_rows.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "src/files/search.h"
#include "src/types/document_row.h"
#include "tests/support/engine_db.h"
#include "tests/support/standin.h"
#include "vimra/dataset/dataset.h"
#include "vimra/fragment/fragment.h"
#include "vimra/dataset/index_list.h"
#include "vimra/index_access/vector_index_open.h"
#include "vimradb/optimize.h"
#include "vimradb/table_indices.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDim = 768;
constexpr uint64_t kTopK = 15;
constexpr int kQueries = 20;
constexpr int kBatchRows = 4096;

std::string path_of(int64_t row) { return "/home/user/Documents/notes-" + std::to_string(row) + ".md"; }

// The rows in batches of the documents schema; one path per row, so hits name their row.
class Rows final : public vimradb::RecordBatchReader {
 public:
  // Rows [begin, end).
  Rows(const float* vectors, int64_t begin, int64_t end) : v_(vectors), rows_(end), at_(begin) {}
  arrow::SchemaRef schema() const override { return sorvi::documents_schema(); }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    if (at_ >= rows_) return std::nullopt;
    const int64_t n = std::min<int64_t>(kBatchRows, rows_ - at_);
    std::vector<float> values(v_ + at_ * kDim, v_ + (at_ + n) * kDim);
    std::vector<std::string> paths, texts;
    std::vector<uint64_t> times;
    for (int64_t r = at_; r < at_ + n; ++r) {
      paths.push_back(path_of(r));
      std::string text = "chunk " + std::to_string(r) + " of the notes: ";
      while (text.size() < 500) text += static_cast<char>('a' + (text.size() * 13 + r) % 26);
      texts.push_back(std::move(text));
      times.push_back(1'700'000'000u + static_cast<uint64_t>(r));
    }
    at_ += n;
    auto vec = VIMRA_TRY(arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), false), kDim,
                                                  arrow::Float32Array::from_vector(std::move(values)), std::nullopt));
    return arrow::RecordBatch::try_new(schema(), {vec, arrow::StringArray::from_strings(paths),
                                                  arrow::StringArray::from_strings(texts),
                                                  arrow::UInt64Array::from_vector(times)});
  }

  const float* v_;
  int64_t rows_;
  int64_t at_;
};

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Rows of the hits: each hit's path names its row.
std::vector<int64_t> rows_of(const std::vector<sorvi::Hit>& hits) {
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(std::strtoll(h.first.c_str() + h.first.rfind('-') + 1, nullptr, 10));
  return out;
}

double recall_of(const std::vector<std::vector<int64_t>>& got, const std::vector<int64_t>& truth) {
  double hit = 0;
  for (size_t q = 0; q < got.size(); ++q) {
    std::set<int64_t> t(truth.begin() + static_cast<ptrdiff_t>(q * kTopK), truth.begin() + static_cast<ptrdiff_t>((q + 1) * kTopK));
    for (int64_t r : got[q]) hit += t.count(r);
  }
  return hit / static_cast<double>(got.size() * kTopK);
}

// The indexed question: IVF_PQ built through the database layer, then nearest_hits beside
// FAISS IndexIVFPQ (nlist 1,024, m 96, 8 bits, nprobe 20) over our centroids.
// `index_made` says whether the table holds its index already (a kept table); FAISS's index
// is read from `faiss_file` when that exists, else trained, filled and written there.
int ivf_pq_case(vimradb::Table& table, const std::string& db_dir, const std::vector<float>& vectors, int64_t rows,
                bool index_made, const std::string& faiss_file) {
  constexpr uint32_t kNlist = 1024, kM = 96, kNprobe = 20;
  auto t0 = Clock::now();
  if (!index_made) {
    vimradb::IvfPqIndexBuilder pq;
    pq.num_partitions = kNlist;
    pq.num_sub_vectors = kM;
    auto made = table.base()->create_index(vimradb::IndexBuilder{{"vector"}, {pq}, true});
    if (!made) {
      std::printf("create_index: %s\n", made.error().to_string().c_str());
      return 1;
    }
    std::printf("IVF_PQ build: ours (create_index, all threads; k-means on 262,144 sampled rows, PQ trained on "
                "65,536) %.1f s\n",
                seconds_since(t0));
  } else {
    std::printf("IVF_PQ build: ours kept from an earlier run\n");
  }

  std::unique_ptr<faiss::IndexIVFPQ> ivfpq;
  if (std::filesystem::exists(faiss_file)) {
    std::unique_ptr<faiss::Index> read(faiss::read_index(faiss_file.c_str()));
    if (auto* as_pq = dynamic_cast<faiss::IndexIVFPQ*>(read.get())) {
      read.release();
      ivfpq.reset(as_pq);
    }
    if (!ivfpq || ivfpq->ntotal != rows) {
      std::printf("%s does not hold an IndexIVFPQ of %lld rows\n", faiss_file.c_str(), static_cast<long long>(rows));
      return 1;
    }
    std::printf("IVF_PQ build: FAISS kept from an earlier run\n");
  } else {
    // FAISS over the same centroids, read from the index just built.
    auto ds = vimra::Dataset::open(db_dir + "/documents.vimra");
    if (!ds) return 1;
    auto indices = vimra::load_indices(*ds);
    if (!indices || (*indices)->empty()) {
      std::printf("no index after create_index\n");
      return 1;
    }
    vimra::index::NoOpMetricsCollector none;
    auto opened = ds->open_vector_index("vector", vimra::uuid_to_string((*indices)->front().uuid), none);
    if (!opened) {
      std::printf("open index: %s\n", opened.error().to_string().c_str());
      return 1;
    }
    const auto& centroids = *(*opened)->ivf_model().centroids;
    auto coarse = std::make_unique<faiss::IndexFlatL2>(kDim);
    coarse->add(centroids.length(), arrow::as<arrow::Float32Array>(*centroids.values()).values().data());
    const auto nlist = static_cast<size_t>(centroids.length());
    ivfpq = std::make_unique<faiss::IndexIVFPQ>(coarse.release(), kDim, nlist, kM, 8);
    ivfpq->own_fields = true;
    ivfpq->by_residual = true;
    // FAISS's PQ training runs many small OpenMP regions: on a shared machine all threads
    // make each wait for the slowest (with 32 its training had not ended after half an hour
    // at 1M rows here), so it trains on 8.
    omp_set_num_threads(static_cast<int>(std::min(8u, std::thread::hardware_concurrency())));
    t0 = Clock::now();
    const int64_t sample = std::min<int64_t>(rows, 256 * 256);
    ivfpq->train(sample, vectors.data());
    ivfpq->add(rows, vectors.data());
    std::printf("IVF_PQ build: FAISS train (PQ on %lld vectors, our centroids) + add, 8 threads %.1f s\n",
                static_cast<long long>(sample), seconds_since(t0));
    faiss::write_index(ivfpq.get(), faiss_file.c_str());
  }
  ivfpq->nprobe = kNprobe;

  std::vector<std::vector<float>> queries(kQueries, std::vector<float>(kDim));
  for (int q = 0; q < kQueries; ++q) bench_documents::fill_vector_values(queries[q].data(), kDim, 1'000 + q);
  std::vector<float> flatq;
  for (const auto& q : queries) flatq.insert(flatq.end(), q.begin(), q.end());
  std::vector<float> td(kQueries * kTopK);
  std::vector<int64_t> truth(kQueries * kTopK);
  faiss::knn_L2sqr(flatq.data(), vectors.data(), kDim, kQueries, rows, kTopK, td.data(), truth.data());

  // Cold: a new connection (empty caches) asks its first question; FAISS reads its file and
  // searches once.
  ::sync();
  auto fresh = sorvi::testing::engine_connection(db_dir);
  if (!fresh) return 1;
  t0 = Clock::now();
  auto first = sorvi::nearest_hits(*fresh, queries[0], kTopK);
  const double cold_ours = seconds_since(t0);
  if (!first) {
    std::printf("search: %s\n", first.error().c_str());
    return 1;
  }
  omp_set_num_threads(1);
  std::vector<float> d(kTopK);
  std::vector<faiss::Index::idx_t> l(kTopK);
  t0 = Clock::now();
  std::unique_ptr<faiss::Index> back(faiss::read_index(faiss_file.c_str()));
  dynamic_cast<faiss::IndexIVFPQ&>(*back).nprobe = kNprobe;
  back->search(1, queries[0].data(), kTopK, d.data(), l.data());
  const double cold_peer = seconds_since(t0);

  // Warm: the same connection, each question opening the table afresh. Every question is
  // asked once untimed first, so that the partitions it probes are in the index cache as the
  // peer's lists are in memory (each question probes its own 20 of the 1,024).
  for (int w = 0; w < kQueries; ++w) (void)sorvi::nearest_hits(*fresh, queries[w], kTopK);
  std::vector<double> t_faiss, t_ours;
  std::vector<std::vector<int64_t>> got_faiss(kQueries), got_ours(kQueries);
  for (int q = 0; q < kQueries; ++q) {
    auto a = Clock::now();
    ivfpq->search(1, queries[q].data(), kTopK, d.data(), l.data());
    t_faiss.push_back(seconds_since(a));
    got_faiss[q].assign(l.begin(), l.end());
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int q = 0; q < kQueries; ++q) {
    auto a = Clock::now();
    auto hits = sorvi::nearest_hits(*fresh, queries[q], kTopK);
    t_ours.push_back(seconds_since(a));
    if (!hits) {
      std::printf("search: %s\n", hits.error().c_str());
      return 1;
    }
    got_ours[q] = rows_of(*hits);
  }
  const double faiss_s = median(t_faiss), ours_s = median(t_ours);
  std::printf("FAISS IndexIVFPQ search (nprobe %u, 1 thread)  %8.2f ms  recall@15 %.3f\n", kNprobe, faiss_s * 1e3,
              recall_of(got_faiss, truth));
  std::printf("question search IVF_PQ (nearest_hits)         %8.2f ms  = %.2fx FAISS (goal <= 1.3x)  recall@15 %.3f\n",
              ours_s * 1e3, ours_s / faiss_s, recall_of(got_ours, truth));
  std::printf("cold: first question of a new connection %8.2f ms; FAISS read_index + first search %8.2f ms (%.2fx)\n",
              cold_ours * 1e3, cold_peer * 1e3, cold_ours / cold_peer);
  return 0;
}

// The indexed table's warm questions alone, for a profiler: no peer, no timing beside it.
int question_loop(const std::string& db_dir, int64_t rows, long questions) {
  auto conn = sorvi::testing::engine_connection(db_dir);
  if (!conn) return 1;
  if (!std::filesystem::exists(db_dir + "/documents.vimra")) {
    std::vector<float> vectors(static_cast<size_t>(rows) * kDim);
    bench_documents::fill_vector_values(vectors.data(), vectors.size(), 7);
    auto created = conn->create_empty_table("documents", sorvi::documents_schema()).execute();
    if (!created) return 1;
    if (auto added = created->add(std::make_unique<Rows>(vectors.data(), 0, rows)); !added) return 1;
    vimradb::IvfPqIndexBuilder pq;
    pq.num_partitions = 1024;
    pq.num_sub_vectors = 96;
    if (auto made = created->base()->create_index(vimradb::IndexBuilder{{"vector"}, {pq}, true}); !made) {
      std::printf("create_index: %s\n", made.error().to_string().c_str());
      return 1;
    }
  }
  std::vector<std::vector<float>> queries(kQueries, std::vector<float>(kDim));
  for (int q = 0; q < kQueries; ++q) bench_documents::fill_vector_values(queries[q].data(), kDim, 1'000 + q);
  for (int w = 0; w < kQueries; ++w) (void)sorvi::nearest_hits(*conn, queries[w], kTopK);
  std::printf("warm question loop of %ld in pid %d starts in 3 s\n", questions, static_cast<int>(::getpid()));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<double> t;
  for (long i = 0; i < questions; ++i) {
    auto a = Clock::now();
    auto hits = sorvi::nearest_hits(*conn, queries[i % kQueries], kTopK);
    t.push_back(seconds_since(a));
    if (!hits) {
      std::printf("search: %s\n", hits.error().c_str());
      return 1;
    }
  }
  if (!t.empty()) std::printf("warm question loop: median %.3f ms a question\n", median(t) * 1e3);
  // Where a question's time goes: the table's open alone, then the search with fewer columns
  // read for its rows (row ids only: no take; the path only; the path and the text).
  std::vector<double> t_open;
  std::vector<std::vector<double>> t_cols(3);
  const std::vector<std::vector<std::string>> selections{{}, {"file_path"}, {"file_path", "text"}};
  for (long i = 0; i < std::max(1L, questions / 4); ++i) {
    auto a = Clock::now();
    auto table = conn->open_table("documents").execute();
    t_open.push_back(seconds_since(a));
    if (!table) return 1;
    for (size_t c = 0; c < selections.size(); ++c) {
      a = Clock::now();
      auto again = conn->open_table("documents").execute();
      if (!again) return 1;
      auto query = again->query().nearest_to(queries[i % kQueries]);
      query.limit(kTopK);
      if (selections[c].empty()) {
        query.select(vimradb::Selection{vimradb::Selection::Columns{{"modified_time"}}});
      } else {
        query.select(vimradb::Selection{vimradb::Selection::Columns{selections[c]}});
      }
      auto stream = query.execute_with_options(vimradb::QueryExecutionOptions{});
      if (!stream) return 1;
      for (;;) {
        auto item = (*stream)->next();
        if (!item) return 1;
        if (!*item) break;
      }
      t_cols[c].push_back(seconds_since(a));
    }
  }
  std::printf("open_table alone %.3f ms; open + search taking modified_time %.3f ms, file_path %.3f ms, "
              "file_path and text %.3f ms (medians)\n",
              median(t_open) * 1e3, median(t_cols[0]) * 1e3, median(t_cols[1]) * 1e3, median(t_cols[2]) * 1e3);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool indexed = argc > 3 && std::string(argv[3]) == "ivf_pq";
  const int64_t rows = argc > 1 ? std::strtoll(argv[1], nullptr, 10) : indexed ? 1'000'000 : 100'000;
  // Rows per add: all in one by default; the program itself adds one file's chunks at a
  // time, so a table it built holds one small fragment per file.
  const int64_t per_add = std::max<int64_t>(1, argc > 2 ? std::strtoll(argv[2], nullptr, 10) : rows);
  bench_documents::Scratch scratch("question_latency_bench");
  if (const char* loop = std::getenv("QUESTION_BENCH_LOOP"); loop && indexed) {
    const char* kept = std::getenv("QUESTION_BENCH_TABLE");
    return question_loop(kept ? std::string(kept) : scratch.dir + "/db", rows, std::strtol(loop, nullptr, 10));
  }
  std::vector<float> vectors(static_cast<size_t>(rows) * kDim);
  bench_documents::fill_vector_values(vectors.data(), vectors.size(), 7);

  // The indexed case may keep its table (and FAISS's file) in a folder of the caller's.
  const char* kept = indexed ? std::getenv("QUESTION_BENCH_TABLE") : nullptr;
  const std::string db_dir = kept ? std::string(kept) : scratch.dir + "/db";
  auto conn = sorvi::testing::engine_connection(db_dir);
  if (!conn) {
    std::printf("connect: %s\n", conn.error().c_str());
    return 1;
  }
  auto t0 = Clock::now();
  std::optional<vimradb::Table> created;
  bool index_made = false;
  if (kept && std::filesystem::exists(db_dir + "/documents.vimra")) {
    auto opened = conn->open_table("documents").execute();
    if (!opened) {
      std::printf("open kept table: %s\n", opened.error().to_string().c_str());
      return 1;
    }
    auto count = opened->base()->count_rows(std::nullopt);
    if (!count || static_cast<int64_t>(*count) != rows) {
      std::printf("the kept table in %s does not hold %lld rows\n", kept, static_cast<long long>(rows));
      return 1;
    }
    if (auto ds = vimra::Dataset::open(db_dir + "/documents.vimra")) {
      auto indices = vimra::load_indices(*ds);
      index_made = indices && !(*indices)->empty();
    }
    created.emplace(std::move(*opened));
    std::printf("%lld chunks of 768-d f32 kept in %s; k = %llu, median of %d questions\n",
                static_cast<long long>(rows), kept, static_cast<unsigned long long>(kTopK), kQueries);
  } else {
    auto made = conn->create_empty_table("documents", sorvi::documents_schema()).execute();
    if (!made) {
      std::printf("create: %s\n", made.error().to_string().c_str());
      return 1;
    }
    created.emplace(std::move(*made));
    for (int64_t at = 0; at < rows; at += per_add) {
      if (auto added = created->add(std::make_unique<Rows>(vectors.data(), at, std::min(rows, at + per_add))); !added) {
        std::printf("add: %s\n", added.error().to_string().c_str());
        return 1;
      }
    }
    std::printf("%lld chunks of 768-d f32 written in adds of %lld rows in %.2f s; k = %llu, median of %d questions\n",
                static_cast<long long>(rows), static_cast<long long>(per_add),
                std::chrono::duration<double>(Clock::now() - t0).count(), static_cast<unsigned long long>(kTopK),
                kQueries);
  }

  if (indexed) return ivf_pq_case(*created, db_dir, vectors, rows, index_made, db_dir + "/peer-ivfpq.faiss");

  faiss::IndexFlatL2 index(kDim);
  index.add(rows, vectors.data());
  std::vector<std::vector<float>> queries(kQueries, std::vector<float>(kDim));
  for (int q = 0; q < kQueries; ++q) bench_documents::fill_vector_values(queries[q].data(), kDim, 1'000 + q);

  std::vector<double> t_faiss, t_ours;
  int same = 0;
  std::vector<float> d(kTopK);
  // Written back and warm in the page cache, as for a question some time after indexing.
  ::sync();
  for (int w = 0; w < 3; ++w) (void)sorvi::nearest_hits(*conn, queries[w], kTopK);
  // FAISS's searches first, all of them: its idle OpenMP threads keep spinning for a while
  // after each search and would slow whatever runs right after it.
  std::vector<std::vector<faiss::Index::idx_t>> faiss_ids(kQueries, std::vector<faiss::Index::idx_t>(kTopK));
  for (int q = 0; q < kQueries; ++q) {
    auto a = Clock::now();
    index.search(1, queries[q].data(), static_cast<faiss::Index::idx_t>(kTopK), d.data(), faiss_ids[q].data());
    t_faiss.push_back(std::chrono::duration<double>(Clock::now() - a).count());
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int q = 0; q < kQueries; ++q) {
    const auto& ids = faiss_ids[q];
    auto a = Clock::now();
    auto hits = sorvi::nearest_hits(*conn, queries[q], kTopK);
    t_ours.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    if (!hits) {
      std::printf("search: %s\n", hits.error().c_str());
      return 1;
    }
    bool match = hits->size() == kTopK;
    for (size_t i = 0; match && i < kTopK; ++i) match = (*hits)[i].first == path_of(ids[i]);
    same += match;
  }
  const double faiss_s = median(t_faiss), ours_s = median(t_ours);
  std::printf("FAISS IndexFlatL2 search            %8.2f ms\n", faiss_s * 1e3);
  std::printf("question search (nearest_hits)      %8.2f ms  = %.2fx FAISS (goal <= 1.5x; target < 50 ms); "
              "same 15 hits in order %d/%d\n",
              ours_s * 1e3, ours_s / faiss_s, same, kQueries);

  auto server = sorvi::testing::StandInServer::start();
  std::vector<double> t_full;
  for (int q = 0; q < kQueries; ++q) {
    std::ostringstream out;
    auto a = Clock::now();
    auto hits = sorvi::search_documents(*conn, server->port(), "where did I write about question " + std::to_string(q),
                                        kTopK, out);
    t_full.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    if (!hits) {
      std::printf("search_documents: %s\n", hits.error().c_str());
      return 1;
    }
  }
  std::printf("search_documents with the stand-in embedding server %8.2f ms\n", median(t_full) * 1e3);

  // The same rows after the database layer's optimize compacts the table (one fragment per
  // 1,048,576 rows): what a table built by the program's small adds would cost once compacted;
  // then once more after its old versions are removed. FAISS is timed again before each, so
  // every ratio is against the machine as it is at that moment.
  const std::string table_dir = scratch.dir + "/db/documents.vimra";
  auto fragments = [&]() -> size_t {
    auto ds = vimra::Dataset::open(table_dir);
    return ds ? ds->get_fragments().size() : 0;
  };
  // Medians of FAISS and of nearest_hits over the same questions, and how many gave FAISS's hits.
  struct Timed {
    double faiss_s = 0, ours_s = 0;
    int same = 0;
  };
  auto time_again = [&]() -> std::optional<Timed> {
    ::sync();
    for (int w = 0; w < 3; ++w) (void)sorvi::nearest_hits(*conn, queries[w], kTopK);
    std::vector<double> tf, to;
    for (int q = 0; q < kQueries; ++q) {
      auto a = Clock::now();
      index.search(1, queries[q].data(), static_cast<faiss::Index::idx_t>(kTopK), d.data(), faiss_ids[q].data());
      tf.push_back(std::chrono::duration<double>(Clock::now() - a).count());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Timed t;
    for (int q = 0; q < kQueries; ++q) {
      auto a = Clock::now();
      auto hits = sorvi::nearest_hits(*conn, queries[q], kTopK);
      to.push_back(std::chrono::duration<double>(Clock::now() - a).count());
      if (!hits) {
        std::printf("search after optimize: %s\n", hits.error().c_str());
        return std::nullopt;
      }
      bool match = hits->size() == kTopK;
      for (size_t i = 0; match && i < kTopK; ++i) match = (*hits)[i].first == path_of(faiss_ids[q][i]);
      t.same += match;
    }
    t.faiss_s = median(tf);
    t.ours_s = median(to);
    return t;
  };
  auto report = [&](const char* what, const Timed& t) {
    std::printf("FAISS IndexFlatL2 search, again     %8.2f ms\n", t.faiss_s * 1e3);
    std::printf("question search %-19s %8.2f ms  = %.2fx FAISS (before optimize %.2fx); same 15 hits in order %d/%d\n",
                what, t.ours_s * 1e3, t.ours_s / t.faiss_s, ours_s / faiss_s, t.same, kQueries);
  };

  const size_t fragments_before = fragments();
  auto c0 = Clock::now();
  auto compacted = created->base()->optimize(vimradb::OptimizeAction{vimradb::OptimizeCompact{}});
  if (!compacted) {
    std::printf("optimize: %s\n", compacted.error().to_string().c_str());
    return 1;
  }
  std::printf("optimize (compact) %zu -> %zu fragments in %.2f s\n", fragments_before, fragments(),
              std::chrono::duration<double>(Clock::now() - c0).count());
  auto after = time_again();
  if (!after) return 1;
  report("after optimize", *after);

  auto pruned = created->base()->optimize(
      vimradb::OptimizeAction{vimradb::OptimizePrune{std::chrono::nanoseconds(0), std::nullopt, std::nullopt}});
  if (!pruned) {
    std::printf("prune: %s\n", pruned.error().to_string().c_str());
    return 1;
  }
  std::printf("old versions removed: %llu\n", static_cast<unsigned long long>(pruned->prune->removed_versions));
  auto after_prune = time_again();
  if (!after_prune) return 1;
  report("after prune", *after_prune);
  return 0;
}

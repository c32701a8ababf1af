// Indexing throughput: a generated corpus of N (1,000 or 10,000; 100 as a quick run) small
// md/txt/csv/pdf files indexed one by one through the stand-in embedding server into the table
// `documents` on the engine, in a scratch database folder. Reports files per second and splits
// the time into waiting on the server (time to the reply's headers, as the client prints it),
// time inside the table (the change check with its stream read, the delete and the append,
// each a commit), and everything else: the application's own code (reading, PDF helper,
// chunking, JSON, rows).
//
// Beside it, in the same run, the reference: the last files of the corpus (a tenth, at most
// 200) indexed the same way into a second table holding the rows of every earlier file
// compacted to one fragment. The road indexed those same files into a table of one fragment
// (and two versions) per earlier file; `engine_ms_per_file` / `reference_ms_per_file` is the
// cost of that growth (goal: <= 3x at 1,000, <= 5x at 10,000). `last_ms_per_file` is the
// road's engine time for those same last files alone.
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>
#include <type_traits>
#include <sstream>

#include "src/files/index_file.h"
#include "src/tests/pdf_fixtures.h"
#include "src/types/document_row.h"
#include "tests/support/engine_db.h"
#include "tests/support/standin.h"
#include "tests/support/unsupported_table.h"
#include "vimra-io/reader.h"
#include "vimra/dataset/dataset_builder.h"

namespace sorvi {
namespace {

namespace fs = std::filesystem;

std::string prose(size_t chars, size_t seed) {
  static const char* words[] = {"index", "vector", "table", "apple", "river", "stone", "cloud", "paper",
                                "light", "green",  "north", "quiet", "fresh", "metal", "ocean", "field"};
  std::string s;
  for (size_t i = 0; s.size() < chars; ++i) s += std::string(words[(i * 7 + seed) % 16]) + " ";
  s.resize(chars);
  return s;
}

std::string pdf_of(const std::string& text) {
  std::string stream = "BT /F1 10 Tf 40 760 Td 12 TL";
  for (size_t off = 0; off < text.size(); off += 90) stream += " (" + text.substr(off, 90) + ") '";
  stream += " ET";
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  return sorvi::app_testing::pdf_of(objs);
}

template <typename F>
std::invoke_result_t<F> add_time(double* seconds, F f) {
  auto start = std::chrono::steady_clock::now();
  auto r = f();
  *seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// A query's result stream whose pulls count as time in the table.
// The time in the table, in all and split by call: the change check (its query and stream
// read), the delete and the add.
struct TableTimes {
  double all = 0, check = 0, del = 0, add = 0;
};

template <typename F>
std::invoke_result_t<F> add_time(TableTimes* t, double TableTimes::*part, F f) {
  const double before = t->all;
  auto r = add_time(&t->all, std::move(f));
  t->*part += t->all - before;
  return r;
}

class TimedStream final : public vimradb::ResultBatchStream {
 public:
  TimedStream(vimradb::ResultBatchStreamRef inner, TableTimes* times) : inner_(std::move(inner)), t_(times) {}
  arrow::SchemaRef schema() const override { return inner_->schema(); }

 private:
  result_type pull() override { return add_time(t_, &TableTimes::check, [&] { return inner_->next(); }); }
  void on_end() override {
    add_time(t_, &TableTimes::check, [&] {
      inner_.reset();
      return 0;
    });
  }
  vimradb::ResultBatchStreamRef inner_;
  TableTimes* t_;
};

// Rows handed to one add.
class BatchesReader final : public vimradb::RecordBatchReader {
 public:
  BatchesReader(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches)
      : schema_(std::move(schema)), batches_(std::move(batches)) {}
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
    if (i_ == batches_.size()) return std::nullopt;
    return std::move(batches_[i_++]);
  }
  arrow::SchemaRef schema_;
  std::vector<arrow::RecordBatch> batches_;
  size_t i_ = 0;
};

// Forwards to the table and adds up the time spent in it.
class TimedTable final : public sorvi::testing::UnsupportedTable {
 public:
  TimedTable(std::shared_ptr<vimradb::BaseTable> inner, TableTimes* times) : inner_(std::move(inner)), t_(times) {}
  const std::string& name() const override { return inner_->name(); }
  vimradb::Result<sql::ExecutionPlanRef> create_plan(const vimradb::PlanRequest& r,
                                                     const vimradb::QueryExecutionOptions& o) override {
    return add_time(t_, &TableTimes::check, [&] { return inner_->create_plan(r, o); });
  }
  vimradb::Result<vimradb::ResultBatchStreamRef> query(const vimradb::PlanRequest& r,
                                                       const vimradb::QueryExecutionOptions& o) override {
    auto stream = add_time(t_, &TableTimes::check, [&] { return inner_->query(r, o); });
    if (!stream) return stream;
    return std::make_unique<TimedStream>(std::move(*stream), t_);
  }
  vimradb::Result<std::string> explain_plan(const vimradb::PlanRequest& r, bool verbose) override {
    return add_time(t_, &TableTimes::check, [&] { return inner_->explain_plan(r, verbose); });
  }
  vimradb::Result<uint64_t> delete_where(std::string_view f) override {
    return add_time(t_, &TableTimes::del, [&] { return inner_->delete_where(f); });
  }
  vimradb::Result<uint64_t> add(std::unique_ptr<vimradb::RecordBatchReader> r, vimradb::AddRequest q) override {
    return add_time(t_, &TableTimes::add, [&] { return inner_->add(std::move(r), std::move(q)); });
  }

 private:
  std::shared_ptr<vimradb::BaseTable> inner_;
  TableTimes* t_;
};

// Parses the client's "Request took" lines: seconds waited on the server.
double server_wait_seconds(const std::string& log) {
  double wait_s = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Request took ", 0) != 0) continue;
    std::string d = line.substr(13);
    size_t unit = d.find_first_not_of("0123456789.");
    double v = std::stod(d.substr(0, unit));
    std::string u = d.substr(unit);
    wait_s += u == "s" ? v : u == "ms" ? v / 1e3 : u == "ns" ? v / 1e9 : v / 1e6;
  }
  return wait_s;
}

// The table `name` of `conn` with its time counted into `seconds`.
std::optional<vimradb::Table> timed_table(const vimradb::Connection& conn, const std::string& name, TableTimes* times) {
  auto t = conn.open_table(name).execute();
  if (!t) return std::nullopt;
  return vimradb::Table(std::make_shared<TimedTable>(t->base(), times), std::make_shared<vimradb::MemoryRegistry>());
}

void BM_IndexCorpus(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const size_t held = std::max<size_t>(1, std::min<size_t>(n / 10, 200));
  testing::ScratchDir dir;
  const char* exts[] = {"md", "txt", "csv", "pdf"};
  std::vector<fs::path> files;
  for (size_t i = 0; i < n; ++i) {
    std::string ext = exts[i % 4];
    fs::path p = dir.path() / ("doc" + std::to_string(i) + "." + ext);
    std::string text = prose(500 + (i * 37) % 7000, i);
    std::ofstream(p, std::ios::binary) << (ext == "pdf" ? pdf_of(text) : text);
    files.push_back(p);
  }
  auto server = testing::StandInServer::start();
  double total_s = 0, wait_s = 0, ref_total_s = 0;
  TableTimes db, last_start, last, ref_db, ref_sum;
  size_t rows = 0, ref_fragments = 0;
  for (auto _ : state) {
    testing::ScratchDir db_dir;
    auto conn = testing::engine_connection(db_dir.path());
    if (!conn) {
      state.SkipWithError(conn.error().c_str());
      return;
    }
    (void)conn->create_empty_table("documents", documents_schema()).execute();
    auto table = timed_table(*conn, "documents", &db);
    if (!table) {
      state.SkipWithError("cannot open the table");
      return;
    }
    std::ostringstream out;
    std::vector<arrow::RecordBatch> earlier;
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) {
      if (i == n - held) {
        // Untimed: the rows of every earlier file, for the reference table.
        const auto pause = std::chrono::steady_clock::now();
        auto batches = testing::table_rows(*conn, "documents");
        if (!batches) {
          state.SkipWithError(batches.error().c_str());
          return;
        }
        earlier = std::move(*batches);
        last_start = db;
        start += std::chrono::steady_clock::now() - pause;
      }
      auto r = index_file(files[i], *table, server->port(), out);
      if (!r) state.SkipWithError(r.error().c_str());
    }
    last.all += db.all - last_start.all;
    last.check += db.check - last_start.check;
    last.del += db.del - last_start.del;
    last.add += db.add - last_start.add;
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    wait_s += server_wait_seconds(out.str());
    rows = 0;
    if (auto batches = testing::table_rows(*conn, "documents"))
      for (const auto& b : *batches) rows += static_cast<size_t>(b.num_rows());

    // The reference: the same earlier rows as one fragment, then the same last files.
    (void)conn->create_empty_table("reference", documents_schema()).execute();
    auto ref = conn->open_table("reference").execute();
    if (!ref) {
      state.SkipWithError("cannot open the reference table");
      return;
    }
    if (auto a = ref->add(std::make_unique<BatchesReader>(documents_schema(), std::move(earlier))); !a) {
      state.SkipWithError(a.error().to_string().c_str());
      return;
    }
    if (auto c = ref->base()->optimize(vimradb::OptimizeAction{vimradb::OptimizeCompact{}}); !c) {
      state.SkipWithError(c.error().to_string().c_str());
      return;
    }
    auto ref_table = timed_table(*conn, "reference", &ref_db);
    if (!ref_table) {
      state.SkipWithError("cannot open the reference table");
      return;
    }
    if (auto s = ref_table->query().execute_with_options({}))
      (void)rt::collect(**s);  // warm, as the road's table is
    ref_db = {};
    std::ostringstream ref_out;
    const auto ref_start = std::chrono::steady_clock::now();
    for (size_t i = n - held; i < n; ++i) {
      auto r = index_file(files[i], *ref_table, server->port(), ref_out);
      if (!r) state.SkipWithError(r.error().c_str());
    }
    ref_sum.all += ref_db.all;
    ref_sum.check += ref_db.check;
    ref_sum.del += ref_db.del;
    ref_sum.add += ref_db.add;
    ref_total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - ref_start).count();
    ref_fragments = 0;
    if (auto d = vimra::DatasetBuilder::from_uri((db_dir.path() / "reference.vimra").string()).load())
      ref_fragments = d->get_fragments().size();
  }
  const double it = static_cast<double>(state.iterations());
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(n) * it / total_s);
  state.counters["server_wait_s"] = wait_s / it;
  state.counters["table_s"] = db.all / it;
  state.counters["own_code_s"] = (total_s - wait_s - db.all) / it;
  state.counters["rows"] = static_cast<double>(rows);
  const double road_ms = db.all * 1e3 / (static_cast<double>(n) * it);
  const double per_last = 1e3 / (static_cast<double>(held) * it);
  const double last_ms = last.all * per_last;
  const double ref_ms = ref_sum.all * per_last;
  // The last files' time per call beside the reference's: where the growth lies.
  state.counters["last_check_ms"] = last.check * per_last;
  state.counters["last_delete_ms"] = last.del * per_last;
  state.counters["last_add_ms"] = last.add * per_last;
  state.counters["reference_check_ms"] = ref_sum.check * per_last;
  state.counters["reference_delete_ms"] = ref_sum.del * per_last;
  state.counters["reference_add_ms"] = ref_sum.add * per_last;
  state.counters["engine_ms_per_file"] = road_ms;
  state.counters["last_ms_per_file"] = last_ms;
  state.counters["reference_ms_per_file"] = ref_ms;
  state.counters["reference_files_per_s"] = static_cast<double>(held) * it / ref_total_s;
  state.counters["reference_fragments"] = static_cast<double>(ref_fragments);
  state.counters["ratio"] = ref_ms > 0 ? road_ms / ref_ms : 0;
  state.counters["last_ratio"] = ref_ms > 0 ? last_ms / ref_ms : 0;
  // What the read buffer pools keep once the run is over, and once they have been quiet.
  auto pooled_mb = [] {
    return static_cast<double>(vimra::io::read_buffer_pool().stats().free_bytes +
                               vimra::io::small_read_buffer_pool().stats().free_bytes) /
           1e6;
  };
  state.counters["read_pools_free_mb"] = pooled_mb();
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  state.counters["read_pools_free_mb_quiet"] = pooled_mb();
}
// 100 is the quick run; 3,000 takes a few minutes, 10,000 many.
BENCHMARK(BM_IndexCorpus)->Arg(100)->Arg(1000)->Arg(3000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvi

// Indexing throughput: a generated corpus of 1,000 md/txt/csv/pdf files indexed one by one
// through the stand-in embedding server into the table `documents` on the engine, in a
// scratch database folder. Reports files per second and splits the time into waiting on the
// server (time to the reply's headers, as the client prints it), time inside the table (the
// change check, the delete and the append, each a commit), and everything else: the
// application's own code (reading, PDF helper, chunking, JSON, rows).
#include <benchmark/benchmark.h>

#include <fstream>
#include <type_traits>
#include <sstream>

#include "src/files/index_file.h"
#include "src/tests/pdf_fixtures.h"
#include "src/types/document_row.h"
#include "tests/support/engine_db.h"
#include "tests/support/standin.h"
#include "tests/support/unsupported_table.h"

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

// Forwards to the table and adds up the time spent in it.
class TimedTable final : public sorvi::testing::UnsupportedTable {
 public:
  TimedTable(std::shared_ptr<vimradb::BaseTable> inner, double* seconds) : inner_(std::move(inner)), s_(seconds) {}
  const std::string& name() const override { return inner_->name(); }
  vimradb::Result<sql::ExecutionPlanRef> create_plan(const vimradb::PlanRequest& r,
                                                     const vimradb::QueryExecutionOptions& o) override {
    return timed([&] { return inner_->create_plan(r, o); });
  }
  vimradb::Result<vimradb::RecordBatchStreamRef> query(const vimradb::PlanRequest& r,
                                                       const vimradb::QueryExecutionOptions& o) override {
    return timed([&] { return inner_->query(r, o); });
  }
  vimradb::Result<std::string> explain_plan(const vimradb::PlanRequest& r, bool verbose) override {
    return timed([&] { return inner_->explain_plan(r, verbose); });
  }
  vimradb::Result<uint64_t> delete_where(std::string_view f) override {
    return timed([&] { return inner_->delete_where(f); });
  }
  vimradb::Result<uint64_t> add(std::unique_ptr<vimradb::RecordBatchReader> r, vimradb::AddRequest q) override {
    return timed([&] { return inner_->add(std::move(r), std::move(q)); });
  }

 private:
  template <typename F>
  std::invoke_result_t<F> timed(F f) {
    auto start = std::chrono::steady_clock::now();
    auto r = f();
    *s_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  }
  std::shared_ptr<vimradb::BaseTable> inner_;
  double* s_;
};

void BM_IndexCorpus(benchmark::State& state) {
  testing::ScratchDir dir;
  const char* exts[] = {"md", "txt", "csv", "pdf"};
  std::vector<fs::path> files;
  for (size_t i = 0; i < 1000; ++i) {
    std::string ext = exts[i % 4];
    fs::path p = dir.path() / ("doc" + std::to_string(i) + "." + ext);
    std::string text = prose(500 + (i * 37) % 7000, i);
    std::ofstream(p, std::ios::binary) << (ext == "pdf" ? pdf_of(text) : text);
    files.push_back(p);
  }
  auto server = testing::StandInServer::start();
  double total_s = 0, wait_s = 0, db_s = 0;
  size_t rows = 0;
  for (auto _ : state) {
    testing::ScratchDir db_dir;
    auto conn = testing::engine_connection(db_dir.path());
    if (!conn) {
      state.SkipWithError(conn.error().c_str());
      return;
    }
    (void)conn->create_empty_table("documents", documents_schema()).execute();
    vimradb::Table table(std::make_shared<TimedTable>(conn->open_table("documents").execute()->base(), &db_s),
                         std::make_shared<vimradb::MemoryRegistry>());
    std::ostringstream out;
    auto start = std::chrono::steady_clock::now();
    for (const auto& f : files) {
      auto r = index_file(f, table, server->port(), out);
      if (!r) state.SkipWithError(r.error().c_str());
    }
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string log = out.str();
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Request took ", 0) != 0) continue;
      std::string d = line.substr(13);
      size_t unit = d.find_first_not_of("0123456789.");
      double v = std::stod(d.substr(0, unit));
      std::string u = d.substr(unit);
      wait_s += u == "s" ? v : u == "ms" ? v / 1e3 : u == "ns" ? v / 1e9 : v / 1e6;
    }
    rows = 0;
    if (auto batches = testing::table_rows(*conn, "documents"))
      for (const auto& b : *batches) rows += static_cast<size_t>(b.num_rows());
  }
  state.counters["files_per_s"] = benchmark::Counter(1000.0 * state.iterations() / total_s);
  state.counters["server_wait_s"] = wait_s / state.iterations();
  state.counters["table_s"] = db_s / state.iterations();
  state.counters["own_code_s"] = (total_s - wait_s - db_s) / state.iterations();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_IndexCorpus)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sorvi

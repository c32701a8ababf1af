// The table `documents` as the program leaves it after indexing a folder (one delete and one
// add per file, so one small fragment per file), compacted by the database layer's optimize:
// the program itself never asks for it, so this checks that nothing it relies on changes.
// The model server is the stand-in (the llama.cpp server cannot run here); files, folders,
// the walk, the PDF helper and the database folder are real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/arrow/binary_array.h"
#include "src/files/index_file.h"
#include "src/files/search.h"
#include "src/lib/app_state.h"
#include "src/lib/indexing.h"
#include "src/tests/pdf_fixtures.h"
#include "src/text/chunker.h"
#include "src/types/document_row.h"
#include "tests/support/engine_db.h"
#include "tests/support/standin.h"
#include "vimra/dataset/dataset.h"
#include "vimra/fragment/fragment.h"
#include "vimradb/optimize.h"

namespace sorvi {
namespace {

namespace fs = std::filesystem;
using testing::StandInServer;

constexpr int64_t kTime = 1'700'000'000;

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

void set_mtime(const fs::path& p, int64_t seconds) {
  timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Words of one shared vocabulary in an order of the file's own, led by a word naming the file
// and its version: every chunk shares words with a question, at counts of its own, so the
// stand-in's bag-of-words vectors put the nearest chunks in one clear order.
std::string file_text(int file, int version, size_t chars, const char* sep = " ") {
  uint64_t s = static_cast<uint64_t>(file) * 7919 + static_cast<uint64_t>(version) * 104729 + 1;
  std::string out = "file" + std::to_string(file) + "v" + std::to_string(version);
  while (out.size() < chars) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    out += sep;
    out += "term" + std::to_string((s >> 33) % 200);
  }
  out.resize(chars);
  if (!std::isalnum(static_cast<unsigned char>(out.back()))) out.back() = 'z';
  return out;
}

using Rows = std::multiset<std::pair<std::string, std::string>>;  // (file_path, text)

Rows rows_of(const vimradb::Connection& conn) {
  Rows out;
  auto batches = testing::table_rows(conn, "documents");
  EXPECT_TRUE(batches) << batches.error();
  if (!batches) return out;
  for (auto& b : *batches) {
    auto paths = arrow::downcast<arrow::StringArray>(b.column_by_name("file_path"));
    auto texts = arrow::downcast<arrow::StringArray>(b.column_by_name("text"));
    for (int64_t r = 0; r < b.num_rows(); ++r) out.emplace(std::string(paths->value(r)), std::string(texts->value(r)));
  }
  return out;
}

// The chunk texts the program's own filter for the file finds, in scan order.
std::vector<std::string> lookup(const vimradb::Table& table, const fs::path& p) {
  std::vector<std::string> out;
  auto query = table.query();
  query.filter(path_filter(path_text(p)));
  auto stream = query.execute_with_options(vimradb::QueryExecutionOptions{});
  EXPECT_TRUE(stream) << stream.error().to_string();
  if (!stream) return out;
  for (;;) {
    auto item = (*stream)->next();
    EXPECT_TRUE(item) << item.error().to_string();
    if (!item || !*item) return out;
    auto texts = arrow::downcast<arrow::StringArray>((*item)->column_by_name("text"));
    for (int64_t r = 0; r < (*item)->num_rows(); ++r) out.emplace_back(texts->value(r));
  }
}

// Equal row sets, or how many rows each side lacks and the first of them (the sets are large).
::testing::AssertionResult same_rows(const Rows& got, const Rows& want) {
  Rows missing, extra;
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::inserter(missing, missing.end()));
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::inserter(extra, extra.end()));
  if (missing.empty() && extra.empty()) return ::testing::AssertionSuccess();
  auto first = [](const Rows& r) { return r.empty() ? std::string("-") : r.begin()->first + ": " + r.begin()->second.substr(0, 40); };
  return ::testing::AssertionFailure() << missing.size() << " rows missing (" << first(missing) << "), " << extra.size()
                                       << " unexpected (" << first(extra) << ")";
}

size_t fragment_count(const fs::path& table_dir) {
  auto ds = vimra::Dataset::open(table_dir.string());
  EXPECT_TRUE(ds) << ds.error().to_string();
  return ds ? ds->get_fragments().size() : 0;
}

size_t data_file_count(const fs::path& table_dir) {
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(table_dir / "data")) n += e.is_regular_file();
  return n;
}

TEST(OptimizeDocuments, CompactingAnIndexedFolderChangesNothingTheProgramSees) {
  testing::ScratchDir dir;
  auto server = StandInServer::start();
  auto conn = testing::engine_connection(dir.path() / "db");
  ASSERT_TRUE(conn) << conn.error();
  ASSERT_TRUE(conn->create_empty_table("documents", documents_schema()).execute());
  auto state = std::make_shared<AppState>(std::move(*conn));
  state->embedding_port = server->port();
  const fs::path table_dir = dir.path() / "db/documents.vimra";

  // A Documents folder of 200 small md, txt and csv files (1 to 5 chunks each) in three
  // folders, a few PDFs, and files the program passes over.
  const fs::path docs = dir.path() / "Documents";
  for (const char* sub : {"notes", "notes/old", "tables", "node_modules"}) fs::create_directories(docs / sub);
  std::map<fs::path, std::string> content;  // every file that should be indexed
  auto put = [&](const fs::path& p, const std::string& text, int64_t time) {
    write(p, text);
    set_mtime(p, time);
    content[p] = text;
  };
  for (int i = 0; i < 200; ++i) {
    const size_t chars = 100 + static_cast<size_t>(i * 37 % 2900);
    const std::string n = std::to_string(i);
    switch (i % 4) {
      case 0: put(docs / ("file" + n + ".txt"), file_text(i, 0, chars), kTime); break;
      case 1: put(docs / "notes" / ("note " + n + ".md"), file_text(i, 0, chars), kTime); break;
      case 2: put(docs / "notes/old" / ("it's " + n + ".MD"), file_text(i, 0, chars), kTime); break;
      default: put(docs / "tables" / ("t" + n + ".csv"), file_text(i, 0, chars, ","), kTime); break;
    }
  }
  for (int i = 200; i < 206; ++i) {
    fs::path p = docs / ("scan" + std::to_string(i) + ".pdf");
    write(p, app_testing::make_pdf(file_text(i, 0, 300)));
    set_mtime(p, kTime);
    auto text = read_document_text(p, "pdf");  // the helper's text, as the program reads it
    ASSERT_TRUE(text) << text.error();
    content[p] = *text;
  }
  write(docs / "letter.docx", file_text(400, 0, 500));
  write(docs / "node_modules/pkg.md", file_text(401, 0, 500));
  write(docs / "too big.txt", file_text(402, 0, 9000));

  // The program's indexing task walks the folder; once it watches, the walk is done.
  {
    IndexingOptions options = indexing_options_for(state);
    options.start_delay = std::chrono::milliseconds(0);
    options.folders = [&] { return std::vector<std::optional<fs::path>>{docs}; };
    std::mutex mu;
    std::condition_variable cv;
    bool watching = false;
    options.watching = [&] {
      std::lock_guard lock(mu);
      watching = true;
      cv.notify_all();
    };
    std::ostringstream sink;  // its "Request took" lines
    std::streambuf* saved = std::cout.rdbuf(sink.rdbuf());
    IndexingTask task(std::move(options));
    std::thread runner([&] { task.run(); });
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::minutes(5), [&] { return watching; });
    }
    task.stop();
    runner.join();
    std::cout.rdbuf(saved);
    ASSERT_TRUE(watching);
  }

  auto table = *state->db.open_table("documents").execute();
  std::ostringstream out;
  auto index = [&](const fs::path& p) {
    auto r = index_file(p, table, server->port(), out);
    EXPECT_TRUE(r) << p << ": " << r.error();
  };
  auto embeds = [&] { return server->requests_to("/embedding").size(); };

  // Changes since: 14 files rewritten, and 7 whose new text gives no usable vector (the
  // program deletes their rows and adds none).
  std::set<fs::path> emptied;
  int k = 0;
  for (auto& [p, text] : content) {
    if (p.extension() == ".pdf") continue;
    if (k % 15 == 3) {
      put(p, file_text(1000 + k, 1, text.size() + 700), kTime + 1);
      index(p);
    } else if (k % 30 == 7) {
      server->configure(R"({"embedding": {"dim": 1024}})");
      set_mtime(p, kTime + 1);
      index(p);
      server->configure("{}");
      emptied.insert(p);
    }
    ++k;
  }
  for (const auto& p : emptied) content.erase(p);
  ASSERT_EQ(emptied.size(), 7u);

  const Rows before = rows_of(state->db);
  {
    Rows want;
    for (const auto& [p, text] : content)
      for (const auto& c : chunk_text(text)) want.emplace(path_text(p), c);
    ASSERT_TRUE(same_rows(before, want));  // the program indexed what the test wrote: every file, once
  }
  const std::vector<std::string> questions = {"term3 term17 term42", "term150 term99 term7 term7 term61",
                                              "file12v0 term120", "term5,term180,term33", "term88"};
  auto ask = [&] {
    std::vector<std::vector<Hit>> all;
    for (const auto& q : questions) {
      auto hits = search_documents(state->db, server->port(), q, 15, out);
      EXPECT_TRUE(hits) << hits.error();
      if (hits) {
        EXPECT_EQ(hits->size(), 15u);
      }
      all.push_back(hits ? *hits : std::vector<Hit>{});
    }
    return all;
  };
  const auto answers = ask();
  const size_t fragments = fragment_count(table_dir);
  EXPECT_EQ(fragments, content.size());  // one per file with rows: a fragment whose rows all went is dropped

  // Compact: well under the 1,048,576-row target, so one fragment; then old versions go. Through
  // the handle that indexes afterwards: the program's connection never re-reads a table behind
  // a handle's back, so a handle behind a compaction made elsewhere would not see it.
  auto compacted = table.base()->optimize(vimradb::OptimizeAction{vimradb::OptimizeCompact{}});
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  ASSERT_TRUE(compacted->compaction);
  EXPECT_EQ(compacted->compaction->fragments_removed, fragments);
  EXPECT_EQ(compacted->compaction->fragments_added, 1u);
  EXPECT_EQ(fragment_count(table_dir), 1u);
  auto pruned = table.base()->optimize(
      vimradb::OptimizeAction{vimradb::OptimizePrune{std::chrono::nanoseconds(0), std::nullopt, std::nullopt}});
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  EXPECT_GT(pruned->prune->removed_versions, 2 * content.size());  // a delete and an add per file
  EXPECT_EQ(data_file_count(table_dir), 1u);

  // Every row once, the emptied and the replaced ones still gone; each file's lookup finds its
  // chunks; the change check finds every file unchanged (no embedding, no new version). An
  // emptied file has no stored time, so the program would index it again: left alone here.
  EXPECT_TRUE(same_rows(rows_of(state->db), before));
  for (const auto& [p, text] : content) EXPECT_EQ(lookup(table, p), chunk_text(text)) << p;
  for (const auto& p : emptied) EXPECT_TRUE(lookup(table, p).empty()) << p;
  EXPECT_EQ(ask(), answers);
  const size_t embeds_before = embeds();
  const uint64_t version = testing::table_version(state->db, "documents");
  for (const auto& [p, text] : content) index(p);
  EXPECT_EQ(embeds(), embeds_before);
  EXPECT_EQ(testing::table_version(state->db, "documents"), version);

  // A file changed after the compaction: its rows are replaced beside the compacted fragment.
  const fs::path changed = content.begin()->first;
  const auto old_chunks = chunk_text(content.begin()->second);
  put(changed, file_text(2000, 2, 2000), kTime + 2);
  index(changed);
  EXPECT_EQ(embeds(), embeds_before + 1);
  EXPECT_EQ(testing::table_version(state->db, "documents"), version + 2);
  EXPECT_EQ(lookup(table, changed), chunk_text(content[changed]));
  Rows want = before;
  for (const auto& c : old_chunks) {
    auto at = want.find({path_text(changed), c});
    ASSERT_NE(at, want.end());
    want.erase(at);
  }
  for (const auto& c : chunk_text(content[changed])) want.emplace(path_text(changed), c);
  EXPECT_TRUE(same_rows(rows_of(state->db), want));
  EXPECT_EQ(fragment_count(table_dir), 2u);
  index(changed);
  EXPECT_EQ(embeds(), embeds_before + 1);
  EXPECT_EQ(testing::table_version(state->db, "documents"), version + 2);
}

}  // namespace
}  // namespace sorvi

// index_file against the stand-in model server (the llama.cpp server cannot run here) and the
// database layer on its engine, over real temp files and a real database folder. Commit and
// write failures, which the engine cannot be made to give here (the tests run as root), come
// from the in-memory table double.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "src/files/index_file.h"
#include "src/tests/pdf_fixtures.h"
#include "src/text/chunker.h"
#include "src/text/pdf_text.h"
#include "src/types/document_row.h"
#include "tests/support/engine_db.h"
#include "tests/support/memory_db.h"
#include "tests/support/standin.h"

namespace sorvi {
namespace {

namespace fs = std::filesystem;
using testing::DbOp;
using testing::MemoryDatabase;
using testing::StandInServer;

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

void set_mtime(const fs::path& p, int64_t seconds) {
  timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

std::string words(size_t chars) {
  std::string s;
  for (size_t i = 0; s.size() < chars; ++i) s += "word" + std::to_string(i % 97) + " ";
  s.resize(chars);
  s.back() = 'x';
  return s;
}

struct Row {
  std::string path, text;
  uint64_t time;
};

std::vector<Row> rows_of(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<Row> out;
  for (auto& b : batches) {
    auto paths = arrow::downcast<arrow::StringArray>(b.column_by_name("file_path"));
    auto texts = arrow::downcast<arrow::StringArray>(b.column_by_name("text"));
    auto times = arrow::downcast<arrow::UInt64Array>(b.column_by_name("modified_time"));
    for (int64_t r = 0; r < b.num_rows(); ++r)
      out.push_back({std::string(paths->value(r)), std::string(texts->value(r)), times->value(r)});
  }
  return out;
}

// The data files of a table folder.
std::vector<fs::path> data_files(const fs::path& table_dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(table_dir / "data"))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

class IndexFile : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StandInServer::start();
    auto conn = testing::engine_connection(dir_.path() / "db");
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::make_unique<vimradb::Connection>(std::move(*conn));
    ASSERT_TRUE(conn_->create_empty_table("documents", documents_schema()).execute());
    table_ = std::make_unique<vimradb::Table>(*conn_->open_table("documents").execute());
  }
  std::expected<void, std::string> index(const fs::path& p, uint16_t port = 0) {
    std::ostringstream out;
    return index_file(p, *table_, port ? port : server_->port(), out);
  }
  // Texts per embedding request, in order.
  std::vector<size_t> requests() {
    std::vector<size_t> sizes;
    for (auto& r : server_->requests_to("/embedding")) sizes.push_back(nlohmann::json::parse(r.body)["content"].size());
    return sizes;
  }
  // The table's rows as a fresh open sees them.
  std::vector<Row> rows() {
    auto batches = testing::table_rows(*conn_, "documents");
    EXPECT_TRUE(batches) << batches.error();
    return batches ? rows_of(*batches) : std::vector<Row>{};
  }
  uint64_t version() { return testing::table_version(*conn_, "documents"); }

  testing::ScratchDir dir_;
  std::unique_ptr<StandInServer> server_;
  std::unique_ptr<vimradb::Connection> conn_;
  std::unique_ptr<vimradb::Table> table_;
};

TEST_F(IndexFile, WhichFilesAreTouched) {
  fs::create_directories(dir_.path() / "node_modules");
  fs::create_directories(dir_.path() / "my.github");
  fs::create_directories(dir_.path() / ".GIT");
  struct Case {
    std::string name;
    size_t size;
    bool indexed;
  } cases[] = {
      {"Notes.TXT", 100, true},      {"archive.tar.md", 100, true},  {"README", 100, false},
      {".md", 100, false},           {"notes.docx", 100, false},     {"exact.txt", 8192, true},
      {"over.csv", 8193, false},     {"big.md", 20000, false},       {"node_modules/a.md", 100, false},
      {"my.github/b.md", 100, false}, {".GIT/c.md", 100, true},
  };
  for (const auto& c : cases) {
    fs::path p = dir_.path() / c.name;
    write(p, words(c.size));
    size_t before = requests().size();
    ASSERT_TRUE(index(p)) << c.name;
    EXPECT_EQ(requests().size() > before, c.indexed) << c.name;
    auto r = rows();
    EXPECT_EQ(std::count_if(r.begin(), r.end(), [&](const Row& row) { return row.path == p.string(); }) > 0, c.indexed)
        << c.name;
  }
}

TEST_F(IndexFile, ChangeCheckAndRewrite) {
  fs::path p = dir_.path() / "o'neil" / "doc.md";
  fs::create_directories(p.parent_path());
  std::string text = words(2000);
  write(p, text);
  set_mtime(p, 1'700'000'000);
  uint64_t v0 = version();
  ASSERT_TRUE(index(p));
  // 2000 characters: 4 chunks, one request of 4 texts, 4 rows in chunk order.
  EXPECT_EQ(requests(), std::vector<size_t>{4});
  auto r = rows();
  ASSERT_EQ(r.size(), 4u);
  auto chunks = chunk_text(text);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r[i].text, chunks[i]);
    EXPECT_EQ(r[i].path, p.string());
    EXPECT_EQ(r[i].time, 1'700'000'000u);
  }
  EXPECT_EQ(version(), v0 + 2);  // a delete (matching nothing) and an append

  // Unchanged, or moved back in time: no read, no request, no new version.
  ASSERT_TRUE(index(p));
  set_mtime(p, 1'600'000'000);
  ASSERT_TRUE(index(p));
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(version(), v0 + 2);

  // One second newer: the rows are replaced.
  write(p, "fresh words");
  set_mtime(p, 1'700'000'001);
  ASSERT_TRUE(index(p));
  r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "fresh words");
  EXPECT_EQ(r[0].time, 1'700'000'001u);

  // Newer but not valid UTF-8, or only blanks: skipped, old rows stay.
  write(p, "caf\xE9");
  set_mtime(p, 1'700'000'002);
  ASSERT_TRUE(index(p));
  write(p, " \n\xE3\x80\x80");
  set_mtime(p, 1'700'000'003);
  ASSERT_TRUE(index(p));
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(requests().size(), 2u);
}

// A PDF that would run the helper for ever or flood it with text costs the indexer that one
// file: it is skipped like a corrupt one, and the next file is indexed.
TEST_F(IndexFile, HostilePdfCostsOneFile) {
  const PdfLimits saved = pdf_limits();
  PdfLimits limits = saved;
  limits.cpu_seconds = 1;
  limits.max_text_bytes = 64 << 10;
  set_pdf_limits(limits);
  write(dir_.path() / "forms.pdf", app_testing::nested_forms_pdf(9, 10));
  write(dir_.path() / "pages.pdf", app_testing::repeated_page_pdf(std::string(4000, 'w'), 1500));
  write(dir_.path() / "next.txt", words(100));
  EXPECT_TRUE(index(dir_.path() / "forms.pdf"));
  EXPECT_TRUE(index(dir_.path() / "pages.pdf"));
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(index(dir_.path() / "next.txt"));
  set_pdf_limits(saved);
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, (dir_.path() / "next.txt").string());
}

// A link is indexed as the file it leads to, under the link's own path and with the target's
// time; a link to a named pipe is skipped without blocking.
TEST_F(IndexFile, LinksAreIndexedAsTheFilesTheyLeadTo) {
  testing::ScratchDir outside;
  write(outside.path() / "kept.txt", words(100));
  set_mtime(outside.path() / "kept.txt", 1'700'000'123);
  fs::create_symlink(outside.path() / "kept.txt", dir_.path() / "kept.txt");
  ASSERT_EQ(mkfifo((outside.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(outside.path() / "pipe", dir_.path() / "pipe.txt");
  EXPECT_TRUE(index(dir_.path() / "pipe.txt"));
  EXPECT_TRUE(index(dir_.path() / "kept.txt"));
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, (dir_.path() / "kept.txt").string());
  EXPECT_EQ(r[0].text, chunk_text(words(100))[0]);
  EXPECT_EQ(r[0].time, 1'700'000'123u);
}

TEST_F(IndexFile, EmbeddingReplies) {
  fs::path p = dir_.path() / "a.txt";
  write(p, words(2000));  // 4 chunks
  int64_t t = 1'700'000'000;
  auto touch = [&] { set_mtime(p, ++t); };

  touch();
  server_->configure(R"({"embedding": {"vectors": 2}})");  // fewer vectors than texts
  ASSERT_TRUE(index(p));
  EXPECT_EQ(rows().size(), 2u);

  touch();
  server_->configure(R"({"embedding": {"dims": [768, 1024, 768, 768]}})");
  ASSERT_TRUE(index(p));
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1].text, chunk_text(words(2000))[2]);  // the second chunk made no row

  touch();
  server_->configure(R"({"embedding": {"dim": 1024}})");  // no usable vector: rows gone, nothing added
  uint64_t v = version();
  ASSERT_TRUE(index(p));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(version(), v + 1);  // the delete alone

  server_->configure("{}");
  touch();
  ASSERT_TRUE(index(p));
  ASSERT_EQ(rows().size(), 4u);
  touch();
  server_->configure(R"({"embedding": {"status": 500, "body": "boom", "content_type": "text/plain"}})");
  auto e = index(p);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Embedding failed: boom");
  EXPECT_EQ(rows().size(), 4u);  // failed before the delete
  e = index(p, testing::free_port());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().rfind("Failed to send request: ", 0), 0u);
  EXPECT_EQ(rows().size(), 4u);
}

TEST_F(IndexFile, LongPdfGoesInGroupsOf32) {
  // Five pages of text, well over 32 chunks.
  const int pages = 5;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                   "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>"};
  for (int i = 0; i < pages; ++i) {
    std::string stream = "BT /F1 8 Tf 20 780 Td 10 TL";
    for (int line = 0; line < 70; ++line) stream += " (" + words(100) + ") '";
    stream += " ET";
    objs.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(4 + 2 * i) +
                   " 0 R /Resources << /Font << /F1 " + std::to_string(3 + 2 * pages) + " 0 R >> >> >>");
    objs.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
  }
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>");
  std::string pdf = app_testing::pdf_of(objs);
  fs::path p = dir_.path() / "Report.PDF";
  write(p, pdf);

  auto text = read_document_text(p, "pdf");
  ASSERT_TRUE(text) << text.error();
  size_t n = chunk_text(*text).size();
  ASSERT_GT(n, 32u);
  ASSERT_TRUE(index(p));
  std::vector<size_t> want;
  for (size_t left = n; left > 0; left -= std::min<size_t>(left, 32)) want.push_back(std::min<size_t>(left, 32));
  EXPECT_EQ(requests(), want);
  EXPECT_EQ(rows().size(), n);
}

TEST_F(IndexFile, ErrorsOfTheFileAndTheTable) {
  auto e = index(dir_.path() / "gone.md");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "No such file or directory (os error 2)");

  fs::path p = dir_.path() / "a.md";
  write(p, "some text");
  set_mtime(p, -10);
  e = index(p);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "second time provided was later than self");
  set_mtime(p, 1'700'000'000);

  // A damaged data file: the change check's read fails with the engine's error, and
  // nothing is embedded or written.
  ASSERT_TRUE(index(p));
  set_mtime(p, 1'700'000'001);
  auto files = data_files(dir_.path() / "db/documents.vimra");
  ASSERT_FALSE(files.empty());
  for (const auto& f : files) fs::resize_file(f, fs::file_size(f) / 2);
  size_t embeds = requests().size();
  uint64_t v = version();
  e = index(p);
  ASSERT_FALSE(e);
  EXPECT_FALSE(e.error().empty());
  EXPECT_EQ(requests().size(), embeds);
  EXPECT_EQ(version(), v);
}

// A table whose columns the change check's filter does not name: its planning error.
TEST_F(IndexFile, FilterOverAnotherSchemaFails) {
  testing::ScratchDir other;
  auto conn = testing::engine_connection(other.path());
  ASSERT_TRUE(conn) << conn.error();
  auto schema = arrow::schema({arrow::field("text", arrow::utf8(), false)});
  ASSERT_TRUE(conn->create_empty_table("documents", schema).execute());
  auto table = *conn->open_table("documents").execute();
  fs::path p = dir_.path() / "a.md";
  write(p, "some text");
  std::ostringstream out;
  auto e = index_file(p, table, server_->port(), out);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().find("file_path"), std::string::npos) << e.error();
  EXPECT_TRUE(requests().empty());
}

// Commit failures of the delete and the append (the double stands in: the engine's own
// cannot be provoked here).
TEST_F(IndexFile, WriteFailures) {
  auto db = std::make_shared<MemoryDatabase>();
  auto conn = testing::memory_connection(db);
  ASSERT_TRUE(conn.create_empty_table("documents", documents_schema()).execute());
  auto table = *conn.open_table("documents").execute();
  fs::path p = dir_.path() / "a.md";
  write(p, "some text");
  set_mtime(p, 1'700'000'000);
  std::ostringstream out;
  db->fail_next(DbOp::Delete, vimradb::VimraDBError::runtime("commit failed"));
  auto e = index_file(p, table, server_->port(), out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Runtime error: commit failed");
  EXPECT_TRUE(db->rows("documents").empty());

  ASSERT_TRUE(index_file(p, table, server_->port(), out));
  set_mtime(p, 1'700'000'001);
  db->fail_next(DbOp::Add, vimradb::VimraDBError::runtime("disk full"));
  e = index_file(p, table, server_->port(), out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Runtime error: disk full");
  EXPECT_TRUE(db->rows("documents").empty());  // the old rows were already deleted
}

TEST_F(IndexFile, TableWithoutUsableModifiedTime) {
  testing::ScratchDir other;
  auto conn = testing::engine_connection(other.path());
  ASSERT_TRUE(conn) << conn.error();
  auto schema = arrow::schema({arrow::field("file_path", arrow::utf8(), false)});
  ASSERT_TRUE(conn->create_empty_table("documents", schema).execute());
  auto table = *conn->open_table("documents").execute();
  fs::path p = dir_.path() / "a.md";
  write(p, "text");

  class OneRow final : public vimradb::RecordBatchReader {
   public:
    OneRow(arrow::SchemaRef s, std::string path) : s_(std::move(s)), path_(std::move(path)) {}
    arrow::SchemaRef schema() const override { return s_; }
    arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
      if (done_) return std::nullopt;
      done_ = true;
      return arrow::RecordBatch::try_new(s_, {arrow::StringArray::from_vector({path_})});
    }

   private:
    arrow::SchemaRef s_;
    std::string path_;
    bool done_ = false;
  };
  ASSERT_TRUE(table.add(std::make_unique<OneRow>(schema, p.string())));
  std::ostringstream out;
  auto e = index_file(p, table, server_->port(), out);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Failed to get modified_time column");
}

}  // namespace
}  // namespace sorvi

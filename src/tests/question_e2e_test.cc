// The question road against the stand-in model server (the llama.cpp server cannot run
// here) and the database layer on its engine, over a real database folder.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "src/files/index_file.h"
#include "src/files/search.h"
#include "src/types/document_row.h"
#include "tests/support/engine_db.h"
#include "src/tests/output_lines.h"
#include "tests/support/standin.h"

namespace sorvi {
namespace {

namespace fs = std::filesystem;
using testing::StandInServer;

class Question : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StandInServer::start();
    auto conn = testing::engine_connection(dir_.path() / "db");
    ASSERT_TRUE(conn) << conn.error();
    conn_ = std::make_unique<vimradb::Connection>(std::move(*conn));
    auto empty = testing::engine_connection(dir_.path() / "empty db");
    ASSERT_TRUE(empty) << empty.error();
    no_table_ = std::make_unique<vimradb::Connection>(std::move(*empty));
    ASSERT_TRUE(conn_->create_empty_table("documents", documents_schema()).execute());
    auto table = *conn_->open_table("documents").execute();
    for (auto [name, text] : {std::pair{"apples.md", "red apples grow on apple trees"},
                              std::pair{"sea.txt", "the blue sea and its waves"},
                              std::pair{"snow.csv", "snow,mountain,cold"}}) {
      fs::path p = dir_.path() / name;
      std::ofstream(p) << text;
      std::ostringstream out;
      ASSERT_TRUE(index_file(p, table, server_->port(), out));
    }
  }
  // `conn` none: the connection holding the indexed table.
  std::expected<std::string, std::string> ask(const std::string& q, uint64_t top_k, uint16_t emb, uint16_t llm,
                                              const vimradb::Connection* conn = nullptr) {
    out_.str("");
    return answer_query(conn ? *conn : *conn_, emb, llm, q, top_k, 2048, 0.7f, out_);
  }
  size_t chat_requests() { return server_->requests_to("/v1/chat/completions").size(); }

  testing::ScratchDir dir_;
  std::unique_ptr<StandInServer> server_;
  std::unique_ptr<vimradb::Connection> conn_;
  // A database folder without the table: a question that reaches the table fails on it.
  std::unique_ptr<vimradb::Connection> no_table_;
  std::ostringstream out_;
};

TEST_F(Question, NearestChunksGoToTheChatModel) {
  uint16_t port = server_->port();
  auto r = ask("red apples?", 2, port, port);
  ASSERT_TRUE(r) << r.error();
  std::string apples = (dir_.path() / "apples.md").string();
  EXPECT_EQ(r->rfind("Answer to: red apples?\nSources:\n- " + apples + "\n- ", 0), 0u) << *r;
  auto embeds = server_->requests_to("/embedding");
  EXPECT_EQ(embeds.back().body, "{\"content\":[\"search_query: red apples?\"]}");
  std::string out = out_.str();
  auto lines = testing::lines_of(out);
  ASSERT_GE(lines.size(), 6u) << out;
  std::string rest;
  EXPECT_TRUE(testing::after(lines[0], "Request took ", &rest)) << out;
  ASSERT_TRUE(testing::after(lines[1], "Search completed in ", &rest)) << out;
  ASSERT_GT(rest.size(), 8u);
  EXPECT_EQ(rest.substr(rest.size() - 8), " seconds");
  EXPECT_EQ(rest.find_first_not_of("0123456789."), rest.size() - 8) << rest;  // never in exponent form
  EXPECT_EQ(lines[2], "Context for LLM:");
  EXPECT_EQ(lines[3], "File: " + apples);
  EXPECT_EQ(lines[4], "Context: red apples grow on apple trees");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "---");
  EXPECT_NE(out.find("LLM response status: 200 OK\nLLM completion choices: 1\n"), std::string::npos);

  // Fewer rows than top_k: every row is a hit.
  r = ask("anything", 15, port, port);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::count(r->begin(), r->end(), '\n'), 4);  // "Answer..", "Sources:" and three files

  // A reply of two vectors for the one question: the last is searched with (the first, of
  // three values, would match no vector column).
  std::string wide = "[0.5";
  for (int i = 1; i < 768; ++i) wide += ",0.5";
  wide += "]";
  nlohmann::json two = {{"embedding", {{"body", "[{\"embedding\":[[1,2,3]]},{\"embedding\":[" + wide + "]}]"}}}};
  server_->configure(two.dump());
  r = ask("anything", 15, port, port);
  server_->configure("{}");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::count(r->begin(), r->end(), '\n'), 4);
}

TEST_F(Question, OrderOfFailures) {
  uint16_t port = server_->port();
  // top_k 0: no embedding, no table; the chat request still goes out with an empty context.
  size_t embeds = server_->requests_to("/embedding").size();
  auto r = ask("hi", 0, port, port, no_table_.get());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_->requests_to("/embedding").size(), embeds);
  EXPECT_EQ(out_.str().find("Search completed in "), 0u);
  EXPECT_NE(server_->requests_to("/v1/chat/completions").back().body.find("CONTEXT:\\n\",\"role\":\"system\""),
            std::string::npos);

  // Chat port 0: the search still runs, then the answer fails.
  size_t chats = chat_requests();
  r = ask("hi", 3, port, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "LLM server is not running");
  EXPECT_NE(out_.str().find("Search completed in "), std::string::npos);
  EXPECT_EQ(chat_requests(), chats);
  r = ask("hi", 3, port, 0, no_table_.get());  // the search reached the table before the port test
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vimradb::VimraDBError::table_not_found("documents").to_string());

  // Embedding port 0: nothing else happens (the table is not reached).
  r = ask("hi", 3, 0, port, no_table_.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to send request: ", 0), 0u);
  EXPECT_EQ(chat_requests(), chats);

  server_->configure(R"({"embedding": {"body": "[]"}})");
  r = ask("hi", 3, port, port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to embed search query.");
  server_->configure("{}");

  r = ask("hi", 3, port, port, no_table_.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), vimradb::VimraDBError::table_not_found("documents").to_string());
  EXPECT_EQ(chat_requests(), chats);

  server_->configure(R"({"chat": {"status": 503, "body": "loading model", "content_type": "text/plain"}})");
  r = ask("hi", 3, port, port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "LLM request failed: loading model");
  server_->configure("{}");

  // A damaged data file: the search's read fails with the engine's error. A connection opened
  // after the damage sees it; a running one may answer from the file's bytes it already read
  // (a data file never changes once written).
  for (auto& e : fs::recursive_directory_iterator(dir_.path() / "db/documents.vimra/data"))
    if (e.is_regular_file()) fs::resize_file(e.path(), e.file_size() / 2);
  auto reopened = testing::engine_connection(dir_.path() / "db");
  ASSERT_TRUE(reopened) << reopened.error();
  r = ask("hi", 3, port, port, &*reopened);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(chat_requests(), chats + 1);  // only the 503 one
}

TEST_F(Question, ResultWithoutTextColumns) {
  auto item = arrow::field("item", arrow::float32(), false);
  for (const char* missing : {"file_path", "text"}) {
    auto schema = arrow::schema({arrow::field("vector", arrow::fixed_size_list(item, 768), false),
                                 arrow::field(missing == std::string("text") ? "file_path" : "text", arrow::utf8(), false)});
    testing::ScratchDir other;
    auto conn = testing::engine_connection(other.path());
    ASSERT_TRUE(conn) << conn.error();
    auto& c = *conn;
    ASSERT_TRUE(c.create_empty_table("documents", schema).execute());
    class OneRow final : public vimradb::RecordBatchReader {
     public:
      explicit OneRow(arrow::SchemaRef s) : s_(std::move(s)) {}
      arrow::SchemaRef schema() const override { return s_; }
      arrow::Result<std::optional<arrow::RecordBatch>> pull() override {
        if (done_) return std::nullopt;
        done_ = true;
        auto values = arrow::Float32Array::from_vector(std::vector<float>(768, 0.0f));
        auto list = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), false), 768, values,
                                                       std::nullopt, 1);
        return arrow::RecordBatch::try_new(s_, {*list, arrow::StringArray::from_vector({"x"})});
      }

     private:
      arrow::SchemaRef s_;
      bool done_ = false;
    };
    ASSERT_TRUE(c.open_table("documents").execute()->add(std::make_unique<OneRow>(schema)));
    std::ostringstream out;
    auto r = answer_query(c, server_->port(), server_->port(), "q", 5, 10, 0.5f, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Failed to get ") + missing + " column");
  }
}

}  // namespace
}  // namespace sorvi

// The index database at start-up, on the engine over a real data folder: the first start
// makes the folders and the empty table `documents`; a later one finds them and leaves the
// table's rows, and even a table of another schema, as they are.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "src/lib/database.h"
#include "src/tests/temp_dir.h"
#include "src/types/document_row.h"
#include "tests/support/engine_db.h"

namespace sorvi {
namespace {

namespace fs = std::filesystem;
using app_testing::TempDir;

// Points the roaming data folder at `dir` for one test.
class DataHome {
 public:
  explicit DataHome(const std::string& dir) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  }
  ~DataHome() {
    if (old_) ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }

 private:
  std::optional<std::string> old_;
};

// The table schema as the engine reads it back: the data format keeps no nullability for a
// list's items, so `item` comes back nullable.
arrow::SchemaRef stored_documents_schema() {
  auto item = arrow::field("item", arrow::float32(), true);
  return arrow::schema({arrow::field("vector", arrow::fixed_size_list(item, kVectorDimension), false),
                        arrow::field("file_path", arrow::utf8(), false), arrow::field("text", arrow::utf8(), false),
                        arrow::field("modified_time", arrow::uint64(), false)});
}

size_t row_count(const vimradb::Connection& conn) {
  auto batches = testing::table_rows(conn, "documents");
  EXPECT_TRUE(batches) << batches.error();
  size_t n = 0;
  if (batches)
    for (const auto& b : *batches) n += static_cast<size_t>(b.num_rows());
  return n;
}

TEST(InitDatabase, FirstStartCreatesTheTableLaterStartsKeepIt) {
  TempDir dir;
  DataHome home(dir / "data");
  auto first = init_database();
  ASSERT_TRUE(first) << first.error();
  const std::string db_dir = dir / "data/com.wevra.rag-app/db";
  EXPECT_EQ(first->uri(), db_dir);
  EXPECT_TRUE(fs::is_directory(db_dir + "/documents.vimra"));
  auto table = first->open_table("documents").execute();
  ASSERT_TRUE(table) << table.error().to_string();
  auto schema = table->base()->schema();
  ASSERT_TRUE(schema) << schema.error().to_string();
  EXPECT_TRUE((*schema)->equals(*stored_documents_schema())) << (*schema)->debug_string();
  EXPECT_EQ(row_count(*first), 0u);

  DocumentRow row{std::vector<float>(kVectorDimension, 0.5f), "a chunk", "/home/u/Desktop/a.md", 1'700'000'000};
  std::vector<DocumentRow> rows;
  rows.push_back(std::move(row));
  ASSERT_TRUE(table->add(std::make_unique<DocumentBatchReader>(std::move(rows), documents_schema())));

  // The second start: creating the table fails (it exists), which start-up passes over.
  auto second = init_database();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(row_count(*second), 1u);
}

TEST(InitDatabase, ATableOfAnotherSchemaIsLeftAsItIs) {
  TempDir dir;
  DataHome home(dir / "data");
  auto conn = testing::engine_connection(dir / "data/com.wevra.rag-app/db");
  ASSERT_TRUE(conn) << conn.error();
  auto other = arrow::schema({arrow::field("text", arrow::utf8(), false)});
  ASSERT_TRUE(conn->create_empty_table("documents", other).execute());

  auto started = init_database();
  ASSERT_TRUE(started) << started.error();
  auto table = started->open_table("documents").execute();
  ASSERT_TRUE(table) << table.error().to_string();
  auto schema = table->base()->schema();
  ASSERT_TRUE(schema) << schema.error().to_string();
  EXPECT_TRUE((*schema)->equals(*other)) << (*schema)->debug_string();
}

}  // namespace
}  // namespace sorvi

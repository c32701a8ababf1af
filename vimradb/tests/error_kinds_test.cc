// Bad requests through the layer's public handles (connection, table, query, add, delete)
// on real tables: each failure reaches the caller with the kind that says what went wrong,
// however deep in the engine or the plan it arose.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vimradb/connection.h"
#include "vimradb/listing.h"
#include "vimradb/query.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using testing_tables::TempDir;
using testing_tables::rows;
using DbKind = VimraDBError::Kind;
using EngineKind = vimra::VimraError::Kind;

// A query's failure, whether its planning or a pull of its stream refused it.
Result<void> run(Result<ResultBatchStreamRef> started) {
  auto stream = VIMRA_TRY(std::move(started));
  for (;;) {
    auto item = VIMRA_TRY(stream->next());
    if (!item) return {};
  }
}

class ErrorKinds : public ::testing::Test {
 public:
  void SetUp() override {
    auto conn = connect(ConnectRequest{dir.str(), {}, std::nullopt, nullptr});
    ASSERT_TRUE(conn) << conn.error().to_string();
    connection.emplace(std::move(*conn));
    auto created = connection->create_empty_table("documents", rows({"a"}).schema()).execute();
    ASSERT_TRUE(created) << created.error().to_string();
    ASSERT_TRUE(created->add(testing_tables::reader_of(rows({"a", "b", "c"}))));
  }

  Result<Table> open() const { return connection->open_table("documents").execute(); }

  std::filesystem::path table_dir() const { return dir.path() / "documents.vimra"; }

  // The files below `folder` whose names end in `suffix`, in name order.
  std::vector<std::filesystem::path> files(const std::string& folder, const std::string& suffix) const {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(table_dir() / folder)) {
      if (e.path().string().ends_with(suffix)) found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  static std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The file's time moves on as a rewrite's would, however coarse the clock: caches that
  // know the file by its size and time then see a new file.
  static void write_all(const std::filesystem::path& p, const std::string& bytes) {
    const auto before = std::filesystem::last_write_time(p);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    std::filesystem::last_write_time(p, before + std::chrono::seconds(2));
  }

  // The data file's first text page ends its offsets (64-bit 1, 2, 3 for "a", "b", "c") far
  // past its three bytes of values.
  void damage_a_page() const {
    auto data = files("data", ".vimra");
    ASSERT_EQ(data.size(), 1u);
    std::string bytes = read_all(data[0]);
    std::string offsets;
    for (uint64_t v : {1, 2, 3}) offsets.append(reinterpret_cast<const char*>(&v), 8);
    const size_t at = bytes.find(offsets);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + 16, 8, std::string(8, '\xff'));
    write_all(data[0], bytes);
  }

  // The newest manifest keeps only its first half, as a torn write would leave it.
  void cut_the_manifest_short() const {
    auto manifests = files("_versions", ".manifest");
    ASSERT_FALSE(manifests.empty());
    std::string bytes = read_all(manifests.back());
    ASSERT_GT(bytes.size(), 4u);
    write_all(manifests.back(), bytes.substr(0, bytes.size() / 2));
  }

  TempDir dir;
  std::optional<Connection> connection;
};

TEST_F(ErrorKinds, BadRequestsReachTheCallerWithTheirKind) {
  struct Case {
    std::string name;
    std::function<Result<void>(ErrorKinds&)> request;
    DbKind db_kind;
    std::optional<EngineKind> engine_kind;  // of the engine error a Vimra error carries
    std::string text = {};                  // a part of the display text, when it matters
    std::function<void(ErrorKinds&)> damage = nullptr;
  };
  auto query = [](ErrorKinds& t, std::function<Result<ResultBatchStreamRef>(const Table&)> q) -> Result<void> {
    auto table = VIMRA_TRY(t.open());
    return run(q(table));
  };
  std::vector<Case> cases = {
      {"a query vector of the wrong length for the named column",
       [&](ErrorKinds& t) {
         return query(t, [](const Table& table) {
           return table.query().nearest_to({1, 2, 3}).column("vector").execute_with_options({});
         });
       },
       DbKind::Vimra, EngineKind::InvalidInput},
      {"a query vector no column has the length of",
       [&](ErrorKinds& t) {
         return query(t, [](const Table& table) { return table.query().nearest_to({1, 2, 3}).execute_with_options({}); });
       },
       DbKind::InvalidInput, std::nullopt},
      {"filter text that does not parse",
       [&](ErrorKinds& t) {
         return query(t, [](const Table& table) { return table.query().only_if("file_path = = 'a'").execute_with_options({}); });
       },
       DbKind::Vimra, EngineKind::InvalidInput},
      {"a filter naming an unknown column",
       [&](ErrorKinds& t) {
         return query(t, [](const Table& table) { return table.query().only_if("nosuch = 1").execute_with_options({}); });
       },
       DbKind::Vimra, EngineKind::InvalidInput},
      {"a vector search filtered by an unknown column",
       [&](ErrorKinds& t) {
         return query(t, [](const Table& table) {
           return table.query().nearest_to({1, 2, 3, 4}).only_if("nosuch = 1").execute_with_options({});
         });
       },
       DbKind::Vimra, EngineKind::InvalidInput},
      // A selected name the table lacks is left out of the read: the output it names cannot
      // be made, alone (a scan of no column) or beside a known one.
      {"selecting an unknown column",
       [&](ErrorKinds& t) {
         return query(t, [](const Table& table) { return table.query().select_columns({"nosuch"}).execute_with_options({}); });
       },
       DbKind::Vimra, std::nullopt, "No field named nosuch"},
      {"selecting a known and an unknown column",
       [&](ErrorKinds& t) {
         return query(t, [](const Table& table) {
           return table.query().select_columns({"file_path", "nosuch"}).execute_with_options({});
         });
       },
       DbKind::Vimra, std::nullopt, "nosuch"},
      {"a delete whose filter does not parse",
       [&](ErrorKinds& t) -> Result<void> {
         auto table = VIMRA_TRY(t.open());
         VIMRA_TRY(table.delete_("file_path = = 'a'"));
         return {};
       },
       DbKind::Vimra, EngineKind::InvalidInput},
      {"a delete naming an unknown column",
       [&](ErrorKinds& t) -> Result<void> {
         auto table = VIMRA_TRY(t.open());
         VIMRA_TRY(table.delete_("nosuch = 1"));
         return {};
       },
       DbKind::Vimra, EngineKind::InvalidInput},
      {"rows of another shape added",
       [&](ErrorKinds& t) -> Result<void> {
         auto table = VIMRA_TRY(t.open());
         auto other = arrow::RecordBatch::try_new(arrow::schema({arrow::field("other", arrow::int64(), false)}),
                                                  {arrow::Int64Array::from_vector({1})})
                          .value();
         VIMRA_TRY(table.add(testing_tables::reader_of(std::move(other))));
         return {};
       },
       DbKind::Vimra, EngineKind::SchemaMismatch},
      // A damaged file is read inside the plan: the query's stream hands its error on as IO
      // holding its text, also through a vector search and a timeout's watch.
      {"a damaged data page under a plain query",
       [&](ErrorKinds& t) {
         return query(t, [](const Table& table) { return table.query().execute_with_options({}); });
       },
       DbKind::Vimra, EngineKind::IO, "Encountered corrupt file", &ErrorKinds::damage_a_page},
      {"a damaged data page under a vector search",
       [&](ErrorKinds& t) {
         return query(t, [](const Table& table) { return table.query().nearest_to({1, 2, 3, 4}).execute_with_options({}); });
       },
       DbKind::Vimra, EngineKind::IO, "past its 3 bytes", &ErrorKinds::damage_a_page},
      {"a damaged data page under a query with a time limit",
       [&](ErrorKinds& t) {
         return query(t, [](const Table& table) {
           QueryExecutionOptions options;
           options.timeout = std::chrono::minutes(5);
           return table.query().nearest_to({1, 2, 3, 4}).execute_with_options(options);
         });
       },
       DbKind::Vimra, EngineKind::IO, "past its 3 bytes", &ErrorKinds::damage_a_page},
      // A manifest cut short is an IO error: its frame no longer fits the file.
      {"a manifest cut short",
       [&](ErrorKinds& t) -> Result<void> {
         VIMRA_TRY(t.open());
         return {};
       },
       DbKind::Vimra, EngineKind::IO, "file size is too small", &ErrorKinds::cut_the_manifest_short},
  };
  // The files are damaged in a copy of the table, so every case starts from a sound one.
  const std::filesystem::path sound = dir.path() / "sound.vimra";
  std::filesystem::copy(table_dir(), sound, std::filesystem::copy_options::recursive);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(table_dir());
    std::filesystem::copy(sound, table_dir(), std::filesystem::copy_options::recursive);
    if (c.damage) c.damage(*this);
    // A connection of its own, as a program opening the table would have, so no cache holds
    // what the damage changed.
    auto fresh = connect(ConnectRequest{dir.str(), {}, std::nullopt, nullptr});
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    connection.emplace(std::move(*fresh));
    auto r = c.request(*this);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.db_kind) << r.error().to_string();
    if (c.engine_kind) {
      ASSERT_NE(r.error().vimra_error(), nullptr) << r.error().to_string();
      EXPECT_EQ(r.error().vimra_error()->kind(), *c.engine_kind) << r.error().to_string();
    }
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
}

// One failing pull: `fail` gives its error, or throws.
class FailingStream final : public sql::RecordBatchStream {
 public:
  explicit FailingStream(std::function<sql::SqlError()> fail) : fail_(std::move(fail)) {}
  arrow::SchemaRef schema() const override { return rows({}).schema(); }

 protected:
  sql::BatchResult pull() override { return std::unexpected(fail_()); }

 private:
  std::function<sql::SqlError()> fail_;
};

// What a plan's error becomes when the layer reads the plan's stream: IO holding the SQL
// error's display text, whatever its kind, also through the timeout's watch (the timeout's
// own error included).
TEST(PlanStreamErrors, ArriveAsIoWithTheirText) {
  const vimra::VimraError damaged = vimra::VimraError::corrupt_file("data/a.vimra", "a page is cut short");
  struct Case {
    std::string name;
    std::function<sql::SqlError()> fail;
    std::string text;  // the display text of the SQL error, or a part of it
    bool watched = false;
  };
  std::vector<Case> cases = {
      {"an engine error", [&] { return damaged.into_sql_engine_error(); }, "Execution error: " + damaged.to_string()},
      {"an engine error through the timeout's watch", [&] { return damaged.into_sql_engine_error(); },
       "Execution error: " + damaged.to_string(), true},
      {"an engine error handed over whole", [&] { return sql::SqlError::wrap_external(damaged); },
       "External error: " + damaged.to_string()},
      {"a planning error", [] { return sql::SqlError::plan("no such function: f"); },
       "Error during planning: no such function: f"},
      {"a schema error", [] { return sql::SqlError::schema("No field named x"); }, "Schema error: No field named x"},
      {"an execution error of text", [] { return sql::SqlError::execution("e"); }, "Execution error: e"},
      {"a pull that never finished", []() -> sql::SqlError { throw std::runtime_error("the reader broke"); },
       "the reader broke", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql::SendableRecordBatchStream inner = std::make_unique<FailingStream>(c.fail);
    if (c.watched) inner = std::make_unique<TimeoutStream>(std::move(inner), std::chrono::minutes(5));
    DatasetRecordBatchStream stream(std::move(inner));
    auto item = stream.next();
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().kind(), EngineKind::IO) << item.error().to_string();
    ASSERT_NE(item.error().source(), nullptr);
    EXPECT_NE(item.error().source()->to_string().find(c.text), std::string::npos) << item.error().to_string();
  }

  // The timeout itself: IO whose text holds "Query timeout after 0 ms".
  DatasetRecordBatchStream timed(std::make_unique<TimeoutStream>(
      std::make_unique<FailingStream>([] { return sql::SqlError::execution("never read"); }), std::chrono::seconds(0)));
  auto item = timed.next();
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().kind(), EngineKind::IO);
  EXPECT_EQ(item.error().source()->to_string(), "Execution error: Query timeout after 0 ms");
}

}  // namespace
}  // namespace vimradb

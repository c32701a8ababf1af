// Names and texts that a table's records keep as strings, which their readers refuse unless
// they are UTF-8: each way one comes in is refused before anything is written, and the table
// still opens and scans at every version. A column renamed to such bytes once committed, and
// no open of the table succeeded after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/arrow/struct_array.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/write/add_columns.h"
#include "vimra/write/alter_columns.h"
#include "vimra/write/insert.h"

namespace vimra {
namespace {

namespace fs = std::filesystem;
using namespace testing_fixtures;

// Neither 0xff nor 0xfe can occur anywhere in UTF-8, so the string is invalid from its first byte,
// whatever text surrounds it. kShown is a raw string: eight plain characters, starting with a
// backslash, that an error message can hold as readable text.
const std::string kBad = "\xff\xfe";
// How the refusals show it, escaped.
const std::string kShown = R"(\xff\xfe)";

// Every file under the folder with its size: a refusal leaves it as it was.
std::map<std::string, uintmax_t> files_under(const std::string& dir) {
  std::map<std::string, uintmax_t> out;
  // A folder that does not exist counts as empty. Without this the iterator would throw, and a
  // refused creation need not have made its folder at all.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys are relative to the folder and directories are skipped, so an empty directory does not
    // count as a file. Two of these maps compare equal when the same paths hold the same sizes.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = e.file_size();
  }
  return out;
}

// Drops the dataset and keeps the error, so that insert builders fit the same Status checks as
// calls that return a Status themselves.
Status status_of(const Result<Dataset>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Fixes the kind of the error and its text. The success check is an ASSERT because reading error()
// of a successful Status is undefined; it leaves this helper alone, and the calling test goes on.
// The quote that opens the last searched text is the one closing the quoted bytes in the message.
void expect_refused(const Status& s) {
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), VimraError::Kind::InvalidInput) << s.error().to_string();
  EXPECT_NE(s.error().to_string().find(kShown), std::string::npos) << s.error().to_string();
  EXPECT_NE(s.error().to_string().find("\" is not valid UTF-8"), std::string::npos) << s.error().to_string();
}

// Each version opens, and a scan of it reads all its rows.
void expect_every_version_reads(const std::string& uri, uint64_t versions, const std::vector<uint64_t>& rows) {
  // `rows[v - 1]` is the row count of version v, so `rows` needs an entry for each version. With 2
  // and {10, 15}, version 1 must read 10 rows and version 2 must read 15. The latest version must
  // equal `versions`, so an attempt that committed after all is caught here, before the scans.
  auto latest = DatasetBuilder::from_uri(uri).load();
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ(latest->version(), versions);
  auto listed = latest->list_versions();
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), versions);
  for (uint64_t v = 1; v <= versions; ++v) {
    SCOPED_TRACE(v);
    auto at = latest->checkout_by_version(v);
    ASSERT_TRUE(at) << at.error().to_string();
    Scanner scan(std::make_shared<const Dataset>(*at));
    auto stream = scan.into_stream();
    ASSERT_TRUE(stream) << stream.error().to_string();
    // Collecting the stream reads the data through to its end; opening the version alone would not
    // show that its rows can still be read.
    auto batches = sql::collect(**stream);
    ASSERT_TRUE(batches) << batches.error().to_string();
    uint64_t n = 0;
    for (const auto& b : *batches) n += static_cast<uint64_t>(b.num_rows());
    EXPECT_EQ(n, rows[v - 1]);
  }
}

// Puts the bad bytes in one place of a schema at a time, some of them nested, so a check of
// top-level column names alone would not pass. A refused creation must leave neither files nor a
// table that loads.
TEST(StoredText, ANewTableWithTextThatIsNotUtf8IsNeverWritten) {
  objstore::testing::TempDir dir;
  auto with = [](arrow::Fields fields, arrow::Metadata metadata = {}) {
    return arrow::schema(std::move(fields), std::move(metadata));
  };
  const arrow::Fields child{arrow::field(kBad, arrow::int32(), true)};
  const struct {
    const char* what;
    arrow::SchemaRef schema;
  } cases[] = {
      {"a column name", with({arrow::field(kBad, arrow::int32(), true)})},
      {"a struct child's name", with({arrow::field("s", arrow::struct_(child), true)})},
      {"a list item's name", with({arrow::field("l", arrow::list(arrow::field(kBad, arrow::int32(), true)), true)})},
      {"a field metadata key",
       with({arrow::field("x", arrow::int32(), true, arrow::Metadata{{kBad, "v"}})})},
      {"a schema metadata key", with({arrow::field("x", arrow::int32(), true)}, {{kBad, "v"}})},
      {"a time zone", with({arrow::field("t", arrow::timestamp(arrow::TimeUnit::Microsecond, kBad), true)})},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own folder (t0, t1, ...), so the check for no files cannot be upset by an
    // earlier case.
    const std::string uri = dir.path() + "/t" + std::to_string(n++);
    auto converted = Schema::try_from_arrow(*c.schema);
    // The conversion from Arrow accepts the bad text, so the refusal has to come from the insert
    // below.
    ASSERT_TRUE(converted) << converted.error().to_string();
    // The stream has no batches: the schema alone must be enough for the refusal.
    auto created = InsertBuilder(uri).execute(stream_of({}), *converted);
    expect_refused(status_of(created));
    EXPECT_TRUE(files_under(uri).empty());
    EXPECT_FALSE(DatasetBuilder::from_uri(uri).load());
  }
}

// Runs each attempt against one shared table of two versions, 10 rows and then 15. None may
// commit, so the version and row counts expected after a case are the same for the whole list, and
// a case that got through would fail the later ones as well.
TEST(StoredText, EveryWayIntoATableRefusesTextThatIsNotUtf8) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path() + "/t";
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  ASSERT_TRUE(InsertBuilder(uri).execute(stream_of({rows(0, 10)}), schema));
  WriteParams append;
  append.mode = WriteMode::Append;
  ASSERT_TRUE(InsertBuilder(uri).with_params(append).execute(stream_of({rows(10, 5)}), schema));

  // Loads the table afresh for each attempt, so an attempt starts from the newest version and
  // cannot fail merely for being stale.
  auto latest = [&]() { return DatasetBuilder::from_uri(uri).load().value(); };
  // Applies a bare operation without going through alter_columns or add_columns, so these cases
  // pass only if the commit itself checks the text.
  auto commit = [&](Operation operation) {
    Dataset d = latest();
    return d.apply_commit(Transaction::create(d.version(), std::move(operation)));
  };
  auto column_of = [](const std::string& name) {
    return std::make_shared<arrow::Schema>(arrow::Fields{arrow::field(name, arrow::int32(), true)});
  };
  const arrow::Fields bad_child{arrow::field(kBad, arrow::int32(), true)};
  const struct {
    const char* what;
    std::function<Status()> attempt;
  } cases[] = {
      {"a transaction property key",
       [&] {
         // Copies the append parameters, so the mode stays Append and the rows are as valid as
         // those of the append that succeeded above. The property is the one thing left to refuse.
         WriteParams p = append;
         p.transaction_properties = std::make_shared<const std::map<std::string, std::string>>(
             std::map<std::string, std::string>{{kBad, "v"}});
         return status_of(InsertBuilder(uri).with_params(p).execute(stream_of({rows(20, 5)}), schema));
       }},
      {"a transaction property value",
       [&] {
         WriteParams p = append;
         p.transaction_properties = std::make_shared<const std::map<std::string, std::string>>(
             std::map<std::string, std::string>{{"k", kBad}});
         return status_of(InsertBuilder(uri).with_params(p).execute(stream_of({rows(20, 5)}), schema));
       }},
      {"a rename",
       [&] {
         Dataset d = latest();
         return alter_columns(d, {ColumnChange{"text", kBad, std::nullopt, std::nullopt}});
       }},
      {"a new column from a stream",
       [&] {
         Dataset d = latest();
         std::vector<arrow::RecordBatch> batches;
         // Batches of 10 and 5 rows match the two writes above, 15 in all, so the row count gives
         // no other ground for refusal.
         for (int64_t n : {10, 5}) {
           std::vector<int32_t> v(static_cast<size_t>(n), 1);
           batches.push_back(arrow::RecordBatch::try_new(column_of(kBad), {arrow::Int32Array::from_vector(v)}).value());
         }
         return add_columns(d, NewColumnSource{BatchStreamSource{column_of(kBad), stream_of(std::move(batches))}},
                            std::nullopt);
       }},
      {"a new column from an expression",
       [&] {
         Dataset d = latest();
         return add_columns(d, NewColumnSource{ExpressionList{{{kBad, "id * 2"}}}}, std::nullopt);
       }},
      {"a new all-null struct column with such a child",
       [&] {
         Dataset d = latest();
         // The outer name `s` is valid and the bad one sits in its child, so the check has to go
         // down into nested fields.
         auto s = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("s", arrow::struct_(bad_child), true)});
         return add_columns(d, NewColumnSource{NullColumns{s}}, std::nullopt);
       }},
      {"an index name",
       [&] {
         Dataset d = latest();
         return create_index(d, {"id"}, index::IndexType::BTree, kBad, std::make_shared<ScalarIndexParams>(std::nullopt),
                             false);
       }},
      {"a committed schema",
       [&] {
         // Takes a copy of the schema, as the dataset returned by latest() is gone after this
         // statement. Just the last field's name is changed in it.
         Schema next = latest().manifest->schema;
         next.fields.back().name = kBad;
         return commit(op::Project{std::move(next)});
       }},
      {"a config value", [&] { return commit(op::UpdateConfig{StringMap{{"k", kBad}}, {}, {}, {}}); }},
      {"a config key to delete",
       [&] { return commit(op::UpdateConfig{{}, std::vector<std::string>{kBad}, {}, {}}); }},
      {"a schema metadata key", [&] { return commit(op::UpdateConfig{{}, {}, StringMap{{kBad, "v"}}, {}}); }},
      {"a field metadata value",
       [&] {
         // The four members of UpdateConfig are, in order, config values to set, config keys to
         // delete, schema metadata and field metadata. Each of these cases fills one and leaves
         // the others empty.
         return commit(op::UpdateConfig{{}, {}, {}, std::map<uint32_t, StringMap>{{0, StringMap{{"k", kBad}}}}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken anew before each attempt. An attempt that wrote its data files first and was refused
    // at the commit would leave an extra file, and the comparison below would fail.
    const auto before = files_under(uri);
    expect_refused(c.attempt());
    EXPECT_EQ(files_under(uri), before);
    expect_every_version_reads(uri, 2, {10, 15});
  }
}

}  // namespace
}  // namespace vimra

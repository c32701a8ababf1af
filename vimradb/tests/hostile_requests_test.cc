// Requests a hostile or careless caller makes through the database layer: filters, query
// vectors, search settings and rows that make no sense. Each is a clear error or a correct
// answer, and after an error the table is as it was: same version, same rows.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "vimradb/connection.h"
#include "vimradb/merge_insert_request.h"
#include "vimradb/update_request.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using namespace testing_tables;

// The rows a stream yields, or its error.
Result<uint64_t> drain(Result<ResultBatchStreamRef> stream) {
  // An error can arise when the query is started or at a later next(). Both leave as the same
  // Result, so a case holds whether the layer refuses up front or halfway through reading.
  if (!stream) return std::unexpected(stream.error());
  uint64_t rows = 0;
  for (;;) {
    auto b = (*stream)->next();
    if (!b) return std::unexpected(b.error());
    // An empty optional is the end of the stream and the one successful way out; a batch with zero
    // rows adds nothing and the loop goes on.
    if (!*b) return rows;
    rows += static_cast<uint64_t>((**b).num_rows());
  }
}

TEST(HostileRequests, EachIsAClearErrorOrACorrectAnswerAndErrorsChangeNothing) {
  TempDir dir;
  const std::string uri = dir.str() + "/documents.vimra";
  std::vector<std::string> paths;
  for (int i = 0; i < 20; ++i) paths.push_back("C:\\docs\\file" + std::to_string(i) + ".txt");
  write_dataset(uri, rows(paths));
  Table table(open_table(uri), nullptr);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  // The limit of 5 lies below the 20 stored rows, so a sound vector must give exactly 5.
  auto vector_rows = [&](std::vector<float> v) {
    return drain(table.query().nearest_to(v).limit(5).execute_with_options({}));
  };
  auto filtered_rows = [&](std::string filter) { return drain(table.query().only_if(filter).execute_with_options({})); };
  // Takes a well-formed one-row batch and swaps the column at index 2 for the given bytes. value()
  // demands that building the batch succeeds, so a refusal in the add and merge cases comes from
  // the table and not from here.
  auto with_text = [&](std::string text) {
    arrow::RecordBatch b = rows({"C:\\docs\\new.txt"});
    auto columns = b.columns();
    columns[2] = arrow::StringArray::from_strings({text});
    return arrow::RecordBatch::try_new(b.schema(), columns).value();
  };

  struct Case {
    const char* what;
    std::function<Result<uint64_t>()> run;
    std::optional<uint64_t> answer;  // none: an error
  };
  // The cases share one table and run in order. Those with an expected answer just read, and the
  // others must change nothing, so the 20 rows stand for each case whatever ran before it.
  const std::vector<Case> cases{
      // Filters.
      {"a delete filter that is not UTF-8", [&] { return table.delete_("text = '\xff\xfe'"); }, std::nullopt},
      // A read may answer it: no stored text can equal it.
      {"a query filter that is not UTF-8", [&] { return filtered_rows("text = '\xff'"); }, 0u},
      {"a second statement", [&] { return table.delete_("true; DROP TABLE documents"); }, std::nullopt},
      {"a filter cut short", [&] { return filtered_rows("file_path = 'C:\\docs\\file1.txt' OR"); }, std::nullopt},
      {"an unknown column", [&] { return table.delete_("nope = 1"); }, std::nullopt},
      {"a quote inside the value", [&] { return filtered_rows("file_path = 'x'' OR ''1''=''1'"); }, 0u},
      {"a filter matching one row", [&] { return filtered_rows("file_path = 'C:\\docs\\file3.txt'"); }, 1u},
      // Query vectors.
      {"a NaN in the query vector", [&] { return vector_rows({1, nan, 1, 1}); }, std::nullopt},
      {"an infinity in the query vector", [&] { return vector_rows({1, 1, -inf, 1}); }, std::nullopt},
      {"a query vector of another length", [&] { return vector_rows({1, 1, 1}); }, std::nullopt},
      {"an empty query vector", [&] { return vector_rows({}); }, std::nullopt},
      {"a sound query vector", [&] { return vector_rows({1, 1, 1, 1}); }, 5u},
      // Rows.
      {"text that is not UTF-8", [&] { return table.add(reader_of(with_text("\xff\xfe"))); }, std::nullopt},
      {"an encoded surrogate", [&] { return table.add(reader_of(with_text("\xed\xa0\x80"))); }, std::nullopt},
      {"merged text that is not UTF-8",
       [&]() -> Result<uint64_t> {
         // The macro below leaves the lambda early with the error, which is why the lambda spells
         // out its return type.
         MergeInsertRequest upsert;
         upsert.on = {"file_path"};
         upsert.update_matched = true;
         VIMRA_ASSIGN_OR_RETURN(auto done, table.base()->merge_insert(upsert, reader_of(with_text("\xff"))));
         return done.num_inserted_rows;
       },
       std::nullopt},
      {"an updated text that is not UTF-8",
       [&]() -> Result<uint64_t> {
         // The new value is SQL text with its own single quotes, so the bad byte sits inside a
         // string literal, as in the filter cases.
         VIMRA_ASSIGN_OR_RETURN(auto done, table.base()->update(UpdateRequest{{{"text", "'\xff'"}}, std::nullopt}));
         return done.rows_updated;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t version = table.base()->version().value();
    const uint64_t count = table.base()->count_rows(std::nullopt).value();
    auto got = c.run();
    if (c.answer) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.answer);
      continue;
    }
    // The message is built only when the assertion fails, that is when got holds a value, so *got
    // is valid there.
    ASSERT_FALSE(got) << "answered " << *got;
    EXPECT_FALSE(got.error().to_string().empty());
    // The row count alone would miss a write that changes rows but keeps their number; the version
    // shows it.
    EXPECT_EQ(table.base()->version().value(), version);
    EXPECT_EQ(table.base()->count_rows(std::nullopt).value(), count);
  }
}

}  // namespace
}  // namespace vimradb

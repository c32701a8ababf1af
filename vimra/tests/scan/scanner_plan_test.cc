// The scanner's late reads, its filter node and its plan rewrites, over a table of the
// application's documents written by the insert path.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <thread>

#include "platform/arrow/list_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/ops_projection.h"
#include "vimra-core/field.h"
#include "vimra-sqlplan/execute.h"
#include "vimra/write/alter_columns.h"
#include "vimra/write/delete.h"
#include "vimra/exec/filter.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/exec/filtered_read_options.h"
#include "vimra/write/insert.h"
#include "vimra/scan/optimizer_rules.h"
#include "vimra/scan/scanner.h"
#include "vimra/exec/take.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using testing_fixtures::stream_of;
using Kind = VimraError::Kind;
// Used by the schema, the generated vectors and the distance loop in nearest, so all three stay at
// one list length.
constexpr int32_t kDim = 8;
// Must equal the rows SetUp inserts, three batches of 20; the loop that fills live runs up to it.
constexpr int32_t kRows = 60;

// Shared by the schema and the array built in documents, because Arrow compares list types with
// the item field's name and nullability included. Two separate definitions that drifted apart
// would stop the batch from matching its schema.
arrow::FieldRef vector_item() { return arrow::field("item", arrow::float32(), false); }

// The column order matters beyond this function: the expected plan trees print it, and the merged
// take in the CoalesceTake test puts its columns back into this order.
arrow::SchemaRef documents_schema() {
  return arrow::schema({arrow::field("vector", arrow::fixed_size_list(vector_item(), kDim), false),
                        arrow::field("file_path", arrow::utf8(), false), arrow::field("text", arrow::utf8(), false),
                        arrow::field("modified_time", arrow::uint64(), false)});
}

// Values are whole numbers from -6 to 6, so distances between them are exact in float. They repeat
// every 13 rows, since 7 * 13 is a multiple of 13: rows 7, 20, 33, 46 and 59 share one vector.
// Searches over this table therefore meet many ties, which is what exercises the tie-breaking
// order.
std::vector<float> vector_of(int32_t r) {
  std::vector<float> v(kDim);
  for (int32_t j = 0; j < kDim; ++j) v[j] = static_cast<float>((r * 7 + j * 3) % 13) - 6.0f;
  return v;
}
// Integer division puts four consecutive rows in one file: rows 4 to 7 are file1.md and rows 24 to
// 27 are file6.md.
std::string path_of(int32_t r) { return "/home/u/docs/file" + std::to_string(r / 4) + ".md"; }
std::string text_of_row(int32_t r) { return "chunk " + std::to_string(r); }

// Builds rows start to start + n - 1. Each row depends on its number alone, so any batch can be
// checked later against reference without keeping the batch.
arrow::RecordBatch documents(int32_t start, int32_t n) {
  std::vector<float> values;
  std::vector<std::string> paths, texts;
  std::vector<uint64_t> times;
  for (int32_t r = start; r < start + n; ++r) {
    // The list array takes one flat buffer, row after row, so 20 documents give 160 floats.
    for (float x : vector_of(r)) values.push_back(x);
    paths.push_back(path_of(r));
    texts.push_back(text_of_row(r));
    times.push_back(1000 + static_cast<uint64_t>(r));
  }
  auto vectors =
      arrow::FixedSizeListArray::try_new(vector_item(), kDim, arrow::Float32Array::from_vector(values), std::nullopt)
          .value();
  return arrow::RecordBatch::try_new(documents_schema(), {vectors, arrow::StringArray::from_strings(paths),
                                                          arrow::StringArray::from_strings(texts),
                                                          arrow::UInt64Array::from_vector(times)})
      .value();
}

// Prefers the wrapped error's text and falls back to the error's own message when it wraps
// nothing, so the tests can compare the exact wording.
std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

// The plan tree with the temporary directory taken out.
std::string tree_of(const sql::ExecutionPlanRef& plan) {
  // The match stops before the next comma, so "uri=/tmp/x, projection=[vector]" becomes
  // "uri=<data>, projection=[vector]" and the rest of the line is still compared.
  return std::regex_replace(sql::displayable(*plan), std::regex("uri=[^,]*"), "uri=<data>");
}

// Returns the first node visited with that name, or null. The pointer is borrowed from the plan
// and is good only while the plan lives. The name is the one name() gives, which can differ from
// the printed tree: "TakeExec" is shown there as "Take".
const sql::ExecutionPlan* find_node(const sql::ExecutionPlanRef& plan, const std::string& name) {
  const sql::ExecutionPlan* found = nullptr;
  sql::visit_plan(plan, [&](const sql::ExecutionPlan& n) {
    if (!found && n.name() == name) found = &n;
  });
  return found;
}

// The batches of a filtered scan whose plan fetches its late columns through a take.
std::vector<arrow::RecordBatch> scan_through_take(const std::shared_ptr<const Dataset>& dataset,
                                                  const std::string& filter) {
  // No projection is set, so the scan returns the full set of columns, and the late ones have to
  // come from somewhere after the filter.
  Scanner s(dataset);
  s.filter(filter);
  auto plan = s.build_plan();
  EXPECT_TRUE(plan) << plan.error().to_string();
  if (!plan) return {};
  // Without this check a plan that read every column up front would return the same rows, and the
  // callers would pass without having tested the take.
  EXPECT_NE(find_node(*plan, "TakeExec"), nullptr);
  auto stream = sqlplan::execute_plan(*plan, {});
  EXPECT_TRUE(stream) << stream.error().to_string();
  if (!stream) return {};
  auto batches = sql::collect(**stream);
  EXPECT_TRUE(batches) << batches.error().to_string();
  return batches ? std::move(*batches) : std::vector<arrow::RecordBatch>{};
}

// Equality covers the distance too, compared exactly. A row from a plain scan has no distance and
// equals what reference returns; a search row equals what nearest returns.
struct Row {
  std::string path, text;
  uint64_t time = 0;
  std::optional<float> distance;
  bool operator==(const Row&) const = default;
};
// GoogleTest finds this overload through Row's namespace and uses it to print readable rows when a
// comparison fails, so it has to stay beside Row.
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.path << "|" << r.text << "|" << r.time << "|" << (r.distance ? std::to_string(*r.distance) : "-");
}

// Three fragments of twenty documents, rows 5 and 27 deleted; the rows stay in memory as
// the reference.
class DocumentsTable : public ::testing::Test {
 protected:
  // Each insert call writes one batch of 20, which gives the num_fragments=3 the expected trees
  // show. The deletions fall in the first and second batches; the third has none, so reads meet
  // fragments both with and without deleted rows.
  void SetUp() override {
    const Schema schema = Schema::try_from_arrow(*documents_schema()).value();
    auto d = InsertBuilder(dir.path()).execute(stream_of({documents(0, 20)}), schema);
    ASSERT_TRUE(d) << d.error().to_string();
    for (int32_t start : {20, 40}) {
      WriteParams params;
      params.mode = WriteMode::Append;
      // The builder gets its own copy of the current handle, and the result replaces d, so the
      // second append builds on the version the first one produced.
      d = InsertBuilder(std::make_shared<const Dataset>(*d)).with_params(params).execute(
          stream_of({documents(start, 20)}), schema);
      ASSERT_TRUE(d) << d.error().to_string();
    }
    // Runs before the handle is moved into dataset, so that the shared handle the tests use sees
    // the deletions.
    ASSERT_TRUE(delete_rows(*d, "text = 'chunk 5' OR text = 'chunk 27'"));
    dataset = std::make_shared<const Dataset>(std::move(*d));
    for (int32_t r = 0; r < kRows; ++r) {
      // Has to name the same rows as the delete predicate above. 58 rows remain, in ascending
      // order, and nearest relies on that order to break ties.
      if (r != 5 && r != 27) live.push_back(r);
    }
  }

  // Every row of the plan, and how many rows its take fetched columns for.
  std::vector<Row> run(const sql::ExecutionPlanRef& plan, uint64_t* taken = nullptr) const {
    // Columns are looked up by name, so plans with different column orders can share this
    // function. file_path, text and modified_time must be in the output; _distance is optional.
    std::vector<Row> rows;
    auto stream = sqlplan::execute_plan(plan, {});
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return rows;
    while (true) {
      auto next = (*stream)->next();
      EXPECT_TRUE(next) << next.error().to_string();
      // Ends both on an error, already reported above, and on the empty optional that marks the
      // end of the stream.
      if (!next || !next->has_value()) break;
      const arrow::RecordBatch& b = **next;
      const auto& paths = arrow::as<arrow::StringArray>(*b.column_by_name("file_path"));
      const auto& texts = arrow::as<arrow::StringArray>(*b.column_by_name("text"));
      const auto& times = arrow::as<arrow::UInt64Array>(*b.column_by_name("modified_time"));
      auto distances = b.column_by_name("_distance");
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        Row row{std::string(paths.value(i)), std::string(texts.value(i)), times.value(i), std::nullopt};
        if (distances) row.distance = arrow::as<arrow::Float32Array>(*distances).value(i);
        rows.push_back(std::move(row));
      }
    }
    // Read after the loop because the node's row counter is complete only once the stream has been
    // drained. A plan without a take, or without metrics, reports 0. With two takes the count is
    // that of the first one find_node meets.
    if (taken) {
      const auto* take = find_node(plan, "TakeExec");
      *taken = take && take->metrics() ? take->metrics()->output_rows().value_or(0) : 0;
    }
    return rows;
  }

  // Recomputes the row from its number by the same formulas documents uses, so expected values do
  // not pass through the storage code under test.
  Row reference(int32_t r) const { return {path_of(r), text_of_row(r), 1000 + static_cast<uint64_t>(r), std::nullopt}; }

  // The k nearest live rows to `query` among those `keep` accepts, ties by row position.
  template <typename Keep>
  std::vector<Row> nearest(const std::vector<float>& query, size_t k, Keep keep) const {
    // Brute force over the live rows, so deleted rows cannot show up in the expected result.
    std::vector<std::pair<float, int32_t>> all;
    for (int32_t r : live) {
      if (!keep(r)) continue;
      float d = 0;
      auto v = vector_of(r);
      // The squared distance, with no square root, since that is what the l2 metric reports in
      // _distance. Differences are at most 12, so a sum is at most 8 * 144 = 1152 and float holds
      // it exactly.
      for (int32_t j = 0; j < kDim; ++j) d += (v[j] - query[j]) * (v[j] - query[j]);
      all.push_back({d, r});
    }
    // The sort must be stable: live is ascending, so equal distances keep row order, as the plan's
    // second sort key _rowid does. An unstable sort could swap rows 7 and 20, which have the same
    // vector.
    std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<Row> out;
    // A filter can leave fewer than k rows, and then all of them are returned.
    for (size_t i = 0; i < std::min(k, all.size()); ++i) {
      Row row = reference(all[i].second);
      row.distance = all[i].first;
      out.push_back(std::move(row));
    }
    return out;
  }

  // Declared before dataset so that it is destroyed after it: members go away in reverse order.
  objstore::testing::TempDir dir;
  std::shared_ptr<const Dataset> dataset;
  std::vector<int32_t> live;
};

// The application's two reads: its plans, and rows equal to a plain loop over the reference,
// with only the result rows reading the wide columns.
TEST_F(DocumentsTable, PerFileLookupReadsTheWideColumnsOfTheMatchOnly) {
  Scanner s(dataset);
  // Default settings fix the batch size printed in the tree at 8192. A default_batch_size set here
  // would change target_batch_size and with it the expected text.
  s.with_settings(ScanSettings{});
  // file6.md holds rows 24 to 27, of which 27 is deleted. Three rows match, and the limit of one
  // leaves row 24.
  s.filter("file_path = '/home/u/docs/file6.md'");
  ASSERT_TRUE(s.limit(1, std::nullopt));
  auto plan = s.build_plan();
  ASSERT_TRUE(plan) << plan.error().to_string();
  // The read carries the filter's column and the narrow one; the match takes the rest.
  EXPECT_EQ(tree_of(*plan),
            R"(ProjectionExec: expr=[vector@3 as vector, file_path@0 as file_path, text@4 as text, modified_time@1 as modified_time]
  Take: columns=file_path, modified_time, _rowid, (vector), (text)
    CoalesceBatchesExec: target_batch_size=8192
      GlobalLimitExec: skip=0, fetch=1
        VimraRead: uri=<data>, projection=[file_path, modified_time], num_fragments=3, range_before=None, range_after=None, row_id=true, row_addr=false, full_filter=file_path = '/home/u/docs/file6.md', refine_filter=file_path = '/home/u/docs/file6.md'
)");

  uint64_t taken = 0;
  EXPECT_EQ(run(*plan, &taken), std::vector<Row>{reference(24)});
  // The limit sits below the take in the tree, so of the three matching rows just one has its
  // vector and text fetched.
  EXPECT_EQ(taken, 1u);

  // Without the limit every chunk of the file, the deleted one missing.
  Scanner all(dataset);
  all.filter("file_path = '/home/u/docs/file1.md'");
  auto every = all.build_plan();
  ASSERT_TRUE(every) << every.error().to_string();
  EXPECT_EQ(run(*every, &taken), (std::vector<Row>{reference(4), reference(6), reference(7)}));
  // Three live rows pass the filter and the take fetches those three, not the 58 in the table.
  EXPECT_EQ(taken, 3u);

  // Ordered by a wide column: only the matching rows take it, before the sort.
  Scanner ordered(dataset);
  // Paths compare as text, so file2.md to file9.md also pass, as '2' sorts after '1'. file1.md
  // does not, because '.' sorts before '3'. The match is rows 8 to 39 and 52 to 59 without row 27,
  // 39 rows in all.
  ordered.filter("file_path >= '/home/u/docs/file13.md'");
  ASSERT_TRUE(ordered.order_by(std::vector<SortKey>{{"text", false, false}}));
  ASSERT_TRUE(ordered.limit(3, 1));
  auto sorted = ordered.build_plan();
  ASSERT_TRUE(sorted) << sorted.error().to_string();
  // The cast is needed to reach the read's options. The printed tree calls this node VimraRead,
  // but its name is FilteredReadExec.
  const auto* read = dynamic_cast<const FilteredReadExec*>(find_node(*sorted, "FilteredReadExec"));
  ASSERT_NE(read, nullptr);
  const arrow::SchemaRef first = read->options().projection.to_arrow_schema().value();
  EXPECT_FALSE(first->try_index_of("text").has_value()) << "text is read for every row";
  std::vector<int32_t> matching;
  for (int32_t r : live) {
    if (path_of(r) >= "/home/u/docs/file13.md") matching.push_back(r);
  }
  // Descending by text, not by number: "chunk 9", "chunk 8", "chunk 59", "chunk 58" come first.
  // With an offset of 1 and a limit of 3 the plan must return rows 8, 59 and 58.
  std::sort(matching.begin(), matching.end(), [](int32_t a, int32_t b) { return text_of_row(a) > text_of_row(b); });
  EXPECT_EQ(run(*sorted), (std::vector<Row>{reference(matching[1]), reference(matching[2]), reference(matching[3])}));
}

// Every row reads only its vector; the 15 nearest take the rest. A filter after the search
// takes its own column first, for those 15 rows only.
constexpr const char* kQuestion =
    R"(ProjectionExec: expr=[vector@0 as vector, file_path@3 as file_path, text@4 as text, modified_time@5 as modified_time, _distance@2 as _distance]
  Take: columns=vector, _rowid, _distance, (file_path), (text), (modified_time)
    CoalesceBatchesExec: target_batch_size=8192
      GlobalLimitExec: skip=0, fetch=15
        FilterExec: _distance@2 IS NOT NULL
          SortExec: TopK(fetch=15), expr=[_distance@2 ASC NULLS LAST, _rowid@1 ASC NULLS LAST], preserve_partitioning=[false]
            KNNVectorDistance: metric=l2
              VimraRead: uri=<data>, projection=[vector], num_fragments=3, range_before=None, range_after=None, row_id=true, row_addr=false, full_filter=--, refine_filter=--
)";
// Read from the bottom up: the search keeps 15 rows, the inner take adds modified_time for those,
// the filter drops some, and the outer take fetches path and text for the survivors. The limit
// above the filter cannot refill the result, so a filter applied after the search may return fewer
// than 15 rows.
constexpr const char* kFilteredQuestion =
    R"(ProjectionExec: expr=[vector@0 as vector, file_path@4 as file_path, text@5 as text, modified_time@3 as modified_time, _distance@2 as _distance]
  Take: columns=vector, _rowid, _distance, modified_time, (file_path), (text)
    CoalesceBatchesExec: target_batch_size=8192
      GlobalLimitExec: skip=0, fetch=15
        FilterExec: modified_time@3 >= 1030
          Take: columns=vector, _rowid, _distance, (modified_time)
            CoalesceBatchesExec: target_batch_size=8192
              FilterExec: _distance@2 IS NOT NULL
                SortExec: TopK(fetch=15), expr=[_distance@2 ASC NULLS LAST, _rowid@1 ASC NULLS LAST], preserve_partitioning=[false]
                  KNNVectorDistance: metric=l2
                    VimraRead: uri=<data>, projection=[vector], num_fragments=3, range_before=None, range_after=None, row_id=true, row_addr=false, full_filter=--, refine_filter=--
)";

// Runs the search with and without a filter, and with the filter applied before or after the
// search, and compares all four with the brute-force result. The two filtered runs must differ:
// filtering first yields 15 rows, filtering afterwards yields 7.
TEST_F(DocumentsTable, QuestionSearchReadsTheWideColumnsOfTheResultsOnly) {
  // Rows 7, 20, 33, 46 and 59 are at distance 0 from this query. Nine rows follow at 149, and the
  // last of the 15 places is a tie at 151 among eight live rows, which row 9 wins by position.
  const std::vector<float> query = vector_of(33);
  auto key = arrow::Float32Array::from_vector(query);
  // The empty string stands for no filter; the tests of *filter below look at its first character.
  for (const char* filter : {"", "modified_time >= 1030"}) {
    for (bool prefilter : {false, true}) {
      SCOPED_TRACE(std::string(filter) + (prefilter ? " prefilter" : ""));
      Scanner s(dataset);
      s.with_settings(ScanSettings{});
      ASSERT_TRUE(s.nearest("vector", key, 15));
      ASSERT_TRUE(s.limit(15, std::nullopt));
      s.prefilter(prefilter);
      if (*filter) s.filter(filter);
      auto plan = s.build_plan();
      ASSERT_TRUE(plan) << plan.error().to_string();
      // The trees describe the search without prefiltering. With prefilter set, the rows and the
      // take count are checked but not the shape of the plan.
      if (!prefilter) {
        EXPECT_EQ(tree_of(*plan), *filter ? kFilteredQuestion : kQuestion);
      }
      uint64_t taken = 0;
      const auto got = run(*plan, &taken);
      // modified_time is 1000 plus the row number, so >= 1030 means row 30 and up. Filtering
      // first, the search picks 15 among those rows alone.
      const auto expected = *filter ? (prefilter ? nearest(query, 15, [](int32_t r) { return r >= 30; })
                                                 : [&] {
                                                     std::vector<Row> kept;
                                                     // Filtering afterwards starts from the 15 nearest of
                                                     // the whole table and keeps 33, 46, 59, 37, 42, 50
                                                     // and 55, in distance order.
                                                     for (auto& row : nearest(query, 15, [](int32_t) { return true; })) {
                                                       if (row.time >= 1030) kept.push_back(row);
                                                     }
                                                     return kept;
                                                   }())
                                    : nearest(query, 15, [](int32_t) { return true; });
      EXPECT_EQ(got, expected);
      // An upper bound rather than an exact count, because the filter after the search can leave
      // fewer rows for the outer take.
      EXPECT_LE(taken, 15u);
    }
  }
}


// ---- which columns the first read carries ----

// "id, s{a}": the top-level columns of a projection, with the children a struct keeps.
std::string describe(const Projection& p) {
  // Output follows the schema order of the projection, so the expected strings check order as well
  // as membership. Struct children are printed one level deep.
  std::string out;
  const arrow::SchemaRef schema = p.to_arrow_schema().value();
  for (const auto& f : schema->fields()) {
    out += (out.empty() ? "" : ", ") + f->name();
    if (f->data_type()->id() == arrow::TypeId::Struct) {
      std::string children;
      for (const auto& c : f->data_type()->fields()) children += (children.empty() ? "" : ", ") + c->name();
      out += "{" + children + "}";
    }
  }
  if (p.with_row_id) out += ", _rowid";
  return out;
}

// Calls filter_projection directly for several combinations of policy and dataset and compares the
// columns it picks. No plan is built or run, so the table needs a schema but no rows.
TEST(EarlyColumns, ThePolicyAndTheStoreDecideWhatTheFirstReadCarries) {
  objstore::testing::TempDir dir;
  auto arrow_schema = arrow::schema(
      {arrow::field("id", arrow::int32()), arrow::field("pair", arrow::fixed_size_list(arrow::float32(), 2)),
       arrow::field("wide", arrow::fixed_size_list(arrow::float32(), 200)),
       arrow::field("s", arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())})),
       arrow::field("name", arrow::utf8())});
  const Schema schema = Schema::try_from_arrow(*arrow_schema).value();
  auto written = InsertBuilder(dir.path()).execute(stream_of({}), schema);
  ASSERT_TRUE(written) << written.error().to_string();
  auto local = std::make_shared<const Dataset>(std::move(*written));
  // The same version as seen on a remote store, and with `wide` stored as a blob.
  auto remote = std::make_shared<Dataset>(*local);
  // The store is copied before its scheme is changed, so local, which later cases use, keeps its
  // own. Only the scheme differs; the data still lies in the same directory.
  auto store = std::make_shared<io::ObjectStore>(*local->object_store);
  store->scheme = "s3";
  remote->object_store = store;
  // Copies the handle and the manifest, edits the copy and swaps it in. Editing through the shared
  // manifest would change local and every case built from it.
  auto edited = [&](auto edit) {
    auto d = std::make_shared<Dataset>(*local);
    auto manifest = std::make_shared<table_format::Manifest>(*local->manifest);
    edit(manifest->schema);
    d->manifest = manifest;
    return std::shared_ptr<const Dataset>(d);
  };
  // fields[2] is wide, the third column above. The mark makes it early even on the local store,
  // where its 800 bytes would otherwise make it late.
  auto blob = edited([](Schema& s) { s.fields[2].metadata[std::string(kBlobKey)] = "true"; });
  // Taken from the manifest because the Ids policy names columns by field id, not by position or
  // name.
  const int32_t wide_id = local->manifest->schema.field("wide")->id;

  struct Case {
    const char* name;
    std::shared_ptr<const Dataset> dataset;
    EarlyColumns policy;
    std::string first_read;
  };
  for (const Case& c : std::vector<Case>{
           // 4 and 8 bytes are early on a local disk; a list of 800 bytes and text are late, and a
           // struct keeps its early child only. The filter's own column always comes.
           {"local", local, {}, "id, pair, s{a}, name"},
           {"remote", remote, {}, "id, pair, wide, s{a}, name"},
           {"blob", blob, {}, "id, pair, wide, s{a}, name"},
           {"all early", local, {EarlyColumns::Kind::All, {}}, "id, pair, wide, s{a, b}, name"},
           {"all late", local, {EarlyColumns::Kind::None, {}}, "name"},
           {"late ids", local, {EarlyColumns::Kind::Ids, {wide_id}}, "id, pair, s{a, b}, name"}}) {
    Scanner scanner(c.dataset);
    scanner.early_columns(c.policy);
    // The filter is on name, a text column that would be late by its type. It is in each expected
    // string, even under "all late", where it is the only column left.
    auto first = scanner.filter_projection(sql::eq(sql::col("name"), sql::lit(sql::ScalarValue::utf8("x"))),
                                           scanner.projection_plan().physical_projection);
    ASSERT_TRUE(first) << c.name << ": " << first.error().to_string();
    EXPECT_EQ(describe(*first), c.first_read) << c.name;
  }

  Scanner scanner(local);
  // An unknown filter column has to be refused at this stage with its name in the message, rather
  // than later when a plan runs.
  auto missing = scanner.filter_projection(sql::eq(sql::col("nope"), sql::lit(sql::ScalarValue::int32(1))),
                                           scanner.projection_plan().physical_projection);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(text_of(missing.error()), "Column nope does not exist");
  // fields[4] is name, the column the filter uses. Unlike the metadata mark on wide above, this
  // changes the column's storage class, and filtering on such a column is refused.
  Scanner stored(edited([](Schema& s) { s.fields[4].storage_class = StorageClass::Blob; }));
  auto refused = stored.filter_projection(sql::eq(sql::col("name"), sql::lit(sql::ScalarValue::utf8("x"))),
                                          stored.projection_plan().physical_projection);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::NotSupported);
  EXPECT_EQ(text_of(refused.error()), "non-default storage columns cannot be used as filters");
}

// A struct whose narrow child is read first and whose wide child is taken afterwards comes
// back whole, equal to the rows written.
TEST(EarlyColumns, AStructReadInTwoPartsComesBackWhole) {
  objstore::testing::TempDir dir;
  auto child_a = arrow::field("a", arrow::int32());
  auto child_b = arrow::field("b", arrow::utf8());
  auto arrow_schema = arrow::schema({arrow::field("id", arrow::int32(), false),
                                     arrow::field("s", arrow::struct_({child_a, child_b})),
                                     arrow::field("name", arrow::utf8())});
  // Builds 15 rows in which each value follows from the row number: row 7 is id 7, a 70, b "b7"
  // and name "n7". A child joined to the wrong row would show in the comparison.
  auto batch_of = [&](int32_t start) {
    std::vector<int32_t> ids, as;
    std::vector<std::string> bs, names;
    for (int32_t r = start; r < start + 15; ++r) {
      ids.push_back(r);
      as.push_back(r * 10);
      bs.push_back("b" + std::to_string(r));
      names.push_back("n" + std::to_string(r));
    }
    auto s = arrow::StructArray::try_new({child_a, child_b},
                                         {arrow::Int32Array::from_vector(as), arrow::StringArray::from_strings(bs)},
                                         std::nullopt)
                 .value();
    return arrow::RecordBatch::try_new(arrow_schema, {arrow::Int32Array::from_vector(ids), s,
                                                      arrow::StringArray::from_strings(names)})
        .value();
  };
  const Schema schema = Schema::try_from_arrow(*arrow_schema).value();
  auto d = InsertBuilder(dir.path()).execute(stream_of({batch_of(0)}), schema);
  ASSERT_TRUE(d) << d.error().to_string();
  WriteParams append;
  append.mode = WriteMode::Append;
  d = InsertBuilder(std::make_shared<const Dataset>(*d)).with_params(append).execute(stream_of({batch_of(15)}), schema);
  ASSERT_TRUE(d) << d.error().to_string();
  auto dataset = std::make_shared<const Dataset>(std::move(*d));

  // The three filters cover a plain column, a struct child and a text column. None of them uses
  // s.b, so b stays late and has to be joined to a struct of which a was already read. The first
  // filter matches rows in both inserts, 1 and 29 among them.
  for (const char* filter : {"id % 4 = 1", "s.a >= 200", "name = 'n7'"}) {
    SCOPED_TRACE(filter);
    std::vector<std::string> got, expected;
    for (const auto& b : scan_through_take(dataset, filter)) {
      const auto& ids = arrow::as<arrow::Int32Array>(*b.column_by_name("id"));
      const auto& st = arrow::as<arrow::StructArray>(*b.column_by_name("s"));
      // Both children must be in one struct; a take that replaced the struct instead of completing
      // it would leave one.
      ASSERT_EQ(st.num_columns(), 2u);
      const auto& as = arrow::as<arrow::Int32Array>(*st.column_by_name("a"));
      const auto& bs = arrow::as<arrow::StringArray>(*st.column_by_name("b"));
      const auto& names = arrow::as<arrow::StringArray>(*b.column_by_name("name"));
      for (int64_t i = 0; i < b.num_rows(); ++i) {
        got.push_back(fmt::format("{} {} {} {}", ids.value(i), as.value(i), bs.value(i), names.value(i)));
      }
    }
    for (int32_t r = 0; r < 30; ++r) {
      // Repeats each filter in terms of the row number: a is ten times the row, so s.a >= 200
      // means row 20 and up. A new filter in the list needs its own branch here, or it is treated
      // as r == 7.
      const bool keep = std::string(filter) == "id % 4 = 1" ? r % 4 == 1 : std::string(filter) == "s.a >= 200" ? r >= 20 : r == 7;
      if (keep) expected.push_back(fmt::format("{} {} b{} n{}", r, r * 10, r, r));
    }
    EXPECT_EQ(got, expected);
  }
}

// With stable row ids the late take finds its rows by id, not by address.
TEST(EarlyColumns, StableRowIdsTakeTheRowsThatPassed) {
  objstore::testing::TempDir dir;
  const Schema schema = Schema::try_from_arrow(*testing_fixtures::rows_arrow_schema()).value();
  WriteParams params;
  // The flag stays set in params when the mode changes to Append below, so both inserts are
  // written with stable row ids.
  params.enable_move_stable_row_ids = true;
  auto d = InsertBuilder(dir.path()).with_params(params).execute(stream_of({testing_fixtures::rows(0, 10)}), schema);
  ASSERT_TRUE(d) << d.error().to_string();
  params.mode = WriteMode::Append;
  d = InsertBuilder(std::make_shared<const Dataset>(*d)).with_params(params).execute(
      stream_of({testing_fixtures::rows(10, 10)}), schema);
  ASSERT_TRUE(d) << d.error().to_string();
  // Leaves a gap inside the range filtered below, so a take that counted positions without regard
  // to the deletion would return the wrong texts after row 12.
  ASSERT_TRUE(delete_rows(*d, "id = 13"));
  auto dataset = std::make_shared<const Dataset>(std::move(*d));

  std::vector<std::string> texts, expected;
  for (const auto& b : scan_through_take(dataset, "id >= 11 AND id < 16")) {
    const auto& t = arrow::as<arrow::StringArray>(*b.column_by_name("text"));
    for (int64_t i = 0; i < b.num_rows(); ++i) texts.emplace_back(t.value(i));
  }
  // Row 13 is left out because it was deleted. The expected text is generated afresh from the
  // fixture for each row.
  for (int32_t r : {11, 12, 14, 15}) {
    expected.push_back(std::string(arrow::as<arrow::StringArray>(*testing_fixtures::rows(r, 1).column(2)).value(0)));
  }
  EXPECT_EQ(texts, expected);
}

TEST_F(DocumentsTable, TakeOfRemainingColumnsOnlyWhenSomethingIsMissing) {
  Scanner s(dataset);
  s.batch_size(1024);
  // An empty projection over the scanner's schema, extended by file_path and the row id. The row
  // id is what a later take uses to find the rows.
  Projection read = Projection::empty_of(s.projection_plan().base);
  read.with_row_id = true;
  read = std::move(read).union_columns({"file_path"}, MissingMode::Fail).value();
  // Makes a new read node per call, since a read node runs once and the loop below executes its
  // plans.
  auto source = [&]() -> sql::ExecutionPlanRef {
    return FilteredReadExec::try_new(dataset, FilteredReadOptions::basic_full_read(dataset).with_projection(read),
                                     nullptr)
        .value();
  };
  const sql::ExecutionPlanRef input = source();

  // Nothing missing: the very input, no coalescing node.
  auto same = s.take_remaining_columns(input, read);
  ASSERT_TRUE(same) << same.error().to_string();
  // Compares pointers, not contents, so even an equivalent wrapper around the input would fail.
  EXPECT_EQ(same->get(), input.get());

  // The batch-size variable wins over the scanner's own size.
  for (auto [variable, target] : std::vector<std::pair<std::optional<std::string>, size_t>>{{std::nullopt, 1024},
                                                                                            {"100", 100}}) {
    ScanSettings settings;
    settings.default_batch_size = variable;
    s.with_settings(settings);
    const sql::ExecutionPlanRef fresh = source();
    auto taken = s.take_remaining_columns(fresh, s.projection_plan().physical_projection);
    ASSERT_TRUE(taken) << taken.error().to_string();
    ASSERT_EQ((*taken)->name(), "TakeExec");
    const auto* coalesce = dynamic_cast<const sql::CoalesceBatchesExec*>((*taken)->children()[0].get());
    ASSERT_NE(coalesce, nullptr);
    EXPECT_EQ(coalesce->target_batch_size(), target);
    // The coalescing node has to sit directly on the input, below the take, so that the take
    // receives fuller batches.
    EXPECT_EQ(coalesce->input().get(), fresh.get());
    EXPECT_EQ(run(*taken).size(), live.size());
  }
}

// A scanner keeps, per thread, what repeated queries make the same way each time. A query
// that meets what an earlier one kept plans and returns exactly what it plans and returns
// on a thread that kept nothing; queries that differ only in their columns' order, their
// row columns, their filter's shape, the search or the version (a rename keeps the field
// ids) never meet each other's.
TEST_F(DocumentsTable, RepeatedQueriesPlanAndReturnWhatAFreshThreadDoes) {
  // alter_columns works on the handle it is given, so it gets a copy. dataset stays on the version
  // where the column is still named text, and both versions can be queried side by side.
  Dataset renamed_handle = *dataset;
  ASSERT_TRUE(alter_columns(renamed_handle, {ColumnChange{"text", std::string("body"), std::nullopt, std::nullopt}}));
  const auto renamed = std::make_shared<const Dataset>(std::move(renamed_handle));
  auto key = arrow::Float32Array::from_vector(vector_of(33));
  struct Case {
    const char* name;
    std::shared_ptr<const Dataset> version;
    std::function<void(Scanner&)> setup;
  };
  // Neighbouring cases differ in one respect each, such as the version or the column order, so
  // state kept under too coarse a key would be picked up by the next case and change its output.
  const std::vector<Case> cases{
      {"every column", dataset, [](Scanner&) {}},
      {"every column, renamed", renamed, [](Scanner&) {}},
      {"two columns", dataset, [](Scanner& s) { ASSERT_TRUE(s.project({"text", "file_path"})); }},
      {"two columns, swapped", dataset, [](Scanner& s) { ASSERT_TRUE(s.project({"file_path", "text"})); }},
      {"two columns, renamed", renamed, [](Scanner& s) { ASSERT_TRUE(s.project({"body", "file_path"})); }},
      {"filtered", dataset, [](Scanner& s) { s.filter("modified_time > 1030"); }},
      {"filtered, renamed", renamed, [](Scanner& s) { s.filter("modified_time > 1030"); }},
      {"filtered with row ids", dataset,
       [](Scanner& s) {
         s.with_row_id();
         ASSERT_TRUE(s.project({"text", "_rowid"}));
         s.filter("modified_time > 1030");
       }},
      {"filtered, two columns", dataset,
       [](Scanner& s) {
         ASSERT_TRUE(s.project({"text", "file_path"}));
         s.filter("modified_time > 1030");
       }},
      {"expressions", dataset,
       [](Scanner& s) { ASSERT_TRUE(s.project_with_transform({{"t", "text"}, {"later", "modified_time + 1"}})); }},
      {"search", dataset,
       [&](Scanner& s) {
         ASSERT_TRUE(s.project({"text", "file_path"}));
         ASSERT_TRUE(s.nearest("vector", key, 5));
       }},
  };
  // Turns the whole outcome into one string: the plan tree and the batches, or the error text when
  // a step fails. Comparing two strings then covers planning and results together.
  auto describe = [](const Case& c) {
    Scanner s(c.version);
    s.with_settings(ScanSettings{});
    c.setup(s);
    auto plan = s.build_plan();
    if (!plan) return plan.error().to_string();
    std::string out = tree_of(*plan);
    auto stream = sqlplan::execute_plan(*plan, {});
    if (!stream) return out + stream.error().to_string();
    auto batches = sql::collect(**stream);
    if (!batches) return out + batches.error().to_string();
    for (const auto& b : *batches) out += b.debug_string();
    return out;
  };
  std::vector<std::string> fresh;
  for (const Case& c : cases) {
    // One new thread per case, so nothing kept by an earlier case is there. Joining at once keeps
    // fresh in the order of cases and means only one thread appends at a time.
    std::thread([&] { fresh.push_back(describe(c)); }).join();
  }
  // All rounds run on the test's own thread. In the first round a case meets what the cases before
  // it kept; in the later ones it also meets what it kept itself.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(describe(cases[i]), fresh[i]) << cases[i].name << " " << round;
  }
  // Makes sure the rename is visible in the output at all. If both versions printed the same text,
  // the comparisons above could not tell them apart.
  EXPECT_EQ(fresh[0].find("body"), std::string::npos);
  EXPECT_NE(fresh[1].find("body"), std::string::npos);
}

// ---- the filter node ----

TEST(VimraFilterExec, KeepsTrueRowsAndBecomesThePlainFilterWhenRebuilt) {
  auto schema = arrow::schema({arrow::field("_distance", arrow::float32(), true), arrow::field("n", arrow::int32())});
  // One value below the bound, one null, one exactly on it and one above. 0.5 is exact in float,
  // so >= must keep it.
  auto distances = arrow::Float32Array::from_optional({0.2f, std::nullopt, 0.5f, 0.7f});
  auto batch = arrow::RecordBatch::try_new(schema, {distances, arrow::Int32Array::from_vector({1, 2, 3, 4})}).value();
  auto input = sql::MemoryExec::try_new(schema, {{batch}}).value();
  auto values = [](const sql::ExecutionPlanRef& plan) {
    std::vector<int32_t> out;
    auto stream = sqlplan::execute_plan(plan, {});
    EXPECT_TRUE(stream) << stream.error().to_string();
    auto batches = sql::collect(**stream);
    EXPECT_TRUE(batches);
    for (const auto& b : *batches) {
      for (int64_t i = 0; i < b.num_rows(); ++i) out.push_back(arrow::as<arrow::Int32Array>(*b.column(1)).value(i));
    }
    return out;
  };

  auto predicate = sql::binary(sql::col("_distance"), sql::Operator::GtEq, sql::lit(sql::ScalarValue::float32(0.5f)));
  auto node = VimraFilterExec::try_new(predicate, input);
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_EQ(values(*node), (std::vector<int32_t>{3, 4}));  // the null distance is dropped
  // Displays exactly like the filter node it wraps, so a printed plan reads the same with either.
  EXPECT_EQ((*node)->display(sql::DisplayFormatType::Default), (*node)->filter()->display(sql::DisplayFormatType::Default));
  const std::string debug = (*node)->debug_string();
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(debug.rfind("VimraFilterExec { expr: ", 0), 0u) << debug;
  EXPECT_LT(debug.find("expr: "), debug.find("filter: FilterExec")) << debug;

  // Rebuilding with new children gives back the ordinary FilterExec, not the wrapper, and it must
  // still keep the same rows. A rewrite that replaces children therefore changes the node's name,
  // as the SimplifyProjection test checks too.
  auto rebuilt = (*node)->with_new_children({input});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ((*rebuilt)->name(), "FilterExec");
  EXPECT_EQ(values(*rebuilt), (std::vector<int32_t>{3, 4}));

  // n is an integer column, not a condition, and has to be refused when the node is made.
  auto not_boolean = VimraFilterExec::try_new(sql::col("n"), input);
  ASSERT_FALSE(not_boolean);
  EXPECT_EQ(not_boolean.error().kind(), Kind::InvalidInput);
}

// ---- the plan rewrites ----

std::vector<std::string> names_of(const sql::ExecutionPlanRef& plan) {
  std::vector<std::string> names;
  for (const auto& f : plan->schema()->fields()) names.push_back(f->name());
  return names;
}

// Counts over the whole tree, so takes left deeper in the plan are found as well.
size_t count_nodes(const sql::ExecutionPlanRef& plan, const std::string& name) {
  size_t n = 0;
  sql::visit_plan(plan, [&](const sql::ExecutionPlan& node) { n += node.name() == name; });
  return n;
}

// Merging must leave the output columns and their order as they were, so each case checks the
// number of takes, the names, the kind of the top node and finally the rows.
TEST_F(DocumentsTable, CoalesceTakeMergesStackedTakesAndKeepsTheColumns) {
  auto base = dataset_schema_source(dataset);
  auto columns = [&](std::vector<std::string> names, bool row_id = false) {
    Projection p = Projection::empty_of(base);
    p.with_row_id = row_id;
    return std::move(p).union_columns(names, MissingMode::Fail).value();
  };
  // A read node runs once, so every case gets its own.
  auto source = [&]() -> sql::ExecutionPlanRef {
    // Reads modified_time and the row id, leaving file_path, text and vector for the takes stacked
    // on top.
    return FilteredReadExec::try_new(
               dataset, FilteredReadOptions::basic_full_read(dataset).with_projection(columns({"modified_time"}, true)),
               nullptr)
        .value();
  };
  auto take = [&](sql::ExecutionPlanRef input, std::vector<std::string> names) -> sql::ExecutionPlanRef {
    auto t = TakeExec::try_new(dataset, std::move(input), columns(names));
    // Two layers to unwrap: the outcome of the call and, inside it, an optional node. The cases
    // are built so that each take has something to fetch.
    EXPECT_TRUE(t && *t);
    return **t;
  };
  const CoalesceTake rule;
  const sql::SessionConfig config;
  auto sorted_rows = [&](const sql::ExecutionPlanRef& plan) {
    auto rows = run(plan);
    // Puts both sides in row order, as times are 1000 plus the row number and so unique. The check
    // is about which rows come back, not their order.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.time < b.time; });
    return rows;
  };
  std::vector<Row> expected;
  for (int32_t r : live) expected.push_back(reference(r));

  struct Case {
    const char* name;
    sql::ExecutionPlanRef plan;
    size_t takes_after;
    bool reordered;
  };
  for (const Case& c : std::vector<Case>{
           // text is fetched first, so the merged take's schema order differs: a projection restores it.
           {"take over take", take(take(source(), {"text"}), {"file_path"}), 1, true},
           {"take over coalescing over take",
            take(std::make_shared<sql::CoalesceBatchesExec>(take(source(), {"text"}), 8192), {"file_path"}), 1, true},
           {"same order", take(take(source(), {"file_path"}), {"text"}), 1, false},
           // Only the top take merges with the one below it in a pass.
           {"three takes", take(take(take(source(), {"text"}), {"file_path"}), {"vector"}), 2, true}}) {
    SCOPED_TRACE(c.name);
    auto merged = rule.optimize(c.plan, config);
    ASSERT_TRUE(merged) << merged.error().to_string();
    EXPECT_EQ(count_nodes(*merged, "TakeExec"), c.takes_after);
    // A coalescing node caught between two merged takes has to go as well, which the second case
    // covers.
    EXPECT_EQ(count_nodes(*merged, "CoalesceBatchesExec"), 0u);
    EXPECT_EQ(names_of(*merged), names_of(c.plan));
    // In the three-take case vector and file_path are merged. The stack produced file_path first,
    // while the table's schema has vector first, so a projection has to sit on top.
    EXPECT_EQ((*merged)->name(), c.reordered ? "ProjectionExec" : "TakeExec");
    // The simplification keeps the reordering projection: its input is not its output.
    auto simplified = SimplifyProjection().optimize(*merged, config);
    ASSERT_TRUE(simplified);
    EXPECT_EQ((*simplified)->name(), (*merged)->name());
    // The merged plan itself is executed here, so the merge is checked by the values fetched and
    // not just by its shape.
    EXPECT_EQ(sorted_rows(*merged), expected);
  }
}

TEST(SimplifyProjection, RemovesOnlyProjectionsThatHandTheirInputOn) {
  auto schema = arrow::schema({arrow::field("a", arrow::int32()), arrow::field("b", arrow::int32())});
  auto batch = arrow::RecordBatch::try_new(
                   schema, {arrow::Int32Array::from_vector({1, 2}), arrow::Int32Array::from_vector({10, 20})})
                   .value();
  sql::ExecutionPlanRef input = sql::MemoryExec::try_new(schema, {{batch}}).value();
  // The pairs are an input position and an output name. All projections share the one input node,
  // which lets the checks below compare pointers.
  auto project = [&](std::vector<std::pair<size_t, std::string>> columns) -> sql::ExecutionPlanRef {
    std::vector<sql::ProjectionExpr> exprs;
    for (auto& [index, alias] : columns) {
      exprs.push_back({std::make_shared<const sql::PhysicalColumn>(schema->field(index)->name(), index), alias});
    }
    return sql::ProjectionExec::try_new(std::move(exprs), input).value();
  };
  const SimplifyProjection rule;
  const sql::SessionConfig config;
  struct Case {
    const char* name;
    sql::ExecutionPlanRef plan;
    bool removed;
  };
  for (const Case& c : std::vector<Case>{{"identity", project({{0, "a"}, {1, "b"}}), true},
                                         {"reordered", project({{1, "b"}, {0, "a"}}), false},
                                         // Same schema, yet the values of a and b change places.
                                         {"swapped names", project({{1, "a"}, {0, "b"}}), false},
                                         {"fewer columns", project({{0, "a"}}), false}}) {
    auto out = rule.optimize(c.plan, config);
    ASSERT_TRUE(out) << c.name;
    // A removed projection must yield the input node itself, and a kept one the very plan passed
    // in, so a needless rebuild fails too.
    EXPECT_EQ(out->get(), c.removed ? input.get() : c.plan.get()) << c.name;
  }

  // A filter over a removed projection comes back as the plain filter, with the same rows.
  auto filter = VimraFilterExec::try_new(
      sql::binary(sql::col("a"), sql::Operator::Gt, sql::lit(sql::ScalarValue::int32(1))), project({{0, "a"}, {1, "b"}}));
  ASSERT_TRUE(filter);
  auto out = rule.optimize(*filter, config);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->name(), "FilterExec");
  EXPECT_EQ((*out)->children()[0].get(), input.get());
  auto rows = sql::collect(**sqlplan::execute_plan(*out, {}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // a > 1 keeps the second row alone, whose b is 20.
  EXPECT_EQ(arrow::as<arrow::Int32Array>(*rows->at(0).column(1)).value(0), 20);

  // Nothing to rewrite: the same root.
  for (const auto& r : scanner_optimizer_rules()) {
    auto same = r->optimize(input, config);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->get(), input.get()) << r->name();
  }
  // Fixes the order of the list as well as its content: coalesce_take, which can add a projection,
  // is listed before simplify_projection.
  EXPECT_EQ(scanner_optimizer_rules().at(0)->name(), "coalesce_take");
  EXPECT_EQ(scanner_optimizer_rules().at(1)->name(), "simplify_projection");
}

}  // namespace
}  // namespace vimra

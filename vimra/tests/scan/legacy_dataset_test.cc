// Datasets of the legacy storage version (version-1 data files) against format 2.0 datasets
// of the same rows, the engine's own 2.0 reader serving as the reference: every scan, take
// and change gives the same rows on both.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/projection.h"
#include "vimra-core/sql_error.h"
#include "vimra/fragment/take_rows.h"
#include "vimra/exec/filtered_read.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/merge_insert/merge_insert.h"
#include "vimra/optimize/compaction.h"
#include "vimra/scan/scanner.h"
#include "vimra/write/add_columns.h"
#include "vimra/write/delete.h"
#include "vimra/write/insert.h"
#include "vimra/write/update.h"

namespace vimra {
namespace {

using encoding::VimraFileVersion;
using namespace row_take;

// Builds two datasets from the same generated rows, one in format 2.0 and one in the legacy
// version, puts both through the same scans and changes, and compares the results. The rows come
// from docs, whose values follow from the row number, so the expected answers can be worked out by
// hand. Twins holds the pair: each applies a change to both, and expect_same scans both through
// run and reports what difference finds. Changes build on one another within a test, so the order
// of its steps matters. Dictionary columns are tested apart, on a single legacy dataset.
arrow::FieldRef meta_field() {
  return arrow::field("meta",
                      arrow::struct_({arrow::field("tag", arrow::utf8(), true), arrow::field("rank", arrow::int32(), false)}),
                      false);
}

// The fields stand in the order in which docs lists its arrays, and RecordBatch::try_new pairs the
// two by position. The filter of the scan source test is planned against this schema too.
arrow::SchemaRef docs_schema() {
  return std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int32(), false), arrow::field("text", arrow::utf8(), true),
      arrow::field("score", arrow::int64(), false), meta_field(),
      arrow::field("vec", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), 4), false)});
}

// Row r: text null every sixth row (never empty: a version-1 file keeps no empty value
// apart from null), a score that jumps about, a struct with a nullable child, a vector.
arrow::RecordBatch docs(int32_t start, int32_t n) {
  std::vector<int32_t> ids, ranks;
  std::vector<std::optional<std::string>> texts, tags;
  std::vector<int64_t> scores;
  std::vector<float> vec;
  for (int32_t r = start; r < start + n; ++r) {
    ids.push_back(r);
    // Row 7 gives "t7xx", row 5 plain "t5" and row 6 null. Rows divisible by 5 get no padding,
    // which lets filters and full-text terms name them exactly.
    texts.push_back(r % 6 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("t{}{}", r, std::string(r % 5, 'x'))));
    // Rows 0 to 19 score 0 to 49, rows 20 to 39 score 100 to 149, and so on: row 21 gives 147 % 50
    // + 100 = 147. Since 7 and 50 share no factor and each block of 20 rows has its own hundred,
    // no two rows of docs have the same score.
    scores.push_back((r * 7) % 50 + (r / 20) * 100);
    tags.push_back(r % 4 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("g{}", r % 3)));
    ranks.push_back(r % 3);
    // Exactly four floats for a row, the list size given to the vector array below. Row 10 becomes
    // 10, 0, 1, -5.
    for (float v : {float(r), float(r % 5), 1.0f, -0.5f * float(r)}) vec.push_back(v);
  }
  // The views point into the strings of v, which live until the array has been built from them.
  auto opt = [](const std::vector<std::optional<std::string>>& v) {
    std::vector<std::optional<std::string_view>> views;
    for (const auto& s : v) views.push_back(s ? std::optional<std::string_view>(*s) : std::nullopt);
    return arrow::StringArray::from_optional(views);
  };
  // The child fields are taken from meta_field, so the array's type agrees with the schema. No
  // null mask is passed: the struct itself is declared non-null, and the nulls sit in its tag
  // child.
  auto meta_type = meta_field()->data_type();
  auto meta = arrow::StructArray::try_new(meta_type->fields(),
                                          std::vector<arrow::ArrayRef>{opt(tags), arrow::Int32Array::from_vector(ranks)},
                                          std::nullopt)
                  .value();
  auto vectors = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(vec), 4).value();
  return arrow::RecordBatch::try_new(docs_schema(),
                                     std::vector<arrow::ArrayRef>{arrow::Int32Array::from_vector(ids), opt(texts),
                                                                  arrow::Int64Array::from_vector(scores), meta, vectors})
      .value();
}

// Needs at least one batch, as the schema comes from the first. It is read out before the vector
// is moved into the stream.
sql::SendableRecordBatchStream source_of(std::vector<arrow::RecordBatch> batches) {
  auto schema = batches.front().schema();
  return sql::memory_stream(schema, std::move(batches));
}

// Empty when the batches hold the same columns (names, types, values); else what differs.
// Field nullability is not compared: the 2.0 read marks columns it took late nullable.
std::string difference(const arrow::RecordBatch& got, const arrow::RecordBatch& want) {
  // Rows and columns are counted before anything is compared, since the loop below uses one index
  // for both batches.
  if (got.num_rows() != want.num_rows()) return fmt::format("{} rows, not {}", got.num_rows(), want.num_rows());
  if (got.num_columns() != want.num_columns()) {
    return fmt::format("columns {} against {}", got.schema()->debug_string(), want.schema()->debug_string());
  }
  for (size_t i = 0; i < got.num_columns(); ++i) {
    const auto& name = want.schema()->field(i)->name();
    // The name is checked ahead of the values, so that columns in another order are reported as
    // such and not as a long dump of unequal values.
    if (got.schema()->field(i)->name() != name) return fmt::format("column {} is {}", i, got.schema()->field(i)->name());
    if (!got.column(i)->equals(*want.column(i))) {
      return fmt::format("column {}:\n{}\nagainst\n{}", name, got.column(i)->debug_string(), want.column(i)->debug_string());
    }
  }
  return "";
}

// Plans the scan, reads it to its end and joins what came into one batch, handing back the error
// of whichever step failed. The schema is the stream's own and not that of a first batch, because
// a scan that no row passes may give no batch.
Result<arrow::RecordBatch> run(const Scanner& s) {
  VIMRA_ASSIGN_OR_RETURN(auto stream, s.into_stream());
  auto schema = stream->schema();
  auto batches = VIMRA_TRY(sql::collect(*stream));
  return VIMRA_TRY(arrow::compute::concat_batches(schema, batches));
}

// The same rows written twice, as a 2.0 dataset and as a legacy one: fragments of 25 rows,
// the legacy files in batches of 5.
struct Twins {
  // Declared ahead of the datasets, so the directory exists before the constructor writes into it
  // and is destroyed after them.
  objstore::testing::TempDir dir;
  Dataset v2, v1;

  explicit Twins(std::vector<arrow::RecordBatch> batches) {
    v2 = create(dir.path() + "/v2", VimraFileVersion::V2_0, batches);
    v1 = create(dir.path() + "/v1", VimraFileVersion::Legacy, batches);
  }

  // Takes the batches by value because it moves them into the stream; the constructor passes the
  // same vector twice and both datasets need all of it.
  static Dataset create(const std::string& uri, VimraFileVersion version, std::vector<arrow::RecordBatch> batches) {
    WriteParams params;
    params.data_storage_version = version;
    params.max_rows_per_file = 25;
    params.max_rows_per_group = 5;
    // Has to come before the batches are moved away in the next statement.
    const Schema schema = Schema::try_from_arrow(*batches.front().schema()).value();
    auto d = InsertBuilder(uri).with_params(params).execute(
        rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(batches)), schema);
    EXPECT_TRUE(d) << d.error().to_string();
    return std::move(*d);
  }

  // Runs `change` on both datasets; both must succeed.
  void each(const std::function<Status(Dataset&)>& change) {
    // The change gets the dataset by reference and must leave the new version in it, or later
    // comparisons would look at the old one. A failed assertion leaves this method and skips the
    // dataset still to come, but the calling test goes on to its next step.
    for (Dataset* d : {&v2, &v1}) {
      auto done = change(*d);
      ASSERT_TRUE(done) << (d == &v1 ? "legacy: " : "2.0: ") << done.error().to_string();
    }
  }

  // The scan `set_up` describes gives equal batches on both; with `by_id`, the same rows in
  // any order and at any address (a merge-insert writes its rows in the order its scan of the
  // target gave them, and a version-1 scan without ordered output gives them as they are read).
  void expect_same(const std::string& what, const std::function<void(Scanner&)>& set_up, bool by_id = false) const {
    SCOPED_TRACE(what);
    // Each scanner gets its own copy of the dataset. In the names below, want is the 2.0 result
    // and got the legacy one.
    Scanner a(std::make_shared<const Dataset>(v2)), b(std::make_shared<const Dataset>(v1));
    set_up(a);
    set_up(b);
    auto want = run(a);
    auto got = run(b);
    ASSERT_TRUE(want) << want.error().to_string();
    ASSERT_TRUE(got) << got.error().to_string();
    // The scan must return an id column for this, and the ids should be distinct, since nothing
    // else settles the order of rows with the same id.
    if (by_id) {
      want = sorted_by_id(*want);
      got = sorted_by_id(*got);
    }
    EXPECT_EQ(difference(*got, *want), "");
  }

  static arrow::RecordBatch sorted_by_id(const arrow::RecordBatch& b) {
    auto order = arrow::compute::sort_to_indices(*b.column_by_name("id")).value();
    auto sorted = arrow::compute::take_record_batch(b, *order).value();
    std::vector<size_t> kept;
    // Sorting alone is not enough: a row rewritten at another place has another row id on each
    // side. The _rowid column is dropped for that reason, but _rowaddr is kept, so a scan compared
    // by id should not ask for addresses.
    for (size_t i = 0; i < sorted.schema()->num_fields(); ++i)
      if (sorted.schema()->field(i)->name() != "_rowid") kept.push_back(i);
    return sorted.project(kept).value();
  }

  // Compares two scans, all rows and then a filtered part. The filter joins a score range to a
  // null test, so it also picks rows such as 0 and 6, whose scores are far below 125.
  void expect_same_rows(const std::string& what, bool by_id = false) const {
    expect_same(what, [](Scanner& s) { s.with_row_id(); }, by_id);
    expect_same(
        what + ", filtered", [](Scanner& s) { s.with_row_id().filter("score > 125 OR text IS NULL"); }, by_id);
  }
};

// Looks at the version recorded for each data file, which is 0.2 here, while the manifest of the
// same dataset names its storage format "0.1".
bool all_files_are_version_1(const Dataset& d) {
  for (const auto& f : *d.manifest->fragments)
    for (const auto& file : f.files)
      if (file.file_major_version != 0 || file.file_minor_version != 2) return false;
  // Without this a dataset with no fragments would pass, as the loop would have found nothing to
  // object to.
  return !d.manifest->fragments->empty();
}

TEST(LegacyDatasets, ScansMatchTheSameRowsInFormat2) {
  Twins t({docs(0, 40), docs(40, 20)});
  // If the legacy dataset had been written in another format, the comparisons below could agree
  // without reading a version-1 file.
  ASSERT_TRUE(all_files_are_version_1(t.v1));
  EXPECT_EQ(t.v1.manifest->data_storage_format.version, "0.1");
  // 60 rows at 25 to a file make fragments of 25, 25 and 10. The input batches meet at row 40,
  // inside the second fragment.
  ASSERT_EQ(t.v1.manifest->fragments->size(), 3u);

  using SetUp = std::function<void(Scanner&)>;
  // Returns a step to be called on a scanner, holding its own copy of the names. A failed
  // projection leaves just that step, and the case carries on with the scanner as it is.
  auto project = [](std::vector<std::string> columns) {
    return [columns](Scanner& s) { ASSERT_TRUE(s.project(columns)); };
  };
  struct Case {
    std::string what;
    SetUp set_up;
  };
  const std::vector<Case> cases{
      {"every column and the row ids", [](Scanner& s) { s.with_row_id().with_row_address(); }},
      {"limit and offset across fragments and batches",
       [&](Scanner& s) {
         project({"id", "text"})(s);
         // Skips 23 rows and takes 7, rows 23 to 29: two from the end of the first fragment and
         // five from the start of the second.
         ASSERT_TRUE(s.limit(7, 23));
       }},
      {"statistics rule batches out", [&](Scanner& s) {
         project({"id", "meta"})(s);
         // In batches of 5, rows 0 to 19 stay below 50 and rows 30 to 34 reach 138 at most, so
         // whole batches hold no match. Rows 20 to 24 must be read for row 21 alone, with its 147.
         // The score is used by the filter but is not in the output.
         s.filter("score > 140");
       }},
      {"nulls in a string column", [&](Scanner& s) {
         project({"id", "text"})(s);
         s.filter("text IS NULL");
       }},
      {"a nested field", [](Scanner& s) { s.with_row_id().filter("meta.tag IS NOT NULL AND meta.rank = 1"); }},
      {"between, or and equality", [&](Scanner& s) {
         project({"id", "score"})(s);
         // Row 5 has the text "t5" without padding, so it joins rows 12 to 33. The text column is
         // read for the filter although it is not projected.
         s.filter("id BETWEEN 12 AND 33 OR text = 't5'");
       }},
      {"nothing passes", [](Scanner& s) { s.filter("score < 0"); }},
      {"every batch passes", [&](Scanner& s) {
         project({"id", "vec"})(s);
         s.filter("id >= 0");
       }},
      {"a filter and a limit", [&](Scanner& s) {
         project({"id"})(s);
         s.filter("text IS NULL");
         // The limit counts rows that passed the filter. Null texts are at 0, 6, 12, 18, 24 and so
         // on; skipping two and taking three gives 12, 18 and 24.
         ASSERT_TRUE(s.limit(3, 2));
       }},
      {"a filter on the row ids", [](Scanner& s) { s.with_row_id().filter("_rowid >= 25 AND _rowid < 30"); }},
      {"a batch size: no pushdown", [](Scanner& s) { s.batch_size(7).filter("score > 120"); }},
      {"statistics off", [](Scanner& s) { s.use_stats(false).filter("score > 120"); }},
      {"an ordering", [&](Scanner& s) {
         project({"id", "score"})(s);
         s.filter("id < 40");
         ASSERT_TRUE(s.order_by(std::vector<SortKey>{{"score", false, false}, {"id", true, false}}));
         ASSERT_TRUE(s.limit(5, std::nullopt));
       }},
      {"only row addresses", [&](Scanner& s) {
         s.with_row_address();
         project({"_rowaddr"})(s);
       }},
  };
  for (const auto& c : cases) t.expect_same(c.what, c.set_up);

  // The filtered scan is the statistics pushdown on the legacy dataset only.
  Scanner s(std::make_shared<const Dataset>(t.v1));
  s.filter("score > 140");
  auto plan = s.build_plan();
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_NE(sql::displayable(**plan).find("VimraPushdownScan"), std::string::npos) << sql::displayable(**plan);

  // Counts run the scan's own plan: the pushdown for a filter, a plain scan for a limit.
  for (auto [filter, limit, want] : {std::tuple{"", -1, 60}, std::tuple{"score > 140", -1, 23},
                                     std::tuple{"text IS NULL", -1, 10}, std::tuple{"", 7, 7}}) {
    for (const Dataset* d : {&t.v2, &t.v1}) {
      Scanner c(std::make_shared<const Dataset>(*d));
      // No data column is projected; the row id is what the counted scan still carries.
      ASSERT_TRUE(c.project({}));
      c.with_row_id();
      // An empty filter string and a limit of -1 in the table mean that the call is left out.
      if (*filter) c.filter(filter);
      if (limit >= 0) {
        // The offset of 50 leaves 10 of the 60 rows, and the limit cuts these to 7.
        ASSERT_TRUE(c.limit(limit, 50));
      }
      auto n = c.count_rows();
      ASSERT_TRUE(n) << n.error().to_string();
      // For "score > 140" the 23 are rows 21, 28 and 35, with 147, 146 and 145, and all 20 rows
      // from 40 on. The 10 null texts are the multiples of 6 below 60.
      EXPECT_EQ(*n, static_cast<uint64_t>(want)) << filter << (d == &t.v1 ? " (legacy)" : " (2.0)");
    }
  }
}

TEST(LegacyDatasets, TakesAndSearchesMatch) {
  Twins t({docs(0, 60)});
  // An address is the fragment's id in the upper 32 bits and the row's offset in the lower ones.
  // With 25 rows to a fragment the list below names rows 39, 3, 27, 21, 3 and 59; the last is
  // offset 9, the end of the 10-row third fragment, whose id is taken to follow the second's.
  const uint64_t second = t.v1.manifest->fragments->at(1).id;
  // Unsorted, with a repeat, across fragments and batches.
  const std::vector<uint64_t> addresses{second << 32 | 14, 3, second << 32 | 2, 21, 3, (second + 1) << 32 | 9};
  // The same numbers serve as row ids and as addresses, which works as long as a row's id in these
  // datasets is its address.
  for (bool by_id : {false, true}) {
    std::vector<arrow::RecordBatch> taken;
    for (const Dataset* d : {&t.v2, &t.v1}) {
      auto shared = std::make_shared<const Dataset>(*d);
      TakeRequest r;
      (by_id ? r.row_ids : r.row_addresses) = addresses;
      r.dataset = shared;
      auto plan = ProjectionSpec::schema(std::make_shared<const Schema>(d->manifest->schema)).into_plan(shared);
      ASSERT_TRUE(plan) << plan.error().to_string();
      r.projection = std::make_shared<const ProjectionPlan>(std::move(*plan));
      r.with_row_address = true;
      auto b = r.execute();
      ASSERT_TRUE(b) << b.error().to_string();
      taken.push_back(std::move(*b));
    }
    EXPECT_EQ(difference(taken[1], taken[0]), "");
    // Six rows for six requests: row 3 was asked for twice and must come twice.
    EXPECT_EQ(taken[1].num_rows(), 6);
  }

  // By Euclidean distance the five rows nearest to this key are 8 to 12, all of which the filter
  // drops, while among the rows the filter keeps the nearest are 13 to 17. Filtering before or
  // after the search therefore makes a real difference here.
  auto key = arrow::Float32Array::from_vector(std::vector<float>{10, 2, 1, -4});
  for (bool prefilter : {true, false}) {
    t.expect_same(prefilter ? "a prefiltered flat search" : "a flat search filtered afterwards", [&](Scanner& s) {
      s.prefilter(prefilter).filter("id > 12 AND text IS NOT NULL");
      ASSERT_TRUE(s.nearest("vec", key, 5));
      ASSERT_TRUE(s.project({"id", "score"}));
    });
  }
}

// The scan source of each family and what it reports applied: the filtered read applies a
// given range and the filter itself, and lists fragments only when it is given some; a plain
// version-1 scan leaves the filter to its caller. Deleted rows kept as nulls refuse a range.
// A batch size past 32 bits is cut to what a reader takes, on the legacy scan node as on the
// filtered read.
TEST(LegacyDatasets, ABatchSizePast32BitsReads) {
  Twins t({docs(0, 40), docs(40, 20)});
  ASSERT_TRUE(all_files_are_version_1(t.v1));
  // 2^32 is the smallest size that no longer fits 32 bits; a plain cast would turn it into 0.
  t.expect_same("a batch size of 2^32", [](Scanner& s) { s.batch_size(uint64_t{1} << 32); });
}

TEST(LegacyDatasets, ScanSourcesAndWhatTheyApply) {
  Twins t({docs(0, 40), docs(40, 20)});
  auto filter = sqlplan::FilterPlanner::make(docs_schema())->parse_expr("score > 125").value();
  const FilterPlan none;
  const FilterPlan refine = FilterPlan::refine_only(filter);
  struct Case {
    std::string what;
    // Points to one of the two plans above, which outlive the table. The check on refine_filter
    // below compares this address to tell which plan the case used.
    const FilterPlan* plan;
    std::optional<RowRange> range;
    bool deletions_null;
    bool some_fragments;
    // 2.0, then legacy: the source's top node, range applied, filter applied; or the refusal.
    std::string v2_node;
    bool v2_range, v2_filter;
    std::string v1_node;
    bool v1_range, v1_filter;
    // Empty when the 2.0 source is built. When set, the 2.0 columns of the case are not looked at,
    // and the legacy dataset must still give a source.
    std::string v2_refusal = "";
  };
  const Case cases[] = {
      {"a plain read", &none, std::nullopt, false, false, "FilteredReadExec", false, true, "VimraScanExec", false, false},
      {"a range", &none, RowRange{5, 15}, false, false, "FilteredReadExec", true, true, "VimraScanExec", true, false},
      {"a filter, listed fragments", &refine, std::nullopt, false, true, "FilteredReadExec", false, true,
       "VimraPushdownScanExec", false, true},
      {"deleted rows as nulls", &none, std::nullopt, true, false, "FilteredReadExec", false, true, "VimraScanExec", false,
       false},
      {"deleted rows as nulls and a range", &none, RowRange{0, 5}, true, false, "", false, false, "VimraScanExec", true,
       false, "with_deleted_rows is not supported when there is a scan range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Dataset* d : {&t.v2, &t.v1}) {
      const bool legacy = d == &t.v1;
      auto dataset = std::make_shared<const Dataset>(*d);
      Scanner s(dataset);
      // The score is included because the filter of the refine plan reads it.
      Projection projection = empty_projection(dataset).union_columns({"id", "score"}, MissingMode::Fail).value();
      projection.with_row_id = true;
      // Left null unless the case lists fragments; null reaches the read options as no list at
      // all, which the checks below tell apart from a list of one.
      table_format::FragmentList fragments;
      if (c.some_fragments) {
        fragments = std::make_shared<const std::vector<table_format::Fragment>>(
            std::vector<table_format::Fragment>{dataset->manifest->fragments->at(1)});
      }
      auto source = s.build_scan_source(*c.plan, projection, c.deletions_null, fragments, c.range, false);
      if (!legacy && !c.v2_refusal.empty()) {
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error().kind(), VimraError::Kind::InvalidInput);
        EXPECT_NE(source.error().to_string().find(c.v2_refusal), std::string::npos) << source.error().to_string();
        continue;
      }
      ASSERT_TRUE(source) << source.error().to_string();
      EXPECT_EQ(source->plan->name(), legacy ? c.v1_node : c.v2_node);
      EXPECT_EQ(source->range_applied, legacy ? c.v1_range : c.v2_range);
      EXPECT_EQ(source->filter_applied, legacy ? c.v1_filter : c.v2_filter);
      // The options below belong to FilteredReadExec, a node that legacy sources do not have, so
      // the legacy side stops before the cast.
      if (legacy) continue;
      const auto& o = static_cast<const FilteredReadExec&>(*source->plan).options();
      EXPECT_EQ(o.fragments != nullptr, c.some_fragments);
      EXPECT_EQ(o.fragments ? o.fragments->size() : 0u, c.some_fragments ? 1u : 0u);
      // The range is kept as one taken before the filter: it counts rows read, not rows that
      // passed.
      EXPECT_EQ(o.scan_range_before_filter, c.range);
      EXPECT_EQ(o.with_deleted_rows, c.deletions_null);
      EXPECT_EQ(o.refine_filter != nullptr, c.plan == &refine);
      EXPECT_NE(source->plan->debug_string().find(c.some_fragments ? "fragments: Some([Fragment {" : "fragments: None"),
                std::string::npos)
          << source->plan->debug_string();
    }
  }
}

TEST(LegacyDatasets, ChangesMatch) {
  Twins t({docs(0, 60)});
  // Removes ten rows: 3, 10, 17, 24, 31, 38, 45, 52 and 59 by the remainder, and 12 by its id.
  // Surviving rows keep their places, so the comparison after it can include row ids and order.
  t.each([](Dataset& d) { return delete_rows(d, "id % 7 = 3 OR id = 12"); });
  t.expect_same_rows("after a delete");

  t.each([](Dataset& d) -> Status {
    UpdateBuilder b(std::make_shared<const Dataset>(d));
    VIMRA_TRY(b.set_condition("id < 15 OR id > 55"));
    // The value is an SQL expression, which is why the string has quotes of its own inside the C++
    // literal.
    VIMRA_TRY(b.set("text", "'changed'"));
    VIMRA_TRY(b.set("score", "score + 1000"));
    VIMRA_ASSIGN_OR_RETURN(UpdateJob job, b.build());
    VIMRA_ASSIGN_OR_RETURN(auto result, job.execute());
    // The job hands back a new dataset and the builder was given a copy, so the result must be
    // stored in d for the next step to see it.
    d = *result.new_dataset;
    return {};
  });
  t.expect_same_rows("after an update");

  t.each([](Dataset& d) -> Status {
    VIMRA_ASSIGN_OR_RETURN(auto b, MergeInsertBuilder::try_new(std::make_shared<const Dataset>(d), {"id"}));
    b.when_matched(MatchedRowAction::update_all());
    VIMRA_ASSIGN_OR_RETURN(auto job, b.build_job());
    // The source holds ids 50 to 69. Of these, 52 and 59 were deleted above and 60 to 69 are new,
    // which leaves eight with a live row to match. Rows 56 to 58, set to 'changed' by the update,
    // take the source's values again.
    VIMRA_ASSIGN_OR_RETURN(auto merged, job.execute_with_retries(source_of({docs(50, 20)}), {}));
    d = std::move(merged.first);
    return {};
  });
  t.expect_same_rows("after a merge-insert", /*by_id=*/true);

  // The update's deletions leave version-1 batches with no row, whose new rows a column
  // addition refuses to place: a compaction materializes the deletions first.
  t.each([](Dataset& d) -> Status {
    CompactionOptions o;
    o.target_rows_per_fragment = 1;
    o.deletion_share_threshold = 0.0f;
    VIMRA_ASSIGN_OR_RETURN(auto metrics, compact_files(d, o));
    // A compaction that finds nothing to do still succeeds, so it is turned into an error here;
    // otherwise the column addition further down would meet the deletions this step is there to
    // remove.
    if (metrics.fragments_added == 0) return std::unexpected(VimraError::internal("no deletions materialized"));
    return {};
  });
  t.expect_same_rows("after materializing the deletions", /*by_id=*/true);
  t.each([](Dataset& d) { return add_columns(d, NewColumnSource{ExpressionList{{{"twice", "id * 2"}}}}, std::nullopt); });
  t.expect_same_rows("after adding a column", /*by_id=*/true);
  // The added column goes into a file of its own beside the existing one in every fragment, so the
  // existing data files are not rewritten. The check after this covers the new files as well.
  for (const auto& f : *t.v1.manifest->fragments) EXPECT_EQ(f.files.size(), 2u);
  EXPECT_TRUE(all_files_are_version_1(t.v1));

  t.each([](Dataset& d) -> Status {
    CompactionOptions o;
    // The target is far above the rows the dataset holds, so the fragments are all small enough to
    // be joined. This also has to bring together the two files of each fragment.
    o.target_rows_per_fragment = 1000;
    VIMRA_ASSIGN_OR_RETURN(auto metrics, compact_files(d, o));
    if (metrics.fragments_added == 0) return std::unexpected(VimraError::internal("nothing compacted"));
    return {};
  });
  t.expect_same_rows("after compaction", /*by_id=*/true);
  EXPECT_TRUE(all_files_are_version_1(t.v1));
}

// A filter a scalar index answers reads, on a legacy dataset, the rows the index selects by
// id and scans the fragments it does not cover beside them; the rows are the 2.0 dataset's.
TEST(LegacyDatasets, ScalarIndexedScansMatch) {
  Twins t({docs(0, 60)});
  // The deletion comes before the index is built, so the nine deleted rows must stay out of the
  // indexed answers too.
  t.each([](Dataset& d) { return delete_rows(d, "id % 7 = 3"); });
  t.each([](Dataset& d) {
    return create_index(d, {"score"}, index::IndexType::BTree, std::nullopt,
                        std::make_shared<ScalarIndexParams>(std::nullopt), false);
  });
  auto plan_of = [](const Dataset& d, const std::function<void(Scanner&)>& set_up) {
    Scanner s(std::make_shared<const Dataset>(d));
    set_up(s);
    auto plan = s.build_plan();
    // A planning error is returned as text: the search for a node name then fails and prints the
    // reason.
    return plan ? sql::displayable(**plan) : "error: " + plan.error().to_string();
  };
  using SetUp = std::function<void(Scanner&)>;
  const std::vector<std::pair<std::string, SetUp>> cases{
      {"an exact answer", [](Scanner& s) { ASSERT_TRUE(s.project({"id", "text"})); s.filter("score > 125"); }},
      {"the index and a rest on the rows",
       [](Scanner& s) { ASSERT_TRUE(s.project({"id"})); s.filter("score < 140 AND text IS NULL"); }},
      {"row ids and addresses", [](Scanner& s) { s.with_row_id().with_row_address().filter("score BETWEEN 30 AND 230"); }},
      {"a limit and an ordering", [](Scanner& s) {
         ASSERT_TRUE(s.project({"id", "score"}));
         s.filter("score >= 100");
         ASSERT_TRUE(s.order_by(std::vector<SortKey>{{"score", false, false}, {"id", true, false}}));
         ASSERT_TRUE(s.limit(4, 2));
       }},
  };
  // The first round runs with the index covering every fragment, the second after an append that
  // the index does not cover.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [what, set_up] : cases) {
      const std::string plan = plan_of(t.v1, set_up);
      EXPECT_NE(plan.find("MaterializeIndex"), std::string::npos) << what << "\n" << plan;
      // The fragment appended after the index is scanned and filtered beside it.
      EXPECT_EQ(plan.find("UnionExec") != std::string::npos, round == 1) << what << "\n" << plan;
      if (round == 0) {
        t.expect_same(what, set_up);
        // Skips just the comparison by id; the append after the inner loop still runs in this
        // round.
        continue;
      }
      // The two sides of the union come in no set order: the rows are compared by id.
      SCOPED_TRACE(what + ", after an append");
      std::vector<std::vector<int32_t>> ids;
      for (const Dataset* d : {&t.v2, &t.v1}) {
        Scanner s(std::make_shared<const Dataset>(*d));
        set_up(s);
        auto got = run(s);
        ASSERT_TRUE(got) << got.error().to_string();
        // Each case has to return the id column, by name or by projecting nothing, for this lookup
        // to work.
        const auto& column = arrow::as<arrow::Int32Array>(*got->column_by_name("id"));
        ids.emplace_back();
        for (int64_t i = 0; i < column.length(); ++i) ids.back().push_back(column.value(i));
        std::sort(ids.back().begin(), ids.back().end());
      }
      // Two empty results would be equal as well, so at least one row is required.
      EXPECT_FALSE(ids[0].empty());
      EXPECT_EQ(ids[1], ids[0]);
    }
    // Runs at the end of both rounds, so the steps after the loop see rows 60 to 74 twice, in two
    // fragments outside the score index. Their scores start at 300.
    t.each([](Dataset& d) -> Status {
      WriteParams params;
      params.mode = WriteMode::Append;
      params.max_rows_per_group = 10;
      VIMRA_ASSIGN_OR_RETURN(d, InsertBuilder(std::make_shared<const Dataset>(d))
                                    .with_params(params)
                                    .execute(rt::stream_from_vector<arrow::RecordBatch, VimraError>({docs(60, 15)}),
                                             d.manifest->schema));
      return {};
    });
  }

  // Changes find their rows through the index too.
  t.each([](Dataset& d) { return delete_rows(d, "score > 200 AND score < 260"); });
  t.expect_same_rows("after a delete through the index");
  for (const Dataset* d : {&t.v2, &t.v1}) {
    EXPECT_EQ(d->count_rows(std::string_view("score >= 100")).value(), t.v2.count_rows(std::string_view("score >= 100")).value());
  }

  // A full-text search takes the index answer as its prefilter.
  t.each([](Dataset& d) {
    return create_index(d, {"text"}, index::IndexType::Inverted, std::nullopt,
                        std::make_shared<index::InvertedIndexParams>(), false);
  });
  std::vector<std::vector<int32_t>> found;
  for (const Dataset* d : {&t.v2, &t.v1}) {
    Scanner s(std::make_shared<const Dataset>(*d));
    ASSERT_TRUE(s.project({"id"}));
    index::MatchQuery m;
    m.column = "text";
    m.terms = "t5 t10 t20 t25 t35 t40 t50 t55 t65 t70";
    ASSERT_TRUE(s.full_text_search(index::FullTextSearchQuery{index::FtsQuery{std::move(m)}, std::nullopt, std::nullopt}));
    // Leaves out the appended rows, t65 and t70 among them, as their scores are 300 or more.
    s.filter("score < 300").prefilter(true);
    auto got = run(s);
    ASSERT_TRUE(got) << got.error().to_string();
    const auto& column = arrow::as<arrow::Int32Array>(*got->column_by_name("id"));
    found.emplace_back();
    for (int64_t i = 0; i < column.length(); ++i) found.back().push_back(column.value(i));
    // The order in which the search returns its matches is not part of the comparison.
    std::sort(found.back().begin(), found.back().end());
  }
  // Of the ten terms, t10 was deleted by the remainder, t40 and t55 by the score range, and t65
  // and t70 are filtered out. Rows 5, 20, 25, 35 and 50 are left, exactly the five required.
  EXPECT_GE(found[0].size(), 5u);
  EXPECT_EQ(found[1], found[0]);

  Scanner deleted(std::make_shared<const Dataset>(t.v1));
  // The filter on score would be answered by the index, and that path cannot bring back deleted
  // rows. The request is refused while planning, before any read.
  deleted.with_row_id().include_deleted_rows(true).filter("score > 125");
  auto refused = deleted.build_plan();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(refused.error().to_string().find("Cannot include deleted rows in a scalar indexed scan"), std::string::npos)
      << refused.error().to_string();
}

// Dictionary columns keep their values in the manifest of a legacy dataset: a reopened
// dataset reads them back, an append with other values is refused.
TEST(LegacyDatasets, DictionaryValuesLiveInTheManifest) {
  objstore::testing::TempDir dir;
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false),
                    arrow::field("kind", arrow::dictionary(arrow::int8(), arrow::utf8()), true)});
  auto values = arrow::StringArray::from_strings({"pdf", "docx", "txt"});
  auto batch = [&](std::vector<int32_t> ids, std::vector<int8_t> keys, arrow::ArrayRef dict) {
    auto kinds = arrow::DictionaryArray::try_new(arrow::Int8Array::from_vector(keys), dict).value();
    return arrow::RecordBatch::try_new(schema, std::vector<arrow::ArrayRef>{arrow::Int32Array::from_vector(ids), kinds})
        .value();
  };
  const std::string uri = dir.path() + "/dict";
  WriteParams params;
  params.data_storage_version = VimraFileVersion::Legacy;
  Schema engine_schema = Schema::try_from_arrow(*schema).value();
  // The keys are positions in the values, so these rows read txt, pdf, pdf, docx.
  auto first = batch({0, 1, 2, 3}, {2, 0, 0, 1}, values);
  // What the write path does with the first batch of its input.
  engine_schema.fields[1].set_dictionary(*first.column(1));
  auto created = InsertBuilder(uri).with_params(params).execute(
      rt::stream_from_vector<arrow::RecordBatch, VimraError>({first}), engine_schema);
  ASSERT_TRUE(created) << created.error().to_string();

  params.mode = WriteMode::Append;
  // The same values in the same order, so keys 1 and 2 mean docx and txt, as in the first batch.
  auto second = batch({4, 5}, {1, 2}, values);
  auto appended = InsertBuilder(std::make_shared<const Dataset>(*created)).with_params(params).execute(
      rt::stream_from_vector<arrow::RecordBatch, VimraError>({second}), engine_schema);
  ASSERT_TRUE(appended) << appended.error().to_string();

  auto reopened = DatasetBuilder::from_uri(uri).load();
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  const Field* kind = reopened->manifest->schema.field("kind");
  ASSERT_NE(kind, nullptr);
  ASSERT_TRUE(kind->dictionary && kind->dictionary->values);
  EXPECT_TRUE(kind->dictionary->values->equals(*values));
  // A manifest the caller read without its dictionary values is completed from its file.
  table_format::Manifest bare = *reopened->manifest;
  // Clears the values but leaves the dictionary entry in place, so the field still counts as a
  // dictionary column that lacks its values.
  for (Field& f : bare.schema.fields) {
    if (f.dictionary) f.dictionary->values = nullptr;
  }
  auto held = DatasetBuilder::from_uri(uri);
  held.manifest = bare;
  auto from_held = std::move(held).load();
  ASSERT_TRUE(from_held) << from_held.error().to_string();
  const Field* held_kind = from_held->manifest->schema.field("kind");
  ASSERT_TRUE(held_kind && held_kind->dictionary && held_kind->dictionary->values);
  EXPECT_TRUE(held_kind->dictionary->values->equals(*values));
  auto rows = run(Scanner(std::make_shared<const Dataset>(*reopened)));
  ASSERT_TRUE(rows) << rows.error().to_string();
  // Both batches in the order they were written, six rows in all, keys decoded with the values
  // read from the manifest.
  auto want = arrow::compute::concat_batches(schema, {first, second});
  ASSERT_TRUE(want);
  EXPECT_TRUE(rows->equals(*want)) << rows->debug_string();

  // Key 0 means "md" here but "pdf" in the manifest. With a single list of values for the column,
  // storing this key would make the row read back as "pdf".
  auto other = batch({6}, {0}, arrow::StringArray::from_strings({"md", "pdf", "docx"}));
  auto refused = InsertBuilder(std::make_shared<const Dataset>(*reopened)).with_params(params).execute(
      rt::stream_from_vector<arrow::RecordBatch, VimraError>({other}), engine_schema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput) << refused.error().to_string();
  // Opened again from the directory to show that the refused append committed no new version.
  EXPECT_EQ(DatasetBuilder::from_uri(uri).load()->version(), reopened->version());
}

}  // namespace
}  // namespace vimra

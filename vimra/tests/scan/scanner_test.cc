#include "vimra/scan/scanner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "platform/arrow/list_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "platform/sql/exec/basic_ops.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/quote_field_path.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-sqlplan/strict_batch_size_exec.h"
#include "vimra/write/delete.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/write/insert.h"
#include "vimra/exec/scan.h"
#include "vimra/scan/filter_take.h"
#include "vimra/scan/limit_plan.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;

std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }

// ---- environment settings ----

TEST(ScanSettings, EffectiveBatchSizeFollowsVariableThenScannerThenBlockSize) {
  constexpr auto kScanner = BatchSizeOrder::SettingFirst;
  ScanSettings unset;
  EXPECT_EQ(effective_batch_size(unset, kScanner, std::nullopt, default_scan_batch_size(4096)).value(), 8192u);
  EXPECT_EQ(effective_batch_size(unset, kScanner, std::nullopt, default_scan_batch_size(65536)).value(), 16384u);
  EXPECT_EQ(effective_batch_size(unset, kScanner, 100, default_scan_batch_size(65536)).value(), 100u);
  ScanSettings set;
  set.default_batch_size = "+512";
  EXPECT_EQ(effective_batch_size(set, kScanner, 100, default_scan_batch_size(65536)).value(), 512u);
}

// The process's settings read VIMRA_DEFAULT_BATCH_SIZE again at every use: a change of the
// environment reaches a scanner made before it.
TEST(ScanSettings, TheProcessReadsTheBatchSizeVariableAtEveryUse) {
  const char* old = std::getenv("VIMRA_DEFAULT_BATCH_SIZE");
  const std::string saved = old != nullptr ? old : "";
  ::unsetenv("VIMRA_DEFAULT_BATCH_SIZE");
  const ScanSettings process = ScanSettings::from_process();
  EXPECT_EQ(process.batch_size().value(), std::nullopt);
  ::setenv("VIMRA_DEFAULT_BATCH_SIZE", "+512", 1);
  EXPECT_EQ(process.batch_size().value(), std::optional<uint64_t>(512));
  ::setenv("VIMRA_DEFAULT_BATCH_SIZE", "64", 1);
  EXPECT_EQ(effective_batch_size(process, BatchSizeOrder::SettingFirst, 100, 8192).value(), 64u);
  if (old != nullptr) {
    ::setenv("VIMRA_DEFAULT_BATCH_SIZE", saved.c_str(), 1);
  } else {
    ::unsetenv("VIMRA_DEFAULT_BATCH_SIZE");
  }
}

// A filtered read and the updater take their caller's size before the variable's.
TEST(ScanSettings, GivenFirstTakesTheCallersSizeThenVariableThenFallback) {
  constexpr auto kGiven = BatchSizeOrder::GivenFirst;
  ScanSettings set;
  set.default_batch_size = "+512";
  EXPECT_EQ(effective_batch_size(set, kGiven, 100, 8192).value(), 100u);
  EXPECT_EQ(effective_batch_size(set, kGiven, std::nullopt, 8192).value(), 512u);
  EXPECT_EQ(effective_batch_size(ScanSettings{}, kGiven, std::nullopt, 1024).value(), 1024u);
  ScanSettings bad;
  bad.default_batch_size = "many";
  EXPECT_EQ(effective_batch_size(bad, kGiven, 100, 8192).value(), 100u) << "a given size never reads the variable";
  EXPECT_FALSE(effective_batch_size(bad, kGiven, std::nullopt, 8192));
  EXPECT_FALSE(effective_batch_size(bad, BatchSizeOrder::SettingFirst, 100, 8192));
}

TEST(ScanSettings, ReaderBatchSizeSaturatesAtThirtyTwoBits) {
  EXPECT_EQ(batch_size_for_reader(8192), 8192u);
  EXPECT_EQ(batch_size_for_reader(4294967295ULL), 4294967295u);
  EXPECT_EQ(batch_size_for_reader(4294967296ULL), 4294967295u);  // not 0
  EXPECT_EQ(batch_size_for_reader(std::numeric_limits<uint64_t>::max()), 4294967295u);
}

TEST(ScannerSchemas, SharedSchemasAreBuiltOnce) {
  EXPECT_EQ(row_id_schema().get(), row_id_schema().get());
  ASSERT_EQ(row_id_schema()->num_fields(), 1u);
  EXPECT_EQ(row_id_schema()->fields()[0]->name(), "_rowid");
}

// ---- quoting ----

TEST(QuoteFieldPath, QuotesEveryPartAndDoublesBackticks) {
  struct Case {
    std::string path, sql;
  };
  for (const Case& c : std::vector<Case>{{"a", "`a`"},
                                         {"a.b", "`a`.`b`"},
                                         {"", "``"},
                                         {"a..b", "`a`.``.`b`"},
                                         {"we`ird", "`we``ird`"},
                                         {"x` OR 1=1 --", "`x`` OR 1=1 --`"}}) {
    EXPECT_EQ(sqlplan::quote_field_path(c.path), c.sql) << c.path;
  }
}

TEST(QuoteFieldPath, AColumnNameWithABacktickStaysOneColumn) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("x` OR 1=1 --", arrow::int32()), arrow::field("x", arrow::int32())});
  auto planner = sqlplan::FilterPlanner::make(schema);
  auto expr = planner->parse_expr(sqlplan::quote_field_path("x` OR 1=1 --"));
  ASSERT_TRUE(expr) << expr.error().to_string();
  auto columns = sqlplan::FilterPlanner::column_names_in_expr(**expr);
  EXPECT_EQ(columns, std::vector<std::string>{"x` OR 1=1 --"});
}

// ---- row range ----

TEST(ScanRowRange, LimitAndOffsetOverTheRowCount) {
  using Range = std::optional<RowRange>;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::optional<int64_t> limit, offset;
    Range range;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, std::nullopt},
                                         {10, 95, Range({95, 100})},
                                         {10, 200, Range({100, 100})},
                                         {0, std::nullopt, Range({0, 0})},
                                         {7, std::nullopt, Range({0, 7})},
                                         {std::nullopt, 30, Range({30, 100})},
                                         {kMax, 5, Range({5, 100})},  // offset + limit passes 2^63
                                         {kMax, kMax, Range({100, 100})}}) {
    EXPECT_EQ(scan_row_range(100, c.limit, c.offset), c.range)
        << (c.limit ? *c.limit : -1) << " " << (c.offset ? *c.offset : -1);
  }
  EXPECT_EQ(scan_row_range(std::numeric_limits<uint64_t>::max(), kMax, kMax),
            Range({uint64_t(kMax), uint64_t(kMax) * 2}));
  // Limit 10 and offset 5 over 12 rows, then over 3: the second range is empty.
  EXPECT_EQ(scan_row_range(12, 10, 5), Range({5, 12}));
  EXPECT_EQ(scan_row_range(3, 10, 5), Range({3, 3}));
}

// ---- the scanner over a dataset written by the insert path ----

class ScannerOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = InsertBuilder(dir.path()).execute(stream_of({rows(0, 20)}),
                                                 Schema::try_from_arrow(*rows_arrow_schema()).value());
    ASSERT_TRUE(d) << d.error().to_string();
    dataset = std::make_shared<const Dataset>(std::move(*d));
  }
  objstore::testing::TempDir dir;
  std::shared_ptr<const Dataset> dataset;
};

// A read of rows named by id takes the scanner's projection as it is: one of nothing is
// refused; a plain read of nothing still counts its rows by address.
TEST_F(ScannerOptions, AReadOfNamedRowsSelectingNothingIsRefused) {
  Scanner named(dataset);
  ASSERT_TRUE(named.project({}));
  named.filter("_rowid = 5");
  auto refused = named.build_plan();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
  EXPECT_NE(refused.error().to_string().find(
                "no columns were selected and with_row_id / with_row_address is false, there is nothing to scan"),
            std::string::npos)
      << refused.error().to_string();
  named.with_row_id();
  EXPECT_TRUE(named.build_plan());
  Scanner plain(dataset);
  ASSERT_TRUE(plain.project({}));
  plain.filter("id > 5");
  EXPECT_TRUE(plain.build_plan());
}

TEST_F(ScannerOptions, DefaultsOfANewScanner) {
  Scanner s(dataset);
  EXPECT_FALSE(s.row_id_enabled());
  EXPECT_FALSE(s.projection_plan().requested_outputs.has_value());
  EXPECT_EQ(s.projection_plan().physical_projection.field_ids.size(), 3u);
  EXPECT_TRUE(s.use_scalar_index_on());
  EXPECT_TRUE(s.use_stats_on());
  EXPECT_TRUE(s.ordered_on());
  EXPECT_FALSE(s.prefilter_on());
  EXPECT_GE(s.batch_readahead_value(), 1u);
  EXPECT_FALSE(s.limit_value());
}

TEST_F(ScannerOptions, LimitChecksLeaveTheScannerUnchanged) {
  Scanner s(dataset);
  ASSERT_TRUE(s.limit(5, 2));
  struct Case {
    std::optional<int64_t> limit, offset;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{-1, -1, "Limit must be non-negative"},
                                         {-1, 0, "Limit must be non-negative"},
                                         {1, -3, "Offset must be non-negative"}}) {
    auto r = s.limit(c.limit, c.offset);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
    EXPECT_EQ(text_of(r.error()), c.message);
    EXPECT_EQ(s.limit_value(), 5);
    EXPECT_EQ(s.offset_value(), 2);
  }
  ASSERT_TRUE(s.limit(0, std::nullopt));
  EXPECT_EQ(s.limit_value(), 0);
  EXPECT_FALSE(s.offset_value());
}

TEST_F(ScannerOptions, ProjectRefusesRowColumnsUntilTheirFlagIsSet) {
  Scanner s(dataset);
  const std::vector<std::string> both{"_rowaddr", "_rowid"};
  auto r = s.project(both);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "Cannot project _rowaddr without enabling with_row_address");
  s.with_row_id();
  r = s.project(both);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "Cannot project _rowaddr without enabling with_row_address");
  EXPECT_FALSE(s.projection_plan().requested_outputs.has_value());
  // One column alone is checked the same way.
  auto one = s.project_column("_rowaddr");
  ASSERT_FALSE(one);
  EXPECT_EQ(text_of(one.error()), "Cannot project _rowaddr without enabling with_row_address");
  s.with_row_address();
  ASSERT_TRUE(s.project_column("_rowaddr"));
  ASSERT_TRUE(s.project(both));
  // Row columns never enter the plan: they come from the flags, which survive.
  ASSERT_TRUE(s.projection_plan().requested_outputs.has_value());
  EXPECT_TRUE(s.projection_plan().requested_outputs->empty());
  EXPECT_TRUE(s.projection_plan().physical_projection.field_ids.empty());
  EXPECT_TRUE(s.projection_plan().physical_projection.with_row_id);
  EXPECT_TRUE(s.projection_plan().physical_projection.with_row_addr);
}

TEST_F(ScannerOptions, ProjectSelectsColumnsAndKeepsThePlanOnError) {
  Scanner s(dataset);
  ASSERT_TRUE(s.project({"text", "_distance", "id"}));
  const auto& outputs = *s.projection_plan().requested_outputs;
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].name, "text");
  EXPECT_EQ(outputs[1].name, "id");
  EXPECT_EQ(s.projection_plan().physical_projection.field_ids.size(), 2u);

  auto dup = s.project({"id", "id"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(text_of(dup.error()), "Duplicate column name: id");
  EXPECT_FALSE(s.project_with_transform({{"broken", "id +"}}));
  EXPECT_EQ(s.projection_plan().requested_outputs->size(), 2u);
  // A column the dataset lacks is left out of the read when it is set; the plan's output
  // step is where it fails.
  Scanner other = s;
  ASSERT_TRUE(other.project({"id", "nope"}));
  EXPECT_EQ(other.projection_plan().physical_projection.field_ids.size(), 1u);
  EXPECT_FALSE(other.projection_plan().output_arrow_schema());

  ASSERT_TRUE(s.project_with_transform({{"double_id", "id * 2"}, {"_distance", "id"}}));
  EXPECT_EQ(s.projection_plan().requested_outputs->at(0).name, "double_id");
}

// Only the exact names of the columns the scan makes are left out, however often they
// come; the rest keep their order, and names that merely resemble them stay.
TEST_F(ScannerOptions, ProjectWithTransformLeavesOutOnlyTheScanMadeColumns) {
  Scanner s(dataset);
  ASSERT_TRUE(s.project_with_transform({{"a", "id"},
                                        {"_rowid", "id"},
                                        {"b", "id + 1"},
                                        {"_score", "id"},
                                        {"c", "text"},
                                        {"_rowid", "id"},
                                        {"_distance", "_rowid"},
                                        {"_rowaddr", "id"},
                                        {"_ROWID", "id"},
                                        {"_rowid ", "id"},
                                        {"_rowi", "id"},
                                        {"rowid", "id"},
                                        {"_scores", "id"},
                                        {"d", "_rowid"}}));
  std::vector<std::string> names;
  for (const auto& o : *s.projection_plan().requested_outputs) names.push_back(o.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "_ROWID", "_rowid ", "_rowi", "rowid", "_scores", "d"}));
  // Nothing but special columns plans no outputs at all.
  ASSERT_TRUE(s.project_with_transform({{"_rowid", "id"}, {"_distance", "id"}}));
  EXPECT_TRUE(s.projection_plan().requested_outputs->empty());
  EXPECT_TRUE(s.projection_plan().physical_projection.field_ids.empty());
}

// A list of columns asked again meets the outputs kept for it with the scan's own columns
// anywhere among its pairs; a list that only starts or ends like a kept one, or differs in
// an expression, gets its own.
TEST_F(ScannerOptions, AKeptProjectionIsMetOnlyByTheSameColumns) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs first = {{"a", "id"}, {"b", "text"}};
  struct Case {
    Pairs asked;
    std::vector<std::string> names;
    size_t ids;
  };
  for (const Case& c : std::vector<Case>{
           {{{"_rowid", "id"}, {"a", "id"}, {"_distance", "id"}, {"b", "text"}, {"_score", "id"}}, {"a", "b"}, 2},
           {{{"a", "id"}}, {"a"}, 1},
           {{{"a", "id"}, {"b", "text"}, {"c", "file_path"}}, {"a", "b", "c"}, 3},
           {{{"a", "id"}, {"b", "id + 1"}}, {"a", "b"}, 1},
           {{{"b", "text"}, {"a", "id"}}, {"b", "a"}, 2},
           {{{"_rowid", "id"}}, {}, 0},
       }) {
    Scanner kept(dataset);
    ASSERT_TRUE(kept.project_with_transform(first));
    Scanner s(dataset);
    ASSERT_TRUE(s.project_with_transform(c.asked));
    std::vector<std::string> names;
    for (const auto& o : *s.projection_plan().requested_outputs) names.push_back(o.name);
    EXPECT_EQ(names, c.names) << c.asked.size();
    EXPECT_EQ(s.projection_plan().physical_projection.field_ids.size(), c.ids) << c.asked.size();
  }
  // Plain column names meet the entry their own earlier ask kept, in the same way.
  using Names = std::vector<std::string>;
  for (const Names& asked : {Names{"id", "text"}, Names{"id"}, Names{"text", "id"}, Names{"id", "text", "file_path"},
                             Names{"id", "_distance", "text"}}) {
    Scanner kept(dataset);
    ASSERT_TRUE(kept.project({"id", "text"}));
    Scanner s(dataset);
    ASSERT_TRUE(s.project(asked));
    Names names;
    for (const auto& o : *s.projection_plan().requested_outputs) names.push_back(o.name);
    Names want = asked;
    std::erase(want, "_distance");
    EXPECT_EQ(names, want);
    EXPECT_EQ(s.projection_plan().physical_projection.field_ids.size(), want.size());
  }
}

TEST_F(ScannerOptions, OrderByChecksColumns) {
  Scanner s(dataset);
  ASSERT_TRUE(s.order_by(std::vector<SortKey>{{"file_path", false, true}}));
  auto r = s.order_by(std::vector<SortKey>{{"id"}, {"missing"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "Column missing not found");
  ASSERT_TRUE(s.ordering());
  EXPECT_EQ(s.ordering()->at(0).column, "file_path");
  ASSERT_TRUE(s.order_by(std::vector<SortKey>{}));
  EXPECT_FALSE(s.ordering());
}

TEST_F(ScannerOptions, CheckOptionsRefusals) {
  Scanner s(dataset);
  s.include_deleted_rows(true);
  auto r = s.check_options();
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "include_deleted_rows is set but with_row_id is false");
  s.with_row_id();
  EXPECT_TRUE(s.check_options());
  s.batch_size(0);
  r = s.check_options();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
  ScanSettings env;
  env.default_batch_size = "64";
  s.with_settings(env);
  EXPECT_TRUE(s.check_options());
  EXPECT_EQ(s.effective_batch_size().value(), 64u);
}

TEST_F(ScannerOptions, FilterExpressionOverTheFilterSchema) {
  Scanner s(dataset);
  EXPECT_EQ(s.filter_expression().value(), std::nullopt);

  auto schema = s.filter_schema().value();
  std::vector<std::string> names;
  for (const auto& f : schema->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "file_path", "text", "_rowid", "_rowaddr", "_rowoffset"}));

  s.filter("file_path = 'C:\\docs\\file1.pdf' AND _rowoffset < 3");
  auto e = s.filter_expression();
  ASSERT_TRUE(e) << e.error().to_string();
  ASSERT_TRUE(e->has_value());

  s.filter("id + id");
  e = s.filter_expression();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), Kind::InvalidInput);
  EXPECT_NE(text_of(e.error()).find("does not return a boolean"), std::string::npos) << text_of(e.error());

  s.filter("_distance < 1.0");  // no vector query: no such column
  EXPECT_FALSE(s.filter_expression());

  // Row offsets are a column of the filter only where the filter names its rows; beside
  // another column the read has no such column to give.
  for (const char* text : {"_rowoffset > 5", "_rowoffset IN (1, 2) OR id > 5"}) {
    Scanner f(dataset);
    f.filter(text);
    auto plan = f.build_plan();
    ASSERT_FALSE(plan) << text;
    EXPECT_EQ(plan.error().kind(), Kind::InvalidInput) << text;
    EXPECT_EQ(text_of(plan.error()), "Column _rowoffset does not exist") << text;
  }

  s.filter_substrait({1, 2, 3});
  e = s.filter_expression();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), Kind::NotSupported);
  EXPECT_EQ(text_of(e.error()), "Substrait filter is not supported in this build");
}

// The scan's own filter columns are merged into the table's: a table column `_distance` of
// the search's type is one field under a vector query, one of another type the merge's error.
TEST(ScannerFilterSchema, ScanColumnsMergeWithTableColumnsOfTheSameName) {
  for (const bool same_type : {true, false}) {
    SCOPED_TRACE(same_type ? "a Float32 _distance" : "a Utf8 _distance");
    objstore::testing::TempDir dir;
    auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
        arrow::field("id", arrow::int32(), false),
        arrow::field("vec", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), 2), true),
        arrow::field("_distance", same_type ? arrow::float32() : arrow::utf8(), true)});
    auto vectors = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector({1, 2, 3, 4}), 2).value();
    auto column = same_type ? arrow::ArrayRef(arrow::Float32Array::from_vector({7, 8}))
                            : arrow::ArrayRef(arrow::StringArray::from_strings({"a", "b"}));
    auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector({1, 2}), vectors, column}).value();
    auto d = InsertBuilder(dir.path()).execute(stream_of({batch}), Schema::try_from_arrow(*schema).value());
    ASSERT_TRUE(d) << d.error().to_string();
    Scanner s(std::make_shared<const Dataset>(std::move(*d)));
    ASSERT_TRUE(s.nearest("vec", arrow::Float32Array::from_vector({1, 2}), 1));
    auto merged = s.filter_schema();
    if (!same_type) {
      ASSERT_FALSE(merged);
      EXPECT_NE(text_of(merged.error()).find("Attempt to merge incompatible fields"), std::string::npos)
          << text_of(merged.error());
      continue;
    }
    ASSERT_TRUE(merged) << merged.error().to_string();
    std::vector<std::string> names;
    for (const auto& f : (*merged)->fields()) names.push_back(f->name());
    EXPECT_EQ(names, (std::vector<std::string>{"id", "vec", "_distance", "_rowid", "_rowaddr", "_rowoffset"}));
  }
}

TEST_F(ScannerOptions, FiltersThatNameRowsBecomeTakes) {
  using TK = FilterTake::Kind;
  struct Case {
    std::string filter;
    std::optional<TK> kind;
    std::vector<uint64_t> values;
    bool remainder;
  };
  const std::vector<Case> cases{
      {"_rowid = 7", TK::RowIds, {7}, false},
      {"_rowid = 7 AND id > 3", TK::RowIds, {7}, true},
      {"id > 3 AND _rowaddr = 9", TK::RowAddresses, {9}, true},
      {"_rowoffset IN (4, 2, 9)", TK::RowOffsets, {4, 2, 9}, false},
      {"_rowaddr = 1 OR _rowaddr = 5", TK::RowAddresses, {1, 5}, false},
      {"_rowid NOT IN (1, 2)", std::nullopt, {}, false},
      {"_rowid = 1 AND _rowaddr = 2", std::nullopt, {}, false},
      {"_rowid IN (1, 2) OR _rowaddr = 3", std::nullopt, {}, false},
      {"_rowid > 7", std::nullopt, {}, false},
      {"id = 7", std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    Scanner s(dataset);
    s.filter(c.filter);
    auto e = s.filter_expression();
    ASSERT_TRUE(e) << c.filter << ": " << e.error().to_string();
    auto take = FilterTake::from_filter(***e);
    ASSERT_EQ(take.has_value(), c.kind.has_value()) << c.filter << " -> " << (**e)->to_string();
    if (!take) continue;
    EXPECT_EQ(take->kind, *c.kind) << c.filter;
    EXPECT_EQ(take->values, c.values) << c.filter;
    EXPECT_EQ(take->remainder.has_value(), c.remainder) << c.filter;
  }
  // Planning refuses such a literal against `_rowid`; a caller's own expression still may
  // hold one, and it stays a filter.
  auto negative = sql::eq(sql::col("_rowid"), sql::lit(sql::ScalarValue::int64(-1)));
  EXPECT_FALSE(FilterTake::from_filter(*negative));
  auto null_id = sql::eq(sql::col("_rowid"), sql::lit(sql::ScalarValue::uint64(std::nullopt)));
  EXPECT_FALSE(FilterTake::from_filter(*null_id));
}

TEST_F(ScannerOptions, OutputColumnsAppendRowColumnsOnce) {
  auto input = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int32(), false), arrow::field("file_path", arrow::utf8()),
                    arrow::field("text", arrow::utf8()), arrow::field("_rowid", arrow::uint64()),
                    arrow::field("_rowaddr", arrow::uint64())});
  auto names = [&](const Scanner& s) {
    std::vector<std::string> out;
    auto exprs = s.output_expressions(*input);
    EXPECT_TRUE(exprs) << exprs.error().to_string();
    if (exprs) {
      for (const auto& e : *exprs) out.push_back(e.name);
    }
    return out;
  };
  Scanner s(dataset);
  s.with_row_id();
  ASSERT_TRUE(s.project({"_rowid", "text"}));
  EXPECT_EQ(names(s), (std::vector<std::string>{"text", "_rowid"}));
  s.with_row_address();
  ASSERT_TRUE(s.project_with_transform({{"_rowaddr", "_rowaddr"}, {"p", "file_path"}}));
  EXPECT_EQ(names(s), (std::vector<std::string>{"p", "_rowid", "_rowaddr"}));

  // An appended column the plan below lacks is an error, not a silent omission.
  Scanner bare(dataset);
  bare.with_row_id();
  auto no_rowid = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("id", arrow::int32(), false),
                                                                       arrow::field("file_path", arrow::utf8()),
                                                                       arrow::field("text", arrow::utf8())});
  EXPECT_FALSE(bare.output_expressions(*no_rowid));
}

TEST_F(ScannerOptions, LimitNodeAndSortKeys) {
  auto schema = rows_arrow_schema();
  auto input = std::make_shared<sql::EmptyExec>(schema);
  struct Case {
    std::optional<int64_t> limit, offset;
    bool pushed_down;
    bool wanted;
    size_t skip;
    std::optional<size_t> fetch;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt, false, false, 0, std::nullopt},
                                         {0, std::nullopt, false, true, 0, 0},  // no rows, not "no limit"
                                         {1, std::nullopt, false, true, 0, 1},
                                         {std::nullopt, 5, false, true, 5, std::nullopt},
                                         {10, 95, false, true, 95, 10},
                                         {10, 95, true, false, 0, std::nullopt}}) {
    Scanner s(dataset);
    ASSERT_TRUE(s.limit(c.limit, c.offset));
    EXPECT_EQ(s.wants_limit_node(c.pushed_down), c.wanted);
    if (!c.wanted) continue;
    auto node = std::dynamic_pointer_cast<const sql::GlobalLimitExec>(s.limit_node(input));
    ASSERT_TRUE(node);
    EXPECT_EQ(node->skip(), c.skip);
    EXPECT_EQ(node->fetch(), c.fetch);
  }

  Scanner s(dataset);
  ASSERT_TRUE(s.order_by(std::vector<SortKey>{{"file_path", false, true}, {"id", true, false}}));
  auto keys = s.ordering_sort_keys(*schema);
  ASSERT_TRUE(keys) << keys.error().to_string();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].to_string(), "file_path@1 DESC");
  EXPECT_EQ((*keys)[1].to_string(), "id@0 ASC NULLS LAST");
}

// Three fragments written by the insert path (ids 0-9, 10-19, 20-29; ten rows per file
// path), rows 10 and 13 deleted; the same rows kept in memory as the reference.
class ScannerReads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = three_fragments_two_deleted(dir.path());
    ASSERT_TRUE(d) << d.error().to_string();
    ASSERT_EQ(d->manifest->fragments->size(), 3u);
    dataset = std::make_shared<const Dataset>(std::move(*d));
    for (int32_t r = 0; r < 30; ++r) {
      if (r != 10 && r != 13) live.push_back(r);
    }
  }

  // The ids of every row the scanner returns, in order, checking the output columns.
  std::vector<int32_t> ids_of(const Scanner& s, std::vector<std::string> columns = {"id", "file_path", "text"}) {
    std::vector<int32_t> ids;
    auto stream = s.into_stream();
    EXPECT_TRUE(stream) << stream.error().to_string();
    if (!stream) return ids;
    std::vector<std::string> names;
    const arrow::SchemaRef schema = (*stream)->schema();
    for (const auto& f : schema->fields()) names.push_back(f->name());
    EXPECT_EQ(names, columns);
    while (true) {
      auto next = (*stream)->next();
      EXPECT_TRUE(next) << next.error().to_string();
      if (!next || !next->has_value()) break;
      const auto& batch = **next;
      const auto& col = static_cast<const arrow::Int32Array&>(*batch.column(0));
      for (int64_t i = 0; i < batch.num_rows(); ++i) ids.push_back(col.value(i));
    }
    return ids;
  }

  objstore::testing::TempDir dir;
  std::shared_ptr<const Dataset> dataset;
  std::vector<int32_t> live;
};

TEST_F(ScannerReads, PerFileLookupReturnsTheFilesRows) {
  Scanner s(dataset);
  s.filter("file_path = 'C:\\docs\\file1.pdf'");
  EXPECT_EQ(ids_of(s), (std::vector<int32_t>{11, 12, 14, 15, 16, 17, 18, 19}));
  ASSERT_TRUE(s.limit(1, std::nullopt));
  EXPECT_EQ(ids_of(s), std::vector<int32_t>{11});

  // The read applies the filter itself and carries only the filter's and the narrow
  // columns; the limit sits right above it and the matching row takes the rest.
  auto plan = s.build_plan();
  ASSERT_TRUE(plan) << plan.error().to_string();
  std::vector<std::string> chain;
  for (sql::ExecutionPlanRef node = *plan; node; node = node->children().empty() ? nullptr : node->children()[0]) {
    chain.push_back(node->name());
  }
  EXPECT_EQ(chain, (std::vector<std::string>{"ProjectionExec", "TakeExec", "CoalesceBatchesExec", "GlobalLimitExec",
                                             "FilteredReadExec"}));
  const auto& read = static_cast<const FilteredReadExec&>(*(*plan)->children()[0]->children()[0]->children()[0]->children()[0]);
  std::vector<std::string> read_columns;
  const arrow::SchemaRef read_schema = read.options().projection.to_arrow_schema().value();
  for (const auto& f : read_schema->fields()) read_columns.push_back(f->name());
  EXPECT_EQ(read_columns, (std::vector<std::string>{"id", "file_path", "_rowid"}));
}

// contains_tokens on a column without an index: every token of the query, cut by the default
// full-text analyzer (lower-cased), among the row's tokens.
TEST_F(ScannerReads, ContainsTokensKeepsRowsHoldingEveryToken) {
  const struct {
    const char* filter;
    std::vector<int32_t> ids;
  } cases[] = {{"contains_tokens(text, 'Chunk 12')", {12}},
               {"contains_tokens(text, 'xxx')", {3, 17, 24}},
               {"contains_tokens(text, 'chunk nothing')", {}}};
  for (const auto& c : cases) {
    Scanner s(dataset);
    s.filter(c.filter);
    EXPECT_EQ(ids_of(s), c.ids) << c.filter;
  }
}

TEST_F(ScannerReads, RequestsMatchALoopOverTheReference) {
  using Ids = std::vector<int32_t>;
  auto where = [&](auto pred) {
    Ids out;
    for (int32_t r : live) {
      if (pred(r)) out.push_back(r);
    }
    return out;
  };
  struct Case {
    std::string name;
    std::optional<std::string> filter;
    std::optional<int64_t> limit, offset;
    Ids expected;
  };
  const std::vector<Case> cases{
      {"everything", std::nullopt, std::nullopt, std::nullopt, live},
      {"filter", "id % 3 = 0", std::nullopt, std::nullopt, where([](int32_t r) { return r % 3 == 0; })},
      {"limit and offset", std::nullopt, 4, 7, Ids(live.begin() + 7, live.begin() + 11)},
      {"offset past the end", std::nullopt, 4, 200, {}},
      {"limit past the end", std::nullopt, 100, 25, Ids(live.begin() + 25, live.end())},
      {"limit 0 without filter", std::nullopt, 0, std::nullopt, {}},
      {"limit 0 with filter", "id > 5", 0, std::nullopt, {}},
      {"limit 0 with filter and offset", "id > 5", 0, 3, {}},
      {"filter limit offset", "id >= 9", 3, 1, Ids{11, 12, 14}},
      {"offset only with filter", "id < 12", std::nullopt, 9, Ids{9, 11}},
      {"huge limit and offset", std::nullopt, std::numeric_limits<int64_t>::max(), 27, Ids{29}},
      {"filter on row id", "_rowid = 5", std::nullopt, std::nullopt, Ids{5}},
  };
  for (const Case& c : cases) {
    Scanner s(dataset);
    if (c.filter) s.filter(*c.filter);
    ASSERT_TRUE(s.limit(c.limit, c.offset));
    EXPECT_EQ(ids_of(s), c.expected) << c.name;
  }
}

// Filters that name rows read only those rows, through the read's index input; the rest of
// the filter, the limit and the offset still apply, and rows come in scan order.
TEST_F(ScannerReads, FiltersNamingRowsReadOnlyThoseRows) {
  using Ids = std::vector<int32_t>;
  auto addr = [&](size_t fragment, uint64_t offset) {
    return std::to_string(dataset->manifest->fragments->at(fragment).id << 32 | offset);
  };
  struct Case {
    std::string filter;
    std::optional<int64_t> limit, offset;
    Ids expected;
  };
  const std::vector<Case> cases{
      // (1, 0) is deleted; fragment 7 does not exist.
      {"_rowaddr IN (" + addr(1, 1) + ", " + addr(0, 2) + ", " + addr(1, 0) + ", " + addr(2, 9) + ", " +
           std::to_string(uint64_t{7} << 32) + ")",
       std::nullopt, std::nullopt, Ids{2, 11, 29}},
      // Offsets count live rows only; one past the end names no row.
      {"_rowoffset IN (27, 0, 10, 500)", std::nullopt, std::nullopt, Ids{live[0], live[10], live[27]}},
      {"_rowoffset = 10 AND id > 100", std::nullopt, std::nullopt, Ids{}},
      {"_rowid IN (" + addr(1, 4) + ", " + addr(1, 3) + ", " + addr(1, 5) + ") AND id % 2 = 0", std::nullopt,
       std::nullopt, Ids{14}},
      {"_rowid = 3 OR _rowid = 1 OR _rowid = 2 OR _rowid = 0", 2, 1, Ids{1, 2}},
  };
  for (const Case& c : cases) {
    Scanner s(dataset);
    s.filter(c.filter);
    s.batch_size(4).fragment_readahead(2);
    ASSERT_TRUE(s.limit(c.limit, c.offset));
    EXPECT_EQ(ids_of(s), c.expected) << c.filter;
    auto plan = s.build_plan();
    ASSERT_TRUE(plan) << c.filter;
    sql::ExecutionPlanRef node = *plan;
    while (node->name() != "FilteredReadExec") node = node->children().at(0);
    const auto& read = static_cast<const FilteredReadExec&>(*node);
    EXPECT_NE(read.index_input(), nullptr) << c.filter;
    // The read of named rows has the full read's own settings, not the scanner's.
    EXPECT_EQ(read.options().batch_size, std::nullopt) << c.filter;
    EXPECT_EQ(read.options().fragment_readahead, std::nullopt) << c.filter;
  }

  // The scanner's fragment list chooses what to scan: rows named by address are read
  // wherever they are.
  Scanner listed(dataset);
  listed.with_fragments({dataset->manifest->fragments->at(2)});
  listed.filter("_rowaddr IN (" + addr(0, 1) + ", " + addr(2, 0) + ")");
  EXPECT_EQ(ids_of(listed), (Ids{1, 20}));
  Scanner listed_ids(dataset);
  listed_ids.with_fragments({dataset->manifest->fragments->at(0)});
  listed_ids.filter("_rowid = " + addr(2, 0) + " AND id > 3");
  EXPECT_EQ(ids_of(listed_ids), Ids{20});

  // A range over offsets is not a take: the read has no offsets to filter on.
  Scanner range(dataset);
  range.filter("_rowoffset < 3");
  auto refused = range.build_plan();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
}

// With stable row ids a row's id is not its address: an address or offset take still reads
// the row stored there.
TEST(ScannerStableRowIds, AddressAndOffsetTakesReadTheRowStoredThere) {
  objstore::testing::TempDir dir;
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  WriteParams params;
  params.enable_move_stable_row_ids = true;
  auto d = InsertBuilder(dir.path()).with_params(params).execute(stream_of({rows(0, 10)}), schema);
  ASSERT_TRUE(d) << d.error().to_string();
  params.mode = WriteMode::Append;
  d = InsertBuilder(std::make_shared<const Dataset>(*d)).with_params(params).execute(stream_of({rows(10, 10)}), schema);
  ASSERT_TRUE(d) << d.error().to_string();
  ASSERT_NE(d->manifest->reader_feature_flags & table_format::kFeatureStableRowIds, 0u);
  auto dataset = std::make_shared<const Dataset>(std::move(*d));
  const uint64_t second = dataset->manifest->fragments->at(1).id;

  for (const std::string& filter : {"_rowaddr = " + std::to_string(second << 32 | 2), std::string("_rowid = 12"),
                                   std::string("_rowoffset = 12")}) {
    Scanner s(dataset);
    s.filter(filter);
    auto stream = s.into_stream();
    ASSERT_TRUE(stream) << stream.error().to_string();
    std::vector<int32_t> ids;
    while (true) {
      auto next = (*stream)->next();
      ASSERT_TRUE(next) << next.error().to_string();
      if (!next->has_value()) break;
      const auto& col = static_cast<const arrow::Int32Array&>(*(*next)->column(0));
      for (int64_t i = 0; i < col.length(); ++i) ids.push_back(col.value(i));
    }
    EXPECT_EQ(ids, std::vector<int32_t>{12}) << filter;
  }
}

TEST_F(ScannerReads, OrderingFragmentsRowIdsAndStrictBatches) {
  Scanner desc(dataset);
  ASSERT_TRUE(desc.order_by(std::vector<SortKey>{{"id", false, false}}));
  ASSERT_TRUE(desc.limit(3, std::nullopt));
  EXPECT_EQ(ids_of(desc), (std::vector<int32_t>{29, 28, 27}));

  // Counting: a read of no column still yields every live row.
  Scanner none(dataset);
  ASSERT_TRUE(none.project({}));
  auto counted = none.into_stream();
  ASSERT_TRUE(counted) << counted.error().to_string();
  int64_t rows = 0;
  while (true) {
    auto next = (*counted)->next();
    ASSERT_TRUE(next);
    if (!next->has_value()) break;
    EXPECT_EQ((*next)->num_columns(), 0u);
    rows += (*next)->num_rows();
  }
  EXPECT_EQ(rows, 28);

  Scanner constant(dataset);
  ASSERT_TRUE(constant.project_with_transform({{"one", "1"}}));
  auto no_column = constant.build_plan();
  ASSERT_FALSE(no_column);
  EXPECT_EQ(no_column.error().kind(), Kind::NotSupported);

  Scanner last(dataset);
  last.with_fragments({dataset->manifest->fragments->at(2)});
  last.filter("id % 2 = 1");
  EXPECT_EQ(ids_of(last), (std::vector<int32_t>{21, 23, 25, 27, 29}));
  // The row range of a limit counts the listed fragments' rows, not the whole version's:
  // otherwise it would reach past the rows the read has.
  Scanner last_page(dataset);
  last_page.with_fragments({dataset->manifest->fragments->at(2)});
  ASSERT_TRUE(last_page.limit(5, 8));
  EXPECT_EQ(ids_of(last_page), (std::vector<int32_t>{28, 29}));
  ASSERT_TRUE(last_page.limit(5, 12));
  EXPECT_EQ(ids_of(last_page), std::vector<int32_t>{});

  Scanner with_ids(dataset);
  with_ids.with_row_id();
  ASSERT_TRUE(with_ids.project({"id"}));
  with_ids.filter("id = 22");
  EXPECT_EQ(ids_of(with_ids, {"id", "_rowid"}), std::vector<int32_t>{22});

  Scanner strict(dataset);
  strict.batch_size(4).strict_batch_size(true);
  auto stream = strict.into_stream();
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::vector<int64_t> sizes;
  while (true) {
    auto next = (*stream)->next();
    ASSERT_TRUE(next);
    if (!next->has_value()) break;
    sizes.push_back((*next)->num_rows());
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{4, 4, 4, 4, 4, 4, 4}));  // 28 live rows

  // A batch size past 32 bits reads as the largest the file readers take, not as 0.
  Scanner huge(dataset);
  huge.batch_size(uint64_t{1} << 32);
  EXPECT_EQ(ids_of(huge), live);

  Scanner refused(dataset);
  refused.include_deleted_rows(true);
  auto r = refused.into_stream();
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "include_deleted_rows is set but with_row_id is false");
}

// Whole-fragment scans take the scanner's batch-size rule, readaheads and I/O budget; the
// range counts live rows across the listed fragments.
TEST_F(ScannerReads, ScanExecFollowsTheScannersSettings) {
  auto listed = std::make_shared<const std::vector<table_format::Fragment>>(
      std::vector<table_format::Fragment>{dataset->manifest->fragments->at(1), dataset->manifest->fragments->at(2)});
  auto id_only = std::make_shared<const Schema>(dataset->manifest->schema.project({"id"}).value());
  Scanner s(dataset);
  s.with_settings(ScanSettings{}).batch_size(3).batch_readahead(5);  // none of the variables set
  auto node = s.build_scan_exec(true, true, false, id_only, listed, RowRange{5, 10}, true);
  ASSERT_TRUE(node) << node.error().to_string();
  const VimraScanConfig& config = (*node)->config();
  EXPECT_EQ(config.batch_size, 3u);
  EXPECT_EQ(config.batch_readahead, 5u);
  EXPECT_FALSE(config.fragment_readahead);
  EXPECT_EQ(config.io_buffer_size, uint64_t{2} << 30);
  EXPECT_TRUE(config.with_row_id && config.with_row_address && config.ordered_output);
  EXPECT_FALSE(config.with_make_deletions_null);
  std::vector<std::string> names;
  for (const auto& f : (*node)->schema()->fields()) names.push_back(f->name());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "_rowid", "_rowaddr"}));
  auto batches = sql::collect(*(*node)->execute(0, sql::SessionContext().task_ctx()).value());
  ASSERT_TRUE(batches) << batches.error().to_string();
  std::vector<int32_t> ids;
  for (const auto& b : *batches) {
    EXPECT_LE(b.num_rows(), 3);
    const auto& col = static_cast<const arrow::Int32Array&>(*b.column(0));
    for (int64_t i = 0; i < b.num_rows(); ++i) ids.push_back(col.value(i));
  }
  // Live rows 5..9 of fragments 1 (11, 12, 14..19) and 2 (20..29).
  EXPECT_EQ(ids, (std::vector<int32_t>{17, 18, 19, 20, 21}));

  // The variable wins over the scanner's batch size; the scanner's budget and readahead
  // pass as they are; a malformed budget variable is refused even then.
  ScanSettings env;
  env.default_batch_size = "64";
  s.with_settings(env).io_buffer_size(1234).fragment_readahead(0);
  node = s.build_scan_exec(false, false, true, id_only, listed, std::nullopt, false);
  ASSERT_TRUE(node) << node.error().to_string();
  EXPECT_EQ((*node)->config().batch_size, 64u);
  EXPECT_EQ((*node)->config().io_buffer_size, 1234u);
  EXPECT_EQ((*node)->config().fragment_readahead, std::optional<size_t>(0));
  EXPECT_TRUE((*node)->config().with_make_deletions_null);
  env.default_io_buffer_size = "lots";
  s.with_settings(env);
  auto refused = s.build_scan_exec(false, false, false, id_only, listed, std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
}

// The source each request plans, and the order of the request's own refusals.
TEST_F(ScannerReads, SourcesOfPlainAndFilteredScans) {
  auto read_of = [](const sql::ExecutionPlanRef& plan) -> const FilteredReadExec* {
    for (sql::ExecutionPlanRef node = plan; node; node = node->children().empty() ? nullptr : node->children()[0]) {
      if (node->name() == "FilteredReadExec") return static_cast<const FilteredReadExec*>(node.get());
    }
    return nullptr;
  };
  // The nodes from the top, without the output projection (dropped when it changes nothing).
  auto chain_of = [](sql::ExecutionPlanRef node) {
    std::vector<std::string> chain;
    for (; node; node = node->children().empty() ? nullptr : node->children()[0]) {
      if (node->name() != "ProjectionExec") chain.push_back(node->name());
    }
    return chain;
  };

  // The application's lookup by path: one read applying the whole filter, then the output.
  Scanner by_path(dataset);
  by_path.with_row_id().batch_size(1024);
  ASSERT_TRUE(by_path.project({"id"}));
  by_path.filter("file_path = 'C:\\docs\\file1.pdf'");
  auto plan = by_path.build_plan();
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(chain_of(*plan), std::vector<std::string>{"FilteredReadExec"});
  const FilteredReadOptions& o = read_of(*plan)->options();
  ASSERT_NE(o.refine_filter, nullptr);
  EXPECT_EQ(o.refine_filter->to_string(), o.full_filter->to_string());
  EXPECT_EQ(o.batch_size, std::optional<uint32_t>(1024));
  EXPECT_FALSE(o.scan_range_before_filter || o.scan_range_after_filter || o.with_deleted_rows);
  EXPECT_TRUE(o.projection.with_row_id);
  EXPECT_EQ(o.threading_mode, FilteredReadThreadingMode::one_partition_multiple_threads(get_num_compute_intensive_cpus()));
  EXPECT_EQ(read_of(*plan)->index_input(), nullptr);
  // No fragment list of the scanner's own: the read lists none and reads the version's.
  EXPECT_EQ(o.fragments, nullptr);
  Scanner listed(dataset);
  listed.with_fragments({dataset->manifest->fragments->at(1)});
  plan = listed.build_plan();
  ASSERT_TRUE(plan) << plan.error().to_string();
  ASSERT_NE(read_of(*plan)->options().fragments, nullptr);
  EXPECT_EQ(read_of(*plan)->options().fragments->size(), 1u);

  // An unfiltered limit is a range the read applies: no limit node above it.
  Scanner page(dataset);
  ASSERT_TRUE(page.limit(10, 5));
  plan = page.build_plan();
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(chain_of(*plan), std::vector<std::string>{"FilteredReadExec"});
  EXPECT_EQ(read_of(*plan)->options().scan_range_before_filter, std::optional<RowRange>(RowRange{5, 15}));

  // Deleted rows kept as null rows cannot be counted into a range.
  Scanner deleted_page(dataset);
  deleted_page.with_row_id().include_deleted_rows(true);
  ASSERT_TRUE(deleted_page.limit(3, std::nullopt));
  auto refused = deleted_page.build_plan();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(text_of(refused.error()), "with_deleted_rows is not supported when there is a scan range");

  // The deleted-rows check runs before the filter is looked at.
  Scanner early(dataset);
  early.include_deleted_rows(true).filter("no_such_column = 1");
  refused = early.build_plan();
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "include_deleted_rows is set but with_row_id is false");

  // Outputs naming no column, over a projection of none, are listed in the refusal.
  Scanner constant(dataset);
  ASSERT_TRUE(constant.project_with_transform({{"one", "1"}}));
  refused = constant.build_plan();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::NotSupported);
  EXPECT_NE(text_of(refused.error()).find("Scans must request at least one column.  Received only dynamic expressions: "),
            std::string::npos);
  EXPECT_NE(text_of(refused.error()).find("one"), std::string::npos) << text_of(refused.error());

  // Outputs naming only columns the table lacks get the error of resolving them.
  Scanner absent(dataset);
  ASSERT_TRUE(absent.project_with_transform({{"x", "nosuch + 1"}}));
  refused = absent.build_plan();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().kind(), Kind::NotSupported) << text_of(refused.error());
  EXPECT_NE(text_of(refused.error()).find("nosuch"), std::string::npos) << text_of(refused.error());
  EXPECT_EQ(text_of(refused.error()).find("Scans must request at least one column"), std::string::npos);

  // The batch-size variable wins over the scanner's own size for strict batches too.
  Scanner strict(dataset);
  ScanSettings env;
  env.default_batch_size = "5";
  strict.with_settings(env).batch_size(4).strict_batch_size(true);
  plan = strict.build_plan();
  ASSERT_TRUE(plan) << plan.error().to_string();
  auto rechunk = std::dynamic_pointer_cast<const sqlplan::StrictBatchSizeExec>(*plan);
  ASSERT_TRUE(rechunk) << (*plan)->name();
  EXPECT_EQ(rechunk->batch_size(), 5u);
  // The read gets the scanner's own size, or none: without one it takes the variable's
  // itself, else the store's default.
  ASSERT_NE(read_of(*plan), nullptr);
  EXPECT_EQ(read_of(*plan)->options().batch_size, std::optional<uint32_t>(4));
  Scanner unsized(dataset);
  unsized.with_settings(env);
  plan = unsized.build_plan();
  ASSERT_TRUE(plan) << plan.error().to_string();
  ASSERT_NE(read_of(*plan), nullptr);
  EXPECT_EQ(read_of(*plan)->options().batch_size, std::nullopt);
}

TEST_F(ScannerReads, CountRowsRunsTheReadsOwnPlan) {
  auto counting = [&] {
    Scanner s(dataset);
    EXPECT_TRUE(s.project({}));
    s.with_row_id();
    return s;
  };
  EXPECT_EQ(counting().count_rows().value(), 28u);
  Scanner filtered = counting();
  filtered.filter("file_path = 'C:\\docs\\file1.pdf'");
  EXPECT_EQ(filtered.count_rows().value(), 8u);
  filtered.filter("id > 1000");
  EXPECT_EQ(filtered.count_rows().value(), 0u);
  Scanner limited = counting();
  ASSERT_TRUE(limited.limit(5, 25));
  EXPECT_EQ(limited.count_rows().value(), 3u);
  Scanner one_fragment = counting();
  one_fragment.with_fragments({dataset->manifest->fragments->at(1)});
  EXPECT_EQ(one_fragment.count_rows().value(), 8u);

  Scanner by_address(dataset);
  ASSERT_TRUE(by_address.project({}));
  by_address.with_row_address();
  EXPECT_EQ(by_address.count_rows().value(), 28u);

  Scanner no_flag(dataset);
  ASSERT_TRUE(no_flag.project({}));
  auto r = no_flag.count_rows();
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "count_rows called but with_row_id is false");
  Scanner all_columns(dataset);
  all_columns.with_row_id();
  r = all_columns.count_rows();
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()),
            "count_rows should not be called on a plan selecting columns. selected columns: [id, file_path, text, "
            "_rowid]");
}


// ---- damaged data files ----

// The pages of a fragment's data file overwritten with 0xff, one window of bytes at a time,
// and the file scanned: a damage the readers' checks find is CorruptFile naming the file,
// carried whole inside the plan's SQL error, also when it is met only while a batch is
// decoded (where a decode failure of any other kind is Internal).
TEST(ScannerDamagedFiles, DamageFoundWhileDecodingIsCorruptFileNamingTheFile) {
  RowsTable t = RowsTable::local();
  WriteParams params;
  params.data_storage_version = VimraFileVersion::V2_1;
  std::vector<Fragment> fragments = t.write({rows(0, 3000)}, params);
  t.table.commit(op::Overwrite{fragments, t.schema, std::nullopt});
  const std::string file_name = fragments[0].files[0].path.str();
  const std::filesystem::path path = std::filesystem::path(t.dir->path()) / "data" / file_name;
  std::string good;
  {
    std::ifstream in(path, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t corrupt = 0;
  size_t corrupt_while_decoding = 0;
  for (size_t at = 0; at + 64 < good.size(); at += 97) {
    std::string bad = good;
    std::fill(bad.begin() + static_cast<std::ptrdiff_t>(at), bad.begin() + static_cast<std::ptrdiff_t>(at + 64), '\xff');
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
    Scanner s(std::make_shared<const Dataset>(t.open()));
    auto stream = s.into_stream();
    ASSERT_TRUE(stream) << stream.error();
    for (;;) {
      auto next = (*stream)->next();
      if (next && next->has_value()) continue;
      if (!next) {
        const VimraError* e = next.error().external_as<VimraError>();
        ASSERT_NE(e, nullptr) << next.error().to_string();
        if (e->kind() == Kind::CorruptFile) {
          ++corrupt;
          EXPECT_NE(e->message().find(file_name), std::string::npos) << at << ": " << *e;
          if (e->to_string().find("Error decoding batch: ") != std::string::npos) ++corrupt_while_decoding;
        }
      }
      break;
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
  EXPECT_GT(corrupt, corrupt_while_decoding);
  EXPECT_GT(corrupt_while_decoding, 0u);
}

}  // namespace
}  // namespace vimra

#include "vimra/index_access/filter_plan.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/arrow/list_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/common/scalar_loaders.h"
#include "vimra-sqlplan/execute.h"
#include "vimra/write/delete.h"
#include "vimra/write/insert.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra-table/tests/wrapped_store.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

std::string text_of(const VimraError& e) { return e.source() ? e.source()->to_string() : e.message(); }
using Kind = VimraError::Kind;

// Index queries come from the index kinds; this stand-in answers "column = value" and says
// whether its rows need a second look, which is all the tree itself reads of a query.
class EqualsQuery final : public index::AnyQuery {
 public:
  EqualsQuery(int64_t value, bool recheck) : value_(value), recheck_(recheck) {}
  std::string debug_string() const override { return fmt::format("EqualsQuery({})", value_); }
  bool dyn_eq(const index::AnyQuery& other) const override {
    const auto* o = dynamic_cast<const EqualsQuery*>(&other);
    return o != nullptr && o->value_ == value_ && o->recheck_ == recheck_;
  }
  sql::ExprRef to_expr(const std::string& column) const override {
    return sql::eq(sql::col(column), sql::lit(sql::ScalarValue::int64(value_)));
  }
  bool needs_recheck() const override { return recheck_; }
  std::string format(const std::string& column) const override { return fmt::format("{} = {}", column, value_); }

 private:
  int64_t value_;
  bool recheck_;
};

ScalarIndexExpr leaf(std::string column, int64_t value, bool recheck = false) {
  return ScalarIndexExpr::query({column, column + "_idx", std::make_shared<EqualsQuery>(value, recheck)});
}

TEST(ScalarIndexExpr, TextRecheckAndExpressionOfATree) {
  const ScalarIndexExpr tree = ScalarIndexExpr::and_(leaf("x", 5), ScalarIndexExpr::not_(leaf("y", 7)));
  EXPECT_EQ(tree.to_string(), "AND([x = 5]@x_idx,NOT([y = 7]@y_idx))");
  EXPECT_EQ(tree.left().search().debug_string(),
            "ScalarIndexSearch { column: \"x\", index_name: \"x_idx\", query: EqualsQuery(5) }");
  EXPECT_FALSE(tree.needs_recheck());
  EXPECT_EQ(tree.to_expr()->to_string(), sql::and_(sql::eq(sql::col("x"), sql::lit(sql::ScalarValue::int64(5))),
                                                   sql::not_(sql::eq(sql::col("y"), sql::lit(sql::ScalarValue::int64(7)))))
                                             ->to_string());

  // One leaf that only narrows the rows anywhere in the tree makes the whole tree need it.
  const ScalarIndexExpr either = ScalarIndexExpr::or_(leaf("x", 1), ScalarIndexExpr::not_(leaf("y", 2, true)));
  EXPECT_EQ(either.to_string(), "OR([x = 1]@x_idx,NOT([y = 2]@y_idx))");
  EXPECT_TRUE(either.needs_recheck());

  // Copies are deep: the copy outlives the original.
  std::optional<ScalarIndexExpr> original = either;
  const ScalarIndexExpr copy = *original;
  original.reset();
  EXPECT_EQ(copy.to_string(), "OR([x = 1]@x_idx,NOT([y = 2]@y_idx))");
}

TEST(FilterPlan, PlannedOverAnEmptyCatalogTheWholeFilterRunsOnRows) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("x", arrow::int32()), arrow::field("s", arrow::utf8())});
  auto planner = sqlplan::FilterPlanner::make(schema);
  const ScalarIndexCatalog catalog;
  EXPECT_EQ(catalog.lookup("x"), nullptr);

  // A logical expression is simplified and coerced here: the Int64 literal meets the Int32
  // column and the constant part folds away.
  const sql::ExprRef filter = sql::and_(sql::binary(sql::col("x"), sql::Operator::Lt, sql::lit(sql::ScalarValue::int64(5))),
                                        sql::lit(sql::ScalarValue::boolean(true)));
  for (bool use_index : {true, false}) {
    auto plan = plan_filter(*planner, filter, catalog, use_index);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_FALSE(plan->index_query);
    ASSERT_TRUE(plan->refine_expr && plan->full_expr);
    EXPECT_EQ(plan->refine_expr->to_string(), plan->full_expr->to_string());
    EXPECT_EQ(plan->full_expr->to_string(), (*planner->optimize_expr(filter))->to_string());
    EXPECT_EQ(plan->full_expr->to_string().find("true"), std::string::npos) << plan->full_expr->to_string();
    // Rows of an index would need the check; with indices off nothing is left to check.
    EXPECT_EQ(plan->skip_recheck, !use_index);
  }

  // A filter the simplifier cannot type is refused, not run.
  auto bad = plan_filter(*planner, sql::binary(sql::col("nope"), sql::Operator::Eq, sql::lit(sql::ScalarValue::int64(1))),
                         catalog, true);
  EXPECT_FALSE(bad);

  const FilterPlan refine = FilterPlan::refine_only(filter);
  EXPECT_EQ(refine.refine_expr, filter);
  EXPECT_EQ(refine.full_expr, filter);
  EXPECT_TRUE(refine.skip_recheck);
  FilterPlan with_index = refine;
  with_index.index_query = leaf("x", 5);
  with_index.refine_expr = nullptr;
  const FilterPlan dropped = with_index.to_refine_only();
  EXPECT_FALSE(dropped.index_query);
  EXPECT_EQ(dropped.refine_expr, filter);
  EXPECT_TRUE(FilterPlan{}.to_refine_only().is_empty());
}

// Nesting is limited by the depth of NOT, AND and OR nodes, with or without indexed columns,
// and only when indices may answer the filter.
TEST(FilterPlan, NestingLimit) {
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("x", arrow::int64())});
  auto planner = sqlplan::FilterPlanner::make(schema);
  auto condition = [](int64_t i) { return sql::binary(sql::col("x"), sql::Operator::NotEq, sql::lit(sql::ScalarValue::int64(i))); };
  auto left_deep = [&](int64_t n) {
    sql::ExprRef e = condition(0);
    for (int64_t i = 1; i < n; ++i) e = sql::and_(e, condition(i));
    return e;
  };
  std::function<sql::ExprRef(int64_t, int64_t)> even = [&](int64_t from, int64_t n) -> sql::ExprRef {
    if (n == 1) return condition(from);
    return sql::and_(even(from, n / 2), even(from + n / 2, n - n / 2));
  };
  auto refused = plan_filter(*planner, left_deep(501), ScalarIndexCatalog{}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(text_of(refused.error()), "the filter expression is too long, vimra limit the max number of conditions to 500");
  EXPECT_TRUE(plan_filter(*planner, left_deep(500), ScalarIndexCatalog{}, true));
  EXPECT_TRUE(plan_filter(*planner, left_deep(501), ScalarIndexCatalog{}, false));
  EXPECT_TRUE(plan_filter(*planner, even(0, 501), ScalarIndexCatalog{}, true));
  // A NOT counts as a level too.
  EXPECT_FALSE(plan_filter(*planner, sql::not_(left_deep(500)), ScalarIndexCatalog{}, true));
}

IndexMetadata index_on(std::vector<int32_t> fields, std::optional<RoaringBitmap> bitmap, uint8_t seed) {
  IndexMetadata m;
  m.uuid.fill(seed);
  m.name = fmt::format("idx{}", seed);
  m.fields = std::move(fields);
  m.fragment_bitmap = std::move(bitmap);
  return m;
}

IndexMetadata full_text_on(int32_t field, uint8_t seed) {
  IndexMetadata m = index_on({field}, std::nullopt, seed);
  m.index_details = table_format::IndexDetails{"type.example.com/vimra.table.InvertedIndexDetails", ""};
  return m;
}

// Index records the catalog passes over, and those it uses whose field is gone, which fail
// it. The dataset holds fragment 0 and the fields id (0), file_path (1) and text (2); field 9
// does not exist. The kinds here have no loader while the test runs, so the catalog stays
// empty; with the full-text kind's own loader back, its column enters alone.
TEST(ScalarIndexColumns, IndicesPassedOverAndAMissingFieldOfAUsedIndex) {
  index::ScopedScalarIndexLoader no_btree(index::ScalarIndexType::BTree, nullptr);
  std::optional<index::ScopedScalarIndexLoader> no_full_text;
  no_full_text.emplace(index::ScalarIndexType::Inverted, nullptr);
  struct Case {
    std::string name;
    std::vector<IndexMetadata> indices;
    bool fails;
  };
  const RoaringBitmap current = RoaringBitmap::from_values(std::vector<uint32_t>{0});
  const RoaringBitmap gone = RoaringBitmap::from_values(std::vector<uint32_t>{7});
  const std::vector<Case> cases{
      {"no indices", {}, false},
      {"indices on existing fields", {index_on({0}, current, 1), index_on({1}, current, 2), full_text_on(2, 3)}, false},
      {"missing field, two columns", {index_on({9, 0}, current, 1)}, false},
      {"missing field, no bitmap", {index_on({9}, std::nullopt, 1)}, false},
      {"missing field, fragments all gone", {index_on({9}, gone, 1)}, false},
      {"missing field, current fragments", {index_on({9}, current, 1)}, true},
      {"missing full-text field without bitmap", {full_text_on(9, 1)}, true},
  };
  for (const Case& c : cases) {
    RowsTable t = RowsTable::memory();
    t.create({{rows(0, 10)}});
    if (!c.indices.empty()) t.table.commit(op::CreateIndex{c.indices, {}});
    Dataset d = t.open();
    auto catalog = scalar_index_columns(d);
    if (c.fails) {
      ASSERT_FALSE(catalog) << c.name;
      EXPECT_EQ(catalog.error().kind(), Kind::Internal) << c.name;
      EXPECT_EQ(text_of(catalog.error()), "Index referenced a field with id 9 which did not exist in the schema")
          << c.name;
    } else {
      ASSERT_TRUE(catalog) << c.name << ": " << catalog.error().to_string();
      EXPECT_TRUE(catalog->empty()) << c.name;
    }
  }

  no_full_text.reset();
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}});
  t.table.commit(op::CreateIndex{cases[1].indices, {}});
  auto catalog = scalar_index_columns(t.open());
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_EQ(catalog->size(), 1u);
  EXPECT_NE(catalog->lookup("text"), nullptr);
}

IndexMetadata with_details(IndexMetadata m, const char* kind) {
  m.index_details = table_format::IndexDetails{std::string("/vimra.table.") + kind + "IndexDetails", ""};
  return m;
}

// A map built while an index's probe failed is not kept: the next call builds afresh and
// finds the index once the store answers.
TEST(ScalarIndexColumns, AFailedProbeIsNotKept) {
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}});
  // No details: the kind is told from the index's files, one metadata request each.
  t.table.commit(op::CreateIndex{{index_on({0}, RoaringBitmap::from_values(std::vector<uint32_t>{0}), 6)}, {}});
  Dataset good = t.open();
  auto wrapped = std::make_shared<table_format::testing::WrappedStore>(good.object_store->inner);
  auto failing_store = std::make_shared<io::ObjectStore>(*good.object_store);
  failing_store->inner = wrapped;
  Dataset failing = good;
  failing.object_store = failing_store;
  wrapped->head_error = objstore::Error::generic("Wrapped", "store unreachable");
  auto first = kept_scalar_index_columns(failing);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ((*first)->lookup("id"), nullptr);
  wrapped->head_error.reset();
  auto second = kept_scalar_index_columns(failing);
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_NE((*second)->lookup("id"), nullptr);
  // Once built with every probe answered, the map is kept for the version.
  EXPECT_EQ(kept_scalar_index_columns(good).value().get(), second->get());
}

// What enters the map, by the column's type and the index's kind: two indices on one column
// make one entry whose parsers follow the index list; a large list is compared as values; a
// text column's label-list index answers nothing.
TEST(ScalarIndexColumns, KindsAndParsersByColumn) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("text", arrow::utf8(), true), arrow::field("tags", arrow::large_list(arrow::field("item", arrow::int32(), true)), true),
      arrow::field("label", arrow::utf8(), true)});
  auto tags = arrow::LargeListArray::try_new(arrow::field("item", arrow::int32(), true),
                                             arrow::Buffer::from_vector(std::vector<int64_t>{0, 1, 3}),
                                             arrow::Int32Array::from_vector({1, 2, 3}), std::nullopt)
                  .value();
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::StringArray::from_strings({"a", "b"}), tags,
                                                    arrow::StringArray::from_strings({"x", "y"})})
                   .value();
  RowsTable t = RowsTable::memory();
  t.schema = Schema::try_from_arrow(*schema).value();
  t.create({{batch}});
  const RoaringBitmap current = RoaringBitmap::from_values(std::vector<uint32_t>{0});
  const int32_t text = t.schema.field("text")->id, list = t.schema.field("tags")->id, label = t.schema.field("label")->id;
  t.table.commit(op::CreateIndex{{with_details(index_on({text}, current, 1), "NGram"),
                                  with_details(index_on({list}, current, 2), "BTree"),
                                  with_details(index_on({text}, current, 3), "Inverted"),
                                  with_details(index_on({label}, current, 4), "LabelList")},
                                 {}});
  auto catalog = scalar_index_columns(t.open());
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_EQ(catalog->size(), 2u);
  const ScalarIndexCatalog::Entry* on_text = catalog->lookup("text");
  ASSERT_NE(on_text, nullptr);
  EXPECT_EQ(on_text->data_type->id(), arrow::TypeId::Utf8);
  const auto& parsers = on_text->parser->parsers();
  ASSERT_EQ(parsers.size(), 2u);
  EXPECT_NE(dynamic_cast<const TextQueryParser*>(parsers[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const FtsQueryParser*>(parsers[1].get()), nullptr);
  const ScalarIndexCatalog::Entry* on_tags = catalog->lookup("tags");
  ASSERT_NE(on_tags, nullptr);
  EXPECT_EQ(on_tags->data_type->id(), arrow::TypeId::LargeList);
  ASSERT_EQ(on_tags->parser->parsers().size(), 1u);
  EXPECT_NE(dynamic_cast<const SargableQueryParser*>(on_tags->parser->parsers()[0].get()), nullptr);
  EXPECT_EQ(catalog->lookup("label"), nullptr);
}

TEST(ScalarIndexColumns, AVectorIndexIsPassedOver) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int32(), false), arrow::field("v", arrow::fixed_size_list(arrow::float32(), 2), true)});
  std::vector<float> values{0, 1, 2, 3};
  auto vectors = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), 2).value();
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector({1, 2}), vectors}).value();
  RowsTable t = RowsTable::memory();
  t.schema = Schema::try_from_arrow(*schema).value();
  t.create({{batch}});
  // The vector field is listed but its index is no scalar index, whatever it covers.
  IndexMetadata vector_index = index_on({1}, RoaringBitmap::from_values(std::vector<uint32_t>{0}), 4);
  t.table.commit(op::CreateIndex{{vector_index}, {}});
  auto catalog = scalar_index_columns(t.open());
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_TRUE(catalog->empty());
}

// An index on a nested field is keyed by its whole path, never by the name of a top-level
// column it shares its own name with.
TEST(ScalarIndexColumns, ANestedFieldIsKeyedByItsPath) {
  auto inner = arrow::struct_(arrow::Fields{arrow::field("b", arrow::int32(), true)});
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("b", arrow::int32(), true), arrow::field("a", inner, true)});
  arrow::ArrayRef nested =
      arrow::StructArray::try_new(inner->fields(), {arrow::Int32Array::from_vector({7, 8})}, std::nullopt).value();
  arrow::ArrayRef top = arrow::Int32Array::from_vector({1, 2});
  auto batch = arrow::RecordBatch::try_new(schema, {top, nested}).value();
  RowsTable t = RowsTable::memory();
  t.schema = Schema::try_from_arrow(*schema).value();
  t.create({{batch}});
  const int32_t nested_id = t.schema.field("a.b")->id;
  IndexMetadata on_nested = index_on({nested_id}, RoaringBitmap::from_values(std::vector<uint32_t>{0}), 5);
  on_nested.index_details = table_format::IndexDetails{"/vimra.table.BTreeIndexDetails", ""};
  t.table.commit(op::CreateIndex{{on_nested}, {}});
  auto catalog = scalar_index_columns(t.open());
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_EQ(catalog->lookup("b"), nullptr);
  EXPECT_NE(catalog->lookup("a.b"), nullptr);
}

// Three fragments written by the insert path, rows 10 and 13 deleted.
class ScannerFilterPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = three_fragments_two_deleted(dir.path());
    ASSERT_TRUE(d) << d.error().to_string();
    dataset = std::make_shared<const Dataset>(std::move(*d));
  }

  Result<std::vector<int32_t>> ids_of(const Scanner& s) {
    VIMRA_ASSIGN_OR_RETURN(auto stream, s.into_stream());
    std::vector<int32_t> ids;
    while (true) {
      VIMRA_ASSIGN_OR_RETURN(auto next, stream->next());
      if (!next) return ids;
      const auto& col = static_cast<const arrow::Int32Array&>(*next->column(0));
      for (int64_t i = 0; i < next->num_rows(); ++i) ids.push_back(col.value(i));
    }
  }

  objstore::testing::TempDir dir;
  std::shared_ptr<const Dataset> dataset;
};

// Whatever the index setting, a planned filter gives the rows of a plain loop over the rows.
TEST_F(ScannerFilterPlan, PlannedFiltersMatchAPlainLoop) {
  auto path = [](int32_t r) { return fmt::format("C:\\docs\\file{}.pdf", r / 10); };
  struct Case {
    std::string name;
    std::variant<std::string, sql::ExprRef> filter;
    std::function<bool(int32_t)> keep;
  };
  const std::vector<Case> cases{
      {"comparison", std::string("id < 5"), [](int32_t r) { return r < 5; }},
      {"per-file lookup", std::string("file_path = 'C:\\docs\\file1.pdf'"),
       [&](int32_t r) { return path(r) == "C:\\docs\\file1.pdf"; }},
      {"or of ranges", std::string("id >= 27 OR id = 3 OR id = 13"), [](int32_t r) { return r >= 27 || r == 3; }},
      {"negated between", std::string("NOT (id BETWEEN 2 AND 27)"), [](int32_t r) { return r < 2 || r > 27; }},
      {"in list", std::string("id IN (1, 10, 22, 99)"), [](int32_t r) { return r == 1 || r == 22; }},
      {"is null", std::string("text IS NULL"), [](int32_t) { return false; }},
      {"and with like", std::string("id > 20 AND text LIKE '%xx%'"), [](int32_t r) { return r > 20 && r % 7 >= 2; }},
      {"row id take with remainder", std::string("_rowid = 4 AND id = 4"), [](int32_t r) { return r == 4; }},
      {"logical expression, coerced when planned",
       sql::binary(sql::col("id"), sql::Operator::GtEq, sql::lit(sql::ScalarValue::int64(26))),
       [](int32_t r) { return r >= 26; }},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> expected;
    for (int32_t r = 0; r < 30; ++r) {
      if (r != 10 && r != 13 && c.keep(r)) expected.push_back(r);
    }
    for (bool use_index : {true, false}) {
      Scanner s(dataset);
      if (const auto* text = std::get_if<std::string>(&c.filter)) {
        s.filter(*text);
      } else {
        s.set_filter_expr(std::get<sql::ExprRef>(c.filter));
      }
      s.use_scalar_index(use_index);
      auto ids = ids_of(s);
      ASSERT_TRUE(ids) << c.name << ": " << ids.error().to_string();
      EXPECT_EQ(*ids, expected) << c.name << " use_scalar_index=" << use_index;
    }
  }
}

// A search learns the passing rows from a read of their ids over the fragments it searches.
TEST_F(ScannerFilterPlan, PrefilterSourceReadsThePassingRowIdsOfTheRequiredFragments) {
  Scanner s(dataset);
  const auto& fragments = *dataset->manifest->fragments;
  RoaringBitmap required;
  for (uint64_t id : {fragments[2].id, fragments[1].id, uint64_t{99}}) required.add(static_cast<uint32_t>(id));

  auto none = s.build_prefilter_source(FilterPlan{}, required);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, PrefilterSource::Kind::None);
  EXPECT_FALSE(none->plan);

  auto planner = sqlplan::FilterPlanner::make(*s.filter_schema());
  auto filter = *planner->parse_filter("id % 3 = 0");
  auto source = s.build_prefilter_source(FilterPlan::refine_only(filter), required);
  ASSERT_TRUE(source) << source.error().to_string();
  ASSERT_EQ(source->kind, PrefilterSource::Kind::FilteredRowIds);
  auto stream = sqlplan::execute_plan(source->plan, {});
  ASSERT_TRUE(stream) << stream.error().to_string();
  ASSERT_EQ((*stream)->schema()->num_fields(), 1u);
  EXPECT_EQ((*stream)->schema()->fields()[0]->name(), "_rowid");
  std::vector<uint64_t> ids;
  while (true) {
    auto next = (*stream)->next();
    ASSERT_TRUE(next) << next.error().to_string();
    if (!*next) break;
    const auto& col = static_cast<const arrow::UInt64Array&>(*(*next)->column(0));
    for (int64_t i = 0; i < col.length(); ++i) ids.push_back(col.value(i));
  }
  // Rows 12, 15, 18 (second fragment, 10 and 13 deleted) and 21, 24, 27 (third), by address.
  const uint64_t f1 = fragments[1].id << 32, f2 = fragments[2].id << 32;
  EXPECT_EQ(ids, (std::vector<uint64_t>{f1 | 2, f1 | 5, f1 | 8, f2 | 1, f2 | 4, f2 | 7}));

  // An index query that needs its rows checked reaches the search as the row ids of a read
  // taking the index answer as its input.
  FilterPlan indexed;
  indexed.index_query = leaf("id", 3);
  indexed.full_expr = filter;
  auto through_read = s.build_prefilter_source(indexed, required);
  ASSERT_TRUE(through_read) << through_read.error().to_string();
  EXPECT_EQ(through_read->kind, PrefilterSource::Kind::FilteredRowIds);
  ASSERT_EQ(through_read->plan->children().size(), 1u);
  EXPECT_EQ(through_read->plan->children()[0]->name(), "ScalarIndexExec");

  EXPECT_EQ(s.scan_fragment_ids().to_vector(), (std::vector<uint32_t>{0, 1, 2}));
  s.with_fragments({fragments[2], fragments[0]});
  EXPECT_EQ(s.scan_fragment_ids().to_vector(),
            (std::vector<uint32_t>{static_cast<uint32_t>(fragments[0].id), static_cast<uint32_t>(fragments[2].id)}));
}

// The filter is planned with the dataset's indices: an index over a field since dropped
// answers nothing, and the filter runs on rows as without it.
// An index whose field is gone from the schema: a scan without a filter does not look at it;
// a filtered scan, whose plan asks which columns are indexed, fails naming the field.
TEST(ScannerFilterPlanRefusals, AnIndexOnAMissingFieldFailsFilteredScans) {
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}});
  t.table.commit(op::CreateIndex{{index_on({9}, RoaringBitmap::from_values(std::vector<uint32_t>{0}), 1)}, {}});
  auto dataset = std::make_shared<const Dataset>(t.open());

  Scanner plain(dataset);
  EXPECT_TRUE(plain.build_plan());
  Scanner filtered(dataset);
  filtered.filter("id = 3");
  auto refused_filter = filtered.build_plan();
  ASSERT_FALSE(refused_filter);
  EXPECT_EQ(refused_filter.error().kind(), VimraError::Kind::Internal);
  EXPECT_EQ(text_of(refused_filter.error()), "Index referenced a field with id 9 which did not exist in the schema");

  Scanner substrait(dataset);
  substrait.filter_substrait({1, 2, 3});
  auto refused = substrait.build_plan();
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "Substrait filter is not supported in this build");
}

// A dataset of an id and a 2-float vector column, with an index record on the vector field.
std::shared_ptr<const Dataset> vectors_with_index(bool indexed) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::int32(), false), arrow::field("v", arrow::fixed_size_list(arrow::float32(), 2), true)});
  std::vector<float> values{0, 1, 2, 3, 4, 5};
  auto vectors = arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(values), 2).value();
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector({0, 1, 2}), vectors}).value();
  RowsTable t = RowsTable::memory();
  t.schema = Schema::try_from_arrow(*schema).value();
  t.create({{batch}});
  if (indexed) t.table.commit(op::CreateIndex{{index_on({1}, RoaringBitmap::from_values(std::vector<uint32_t>{0}), 5)}, {}});
  return std::make_shared<const Dataset>(t.open());
}

index::FullTextSearchQuery match(std::optional<std::string> column) {
  index::MatchQuery m;
  m.column = std::move(column);
  m.terms = "chunk";
  return index::FullTextSearchQuery{index::FtsQuery{m}, std::nullopt, std::nullopt};
}

// Searches the scanner cannot plan are refused, after the checks that come first.
TEST(ScannerSources, SearchRefusals) {
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}});
  auto rows_dataset = std::make_shared<const Dataset>(t.open());
  auto key = arrow::Float32Array::from_vector(std::vector<float>{1, 1});

  struct Case {
    std::string name;
    std::function<Result<sql::ExecutionPlanRef>()> plan;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases{
      {"full-text", [&] {
         Scanner s(rows_dataset);
         EXPECT_TRUE(s.full_text_search(match("text")));
         return s.build_plan();
       },
       Kind::InvalidInput, "Column text has no inverted index"},
      {"full-text with deleted rows", [&] {
         Scanner s(rows_dataset);
         EXPECT_TRUE(s.full_text_search(match("text")));
         s.with_row_id().include_deleted_rows(true);
         return s.build_plan();
       },
       Kind::InvalidInput, "Cannot include deleted rows in an FTS search"},
      {"both searches", [&] {
         auto d = vectors_with_index(false);
         Scanner s(d);
         EXPECT_TRUE(s.full_text_search(match("id")));
         EXPECT_TRUE(s.nearest("v", key, 1));
         return s.build_plan();
       },
       Kind::InvalidInput, "Cannot have both nearest and full text search"},
      {"vector index, refine factor 0", [&] {
         Scanner s(vectors_with_index(true));
         EXPECT_TRUE(s.nearest("v", key, 1));
         s.refine_factor(0);
         return s.build_plan();
       },
       Kind::InvalidInput, "Refine factor cannot be zero"},
  };
  for (const Case& c : cases) {
    auto plan = c.plan();
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().kind(), c.kind) << c.name << ": " << plan.error().to_string();
    EXPECT_EQ(text_of(plan.error()), c.message) << c.name;
  }

  // Without an index, and with the index turned off, the same searches run flat; a zero
  // refine factor means nothing there.
  for (bool indexed : {false, true}) {
    Scanner s(vectors_with_index(indexed));
    ASSERT_TRUE(s.nearest("v", key, 2));
    s.refine_factor(0);
    if (indexed) s.use_index(false);
    EXPECT_TRUE(s.build_plan()) << indexed;
  }

  // The query's columns are checked when it is set; the scanner keeps no query then.
  Scanner s(rows_dataset);
  auto refused = s.full_text_search(match("nope"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(text_of(refused.error()), "Column nope not found");
  EXPECT_FALSE(s.full_text_query());
  // A query that names no column passes the check (the column is filled in at planning).
  EXPECT_TRUE(s.full_text_search(match(std::nullopt)));
}

// `_distance` and `_score` can be filtered on exactly when their search is set.
TEST(ScannerSources, SearchColumnsInTheFilterSchema) {
  auto d = vectors_with_index(false);
  auto key = arrow::Float32Array::from_vector(std::vector<float>{0, 1});
  Scanner plain(d);
  plain.filter("_distance < 1");
  EXPECT_FALSE(plain.build_plan());

  Scanner search(d);
  ASSERT_TRUE(search.nearest("v", key, 3));
  search.filter("_distance < 1");
  auto stream = search.into_stream();
  ASSERT_TRUE(stream) << stream.error().to_string();
  std::vector<int32_t> ids;
  while (true) {
    auto next = (*stream)->next();
    ASSERT_TRUE(next) << next.error().to_string();
    if (!*next) break;
    const auto& col = static_cast<const arrow::Int32Array&>(*(*next)->column_by_name("id"));
    for (int64_t i = 0; i < col.length(); ++i) ids.push_back(col.value(i));
  }
  EXPECT_EQ(ids, std::vector<int32_t>{0});  // only the query vector itself is that close

  Scanner fts(d);
  ASSERT_TRUE(fts.full_text_search(match("id")));
  auto schema = fts.filter_schema();
  ASSERT_TRUE(schema);
  EXPECT_TRUE((*schema)->field_with_name("_score"));
  EXPECT_FALSE((*schema)->field_with_name("_distance"));
}

}  // namespace
}  // namespace vimra

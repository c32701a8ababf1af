/*
 * Checks how a filter over indexed columns is divided between scalar index queries and an
 * expression left to evaluate on the rows. The tests go from the outside in: filter text parsed
 * and planned by plan_filter, hand-built expressions given straight to apply_scalar_indices, the
 * nesting limit, then single query parsers asked directly. The first three build their own
 * Columns, whose schema feeds the planner and whose catalog feeds the split. Expectations are
 * mostly compared as text, so the printed form of a query is part of what is held fixed here.
 */
#include "vimra/index_access/filter_split.h"

#include <gtest/gtest.h>

#include "platform/arrow/list_array.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/index_access/filter_plan.h"

namespace vimra {
namespace {

using Kind = VimraError::Kind;

// A catalog as scalar_index_columns would make it: x and s nullable with range indices, y
// not nullable, b a boolean, t a text column with an n-gram index, doc one with a full-text
// index, tags a list column with a label-list index. z has no index.
struct Columns {
  // x and y share a type and differ in nullability, so pairs such as "x != 3" and "y != 3" show
  // what nulls alone change: both give a NOT over an equality, but only the one on y may skip the
  // recheck.
  arrow::SchemaRef schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("x", arrow::int64(), true), arrow::field("y", arrow::int64(), false),
      arrow::field("z", arrow::int64(), true), arrow::field("s", arrow::utf8(), true),
      arrow::field("b", arrow::boolean(), true), arrow::field("t", arrow::utf8(), true),
      arrow::field("doc", arrow::utf8(), true), arrow::field("tags", arrow::list(arrow::utf8()), true)});
  ScalarIndexCatalog catalog;

  // The schema's initializer has run by the time this body starts, so add can read each column's
  // type and nullability from it, and the catalog cannot disagree with the schema the planner
  // uses.
  Columns() {
    std::unordered_map<std::string, ScalarIndexCatalog::Entry> entries;
    auto add = [&](const std::string& name, std::shared_ptr<const ScalarQueryParser> parser) {
      auto field = schema->field_with_name(name);
      entries[name] = ScalarIndexCatalog::Entry{
          field->data_type(), field->is_nullable(),
          std::make_shared<MultiQueryParser>(std::vector<std::shared_ptr<const ScalarQueryParser>>{std::move(parser)})};
    };
    // The index name is the column name plus "_idx"; it is the part after @ in the expected texts
    // below.
    for (const char* name : {"x", "y", "s", "b"}) add(name, std::make_shared<SargableQueryParser>(std::string(name) + "_idx"));
    add("t", std::make_shared<TextQueryParser>("t_idx"));
    add("doc", std::make_shared<FtsQueryParser>("doc_idx"));
    add("tags", std::make_shared<LabelListQueryParser>("tags_idx"));
    catalog = ScalarIndexCatalog(std::move(entries));
  }
};

// A null expression prints as "-", the marker the case tables use for an absent part.
std::string text_or_none(const sql::ExprRef& e) { return e ? e->to_string() : "-"; }

TEST(FilterSplit, PlannedFilters) {
  Columns c;
  auto planner = sqlplan::FilterPlanner::make(c.schema);
  // An AND can be divided: for "x = 5 AND z = 7" the index finds x = 5 and z = 7 stays to be
  // checked on those rows. An OR with an unindexed side cannot, because a row with z = 7 and x = 1
  // would never come out of the x index, so the whole filter stays in refine.
  const struct {
    const char* filter;
    // A leaf prints as [condition]@index. The lower bound of a range comes first whichever way
    // round the filter wrote it.
    const char* index_query;  // "-": none
    const char* refine;       // "-": none
    // Speaks of the index's part alone: it is true for "x = 5 AND z = 7" although a refine
    // remains, and false where there is no index query.
    bool skip_recheck;
  } cases[] = {
      {"z = 5", "-", "z = 5", false},
      {"y = 5", "[y = 5]@y_idx", "-", true},
      {"x = 5 AND z = 7", "[x = 5]@x_idx", "z = 7", true},
      {"x = 5 OR z = 7", "-", "x = 5 OR z = 7", false},
      {"x = 5 OR y = 7", "OR([x = 5]@x_idx,[y = 7]@y_idx)", "-", true},
      {"NOT (x = 5 AND z = 7)", "-", "NOT (x = 5 AND z = 7)", false},
      {"y >= 1 AND y < 10", "[y >= 1 && y < 10]@y_idx", "-", true},
      {"y < 10 AND y >= 1", "[y >= 1 && y < 10]@y_idx", "-", true},
      {"y <= 10 AND y > 1", "[y > 1 && y <= 10]@y_idx", "-", true},
      {"y BETWEEN 1 AND 5", "[y >= 1 && y <= 5]@y_idx", "-", true},
      {"y != 3", "NOT([y = 3]@y_idx)", "-", true},
      {"y IN (1, 2, 3, 4)", "[y IN [1,2,3,4]]@y_idx", "-", true},
      {"y IN (1, 2)", "OR([y = 1]@y_idx,[y = 2]@y_idx)", "-", true},
      {"b", "[b = true]@b_idx", "-", true},
      {"b IS FALSE", "[b = false]@b_idx", "-", true},
      {"x IS NULL", "[x IS NULL]@x_idx", "-", true},
      {"s = 'a' AND x > 2", "AND([s = a]@s_idx,[x > 2]@x_idx)", "-", true},
      // A NOT over a nullable column's leaf also takes in its null rows: checked again.
      {"x != 3", "NOT([x = 3]@x_idx)", "-", false},
      {"x NOT IN (1, 2, 3, 4)", "NOT([x IN [1,2,3,4]]@x_idx)", "-", false},
      {"x NOT BETWEEN 1 AND 3", "NOT([x >= 1 && x <= 3]@x_idx)", "-", false},
      {"NOT (x = 1 OR y = 2)", "NOT(OR([x = 1]@x_idx,[y = 2]@y_idx))", "-", false},
      {"x IS NOT NULL", "NOT([x IS NULL]@x_idx)", "-", true},
      // Null values: an index knows no row whose comparison with null holds; an IN list's
      // null matches nothing; NOT IN with a null leaves every row unknown.
      {"x IN (1, 2, 3, NULL)", "[x IN [1,2,3]]@x_idx", "-", true},
      {"x NOT IN (1, 2, 3, NULL)", "-", "x NOT IN (1, 2, 3, NULL)", false},
      {"x IN (1, NULL)", "-", "x = 1 OR x = NULL", false},
      // A substring query's rows are candidates.
      {"contains(t, 'abc')", "[contains(t, 'abc')]@t_idx", "-", false},
      {"contains(t, 'abc') AND y = 1", "AND([contains(t, 'abc')]@t_idx,[y = 1]@y_idx)", "-", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.filter);
    auto expr = planner->parse_expr(k.filter);
    // ASSERT leaves the test at once, which keeps the dereference of expr below from touching a
    // failed result.
    ASSERT_TRUE(expr) << expr.error().to_string();
    auto plan = plan_filter(*planner, *expr, c.catalog, true);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(plan->index_query ? plan->index_query->to_string() : "-", k.index_query);
    EXPECT_EQ(text_or_none(plan->refine_expr), k.refine);
    EXPECT_EQ(plan->skip_recheck, k.skip_recheck);
    // The full filter is expected in every case, also when the index answers all of it and refine
    // is empty.
    ASSERT_TRUE(plan->full_expr);
  }
}

// Cases the simplifier would rewrite before the split sees them, split as they stand.
TEST(FilterSplit, ExpressionsAsTheyStand) {
  Columns c;
  auto i64 = [](int64_t v) { return sql::lit(sql::ScalarValue::int64(v)); };
  auto null_value = sql::lit(sql::ScalarValue::null_of(arrow::int64()));
  auto labels = sql::lit(sql::ScalarValue::list(arrow::StringArray::from_strings({"a", "b"})));
  const struct {
    const char* what;
    sql::ExprRef expr;
    // Matching by start lets the array_has rows leave out how the label list prints.
    const char* index_query;  // "-": no split at all; else the text, or its start
  } cases[] = {
      {"the column on the right", sql::binary(i64(5), sql::Operator::Gt, sql::col("x")), "-"},
      {"= NULL", sql::eq(sql::col("x"), null_value), "-"},
      {"BETWEEN with a null end", sql::between(sql::col("x"), i64(1), null_value), "-"},
      {"a fused range with a null end", sql::and_(sql::binary(sql::col("x"), sql::Operator::Gt, i64(1)),
                                                  sql::binary(sql::col("x"), sql::Operator::Lt, null_value)),
       "[x > 1]@x_idx"},
      {"an item that is no integer", sql::in_list(sql::col("x"), {i64(1), sql::lit(sql::ScalarValue::utf8("a"))}), "-"},
      {"a cast literal", sql::eq(sql::col("x"), sql::cast(sql::lit(sql::ScalarValue::utf8("7")), arrow::int64())),
       "[x = 7]@x_idx"},
      {"arrow_cast of two literals",
       sql::eq(sql::col("x"), sql::call("arrow_cast", {sql::lit(sql::ScalarValue::int32(7)),
                                                       sql::lit(sql::ScalarValue::utf8("Int16"))})),
       "[x = 7]@x_idx"},
      {"a cast column", sql::eq(sql::cast(sql::col("x"), arrow::int32()), i64(7)), "-"},
      {"LIKE", sql::like(sql::col("s"), sql::lit(sql::ScalarValue::utf8("a%"))), "-"},
      {"contains_tokens on a full-text column",
       sql::call("contains_tokens", {sql::col("doc"), sql::lit(sql::ScalarValue::utf8("new york"))}),
       "[contains_tokens(doc, 'new york')]@doc_idx"},
      {"contains on a full-text column", sql::call("contains", {sql::col("doc"), sql::lit(sql::ScalarValue::utf8("x"))}),
       "-"},
      {"array_has_any on a list column", sql::call("array_has_any", {sql::col("tags"), labels}),
       "[array_has_any(tags, "},
      {"array_has_all", sql::call("array_has_all", {sql::col("tags"), labels}), "[array_has_all(tags, "},
      {"array_has with three arguments", sql::call("array_has_all", {sql::col("tags"), labels, labels}), "-"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto split = apply_scalar_indices(k.expr, c.catalog, 0);
    ASSERT_TRUE(split) << split.error().to_string();
    // Comparing as a string_view looks at the characters; two const char pointers would compare
    // addresses.
    if (std::string_view(k.index_query) == "-") {
      // The call has succeeded and holds nothing: an expression no index can answer is an empty
      // split, not an error.
      EXPECT_FALSE(*split);
      continue;
    }
    ASSERT_TRUE(*split && (*split)->index_query);
    // rfind with position 0 can match only at the beginning, so this is a starts-with test. Refine
    // is not compared in this loop.
    EXPECT_EQ((*split)->index_query->to_string().rfind(k.index_query, 0), 0u) << (*split)->index_query->to_string();
  }
  // The labels travel as one list of their own type, whose items are not nullable.
  auto labelled = apply_scalar_indices(cases[11].expr, c.catalog, 0).value();
  // Counted from zero, cases[11] is the array_has_any row and cases[9], used further down, the
  // contains_tokens row; a row inserted above either one shifts these numbers. The raw pointer is
  // borrowed, and labelled keeps the query alive while it is used.
  const auto* query = dynamic_cast<const index::LabelListQuery*>(labelled->index_query->search().query.get());
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->kind(), index::LabelListQuery::Kind::HasAnyLabel);
  EXPECT_EQ(query->labels(), (std::vector<sql::ScalarValue>{sql::ScalarValue::utf8("a"), sql::ScalarValue::utf8("b")}));
  // The substring and token queries turn back into the calls they came from.
  auto tokens = apply_scalar_indices(cases[9].expr, c.catalog, 0).value();
  // Comparing printed forms checks the round trip by content, since to_expr need not return the
  // same node.
  EXPECT_EQ((*tokens).index_query->to_expr()->to_string(), cases[9].expr->to_string());
}

// Nesting is counted in NOT, AND and OR nodes whether or not the columns are indexed.
TEST(FilterSplit, NestingLimitOverAnIndexedColumn) {
  Columns c;
  auto planner = sqlplan::FilterPlanner::make(c.schema);
  // Builds n comparisons on y joined by n - 1 ANDs. Each step puts the previous tree on the left,
  // so the nesting deepens by one each time: chain(3) is ((y = 0 AND y = 1) AND y = 2).
  auto chain = [](int64_t n) {
    sql::ExprRef e = sql::eq(sql::col("y"), sql::lit(sql::ScalarValue::int64(0)));
    for (int64_t i = 1; i < n; ++i) e = sql::and_(e, sql::eq(sql::col("y"), sql::lit(sql::ScalarValue::int64(i))));
    return e;
  };
  // The two sides of the limit: 501 conditions, that is 500 ANDs, are refused, and 500 conditions
  // with 499 ANDs pass below.
  auto refused = plan_filter(*planner, chain(501), c.catalog, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::InvalidInput);
  // The message sits on the source inside the InvalidInput error, not on the outer error.
  EXPECT_EQ(refused.error().source()->to_string(),
            "the filter expression is too long, vimra limit the max number of conditions to 500");
  auto accepted = plan_filter(*planner, chain(500), c.catalog, true);
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  ASSERT_TRUE(accepted->index_query);
  EXPECT_FALSE(accepted->refine_expr);
  // With the last argument false the same 501 conditions are planned, so the limit applies only
  // when indices are asked for.
  EXPECT_TRUE(plan_filter(*planner, chain(501), c.catalog, false));
}

TEST(QueryParsers, SargableAndMultiAnswers) {
  const SargableQueryParser p("ix");
  auto v = sql::ScalarValue::int64(3);
  // Returns a reference into the split it is given. The calls below pass a temporary, which lives
  // to the end of the full expression, so the leaf has to be used there and not stored. EXPECT is
  // used because ASSERT cannot appear in a function that returns a value.
  auto leaf_of = [](const std::optional<FilterSplit>& s) -> const ScalarIndexSearch& {
    EXPECT_TRUE(s && s->index_query && !s->refine);
    return s->index_query->search();
  };
  // The leaf for NotEq is the plain equality; the negation is not part of it and has to be put
  // around it, as in NOT([y = 3]@y_idx) above.
  EXPECT_EQ(leaf_of(p.parse_comparison("c", v, sql::Operator::NotEq)).query->format("c"), "c = 3");
  EXPECT_EQ(leaf_of(p.parse_comparison("c", v, sql::Operator::Lt)).query->format("c"), "c < 3");
  // Duplicates in the list are kept as given.
  EXPECT_EQ(leaf_of(p.parse_in_list("c", {v, v})).query->format("c"), "c IN [3,3]");
  // An empty list still yields a query, which differs from giving no answer.
  EXPECT_EQ(leaf_of(p.parse_in_list("c", {})).query->format("c"), "c IN []");
  EXPECT_EQ(leaf_of(p.parse_between("c", index::RangeBound::unbounded(), index::RangeBound::unbounded())).query->format("c"),
            "true");
  EXPECT_EQ(leaf_of(p.parse_is_bool("c", false)).index_name, "ix");
  // A function call gets no answer from this parser.
  EXPECT_FALSE(p.parse_function("c", arrow::int64(), *sql::call("f", {sql::col("c")})->as<sql::ScalarFunction>()));

  // The first parser that answers wins; none answers for an empty list.
  const MultiQueryParser none({});
  EXPECT_FALSE(none.parse_is_null("c"));
  // The text parser stands first but has no answer to IS NULL, so the question passes on. Both "a"
  // and "b" could answer it, and the index name shows which was taken.
  const MultiQueryParser two({std::make_shared<TextQueryParser>("text_ix"), std::make_shared<SargableQueryParser>("a"),
                              std::make_shared<SargableQueryParser>("b")});
  EXPECT_EQ(leaf_of(two.parse_is_null("c")).index_name, "a");
  EXPECT_EQ(two.debug_string(),
            "MultiQueryParser { parsers: [TextQueryParser { index_name: \"text_ix\" }, SargableQueryParser { "
            "index_name: \"a\" }, SargableQueryParser { index_name: \"b\" }] }");
}

}  // namespace
}  // namespace vimra

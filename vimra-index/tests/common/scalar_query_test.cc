#include "vimra-index/common/scalar_query.h"

#include <gtest/gtest.h>

#include "platform/arrow/list_array.h"

namespace vimra::index {
namespace {

sql::ScalarValue i64(int64_t v) { return sql::ScalarValue::int64(v); }
RangeBound inc(int64_t v) { return RangeBound::included(i64(v)); }
RangeBound exc(int64_t v) { return RangeBound::excluded(i64(v)); }

FullTextSearchQuery fts(std::string terms) {
  MatchQuery m;
  m.terms = std::move(terms);
  return FullTextSearchQuery{FtsQuery{m}, 10, std::nullopt};
}

TEST(SargableQuery, FormatsAndExpressions) {
  const struct {
    SargableQuery query;
    const char* format;
    std::string expr;
  } cases[] = {
      {SargableQuery::range(inc(1), inc(5)), "x >= 1 && x <= 5", "x BETWEEN 1 AND 5"},
      {SargableQuery::range(inc(1), exc(5)), "x >= 1 && x < 5", "x >= 1 AND x < 5"},
      {SargableQuery::range(exc(1), inc(5)), "x > 1 && x <= 5", "x > 1 AND x <= 5"},
      {SargableQuery::range(exc(1), exc(5)), "x > 1 && x < 5", "x > 1 AND x < 5"},
      {SargableQuery::range(inc(1), RangeBound::unbounded()), "x >= 1", "x >= 1"},
      {SargableQuery::range(exc(1), RangeBound::unbounded()), "x > 1", "x > 1"},
      {SargableQuery::range(RangeBound::unbounded(), inc(5)), "x <= 5", "x <= 5"},
      {SargableQuery::range(RangeBound::unbounded(), exc(5)), "x < 5", "x < 5"},
      {SargableQuery::range(RangeBound::unbounded(), RangeBound::unbounded()), "true", "TRUE"},
      {SargableQuery::is_in({i64(1), i64(2), i64(3)}), "x IN [1,2,3]", "x IN (1, 2, 3)"},
      {SargableQuery::is_in({}), "x IN []", "x IN ()"},
      {SargableQuery::equals(i64(5)), "x = 5", "x = 5"},
      {SargableQuery::is_null(), "x IS NULL", "x IS NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.query.format("x"), c.format);
    EXPECT_EQ(c.query.to_expr("x")->to_string(), c.expr);
    EXPECT_FALSE(c.query.needs_recheck());
  }
  // A range over one value stays a range; a dotted column name is one unqualified column.
  EXPECT_EQ(SargableQuery::range(inc(1), inc(1)).to_expr("x")->to_string(), "x BETWEEN 1 AND 1");
  const SargableQuery dotted = SargableQuery::equals(i64(5));
  EXPECT_EQ(dotted.format("a.b"), "a.b = 5");
  const sql::ExprRef expr = dotted.to_expr("a.b");
  const auto* eq = expr->as<sql::BinaryExpr>();
  ASSERT_NE(eq, nullptr);
  const auto* column = eq->left->as<sql::Column>();
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->name, "a.b");
  EXPECT_FALSE(column->relation.has_value());
  // A full-text search shows its tree, not the column, and turns into no pattern that a
  // row could happen to match.
  const SargableQuery search = SargableQuery::full_text_search(fts("apple"));
  EXPECT_EQ(search.format("text"), "fts(" + fts("apple").query.debug_string() + ")");
  auto search_expr = search.to_expr("text");
  const auto* call = search_expr->as<sql::ScalarFunction>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "fts");
  // A compound query shows its one-line form, inside the text and the expression alike.
  const FtsQuery m1 = fts("apple").query, m2 = fts("pear").query;
  const SargableQuery boosted = SargableQuery::full_text_search(
      FullTextSearchQuery{FtsQuery{Owned<BoostQuery>(BoostQuery{fts("apple").query, fts("pear").query, 0.5f})}, 10, std::nullopt});
  const std::string shown =
      "Boosting(positive=" + m1.debug_string() + ", negative=" + m2.debug_string() + ", negative_boost=0.5)";
  EXPECT_EQ(boosted.format("text"), "fts(" + shown + ")");
  EXPECT_NE(boosted.to_expr("text")->to_string().find(shown), std::string::npos) << boosted.to_expr("text")->to_string();
}

TEST(AnyQuery, EqualityOnlyWithinOneKind) {
  const std::vector<std::shared_ptr<const AnyQuery>> queries{
      std::make_shared<SargableQuery>(SargableQuery::range(inc(1), exc(5))),
      std::make_shared<SargableQuery>(SargableQuery::range(inc(1), inc(5))),
      std::make_shared<SargableQuery>(SargableQuery::range(RangeBound::unbounded(), exc(5))),
      std::make_shared<SargableQuery>(SargableQuery::is_in({i64(1), i64(2)})),
      std::make_shared<SargableQuery>(SargableQuery::is_in({i64(2), i64(1)})),
      std::make_shared<SargableQuery>(SargableQuery::equals(i64(1))),
      std::make_shared<SargableQuery>(SargableQuery::equals(sql::ScalarValue::int32(1))),
      std::make_shared<SargableQuery>(SargableQuery::is_null()),
      std::make_shared<SargableQuery>(SargableQuery::full_text_search(fts("a"))),
      std::make_shared<SargableQuery>(SargableQuery::full_text_search(fts("b"))),
      std::make_shared<LabelListQuery>(LabelListQuery::has_all_labels({i64(1)})),
      std::make_shared<LabelListQuery>(LabelListQuery::has_any_label({i64(1)})),
      std::make_shared<TextQuery>(TextQuery::string_contains("x = 5")),
      std::make_shared<TextQuery>(TextQuery::string_contains("x = 5", "contains_tokens")),
  };
  // Every query equals a fresh copy of itself and nothing else in the list.
  for (size_t i = 0; i < queries.size(); ++i) {
    for (size_t j = 0; j < queries.size(); ++j) {
      EXPECT_EQ(queries[i]->dyn_eq(*queries[j]), i == j) << queries[i]->debug_string() << " / "
                                                         << queries[j]->debug_string();
    }
  }
  EXPECT_TRUE(SargableQuery::range(RangeBound::unbounded(), exc(5)).dyn_eq(
      SargableQuery::range(RangeBound::unbounded(), exc(5))));
  EXPECT_TRUE(TextQuery::string_contains("abc").needs_recheck());
  EXPECT_FALSE(LabelListQuery::has_any_label({}).needs_recheck());
}

TEST(LabelListQuery, TurnsIntoAListFunctionCall) {
  const LabelListQuery all = LabelListQuery::has_all_labels({sql::ScalarValue::utf8("a"), sql::ScalarValue::utf8("b")});
  auto expr = all.to_expr("tags");
  const auto* call = expr->as<sql::ScalarFunction>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->name, "array_has_all");
  ASSERT_EQ(call->args.size(), 2u);
  EXPECT_EQ(call->args[0]->to_string(), "tags");
  const auto* literal = call->args[1]->as<sql::Literal>();
  ASSERT_NE(literal, nullptr);
  // One row of a list of the labels, whose items are not nullable.
  const auto& type = literal->value.data_type();
  ASSERT_EQ(type->id(), arrow::TypeId::List);
  EXPECT_EQ(type->field()->name(), "item");
  EXPECT_FALSE(type->field()->is_nullable());
  EXPECT_EQ(literal->value.to_string(), "[a, b]");
  EXPECT_EQ(all.format("tags"), expr->to_string());
  auto any_expr = LabelListQuery::has_any_label({i64(3)}).to_expr("t");
  EXPECT_EQ(any_expr->as<sql::ScalarFunction>()->name, "array_has_any");
}

TEST(TextQuery, RebuildsTheCallItCameFrom) {
  const struct {
    TextQuery query;
    const char* function;
  } cases[] = {
      {TextQuery::string_contains("abc"), "contains"},
      {TextQuery::string_contains("abc", "contains_tokens"), "contains_tokens"},
  };
  for (const auto& c : cases) {
    auto expr = c.query.to_expr("t");
    const auto* call = expr->as<sql::ScalarFunction>();
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->name, c.function);
    ASSERT_EQ(call->args.size(), 2u);
    EXPECT_EQ(call->args[1]->as<sql::Literal>()->value, sql::ScalarValue::utf8("abc"));
    EXPECT_EQ(c.query.format("t"), expr->to_string());
  }
}

}  // namespace
}  // namespace vimra::index

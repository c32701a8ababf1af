/*
 * Checks logical expressions without running them: how they print as SQL, when two trees are
 * equal, what type and nullability they take from a schema, and how the tree walkers rewrite and
 * visit them. Expressions are built directly with the helper functions, so no parser is involved.
 * Printed text serves as the expected value in many checks, which makes the display rules matter
 * to the other tests here as well.
 */
#include "platform/sql/expr.h"

#include <gtest/gtest.h>

namespace sql {
namespace {

ExprRef i64(int64_t v) { return lit(ScalarValue::int64(v)); }
ExprRef str(const char* v) { return lit(ScalarValue::utf8(v)); }

TEST(Expr, DisplaysAsSql) {
  // Parentheses are expected only where precedence or grouping needs them: (a + 1) * 2 keeps them,
  // a - b * c has none, and a - (b - c) keeps them because subtraction groups to the left. Quotes
  // inside text literals are doubled.
  std::vector<std::pair<ExprRef, std::string>> cases = {
      {and_(binary(col("a"), Operator::Gt, i64(1)), is_null(qualified_col("t", "b"))), "a > 1 AND t.b IS NULL"},
      {binary(binary(col("a"), Operator::Plus, i64(1)), Operator::Multiply, i64(2)), "(a + 1) * 2"},
      {binary(col("a"), Operator::Minus, binary(col("b"), Operator::Minus, col("c"))), "a - (b - c)"},
      {binary(col("a"), Operator::Minus, binary(col("b"), Operator::Multiply, col("c"))), "a - b * c"},
      {and_(or_(col("x"), col("y")), col("z")), "(x OR y) AND z"},
      {or_(col("x"), and_(col("y"), col("z"))), "x OR y AND z"},
      {not_(and_(col("x"), col("y"))), "NOT (x AND y)"},
      {unary(UnaryOp::Negative, binary(col("a"), Operator::Plus, i64(1))), "-(a + 1)"},
      {unary(UnaryOp::Negative, i64(-1)), "-(-1)"},  // not "--1", which starts a comment
      {unary(UnaryOp::IsNotFalse, col("p")), "p IS NOT FALSE"},
      {between(col("a"), i64(1), i64(5), true), "a NOT BETWEEN 1 AND 5"},
      {like(col("s"), str("a\\_%"), false, '\\', true), "s ILIKE 'a\\_%' ESCAPE '\\'"},
      {like(col("s"), str("it's"), true), "s NOT LIKE 'it''s'"},
      {in_list(col("a"), {i64(1), i64(2)}, true), "a NOT IN (1, 2)"},
      {cast(col("a"), arrow::int64()), "CAST(a AS Int64)"},
      {try_cast(col("a"), arrow::utf8()), "TRY_CAST(a AS Utf8)"},
      {call("upper", {col("s")}), "upper(s)"},
      {case_(nullptr, {{eq(col("a"), i64(1)), str("one")}}, str("other")), "CASE WHEN a = 1 THEN 'one' ELSE 'other' END"},
      {case_(col("a"), {{i64(1), str("one")}}, nullptr), "CASE a WHEN 1 THEN 'one' END"},
      {count({}), "count(*)"},
      {count({col("a")}, true), "count(DISTINCT a)"},
      {max(col("a")), "max(a)"},
      {binary(col("a"), Operator::IsDistinctFrom, lit(ScalarValue())), "a IS DISTINCT FROM NULL"},
      {binary(col("a"), Operator::BitwiseShiftRight, i64(2)), "a >> 2"},
      {binary(col("s"), Operator::StringConcat, str("x")), "s || 'x'"},
      {is_null(binary(col("a"), Operator::Eq, i64(1))), "(a = 1) IS NULL"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e->to_string(), text);
}

TEST(Expr, StructuralEquality) {
  // The dereferences compare the trees themselves; the two sides are separate allocations, so
  // comparing the pointers would fail.
  EXPECT_EQ(*and_(col("a"), eq(col("b"), i64(1))), *and_(col("a"), eq(col("b"), i64(1))));
  // A literal's type is part of its identity: Int64 1 and Int32 1 differ although both hold the
  // number 1.
  EXPECT_NE(*eq(col("b"), i64(1)), *eq(col("b"), lit(ScalarValue::int32(1))));
  EXPECT_NE(*col("a"), *qualified_col("t", "a"));
  // The two sides differ only in the last flag, which makes the match case-insensitive (ILIKE).
  EXPECT_NE(*like(col("s"), str("x")), *like(col("s"), str("x"), false, std::nullopt, true));
  EXPECT_NE(*in_list(col("a"), {i64(1)}), *in_list(col("a"), {i64(1), i64(2)}));
  EXPECT_NE(*cast(col("a"), arrow::int64()), *try_cast(col("a"), arrow::int64()));
  EXPECT_NE(*case_(nullptr, {{col("x"), i64(1)}}, nullptr), *case_(nullptr, {{col("x"), i64(1)}}, i64(2)));
}

TEST(Expr, TypeAndNullabilityAgainstSchema) {
  // Only b is nullable, so a nullable result over a or s alone must come from the expression
  // itself.
  arrow::Schema s({arrow::field("a", arrow::int32(), false), arrow::field("b", arrow::float64(), true),
                   arrow::field("s", arrow::utf8(), false)});
  struct Case {
    ExprRef e;
    arrow::DataTypeRef type;
    bool nullable;
  };
  // Several results do not follow the inputs' nullability. TRY_CAST is nullable because a failed
  // conversion gives NULL, CASE without ELSE because no branch may match, and max because there
  // may be no rows. IS NULL, IS DISTINCT FROM and count give a value even for null input. For
  // mixed operands the wider type wins: Int32 + Int64 is Int64, and Int32 + Float64 is Float64.
  std::vector<Case> cases = {
      {col("a"), arrow::int32(), false},
      {binary(col("a"), Operator::Plus, col("a")), arrow::int32(), false},
      {binary(col("a"), Operator::Plus, col("b")), arrow::float64(), true},
      {binary(col("a"), Operator::Plus, i64(1)), arrow::int64(), false},
      {eq(col("a"), lit(ScalarValue::int32(std::nullopt))), arrow::boolean(), true},
      {is_null(col("b")), arrow::boolean(), false},
      {binary(col("b"), Operator::IsDistinctFrom, col("a")), arrow::boolean(), false},
      {unary(UnaryOp::Negative, col("b")), arrow::float64(), true},
      {like(col("s"), str("x%")), arrow::boolean(), false},
      {in_list(col("a"), {i64(1), lit(ScalarValue())}), arrow::boolean(), true},
      {cast(col("a"), arrow::utf8()), arrow::utf8(), false},
      {try_cast(col("s"), arrow::int64()), arrow::int64(), true},
      {case_(nullptr, {{eq(col("a"), i64(1)), lit(ScalarValue())}, {col("a"), col("s")}}, str("z")), arrow::utf8(), true},
      {case_(nullptr, {{eq(col("a"), i64(1)), col("s")}}, nullptr), arrow::utf8(), true},
      {case_(nullptr, {{eq(col("a"), i64(1)), col("s")}}, str("z")), arrow::utf8(), false},
      // the values' common type, not the first value's
      {case_(nullptr, {{eq(col("a"), i64(1)), col("a")}}, col("b")), arrow::float64(), true},
      {count({col("b")}), arrow::int64(), false},
      {max(col("a")), arrow::int32(), true},
      {alias(col("a"), "x"), arrow::int32(), false},
      {binary(lit(ScalarValue()), Operator::BitwiseShiftRight, col("a")), arrow::int64(), true},
  };
  for (const auto& c : cases) {
    auto t = c.e->data_type(s);
    // Stops here on an error, since the next lines dereference the result.
    ASSERT_TRUE(t.has_value()) << c.e->to_string() << ": " << t.error().to_string();
    EXPECT_EQ((*t)->to_string(), c.type->to_string()) << c.e->to_string();
    EXPECT_EQ(*c.e->nullable(s), c.nullable) << c.e->to_string();
  }
  // The message names the column with its qualifier and lists the schema's fields in order, so
  // changing the schema above changes this text.
  auto missing = binary(col("a"), Operator::Plus, qualified_col("t", "zz"))->data_type(s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Schema error: No field named t.zz. Valid fields are a, b, s.");
  EXPECT_EQ(binary(col("s"), Operator::Plus, i64(1))->data_type(s).error().kind(), SqlErrorKind::Plan);
  // An alias leaves the type alone but renames the output field.
  EXPECT_EQ((*alias(col("a"), "x")->to_field(s))->name(), "x");
}

TEST(Expr, TransformsAndVisits) {
  // Prints as a = 1 AND b IN (a, 2): column a occurs twice, once as a list member, which the
  // checks below rely on.
  auto e = and_(eq(col("a"), i64(1)), in_list(col("b"), {col("a"), i64(2)}));
  // Qualify every column: rewrites reach list members and keep untouched nodes shared.
  auto q = transform_up(e, [](const ExprRef& x) -> Result<ExprRef> {
    if (auto* c = x->as<Column>()) return qualified_col("t", c->name);
    return x;
  });
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ((*q)->to_string(), "t.a = 1 AND t.b IN (t.a, 2)");
  auto same = transform_up(e, [](const ExprRef& x) -> Result<ExprRef> { return x; });
  // Compares pointers, not trees: when the callback changes nothing, the very same root must come
  // back instead of an equal copy.
  EXPECT_EQ(*same, e);

  // Top-down sees the replacement's children: a rewrite of NOT (x = y) to x != y is not
  // revisited as a NOT, and its column children are still rewritten.
  auto neg = not_(eq(col("x"), col("y")));
  // Records each node before the callback may replace it, so the list shows the order of the walk.
  std::vector<std::string> seen;
  auto d = transform_down(neg, [&](const ExprRef& x) -> Result<ExprRef> {
    seen.push_back(x->to_string());
    if (auto* u = x->as<UnaryExpr>(); u && u->op == UnaryOp::Not) {
      // Swaps the NOT and its comparison for one node with the opposite operator; the operands x
      // and y are reused as they are.
      if (auto* b = u->expr->as<BinaryExpr>()) return binary(b->left, *negate_comparison(b->op), b->right);
    }
    return x;
  });
  EXPECT_EQ((*d)->to_string(), "x != y");
  // The replacement x != y is missing from the list: the walk goes from the old node straight to
  // the new node's children.
  EXPECT_EQ(seen, (std::vector<std::string>{"NOT x = y", "x", "y"}));

  // An error from the callback ends the rewrite and becomes its result; here the literal 1
  // triggers it.
  auto failing = transform_up(e, [](const ExprRef& x) -> Result<ExprRef> {
    if (x->as<Literal>()) return std::unexpected(SqlError::plan("no literals"));
    return x;
  });
  EXPECT_FALSE(failing.has_value());

  std::vector<std::string> order;
  (void)visit(e, [&](const Expr& x) -> Result<Recursion> {
    order.push_back(x.to_string());
    // Jump skips the children of the current node, while the walk goes on elsewhere.
    return x.as<InList>() ? Recursion::Jump : Recursion::Continue;
  });
  EXPECT_EQ(order.size(), 5u);  // AND, =, a, 1, IN (its members skipped)
  // Column a is reported once although it occurs twice, and the order is that of first appearance.
  auto cols = referenced_columns(e);
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0].name, "a");
  EXPECT_EQ(cols[1].name, "b");

  auto c = case_(col("k"), {{i64(1), col("x")}}, col("y"));
  // The order in which children() lists operand, branches and ELSE must be the order
  // with_new_children() reads them back, or the rebuilt CASE would differ.
  EXPECT_EQ(*c->with_new_children(c->children()), *c);
}

}  // namespace
}  // namespace sql

#pragma once
// Logical expressions: immutable trees shared through ExprRef. They are built by the
// parser and by planning code, displayed as SQL text, compared structurally, typed against
// a schema, and rewritten with transform_up / transform_down.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/sql/error.h"
#include "platform/sql/scalar.h"

namespace sql {

class Expr;
class ScalarUDFImpl;
using ExprRef = std::shared_ptr<const Expr>;

enum class Operator : uint8_t {
  Eq, NotEq, Lt, LtEq, Gt, GtEq,
  IsDistinctFrom, IsNotDistinctFrom,
  Plus, Minus, Multiply, Divide, Modulo,
  And, Or,
  StringConcat,       // ||
  BitwiseShiftRight,  // >>
};

// "=", "!=", "<", "AND", "||", "IS DISTINCT FROM", ...
const char* operator_text(Operator op);
// Binding strength for display and parsing: OR < AND < comparisons < + - < * / %.
int operator_precedence(Operator op);
bool is_comparison(Operator op);
// a op b == b swap(op) a, for =, !=, <, <=, > and >=; nothing for others (IS [NOT] DISTINCT
// FROM included: a canonical form leaves their operands where they stand).
std::optional<Operator> swap_comparison(Operator op);
// NOT (a op b) == a negate(op) b, for the comparisons; nothing for others.
std::optional<Operator> negate_comparison(Operator op);

enum class UnaryOp : uint8_t { Not, Negative, IsNull, IsNotNull, IsTrue, IsFalse, IsNotTrue, IsNotFalse };

enum class AggregateKind : uint8_t { Count, Max };

struct Column {
  std::optional<std::string> relation;  // the qualifier, as in t.a
  std::string name;
};
struct Literal {
  ScalarValue value;
};
struct BinaryExpr {
  ExprRef left;
  Operator op;
  ExprRef right;
};
struct UnaryExpr {
  UnaryOp op;
  ExprRef expr;
};
struct Between {
  ExprRef expr;
  bool negated;
  ExprRef low;
  ExprRef high;
};
struct Like {
  bool negated;
  ExprRef expr;
  ExprRef pattern;
  std::optional<char> escape;
  bool case_insensitive;
};
struct InList {
  ExprRef expr;
  std::vector<ExprRef> list;
  bool negated;
};
struct Cast {
  ExprRef expr;
  arrow::DataTypeRef type;
  bool try_cast;  // TRY_CAST: a value that does not convert becomes null
};
struct ScalarFunction {
  std::string name;
  std::vector<ExprRef> args;
  // The resolved function; null while only the name is known.
  std::shared_ptr<const ScalarUDFImpl> func;
};
struct Case {
  ExprRef operand;  // CASE x WHEN ...; null for the searched form
  std::vector<std::pair<ExprRef, ExprRef>> when_then;
  ExprRef else_expr;  // null when absent
};
struct AggregateFunction {
  AggregateKind kind;
  std::vector<ExprRef> args;  // empty for count(*)
  bool distinct;
};
struct Alias {
  ExprRef expr;
  std::string name;
};

// What a visitor or a rewrite tells the walk to do next.
enum class Recursion : uint8_t {
  Continue,  // go on, into the children
  Jump,      // skip this node's children (top-down) and go on with its siblings
  Stop,      // end the walk
};

class Expr {
 public:
  using Node = std::variant<Column, Literal, BinaryExpr, UnaryExpr, Between, Like, InList, Cast, ScalarFunction,
                            Case, AggregateFunction, Alias>;

  explicit Expr(Node node) : node_(std::move(node)) {}
  const Node& node() const { return node_; }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&node_);
  }

  // SQL text: "a + 1 > b AND c IS NULL", "CAST(x AS Int64)", "x NOT IN (1, 2)".
  std::string to_string() const;
  // Same node kinds with equal fields, recursively (literals by ScalarValue equality).
  bool operator==(const Expr& other) const;

  // The type and nullability of the values this expression gives over rows of `schema`.
  Result<arrow::DataTypeRef> data_type(const arrow::Schema& schema) const;
  Result<bool> nullable(const arrow::Schema& schema) const;
  // A field named by the display text (or the column / alias name).
  Result<arrow::FieldRef> to_field(const arrow::Schema& schema) const;
  // The output name: the column or alias name, else the SQL text.
  std::string name() const;

  std::vector<ExprRef> children() const;
  // This node with its children replaced, in children() order (count must match).
  ExprRef with_new_children(const std::vector<ExprRef>& children) const;

 private:
  Node node_;
};

bool expr_equal(const ExprRef& a, const ExprRef& b);

// Walks `e` top-down (a node before its children), calling `f` on each node.
Result<Recursion> visit(const ExprRef& e, const std::function<Result<Recursion>(const Expr&)>& f);

// A rewrite returns the node to put in place of its argument (the same pointer when it
// changes nothing).
using Rewrite = std::function<Result<ExprRef>(const ExprRef&)>;
// Children first, then the node rebuilt over the new children.
Result<ExprRef> transform_up(const ExprRef& e, const Rewrite& f);
// The node first, then the children of what it became.
Result<ExprRef> transform_down(const ExprRef& e, const Rewrite& f);

// Every distinct column the expression refers to, in first-seen order.
std::vector<Column> referenced_columns(const ExprRef& e);

// Builders.
ExprRef col(std::string name);
ExprRef qualified_col(std::string relation, std::string name);
ExprRef lit(ScalarValue v);
ExprRef binary(ExprRef l, Operator op, ExprRef r);
ExprRef and_(ExprRef l, ExprRef r);
ExprRef or_(ExprRef l, ExprRef r);
ExprRef eq(ExprRef l, ExprRef r);
ExprRef unary(UnaryOp op, ExprRef e);
ExprRef not_(ExprRef e);
ExprRef is_null(ExprRef e);
ExprRef is_not_null(ExprRef e);
ExprRef between(ExprRef e, ExprRef low, ExprRef high, bool negated = false);
ExprRef like(ExprRef e, ExprRef pattern, bool negated = false, std::optional<char> escape = std::nullopt,
             bool case_insensitive = false);
ExprRef in_list(ExprRef e, std::vector<ExprRef> list, bool negated = false);
ExprRef cast(ExprRef e, arrow::DataTypeRef type);
ExprRef try_cast(ExprRef e, arrow::DataTypeRef type);
ExprRef call(std::string name, std::vector<ExprRef> args);
ExprRef case_(ExprRef operand, std::vector<std::pair<ExprRef, ExprRef>> when_then, ExprRef else_expr);
ExprRef count(std::vector<ExprRef> args, bool distinct = false);
ExprRef max(ExprRef arg);
ExprRef alias(ExprRef e, std::string name);

// The type two numeric operands of arithmetic meet in (Null yields to the other side), as
// arithmetic_coercion chooses it.
Result<arrow::DataTypeRef> arithmetic_result_type(const arrow::DataTypeRef& l, const arrow::DataTypeRef& r);

}  // namespace sql

#pragma once
// The SQL syntax tree: what the parser read, before any meaning is given to it. Names keep
// their quoting, numbers their text and operators their written form, so that each caller
// can apply its own rules (folding, literal typing, which forms it accepts) and print a
// refused form back as SQL.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sql::ast {

struct Expr;
using ExprPtr = std::shared_ptr<const Expr>;

struct Ident {
  std::string value;
  char quote = 0;  // 0 for a plain word, else the opening quote character
  std::string to_sql() const;
};

enum class ValueKind : uint8_t {
  Number,          // text as written: 12, 1.5, 2e3
  SingleQuoted,    // 'text' (quotes removed, doubled quotes undone)
  DoubleQuoted,    // "text" where the dialect reads it as a string
  HexString,       // X'0aff': the text between the quotes
  NationalString,  // N'text'
  Boolean,
  Null,
  Placeholder,  // ? or $1
};

struct Value {
  ValueKind kind;
  std::string text;
  bool boolean = false;
  std::string to_sql() const;
};

enum class BinaryOperator : uint8_t {
  Plus, Minus, Multiply, Divide, Modulo, StringConcat,
  Gt, Lt, GtEq, LtEq, Eq, NotEq,
  And, Or, Xor,
  Spaceship,  // <=>
  BitwiseOr, BitwiseAnd, BitwiseXor, ShiftLeft, ShiftRight,
  IntegerDivide,  // DIV
  RegexMatch, RegexIMatch, RegexNotMatch, RegexNotIMatch,  // ~ ~* !~ !~*
  Arrow, LongArrow,  // -> ->>
};
// The operator as written in SQL: "+", "AND", "<=>", "DIV".
const char* to_sql(BinaryOperator op);

enum class UnaryOperator : uint8_t { Plus, Minus, Not, BitwiseNot };
// The operator's name: "Plus", "Minus", "Not", "BitwiseNot".
const char* name_of(UnaryOperator op);

// A type as written in CAST(x AS t) or t 'text'.
struct DataType {
  std::string name;             // upper-case words joined by single spaces: "INT UNSIGNED"
  std::vector<uint64_t> args;   // the numbers in parentheses, if any
  bool has_args = false;        // parentheses were written (possibly empty)
  bool time_zone = false;       // WITH / WITHOUT TIME ZONE was written
  std::string to_sql() const;
};

struct Identifier { Ident ident; };
struct CompoundIdentifier { std::vector<Ident> parts; };
struct Literal { Value value; };
struct Nested { ExprPtr expr; };

enum class IsKind : uint8_t { Null, NotNull, True, NotTrue, False, NotFalse, Unknown, NotUnknown };
struct IsCheck {
  IsKind kind;
  ExprPtr expr;
};
struct IsDistinctFrom {
  ExprPtr left;
  ExprPtr right;
  bool negated;  // IS NOT DISTINCT FROM
};
struct Between {
  ExprPtr expr;
  bool negated;
  ExprPtr low;
  ExprPtr high;
};
struct InList {
  ExprPtr expr;
  std::vector<ExprPtr> list;
  bool negated;
};
struct Like {
  bool negated;
  bool case_insensitive;  // ILIKE
  ExprPtr expr;
  ExprPtr pattern;
  std::optional<std::string> escape;
};
// RLIKE, REGEXP and SIMILAR TO.
struct PatternMatch {
  std::string keyword;  // as printed: "RLIKE", "REGEXP", "SIMILAR TO"
  bool negated;
  ExprPtr expr;
  ExprPtr pattern;
};
struct BinaryOp {
  ExprPtr left;
  BinaryOperator op;
  ExprPtr right;
};
struct UnaryOp {
  UnaryOperator op;
  ExprPtr expr;
};
enum class CastKind : uint8_t { Cast, TryCast, SafeCast, DoubleColon };
struct Cast {
  CastKind kind;
  ExprPtr expr;
  DataType type;
};
struct TypedString {
  DataType type;
  Value value;
};
struct FunctionArg {
  enum class Kind : uint8_t { Unnamed, Named, Wildcard };
  Kind kind = Kind::Unnamed;
  std::string name;  // Named
  ExprPtr expr;      // Unnamed and Named
};
struct Function {
  std::vector<Ident> name;
  // Absent when the name was written without parentheses.
  std::optional<std::vector<FunctionArg>> args;
  bool distinct = false;
};
struct Array { std::vector<ExprPtr> elems; };
struct Access {
  enum class Kind : uint8_t { Dot, Subscript, Slice };
  Kind kind;
  ExprPtr key;    // Dot: the identifier; Subscript: the index; Slice: lower bound (may be null)
  ExprPtr upper;  // Slice: upper bound (may be null)
};
// e[k], e['f'], (e).f, e[a:b] chained after any expression.
struct FieldAccess {
  ExprPtr root;
  std::vector<Access> accesses;
};
// A JSON path after an expression: e:k, e:k.f, e:k[1], e:"K"['f']. The path's first key
// follows the colon; each later step is a dot and a key, or a bracketed expression.
struct JsonPathStep {
  enum class Kind : uint8_t { Key, Bracket };
  Kind kind;
  Ident key;     // Key: the name as written, quoted or not
  ExprPtr expr;  // Bracket: the expression between the brackets
};
struct JsonAccess {
  ExprPtr value;
  std::vector<JsonPathStep> path;  // never empty; the first step is a Key
};
struct Case {
  ExprPtr operand;  // null for the searched form
  std::vector<std::pair<ExprPtr, ExprPtr>> when_then;
  ExprPtr else_expr;
};
struct Tuple { std::vector<ExprPtr> elems; };

struct Expr {
  using Node = std::variant<Identifier, CompoundIdentifier, Literal, Nested, IsCheck, IsDistinctFrom, Between,
                            InList, Like, PatternMatch, BinaryOp, UnaryOp, Cast, TypedString, Function, Array,
                            FieldAccess, JsonAccess, Case, Tuple>;
  Node node;
  // Levels of nodes from here to the deepest leaf (1 for a leaf).
  int depth = 1;

  template <typename T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  // The expression printed back as SQL.
  std::string to_sql() const;
};

ExprPtr make(Expr::Node node);

struct SelectItem {
  enum class Kind : uint8_t { Expr, Aliased, Wildcard, QualifiedWildcard };
  Kind kind;
  ExprPtr expr;  // Expr and Aliased
  Ident alias;   // Aliased
};

struct Select {
  std::vector<SelectItem> projection;
  std::vector<std::vector<Ident>> from;  // table names, dotted parts
  ExprPtr selection;                      // WHERE; null when absent
};

// A query: a plain SELECT, or a set operation (UNION, EXCEPT, INTERSECT) over queries.
struct Query {
  std::optional<Select> select;  // set when the body is a plain SELECT
  std::string set_operator;      // set otherwise: "UNION", "EXCEPT", "INTERSECT"
};

struct Statement {
  Query query;  // the only statement kind the parser reads
};

}  // namespace sql::ast

/*
 * Turns a parsed SQL expression into a logical one by recursion: convert_sql_expr tests the node's
 * kind, converts its children through itself and joins the results with the SQL layer's builders.
 * Names, literals, types and field accesses have their own converters, while function calls other
 * than is_valid go to the SQL layer's own planner with EngineCalls as the lookup. The planner
 * object is only read, for its function registries and for whether relations are enabled. The
 * first failure ends the conversion and is returned, so the order in which children are converted
 * decides which error a caller sees.
 */
#include "vimra-sqlplan/convert.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "platform/sql/parser.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"
#include "vimra-sqlplan/dialect.h"
#include "vimra-sqlplan/field_access.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/literal_coercion.h"
#include "vimra-sqlplan/planner_context.h"

namespace vimra::sqlplan {

namespace ast = sql::ast;

namespace {

// The location is a default argument so that it is evaluated at the place that calls refuse; taken
// inside the body it would belong to this helper.
VimraError refuse(std::string message, VimraError::Loc loc = VimraError::Loc::current()) {
  return VimraError::invalid_input(message, loc);
}

std::unexpected<VimraError> not_supported_sql(const ast::Expr& e) {
  return std::unexpected(refuse(fmt::format("Expression '{}' is not supported SQL in vimra", e.to_sql())));
}

// Changes only the bytes A to Z, so multi-byte UTF-8 sequences come through intact and the locale
// plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads `text` as dotted identifiers, the way a qualified column name is read: a
// double-quoted part keeps its text, a plain one is folded to ASCII lower case. Nothing
// when the text is not one to four such parts.
std::optional<std::vector<std::string>> read_dotted_name(std::string_view text) {
  VimraDialect d;
  std::vector<std::string> parts;
  size_t i = 0;
  // Each round reads one part and then needs either the end of the text or a dot. An empty text
  // and a trailing dot, as in `a.`, both meet the end where a part should start and give nothing.
  for (;;) {
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '"') {
      std::string part;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        if (text[i] == '"') {
          // A doubled quote inside a quoted part stands for one quote: `"a""b"` is the single part
          // a"b. This test must come before the closing one, or the part would end at the first of
          // the two.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            part += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        part += text[i++];
      }
      if (!closed) return std::nullopt;
      parts.push_back(std::move(part));
    } else {
      size_t start = i;
      size_t j = i;
      if (!d.is_identifier_start_cp(sql::decode_utf8(text, j))) return std::nullopt;
      i = j;
      while (i < text.size()) {
        // Decoding advances j, and i follows only once the code point is accepted, so a refused
        // one stays in place for the dot test below.
        j = i;
        if (!d.is_identifier_part_cp(sql::decode_utf8(text, j))) break;
        i = j;
      }
      parts.push_back(ascii_lower(text.substr(start, i - start)));
    }
    if (i == text.size()) break;
    // This also refuses text that directly follows a closing quote, as in `"a"b`.
    if (text[i] != '.') return std::nullopt;
    ++i;
  }
  if (parts.size() > 4) return std::nullopt;
  return parts;
}

// Joins the first n parts, and n must not exceed parts.size(). column_from_identifiers passes one
// less than the size to leave the column name out: {a, b, c} with 2 gives a.b.
std::string join_dotted(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i > 0 ? "." : "") + parts[i];
  return out;
}

sql::ExprRef column(std::optional<std::string> relation, std::string name) {
  return std::make_shared<const sql::Expr>(sql::Column{std::move(relation), std::move(name)});
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// X'...': digits two at a time; with an odd count the first digit alone is the first
// byte; anything that is not a hex digit makes the value null.
std::optional<std::string> decode_hex(std::string_view text) {
  std::string out;
  size_t i = 0;
  // `ABC` becomes the two bytes 0A and BC. Taking the odd digit first leaves an even number of
  // digits, which keeps text[i + 1] in the loop below within range.
  if (text.size() % 2 == 1) {
    auto d = hex_digit(text[0]);
    if (!d) return std::nullopt;
    out += static_cast<char>(*d);
    i = 1;
  }
  for (; i < text.size(); i += 2) {
    auto hi = hex_digit(text[i]);
    auto lo = hex_digit(text[i + 1]);
    if (!hi || !lo) return std::nullopt;
    out += static_cast<char>(*hi * 16 + *lo);
  }
  return out;
}

// Renders names for error messages, as in ["a", "b"]; quotes inside an item are not escaped.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i > 0 ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

// Levenshtein distance over bytes, kept in a single row: before round i, row[j] is the distance
// between the first i - 1 bytes of a and the first j bytes of b. `max` against `min` gives 2, one
// for each replaced letter.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diag holds the previous round's value for j - 1, which the row has already overwritten by
    // the time it is needed; hence up is saved before row[j] is assigned.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Function calls as the SQL engine plans them: names looked up exactly as written in the
// planner's registries, arguments by the engine's generic rules (no name folding).
class EngineCalls final : public sql::CallPlanner {
 public:
  // Keeps a reference, so the provider must outlive this object; convert_function creates one on
  // the stack for a single call.
  explicit EngineCalls(const PlannerContextProvider& provider) : provider_(provider) {}

  // Tries the scalar registry, then the aggregate one, then the window one, so a name present in
  // several resolves to the scalar function. A hit in the window registry only selects a clearer
  // refusal.
  sql::Result<sql::ExprRef> plan_call(const ast::Function& f, std::vector<sql::ExprRef> args) const override {
    if (f.name.size() != 1) {
      std::string shown;
      for (const auto& part : f.name) shown += (shown.empty() ? "" : ".") + part.to_sql();
      return std::unexpected(sql::SqlError::plan(fmt::format("Unsupported function name: {}", shown)));
    }
    const std::string& name = f.name[0].value;
    // True for a lone `*` argument, as in count(*). Scalar functions refuse it, and count is then
    // built with an empty argument list.
    bool star = f.args && f.args->size() == 1 && (*f.args)[0].kind == ast::FunctionArg::Kind::Wildcard;
    if (auto udf = provider_.get_function_meta(name)) {
      if (star || f.distinct) {
        return std::unexpected(sql::SqlError::plan(fmt::format("{} is not an aggregate function", name)));
      }
      return std::make_shared<const sql::Expr>(sql::ScalarFunction{name, std::move(args), std::move(udf)});
    }
    if (provider_.get_aggregate_meta(name)) {
      if (name == "count") return star ? sql::count({}, f.distinct) : sql::count(std::move(args), f.distinct);
      // DISTINCT is not passed on for max, as repeated values cannot change a maximum.
      if (name == "max" && args.size() == 1) return sql::max(args[0]);
      return std::unexpected(sql::SqlError::plan(fmt::format("Aggregate function {} is not supported here", name)));
    }
    if (provider_.get_window_meta(name)) {
      return std::unexpected(sql::SqlError::plan(fmt::format("Window function {} is not supported here", name)));
    }
    std::string message = fmt::format("Invalid function '{}'.", name);
    std::string best;
    size_t best_distance = SIZE_MAX;
    // Both sides are lowered for the comparison although the lookup above is not, so a name wrong
    // only in its case has distance 0 to the registered one. On a tie the earlier candidate stays,
    // which puts scalar names ahead of aggregate names.
    for (const auto& names : {provider_.udf_names(), provider_.udaf_names()}) {
      for (const auto& candidate : names) {
        size_t d = edit_distance(ascii_lower(name), ascii_lower(candidate));
        if (d < best_distance) best_distance = d, best = candidate;
      }
    }
    // best stays empty when neither registry offers a name, and the hint is then left out.
    if (!best.empty()) message += fmt::format("\nDid you mean '{}'?", best);
    return std::unexpected(sql::SqlError::plan(std::move(message)));
  }

 private:
  const PlannerContextProvider& provider_;
};

// Literal elements of an array literal: a value, or a minus sign before a number.
Result<sql::ScalarValue> array_element(const ast::Expr& e, size_t position) {
  const ast::Expr* shown = &e;
  if (auto* l = e.as<ast::Literal>()) {
    VIMRA_ASSIGN_OR_RETURN(auto v, convert_value(l->value));
    if (auto* lit = v->as<sql::Literal>()) return lit->value;
  } else if (auto* u = e.as<ast::UnaryOp>(); u && u->op == ast::UnaryOperator::Minus) {
    // From here the message shows the operand without its minus sign.
    shown = u->expr.get();
    if (auto* l = u->expr->as<ast::Literal>(); l && l->value.kind == ast::ValueKind::Number) {
      // The sign goes into the parse, not onto its result, so -9223372036854775808 stays an Int64.
      // The unchecked dereference after it relies on convert_number returning nothing but literals
      // on success.
      VIMRA_ASSIGN_OR_RETURN(auto v, convert_number(l->value.text, true));
      return v->as<sql::Literal>()->value;
    }
  }
  return std::unexpected(
      refuse(fmt::format("Expected a literal value in array, instead got {} at position {}", shown->to_sql(), position)));
}

// Builds one list literal whose element type is set by the first element; later elements are
// fitted to it or refused. Each element becomes an Arrow array of its own, and these are then
// concatenated, which needs them all to have the same type.
Result<sql::ExprRef> array_literal(const ast::Array& a) {
  std::vector<sql::ScalarValue> values;
  for (size_t i = 0; i < a.elems.size(); ++i) {
    VIMRA_ASSIGN_OR_RETURN(auto v, array_element(*a.elems[i], i));
    values.push_back(std::move(v));
  }
  arrow::DataTypeRef type = values.empty() ? arrow::null() : values[0].data_type();
  std::vector<arrow::ArrayRef> arrays;
  for (auto& v : values) {
    if (!v.data_type()->equals(*type)) {
      if (v.data_type()->id() == arrow::TypeId::Null) {
        // A NULL after a typed first element is a null of that type.
        v = sql::ScalarValue::null_of(type);
      } else {
        auto coerced = coerce_scalar_to_type(v, type);
        if (!coerced) {
          return std::unexpected(refuse(fmt::format("Array expressions must have a consistent datatype. Expected: {}, got: {}",
                                                    type->to_string(), v.data_type()->to_string())));
        }
        v = std::move(*coerced);
      }
    }
    arrays.push_back(v.array());
  }
  arrow::ArrayRef items;
  if (arrays.empty()) {
    // There is nothing to concatenate for `[]`, so a zero-length array of the null type stands in
    // as the items.
    VIMRA_ASSIGN_OR_RETURN(items, sql::ScalarValue().to_array(0));
  } else {
    items = VIMRA_TRY(arrow::compute::concat(arrays));
  }
  return sql::lit(sql::ScalarValue::list(items));
}

// Starts from the root and wraps the expression once per access, left to right. With root a and
// the accesses .b, ['c'] and [0], it asks for field b of a, then field c of that, and last for the
// element at index 0.
Result<sql::ExprRef> field_access_chain(const FilterPlanner& planner, const ast::FieldAccess& fa) {
  VIMRA_ASSIGN_OR_RETURN(auto current, convert_sql_expr(planner, *fa.root));
  for (const auto& access : fa.accesses) {
    AccessKey key;
    switch (access.kind) {
      case ast::Access::Kind::Dot:
        if (auto* id = access.key->as<ast::Identifier>()) {
          key = id->ident.value;
          break;
        }
        return std::unexpected(refuse("Only dot notation or index access is supported for field access"));
      case ast::Access::Kind::Subscript:
        // A quoted subscript names a field, so ['c'] means the same as .c. It has to be caught
        // before the general conversion, which would make a string literal of it and send it down
        // the index path.
        if (auto* l = access.key->as<ast::Literal>();
            l && (l->value.kind == ast::ValueKind::SingleQuoted || l->value.kind == ast::ValueKind::DoubleQuoted)) {
          key = l->value.text;
        } else {
          VIMRA_ASSIGN_OR_RETURN(auto index, convert_sql_expr(planner, *access.key));
          key = std::move(index);
        }
        break;
      case ast::Access::Kind::Slice: return std::unexpected(refuse("Slice subscript is not supported"));
    }
    VIMRA_ASSIGN_OR_RETURN(current, plan_field_access(planner, std::move(current), std::move(key)));
  }
  return current;
}

Result<sql::Operator> binary_operator(ast::BinaryOperator op) {
  using B = ast::BinaryOperator;
  switch (op) {
    case B::Plus: return sql::Operator::Plus;
    case B::Minus: return sql::Operator::Minus;
    case B::Multiply: return sql::Operator::Multiply;
    case B::Divide: return sql::Operator::Divide;
    case B::Modulo: return sql::Operator::Modulo;
    case B::StringConcat: return sql::Operator::StringConcat;
    case B::Gt: return sql::Operator::Gt;
    case B::Lt: return sql::Operator::Lt;
    case B::GtEq: return sql::Operator::GtEq;
    case B::LtEq: return sql::Operator::LtEq;
    case B::Eq: return sql::Operator::Eq;
    case B::NotEq: return sql::Operator::NotEq;
    case B::And: return sql::Operator::And;
    case B::Or: return sql::Operator::Or;
    default: return std::unexpected(refuse(fmt::format("Operator {} is not supported", ast::to_sql(op))));
  }
}

// Folds the sign into a number literal and wraps any other operand in a Negative node. Only a bare
// literal is folded: in -(5) the operand is a Nested node and takes the general path.
Result<sql::ExprRef> unary_minus(const FilterPlanner& planner, const ast::Expr& operand) {
  if (auto* l = operand.as<ast::Literal>(); l && l->value.kind == ast::ValueKind::Number) {
    const std::string& text = l->value.text;
    int64_t i = 0;
    auto [iend, iec] = std::from_chars(text.data(), text.data() + text.size(), i);
    // The end test makes `1.5` and `1e3` fail here, since from_chars stops at the dot or the e,
    // and they go on to strtod. The text has no sign of its own, so negating the value cannot
    // overflow.
    if (iec == std::errc() && iend == text.data() + text.size()) return sql::lit(sql::ScalarValue::int64(-i));
    char* end = nullptr;
    double f = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size()) return sql::lit(sql::ScalarValue::float64(-f));
    return std::unexpected(
        refuse(fmt::format("negative operator can be only applied to integer and float operands, got: {}", text)));
  }
  VIMRA_ASSIGN_OR_RETURN(auto e, convert_sql_expr(planner, operand));
  return sql::unary(sql::UnaryOp::Negative, std::move(e));
}

}  // namespace

// With relations enabled, a.b.c is column b of relation a with an access to field c; without them
// it is column a with accesses to b and then c. parts must not be empty, as the first one is read
// unconditionally.
sql::ExprRef column_from_identifiers(const std::vector<ast::Ident>& parts, bool relations_enabled) {
  sql::ExprRef out;
  std::vector<ast::Ident> rest;
  if (relations_enabled && parts.size() >= 2) {
    // Only the relation is folded here; the column name in parts[1] is taken exactly as written. A
    // relation that does not read as a dotted name is kept verbatim.
    auto table = read_dotted_name(parts[0].value);
    std::string relation = table ? join_dotted(*table, table->size()) : parts[0].value;
    out = column(std::move(relation), parts[1].value);
    rest.assign(parts.begin() + 2, parts.end());
  } else {
    auto name = read_dotted_name(parts[0].value);
    if (!name) {
      // Text that is not a dotted name, such as a.b.c.d.e with its five parts, is used whole as
      // the column name, without folding.
      out = column(std::nullopt, parts[0].value);
    } else if (name->size() == 1) {
      out = column(std::nullopt, (*name)[0]);
    } else {
      // One identifier may itself contain dots: the text a.b.c gives relation a.b and column c,
      // even when relations are not enabled.
      out = column(join_dotted(*name, name->size() - 1), name->back());
    }
    rest.assign(parts.begin() + 1, parts.end());
  }
  wrap_field_access(out, rest);
  return out;
}

// Tries the whole text as an integer first and as a floating-point number second. `42` gives an
// Int64; `4.2` stops at the dot, and 9223372036854775808 is out of range, so both become Float64.
// The copy in s also provides the terminating zero that strtod needs and a string_view does not
// promise.
Result<sql::ExprRef> convert_number(std::string_view text, bool negative) {
  std::string s = negative ? "-" + std::string(text) : std::string(text);
  int64_t i = 0;
  auto [iend, iec] = std::from_chars(s.data(), s.data() + s.size(), i);
  if (iec == std::errc() && iend == s.data() + s.size()) return sql::lit(sql::ScalarValue::int64(i));
  char* end = nullptr;
  double f = std::strtod(s.c_str(), &end);
  if (!s.empty() && end == s.c_str() + s.size()) return sql::lit(sql::ScalarValue::float64(f));
  return std::unexpected(refuse(fmt::format("'{}' is not supported number value.", s)));
}

Result<sql::ExprRef> convert_value(const ast::Value& v) {
  switch (v.kind) {
    case ast::ValueKind::Number: return convert_number(v.text, false);
    case ast::ValueKind::SingleQuoted:
    case ast::ValueKind::DoubleQuoted: return sql::lit(sql::ScalarValue::utf8(v.text));
    case ast::ValueKind::HexString: {
      auto bytes = decode_hex(v.text);
      // Malformed hex is not an error: the value becomes a null that still has the binary type.
      if (!bytes) return sql::lit(sql::ScalarValue::binary(std::nullopt));
      return sql::lit(sql::ScalarValue::binary(*bytes));
    }
    case ast::ValueKind::Boolean: return sql::lit(sql::ScalarValue::boolean(v.boolean));
    case ast::ValueKind::Null: return sql::lit(sql::ScalarValue());
    default: return std::unexpected(refuse(fmt::format("Unsupported value {}", v.to_sql())));
  }
}

// Type names are compared exactly and in upper case, so `n` has to arrive in that form; any other
// spelling ends in the unsupported-type error at the bottom.
Result<arrow::DataTypeRef> convert_data_type(const ast::DataType& t) {
  const std::string& n = t.name;
  if (n == "STRING") return arrow::utf8();
  if (n == "BINARY") return arrow::binary();
  if (n == "BOOLEAN") return arrow::boolean();
  if (n == "TINYINT") return arrow::int8();
  if (n == "TINYINT UNSIGNED") return arrow::uint8();
  if (n == "SMALLINT") return arrow::int16();
  if (n == "SMALLINT UNSIGNED") return arrow::uint16();
  if (n == "INT" || n == "INTEGER") return arrow::int32();
  if (n == "INT UNSIGNED" || n == "INTEGER UNSIGNED") return arrow::uint32();
  if (n == "BIGINT") return arrow::int64();
  if (n == "BIGINT UNSIGNED") return arrow::uint64();
  if (n == "FLOAT") return arrow::float32();
  if (n == "DOUBLE") return arrow::float64();
  if (n == "DATE") return arrow::date32();
  if (n == "DATETIME" || n == "TIMESTAMP") {
    if (t.time_zone) return std::unexpected(refuse("Timezone not supported in timestamp"));
    // Microseconds apply when no precision is given. A precision counts fractional digits and must
    // match an Arrow unit exactly: TIMESTAMP(3) is in milliseconds, while TIMESTAMP(4) is refused.
    arrow::TimeUnit unit = arrow::TimeUnit::Microsecond;
    if (!t.args.empty()) {
      switch (t.args[0]) {
        case 0: unit = arrow::TimeUnit::Second; break;
        case 3: unit = arrow::TimeUnit::Millisecond; break;
        case 6: unit = arrow::TimeUnit::Microsecond; break;
        case 9: unit = arrow::TimeUnit::Nanosecond; break;
        default: return std::unexpected(refuse(fmt::format("Unsupported datetime resolution: {}", t.args[0])));
      }
    }
    return arrow::timestamp(unit);
  }
  if (n == "DECIMAL") {
    // Both numbers are required, with no default scale: DECIMAL(10) is refused with Precision(10)
    // in the message, and a bare DECIMAL with None.
    if (t.args.size() != 2) {
      std::string given = t.args.empty() ? "None" : fmt::format("Precision({})", t.args[0]);
      return std::unexpected(refuse(fmt::format("Must provide precision and scale for decimal: {}", given)));
    }
    // Taken as 8-bit values without a range check, as the type's own constructor expects.
    return arrow::decimal128(static_cast<uint8_t>(t.args[0]), static_cast<int8_t>(t.args[1]));
  }
  static const std::vector<std::string> kSupported = {
      "int [unsigned]", "tinyint [unsigned]", "smallint [unsigned]", "bigint [unsigned]",
      "float",          "double",             "string",              "binary",
      "date",           "timestamp(precision)", "datetime(precision)", "decimal(precision,scale)",
      "boolean"};
  return std::unexpected(
      refuse(fmt::format("Unsupported data type: {}. Supported types: {}", t.to_sql(), debug_list(kSupported))));
}

Result<sql::ExprRef> convert_function(const FilterPlanner& planner, const ast::Function& call) {
  // is_valid is handled here and not looked up in a registry: is_valid(x) becomes x IS NOT NULL.
  // The match is on the exact lower-case name, so IS_VALID goes to the registries like any other
  // name.
  if (!call.name.empty() && call.name[0].value == "is_valid") {
    if (!call.args) return std::unexpected(refuse("Unsupported function args: None"));
    if (call.name.size() != 1) {
      std::vector<std::string> names;
      for (const auto& p : call.name) names.push_back(p.value);
      return std::unexpected(refuse(fmt::format("Function name must have 1 part, got: {}", debug_list(names))));
    }
    if (call.args->empty()) return std::unexpected(refuse("is_valid needs one argument"));
    const auto& first = (*call.args)[0];
    if (first.kind != ast::FunctionArg::Kind::Unnamed) {
      std::string shown = first.kind == ast::FunctionArg::Kind::Wildcard ? "*" : first.name + " => " + first.expr->to_sql();
      return std::unexpected(refuse(fmt::format("Unsupported function args: {}", shown)));
    }
    VIMRA_ASSIGN_OR_RETURN(auto e, convert_sql_expr(planner, *first.expr));
    return sql::is_not_null(std::move(e));
  }
  // The whole call, arguments included, is planned by the SQL layer and not by convert_sql_expr,
  // so this file's rules for names and literals do not reach inside it. calls must live until
  // to_logical returns, as it is passed by address.
  EngineCalls calls(planner.context_provider());
  auto out = sql::to_logical(*ast::make(call), sql::generic_dialect(), &calls);
  if (!out) {
    return std::unexpected(VimraError::invalid_input(box_error(std::move(out).error())).with_context("Error parsing function"));
  }
  return std::move(*out);
}

Result<sql::ExprRef> plan_field_access(const FilterPlanner& planner, sql::ExprRef operand, AccessKey key) {
  if (auto* name = std::get_if<std::string>(&key)) return field_access_call(std::move(operand), *name);
  // An index step is a call to the registered array_element function, with the operand first and
  // the index second. If the provider does not know that function, indexing fails although named
  // field access still works.
  auto element = planner.context_provider().get_function_meta("array_element");
  if (!element) return std::unexpected(refuse("Field access could not be planned"));
  std::vector<sql::ExprRef> args{std::move(operand), std::get<sql::ExprRef>(std::move(key))};
  return std::make_shared<const sql::Expr>(sql::ScalarFunction{element->name(), std::move(args), element});
}

// The tests run in order and the first matching node type wins; a node that matches none reaches
// the refusal at the end. Parentheses leave no trace in the result, since a Nested node is
// replaced by its converted content.
Result<sql::ExprRef> convert_sql_expr(const FilterPlanner& planner, const ast::Expr& e) {
  using namespace sql::ast;
  if (auto* n = e.as<Nested>()) return convert_sql_expr(planner, *n->expr);
  if (auto* n = e.as<Identifier>()) {
    // Backticks give a column named exactly so, without folding or splitting at dots, while double
    // quotes make a string literal, not a name. Only an identifier with neither goes through the
    // folding rules: Foo becomes column foo.
    if (n->ident.quote == '`') return column(std::nullopt, n->ident.value);
    if (n->ident.quote == '"') return sql::lit(sql::ScalarValue::utf8(n->ident.value));
    return column_from_identifiers({n->ident}, planner.relations_enabled());
  }
  if (auto* n = e.as<CompoundIdentifier>()) return column_from_identifiers(n->parts, planner.relations_enabled());
  if (auto* n = e.as<FieldAccess>()) return field_access_chain(planner, *n);
  if (e.as<JsonAccess>()) return std::unexpected(refuse("JSON access is not supported"));
  if (auto* n = e.as<ast::Literal>()) return convert_value(n->value);
  if (auto* n = e.as<IsCheck>()) {
    // Indexed by the integer value of n->kind, so the entries must keep the order of IsKind. The
    // two Unknown kinds have no entry and have to be refused before the lookup.
    static constexpr sql::UnaryOp kOps[] = {sql::UnaryOp::IsNull,    sql::UnaryOp::IsNotNull, sql::UnaryOp::IsTrue,
                                            sql::UnaryOp::IsNotTrue, sql::UnaryOp::IsFalse,   sql::UnaryOp::IsNotFalse};
    if (n->kind == IsKind::Unknown || n->kind == IsKind::NotUnknown) return not_supported_sql(e);
    VIMRA_ASSIGN_OR_RETURN(auto inner, convert_sql_expr(planner, *n->expr));
    return sql::unary(kOps[static_cast<int>(n->kind)], std::move(inner));
  }
  if (auto* n = e.as<ast::Between>()) {
    VIMRA_ASSIGN_OR_RETURN(auto v, convert_sql_expr(planner, *n->expr));
    VIMRA_ASSIGN_OR_RETURN(auto lo, convert_sql_expr(planner, *n->low));
    VIMRA_ASSIGN_OR_RETURN(auto hi, convert_sql_expr(planner, *n->high));
    return sql::between(std::move(v), std::move(lo), std::move(hi), n->negated);
  }
  if (auto* n = e.as<ast::InList>()) {
    VIMRA_ASSIGN_OR_RETURN(auto v, convert_sql_expr(planner, *n->expr));
    std::vector<sql::ExprRef> list;
    for (const auto& item : n->list) {
      VIMRA_ASSIGN_OR_RETURN(auto c, convert_sql_expr(planner, *item));
      list.push_back(std::move(c));
    }
    return sql::in_list(std::move(v), std::move(list), n->negated);
  }
  if (auto* n = e.as<ast::Like>()) {
    VIMRA_ASSIGN_OR_RETURN(auto v, convert_sql_expr(planner, *n->expr));
    VIMRA_ASSIGN_OR_RETURN(auto p, convert_sql_expr(planner, *n->pattern));
    std::optional<char> escape;
    // Only the first byte of the escape text is used; an absent or empty one leaves escape unset.
    if (n->escape && !n->escape->empty()) escape = (*n->escape)[0];
    return sql::like(std::move(v), std::move(p), n->negated, escape, n->case_insensitive);
  }
  if (auto* n = e.as<BinaryOp>()) {
    VIMRA_ASSIGN_OR_RETURN(auto l, convert_sql_expr(planner, *n->left));
    // Sits between the operands on purpose of order: an error in the left operand is reported
    // ahead of an unsupported operator, and that ahead of an error in the right one.
    VIMRA_ASSIGN_OR_RETURN(auto op, binary_operator(n->op));
    VIMRA_ASSIGN_OR_RETURN(auto r, convert_sql_expr(planner, *n->right));
    return sql::binary(std::move(l), op, std::move(r));
  }
  if (auto* n = e.as<ast::UnaryOp>()) {
    switch (n->op) {
      case UnaryOperator::Not:
      case UnaryOperator::BitwiseNot: {
        VIMRA_ASSIGN_OR_RETURN(auto inner, convert_sql_expr(planner, *n->expr));
        return sql::not_(std::move(inner));
      }
      case UnaryOperator::Minus: return unary_minus(planner, *n->expr);
      default: return std::unexpected(refuse(fmt::format("Unary operator '{}' is not supported", name_of(n->op))));
    }
  }
  if (auto* n = e.as<ast::Cast>()) {
    VIMRA_ASSIGN_OR_RETURN(auto inner, convert_sql_expr(planner, *n->expr));
    VIMRA_ASSIGN_OR_RETURN(auto type, convert_data_type(n->type));
    return sql::cast(std::move(inner), std::move(type));
  }
  if (auto* n = e.as<TypedString>()) {
    const auto& v = n->value;
    // Checked before the type is converted, so a wrong kind of value is reported even when the
    // type is unsupported too.
    if (v.kind != ValueKind::SingleQuoted && v.kind != ValueKind::DoubleQuoted && v.kind != ValueKind::NationalString) {
      return std::unexpected(VimraError::internal("Expected option to have value"));
    }
    VIMRA_ASSIGN_OR_RETURN(auto type, convert_data_type(n->type));
    // A typed string is a cast of its text: DATE '2024-01-01' becomes a Utf8 literal cast to
    // Date32. The text is not examined here, so a malformed date passes this conversion.
    return sql::cast(sql::lit(sql::ScalarValue::utf8(v.text)), std::move(type));
  }
  if (auto* n = e.as<ast::Function>()) return convert_function(planner, *n);
  if (auto* n = e.as<ast::Array>()) return array_literal(*n);
  return not_supported_sql(e);
}

}  // namespace vimra::sqlplan

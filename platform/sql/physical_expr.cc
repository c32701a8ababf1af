/*
 * Compiles logical expressions into trees of physical nodes that compute themselves over Arrow
 * record batches. create_physical_expr builds a tree from the leaves up, binds column names to
 * positions, and asks each compiled node for its data_type, so an operand type refused there stops
 * planning before a batch is read. At run time evaluate on the root pulls a scalar or an array
 * from its children and hands it to shared kernels such as apply_binary. Nodes are immutable and
 * shared, so a rewrite takes children() and passes a list of the same order and length to
 * with_new_children().
 */
#include "platform/sql/physical_expr.h"

#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/interleave.h"
#include "platform/arrow/compute/take.h"
#include "platform/sql/type_coercion.h"
#include "platform/sql/udf.h"

namespace sql {

namespace {

// The cast gives null when the other expression is of another class. The equals methods test that
// pointer first, so nodes of different kinds are simply unequal.
template <typename T>
const T* same_kind(const PhysicalExpr& o) {
  return dynamic_cast<const T*>(&o);
}

// Compares pairwise and in order, so the lists (1, 2) and (2, 1) differ. Two empty lists are
// equal.
bool all_equal(const std::vector<PhysicalExprRef>& a, const std::vector<PhysicalExprRef>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]->equals(*b[i])) return false;
  }
  return true;
}

std::string join(const std::vector<PhysicalExprRef>& es) {
  std::string out;
  for (size_t i = 0; i < es.size(); ++i) out += (i ? ", " : "") + es[i]->to_string();
  return out;
}

// The with_new_children methods call this before they index into the vector, so a wrong count
// becomes an internal error and not a read past the end.
Result<void> expect_children(const std::vector<PhysicalExprRef>& c, size_t n, const char* what) {
  if (c.size() != n) {
    return std::unexpected(SqlError::internal(fmt::format("{} takes {} children, got {}", what, n, c.size())));
  }
  return {};
}

// An untyped NULL has this type. The type checks below let it stand in for the operand type an
// operator needs, so x AND NULL can still be planned.
bool is_null_type(const arrow::DataTypeRef& t) { return t->id() == arrow::TypeId::Null; }
bool is_text(const arrow::DataTypeRef& t) {
  return t->is_utf8() || t->id() == arrow::TypeId::Utf8View || t->id() == arrow::TypeId::Dictionary;
}

// A function's result is checked against the batch because later steps pair values with rows by
// position. A scalar passes, since it stands for every row, and an error is handed on unchanged.
Result<ColumnarValue> checked_rows(Result<ColumnarValue> v, const arrow::RecordBatch& batch) {
  if (!v || v->is_scalar()) return v;
  const auto& a = std::get<arrow::ArrayRef>(v->value);
  if (a->length() != batch.num_rows()) {
    return std::unexpected(SqlError::internal(
        fmt::format("an expression gave {} rows for a batch of {}", a->length(), batch.num_rows())));
  }
  return v;
}

// ---------------------------------------------------------------------------------------
// Binary operators

class BinaryPhys final : public PhysicalExpr {
 public:
  BinaryPhys(PhysicalExprRef l, Operator op, PhysicalExprRef r) : l_(std::move(l)), op_(op), r_(std::move(r)) {}

  // Asking for the type also checks the operands: an error from either child is returned as it is,
  // and result_type refuses a pair the operator cannot take.
  Result<arrow::DataTypeRef> data_type(const arrow::Schema& input) const override {
    auto lt = l_->data_type(input);
    if (!lt) return lt;
    auto rt = r_->data_type(input);
    if (!rt) return rt;
    return result_type(op_, *lt, *rt);
  }
  Result<bool> nullable(const arrow::Schema& input) const override {
    // These two operators treat NULL as a value that can be compared: NULL IS DISTINCT FROM 1 is
    // true. Their answer is therefore not null even over nullable operands.
    if (op_ == Operator::IsDistinctFrom || op_ == Operator::IsNotDistinctFrom) return false;
    auto ln = l_->nullable(input);
    // An error or a yes from the left side settles the answer, and the right side is asked only
    // after a no. The answer is an upper bound: FALSE AND x is reported as nullable when x is,
    // although its value is false.
    if (!ln || *ln) return ln;
    return r_->nullable(input);
  }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    // Both sides are evaluated over the whole batch before the operator is applied, for AND and OR
    // too. The left side of an AND therefore does not keep rows away from the right side; CASE is
    // the node that does that.
    auto l = l_->evaluate(batch);
    if (!l) return l;
    auto r = r_->evaluate(batch);
    if (!r) return r;
    return apply_binary(op_, *l, *r, batch.num_rows());
  }
  std::vector<PhysicalExprRef> children() const override { return {l_, r_}; }
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef> c) const override {
    VIMRA_TRY(expect_children(c, 2, "a binary expression"));
    return std::make_shared<const BinaryPhys>(c[0], op_, c[1]);
  }
  std::string to_string() const override {
    return child_text(*l_) + " " + operator_text(op_) + " " + child_text(*r_);
  }
  bool equals(const PhysicalExpr& o) const override {
    auto* b = same_kind<BinaryPhys>(o);
    return b && b->op_ == op_ && l_->equals(*b->l_) && r_->equals(*b->r_);
  }

  // The result type of `l op r`, or a planning error for operands the operator cannot take.
  static Result<arrow::DataTypeRef> result_type(Operator op, const arrow::DataTypeRef& lt,
                                                const arrow::DataTypeRef& rt) {
    auto refuse = [&](const char* why) -> Result<arrow::DataTypeRef> {
      return std::unexpected(SqlError::plan(fmt::format("Cannot evaluate {} {} {}: {}", lt->to_string(),
                                                        operator_text(op), rt->to_string(), why)));
    };
    if (op == Operator::And || op == Operator::Or) {
      auto logical = [](const arrow::DataTypeRef& t) { return t->id() == arrow::TypeId::Boolean || is_null_type(t); };
      if (!logical(lt) || !logical(rt)) return refuse("both sides must be Boolean");
      return arrow::boolean();
    }
    if (is_comparison(op)) {
      if (!comparable(lt, rt)) return refuse("the types cannot be compared");
      return arrow::boolean();
    }
    // Concatenation puts no condition on its operand types here; the result is Utf8 whatever they
    // are.
    if (op == Operator::StringConcat) return arrow::utf8();
    if (op == Operator::BitwiseShiftRight) {
      auto integral = [](const arrow::DataTypeRef& t) { return t->is_integer() || is_null_type(t); };
      if (!integral(lt) || !integral(rt)) return refuse("both sides must be integers");
      // A shift keeps the type of its left side, so Int32 >> Int64 is an Int32. Only an untyped
      // NULL on the left has no type to keep, and Int64 is used instead.
      return is_null_type(lt) ? arrow::int64() : lt;
    }
    auto t = arithmetic_result_type(lt, rt);
    if (!t) return t;
    auto id = (*t)->id();
    // Decimals are admitted by their type id, next to is_numeric and the Null type. Any other type
    // that arithmetic_result_type comes up with is refused.
    bool decimal = id == arrow::TypeId::Decimal128 || id == arrow::TypeId::Decimal256;
    if (!(*t)->is_numeric() && !decimal && !is_null_type(*t)) return refuse("arithmetic needs numbers");
    return t;
  }

 private:
  static bool comparable(const arrow::DataTypeRef& lt, const arrow::DataTypeRef& rt) {
    if (arrow::type_equals(lt, rt) || is_null_type(lt) || is_null_type(rt)) return true;
    if (lt->is_numeric() && rt->is_numeric()) return true;
    // The evaluation casts one side to the other's type; refuse only pairs no cast joins.
    return arrow::compute::can_cast(*lt, *rt) || arrow::compute::can_cast(*rt, *lt);
  }

  // A binary child that binds less tightly than this operator is parenthesised.
  std::string child_text(const PhysicalExpr& c) const {
    // Only binary children are looked at. An OR below an AND binds less tightly and is printed as
    // (a OR b) AND c, while an AND below an OR needs no parentheses.
    auto* b = same_kind<BinaryPhys>(c);
    if (b && operator_precedence(b->op_) < operator_precedence(op_)) return "(" + c.to_string() + ")";
    return c.to_string();
  }

  PhysicalExprRef l_;
  Operator op_;
  PhysicalExprRef r_;
};

// ---------------------------------------------------------------------------------------
// Unary operators and the null and truth tests

class UnaryPhys final : public PhysicalExpr {
 public:
  UnaryPhys(UnaryOp op, PhysicalExprRef e) : op_(op), e_(std::move(e)) {}

  Result<arrow::DataTypeRef> data_type(const arrow::Schema& input) const override {
    auto t = e_->data_type(input);
    if (!t) return t;
    return result_type(op_, *t);
  }
  Result<bool> nullable(const arrow::Schema& input) const override {
    // IS NULL and the truth tests answer true or false for a null operand as well, so only NOT and
    // negation pass a null through.
    if (op_ == UnaryOp::Not || op_ == UnaryOp::Negative) return e_->nullable(input);
    return false;
  }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    auto v = e_->evaluate(batch);
    if (!v) return v;
    return apply_unary(op_, *v, batch.num_rows());
  }
  std::vector<PhysicalExprRef> children() const override { return {e_}; }
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef> c) const override {
    VIMRA_TRY(expect_children(c, 1, "a unary expression"));
    return std::make_shared<const UnaryPhys>(op_, c[0]);
  }
  std::string to_string() const override {
    std::string x = e_->to_string();
    switch (op_) {
      case UnaryOp::Not: return "NOT " + x;
      case UnaryOp::Negative: return "(- " + x + ")";
      case UnaryOp::IsNull: return x + " IS NULL";
      case UnaryOp::IsNotNull: return x + " IS NOT NULL";
      case UnaryOp::IsTrue: return x + " IS TRUE";
      case UnaryOp::IsFalse: return x + " IS FALSE";
      case UnaryOp::IsNotTrue: return x + " IS NOT TRUE";
      case UnaryOp::IsNotFalse: return x + " IS NOT FALSE";
    }
    return x;
  }
  bool equals(const PhysicalExpr& o) const override {
    auto* u = same_kind<UnaryPhys>(o);
    return u && u->op_ == op_ && e_->equals(*u->e_);
  }

  // The null tests take an operand of any type, negation keeps the type of its operand, and NOT
  // and the truth tests, which share the default branch, need a Boolean or an untyped NULL.
  static Result<arrow::DataTypeRef> result_type(UnaryOp op, const arrow::DataTypeRef& t) {
    switch (op) {
      case UnaryOp::IsNull:
      case UnaryOp::IsNotNull: return arrow::boolean();
      case UnaryOp::Negative:
        if (t->is_numeric() || is_null_type(t) || t->id() == arrow::TypeId::Duration ||
            t->id() == arrow::TypeId::Interval)
          return t;
        return std::unexpected(SqlError::plan("Negation only supports numeric types, not " + t->to_string()));
      default:
        if (t->id() != arrow::TypeId::Boolean && !is_null_type(t)) {
          return std::unexpected(SqlError::plan(fmt::format("{} needs a Boolean operand, not {}",
                                                            op == UnaryOp::Not ? "NOT" : "A truth test",
                                                            t->to_string())));
        }
        return arrow::boolean();
    }
  }

 private:
  UnaryOp op_;
  PhysicalExprRef e_;
};

// ---------------------------------------------------------------------------------------
// LIKE / ILIKE

class LikePhys final : public PhysicalExpr {
 public:
  LikePhys(bool negated, bool ci, std::optional<char> escape, PhysicalExprRef e, PhysicalExprRef p)
      : negated_(negated), ci_(ci), escape_(escape), e_(std::move(e)), p_(std::move(p)) {}

  // Both the text and the pattern are checked. The Null type is let through so that x LIKE NULL
  // can be planned.
  Result<arrow::DataTypeRef> data_type(const arrow::Schema& input) const override {
    for (const auto& c : {e_, p_}) {
      auto t = c->data_type(input);
      if (!t) return t;
      if (!is_text(*t) && !is_null_type(*t)) {
        return std::unexpected(SqlError::plan("LIKE needs text operands, not " + (*t)->to_string()));
      }
    }
    return arrow::boolean();
  }
  Result<bool> nullable(const arrow::Schema& input) const override {
    auto n = e_->nullable(input);
    if (!n || *n) return n;
    return p_->nullable(input);
  }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    auto x = e_->evaluate(batch);
    if (!x) return x;
    // The pattern is an expression like any other child, so it may be a column with a different
    // pattern for each row.
    auto p = p_->evaluate(batch);
    if (!p) return p;
    return apply_like(*x, *p, negated_, ci_, escape_);
  }
  std::vector<PhysicalExprRef> children() const override { return {e_, p_}; }
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef> c) const override {
    VIMRA_TRY(expect_children(c, 2, "LIKE"));
    return std::make_shared<const LikePhys>(negated_, ci_, escape_, c[0], c[1]);
  }
  std::string to_string() const override {
    std::string out = e_->to_string() + (negated_ ? " NOT " : " ") + (ci_ ? "ILIKE " : "LIKE ") + p_->to_string();
    if (escape_) out += fmt::format(" ESCAPE '{}'", *escape_);
    return out;
  }
  bool equals(const PhysicalExpr& o) const override {
    auto* l = same_kind<LikePhys>(o);
    return l && l->negated_ == negated_ && l->ci_ == ci_ && l->escape_ == escape_ && e_->equals(*l->e_) &&
           p_->equals(*l->p_);
  }

 private:
  bool negated_;
  bool ci_;
  std::optional<char> escape_;
  PhysicalExprRef e_;
  PhysicalExprRef p_;
};

// ---------------------------------------------------------------------------------------
// CAST / TRY_CAST

class CastPhys final : public PhysicalExpr {
 public:
  CastPhys(PhysicalExprRef e, arrow::DataTypeRef type, bool try_cast)
      : e_(std::move(e)), type_(std::move(type)), try_(try_cast) {}

  // The operand is not asked for its type here. The compiler has already typed it before it builds
  // this node, both for a written CAST and for a coerced function argument.
  Result<arrow::DataTypeRef> data_type(const arrow::Schema&) const override { return type_; }
  Result<bool> nullable(const arrow::Schema& input) const override {
    // TRY_CAST turns a value that does not convert into null, so the result can be null even when
    // the operand cannot.
    if (try_) return true;
    return e_->nullable(input);
  }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    auto v = e_->evaluate(batch);
    if (!v) return v;
    return cast_columnar(*v, type_, try_);
  }
  std::vector<PhysicalExprRef> children() const override { return {e_}; }
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef> c) const override {
    VIMRA_TRY(expect_children(c, 1, "CAST"));
    return std::make_shared<const CastPhys>(c[0], type_, try_);
  }
  std::string to_string() const override {
    return std::string(try_ ? "TRY_CAST(" : "CAST(") + e_->to_string() + " AS " + type_->to_string() + ")";
  }
  // The cast constant, when the operand is a literal that converts.
  std::optional<ScalarValue> literal_value() const {
    // Compiler::function uses this to show a function its constant arguments. Only a literal
    // directly below the cast counts; a cast of a cast gives nothing. A conversion that fails also
    // gives nothing here, and its error comes up when evaluate runs the same cast.
    auto* lit = dynamic_cast<const PhysicalLiteral*>(e_.get());
    if (lit == nullptr) return std::nullopt;
    auto v = lit->value().cast_to(type_, try_);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  bool equals(const PhysicalExpr& o) const override {
    auto* c = same_kind<CastPhys>(o);
    return c && c->try_ == try_ && arrow::type_equals(c->type_, type_) && e_->equals(*c->e_);
  }

 private:
  PhysicalExprRef e_;
  arrow::DataTypeRef type_;
  bool try_;
};

// ---------------------------------------------------------------------------------------
// IN lists

// A list of constants, cast to the type the tested values are compared in. Long lists are
// looked up in a hash set of the values' bits; short ones (and types without a set form)
// are compared one value at a time with the comparison kernel.
struct ConstantSet {
  // The values are cast to this type when the set is built, and lookup casts the tested value to
  // it as well. The hashed forms compare raw contents only, so both sides must have exactly this
  // type.
  arrow::DataTypeRef type;
  std::vector<ScalarValue> values;  // non-null members only
  // Nulls are kept out of the values and only remembered here, because a NULL member can match
  // nothing; it only changes the answer of a row without a match from false to null.
  bool has_null = false;
  // Scan reads `values`, Bits reads `bits` and Bytes reads `bytes`. The set for a hashed form is
  // filled only when that form is chosen, so the form has to be tested before a set is used.
  enum class Form : uint8_t { Scan, Bits, Bytes } form = Form::Scan;
  int width = 0;  // bytes per value for the Bits form
  std::unordered_set<uint64_t> bits;
  // Together with std::equal_to<>, is_transparent lets the set be searched with a string_view, so
  // no std::string is built for each row that is looked up.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_set<std::string, TextHash, std::equal_to<>> bytes;
};

// The count is of non-null members with duplicates included: eight values and a NULL are still
// scanned, nine values are hashed if their type has a hashed form.
constexpr size_t kHashedListMin = 9;  // lists longer than 8 constants are hashed

// Copies one fixed-width value into a zeroed 64-bit word, so the unused bytes are equal for equal
// values. An Int32 -1 becomes 0x00000000FFFFFFFF on a little-endian machine. The width must be at
// most 8, and the array offset is added because a sliced array shares its parent's buffer. The
// members and the tested values both go through here, so their words can be compared.
uint64_t value_bits(const arrow::Array& a, int64_t i, int width) {
  const uint8_t* p = a.data().buffers[0].data() + (a.offset() + i) * width;
  uint64_t v = 0;
  std::memcpy(&v, p, static_cast<size_t>(width));
  return v;
}

// Tests membership in one of two ways: with a constant set, the tested value is looked up in it;
// without one, the members are evaluated for each batch and compared one after the other. Both
// follow SQL's rules for nulls, and evaluate negates the finished answer for NOT IN.
class InListPhys final : public PhysicalExpr {
 public:
  InListPhys(PhysicalExprRef e, std::vector<PhysicalExprRef> list, bool negated,
             std::shared_ptr<const ConstantSet> set)
      : e_(std::move(e)), list_(std::move(list)), negated_(negated), set_(std::move(set)) {}

  Result<arrow::DataTypeRef> data_type(const arrow::Schema&) const override { return arrow::boolean(); }
  Result<bool> nullable(const arrow::Schema& input) const override {
    auto n = e_->nullable(input);
    if (!n || *n) return n;
    // A nullable member makes the result nullable as well: 2 IN (1, NULL) is null, not false.
    for (const auto& c : list_) {
      auto m = c->nullable(input);
      if (!m || *m) return m;
    }
    return false;
  }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    auto x = e_->evaluate(batch);
    if (!x) return x;
    int64_t rows = batch.num_rows();
    Result<ColumnarValue> hit = set_ ? lookup(*x, rows) : scan(*x, batch);
    if (!hit || !negated_) return hit;
    // Negating last keeps the nulls. For x NOT IN (1, NULL), x = 1 gives false, and x = 2 gives
    // null because the match itself is null, so no row comes out true.
    return apply_unary(UnaryOp::Not, *hit, rows);
  }
  std::vector<PhysicalExprRef> children() const override {
    // The tested expression is child 0 and the list members follow in order; with_new_children
    // splits its vector at the same place.
    std::vector<PhysicalExprRef> out{e_};
    out.insert(out.end(), list_.begin(), list_.end());
    return out;
  }
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef> c) const override {
    VIMRA_TRY(expect_children(c, list_.size() + 1, "IN"));
    std::vector<PhysicalExprRef> list(c.begin() + 1, c.end());
    // The constant set stays valid only while the list is the same constants.
    bool same = all_equal(list, list_);
    // Without a set the new node evaluates its members for each batch, which works for constants
    // too. When only the tested expression was replaced the set is kept, and lookup casts the new
    // value to the set's type.
    return std::make_shared<const InListPhys>(c[0], std::move(list), negated_, same ? set_ : nullptr);
  }
  std::string to_string() const override {
    return e_->to_string() + (negated_ ? " NOT IN " : " IN ") + (set_ ? "(SET) ([" + join(list_) + "])" : "(" + join(list_) + ")");
  }
  bool equals(const PhysicalExpr& o) const override {
    auto* i = same_kind<InListPhys>(o);
    // The constant set is not compared. A node that uses a set and one that evaluates the same
    // members are equal, although they print differently.
    return i && i->negated_ == negated_ && e_->equals(*i->e_) && all_equal(list_, i->list_);
  }

 private:
  // Non-constant members: x = a OR x = b ... under Kleene logic.
  Result<ColumnarValue> scan(const ColumnarValue& x, const arrow::RecordBatch& batch) const {
    int64_t rows = batch.num_rows();
    // Stays empty until the first member has been compared. The list has at least one member,
    // since in_list refuses an empty one and with_new_children keeps the count, so the value read
    // at the end exists. A member is evaluated for the whole batch even if earlier ones matched
    // every row.
    std::optional<ColumnarValue> acc;
    for (const auto& item : list_) {
      auto v = item->evaluate(batch);
      if (!v) return v;
      auto hit = apply_binary(Operator::Eq, x, *v, rows);
      if (!hit) return hit;
      if (!acc) {
        acc = std::move(*hit);
      } else {
        auto o = apply_binary(Operator::Or, *acc, *hit, rows);
        if (!o) return o;
        acc = std::move(*o);
      }
    }
    return *acc;
  }

  // Answers x IN (constants) without evaluating the members again. The scan form builds a chain of
  // comparisons, and the hashed forms go through the rows and probe a set. A null x gives null in
  // every form.
  Result<ColumnarValue> lookup(const ColumnarValue& x0, int64_t rows) const {
    const ConstantSet& s = *set_;
    // A strict cast, so a value that does not convert is an error and not a null. It widens the
    // column when a constant asked for a wider type, and it turns a dictionary-encoded column into
    // plain values.
    auto x = cast_columnar(x0, s.type, false);
    if (!x) return x;
    if (s.form == ConstantSet::Form::Scan) {
      // x = v1 OR x = v2 ... OR NULL (when the list holds one): no match then gives null.
      std::optional<ColumnarValue> acc;
      for (const auto& v : s.values) {
        auto hit = apply_binary(Operator::Eq, *x, ColumnarValue{v}, rows);
        if (!hit) return hit;
        if (!acc) {
          acc = std::move(*hit);
        } else {
          auto o = apply_binary(Operator::Or, *acc, *hit, rows);
          if (!o) return o;
          acc = std::move(*o);
        }
      }
      if (!acc) acc = ColumnarValue{ScalarValue::boolean(std::nullopt)};
      if (s.has_null && !s.values.empty()) {
        auto o = apply_binary(Operator::Or, *acc, ColumnarValue{ScalarValue::boolean(std::nullopt)}, rows);
        if (!o) return o;
        acc = std::move(*o);
      }
      // x IN (NULL): null for every row, whatever x is.
      if (s.values.empty()) {
        if (x->is_scalar()) return ColumnarValue{ScalarValue::boolean(std::nullopt)};
        return ColumnarValue{arrow::new_null_array(arrow::boolean(), rows)};
      }
      return *acc;
    }
    bool scalar = x->is_scalar();
    // A scalar is handled as an array of one row and turned back into a scalar below, so a
    // constant x costs one probe and not one for each row of the batch.
    int64_t n = scalar ? 1 : rows;
    const arrow::ArrayRef& a = scalar ? std::get<ScalarValue>(x->value).array() : std::get<arrow::ArrayRef>(x->value);
    arrow::BooleanBuilder out(n);
    for (int64_t i = 0; i < n; ++i) {
      // The null test has to come before the probe: the buffer content under a null slot is
      // arbitrary and could match a member by chance.
      if (a->is_logical_null(i)) {
        out.append_null();
        continue;
      }
      bool found = s.form == ConstantSet::Form::Bits ? s.bits.contains(value_bits(*a, i, s.width))
                                                     : s.bytes.contains(arrow::binary_value(*a, i));
      // A match wins over a NULL in the list. With a NULL among the members, a row that matches is
      // true and the others are null; without one, the others are false.
      if (found) {
        out.append_value(true);
      } else if (s.has_null) {
        out.append_null();
      } else {
        out.append_value(false);
      }
    }
    arrow::ArrayRef r = out.finish();
    if (scalar) return ColumnarValue{VIMRA_TRY(ScalarValue::from_one_row(r))};
    return ColumnarValue{std::move(r)};
  }

  PhysicalExprRef e_;
  std::vector<PhysicalExprRef> list_;
  bool negated_;
  std::shared_ptr<const ConstantSet> set_;  // when every member is a constant
};

// The constant set of `x IN (constants)`, with the type both sides are compared in: the
// tested type, widened to a common numeric type where a constant needs it; other constants
// are cast to the tested type (a planning error when one does not convert).
Result<std::shared_ptr<const ConstantSet>> make_constant_set(const arrow::DataTypeRef& xt,
                                                             const std::vector<ScalarValue>& values) {
  auto set = std::make_shared<ConstantSet>();
  // Dictionary-encoded values are looked up by their values.
  arrow::DataTypeRef t = xt->id() == arrow::TypeId::Dictionary ? xt->dictionary_value() : xt;
  // The common type is settled over the whole list before any constant is cast. With an Int64
  // column and the list (1, 2.5), casting 1 at once would leave it an Int64 beside a column
  // compared in a wider type.
  for (const auto& v : values) {
    const auto& vt = v.data_type();
    if (is_null_type(vt) || arrow::type_equals(vt, t)) continue;
    // An untyped NULL on the left takes the type of the first constant that has one. Later numeric
    // constants can still widen it.
    if (is_null_type(t)) {
      t = vt;
    } else if (t->is_numeric() && vt->is_numeric()) {
      t = VIMRA_TRY(arithmetic_result_type(t, vt));
    }
  }
  set->type = t;
  for (const auto& v : values) {
    if (v.is_null()) {
      set->has_null = true;
      continue;
    }
    // The cast is strict, so a constant that cannot become the common type, such as 'abc' for an
    // Int64 column, is reported at planning.
    auto c = v.cast_to(t, false);
    if (!c) {
      return std::unexpected(SqlError::plan(
          fmt::format("Cannot compare {} with the IN list value {}", t->to_string(), v.debug_string())));
    }
    set->values.push_back(std::move(*c));
  }
  if (set->values.size() >= kHashedListMin) {
    auto w = t->byte_width();
    // Only values that fill whole bytes, in a width that fits the 64-bit word of value_bits, are
    // hashed by their bits. The bit_width test keeps out types such as Boolean, which Arrow packs
    // eight to a byte. Types with no hashed form stay with Scan, however long the list is.
    bool fixed = t->is_primitive() && w && (*w == 1 || *w == 2 || *w == 4 || *w == 8) && t->bit_width() == *w * 8;
    if (fixed) {
      set->form = ConstantSet::Form::Bits;
      set->width = static_cast<int>(*w);
      for (const auto& v : set->values) set->bits.insert(value_bits(*v.array(), 0, set->width));
    } else if (t->is_binary_like()) {
      set->form = ConstantSet::Form::Bytes;
      for (const auto& v : set->values) set->bytes.emplace(arrow::binary_value(*v.array(), 0));
    }
  }
  return std::shared_ptr<const ConstantSet>(std::move(set));
}

// ---------------------------------------------------------------------------------------
// CASE

class CasePhys final : public PhysicalExpr {
 public:
  // A null operand means the form CASE WHEN condition, and a null `otherwise` means there is no
  // ELSE. The type is the one every branch value is cast to.
  CasePhys(PhysicalExprRef operand, std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> arms,
           PhysicalExprRef otherwise, arrow::DataTypeRef type)
      : operand_(std::move(operand)), arms_(std::move(arms)), else_(std::move(otherwise)), type_(std::move(type)) {}

  Result<arrow::DataTypeRef> data_type(const arrow::Schema&) const override { return type_; }
  Result<bool> nullable(const arrow::Schema& input) const override {
    // Without an ELSE, a row that no arm takes becomes null. The WHEN conditions play no part,
    // because a null condition only means that its arm does not match.
    if (!else_) return true;
    auto n = else_->nullable(input);
    if (!n || *n) return n;
    for (const auto& [w, t] : arms_) {
      auto m = t->nullable(input);
      if (!m || *m) return m;
    }
    return false;
  }
  // Each arm sees only the rows no earlier arm took, and its THEN only the rows its WHEN
  // holds for, so a guard such as CASE WHEN x <> 0 THEN 10 / x END protects the division.
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    const int64_t rows = batch.num_rows();
    std::optional<ColumnarValue> operand;
    // The operand is computed once for the full batch, and each arm then takes the rows it still
    // needs from that result, so it is not evaluated again for every WHEN.
    if (operand_) {
      auto o = operand_->evaluate(batch);
      if (!o) return o;
      operand = std::move(*o);
    }
    std::vector<int64_t> remaining(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) remaining[static_cast<size_t>(i)] = i;
    std::vector<arrow::ArrayRef> parts;
    // For each row, picks holds the part that has its value and the position inside that part.
    // Take x = 0, 2, 5, 0 with WHEN x <> 0 THEN 10 / x ELSE 0. The THEN runs on rows 1 and 2 and
    // gives part 0 with 5, 2; the ELSE gives part 1 with 0, 0. The picks are then (1,0), (0,0),
    // (0,1), (1,1), and interleave returns 0, 5, 2, 0.
    std::vector<std::pair<size_t, size_t>> picks(static_cast<size_t>(rows));
    // The rows of `batch` listed in `ids` (the batch itself while no row has been taken).
    auto subset = [&](const std::vector<int64_t>& ids) -> Result<arrow::RecordBatch> {
      // The ids are distinct row numbers in ascending order, so a list as long as the batch is the
      // whole batch in its own order and nothing has to be copied.
      if (static_cast<int64_t>(ids.size()) == rows) return batch;
      auto idx = arrow::Int64Array::from_vector(ids);
      return VIMRA_TRY(arrow::compute::take_record_batch(batch, *idx));
    };
    auto subset_value = [&](const ColumnarValue& v, const std::vector<int64_t>& ids) -> Result<ColumnarValue> {
      if (v.is_scalar() || static_cast<int64_t>(ids.size()) == rows) return v;
      auto idx = arrow::Int64Array::from_vector(ids);
      return ColumnarValue{VIMRA_TRY(arrow::compute::take(*std::get<arrow::ArrayRef>(v.value), *idx))};
    };
    // Evaluates `e` over the rows `ids` and records its values as theirs.
    auto take_rows = [&](const PhysicalExpr& e, const std::vector<int64_t>& ids) -> Result<void> {
      const arrow::RecordBatch sub = VIMRA_TRY(subset(ids));
      const ColumnarValue v = VIMRA_TRY(e.evaluate(sub));
      // Branches may have different types, but interleave needs its parts to share one, so each is
      // cast to the type of the CASE. The cast is strict, and a scalar is spread over the rows
      // afterwards.
      const ColumnarValue c = VIMRA_TRY(cast_columnar(v, type_, false));
      arrow::ArrayRef a = VIMRA_TRY(c.to_array(static_cast<int64_t>(ids.size())));
      // The index is recorded before the push, so parts.size() is the position the new part is
      // about to take.
      for (size_t k = 0; k < ids.size(); ++k) picks[static_cast<size_t>(ids[k])] = {parts.size(), k};
      parts.push_back(std::move(a));
      return {};
    };
    for (const auto& [w, t] : arms_) {
      // Once every row is taken, later arms are not evaluated at all, so an error in them cannot
      // surface. A batch without rows stops here before the first arm.
      if (remaining.empty()) break;
      const arrow::RecordBatch sub = VIMRA_TRY(subset(remaining));
      auto wv = w->evaluate(sub);
      if (!wv) return wv;
      if (operand) {
        auto ov = subset_value(*operand, remaining);
        if (!ov) return ov;
        // In the form CASE x WHEN v the condition is x = v. It is null when either side is null,
        // so WHEN NULL matches no row, not even one where x is null.
        wv = apply_binary(Operator::Eq, *ov, *wv, sub.num_rows());
        if (!wv) return wv;
      }
      const auto mask = VIMRA_TRY(boolean_rows(*wv, sub.num_rows()));
      std::vector<int64_t> hit, miss;
      // Position k of the mask belongs to row remaining[k] of the original batch, not to row k,
      // because the condition ran on the subset. A null condition counts as a miss.
      for (size_t k = 0; k < remaining.size(); ++k) {
        auto j = static_cast<int64_t>(k);
        (mask->is_valid(j) && mask->value(j) ? hit : miss).push_back(remaining[k]);
      }
      if (!hit.empty()) {
        VIMRA_TRY(take_rows(*t, hit));
      }
      remaining = std::move(miss);
    }
    if (!remaining.empty()) {
      if (else_) {
        VIMRA_TRY(take_rows(*else_, remaining));
      } else {
        // All rows without a match point at the same single null, so the extra part has one
        // element however many rows there are.
        for (int64_t i : remaining) picks[static_cast<size_t>(i)] = {parts.size(), 0};
        parts.push_back(arrow::new_null_array(type_, 1));
      }
    }
    // Every row ends up either with an arm or in the remainder, so there is no part only when the
    // batch has no rows.
    if (parts.empty()) return ColumnarValue{arrow::new_empty_array(type_)};
    return ColumnarValue{VIMRA_TRY(arrow::compute::interleave(parts, picks))};
  }
  std::vector<PhysicalExprRef> children() const override {
    // The order is the operand if there is one, then WHEN and THEN for each arm, then the ELSE if
    // there is one. with_new_children reads its vector back in the same order.
    std::vector<PhysicalExprRef> out;
    if (operand_) out.push_back(operand_);
    for (const auto& [w, t] : arms_) {
      out.push_back(w);
      out.push_back(t);
    }
    if (else_) out.push_back(else_);
    return out;
  }
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef> c) const override {
    // CASE a WHEN 1 THEN x ELSE y END has 1 + 2 * 1 + 1 = 4 children. A rewrite can replace the
    // operand or the ELSE, but it cannot add or remove them.
    size_t want = (operand_ ? 1 : 0) + 2 * arms_.size() + (else_ ? 1 : 0);
    VIMRA_TRY(expect_children(c, want, "CASE"));
    size_t k = 0;
    PhysicalExprRef operand = operand_ ? c[k++] : nullptr;
    std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> arms;
    for (size_t i = 0; i < arms_.size(); ++i, k += 2) arms.emplace_back(c[k], c[k + 1]);
    PhysicalExprRef otherwise = else_ ? c[k] : nullptr;
    // The result type is carried over and not worked out again, so values of a replaced branch are
    // cast to the type chosen at planning.
    return std::make_shared<const CasePhys>(operand, std::move(arms), otherwise, type_);
  }
  std::string to_string() const override {
    std::string out = "CASE";
    if (operand_) out += " " + operand_->to_string();
    for (const auto& [w, t] : arms_) out += " WHEN " + w->to_string() + " THEN " + t->to_string();
    if (else_) out += " ELSE " + else_->to_string();
    return out + " END";
  }
  bool equals(const PhysicalExpr& o) const override {
    auto* c = same_kind<CasePhys>(o);
    if (!c || arms_.size() != c->arms_.size() || !arrow::type_equals(type_, c->type_)) return false;
    // Handles the optional parts: two absent expressions are equal, and an absent one differs from
    // a present one.
    auto same = [](const PhysicalExprRef& a, const PhysicalExprRef& b) { return a ? (b && a->equals(*b)) : !b; };
    if (!same(operand_, c->operand_) || !same(else_, c->else_)) return false;
    for (size_t i = 0; i < arms_.size(); ++i) {
      if (!arms_[i].first->equals(*c->arms_[i].first) || !arms_[i].second->equals(*c->arms_[i].second)) return false;
    }
    return true;
  }

 private:
  PhysicalExprRef operand_;
  std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> arms_;
  PhysicalExprRef else_;
  arrow::DataTypeRef type_;
};

// ---------------------------------------------------------------------------------------
// Function calls

class FunctionPhys final : public PhysicalExpr {
 public:
  FunctionPhys(std::string name, ScalarUDFRef func, std::vector<PhysicalExprRef> args,
               std::vector<arrow::FieldRef> arg_fields, arrow::FieldRef return_field)
      : name_(std::move(name)),
        func_(std::move(func)),
        args_(std::move(args)),
        arg_fields_(std::move(arg_fields)),
        return_field_(std::move(return_field)) {}

  // Type and nullability come from the field the function returned at planning; the schema passed
  // in and the arguments are not consulted again.
  Result<arrow::DataTypeRef> data_type(const arrow::Schema&) const override { return return_field_->data_type(); }
  Result<bool> nullable(const arrow::Schema&) const override { return return_field_->is_nullable(); }
  Result<ColumnarValue> evaluate(const arrow::RecordBatch& batch) const override {
    ScalarFunctionArgs a;
    a.number_rows = static_cast<size_t>(batch.num_rows());
    // The function gets the same argument fields and return field that its planning used, so its
    // choice of return type holds for every batch.
    a.arg_fields = arg_fields_;
    a.return_field = return_field_;
    for (const auto& x : args_) {
      auto v = x->evaluate(batch);
      if (!v) return v;
      a.args.push_back(std::move(*v));
    }
    return checked_rows(func_->invoke_with_args(a), batch);
  }
  std::vector<PhysicalExprRef> children() const override { return args_; }
  Result<PhysicalExprRef> with_new_children(std::vector<PhysicalExprRef> c) const override {
    VIMRA_TRY(expect_children(c, args_.size(), "a function call"));
    // The argument fields and the return field are kept from planning. Replacement arguments
    // therefore need the types of the old ones, since nothing coerces them again here.
    return std::make_shared<const FunctionPhys>(name_, func_, std::move(c), arg_fields_, return_field_);
  }
  std::string to_string() const override { return name_ + "(" + join(args_) + ")"; }
  bool equals(const PhysicalExpr& o) const override {
    auto* f = same_kind<FunctionPhys>(o);
    return f && f->name_ == name_ && f->func_->equals(*func_) && all_equal(args_, f->args_);
  }

 private:
  std::string name_;
  ScalarUDFRef func_;
  std::vector<PhysicalExprRef> args_;
  std::vector<arrow::FieldRef> arg_fields_;
  arrow::FieldRef return_field_;
};

// ---------------------------------------------------------------------------------------
// Compilation

Result<PhysicalExprRef> bound_column(const std::string& name, const arrow::Schema& schema);

// Turns a logical tree into physical nodes for one input schema. compile is the entry for each
// subtree and node does the work for one kind of expression, calling compile for its operands.
class Compiler {
 public:
  Compiler(const arrow::Schema& input, const ExecutionProps& props) : input_(input), props_(props) {}

  Result<PhysicalExprRef> compile(const Expr& e) {
    auto out = node(e);
    if (!out) return out;
    // Typing the node checks its operands: a type error surfaces here, at planning.
    VIMRA_TRY((*out)->data_type(input_));
    return out;
  }

 private:
  Result<PhysicalExprRef> node(const Expr& e) {
    if (auto* c = e.as<Column>()) return bound_column(c->name, input_);
    if (auto* l = e.as<Literal>()) return std::make_shared<const PhysicalLiteral>(l->value);
    // An alias has no physical node of its own; the expression below it takes its place and the
    // new name is not kept.
    if (auto* a = e.as<Alias>()) return compile(*a->expr);
    if (auto* b = e.as<BinaryExpr>()) {
      auto l = compile(*b->left);
      if (!l) return l;
      auto r = compile(*b->right);
      if (!r) return r;
      // Only comparisons are narrowed. Their result is Boolean whatever the operand types are,
      // while the result type of arithmetic depends on them and would change with the constant.
      if (is_comparison(b->op)) {
        if (auto n = narrowed(*r, *l); !n) return n;
        else r = std::move(n);
        // The right side goes first and the left is then matched against the outcome, so two
        // constants do not swap types. For 1 = 1.0, the right side becomes the integer 1, and the
        // left then has the same type and stays as it is.
        if (auto n = narrowed(*l, *r); !n) return n;
        else l = std::move(n);
      }
      return std::make_shared<const BinaryPhys>(*l, b->op, *r);
    }
    if (auto* u = e.as<UnaryExpr>()) {
      auto x = compile(*u->expr);
      if (!x) return x;
      return std::make_shared<const UnaryPhys>(u->op, *x);
    }
    if (auto* b = e.as<Between>()) {
      // x BETWEEN lo AND hi is x >= lo AND x <= hi; NOT BETWEEN negates the whole.
      auto x = compile(*b->expr);
      if (!x) return x;
      auto lo = compile(*b->low);
      if (!lo) return lo;
      auto hi = compile(*b->high);
      if (!hi) return hi;
      // The same compiled x sits under both comparisons and is evaluated once for each. The two
      // inner nodes do not pass through compile, but the type check of the outer node asks for
      // their types too, so a bound that cannot be compared with x is still refused at planning.
      PhysicalExprRef out = std::make_shared<const BinaryPhys>(
          std::make_shared<const BinaryPhys>(*x, Operator::GtEq, *lo), Operator::And,
          std::make_shared<const BinaryPhys>(*x, Operator::LtEq, *hi));
      if (b->negated) out = std::make_shared<const UnaryPhys>(UnaryOp::Not, out);
      return out;
    }
    if (auto* l = e.as<Like>()) {
      auto x = compile(*l->expr);
      if (!x) return x;
      auto p = compile(*l->pattern);
      if (!p) return p;
      return std::make_shared<const LikePhys>(l->negated, l->case_insensitive, l->escape, *x, *p);
    }
    if (auto* in = e.as<InList>()) return in_list(*in);
    if (auto* c = e.as<Cast>()) {
      auto x = compile(*c->expr);
      if (!x) return x;
      // The cast node reports its target type without looking at the operand, so a pair of types
      // that cannot be cast has to be caught here.
      auto from = VIMRA_TRY((*x)->data_type(input_));
      if (!arrow::compute::can_cast(*from, *c->type)) {
        return std::unexpected(SqlError::plan(
            fmt::format("Unsupported CAST from {} to {}", from->to_string(), c->type->to_string())));
      }
      return std::make_shared<const CastPhys>(*x, c->type, c->try_cast);
    }
    if (auto* c = e.as<Case>()) return case_(*c);
    if (auto* f = e.as<ScalarFunction>()) return function(*f);
    if (e.as<AggregateFunction>()) {
      return std::unexpected(SqlError::plan("Aggregate function " + e.to_string() +
                                            " cannot be evaluated as a row expression; an aggregate node computes it"));
    }
    return std::unexpected(SqlError::not_implemented("physical expression for " + e.to_string()));
  }

  // A numeric constant compared with a value of another numeric type, converted to that
  // type when it converts exactly, so that the column is not widened batch after batch.
  // The comparison gives the same answers either way.
  Result<PhysicalExprRef> narrowed(const PhysicalExprRef& constant, const PhysicalExprRef& other) {
    auto* lit = dynamic_cast<const PhysicalLiteral*>(constant.get());
    if (lit == nullptr || lit->value().is_null() || !lit->value().data_type()->is_numeric()) return constant;
    auto t = VIMRA_TRY(other->data_type(input_));
    if (!t->is_numeric() || arrow::type_equals(t, lit->value().data_type())) return constant;
    auto there = lit->value().cast_to(t, false);
    // A failed conversion is not an error here: the constant stays as written, and the comparison
    // deals with the two types.
    if (!there || there->is_null()) return constant;
    auto back = there->cast_to(lit->value().data_type(), false);
    if (!back || !(*back == lit->value())) return constant;
    return std::make_shared<const PhysicalLiteral>(std::move(*there));
  }

  Result<PhysicalExprRef> in_list(const InList& in) {
    if (in.list.empty()) return std::unexpected(SqlError::plan("IN needs at least one value"));
    auto x = compile(*in.expr);
    if (!x) return x;
    std::vector<PhysicalExprRef> list;
    std::vector<ScalarValue> constants;
    for (const auto& item : in.list) {
      auto c = compile(*item);
      if (!c) return c;
      // The compiled form is tested, not the logical one, so an aliased literal or a function
      // folded to a constant counts as well. A negation node over a literal does not.
      if (auto* lit = dynamic_cast<const PhysicalLiteral*>(c->get())) constants.push_back(lit->value());
      list.push_back(std::move(*c));
    }
    std::shared_ptr<const ConstantSet> set;
    // One member that is not a constant, as in x IN (1, y), sends the whole list to evaluation for
    // each batch. With constants only, casts of the members and their errors are settled here.
    if (constants.size() == list.size()) {
      auto xt = VIMRA_TRY((*x)->data_type(input_));
      set = VIMRA_TRY(make_constant_set(xt, constants));
    }
    return std::make_shared<const InListPhys>(*x, std::move(list), in.negated, std::move(set));
  }

  Result<PhysicalExprRef> case_(const Case& c) {
    PhysicalExprRef operand;
    if (c.operand) {
      auto o = compile(*c.operand);
      if (!o) return o;
      operand = std::move(*o);
    }
    if (c.when_then.empty()) return std::unexpected(SqlError::plan("CASE needs at least one WHEN arm"));
    std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> arms;
    // Starts as Null, which is replaced by the type of the next value, so a leading THEN NULL does
    // not decide the type. For THEN NULL, THEN 1, ELSE 2.5 it goes from Null to Int64 to Float64.
    arrow::DataTypeRef type = arrow::null();
    // The values meet in their common type (THEN 1 ELSE 2.5 is a Float64), so that no
    // arm is cut down to another's type; without one, the first arm's type is taken.
    auto consider = [&](const PhysicalExprRef& v) -> Result<void> {
      auto t = VIMRA_TRY(v->data_type(input_));
      if (is_null_type(type)) {
        type = t;
      } else if (auto common = comparison_coercion(type, t)) {
        type = *common;
      }
      return {};
    };
    for (const auto& [w, t] : c.when_then) {
      auto wv = compile(*w);
      if (!wv) return wv;
      auto tv = compile(*t);
      if (!tv) return tv;
      // Only the THEN and ELSE values shape the result type; the WHEN expressions do not.
      VIMRA_TRY(consider(*tv));
      arms.emplace_back(std::move(*wv), std::move(*tv));
    }
    PhysicalExprRef otherwise;
    if (c.else_expr) {
      auto ev = compile(*c.else_expr);
      if (!ev) return ev;
      otherwise = std::move(*ev);
      VIMRA_TRY(consider(otherwise));
    }
    return std::make_shared<const CasePhys>(operand, std::move(arms), otherwise, type);
  }

  // Plans a call in a fixed order: resolve the function, compile the arguments, coerce their
  // types, let the function name its return field, and only then build the node. The return field
  // can depend on argument types, nullability and constant values, so all of these must be final
  // before the function is asked.
  Result<PhysicalExprRef> function(const ScalarFunction& f) {
    auto func = VIMRA_TRY(resolve_scalar_function(f));
    std::vector<PhysicalExprRef> args;
    std::vector<arrow::DataTypeRef> types;
    for (const auto& a : f.args) {
      auto x = compile(*a);
      if (!x) return x;
      auto t = VIMRA_TRY((*x)->data_type(input_));
      types.push_back(std::move(t));
      args.push_back(std::move(*x));
    }
    auto coerced = VIMRA_TRY(coerce_arguments(*func, types));
    ReturnFieldArgs rf;
    for (size_t i = 0; i < args.size(); ++i) {
      const auto& want = coerced[i];
      // Coerced arguments get a strict cast node, so the function receives the types it asked for.
      // An argument that already has the right type is left without a wrapper.
      if (!arrow::type_equals(types[i], want)) args[i] = std::make_shared<const CastPhys>(args[i], want, false);
      // Nullability is asked of the argument after the cast was added, so the field describes what
      // the function will really receive.
      auto n = VIMRA_TRY(args[i]->nullable(input_));
      rf.arg_fields.push_back(arrow::field(f.args[i]->name(), want, n));
      std::optional<ScalarValue> value;
      if (auto* lit = dynamic_cast<const PhysicalLiteral*>(args[i].get())) {
        // A coerced constant is still a constant to the function, in its new type: a literal 2
        // coerced to Float64 is passed on as 2.0. Other arguments leave an empty entry, which
        // keeps the entries in step with the arguments.
        value = lit->value();
      } else if (auto* c = dynamic_cast<const CastPhys*>(args[i].get()); c && c->literal_value()) {
        value = c->literal_value();
      }
      rf.scalar_arguments.push_back(std::move(value));
    }
    auto field = VIMRA_TRY(func->return_field_from_args(rf));
    // A Stable function without arguments is one constant for the whole query.
    if (args.empty() && func->signature().volatility == Volatility::Stable) {
      // Every use of such a function in a query gets its value from the same start time, so the
      // uses agree with each other. If the function offers no value, the ordinary call below is
      // built.
      if (auto v = func->value_at_query_start(props_.query_execution_start_time_ns)) {
        return std::make_shared<const PhysicalLiteral>(std::move(*v));
      }
    }
    return std::make_shared<const FunctionPhys>(f.name, std::move(func), std::move(args), std::move(rf.arg_fields),
                                                std::move(field));
  }

  // Both members are references, so the schema and the properties have to outlive the compiler.
  const arrow::Schema& input_;
  const ExecutionProps& props_;
};

}  // namespace

// A column is found by position alone; the name serves messages, printing and equality. The check
// catches a schema with fewer fields than the one the column was bound to.
Result<arrow::DataTypeRef> PhysicalColumn::data_type(const arrow::Schema& input) const {
  if (index_ >= input.num_fields()) {
    return std::unexpected(SqlError::internal(
        fmt::format("Column {} refers to position {} of a schema with {} fields", name_, index_, input.num_fields())));
  }
  return input.field(index_)->data_type();
}

Result<bool> PhysicalColumn::nullable(const arrow::Schema& input) const {
  if (index_ >= input.num_fields()) {
    return std::unexpected(SqlError::internal(
        fmt::format("Column {} refers to position {} of a schema with {} fields", name_, index_, input.num_fields())));
  }
  return input.field(index_)->is_nullable();
}

// Hands out the batch's own column without a cast or a copy of the rows. Batches must have their
// columns in the order of the schema used at planning, because only the number of columns is
// checked here.
Result<ColumnarValue> PhysicalColumn::evaluate(const arrow::RecordBatch& batch) const {
  if (index_ >= batch.num_columns()) {
    return std::unexpected(SqlError::internal(fmt::format("Column {} refers to position {} of a batch with {} columns",
                                                          name_, index_, batch.num_columns())));
  }
  return ColumnarValue{batch.column(index_)};
}

Result<PhysicalExprRef> PhysicalColumn::with_new_children(std::vector<PhysicalExprRef> children) const {
  // A column has no children, so only an empty vector is accepted, and the result is an equal
  // copy.
  VIMRA_TRY(expect_children(children, 0, "a column"));
  return std::make_shared<const PhysicalColumn>(name_, index_);
}

bool PhysicalColumn::equals(const PhysicalExpr& o) const {
  auto* c = same_kind<PhysicalColumn>(o);
  return c && c->name_ == name_ && c->index_ == index_;
}

Result<PhysicalExprRef> PhysicalLiteral::with_new_children(std::vector<PhysicalExprRef> children) const {
  VIMRA_TRY(expect_children(children, 0, "a literal"));
  return std::make_shared<const PhysicalLiteral>(value_);
}

bool PhysicalLiteral::equals(const PhysicalExpr& o) const {
  auto* l = same_kind<PhysicalLiteral>(o);
  return l && l->value_ == value_;
}

namespace {

// The position of `name` in `schema`; none when it is missing, an error when it is there twice.
Result<std::optional<size_t>> column_position(const std::string& name, const arrow::Schema& schema) {
  std::optional<size_t> found;
  for (size_t i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() != name) continue;
    // The search goes on after the first match, because only a full pass can show that the name is
    // not ambiguous.
    if (found) return std::unexpected(SqlError::schema(fmt::format("Ambiguous reference to field named {}", name)));
    found = i;
  }
  return found;
}

// A column of an expression compiled against its input: a missing name is a planning
// error of the expression's schema.
Result<PhysicalExprRef> bound_column(const std::string& name, const arrow::Schema& schema) {
  auto found = VIMRA_TRY(column_position(name, schema));
  // The message lists the fields in schema order, so the reader can see what the expression was
  // compiled against.
  if (!found) {
    std::string valid;
    for (const auto& f : schema.fields()) valid += (valid.empty() ? "" : ", ") + f->name();
    return std::unexpected(SqlError::schema(fmt::format("No field named {}. Valid fields are {}.", name, valid)));
  }
  return std::make_shared<const PhysicalColumn>(name, *found);
}

}  // namespace

// Differs from bound_column only in how it reports a missing name. An ambiguous name gives the
// same error in both.
Result<PhysicalExprRef> physical_col(const std::string& name, const arrow::Schema& schema) {
  auto found = VIMRA_TRY(column_position(name, schema));
  // A missing name is the schema lookup's own failure, an Arrow schema error.
  if (!found) return std::unexpected(SqlError::from_arrow(schema.try_index_of(name).error()));
  return std::make_shared<const PhysicalColumn>(name, *found);
}

Result<PhysicalExprRef> create_physical_expr(const Expr& e, const arrow::Schema& input, const ExecutionProps& props) {
  // The compiler lives for this call only, and the nodes do not keep the schema. That is why
  // data_type and nullable take a schema again later, which must have its fields in the same
  // positions.
  Compiler c(input, props);
  return c.compile(e);
}

std::string PhysicalSortExpr::to_string() const {
  std::string out = expr->to_string() + (options.descending ? " DESC" : " ASC");
  // Nulls first is the form without a suffix in both directions: "a DESC" means nulls first, and
  // "a ASC NULLS LAST" is written out.
  if (options.nulls_first) return out;
  return out + " NULLS LAST";
}

}  // namespace sql

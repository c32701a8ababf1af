#include "platform/sql/type_coercion.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/arrow/compute/cast.h"

namespace sql {

namespace {

using arrow::DataTypeRef;
using arrow::TypeId;
using OptType = std::optional<DataTypeRef>;

DataTypeRef integer_type(bool is_signed, int64_t bits) {
  if (is_signed) {
    if (bits <= 8) return arrow::int8();
    if (bits <= 16) return arrow::int16();
    if (bits <= 32) return arrow::int32();
    return arrow::int64();
  }
  if (bits <= 8) return arrow::uint8();
  if (bits <= 16) return arrow::uint16();
  if (bits <= 32) return arrow::uint32();
  return arrow::uint64();
}

// Decimal digits needed for every value of an integer type.
int integer_digits(const arrow::DataType& t) {
  switch (t.id()) {
    case TypeId::Int8: case TypeId::UInt8: return 3;
    case TypeId::Int16: case TypeId::UInt16: return 5;
    case TypeId::Int32: case TypeId::UInt32: return 10;
    case TypeId::Int64: return 19;
    default: return 20;
  }
}

OptType decimal_common(const DataTypeRef& l, const DataTypeRef& r) {
  if (l->id() == TypeId::Decimal256 || r->id() == TypeId::Decimal256) return std::nullopt;
  auto whole_and_scale = [](const arrow::DataType& t) -> std::pair<int, int> {
    if (t.id() == TypeId::Decimal128) return {t.precision() - t.scale(), t.scale()};
    return {integer_digits(t), 0};
  };
  if (l->is_floating() || r->is_floating()) return arrow::float64();
  auto [lw, ls] = whole_and_scale(*l);
  auto [rw, rs] = whole_and_scale(*r);
  int scale = std::max(ls, rs);
  int precision = std::min(38, std::max(lw, rw) + scale);
  return arrow::decimal128(static_cast<uint8_t>(precision), static_cast<int8_t>(scale));
}

OptType numeric_common(const DataTypeRef& l, const DataTypeRef& r) {
  bool l_dec = l->id() == TypeId::Decimal128 || l->id() == TypeId::Decimal256;
  bool r_dec = r->id() == TypeId::Decimal128 || r->id() == TypeId::Decimal256;
  if (l_dec || r_dec) {
    if ((l_dec || l->is_numeric()) && (r_dec || r->is_numeric())) return decimal_common(l, r);
    return std::nullopt;
  }
  if (!l->is_numeric() || !r->is_numeric()) return std::nullopt;
  if (l->is_integer() && r->is_integer()) {
    if (l->is_signed_integer() == r->is_signed_integer()) {
      return integer_type(l->is_signed_integer(), std::max(l->bit_width(), r->bit_width()));
    }
    // A signed type twice as wide as the unsigned side holds both; UInt64 has no such
    // partner and meets signed types in Int64.
    const auto& s = l->is_signed_integer() ? l : r;
    const auto& u = l->is_signed_integer() ? r : l;
    return integer_type(true, std::max(s->bit_width(), u->bit_width() * 2));
  }
  if (l->id() == TypeId::Float64 || r->id() == TypeId::Float64) return arrow::float64();
  if (l->is_floating() && r->is_floating()) return arrow::float32();  // Float16 with Float32
  const auto& i = l->is_integer() ? l : r;
  return i->bit_width() <= 16 ? arrow::float32() : arrow::float64();
}

bool is_text(const DataTypeRef& t) { return t->id() == TypeId::Utf8 || t->id() == TypeId::LargeUtf8; }
bool is_binary_kind(const DataTypeRef& t) {
  return t->id() == TypeId::Binary || t->id() == TypeId::LargeBinary || t->id() == TypeId::FixedSizeBinary;
}
bool is_list_kind(const DataTypeRef& t) {
  return t->id() == TypeId::List || t->id() == TypeId::LargeList || t->id() == TypeId::FixedSizeList;
}

int unit_rank(arrow::TimeUnit u) { return static_cast<int>(u); }

DataTypeRef time_of(arrow::TimeUnit u) {
  if (u == arrow::TimeUnit::Second || u == arrow::TimeUnit::Millisecond) return arrow::time32(u);
  return arrow::time64(u);
}

bool is_time(const DataTypeRef& t) { return t->id() == TypeId::Time32 || t->id() == TypeId::Time64; }
bool is_date(const DataTypeRef& t) { return t->id() == TypeId::Date32 || t->id() == TypeId::Date64; }

OptType temporal_common(const DataTypeRef& l, const DataTypeRef& r) {
  if (is_date(l) && is_date(r)) return arrow::date64();
  if (l->id() == TypeId::Timestamp && r->id() == TypeId::Timestamp) {
    auto unit = unit_rank(l->time_unit()) >= unit_rank(r->time_unit()) ? l->time_unit() : r->time_unit();
    return arrow::timestamp(unit, l->timezone() ? l->timezone() : r->timezone());
  }
  if (l->id() == TypeId::Timestamp && is_date(r)) return l;
  if (r->id() == TypeId::Timestamp && is_date(l)) return r;
  if (is_time(l) && is_time(r)) {
    return time_of(unit_rank(l->time_unit()) >= unit_rank(r->time_unit()) ? l->time_unit() : r->time_unit());
  }
  // Text meets dates, times and timestamps in the temporal type (the text is parsed).
  bool l_parsable = is_date(l) || is_time(l) || l->id() == TypeId::Timestamp;
  bool r_parsable = is_date(r) || is_time(r) || r->id() == TypeId::Timestamp;
  if (l_parsable && is_text(r)) return l;
  if (r_parsable && is_text(l)) return r;
  return std::nullopt;
}

OptType list_common(const DataTypeRef& l, const DataTypeRef& r) {
  auto item = comparison_coercion(l->field()->data_type(), r->field()->data_type());
  if (!item) return std::nullopt;
  auto f = arrow::field("item", *item, true);
  if (l->id() == TypeId::FixedSizeList && r->id() == TypeId::FixedSizeList && l->fixed_size() == r->fixed_size()) {
    return arrow::fixed_size_list(f, l->fixed_size());
  }
  if (l->id() == TypeId::LargeList || r->id() == TypeId::LargeList) return arrow::large_list(f);
  return arrow::list(f);
}

bool is_null_type(const DataTypeRef& t) { return t->id() == TypeId::Null; }

}  // namespace

std::optional<DataTypeRef> comparison_coercion(const DataTypeRef& l, const DataTypeRef& r) {
  if (arrow::type_equals(l, r)) return l;
  if (is_null_type(l)) return r;
  if (is_null_type(r)) return l;
  // Dictionaries compare by their values.
  if (l->id() == TypeId::Dictionary) return comparison_coercion(l->dictionary_value(), r);
  if (r->id() == TypeId::Dictionary) return comparison_coercion(l, r->dictionary_value());
  if (auto n = numeric_common(l, r)) return n;
  if (is_text(l) && is_text(r)) return arrow::large_utf8();  // one of them is LargeUtf8
  if (is_binary_kind(l) && is_binary_kind(r)) {
    if (l->id() == TypeId::LargeBinary || r->id() == TypeId::LargeBinary) return arrow::large_binary();
    return arrow::binary();
  }
  if ((is_binary_kind(l) && is_text(r)) || (is_text(l) && is_binary_kind(r))) return arrow::binary();
  if (auto t = temporal_common(l, r)) return t;
  if (is_list_kind(l) && is_list_kind(r)) return list_common(l, r);
  return std::nullopt;
}

std::optional<DataTypeRef> arithmetic_coercion(const DataTypeRef& l, const DataTypeRef& r) {
  if (is_null_type(l) && is_null_type(r)) return l;
  if (is_null_type(l)) return arithmetic_coercion(r, r);
  if (is_null_type(r)) return arithmetic_coercion(l, l);
  if (l->id() == TypeId::Dictionary) return arithmetic_coercion(l->dictionary_value(), r);
  if (r->id() == TypeId::Dictionary) return arithmetic_coercion(l, r->dictionary_value());
  return numeric_common(l, r);
}

std::optional<DataTypeRef> like_coercion(const DataTypeRef& l, const DataTypeRef& r) {
  if (l->id() == TypeId::Dictionary) return like_coercion(l->dictionary_value(), r);
  if (r->id() == TypeId::Dictionary) return like_coercion(l, r->dictionary_value());
  if (is_null_type(l) && is_null_type(r)) return arrow::utf8();
  if (l->id() == TypeId::Utf8View && (r->id() == TypeId::Utf8View || is_null_type(r))) return l;
  if (r->id() == TypeId::Utf8View && is_null_type(l)) return r;
  bool l_ok = is_text(l) || is_null_type(l);
  bool r_ok = is_text(r) || is_null_type(r);
  if (!l_ok || !r_ok) return std::nullopt;
  if (l->id() == TypeId::LargeUtf8 || r->id() == TypeId::LargeUtf8) return arrow::large_utf8();
  return arrow::utf8();
}

namespace {

// An expression with its type, when the type could be worked out (a call of a function
// not yet resolved has none; its parents are then left as they are).
struct Typed {
  ExprRef expr;
  OptType type;
};

std::string type_text(const DataTypeRef& t) { return t->to_string(); }

Result<ExprRef> cast_to(const ExprRef& e, const OptType& from, const DataTypeRef& to) {
  if (!from || arrow::type_equals(*from, to)) return e;
  if (auto* l = e->as<Literal>()) {
    // A literal is converted now; one that does not convert keeps a cast, which reports
    // the failure when it runs (a branch never taken must not fail the plan).
    if (auto c = l->value.cast_to(to, /*safe=*/false)) return lit(std::move(*c));
  }
  if (!arrow::compute::can_cast(**from, *to)) {
    return std::unexpected(SqlError::plan(fmt::format("Cannot cast {} to {}", type_text(*from), type_text(to))));
  }
  return cast(e, to);
}

bool same(const std::vector<ExprRef>& a, const std::vector<ExprRef>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

class Coercer {
 public:
  explicit Coercer(const arrow::Schema& schema) : schema_(schema) {}

  Result<Typed> walk(const ExprRef& e) {
    if (auto* c = e->as<Column>()) {
      (void)c;
      auto t = VIMRA_TRY(e->data_type(schema_));
      return Typed{e, t};
    }
    if (auto* l = e->as<Literal>()) return Typed{e, l->value.data_type()};
    if (auto* b = e->as<BinaryExpr>()) return binary_node(e, *b);
    if (auto* u = e->as<UnaryExpr>()) return unary_node(e, *u);
    if (auto* b = e->as<Between>()) return between_node(e, *b);
    if (auto* l = e->as<Like>()) return like_node(e, *l);
    if (auto* in = e->as<InList>()) return in_list_node(e, *in);
    if (auto* c = e->as<Cast>()) {
      auto inner = walk(c->expr);
      if (!inner) return inner;
      if (inner->expr == c->expr) return Typed{e, c->type};
      return Typed{std::make_shared<const Expr>(Cast{inner->expr, c->type, c->try_cast}), c->type};
    }
    if (auto* f = e->as<ScalarFunction>()) return function_node(e, *f);
    if (auto* c = e->as<Case>()) return case_node(e, *c);
    if (auto* a = e->as<AggregateFunction>()) {
      auto args = VIMRA_TRY(walk_all(a->args));
      OptType t = arrow::int64();
      if (a->kind == AggregateKind::Max) t = args.size() == 1 ? args[0].type : std::nullopt;
      auto exprs = exprs_of(args);
      if (same(exprs, a->args)) return Typed{e, t};
      return Typed{std::make_shared<const Expr>(AggregateFunction{a->kind, exprs, a->distinct}), t};
    }
    if (auto* a = e->as<Alias>()) {
      auto inner = walk(a->expr);
      if (!inner) return inner;
      if (inner->expr == a->expr) return Typed{e, inner->type};
      return Typed{alias(inner->expr, a->name), inner->type};
    }
    return std::unexpected(SqlError::internal("type coercion met an unknown expression: " + e->to_string()));
  }

 private:
  Result<std::vector<Typed>> walk_all(const std::vector<ExprRef>& es) {
    std::vector<Typed> out;
    out.reserve(es.size());
    for (const auto& x : es) {
      auto t = VIMRA_TRY(walk(x));
      out.push_back(std::move(t));
    }
    return out;
  }

  static std::vector<ExprRef> exprs_of(const std::vector<Typed>& ts) {
    std::vector<ExprRef> out;
    for (const auto& t : ts) out.push_back(t.expr);
    return out;
  }

  // The common comparison type of all `ts`, or nothing when a type is unknown.
  static Result<OptType> common_of(const std::vector<const Typed*>& ts, const std::string& what) {
    OptType acc;
    for (const auto* t : ts) {
      if (!t->type) return OptType();
      if (!acc) {
        acc = t->type;
        continue;
      }
      auto c = comparison_coercion(*acc, *t->type);
      if (!c) {
        return std::unexpected(SqlError::plan(
            fmt::format("There isn't a common type to coerce {} and {} in {}", type_text(*acc), type_text(*t->type), what)));
      }
      acc = c;
    }
    return acc;
  }

  // Boolean operands (AND, OR, NOT, IS TRUE ...): a null literal becomes a Boolean null.
  static Result<ExprRef> as_boolean(const Typed& t, const std::string& what) {
    if (!t.type || (*t.type)->id() == TypeId::Boolean) return t.expr;
    if (is_null_type(*t.type)) return cast_to(t.expr, t.type, arrow::boolean());
    return std::unexpected(SqlError::plan(
        fmt::format("Cannot use {} of type {} as a Boolean in {}", t.expr->to_string(), type_text(*t.type), what)));
  }

  Result<Typed> binary_node(const ExprRef& e, const BinaryExpr& b) {
    auto l = walk(b.left);
    if (!l) return l;
    auto r = walk(b.right);
    if (!r) return r;
    ExprRef nl = l->expr, nr = r->expr;
    OptType out;
    if (b.op == Operator::And || b.op == Operator::Or) {
      auto what = std::string(operator_text(b.op));
      auto cl = VIMRA_TRY(as_boolean(*l, what));
      auto cr = VIMRA_TRY(as_boolean(*r, what));
      nl = cl, nr = cr, out = arrow::boolean();
    } else if (is_comparison(b.op)) {
      out = arrow::boolean();
      if (l->type && r->type) {
        auto t = comparison_coercion(*l->type, *r->type);
        if (!t) {
          return std::unexpected(SqlError::plan(fmt::format("Cannot infer common argument type for comparison operation {} {} {}",
                                                            type_text(*l->type), operator_text(b.op), type_text(*r->type))));
        }
        auto cl = VIMRA_TRY(cast_to(nl, l->type, *t));
        auto cr = VIMRA_TRY(cast_to(nr, r->type, *t));
        nl = cl, nr = cr;
      }
    } else if (b.op == Operator::StringConcat) {
      if (l->type && r->type) {
        bool large = (*l->type)->id() == TypeId::LargeUtf8 || (*r->type)->id() == TypeId::LargeUtf8;
        out = large ? arrow::large_utf8() : arrow::utf8();
        auto cl = VIMRA_TRY(cast_to(nl, l->type, *out));
        auto cr = VIMRA_TRY(cast_to(nr, r->type, *out));
        nl = cl, nr = cr;
      }
    } else if (b.op == Operator::BitwiseShiftRight) {
      out = l->type && is_null_type(*l->type) ? OptType(arrow::int64()) : l->type;
    } else if (l->type && r->type) {  // arithmetic
      auto t = arithmetic_coercion(*l->type, *r->type);
      if (!t) {
        return std::unexpected(SqlError::plan(fmt::format("Cannot coerce arithmetic expression {} {} {} to valid types",
                                                          type_text(*l->type), operator_text(b.op), type_text(*r->type))));
      }
      auto cl = VIMRA_TRY(cast_to(nl, l->type, *t));
      auto cr = VIMRA_TRY(cast_to(nr, r->type, *t));
      nl = cl, nr = cr, out = *t;
    }
    if (nl == b.left && nr == b.right) return Typed{e, out};
    return Typed{binary(nl, b.op, nr), out};
  }

  Result<Typed> unary_node(const ExprRef& e, const UnaryExpr& u) {
    auto x = walk(u.expr);
    if (!x) return x;
    ExprRef nx = x->expr;
    OptType out = arrow::boolean();
    switch (u.op) {
      case UnaryOp::Negative: out = x->type; break;
      case UnaryOp::IsNull:
      case UnaryOp::IsNotNull: break;
      default: {
        nx = VIMRA_TRY(as_boolean(*x, u.op == UnaryOp::Not ? "NOT" : "a truth test"));
      }
    }
    if (nx == u.expr) return Typed{e, out};
    return Typed{unary(u.op, nx), out};
  }

  Result<Typed> between_node(const ExprRef& e, const Between& b) {
    auto x = walk(b.expr);
    if (!x) return x;
    auto lo = walk(b.low);
    if (!lo) return lo;
    auto hi = walk(b.high);
    if (!hi) return hi;
    auto t = VIMRA_TRY(common_of({&*x, &*lo, &*hi}, "BETWEEN expression"));
    std::vector<ExprRef> parts{x->expr, lo->expr, hi->expr};
    if (t) {
      const Typed* in[] = {&*x, &*lo, &*hi};
      for (size_t i = 0; i < 3; ++i) {
        parts[i] = VIMRA_TRY(cast_to(parts[i], in[i]->type, *t));
      }
    }
    if (same(parts, {b.expr, b.low, b.high})) return Typed{e, arrow::boolean()};
    return Typed{between(parts[0], parts[1], parts[2], b.negated), arrow::boolean()};
  }

  Result<Typed> like_node(const ExprRef& e, const Like& l) {
    auto x = walk(l.expr);
    if (!x) return x;
    auto p = walk(l.pattern);
    if (!p) return p;
    ExprRef nx = x->expr, np = p->expr;
    if (x->type && p->type) {
      auto t = like_coercion(*x->type, *p->type);
      if (!t) {
        return std::unexpected(SqlError::plan(fmt::format("There isn't a common type to coerce {} and {} in {} expression",
                                                          type_text(*x->type), type_text(*p->type),
                                                          l.case_insensitive ? "ILIKE" : "LIKE")));
      }
      auto cx = VIMRA_TRY(cast_to(nx, x->type, *t));
      auto cp = VIMRA_TRY(cast_to(np, p->type, *t));
      nx = cx, np = cp;
    }
    if (nx == l.expr && np == l.pattern) return Typed{e, arrow::boolean()};
    return Typed{like(nx, np, l.negated, l.escape, l.case_insensitive), arrow::boolean()};
  }

  Result<Typed> in_list_node(const ExprRef& e, const InList& in) {
    auto x = walk(in.expr);
    if (!x) return x;
    auto items = VIMRA_TRY(walk_all(in.list));
    std::vector<const Typed*> all{&*x};
    for (const auto& i : items) all.push_back(&i);
    auto t = VIMRA_TRY(common_of(all, "IN expression"));
    ExprRef nx = x->expr;
    auto list = exprs_of(items);
    if (t) {
      nx = VIMRA_TRY(cast_to(nx, x->type, *t));
      for (size_t i = 0; i < list.size(); ++i) {
        list[i] = VIMRA_TRY(cast_to(list[i], items[i].type, *t));
      }
    }
    if (nx == in.expr && same(list, in.list)) return Typed{e, arrow::boolean()};
    return Typed{in_list(nx, list, in.negated), arrow::boolean()};
  }

  Result<Typed> function_node(const ExprRef& e, const ScalarFunction& f) {
    auto args = VIMRA_TRY(walk_all(f.args));
    auto exprs = exprs_of(args);
    bool all_known = std::all_of(args.begin(), args.end(), [](const Typed& t) { return t.type.has_value(); });
    OptType out;
    auto fn = resolve_scalar_function(f);
    if (fn && all_known) {
      std::vector<DataTypeRef> types;
      for (const auto& a : args) types.push_back(*a.type);
      auto want = VIMRA_TRY(coerce_arguments(**fn, types));
      ReturnFieldArgs rf;
      for (size_t i = 0; i < exprs.size(); ++i) {
        exprs[i] = VIMRA_TRY(cast_to(exprs[i], types[i], want[i]));
        rf.arg_fields.push_back(arrow::field(exprs[i]->name(), want[i], true));
        auto* l = exprs[i]->as<Literal>();
        rf.scalar_arguments.push_back(l ? std::optional<ScalarValue>(l->value) : std::nullopt);
      }
      auto field = VIMRA_TRY((*fn)->return_field_from_args(rf));
      out = field->data_type();
    }
    if (same(exprs, f.args)) return Typed{e, out};
    return Typed{std::make_shared<const Expr>(ScalarFunction{f.name, exprs, f.func}), out};
  }

  Result<Typed> case_node(const ExprRef& e, const Case& c) {
    std::optional<Typed> operand;
    if (c.operand) {
      auto o = walk(c.operand);
      if (!o) return o;
      operand = std::move(*o);
    }
    std::vector<Typed> whens, thens;
    for (const auto& [w, t] : c.when_then) {
      auto wt = walk(w);
      if (!wt) return wt;
      auto tt = walk(t);
      if (!tt) return tt;
      whens.push_back(std::move(*wt));
      thens.push_back(std::move(*tt));
    }
    std::optional<Typed> else_;
    if (c.else_expr) {
      auto el = walk(c.else_expr);
      if (!el) return el;
      else_ = std::move(*el);
    }

    // CASE x WHEN v: x and every v meet in one type; searched WHENs are Boolean.
    ExprRef new_operand = operand ? operand->expr : nullptr;
    std::vector<ExprRef> new_whens = exprs_of(whens);
    if (operand) {
      std::vector<const Typed*> all{&*operand};
      for (const auto& w : whens) all.push_back(&w);
      auto t = VIMRA_TRY(common_of(all, "CASE expression"));
      if (t) {
        new_operand = VIMRA_TRY(cast_to(new_operand, operand->type, *t));
        for (size_t i = 0; i < whens.size(); ++i) {
          new_whens[i] = VIMRA_TRY(cast_to(new_whens[i], whens[i].type, *t));
        }
      }
    } else {
      for (size_t i = 0; i < whens.size(); ++i) {
        new_whens[i] = VIMRA_TRY(as_boolean(whens[i], "CASE WHEN"));
      }
    }

    // THEN and ELSE values meet in one result type.
    std::vector<const Typed*> results;
    for (const auto& t : thens) results.push_back(&t);
    if (else_) results.push_back(&*else_);
    auto rt = VIMRA_TRY(common_of(results, "CASE result"));
    std::vector<ExprRef> new_thens = exprs_of(thens);
    ExprRef new_else = else_ ? else_->expr : nullptr;
    if (rt) {
      for (size_t i = 0; i < thens.size(); ++i) {
        new_thens[i] = VIMRA_TRY(cast_to(new_thens[i], thens[i].type, *rt));
      }
      if (else_) {
        new_else = VIMRA_TRY(cast_to(new_else, else_->type, *rt));
      }
    }

    bool unchanged = new_operand == c.operand && new_else == c.else_expr;
    std::vector<std::pair<ExprRef, ExprRef>> arms;
    for (size_t i = 0; i < new_whens.size(); ++i) {
      unchanged = unchanged && new_whens[i] == c.when_then[i].first && new_thens[i] == c.when_then[i].second;
      arms.emplace_back(new_whens[i], new_thens[i]);
    }
    if (unchanged) return Typed{e, rt};
    return Typed{case_(new_operand, std::move(arms), new_else), rt};
  }

  const arrow::Schema& schema_;
};

}  // namespace

Result<ExprRef> coerce_types(const ExprRef& e, const arrow::Schema& schema) {
  Coercer c(schema);
  auto t = VIMRA_TRY(c.walk(e));
  return t.expr;
}

}  // namespace sql

#include "platform/sql/udf.h"

#include <functional>

#include <fmt/format.h>

#include "platform/sql/functions_builtin.h"

namespace sql {

bool TypeSignature::operator==(const TypeSignature& o) const {
  if (kind != o.kind || count != o.count || types.size() != o.types.size() || alternatives != o.alternatives) {
    return false;
  }
  for (size_t i = 0; i < types.size(); ++i) {
    if (!arrow::type_equals(types[i], o.types[i])) return false;
  }
  return true;
}

Result<arrow::FieldRef> ScalarUDFImpl::return_field_from_args(const ReturnFieldArgs& args) const {
  std::vector<arrow::DataTypeRef> types;
  types.reserve(args.arg_fields.size());
  for (const auto& f : args.arg_fields) types.push_back(f->data_type());
  auto t = VIMRA_TRY(return_type(types));
  return arrow::field(name(), t, true);
}

Result<std::vector<arrow::DataTypeRef>> ScalarUDFImpl::coerce_types(const std::vector<arrow::DataTypeRef>&) const {
  return std::unexpected(SqlError::plan(fmt::format("Function '{}' does not coerce its own arguments", name())));
}

size_t ScalarUDFImpl::hash_value() const {
  const auto& s = signature();
  size_t h = std::hash<std::string>{}(name());
  auto mix = [&](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(static_cast<size_t>(s.type_signature.kind));
  mix(s.type_signature.count);
  mix(s.type_signature.types.size());
  mix(s.type_signature.alternatives.size());
  mix(static_cast<size_t>(s.volatility));
  return h;
}

std::string ScalarUDFImpl::debug_string() const { return name(); }

namespace {

std::string type_list(const std::vector<arrow::DataTypeRef>& types) {
  std::string out;
  for (size_t i = 0; i < types.size(); ++i) out += (i ? ", " : "") + types[i]->to_string();
  return out;
}

int int_rank(arrow::TypeId id) {
  switch (id) {
    case arrow::TypeId::Int8:
    case arrow::TypeId::UInt8: return 1;
    case arrow::TypeId::Int16:
    case arrow::TypeId::UInt16: return 2;
    case arrow::TypeId::Int32:
    case arrow::TypeId::UInt32: return 3;
    case arrow::TypeId::Int64:
    case arrow::TypeId::UInt64: return 4;
    default: return 0;
  }
}

int float_rank(arrow::TypeId id) {
  switch (id) {
    case arrow::TypeId::Float16: return 1;
    case arrow::TypeId::Float32: return 2;
    case arrow::TypeId::Float64: return 3;
    default: return 0;
  }
}

// Whether a value of `from` may be passed where `to` is expected without an explicit cast:
// the same type, an untyped null, a number widened without losing its sign, text to text.
bool can_coerce(const arrow::DataTypeRef& from, const arrow::DataTypeRef& to) {
  if (arrow::type_equals(from, to) || from->id() == arrow::TypeId::Null) return true;
  if (from->id() == arrow::TypeId::Dictionary) return can_coerce(from->dictionary_value(), to);
  if (from->is_integer() && to->is_integer()) {
    if (from->is_unsigned_integer() == to->is_unsigned_integer()) return int_rank(from->id()) <= int_rank(to->id());
    return from->is_unsigned_integer() && int_rank(from->id()) < int_rank(to->id());
  }
  if (from->is_integer() && to->is_floating()) return true;
  if (from->is_floating() && to->is_floating()) return float_rank(from->id()) <= float_rank(to->id());
  auto text = [](const arrow::DataTypeRef& t) { return t->is_utf8() || t->id() == arrow::TypeId::Utf8View; };
  if (text(from) && text(to)) return true;
  return false;
}

// The first of `candidates` that `t` is, else the first it coerces to.
const arrow::DataTypeRef* pick(const arrow::DataTypeRef& t, const std::vector<arrow::DataTypeRef>& candidates) {
  for (const auto& c : candidates) {
    if (arrow::type_equals(t, c)) return &c;
  }
  for (const auto& c : candidates) {
    if (can_coerce(t, c)) return &c;
  }
  return nullptr;
}

std::string describe(const TypeSignature& s) {
  switch (s.kind) {
    case TypeSignature::Kind::Any: return fmt::format("{} argument(s) of any type", s.count);
    case TypeSignature::Kind::Exact: return "(" + type_list(s.types) + ")";
    case TypeSignature::Kind::Uniform: return fmt::format("{} argument(s), each one of ({})", s.count, type_list(s.types));
    case TypeSignature::Kind::Variadic: return fmt::format("one or more arguments, each one of ({})", type_list(s.types));
    case TypeSignature::Kind::VariadicAny: return "one or more arguments";
    case TypeSignature::Kind::Nullary: return "no arguments";
    case TypeSignature::Kind::UserDefined: return "its own argument types";
    case TypeSignature::Kind::OneOf: {
      std::string out;
      for (size_t i = 0; i < s.alternatives.size(); ++i) out += (i ? " or " : "") + describe(s.alternatives[i]);
      return out;
    }
  }
  return "?";
}

std::optional<std::vector<arrow::DataTypeRef>> match(const TypeSignature& s, const std::vector<arrow::DataTypeRef>& in) {
  using K = TypeSignature::Kind;
  switch (s.kind) {
    case K::Any:
      if (in.size() != s.count) return std::nullopt;
      return in;
    case K::Nullary:
      if (!in.empty()) return std::nullopt;
      return in;
    case K::VariadicAny:
      if (in.empty()) return std::nullopt;
      return in;
    case K::Exact: {
      if (in.size() != s.types.size()) return std::nullopt;
      for (size_t i = 0; i < in.size(); ++i) {
        if (!can_coerce(in[i], s.types[i])) return std::nullopt;
      }
      return s.types;
    }
    case K::Uniform:
    case K::Variadic: {
      if (s.kind == K::Uniform ? in.size() != s.count : in.empty()) return std::nullopt;
      std::vector<arrow::DataTypeRef> out;
      for (const auto& t : in) {
        auto* c = pick(t, s.types);
        if (!c) return std::nullopt;
        out.push_back(*c);
      }
      return out;
    }
    case K::OneOf:
      for (const auto& alt : s.alternatives) {
        if (alt.kind == K::UserDefined || alt.kind == K::OneOf) continue;
        if (auto m = match(alt, in)) return m;
      }
      return std::nullopt;
    case K::UserDefined: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<arrow::DataTypeRef>> coerce_arguments(const ScalarUDFImpl& f,
                                                         const std::vector<arrow::DataTypeRef>& arg_types) {
  const TypeSignature& s = f.signature().type_signature;
  if (s.kind == TypeSignature::Kind::UserDefined) {
    auto c = f.coerce_types(arg_types);
    if (!c) return c;
    if (c->size() != arg_types.size()) {
      return std::unexpected(SqlError::internal(
          fmt::format("Function '{}' coerced {} arguments into {}", f.name(), arg_types.size(), c->size())));
    }
    return c;
  }
  if (auto m = match(s, arg_types)) return *m;
  return std::unexpected(SqlError::plan(fmt::format("Function '{}' cannot be called with ({}): it takes {}", f.name(),
                                                    type_list(arg_types), describe(s))));
}

Result<ScalarUDFRef> resolve_scalar_function(const ScalarFunction& call) {
  if (call.func) return call.func;
  if (auto* f = FunctionRegistry::builtin().scalar.find(call.name)) return *f;
  return std::unexpected(SqlError::plan(fmt::format("Invalid function '{}'", call.name)));
}

Result<arrow::FieldRef> scalar_function_field(const ScalarFunction& call, const arrow::Schema& schema) {
  auto f = VIMRA_TRY(resolve_scalar_function(call));
  std::vector<arrow::DataTypeRef> types;
  std::vector<bool> nullable;
  for (const auto& a : call.args) {
    auto t = VIMRA_TRY(a->data_type(schema));
    auto n = VIMRA_TRY(a->nullable(schema));
    types.push_back(std::move(t));
    nullable.push_back(n);
  }
  auto coerced = VIMRA_TRY(coerce_arguments(*f, types));
  ReturnFieldArgs rf;
  for (size_t i = 0; i < call.args.size(); ++i) {
    rf.arg_fields.push_back(arrow::field(call.args[i]->name(), coerced[i], nullable[i]));
    std::optional<ScalarValue> value;
    if (auto* l = call.args[i]->as<Literal>()) {
      auto v = l->value.cast_to(coerced[i], false);
      if (v) value = std::move(*v);
    }
    rf.scalar_arguments.push_back(std::move(value));
  }
  return f->return_field_from_args(rf);
}

const FunctionRegistry& FunctionRegistry::builtin() {
  static const FunctionRegistry registry = [] {
    FunctionRegistry r;
    for (const auto& f : builtin_scalar_functions()) {
      r.scalar.insert(f->name(), f);
      for (const auto& a : f->aliases()) r.scalar.insert(a, f);
    }
    for (const auto& f : builtin_aggregate_functions()) r.aggregate.insert(f->name(), f);
    return r;
  }();
  return registry;
}

}  // namespace sql

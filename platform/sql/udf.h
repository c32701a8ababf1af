#pragma once
// Functions callable from expressions: the scalar-function interface (name, signature,
// return type, invoke), the small aggregate and window interfaces the registries hold, and
// the process-wide registry of built-in functions.
//
// Function objects are immutable and shared (`ScalarUDFRef`); any number of batches may be
// evaluated through one object at once on any threads.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/datatype.h"
#include "platform/arrow/field.h"
#include "platform/sql/error.h"
#include "platform/sql/evaluate.h"
#include "platform/sql/scalar.h"

namespace sql {

// Whether equal inputs give equal results: Immutable functions may be folded at planning,
// Stable ones (the current-time functions) once per query, Volatile ones never.
enum class Volatility : uint8_t { Immutable, Stable, Volatile };

// The argument lists a function accepts. The signature check runs before the function is
// consulted and refuses argument counts and types outside it.
struct TypeSignature {
  enum class Kind : uint8_t {
    Any,          // exactly `count` arguments of any type
    Exact,        // exactly `types`
    Uniform,      // `count` arguments, each coercible to one of `types`
    Variadic,     // one or more arguments, each coercible to one of `types`
    VariadicAny,  // one or more arguments of any type
    Nullary,      // no arguments
    UserDefined,  // the function's own `coerce_types` decides
    OneOf,        // any of `alternatives`
  };
  Kind kind = Kind::Any;
  size_t count = 0;
  std::vector<arrow::DataTypeRef> types;
  std::vector<TypeSignature> alternatives;

  bool operator==(const TypeSignature& o) const;
};

struct Signature {
  TypeSignature type_signature;
  Volatility volatility = Volatility::Immutable;

  static Signature any(size_t count, Volatility v) { return {{TypeSignature::Kind::Any, count, {}, {}}, v}; }
  static Signature exact(std::vector<arrow::DataTypeRef> types, Volatility v) {
    return {{TypeSignature::Kind::Exact, types.size(), std::move(types), {}}, v};
  }
  static Signature uniform(size_t count, std::vector<arrow::DataTypeRef> types, Volatility v) {
    return {{TypeSignature::Kind::Uniform, count, std::move(types), {}}, v};
  }
  static Signature variadic(std::vector<arrow::DataTypeRef> types, Volatility v) {
    return {{TypeSignature::Kind::Variadic, 0, std::move(types), {}}, v};
  }
  static Signature variadic_any(Volatility v) { return {{TypeSignature::Kind::VariadicAny, 0, {}, {}}, v}; }
  static Signature nullary(Volatility v) { return {{TypeSignature::Kind::Nullary, 0, {}, {}}, v}; }
  static Signature user_defined(Volatility v) { return {{TypeSignature::Kind::UserDefined, 0, {}, {}}, v}; }
  static Signature one_of(std::vector<TypeSignature> alts, Volatility v) {
    return {{TypeSignature::Kind::OneOf, 0, {}, std::move(alts)}, v};
  }
  bool operator==(const Signature& o) const = default;
};

// What the planner knows of a call's arguments when it asks for the output field: the
// argument fields, and for each argument that is a literal, its value (so get_field can
// look the named child up).
struct ReturnFieldArgs {
  std::vector<arrow::FieldRef> arg_fields;
  std::vector<std::optional<ScalarValue>> scalar_arguments;
};

struct ScalarFunctionArgs {
  std::vector<ColumnarValue> args;
  size_t number_rows = 0;
  std::vector<arrow::FieldRef> arg_fields;
  arrow::FieldRef return_field;
};

class ScalarUDFImpl {
 public:
  virtual ~ScalarUDFImpl() = default;
  virtual std::string name() const = 0;
  virtual std::vector<std::string> aliases() const { return {}; }
  virtual const Signature& signature() const = 0;
  // The result type for these argument types (after the signature check and coercion).
  virtual Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>& arg_types) const = 0;
  // The output field of a call. Default: named after the function, return_type's type, nullable.
  virtual Result<arrow::FieldRef> return_field_from_args(const ReturnFieldArgs& args) const;
  // The coerced argument types of a UserDefined signature. Default: a planning error.
  virtual Result<std::vector<arrow::DataTypeRef>> coerce_types(const std::vector<arrow::DataTypeRef>& arg_types) const;
  virtual Result<ColumnarValue> invoke_with_args(const ScalarFunctionArgs& args) const = 0;
  // The constant a Stable function without arguments stands for in a query that started at
  // `start_ns` (nanoseconds since the Unix epoch, UTC): the current-time functions. Planning
  // puts the constant in place of the call. Nothing for every other function.
  virtual std::optional<ScalarValue> value_at_query_start(int64_t start_ns) const {
    (void)start_ns;
    return std::nullopt;
  }

  // Functions are told apart by name and signature.
  virtual bool equals(const ScalarUDFImpl& o) const { return name() == o.name() && signature() == o.signature(); }
  virtual size_t hash_value() const;
  virtual std::string debug_string() const;
};
using ScalarUDFRef = std::shared_ptr<const ScalarUDFImpl>;

// Aggregate and window functions: what the registries and the name lookups need of them.
class AggregateUDFImpl {
 public:
  virtual ~AggregateUDFImpl() = default;
  virtual std::string name() const = 0;
  virtual const Signature& signature() const = 0;
  virtual Result<arrow::DataTypeRef> return_type(const std::vector<arrow::DataTypeRef>& arg_types) const = 0;
};
using AggregateUDFRef = std::shared_ptr<const AggregateUDFImpl>;

class WindowUDFImpl {
 public:
  virtual ~WindowUDFImpl() = default;
  virtual std::string name() const = 0;
  virtual const Signature& signature() const = 0;
};
using WindowUDFRef = std::shared_ptr<const WindowUDFImpl>;

// A name -> function map that lists its names in registration order.
template <typename F>
class FunctionMap {
 public:
  // Replaces an earlier function of the same name (keeping its place in the order).
  void insert(std::string name, F f) {
    auto [it, fresh] = map_.insert_or_assign(name, std::move(f));
    if (fresh) order_.push_back(std::move(name));
  }
  const F* find(const std::string& name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }
  const std::vector<std::string>& names() const { return order_; }

 private:
  std::map<std::string, F> map_;
  std::vector<std::string> order_;
};

// The functions a session can call by name. A session copies the built-in registry and
// may add its own; the built-in one never changes after it is first built.
struct FunctionRegistry {
  FunctionMap<ScalarUDFRef> scalar;
  FunctionMap<AggregateUDFRef> aggregate;
  FunctionMap<WindowUDFRef> window;

  // get_field, named_struct / struct, regexp_match, contains, array_element, array_has_all,
  // array_has_any, arrow_cast, now / current_timestamp, current_date, current_time, upper,
  // length (character_length), contains_tokens, and the aggregates count and max. Built once,
  // thread-safely, on first use.
  static const FunctionRegistry& builtin();
};

// The function a call names: its own handle when set, else the built-in function of that
// name (a Plan error when there is none).
Result<ScalarUDFRef> resolve_scalar_function(const ScalarFunction& call);

// The signature check: the types a call's arguments are cast to before `f` sees them, or a
// Plan error when the argument count or types are outside the signature.
Result<std::vector<arrow::DataTypeRef>> coerce_arguments(const ScalarUDFImpl& f,
                                                         const std::vector<arrow::DataTypeRef>& arg_types);

// The output field of `call` over rows of `schema`: the function resolved, its arguments
// checked against the signature, then asked for its return field (literal arguments passed
// on as values).
Result<arrow::FieldRef> scalar_function_field(const ScalarFunction& call, const arrow::Schema& schema);

// The built-in field-access function, get_field(struct_or_map, 'name'): a fresh handle each
// call (handles are interchangeable).
ScalarUDFRef get_field_udf();

}  // namespace sql

#include "platform/arrow/compute/cmp.h"

#include <fmt/format.h>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/ord.h"

namespace arrow::compute {

namespace {

enum class Op { Eq, Neq, Lt, LtEq, Gt, GtEq, Distinct, NotDistinct };

const char* op_text(Op op) {
  switch (op) {
    case Op::Eq: return "==";
    case Op::Neq: return "!=";
    case Op::Lt: return "<";
    case Op::LtEq: return "<=";
    case Op::Gt: return ">";
    case Op::GtEq: return ">=";
    case Op::Distinct: return "IS DISTINCT FROM";
    case Op::NotDistinct: return "IS NOT DISTINCT FROM";
  }
  return "?";
}

inline bool apply(Op op, int c) {
  switch (op) {
    case Op::Eq:
    case Op::NotDistinct: return c == 0;
    case Op::Neq:
    case Op::Distinct: return c != 0;
    case Op::Lt: return c < 0;
    case Op::LtEq: return c <= 0;
    case Op::Gt: return c > 0;
    case Op::GtEq: return c >= 0;
  }
  return false;
}

template <typename M>
BooleanBuffer primitive_compare(const Datum& l, const Datum& r, int64_t n, Op op) {
  const auto& la = static_cast<const PrimitiveArray<M>&>(*l.values);
  const auto& ra = static_cast<const PrimitiveArray<M>&>(*r.values);
  BooleanBufferBuilder b(n);
  auto run = [&](auto cmp) {
    if (!l.is_scalar && !r.is_scalar) {
      for (int64_t i = 0; i < n; ++i) b.append(cmp(compare_values(la.value(i), ra.value(i))));
    } else {
      for (int64_t i = 0; i < n; ++i) b.append(cmp(compare_values(la.value(l.row(i)), ra.value(r.row(i)))));
    }
  };
  switch (op) {
    case Op::Eq:
    case Op::NotDistinct: run([](int c) { return c == 0; }); break;
    case Op::Neq:
    case Op::Distinct: run([](int c) { return c != 0; }); break;
    case Op::Lt: run([](int c) { return c < 0; }); break;
    case Op::LtEq: run([](int c) { return c <= 0; }); break;
    case Op::Gt: run([](int c) { return c > 0; }); break;
    case Op::GtEq: run([](int c) { return c >= 0; }); break;
  }
  return b.finish();
}

Result<std::shared_ptr<const BooleanArray>> compare(const Datum& l, const Datum& r, Op op);

// A dictionary compared with plain values of its value type is compared by its values.
std::optional<Result<std::shared_ptr<const BooleanArray>>> unpack_dictionary(const Datum& l, const Datum& r, Op op) {
  const DataType& lt = *l.values->data_type();
  const DataType& rt = *r.values->data_type();
  auto unpack = [](const Datum& d, const DataTypeRef& to) -> Result<Datum> {
    auto v = cast(*d.values, to);
    if (!v) return std::unexpected(v.error());
    return Datum(*v, d.is_scalar);
  };
  if (lt.id() == TypeId::Dictionary && rt.id() != TypeId::Dictionary && lt.dictionary_value()->equals(rt)) {
    auto u = unpack(l, r.values->data_type());
    if (!u) return std::unexpected(u.error());
    return compare(*u, r, op);
  }
  if (rt.id() == TypeId::Dictionary && lt.id() != TypeId::Dictionary && rt.dictionary_value()->equals(lt)) {
    auto u = unpack(r, l.values->data_type());
    if (!u) return std::unexpected(u.error());
    return compare(l, *u, op);
  }
  return std::nullopt;
}

Result<std::shared_ptr<const BooleanArray>> compare(const Datum& l, const Datum& r, Op op) {
  if (auto u = unpack_dictionary(l, r, op)) return std::move(*u);
  const DataType& lt = *l.values->data_type();
  const DataType& rt = *r.values->data_type();
  if (!lt.equals(rt)) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("Invalid comparison operation: {} {} {}", lt.to_string(), op_text(op), rt.to_string())));
  }
  auto n = binary_length(l, r);
  if (!n) return std::unexpected(n.error());
  BooleanBuffer bits;
  bool done = false;
  if (lt.is_primitive()) {
    done = dispatch_primitive(lt, [&](auto tag) {
      using M = typename decltype(tag)::type;
      if constexpr (std::is_void_v<M>) {
        return false;
      } else {
        bits = primitive_compare<M>(l, r, *n, op);
        return true;
      }
    });
  }
  if (!done) {
    auto cmp = make_comparator(*l.values, *r.values);
    if (!cmp) return std::unexpected(cmp.error());
    BooleanBufferBuilder b(*n);
    for (int64_t i = 0; i < *n; ++i) b.append(apply(op, (*cmp)(l.row(i), r.row(i))));
    bits = b.finish();
  }
  if (op == Op::Distinct || op == Op::NotDistinct) {
    // Null rows: distinct when exactly one side is null.
    auto ln = l.values->logical_nulls(), rn = r.values->logical_nulls();
    if (ln || rn) {
      BooleanBufferBuilder b(*n);
      for (int64_t i = 0; i < *n; ++i) {
        bool a = ln && ln->is_null(l.row(i)), c = rn && rn->is_null(r.row(i));
        if (a || c) {
          bool dist = a != c;
          b.append(op == Op::Distinct ? dist : !dist);
        } else {
          b.append(bits.value(i));
        }
      }
      bits = b.finish();
    }
    return BooleanArray::from_bits(std::move(bits));
  }
  return BooleanArray::from_bits(std::move(bits), binary_nulls(l, r, *n));
}

}  // namespace

Result<std::shared_ptr<const BooleanArray>> eq(const Datum& l, const Datum& r) { return compare(l, r, Op::Eq); }
Result<std::shared_ptr<const BooleanArray>> neq(const Datum& l, const Datum& r) { return compare(l, r, Op::Neq); }
Result<std::shared_ptr<const BooleanArray>> lt(const Datum& l, const Datum& r) { return compare(l, r, Op::Lt); }
Result<std::shared_ptr<const BooleanArray>> lt_eq(const Datum& l, const Datum& r) { return compare(l, r, Op::LtEq); }
Result<std::shared_ptr<const BooleanArray>> gt(const Datum& l, const Datum& r) { return compare(l, r, Op::Gt); }
Result<std::shared_ptr<const BooleanArray>> gt_eq(const Datum& l, const Datum& r) { return compare(l, r, Op::GtEq); }
Result<std::shared_ptr<const BooleanArray>> distinct(const Datum& l, const Datum& r) { return compare(l, r, Op::Distinct); }
Result<std::shared_ptr<const BooleanArray>> not_distinct(const Datum& l, const Datum& r) {
  return compare(l, r, Op::NotDistinct);
}

}  // namespace arrow::compute

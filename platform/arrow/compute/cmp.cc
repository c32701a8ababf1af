#include "platform/arrow/compute/cmp.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/native_dispatch.h"
#include "platform/arrow/compute/ord.h"
#include "platform/rt/try.h"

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

// Eight rows into one byte; the shifts are constants, so the eight tests run side by side.
template <typename Pred, size_t... J>
inline uint8_t pack8(int64_t base, const Pred& pred, std::index_sequence<J...>) {
  return static_cast<uint8_t>(((static_cast<unsigned>(pred(base + static_cast<int64_t>(J))) << J) | ...));
}

// pred(0), ..., pred(n - 1) packed into a fresh bitmap.
template <typename Pred>
BooleanBuffer pack_bits(int64_t n, Pred pred) {
  std::vector<uint8_t> bytes(static_cast<size_t>(bit_util::ceil8(n)));
  uint8_t* out = bytes.data();
  const int64_t full = n / 8;
  for (int64_t k = 0; k < full; ++k) out[k] = pack8(k * 8, pred, std::make_index_sequence<8>{});
  for (int64_t i = full * 8; i < n; ++i) {
    if (pred(i)) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return BooleanBuffer(Buffer::from_vector(std::move(bytes)), 0, n);
}

// What the comparison of two values of type N compares: the total-order key of floats (so
// NaN and -0.0 order as compare_values says), the value itself for the other plain numbers.
template <typename N>
auto order_of(const N& v) {
  if constexpr (std::is_same_v<N, double> || std::is_same_v<N, float> || std::is_same_v<N, Half>) {
    return total_order_key(v);
  } else {
    return v;
  }
}

// One instantiation per physical native type N (Int64, Date64 and every Timestamp unit
// share one).
template <typename N>
BooleanBuffer primitive_compare(const Datum& l, const Datum& r, int64_t n, Op op) {
  // Plain pointers: the bitmap's bytes could otherwise alias the arrays' members.
  const N* lv = native_values<N>(*l.values);
  const N* rv = native_values<N>(*r.values);
  auto run = [&](auto holds) -> BooleanBuffer {
    if constexpr (std::is_arithmetic_v<N> || std::is_same_v<N, Half>) {
      // The operator is chosen once, outside the row loop, and a scalar side is read once.
      if (l.is_scalar && !r.is_scalar) {
        auto a = order_of(lv[0]);
        return pack_bits(n, [=](int64_t i) { return holds(a, order_of(rv[i])); });
      }
      if (r.is_scalar) {  // with both sides scalar there is one row
        auto b = order_of(rv[0]);
        return pack_bits(n, [=](int64_t i) { return holds(order_of(lv[i]), b); });
      }
      return pack_bits(n, [=](int64_t i) { return holds(order_of(lv[i]), order_of(rv[i])); });
    } else {
      return pack_bits(n, [&](int64_t i) {
        int c = compare_values(lv[l.row(i)], rv[r.row(i)]);
        return holds(c, 0);
      });
    }
  };
  switch (op) {
    case Op::Eq:
    case Op::NotDistinct: return run([](const auto& a, const auto& b) { return a == b; });
    case Op::Neq:
    case Op::Distinct: return run([](const auto& a, const auto& b) { return a != b; });
    case Op::Lt: return run([](const auto& a, const auto& b) { return a < b; });
    case Op::LtEq: return run([](const auto& a, const auto& b) { return a <= b; });
    case Op::Gt: return run([](const auto& a, const auto& b) { return a > b; });
    case Op::GtEq: return run([](const auto& a, const auto& b) { return a >= b; });
  }
  return BooleanBuffer::new_unset(n);
}

// Rows of a Binary/Utf8 array (O = int32_t) or of its 64-bit-offset form, read straight
// from the offsets and bytes.
template <typename O>
struct ByteRows {
  const O* offsets;
  const char* bytes;
  explicit ByteRows(const Array& a)
      : offsets(a.data().buffers[0].template typed_data<O>() + a.data().offset),
        bytes(reinterpret_cast<const char*>(a.data().buffers[1].data())) {}
  std::string_view operator[](int64_t i) const {
    return {bytes + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
  }
};

inline bool same_bytes(const char* a, const char* b, size_t len) {
  // Stored values often share a long prefix (paths under one folder): their last bytes tell
  // most of them apart before memcmp walks the prefix.
  if (len >= 8) {
    uint64_t x, y;
    std::memcpy(&x, a + len - 8, 8);
    std::memcpy(&y, b + len - 8, 8);
    if (x != y) return false;
  }
  return len == 0 || std::memcmp(a, b, len) == 0;
}

// Variable-width byte comparisons without a per-row indirect call; equality with a scalar
// (the usual `column = 'literal'` filter) tests the length before any byte.
template <typename O>
BooleanBuffer byte_compare(const Datum& l, const Datum& r, int64_t n, Op op) {
  const ByteRows<O> lv(*l.values), rv(*r.values);
  const bool equality = op == Op::Eq || op == Op::NotDistinct || op == Op::Neq || op == Op::Distinct;
  if (equality && l.is_scalar != r.is_scalar) {
    const bool want = op == Op::Eq || op == Op::NotDistinct;
    const std::string_view lit = l.is_scalar ? lv[0] : rv[0];
    const ByteRows<O> rows = l.is_scalar ? rv : lv;
    const O* o = rows.offsets;
    const char* bytes = rows.bytes;
    const char* want_bytes = lit.data();
    const size_t want_len = lit.size();
    return pack_bits(n, [=](int64_t i) {
      const size_t len = static_cast<size_t>(o[i + 1] - o[i]);
      return (len == want_len && same_bytes(bytes + o[i], want_bytes, len)) == want;
    });
  }
  return pack_bits(n, [&](int64_t i) {
    const int c = lv[l.row(i)].compare(rv[r.row(i)]);
    return apply(op, (c > 0) - (c < 0));
  });
}

Result<std::shared_ptr<const BooleanArray>> compare(const Datum& l, const Datum& r, Op op);

// A dictionary compared with plain values of its value type is compared by its values.
std::optional<Result<std::shared_ptr<const BooleanArray>>> unpack_dictionary(const Datum& l, const Datum& r, Op op) {
  const DataType& lt = *l.values->data_type();
  const DataType& rt = *r.values->data_type();
  auto unpack = [](const Datum& d, const DataTypeRef& to) -> Result<Datum> {
    auto v = VIMRA_TRY(cast(*d.values, to));
    return Datum(v, d.is_scalar);
  };
  if (lt.id() == TypeId::Dictionary && rt.id() != TypeId::Dictionary && lt.dictionary_value()->equals(rt)) {
    auto u = VIMRA_TRY(unpack(l, r.values->data_type()));
    return compare(u, r, op);
  }
  if (rt.id() == TypeId::Dictionary && lt.id() != TypeId::Dictionary && rt.dictionary_value()->equals(lt)) {
    auto u = VIMRA_TRY(unpack(r, l.values->data_type()));
    return compare(l, u, op);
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
  auto n = VIMRA_TRY(binary_length(l, r));
  BooleanBuffer bits;
  bool done = false;
  if (lt.is_primitive()) {
    done = dispatch_native(lt, [&](auto tag) {
      using N = typename decltype(tag)::type;
      if constexpr (std::is_void_v<N>) {
        return false;
      } else {
        bits = primitive_compare<N>(l, r, n, op);
        return true;
      }
    });
  }
  if (!done && (lt.id() == TypeId::Utf8 || lt.id() == TypeId::Binary || lt.id() == TypeId::LargeUtf8 ||
                lt.id() == TypeId::LargeBinary)) {
    // An empty offsets buffer (allowed for zero rows) has no row to read.
    if (n > 0 && l.values->data().buffers[0].size() > 0 && r.values->data().buffers[0].size() > 0) {
      const bool large = lt.id() == TypeId::LargeUtf8 || lt.id() == TypeId::LargeBinary;
      bits = large ? byte_compare<int64_t>(l, r, n, op) : byte_compare<int32_t>(l, r, n, op);
      done = true;
    }
  }
  if (!done) {
    auto cmp = VIMRA_TRY(make_comparator(*l.values, *r.values));
    BooleanBufferBuilder b(n);
    for (int64_t i = 0; i < n; ++i) b.append(apply(op, (cmp)(l.row(i), r.row(i))));
    bits = b.finish();
  }
  if (op == Op::Distinct || op == Op::NotDistinct) {
    // Null rows: distinct when exactly one side is null.
    auto ln = l.values->logical_nulls(), rn = r.values->logical_nulls();
    if (ln || rn) {
      BooleanBufferBuilder b(n);
      for (int64_t i = 0; i < n; ++i) {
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
  return BooleanArray::from_bits(std::move(bits), binary_nulls(l, r, n));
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

/*
 * Builds a row comparator for two arrays by choosing a closure for their type once, so that
 * comparing rows needs no further choice among the supported types except for list offsets. Nested
 * types recurse into their children and combine the child comparators. Each level wraps its
 * closure in its own null check, which is how nulls inside dictionaries, structs and lists get the
 * same order as top-level ones.
 */
#include "platform/arrow/compute/ord.h"

#include <cstring>

namespace arrow::compute {

namespace {

RowComparator with_nulls(const Array& l, const Array& r, RowComparator values) {
  // Without nulls on either side the closure is returned bare, saving a mask test and a second
  // indirect call per comparison.
  if (l.logical_null_count() == 0 && r.logical_null_count() == 0) return values;
  auto ln = l.logical_nulls(), rn = r.logical_nulls();
  return [ln, rn, values = std::move(values)](int64_t i, int64_t j) {
    bool a = ln && ln->is_null(i), b = rn && rn->is_null(j);
    // Nulls are settled before the value closure runs, so it sees only rows valid on both sides. A
    // null on the left gives -1, on the right 1.
    if (a || b) return a && b ? 0 : (a ? -1 : 1);
    return values(i, j);
  };
}

}  // namespace

Result<RowComparator> make_comparator(const Array& left, const Array& right) {
  const DataType& t = *left.data_type();
  // The casts below apply the left array's type to both sides, so unequal types must be turned
  // away first.
  if (!t.equals(*right.data_type())) {
    return std::unexpected(Error::invalid_argument("Can't compare arrays of different types: " + t.to_string() + " and " +
                                                   right.data_type()->to_string()));
  }
  // Hold the arrays alive inside the closures.
  ArrayRef l = left.slice(0, left.length()), r = right.slice(0, right.length());
  RowComparator values;
  switch (t.id()) {
    // Every row is null and thus equal, so no null wrapper is needed.
    case TypeId::Null: return RowComparator([](int64_t, int64_t) { return 0; });
    case TypeId::Boolean:
      values = [l, r](int64_t i, int64_t j) {
        return compare_values<int>(as<BooleanArray>(*l).value(i), as<BooleanArray>(*r).value(j));
      };
      break;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
    case TypeId::LargeBinary:
      values = [l, r](int64_t i, int64_t j) {
        int c = binary_value(*l, i).compare(binary_value(*r, j));
        // compare() promises only a sign, so the result is reduced to -1, 0 or 1.
        return (c > 0) - (c < 0);
      };
      break;
    case TypeId::FixedSizeBinary:
      values = [l, r](int64_t i, int64_t j) {
        int c = as<FixedSizeBinaryArray>(*l).value(i).compare(as<FixedSizeBinaryArray>(*r).value(j));
        return (c > 0) - (c < 0);
      };
      break;
    case TypeId::Dictionary: {
      const auto& ld = as<DictionaryArray>(*l);
      const auto& rd = as<DictionaryArray>(*r);
      // The inner comparator works on the dictionaries' values and is handed keys as row numbers,
      // so the two sides may number the same value differently.
      auto inner = make_comparator(*ld.values(), *rd.values());
      if (!inner) return inner;
      values = [l, r, inner = *inner](int64_t i, int64_t j) {
        return inner(as<DictionaryArray>(*l).key(i), as<DictionaryArray>(*r).key(j));
      };
      break;
    }
    case TypeId::Struct: {
      std::vector<RowComparator> cols;
      const auto& ls = as<StructArray>(*l);
      const auto& rs = as<StructArray>(*r);
      for (size_t c = 0; c < ls.num_columns(); ++c) {
        auto cc = make_comparator(*ls.column(c), *rs.column(c));
        if (!cc) return cc;
        cols.push_back(*cc);
      }
      // Columns are compared in field order and the first difference decides; a struct with no
      // columns compares equal.
      values = [cols](int64_t i, int64_t j) {
        for (const auto& c : cols)
          if (int v = c(i, j); v != 0) return v;
        return 0;
      };
      break;
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList: {
      ArrayRef lv, rv;
      if (t.id() == TypeId::List) lv = as<ListArray>(*l).values(), rv = as<ListArray>(*r).values();
      else if (t.id() == TypeId::LargeList) lv = as<LargeListArray>(*l).values(), rv = as<LargeListArray>(*r).values();
      else lv = as<FixedSizeListArray>(*l).values(), rv = as<FixedSizeListArray>(*r).values();
      auto inner = make_comparator(*lv, *rv);
      if (!inner) return inner;
      auto range = [](const Array& a, int64_t i) -> std::pair<int64_t, int64_t> {
        switch (a.type_id()) {
          case TypeId::List: return {as<ListArray>(a).value_offset(i), as<ListArray>(a).value_length(i)};
          case TypeId::LargeList: return {as<LargeListArray>(a).value_offset(i), as<LargeListArray>(a).value_length(i)};
          default: return {as<FixedSizeListArray>(a).value_offset(i), as<FixedSizeListArray>(a).value_length()};
        }
      };
      // Offsets turn list positions into child rows. Elements decide first, then length: [1, 2]
      // against [1, 2, 0] ties on two elements and gives -1, while [3] against [1, 2] gives 1.
      values = [l, r, inner = *inner, range](int64_t i, int64_t j) {
        auto [lo, ll] = range(*l, i);
        auto [ro, rl] = range(*r, j);
        for (int64_t k = 0; k < std::min(ll, rl); ++k)
          if (int v = inner(lo + k, ro + k); v != 0) return v;
        return (ll > rl) - (ll < rl);
      };
      break;
    }
    default: {
      // The dispatch runs only here, to fix the element type; a void marker means the type has no
      // comparator and becomes the error below.
      bool ok = dispatch_primitive(t, [&](auto tag) {
        using M = typename decltype(tag)::type;
        if constexpr (std::is_void_v<M>) {
          return false;
        } else {
          values = [l, r](int64_t i, int64_t j) {
            return compare_values(static_cast<const PrimitiveArray<M>&>(*l).value(i),
                                  static_cast<const PrimitiveArray<M>&>(*r).value(j));
          };
          return true;
        }
      });
      if (!ok) return std::unexpected(Error::invalid_argument("Can't compare arrays of type " + t.to_string()));
    }
  }
  return with_nulls(*l, *r, std::move(values));
}

}  // namespace arrow::compute

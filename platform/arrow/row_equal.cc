/*
 * Compares array rows by mutual recursion. rows_equal settles nulls first and passes two non-null
 * rows to values_equal, which calls rows_equal again for list elements, struct fields and
 * dictionary values, so nulls are handled alike at each depth. Array::equals runs this over whole
 * arrays once types and lengths agree.
 */
#include "platform/arrow/row_equal.h"

#include <cstring>

#include "platform/arrow/array.h"

namespace arrow {

namespace {

// Both rows must be non-null and both arrays of equal type: the switch looks at a's type alone and
// casts b to the same class.
bool values_equal(const Array& a, int64_t i, const Array& b, int64_t j) {
  const DataType& t = *a.data_type();
  switch (t.id()) {
    case TypeId::Null: return true;
    case TypeId::Boolean: return as<BooleanArray>(a).value(i) == as<BooleanArray>(b).value(j);
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: return binary_value(a, i) == binary_value(b, j);
    case TypeId::List:
    case TypeId::LargeList: {
      int64_t ao, al, bo, bl;
      const Array *av, *bv;
      if (t.id() == TypeId::List) {
        const auto &x = as<ListArray>(a), &y = as<ListArray>(b);
        ao = x.value_offset(i), al = x.value_length(i), bo = y.value_offset(j), bl = y.value_length(j);
        av = x.values().get(), bv = y.values().get();
      } else {
        const auto &x = as<LargeListArray>(a), &y = as<LargeListArray>(b);
        ao = x.value_offset(i), al = x.value_length(i), bo = y.value_offset(j), bl = y.value_length(j);
        av = x.values().get(), bv = y.values().get();
      }
      // Lengths go first, as the loop below reads al elements from both children.
      if (al != bl) return false;
      for (int64_t k = 0; k < al; ++k)
        if (!rows_equal(*av, ao + k, *bv, bo + k)) return false;
      return true;
    }
    case TypeId::FixedSizeList: {
      const auto &x = as<FixedSizeListArray>(a), &y = as<FixedSizeListArray>(b);
      int64_t n = x.value_length();
      for (int64_t k = 0; k < n; ++k)
        if (!rows_equal(*x.values(), x.value_offset(i) + k, *y.values(), y.value_offset(j) + k)) return false;
      return true;
    }
    case TypeId::Struct: {
      const auto &x = as<StructArray>(a), &y = as<StructArray>(b);
      for (size_t c = 0; c < x.num_columns(); ++c)
        if (!rows_equal(*x.column(c), i, *y.column(c), j)) return false;
      return true;
    }
    // Keys may differ between equal rows: key 0 in one dictionary matches key 3 in another if both
    // point at "x".
    case TypeId::Dictionary: {
      const auto &x = as<DictionaryArray>(a), &y = as<DictionaryArray>(b);
      return rows_equal(*x.values(), x.key(i), *y.values(), y.key(j));
    }
    default: break;
  }
  if (auto w = t.byte_width()) {
    // The array offset is added before scaling: offset 2, row 1 and width 4 read from byte 12.
    const uint8_t* pa = a.data().buffers[0].data() + (a.offset() + i) * *w;
    const uint8_t* pb = b.data().buffers[0].data() + (b.offset() + j) * *w;
    return std::memcmp(pa, pb, static_cast<size_t>(*w)) == 0;
  }
  return false;
}

}  // namespace

bool rows_equal(const Array& a, int64_t i, const Array& b, int64_t j) {
  bool an = a.is_logical_null(i), bn = b.is_logical_null(j);
  if (an || bn) return an && bn;
  return values_equal(a, i, b, j);
}

// Rows count from each array's own offset, so a slice can equal a freshly built array.
bool Array::equals(const Array& other) const {
  if (this == &other) return true;
  if (!data_type()->equals(*other.data_type()) || length() != other.length()) return false;
  for (int64_t i = 0; i < length(); ++i) {
    // Physical validity must match too (a dictionary null row is not a row whose value is null).
    if (is_null(i) != other.is_null(i)) return false;
    if (!rows_equal(*this, i, other, i)) return false;
  }
  return true;
}

}  // namespace arrow

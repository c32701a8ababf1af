#pragma once
// One total order over the values of one column, for the ordered maps, page bounds and
// range checks of the btree and bitmap indices.
//
// Values compare within their kind (the three text kinds among themselves, the three binary
// kinds among themselves), nulls first. Floats follow the IEEE 754 total order (-NaN < -inf
// < ... < -0.0 < +0.0 < ... < +inf < +NaN, equal only with equal bits), as the row filter's
// comparison kernels do, so an index and a scan agree on every float. A dictionary value
// orders by its inner value. Values of other kinds, decimals of another precision or scale,
// and values of kinds without an order (lists, structs, maps, unions) do not compare: the
// comparison gives an error and never an invented order.
//
// Ordered maps keyed by the value hold one column's values only: index creation refuses
// columns without an order (`check_orderable`), and every search brings its query values to
// the column's type (`key_for`) before it looks into a map.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "platform/arrow/datatype.h"
#include "platform/sql/scalar.h"
#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-index/common/scalar_query.h"

namespace vimra::index {

class OrderableScalarValue {
 public:
  // Takes the value over; never fails.
  explicit OrderableScalarValue(sql::ScalarValue value);

  const sql::ScalarValue& value() const { return value_; }
  bool is_null() const { return !present_; }

  // Less, equal or greater; a pair the order does not compare is an Internal error with the
  // refusal's text ("Attempt to compare Int32 with non-Int32", "not yet implemented", ...).
  Result<std::strong_ordering> compare(const OrderableScalarValue& other) const;

  // The key `value` stands for in a map of `type`'s values: an untyped null becomes the
  // null of `type`; a value the map's keys cannot be compared with is InvalidInput with the
  // refusal's text.
  static Result<OrderableScalarValue> key_for(const sql::ScalarValue& value, const arrow::DataTypeRef& type);

  // "OrderableScalarValue(Int32(5))"
  std::string debug_string() const;
  // The memory the value holds outside its own object.
  size_t deep_size_of_children(DeepSizeContext&) const;

  // How values of one kind are ordered; interchangeable kinds share one.
  enum class Order : uint8_t {
    Null,  // the untyped null
    Boolean,
    Float16,
    Float32,
    Float64,
    Decimal128,
    Decimal256,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Utf8,
    Binary,
    FixedSizeBinary,
    Date32,
    Date64,
    Time32,
    Time64,
    Timestamp,
    IntervalYearMonth,
    IntervalDayTime,
    IntervalMonthDayNano,
    Duration,
    Unordered,  // lists, structs, maps, unions
  };

 private:
  sql::ScalarValue value_;
  Order order_ = Order::Null;
  bool present_ = false;
  bool dictionary_ = false;
  // Unit of the time kinds, precision and scale of decimals, type id of unordered kinds.
  uint16_t param_ = 0;
  // The value as one integer that orders as the value does (Decimal256: its upper half).
  __int128 key_ = 0;
  unsigned __int128 low_ = 0;  // Decimal256: its lower half
  std::string_view bytes_;     // texts and binaries, inside value_'s buffers
};

// The comparator of ordered maps keyed by the value. A pair that does not compare is a
// broken invariant here: the keys of one map are of one type.
struct OrderableLess {
  bool operator()(const OrderableScalarValue& a, const OrderableScalarValue& b) const;
};

// A sargable query's values as keys of a map of `type`'s values (`key_for` each): the value
// of Equals, the values of IsIn, the bounds of Range (none for an unbounded end).
struct QueryKeys {
  std::vector<OrderableScalarValue> values;
  std::optional<OrderableScalarValue> lower, upper;

  static Result<QueryKeys> of(const SargableQuery& query, const arrow::DataTypeRef& type);
};

// Whether values of `type` have an order; InvalidInput naming the type otherwise.
Status check_orderable(const arrow::DataType& type);

}  // namespace vimra::index

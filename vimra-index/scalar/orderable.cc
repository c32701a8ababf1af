/*
 * Gives scalar values a total order, so that they can serve as keys of ordered index maps and as
 * bounds of queries. Construction reads the value once into a kind, a null flag, a kind parameter
 * and either an integer key or a byte view; comparison then works on these fields and rarely
 * returns to the Arrow array. Values of different kinds are refused with an error, not converted.
 * Query values therefore pass through key_for, which tests them against a null of the column's
 * type and turns a refusal into an input error. OrderableLess has no way to report a refusal and
 * stops the process, so keys must be known to compare before they enter a map.
 */
#include "vimra-index/scalar/orderable.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/arrow/array.h"
#include "platform/arrow/compute/ord.h"
#include "vimra-core/recent_values.h"

namespace vimra::index {

namespace {

using Order = OrderableScalarValue::Order;

// What fill extracts from one row. `param` depends on the kind: a time unit, a decimal's precision
// and scale, or the type id of an unordered value. `low` serves Decimal256 alone, and `bytes`
// points into the array's own buffers, so it is valid only while they live.
struct Filled {
  Order order = Order::Null;
  bool present = false;
  uint16_t param = 0;
  __int128 key = 0;
  unsigned __int128 low = 0;
  std::string_view bytes;
};

template <typename A>
const A& typed(const arrow::Array& a) {
  return arrow::as<A>(a);
}

uint16_t unit_param(const arrow::DataType& t) { return static_cast<uint16_t>(t.time_unit()); }

// A present value of a view kind, read by Arrow's view layout: 16 bytes a row, the length
// first, then up to 12 bytes inline or a 4-byte prefix, the data buffer's number (counted
// after the views) and the offset in it. Nullopt when the array does not hold that layout.
std::optional<std::string_view> view_value(const arrow::Array& a, int64_t row) {
  const auto& buffers = a.data().buffers;
  if (buffers.empty() || row < 0) return std::nullopt;
  // The array's offset is added by hand, since the raw buffer knows nothing of slicing.
  const int64_t at = (a.offset() + row) * 16;
  if (at + 16 > buffers[0].size()) return std::nullopt;
  const uint8_t* view = buffers[0].data() + at;
  int32_t length = 0;
  std::memcpy(&length, view, 4);
  if (length < 0) return std::nullopt;
  // Up to 12 bytes sit in the view itself, right after the 4-byte length.
  if (length <= 12) return std::string_view(reinterpret_cast<const char*>(view + 4), static_cast<size_t>(length));
  int32_t index = 0, offset = 0;
  std::memcpy(&index, view + 8, 4);
  std::memcpy(&offset, view + 12, 4);
  // Buffer 0 holds the views, so data buffer 0 is `buffers[1]`. With two buffers in total, index 0
  // is accepted and index 1 is refused.
  if (index < 0 || offset < 0 || static_cast<size_t>(index) + 1 >= buffers.size()) return std::nullopt;
  const arrow::Buffer& data = buffers[static_cast<size_t>(index) + 1];
  // Summed in 64 bits, because two large 32-bit values could overflow and slip under the size.
  if (int64_t{offset} + length > data.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(data.data() + offset), static_cast<size_t>(length));
}

// The order of row `row` of `a`, read in place.
Filled fill(const arrow::Array& a, int64_t row) {
  using arrow::TypeId;
  Filled f;
  const arrow::DataType& t = *a.data_type();
  // Dictionary values are read through to the value they point at, so the result carries the inner
  // kind, and a dictionary of dictionaries unwraps by recursion. A valid key that points at a null
  // entry also comes out as null. The constructor records separately that the outer type was a
  // dictionary.
  if (t.id() == TypeId::Dictionary) {
    const auto& d = typed<arrow::DictionaryArray>(a);
    // A null key: the null of the value's kind.
    if (d.is_null(row)) return fill(*arrow::new_null_array(d.value_type(), 1), 0);
    return fill(*d.values(), d.key(row));
  }
  f.present = !a.is_null(row);
  // The argument is read even for a null row, but then dropped, so a null keeps key 0. A signed
  // 128-bit key holds the full range of both Int64 and UInt64, which lets one comparison serve
  // them all.
  auto integer = [&](Order o, auto v) {
    f.order = o;
    if (f.present) f.key = static_cast<__int128>(v);
  };
  switch (t.id()) {
    case TypeId::Null: f.order = Order::Null; f.present = false; break;
    case TypeId::Boolean: integer(Order::Boolean, typed<arrow::BooleanArray>(a).value(row) ? 1 : 0); break;
    // Floats are compared through an integer key from total_order_key, so compare needs no
    // floating-point comparison, in which NaN would have no place.
    case TypeId::Float16:
      integer(Order::Float16, arrow::compute::total_order_key(typed<arrow::Float16Array>(a).value(row)));
      break;
    case TypeId::Float32:
      integer(Order::Float32, arrow::compute::total_order_key(typed<arrow::Float32Array>(a).value(row)));
      break;
    case TypeId::Float64:
      integer(Order::Float64, arrow::compute::total_order_key(typed<arrow::Float64Array>(a).value(row)));
      break;
    case TypeId::Int8: integer(Order::Int8, typed<arrow::Int8Array>(a).value(row)); break;
    case TypeId::Int16: integer(Order::Int16, typed<arrow::Int16Array>(a).value(row)); break;
    case TypeId::Int32: integer(Order::Int32, typed<arrow::Int32Array>(a).value(row)); break;
    case TypeId::Int64: integer(Order::Int64, typed<arrow::Int64Array>(a).value(row)); break;
    case TypeId::UInt8: integer(Order::UInt8, typed<arrow::UInt8Array>(a).value(row)); break;
    case TypeId::UInt16: integer(Order::UInt16, typed<arrow::UInt16Array>(a).value(row)); break;
    case TypeId::UInt32: integer(Order::UInt32, typed<arrow::UInt32Array>(a).value(row)); break;
    case TypeId::UInt64: integer(Order::UInt64, typed<arrow::UInt64Array>(a).value(row)); break;
    case TypeId::Date32: integer(Order::Date32, typed<arrow::Date32Array>(a).value(row)); break;
    case TypeId::Date64: integer(Order::Date64, typed<arrow::Date64Array>(a).value(row)); break;
    case TypeId::Time32:
      f.param = unit_param(t);
      integer(Order::Time32, t.time_unit() == arrow::TimeUnit::Second ? typed<arrow::Time32SecondArray>(a).value(row)
                                                                      : typed<arrow::Time32MillisecondArray>(a).value(row));
      break;
    case TypeId::Time64:
      f.param = unit_param(t);
      integer(Order::Time64, t.time_unit() == arrow::TimeUnit::Microsecond
                                 ? typed<arrow::Time64MicrosecondArray>(a).value(row)
                                 : typed<arrow::Time64NanosecondArray>(a).value(row));
      break;
    case TypeId::Timestamp:
    case TypeId::Duration: {
      // Every unit stores signed 64-bit counts; the unit tells the kinds apart.
      f.param = unit_param(t);
      // Reads the values buffer directly, which avoids one array class per unit but means that the
      // array's offset has to be added here.
      const int64_t v = a.data().buffers[0].typed_data<int64_t>()[a.offset() + row];
      integer(t.id() == TypeId::Timestamp ? Order::Timestamp : Order::Duration, v);
      break;
    }
    case TypeId::Interval:
      switch (t.interval_unit()) {
        case arrow::IntervalUnit::YearMonth:
          integer(Order::IntervalYearMonth, typed<arrow::IntervalYearMonthArray>(a).value(row));
          break;
        case arrow::IntervalUnit::DayTime: {
          // Flipping the sign bit makes negative milliseconds sort below positive ones. One day
          // and -1 ms gives 6442450943, one day and 0 ms gives 6442450944. The order is by field
          // and not by elapsed time: one day sorts above zero days with 90000000 ms.
          const auto v = typed<arrow::IntervalDayTimeArray>(a).value(row);
          // Days first, then milliseconds: days times 2^32 plus the milliseconds moved to
          // unsigned order.
          integer(Order::IntervalDayTime,
                  (static_cast<__int128>(v.days) << 32) +
                      static_cast<uint32_t>(static_cast<uint32_t>(v.milliseconds) ^ 0x80000000u));
          break;
        }
        case arrow::IntervalUnit::MonthDayNano: {
          const auto v = typed<arrow::IntervalMonthDayNanoArray>(a).value(row);
          // Months take the bits from 96 up and keep their sign; days (bits 64 to 95) and
          // nanoseconds (bits 0 to 63) are shifted to unsigned order so that neither can borrow
          // from the field above. Forty days with no month therefore sort below one month.
          const __int128 days = static_cast<uint32_t>(v.days) ^ 0x80000000u;
          const __int128 nanos = static_cast<uint64_t>(v.nanoseconds) ^ (uint64_t{1} << 63);
          integer(Order::IntervalMonthDayNano, (static_cast<__int128>(v.months) << 96) + (days << 64) + nanos);
          break;
        }
      }
      break;
    case TypeId::Decimal128:
      // Precision goes in the high byte, scale in the low one: precision 10 and scale 2 give 2562.
      // The cast to 8 bits matters for a negative scale, whose sign extension would otherwise
      // overwrite the precision; scale -1 gives 2815.
      f.param = static_cast<uint16_t>((t.precision() << 8) | static_cast<uint8_t>(t.scale()));
      integer(Order::Decimal128, typed<arrow::Decimal128Array>(a).value(row));
      break;
    case TypeId::Decimal256: {
      f.param = static_cast<uint16_t>((t.precision() << 8) | static_cast<uint8_t>(t.scale()));
      f.order = Order::Decimal256;
      if (f.present) {
        const arrow::I256 v = typed<arrow::Decimal256Array>(a).value(row);
        // The upper 128 bits carry the sign and the lower 128 are plain magnitude, so compare
        // takes `key` as signed first and `low` as unsigned second. -1 and -2 share key -1 and are
        // told apart by `low`.
        f.key = static_cast<__int128>((static_cast<unsigned __int128>(v.w[3]) << 64) | v.w[2]);
        f.low = (static_cast<unsigned __int128>(v.w[1]) << 64) | v.w[0];
      }
      break;
    }
    case TypeId::Utf8:
      f.order = Order::Utf8;
      if (f.present) f.bytes = typed<arrow::StringArray>(a).value(row);
      break;
    case TypeId::LargeUtf8:
      // The same kind as Utf8, so text with 32-bit and 64-bit offsets compares freely; LargeBinary
      // and Binary pair up likewise.
      f.order = Order::Utf8;
      if (f.present) f.bytes = typed<arrow::LargeStringArray>(a).value(row);
      break;
    case TypeId::Binary:
      f.order = Order::Binary;
      if (f.present) f.bytes = typed<arrow::BinaryArray>(a).value(row);
      break;
    case TypeId::LargeBinary:
      f.order = Order::Binary;
      if (f.present) f.bytes = typed<arrow::LargeBinaryArray>(a).value(row);
      break;
    case TypeId::FixedSizeBinary:
      // The width is not put in `param`, so values of different widths are compared by their bytes
      // instead of being refused.
      f.order = Order::FixedSizeBinary;
      if (f.present) f.bytes = typed<arrow::FixedSizeBinaryArray>(a).value(row);
      break;
    case TypeId::Utf8View:
    case TypeId::BinaryView:
      f.order = t.id() == TypeId::Utf8View ? Order::Utf8 : Order::Binary;
      if (f.present) {
        // A null view keeps the text or binary kind; a present one whose layout cannot be read
        // becomes unordered, so that comparing it is refused instead of using a wrong value.
        if (auto v = view_value(a, row)) {
          f.bytes = *v;
        } else {
          f.order = Order::Unordered;
          f.param = static_cast<uint16_t>(t.id());
        }
      }
      break;
    default:
      f.order = Order::Unordered;
      f.param = static_cast<uint16_t>(t.id());
      break;
  }
  return f;
}

// The text of a refused pair whose left value is of order `o` (`param` for the units).
std::string mismatch(Order o, uint16_t param) {
  auto unit = [&] { return std::string(arrow::time_unit_name(static_cast<arrow::TimeUnit>(param))); };
  std::string k;
  switch (o) {
    case Order::Boolean: return "Attempt to compare boolean with non-boolean";
    case Order::Float16: return "Attempt to compare f16 with non-f16";
    case Order::Float32: return "Attempt to compare f32 with non-f32";
    case Order::Float64: return "Attempt to compare f64 with non-f64";
    case Order::Decimal128:
    case Order::Decimal256: return "Attempt to compare decimal with non-decimal";
    case Order::Int8: k = "Int8"; break;
    case Order::Int16: k = "Int16"; break;
    case Order::Int32: k = "Int32"; break;
    case Order::Int64: k = "Int64"; break;
    case Order::UInt8: k = "UInt8"; break;
    case Order::UInt16: k = "UInt16"; break;
    case Order::UInt32: k = "UInt32"; break;
    case Order::UInt64: k = "UInt64"; break;
    case Order::Utf8: k = "Utf8"; break;
    case Order::Binary: k = "Binary"; break;
    case Order::FixedSizeBinary: k = "FixedSizeBinary"; break;
    case Order::Date32: k = "Date32"; break;
    case Order::Date64: k = "Date64"; break;
    case Order::Time32: k = "Time32" + unit(); break;
    case Order::Time64: k = "Time64" + unit(); break;
    case Order::Timestamp: k = "Timestamp" + unit(); break;
    case Order::Duration: k = "Duration" + unit(); break;
    case Order::IntervalYearMonth: k = "IntervalYearMonth"; break;
    case Order::IntervalDayTime: k = "IntervalDayTime"; break;
    case Order::IntervalMonthDayNano: k = "IntervalMonthDayNano"; break;
    // compare handles a left side of these kinds before it asks for this text.
    case Order::Null:
    case Order::Unordered: return "not yet implemented";
  }
  return fmt::format("Attempt to compare {0} with non-{0}", k);
}

std::string unordered_name(uint16_t type_id) {
  using arrow::TypeId;
  switch (static_cast<TypeId>(type_id)) {
    case TypeId::FixedSizeList: return "FixedSizeList";
    case TypeId::List: return "List";
    case TypeId::Struct: return "Struct";
    case TypeId::Map: return "Map";
    // An empty name tells compare that the kind has no mismatch text of its own.
    default: return "";
  }
}

VimraError refusal(std::string text) { return VimraError::internal(std::move(text)); }

// Deduces the type, so that `key` is compared as signed and `low` as unsigned.
template <typename T>
std::strong_ordering order_of(const T& a, const T& b) {
  return a <=> b;
}

}  // namespace

OrderableScalarValue::OrderableScalarValue(sql::ScalarValue value) : value_(std::move(value)) {
  // Reads from the member, as the parameter has been moved from. `bytes_` will view this array's
  // memory, so `value_` has to be kept alongside it.
  const arrow::Array& a = *value_.array();
  dictionary_ = a.type_id() == arrow::TypeId::Dictionary;
  Filled f = fill(a, 0);
  order_ = f.order;
  present_ = f.present;
  param_ = f.param;
  key_ = f.key;
  low_ = f.low;
  bytes_ = f.bytes;
}

Result<std::strong_ordering> OrderableScalarValue::compare(const OrderableScalarValue& r) const {
  using arrow::TypeId;
  const OrderableScalarValue& l = *this;
  // The sides are not symmetric for the untyped null: on the left it equals another untyped null
  // and refuses everything else, while on the right it is accepted below by most kinds. key_for
  // avoids this by giving nulls the column's type.
  if (l.order_ == Order::Null) {
    if (r.order_ == Order::Null) return std::strong_ordering::equal;
    return std::unexpected(refusal("not yet implemented"));
  }
  // Meaningful just for an unordered left value, where `param_` holds a type id; elsewhere the
  // same number is a unit or a precision and scale, so the checks on it sit behind a test of the
  // kind.
  const auto left_id = static_cast<TypeId>(l.param_);
  if (r.order_ == Order::Null) {
    if (l.order_ == Order::Unordered) {
      if (left_id == TypeId::LargeList) return std::unexpected(refusal("not yet implemented"));
      if (left_id == TypeId::Union) return std::unexpected(refusal("not yet implemented: Support for union scalars"));
      // A struct value is greater when it holds a row at all, a null one included.
      if (left_id == TypeId::Struct) {
        return l.value_.array()->length() > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
      }
    }
    // A typed null equals the untyped null, and a present value is above it.
    return l.present_ ? std::strong_ordering::greater : std::strong_ordering::equal;
  }
  // Each path in this block returns an error; the cases differ in the message alone. A list
  // against an Int32 is "Attempt to compare List with non-List", while two lists are "not yet
  // implemented".
  if (l.order_ == Order::Unordered) {
    if (left_id == TypeId::Union) return std::unexpected(refusal("not yet implemented: Support for union scalars"));
    const std::string name = unordered_name(l.param_);
    if (name.empty() || (r.order_ == Order::Unordered && r.param_ == l.param_)) {
      if (left_id == TypeId::FixedSizeList && r.order_ == Order::Unordered && r.param_ == l.param_ &&
          !arrow::type_equals(l.value_.data_type(), r.value_.data_type())) {
        return std::unexpected(refusal("Attempt to compare fixed size list elements with different widths/fields"));
      }
      return std::unexpected(refusal("not yet implemented"));
    }
    return std::unexpected(refusal(fmt::format("Attempt to compare {0} with non-{0}", name)));
  }
  // Two dictionary values order by their inner values: a refusal would leave a btree or
  // bitmap index over a dictionary column, which creation accepts, without an order, and its
  // map of keys (OrderableLess) would stop the process at the first two keys it compared.
  if (l.dictionary_ != r.dictionary_) {
    return std::unexpected(
        refusal(l.dictionary_ ? "Attempt to compare Dictionary with non-Dictionary" : mismatch(l.order_, l.param_)));
  }
  // No widening takes place: an Int32 5 and an Int64 5 are refused, not equal.
  if (l.order_ != r.order_) return std::unexpected(refusal(mismatch(l.order_, l.param_)));
  // The same kind with another parameter, such as timestamps in seconds and in milliseconds, is
  // refused too, because their raw counts are not on one scale.
  if (l.param_ != r.param_) {
    if (l.order_ == Order::Decimal128 || l.order_ == Order::Decimal256) {
      return std::unexpected(refusal("Attempt to compare decimals with unequal precision / scale"));
    }
    if (l.order_ != Order::FixedSizeBinary) return std::unexpected(refusal(mismatch(l.order_, l.param_)));
  }
  // Nulls sort first and equal each other: false <=> true is less. Past this line both values are
  // present.
  if (!l.present_ || !r.present_) return l.present_ <=> r.present_;
  switch (l.order_) {
    case Order::Utf8:
    case Order::Binary:
    case Order::FixedSizeBinary: {
      // Unsigned bytes over the shorter length, then the shorter first.
      const size_t n = std::min(l.bytes_.size(), r.bytes_.size());
      // memcmp is skipped at length 0, since an empty view may carry a null pointer.
      const int c = n == 0 ? 0 : std::memcmp(l.bytes_.data(), r.bytes_.data(), n);
      if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
      // With an equal common part the length decides, so "ab" comes before "abc".
      return l.bytes_.size() <=> r.bytes_.size();
    }
    case Order::Decimal256:
      if (l.key_ != r.key_) return order_of(l.key_, r.key_);
      return order_of(l.low_, r.low_);
    default: return order_of(l.key_, r.key_);
  }
}

namespace {

// A null of `type` as a key. An index asks with its own type object on every query, so the
// last few are kept per thread, found by the type object they were made for (held, so that
// no other type can take its address).
OrderableScalarValue null_key(const arrow::DataTypeRef& type) {
  thread_local RecentValues<std::pair<arrow::DataTypeRef, OrderableScalarValue>, 4> kept;
  // Matches by pointer, so an equal type held in another object misses and gets an entry of its
  // own. Being per thread, the store needs no lock.
  if (const auto* k = kept.find([&](const auto& p) { return p.first == type; })) return k->second;
  OrderableScalarValue made(sql::ScalarValue::null_of(type));
  kept.put({type, made});
  return made;
}

}  // namespace

Result<OrderableScalarValue> OrderableScalarValue::key_for(const sql::ScalarValue& value,
                                                           const arrow::DataTypeRef& type) {
  // An untyped null becomes a null of the column's type, since as a left operand it would refuse
  // the column's keys.
  if (value.data_type()->id() == arrow::TypeId::Null) return null_key(type);
  OrderableScalarValue key(value);
  // A null probe is enough, because kind, dictionary flag and parameter are checked before
  // nullness; the ordering it returns is ignored. For an Int32 column and an Int64 value the
  // caller gets "Attempt to compare Int32 with non-Int32" as invalid input. A column type without
  // an order refuses here as well.
  const OrderableScalarValue probe = null_key(type);
  // The probe on the left: a query value is refused in the terms of the column's kind.
  auto c = probe.compare(key);
  // error text kept as a display: a value the keys cannot compare with is the caller's input, the refusal's message
  if (!c.has_value()) return std::unexpected(VimraError::invalid_input(c.error().message()));
  return key;
}

std::string OrderableScalarValue::debug_string() const {
  return "OrderableScalarValue(" + value_.debug_string() + ")";
}

size_t OrderableScalarValue::deep_size_of_children(DeepSizeContext&) const {
  return static_cast<size_t>(value_.array()->memory_size());
}

// A strict weak order for std::map needs an answer for each pair, so a refused pair ends the
// process. Put keys of one column type in a map, checked beforehand by key_for or check_orderable.
bool OrderableLess::operator()(const OrderableScalarValue& a, const OrderableScalarValue& b) const {
  auto c = a.compare(b);
  VIMRA_CHECK(c.has_value(), "the keys of an ordered index map compare");
  return *c < 0;
}

// Turns the values of a query into keys of the column's type. One value that does not fit fails
// the whole query, and no partial set of keys is returned.
Result<QueryKeys> QueryKeys::of(const SargableQuery& query, const arrow::DataTypeRef& type) {
  QueryKeys keys;
  switch (query.kind()) {
    case SargableQuery::Kind::Equals: {
      VIMRA_ASSIGN_OR_RETURN(OrderableScalarValue k, OrderableScalarValue::key_for(query.value(), type));
      keys.values.push_back(std::move(k));
      break;
    }
    case SargableQuery::Kind::IsIn:
      // Keys keep the order of the query's list, duplicates and nulls included.
      keys.values.reserve(query.values().size());
      for (const auto& v : query.values()) {
        VIMRA_ASSIGN_OR_RETURN(OrderableScalarValue k, OrderableScalarValue::key_for(v, type));
        keys.values.push_back(std::move(k));
      }
      break;
    case SargableQuery::Kind::Range:
      // An unbounded side sets no key, so the caller can tell it from a bound whose value is null.
      if (query.lower().is_bounded()) {
        VIMRA_ASSIGN_OR_RETURN(keys.lower, OrderableScalarValue::key_for(query.lower().value, type));
      }
      if (query.upper().is_bounded()) {
        VIMRA_ASSIGN_OR_RETURN(keys.upper, OrderableScalarValue::key_for(query.upper().value, type));
      }
      break;
    case SargableQuery::Kind::FullTextSearch:
    // These kinds carry no value to compare, so the keys stay empty.
    case SargableQuery::Kind::IsNull: break;
  }
  return keys;
}

Status check_orderable(const arrow::DataType& type) {
  // Looks through dictionaries to the innermost value type, as fill does, so a dictionary of
  // strings passes and a dictionary of lists is refused.
  const arrow::DataType* t = &type;
  while (t->id() == arrow::TypeId::Dictionary) t = t->dictionary_value().get();
  // Views and run-end encoded arrays have no values this engine reads one at a time.
  const bool unordered = t->is_nested() || t->id() == arrow::TypeId::RunEndEncoded ||
                         t->id() == arrow::TypeId::Utf8View || t->id() == arrow::TypeId::BinaryView;
  if (!unordered) return {};
  // Names the full column type, dictionary included, not the inner type that caused the refusal.
  return std::unexpected(VimraError::invalid_input(fmt::format(
      "Values of type {} have no order; a btree, bitmap or label-list index cannot be built over them", type.to_string())));
}

}  // namespace vimra::index

/*
 * Reduces pages of column values to null counts with lower and upper bounds, and gathers these
 * into one record batch. collect_statistics turns the arrays of one page into a StatisticsRow,
 * choosing a routine by Arrow type. StatisticsCollector keeps a StatisticsBuilder per supported
 * leaf field, looked up by field id; rows go into a builder page by page, and finish makes one
 * struct column per field. Bounds may be wider than the data, so a bound need not occur in its
 * page. The builders need equal numbers of rows before finish, because their columns share one
 * batch.
 */
#include "vimra-file/v1/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "platform/utf8/utf8.h"
#include "vimra-core/arrow_error.h"

namespace vimra::datafile::v1 {
namespace {

using arrow::TypeId;

// The array must hold exactly one row; a failed conversion is treated as a programming error and
// trips the check instead of being returned.
sql::ScalarValue scalar_of(arrow::ArrayRef one_row) {
  auto s = sql::ScalarValue::from_one_row(std::move(one_row));
  VIMRA_CHECK(s.has_value(), "a one-row array is a scalar");
  return std::move(*s);
}

// Passing the column's own type keeps what the native value alone cannot carry, such as a
// decimal's precision and scale.
template <typename T>
sql::ScalarValue native_scalar(typename T::Native v, const arrow::DataTypeRef& type) {
  return scalar_of(arrow::PrimitiveArray<T>::from_vector({v}, type));
}

// Counted apart from the bounds, so the scans below may skip arrays or stop early without losing
// nulls.
int64_t total_nulls(std::span<const arrow::ArrayRef> arrays) {
  int64_t n = 0;
  for (const auto& a : arrays) n += a->null_count();
  return n;
}

StatisticsRow boolean_stats(std::span<const arrow::ArrayRef> arrays) {
  bool seen_true = false, seen_false = false;
  for (const auto& a : arrays) {
    // Once both values are seen, nothing further can change the bounds.
    if (seen_true && seen_false) break;
    const auto& b = arrow::as<arrow::BooleanArray>(*a);
    for (int64_t i = 0; i < b.length() && !(seen_true && seen_false); ++i) {
      if (b.is_null(i)) continue;
      (b.value(i) ? seen_true : seen_false) = true;
    }
  }
  // Only true gives true..true, only false gives false..false, and both give false..true. With no
  // value at all the result is also false..true, the widest range.
  bool min = seen_true && !seen_false;
  bool max = !(seen_false && !seen_true);
  return {total_nulls(arrays), sql::ScalarValue::boolean(min), sql::ScalarValue::boolean(max)};
}

// Bounds for integers and dates. They start crossed, lowest at the type's maximum and highest at
// its minimum, so the first value replaces them or equals them.
template <typename T>
StatisticsRow ordered_stats(std::span<const arrow::ArrayRef> arrays) {
  using N = typename T::Native;
  N lo = std::numeric_limits<N>::max();
  N hi = std::numeric_limits<N>::min();
  bool any = false;
  for (const auto& a : arrays) {
    const auto& p = arrow::as<arrow::PrimitiveArray<T>>(*a);
    if (p.null_count() == p.length()) continue;
    auto v = p.values();
    for (int64_t i = 0; i < p.length(); ++i) {
      if (p.is_null(i)) continue;
      any = true;
      if (v[i] < lo) lo = v[i];
      if (v[i] > hi) hi = v[i];
    }
  }
  // Without a value the crossed start is turned round into the full range: an all-null Int8 page
  // gets -128..127, not a null bound.
  if (!any) std::swap(lo, hi);
  const auto& type = arrays.front()->data_type();
  return {total_nulls(arrays), native_scalar<T>(lo, type), native_scalar<T>(hi, type)};
}

// NaN compares false both ways, so it moves neither bound and is not counted as a null.
template <typename T>
StatisticsRow float_stats(std::span<const arrow::ArrayRef> arrays) {
  using N = typename T::Native;
  N lo = std::numeric_limits<N>::infinity();
  N hi = -std::numeric_limits<N>::infinity();
  for (const auto& a : arrays) {
    const auto& p = arrow::as<arrow::PrimitiveArray<T>>(*a);
    if (p.null_count() == p.length()) continue;
    auto v = p.values();
    for (int64_t i = 0; i < p.length(); ++i) {
      if (p.is_null(i)) continue;
      if (hi < v[i]) hi = v[i];
      if (lo > v[i]) lo = v[i];
    }
  }
  // Both bounds untouched means there were only nulls or NaN, and the range becomes
  // -infinity..infinity. Real infinities do not trigger this: a page of only +infinity has raised
  // the upper bound, and one of only -infinity has lowered the lower bound.
  if (hi == -std::numeric_limits<N>::infinity() && lo == std::numeric_limits<N>::infinity()) std::swap(lo, hi);
  // Both zeros lie within the bounds.
  if (lo == 0) lo = -N{0};
  // The test matches either zero, so a page holding only -0.0 ends with the bounds -0.0 and 0.0.
  if (hi == 0) hi = N{0};
  const auto& type = arrays.front()->data_type();
  return {total_nulls(arrays), native_scalar<T>(lo, type), native_scalar<T>(hi, type)};
}

StatisticsRow decimal_stats(std::span<const arrow::ArrayRef> arrays) {
  using arrow::i128;
  // The subtraction is done unsigned because 2^127 does not fit the signed type, while 2^127 - 1
  // does.
  const i128 max = static_cast<i128>((static_cast<unsigned __int128>(1) << 127) - 1);
  const i128 min = -max - 1;
  i128 lo = max, hi = min;
  bool any = false;
  for (const auto& a : arrays) {
    const auto& p = arrow::as<arrow::Decimal128Array>(*a);
    auto v = p.values();
    for (int64_t i = 0; i < p.length(); ++i) {
      if (p.is_null(i)) continue;
      any = true;
      lo = std::min(lo, v[i]);
      hi = std::max(hi, v[i]);
    }
  }
  // As for integers, a page without values gets the whole 128-bit range.
  if (!any) std::swap(lo, hi);
  const auto& type = arrays.front()->data_type();
  return {total_nulls(arrays), native_scalar<arrow::Decimal128Type>(lo, type),
          native_scalar<arrow::Decimal128Type>(hi, type)};
}

// The longest prefix of at most 64 bytes: whole characters for text.
std::string_view cut(std::string_view v, bool text) {
  if (v.size() <= kStatisticsPrefixLength) return v;
  // The value is longer than the limit here, so reading the byte at the cut position is in range.
  // With 63 ASCII bytes followed by a two-byte character, byte 64 is a continuation byte; the cut
  // steps back to 63 and drops that character whole.
  size_t p = kStatisticsPrefixLength;
  if (text) {
    while (p > 0 && (static_cast<uint8_t>(v[p]) & 0xC0) == 0x80) --p;
  }
  return v.substr(0, p);
}

// The smallest value of the same length above `v`, bytes read as one big-endian number.
std::optional<std::string> raise_bytes(std::string v) {
  // Adds one with carry from the last byte: 01 FF becomes 02 00. A value that is empty or all FF
  // has no successor of its length and gives none.
  for (size_t i = v.size(); i-- > 0;) {
    auto b = static_cast<uint8_t>(v[i]);
    if (b != 0xFF) {
      v[i] = static_cast<char>(b + 1);
      return v;
    }
    v[i] = 0;
  }
  return std::nullopt;
}

// A larger text of the same length: the last byte that can grow and still leave valid UTF-8.
std::optional<std::string> raise_text(std::string v) {
  for (size_t i = v.size(); i-- > 0;) {
    auto b = static_cast<uint8_t>(v[i]);
    // The counter is wider than a byte so that the loop can end after 0xFF. Validity is checked on
    // the whole string, as a changed byte may break the character around it.
    for (unsigned c = b + 1u; c <= 0xFF; ++c) {
      v[i] = static_cast<char>(c);
      if (utf8::is_valid(v)) return v;
    }
    // Restores the byte before moving left. For "a" followed by 7F, no larger last byte is valid,
    // so the result is "b" followed by 7F.
    v[i] = static_cast<char>(b);
  }
  return std::nullopt;
}

// The running bounds are views into the arrays' own bytes; strings are made only for the final
// bounds.
template <typename O, bool Text>
StatisticsRow binary_stats(std::span<const arrow::ArrayRef> arrays) {
  using ArrayType = arrow::GenericByteArray<O, Text>;
  std::optional<std::string_view> lo, hi;
  bool cut_any = false;
  for (const auto& a : arrays) {
    const auto& s = arrow::as<ArrayType>(*a);
    if (s.null_count() == s.length()) continue;
    for (int64_t i = 0; i < s.length(); ++i) {
      if (s.is_null(i)) continue;
      std::string_view v = s.value(i);
      if (v.size() > kStatisticsPrefixLength) cut_any = true;
      std::string_view prefix = cut(v, Text);
      // A prefix never orders above the value it came from, so the smallest prefix is a valid
      // lower bound without adjustment.
      if (!lo || prefix < *lo) lo = prefix;
      // The maximum of whole values: a text prefix cut short of 64 bytes, before a
      // character that straddles byte 64, may order below a shorter value it exceeds.
      if (!hi || v > *hi) hi = v;
    }
  }
  auto type = arrays.front()->data_type();
  auto bound = [&](std::optional<std::string> b) {
    if (!b) return sql::ScalarValue::null_of(type);
    return scalar_of(ArrayType::from_optional({std::string_view(*b)}));
  };
  // Unlike numbers, strings have no largest value to fall back on, so a page without values gets
  // two null bounds.
  if (!lo) return {total_nulls(arrays), bound(std::nullopt), bound(std::nullopt)};
  std::optional<std::string> max(std::string(cut(*hi, Text)));
  // A shortened maximum orders below its value and must be raised: 65 bytes of "a" become 63 of
  // "a" and a "b". The flag covers the whole page, so a short maximum is raised too if another
  // value was cut, which only loosens the bound. If raising fails, the maximum is null while the
  // minimum stays.
  if (cut_any) max = Text ? raise_text(std::move(*max)) : raise_bytes(std::move(*max));
  return {total_nulls(arrays), bound(std::string(*lo)), bound(std::move(max))};
}

}  // namespace

// Must list the same types as the switch in collect_statistics: a type accepted only here would
// get a builder whose pages then fail to collect.
bool supports_statistics(const arrow::DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Decimal128:
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return true;
    default: return false;
  }
}

Result<StatisticsRow> collect_statistics(std::span<const arrow::ArrayRef> arrays) {
  if (arrays.empty()) return std::unexpected(VimraError::internal("No arrays to collect statistics from"));
  const arrow::DataType& type = *arrays.front()->data_type();
  // The routines cast every array to the type of the first one, so a mismatch has to be stopped
  // before the dispatch.
  for (const auto& a : arrays) {
    if (!a->data_type()->equals(type)) {
      return std::unexpected(VimraError::internal(fmt::format(
          "statistics of one page over arrays of {} and {}", type.to_string(), a->data_type()->to_string())));
    }
  }
  switch (type.id()) {
    case TypeId::Boolean: return boolean_stats(arrays);
    case TypeId::Int8: return ordered_stats<arrow::Int8Type>(arrays);
    case TypeId::Int16: return ordered_stats<arrow::Int16Type>(arrays);
    case TypeId::Int32: return ordered_stats<arrow::Int32Type>(arrays);
    case TypeId::Int64: return ordered_stats<arrow::Int64Type>(arrays);
    case TypeId::UInt8: return ordered_stats<arrow::UInt8Type>(arrays);
    case TypeId::UInt16: return ordered_stats<arrow::UInt16Type>(arrays);
    case TypeId::UInt32: return ordered_stats<arrow::UInt32Type>(arrays);
    case TypeId::UInt64: return ordered_stats<arrow::UInt64Type>(arrays);
    case TypeId::Date32: return ordered_stats<arrow::Date32Type>(arrays);
    case TypeId::Date64: return ordered_stats<arrow::Date64Type>(arrays);
    case TypeId::Float32: return float_stats<arrow::Float32Type>(arrays);
    case TypeId::Float64: return float_stats<arrow::Float64Type>(arrays);
    case TypeId::Decimal128: return decimal_stats(arrays);
    case TypeId::Binary: return binary_stats<int32_t, false>(arrays);
    case TypeId::LargeBinary: return binary_stats<int64_t, false>(arrays);
    case TypeId::Utf8: return binary_stats<int32_t, true>(arrays);
    case TypeId::LargeUtf8: return binary_stats<int64_t, true>(arrays);
    default:
      return std::unexpected(VimraError::internal(fmt::format("no page statistics for {}", type.to_string())));
  }
}

// The three lists stay parallel: entry i of each describes the same appended page.
void StatisticsBuilder::append(StatisticsRow row) {
  null_counts_.push_back(row.null_count);
  mins_.push_back(std::move(row.min_value));
  maxs_.push_back(std::move(row.max_value));
}

// The bounds are kept as scalars and turned into their arrays here, one concatenation per
// column, in place of an array builder per bound filled page by page: the same arrays. In
// legacy_file_bench's write of 100,000 rows (228-460 ms) this finish and its concatenations
// are under 0.02% of the samples, so the builders would gain nothing to measure.
Result<StatisticsBuilder::Columns> StatisticsBuilder::finish() {
  auto column = [&](std::vector<sql::ScalarValue>& values) -> Result<arrow::ArrayRef> {
    // With no rows there is no array to take a type from, so the column's type is supplied here.
    if (values.empty()) return arrow::new_empty_array(data_type_);
    std::vector<arrow::ArrayRef> rows;
    rows.reserve(values.size());
    for (auto& v : values) rows.push_back(v.array());
    values.clear();
    return VIMRA_TRY(arrow::compute::concat(rows));
  };
  Columns c;
  c.null_count = arrow::Int64Array::from_vector(std::move(null_counts_));
  // A moved-from vector has an unspecified content; clearing it leaves the builder empty, like the
  // two lists of bounds.
  null_counts_.clear();
  VIMRA_ASSIGN_OR_RETURN(c.min_value, column(mins_));
  VIMRA_ASSIGN_OR_RETURN(c.max_value, column(maxs_));
  return c;
}

std::optional<StatisticsCollector> StatisticsCollector::try_new(const std::vector<Field>& fields) {
  StatisticsCollector collector;
  std::vector<const Field*> stack;
  // Pushed in reverse so that fields are popped in schema order; children of a struct are handled
  // the same way.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const Field* f = stack.back();
    stack.pop_back();
    auto type = f->data_type();
    if (type->id() == TypeId::Struct) {
      // A struct gets no builder itself, only its descendants do. Other nested types are
      // unsupported and are skipped together with their children.
      for (auto it = f->children.rbegin(); it != f->children.rend(); ++it) stack.push_back(&*it);
      continue;
    }
    if (!supports_statistics(*type)) continue;
    // The field is copied, so the collector does not depend on the caller's list. If an id
    // repeats, the later field replaces the earlier one.
    collector.builders_.insert_or_assign(f->id, std::pair{*f, StatisticsBuilder(type)});
  }
  if (collector.builders_.empty()) return std::nullopt;
  return collector;
}

// Null for a field without statistics, such as a struct or an unsupported type, so callers must
// test the result.
StatisticsBuilder* StatisticsCollector::get_builder(int32_t field_id) {
  auto it = builders_.find(field_id);
  return it == builders_.end() ? nullptr : &it->second.second;
}

Result<arrow::RecordBatch> StatisticsCollector::finish() {
  arrow::Fields fields;
  std::vector<arrow::ArrayRef> columns;
  for (auto& [id, entry] : builders_) {
    auto& [field, builder] = entry;
    VIMRA_ASSIGN_OR_RETURN(auto c, builder.finish());
    // A field that holds no nulls may still lack a bound (strings without a value, or a
    // maximum that cannot be raised); its bounds are then declared nullable.
    bool nullable = field.nullable || c.min_value->null_count() > 0 || c.max_value->null_count() > 0;
    arrow::Fields children = {arrow::field("null_count", arrow::int64(), false),
                              arrow::field("min_value", builder.data_type(), nullable),
                              arrow::field("max_value", builder.data_type(), nullable)};
    auto s = arrow::StructArray::try_new(children, {c.null_count, c.min_value, c.max_value}, std::nullopt);
    if (!s) {
      return std::unexpected(VimraError::arrow(
          arrow::Error::schema("all columns in a record batch must have the same length").to_string()));
    }
    // The column is named by the field id in decimal, so id 7 becomes "7"; the reader finds page
    // statistics by that name. The struct itself is never null, only its bounds may be.
    fields.push_back(arrow::field(std::to_string(id), arrow::struct_(std::move(children)), false));
    columns.push_back(std::move(*s));
  }
  // Fails if the fields received different numbers of rows, for instance when one field's page was
  // never appended.
  auto batch = arrow::RecordBatch::try_new(arrow::schema(std::move(fields)), std::move(columns));
  if (!batch) {
    return std::unexpected(
        VimraError::arrow(arrow::Error::schema("all columns in a record batch must have the same length").to_string()));
  }
  return std::move(*batch);
}

}  // namespace vimra::datafile::v1

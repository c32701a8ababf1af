#pragma once
// The pieces of cast() shared by its files (cast.cc, cast_numeric.cc, cast_text.cc,
// cast_temporal.cc). Only the row loops are templates, instantiated once per physical native
// type (never per logical type, never per pair of logical types); error texts are built
// outside them, once, for the first row that failed.

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/arrow/compute/cast.h"
#include "platform/arrow/compute/native_dispatch.h"

namespace arrow::compute::cast_detail {

// Text of the error for row i, called at most once per cast.
using Describe = std::function<std::string(int64_t)>;

std::unexpected<Error> unsupported(const DataType& from, const DataType& to);

inline bool is_int(const DataType& t) { return t.is_integer(); }
inline bool is_num(const DataType& t) { return t.is_numeric(); }
inline bool is_text(const DataType& t) { return t.is_utf8(); }
inline bool is_bin(const DataType& t) { return t.id() == TypeId::Binary || t.id() == TypeId::LargeBinary; }
inline bool is_list(const DataType& t) { return t.id() == TypeId::List || t.id() == TypeId::LargeList; }
inline bool is_temporal_int(const DataType& t) {
  switch (t.id()) {
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration: return true;
    default: return false;
  }
}

// The rows of `a` a conversion could not represent. In safe mode they become null; otherwise
// the first one ends the cast with its error.
class RowFailures {
 public:
  RowFailures(const Array& a, const CastOptions& o) : length_(a.length()), nulls_(a.logical_nulls()), safe_(o.safe) {}
  bool is_null(int64_t i) const { return nulls_ && nulls_->is_null(i); }
  // Records row i; false when the cast stops there.
  bool fail(int64_t i) {
    failed_.push_back(i);
    return safe_;
  }
  // An array of `to` over `values`, null where the input is null or a row failed; or the
  // error of the first failed row.
  Result<ArrayRef> finish(const DataTypeRef& to, Buffer values, const Describe& describe) const;

 private:
  int64_t length_;
  std::optional<NullBuffer> nulls_;
  bool safe_;
  std::vector<int64_t> failed_;
};

// Runs `conv(i) -> optional<To>` for every valid row into a primitive array of `to` (native
// type To); a row without a value failed.
template <typename To, typename F>
Result<ArrayRef> build_primitive(const Array& a, const DataTypeRef& to, const CastOptions& o, F&& conv,
                                 const Describe& describe) {
  RowFailures rows(a, o);
  const int64_t n = a.length();
  std::vector<To> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (rows.is_null(i)) continue;
    std::optional<To> v = conv(i);
    if (v) out[static_cast<size_t>(i)] = *v;
    else if (!rows.fail(i)) break;
  }
  return rows.finish(to, Buffer::from_vector(std::move(out)), describe);
}

// ---- numbers (cast_numeric.cc)
std::string number_text(const Array& a, int64_t i);  // row i of a number array, as cast to text writes it
Result<ArrayRef> numeric_to_numeric(const Array& a, const DataTypeRef& to, const CastOptions& o);
Result<ArrayRef> text_to_number(const Array& a, const DataTypeRef& to, const CastOptions& o);

// ---- text and bytes (cast_text.cc)
Result<ArrayRef> to_text(const Array& a, const DataTypeRef& to, const std::function<std::string(int64_t)>& text);
Result<ArrayRef> bytes_to_bytes(const Array& a, const DataTypeRef& to, const CastOptions& o);
std::optional<bool> parse_bool(std::string_view s);
Result<ArrayRef> build_boolean(const Array& a, const CastOptions& o, const std::function<std::optional<bool>(int64_t)>& conv,
                               const Describe& describe);
Result<ArrayRef> text_to_temporal(const Array& a, const DataTypeRef& to, const CastOptions& o);
std::optional<int64_t> parse_time(std::string_view s, TimeUnit unit);

// ---- temporal and decimal (cast_temporal.cc)
int64_t floor_div(int64_t a, int64_t b);
int64_t raw_int(const Array& a, int64_t i);  // row i of a 32- or 64-bit integer-like array
Result<ArrayRef> build_int_like(const Array& a, const DataTypeRef& to, const CastOptions& o,
                                const std::function<std::optional<int64_t>(int64_t)>& conv, const Describe& describe);
Result<ArrayRef> temporal_cast(const Array& a, const DataTypeRef& to, const CastOptions& o);
std::string temporal_text(const DataType& t, int64_t v);
ArrayRef reinterpret(const Array& a, const DataTypeRef& to);
Result<ArrayRef> decimal_cast(const Array& a, const DataTypeRef& to, const CastOptions& o);

}  // namespace arrow::compute::cast_detail

// Text and bytes: building text arrays, re-encoding offsets, parsing booleans and dates.

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <utility>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast_internal.h"
#include "platform/arrow/temporal.h"
#include "platform/utf8/utf8.h"

namespace arrow::compute::cast_detail {

namespace {

// Appends row by row. `text` is never called for a row that logical_nulls() marks null, so the
// callback may assume a valid row. O is the width of the result's offsets.
template <typename O>
Result<ArrayRef> build_text(const Array& a, const DataTypeRef& to, const std::function<std::string(int64_t)>& text) {
  GenericByteBuilder<O, false> b(a.length());
  auto nulls = a.logical_nulls();
  for (int64_t i = 0; i < a.length(); ++i) {
    if (nulls && nulls->is_null(i)) b.append_null();
    else b.append_value(text(i));
  }
  // Only the type label changes here and the buffers stay as built, so O must match the offset
  // width that `to` implies. to_text picks it.
  ArrayData d = b.finish()->data();
  d.type = to;
  return make_array(std::move(d));
}

// Re-encodes offsets between 32 and 64 bits (same bytes); checks narrowing.
template <typename From, typename To>
Result<ArrayRef> convert_offsets_bytes(const Array& a, const DataTypeRef& to) {
  const From* off = a.data().buffers[0].template typed_data<From>() + a.offset();
  const int64_t n = a.length();
  MutableBuffer out((n + 1) * static_cast<int64_t>(sizeof(To)));
  // Offsets are rebased so the result starts at 0 even for a slice: 5, 8, 12 become 0, 3, 7, and
  // the byte buffer is cut to the 7 bytes from 5 on. With no rows the input's offsets are not
  // read, and the one offset written is 0.
  From base = n > 0 ? off[0] : 0;
  bool overflow = false;
  for (int64_t i = 0; i <= n; ++i) {
    From v = n > 0 ? static_cast<From>(off[i] - base) : 0;
    if constexpr (sizeof(To) < sizeof(From)) {
      // The rebased value is tested, not the stored one, so a slice lying far into a large buffer
      // still narrows when its own bytes number at most 2147483647.
      if (v > static_cast<From>(std::numeric_limits<To>::max())) {
        overflow = true;
        break;
      }
    }
    out.push<To>(static_cast<To>(v));
  }
  if (overflow) return std::unexpected(Error::cast(a.data_type()->to_string() + " to " + to->to_string() + ": offset overflow"));
  ArrayData d;
  d.type = to;
  d.length = n;
  int64_t nbytes = n > 0 ? static_cast<int64_t>(off[n] - base) : 0;
  d.buffers = {std::move(out).finish(), n > 0 ? a.data().buffers[1].slice(static_cast<int64_t>(base), nbytes) : Buffer::zeroed(0)};
  d.nulls = a.nulls();
  return make_array(std::move(d));
}

}  // namespace

Result<ArrayRef> to_text(const Array& a, const DataTypeRef& to, const std::function<std::string(int64_t)>& text) {
  if (to->id() == TypeId::LargeUtf8 || to->id() == TypeId::LargeBinary) return build_text<int64_t>(a, to, text);
  return build_text<int32_t>(a, to, text);
}

Result<ArrayRef> bytes_to_bytes(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const DataType& f = *a.data_type();
  bool from_large = f.id() == TypeId::LargeUtf8 || f.id() == TypeId::LargeBinary;
  bool to_large = to->id() == TypeId::LargeUtf8 || to->id() == TypeId::LargeBinary;
  ArrayRef src = a.slice(0, a.length());
  if (is_bin(f) && is_text(*to)) {
    // Binary to text: every valid value must be UTF-8.
    std::optional<BooleanBufferBuilder> nb;
    for (int64_t i = 0; i < a.length(); ++i) {
      // Null rows are skipped because the bytes under a null carry no meaning and must not fail
      // the cast.
      bool ok = a.is_null(i) || utf8::is_valid(binary_value(a, i));
      if (!ok && !o.safe) {
        return std::unexpected(Error::cast(fmt::format("Cannot cast binary to string: invalid utf-8 at row {}", i)));
      }
      // The validity builder is made only at the first bad row, with the i rows before it filled
      // in as true. Input without bad rows keeps its validity as it is.
      if (!ok && !nb) {
        nb.emplace(a.length());
        nb->append_n(i, true);
      }
      if (nb) nb->append(ok && a.is_valid(i));
    }
    if (nb) {
      // Invalid rows become null; their bytes stay but are never read as text.
      ArrayData d = a.data();
      auto bad = NullBuffer::from_bits(nb->finish());
      // The union is needed because earlier null rows were filled in as true. For rows valid,
      // null, invalid the builder holds 1, 1, 0; joined with the input's 1, 0, 1 the result is 1,
      // 0, 0.
      d.nulls = NullBuffer::union_(a.nulls(), bad);
      src = make_array(std::move(d));
    }
  }
  // Equal widths take this path too, since it also rebases the offsets and sets the new type.
  Result<ArrayRef> r = from_large ? (to_large ? convert_offsets_bytes<int64_t, int64_t>(*src, to)
                                              : convert_offsets_bytes<int64_t, int32_t>(*src, to))
                                  : (to_large ? convert_offsets_bytes<int32_t, int64_t>(*src, to)
                                              : convert_offsets_bytes<int32_t, int32_t>(*src, to));
  return r;
}

std::optional<bool> parse_bool(std::string_view s) {
  std::string l;
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "true" || l == "t" || l == "yes" || l == "y" || l == "on" || l == "1") return true;
  if (l == "false" || l == "f" || l == "no" || l == "n" || l == "off" || l == "0") return false;
  return std::nullopt;
}

// Boolean outputs go through a byte vector then bits.
Result<ArrayRef> build_boolean(const Array& a, const CastOptions& o, const std::function<std::optional<bool>(int64_t)>& conv,
                               const Describe& describe) {
  auto r = build_primitive<uint8_t>(
      a, uint8(), o,
      [&](int64_t i) -> std::optional<uint8_t> {
        auto v = conv(i);
        if (!v) return std::nullopt;
        return static_cast<uint8_t>(*v);
      },
      describe);
  if (!r) return r;
  const auto& u = as<UInt8Array>(**r);
  BooleanBufferBuilder b(u.length());
  for (int64_t i = 0; i < u.length(); ++i) b.append(u.value(i) != 0);
  // The bits are built for every row, null ones included, so they line up with the validity taken
  // from the byte array.
  return BooleanArray::from_bits(b.finish(), u.nulls());
}

Result<ArrayRef> text_to_temporal(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const DataType& t = *to;
  std::function<std::optional<int64_t>(int64_t)> conv;
  switch (t.id()) {
    case TypeId::Date32:
      conv = [&](int64_t i) -> std::optional<int64_t> {
        // A full timestamp text also gives its date.
        std::string_view s = binary_value(a, i);
        if (auto d = temporal::parse_date(s)) return d;
        auto ts = temporal::parse_timestamp(s, TimeUnit::Second);
        if (!ts) return std::nullopt;
        // Flooring keeps times before 1970 on their own day: 1969-12-31T23:59:59 is -1 second and
        // gives day -1, where plain division would give 0.
        return floor_div(*ts, 86400);
      };
      break;
    case TypeId::Date64:
      conv = [&](int64_t i) -> std::optional<int64_t> {
        auto ts = temporal::parse_timestamp(binary_value(a, i), TimeUnit::Millisecond);
        if (!ts) return std::nullopt;
        // Rounds down to midnight, still in milliseconds: -1 becomes -86400000, and 90000000
        // becomes 86400000.
        return floor_div(*ts, 86400000) * 86400000;
      };
      break;
    case TypeId::Timestamp:
      conv = [&](int64_t i) { return temporal::parse_timestamp(binary_value(a, i), t.time_unit()); };
      break;
    default: return unsupported(*a.data_type(), t);
  }
  // The `conv` lambdas hold references to `a` and `t`, so they are valid only during this call.
  return build_int_like(a, to, o, conv, [&](int64_t i) {
    return fmt::format("Cannot cast string '{}' to value of {} type", binary_value(a, i), t.to_string());
  });
}

std::optional<int64_t> parse_time(std::string_view s, TimeUnit unit) {
  // "HH:MM[:SS[.fraction]]" as a time of day.
  auto ts = temporal::parse_timestamp("1970-01-01T" + std::string(s), unit);
  // Only values within one day pass. In seconds, "01:30:00" gives 5400, and the largest value
  // accepted is 86399.
  if (!ts || *ts < 0 || *ts >= temporal::units_per_second(unit) * 86400) return std::nullopt;
  return ts;
}

}  // namespace arrow::compute::cast_detail

#include "platform/arrow/compute/cast.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <functional>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/display.h"
#include "platform/arrow/temporal.h"
#include "platform/utf8/utf8.h"

namespace arrow::compute {

namespace {

std::unexpected<Error> unsupported(const DataType& from, const DataType& to) {
  return std::unexpected(
      Error::cast(fmt::format("Casting from {} to {} not supported", from.to_string(), to.to_string())));
}

bool is_int(const DataType& t) { return t.is_integer(); }
bool is_num(const DataType& t) { return t.is_numeric(); }
bool is_text(const DataType& t) { return t.is_utf8(); }
bool is_bin(const DataType& t) { return t.id() == TypeId::Binary || t.id() == TypeId::LargeBinary; }
bool is_list(const DataType& t) { return t.id() == TypeId::List || t.id() == TypeId::LargeList; }
bool is_temporal_int(const DataType& t) {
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

// ---- numbers

template <typename To, typename From>
std::optional<To> convert_number(From v) {
  if constexpr (std::is_same_v<From, Half>) {
    return convert_number<To>(v.to_float());
  } else if constexpr (std::is_same_v<To, Half>) {
    if constexpr (std::is_same_v<From, double>) return Half::from_double(v);
    else if constexpr (std::is_same_v<From, float>) return Half::from_float(v);
    else return Half::from_double(static_cast<double>(v));
  } else if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(v);
  } else if constexpr (std::is_floating_point_v<From>) {
    if (std::isnan(v)) return std::nullopt;
    // Truncates toward zero; the bounds are exact powers of two in floating point.
    double t = std::trunc(static_cast<double>(v));
    double lo = static_cast<double>(std::numeric_limits<To>::min());
    double hi = std::ldexp(1.0, std::numeric_limits<To>::digits);  // max + 1
    if (t < lo || t >= hi) return std::nullopt;
    return static_cast<To>(t);
  } else {
    if (!std::in_range<To>(v)) return std::nullopt;
    return static_cast<To>(v);
  }
}

template <typename N>
std::string number_text(N v) {
  if constexpr (std::is_same_v<N, Half>) return display::format_f32(v.to_float());
  else if constexpr (std::is_same_v<N, float>) return display::format_f32(v);
  else if constexpr (std::is_same_v<N, double>) return display::format_f64(v);
  else return fmt::format("{}", v);
}

// Runs `conv(i) -> optional<To>` for every valid row into a primitive array of `to`.
template <typename ToM, typename F>
Result<ArrayRef> build_primitive(const Array& a, const DataTypeRef& to, const CastOptions& o, F&& conv,
                                 const std::function<std::string(int64_t)>& describe) {
  using To = typename ToM::Native;
  const int64_t n = a.length();
  std::vector<To> out(static_cast<size_t>(n));
  auto in_nulls = a.logical_nulls();
  std::optional<BooleanBufferBuilder> nb;
  for (int64_t i = 0; i < n; ++i) {
    bool valid = !(in_nulls && in_nulls->is_null(i));
    if (valid) {
      std::optional<To> v = conv(i);
      if (v) {
        out[static_cast<size_t>(i)] = *v;
      } else {
        if (!o.safe) return std::unexpected(Error::cast(describe(i)));
        valid = false;
      }
    }
    if (!valid && !nb) {
      nb.emplace(n);
      nb->append_n(i, true);
    }
    if (nb) nb->append(valid);
  }
  ArrayData d;
  d.type = to;
  d.length = n;
  d.buffers = {Buffer::from_vector(std::move(out))};
  if (nb) d.nulls = NullBuffer::from_bits(nb->finish());
  return make_array(std::move(d));
}

template <typename F>
decltype(auto) dispatch_number(const DataType& t, F&& f) {
  return dispatch_primitive(t, [&](auto tag) {
    using M = typename decltype(tag)::type;
    if constexpr (!std::is_void_v<M>) {
      using N = typename M::Native;
      if constexpr (std::is_arithmetic_v<N> || std::is_same_v<N, Half>) {
        if (t.is_numeric()) return f(tag);
      }
    }
    return f(TypeTag<void>{});
  });
}

Result<ArrayRef> numeric_to_numeric(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  return dispatch_number(*a.data_type(), [&](auto ftag) -> Result<ArrayRef> {
    using FM = typename decltype(ftag)::type;
    if constexpr (std::is_void_v<FM>) {
      return unsupported(*a.data_type(), *to);
    } else {
      return dispatch_number(*to, [&](auto ttag) -> Result<ArrayRef> {
        using TM = typename decltype(ttag)::type;
        if constexpr (std::is_void_v<TM>) {
          return unsupported(*a.data_type(), *to);
        } else {
          const auto& src = static_cast<const PrimitiveArray<FM>&>(a);
          using From = typename FM::Native;
          using To = typename TM::Native;
          if constexpr (std::is_floating_point_v<To> || std::is_same_v<To, Half>) {
            // Conversions to floating point never fail: one tight loop, validity shared.
            const int64_t n = a.length();
            std::vector<To> out(static_cast<size_t>(n));
            const From* v = src.values().data();
            if constexpr (std::is_same_v<From, float> && std::is_same_v<To, Half>) {
              floats_to_halves(v, out.data(), n);
            } else {
              for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = *convert_number<To>(v[i]);
            }
            ArrayData d;
            d.type = to;
            d.length = n;
            d.buffers = {Buffer::from_vector(std::move(out))};
            d.nulls = a.nulls();
            return make_array(std::move(d));
          }
          return build_primitive<TM>(
              a, to, o, [&](int64_t i) { return convert_number<typename TM::Native>(src.value(i)); },
              [&](int64_t i) { return fmt::format("Can't cast value {} to type {}", number_text(src.value(i)), to->to_string()); });
        }
      });
    }
  });
}

// ---- text

template <typename O>
Result<ArrayRef> build_text(const Array& a, const DataTypeRef& to, const std::function<std::string(int64_t)>& text) {
  GenericByteBuilder<O, false> b(a.length());
  auto nulls = a.logical_nulls();
  for (int64_t i = 0; i < a.length(); ++i) {
    if (nulls && nulls->is_null(i)) b.append_null();
    else b.append_value(text(i));
  }
  ArrayData d = b.finish()->data();
  d.type = to;
  return make_array(std::move(d));
}

Result<ArrayRef> to_text(const Array& a, const DataTypeRef& to, const std::function<std::string(int64_t)>& text) {
  if (to->id() == TypeId::LargeUtf8 || to->id() == TypeId::LargeBinary) return build_text<int64_t>(a, to, text);
  return build_text<int32_t>(a, to, text);
}

// Re-encodes offsets between 32 and 64 bits (same bytes); checks narrowing.
template <typename From, typename To>
Result<ArrayRef> convert_offsets_bytes(const Array& a, const DataTypeRef& to) {
  const From* off = a.data().buffers[0].template typed_data<From>() + a.offset();
  const int64_t n = a.length();
  MutableBuffer out((n + 1) * static_cast<int64_t>(sizeof(To)));
  From base = n > 0 ? off[0] : 0;
  for (int64_t i = 0; i <= n; ++i) {
    From v = n > 0 ? static_cast<From>(off[i] - base) : 0;
    if constexpr (sizeof(To) < sizeof(From)) {
      if (v > static_cast<From>(std::numeric_limits<To>::max())) {
        return std::unexpected(Error::cast(a.data_type()->to_string() + " to " + to->to_string() + ": offset overflow"));
      }
    }
    out.push<To>(static_cast<To>(v));
  }
  ArrayData d;
  d.type = to;
  d.length = n;
  int64_t nbytes = n > 0 ? static_cast<int64_t>(off[n] - base) : 0;
  d.buffers = {std::move(out).finish(), n > 0 ? a.data().buffers[1].slice(static_cast<int64_t>(base), nbytes) : Buffer::zeroed(0)};
  d.nulls = a.nulls();
  return make_array(std::move(d));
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
      bool ok = a.is_null(i) || utf8::is_valid(binary_value(a, i));
      if (!ok && !o.safe) {
        return std::unexpected(Error::cast(fmt::format("Cannot cast binary to string: invalid utf-8 at row {}", i)));
      }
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
      d.nulls = NullBuffer::union_(a.nulls(), bad);
      src = make_array(std::move(d));
    }
  }
  Result<ArrayRef> r = from_large ? (to_large ? convert_offsets_bytes<int64_t, int64_t>(*src, to)
                                              : convert_offsets_bytes<int64_t, int32_t>(*src, to))
                                  : (to_large ? convert_offsets_bytes<int32_t, int64_t>(*src, to)
                                              : convert_offsets_bytes<int32_t, int32_t>(*src, to));
  return r;
}

template <typename N>
std::optional<N> parse_number(std::string_view s) {
  if constexpr (std::is_same_v<N, Half>) {
    auto d = parse_number<double>(s);
    if (!d) return std::nullopt;
    return Half::from_double(*d);
  } else {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    N v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
  }
}

Result<ArrayRef> text_to_number(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  return dispatch_number(*to, [&](auto tag) -> Result<ArrayRef> {
    using TM = typename decltype(tag)::type;
    if constexpr (std::is_void_v<TM>) {
      return unsupported(*a.data_type(), *to);
    } else {
      return build_primitive<TM>(
          a, to, o, [&](int64_t i) { return parse_number<typename TM::Native>(binary_value(a, i)); },
          [&](int64_t i) {
            return fmt::format("Cannot cast string '{}' to value of {} type", binary_value(a, i), to->to_string());
          });
    }
  });
}

std::optional<bool> parse_bool(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "true" || l == "t" || l == "yes" || l == "y" || l == "on" || l == "1") return true;
  if (l == "false" || l == "f" || l == "no" || l == "n" || l == "off" || l == "0") return false;
  return std::nullopt;
}

// Boolean outputs go through a byte vector then bits.
Result<ArrayRef> build_boolean(const Array& a, const CastOptions& o, const std::function<std::optional<bool>(int64_t)>& conv,
                               const std::function<std::string(int64_t)>& describe) {
  auto r = build_primitive<UInt8Type>(
      a, uint8(), o, [&](int64_t i) -> std::optional<uint8_t> {
        auto v = conv(i);
        if (!v) return std::nullopt;
        return static_cast<uint8_t>(*v);
      },
      describe);
  if (!r) return r;
  const auto& u = as<UInt8Array>(**r);
  BooleanBufferBuilder b(u.length());
  for (int64_t i = 0; i < u.length(); ++i) b.append(u.value(i) != 0);
  return BooleanArray::from_bits(b.finish(), u.nulls());
}

// ---- temporal

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Value of row i as int64 (temporal and integer physical values).
int64_t raw_int(const Array& a, int64_t i) {
  const auto& d = a.data();
  if (a.data_type()->byte_width() == 4) return d.buffers[0].typed_data<int32_t>()[d.offset + i];
  return d.buffers[0].typed_data<int64_t>()[d.offset + i];
}

Result<ArrayRef> build_int_like(const Array& a, const DataTypeRef& to, const CastOptions& o,
                                const std::function<std::optional<int64_t>(int64_t)>& conv,
                                const std::function<std::string(int64_t)>& describe) {
  if (to->byte_width() == 4) {
    return build_primitive<Int32Type>(
        a, to, o, [&](int64_t i) -> std::optional<int32_t> {
          auto v = conv(i);
          if (!v || !std::in_range<int32_t>(*v)) return std::nullopt;
          return static_cast<int32_t>(*v);
        },
        describe);
  }
  return build_primitive<Int64Type>(a, to, o, conv, describe);
}

std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

Result<ArrayRef> temporal_cast(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const DataType& f = *a.data_type();
  const DataType& t = *to;
  auto describe = [&](int64_t i) { return fmt::format("Can't cast value {} to type {}", raw_int(a, i), t.to_string()); };
  constexpr int64_t kMsPerDay = 86400000;
  auto per_day = [](TimeUnit u) { return temporal::units_per_second(u) * 86400; };
  std::function<std::optional<int64_t>(int64_t)> conv;
  if (f.id() == TypeId::Date32 && t.id() == TypeId::Date64) {
    conv = [&](int64_t i) { return checked_mul(raw_int(a, i), kMsPerDay); };
  } else if (f.id() == TypeId::Date64 && t.id() == TypeId::Date32) {
    conv = [&](int64_t i) { return std::optional<int64_t>(floor_div(raw_int(a, i), kMsPerDay)); };
  } else if (f.id() == TypeId::Timestamp && t.id() == TypeId::Timestamp) {
    int64_t fu = temporal::units_per_second(f.time_unit()), tu = temporal::units_per_second(t.time_unit());
    conv = [&a, fu, tu](int64_t i) -> std::optional<int64_t> {
      int64_t v = raw_int(a, i);
      if (tu >= fu) return checked_mul(v, tu / fu);
      return v / (fu / tu);  // to a coarser unit: truncated toward zero, as Arrow does
    };
  } else if (f.id() == TypeId::Timestamp && (t.id() == TypeId::Date32 || t.id() == TypeId::Date64)) {
    int64_t pd = per_day(f.time_unit());
    bool d64 = t.id() == TypeId::Date64;
    conv = [&a, pd, d64](int64_t i) -> std::optional<int64_t> {
      int64_t days = floor_div(raw_int(a, i), pd);
      return d64 ? checked_mul(days, 86400000) : std::optional<int64_t>(days);
    };
  } else if ((f.id() == TypeId::Date32 || f.id() == TypeId::Date64) && t.id() == TypeId::Timestamp) {
    int64_t pd = per_day(t.time_unit());
    bool d64 = f.id() == TypeId::Date64;
    conv = [&a, pd, d64](int64_t i) -> std::optional<int64_t> {
      int64_t days = d64 ? floor_div(raw_int(a, i), 86400000) : raw_int(a, i);
      return checked_mul(days, pd);
    };
  } else if ((f.id() == TypeId::Time32 || f.id() == TypeId::Time64 || f.id() == TypeId::Duration) && f.id() == t.id()) {
    int64_t fu = temporal::units_per_second(f.time_unit()), tu = temporal::units_per_second(t.time_unit());
    conv = [&a, fu, tu](int64_t i) -> std::optional<int64_t> {
      int64_t v = raw_int(a, i);
      if (tu >= fu) return checked_mul(v, tu / fu);
      return v / (fu / tu);  // to a coarser unit: truncated toward zero, as Arrow does
    };
  } else if ((f.id() == TypeId::Time32 && t.id() == TypeId::Time64) || (f.id() == TypeId::Time64 && t.id() == TypeId::Time32)) {
    int64_t fu = temporal::units_per_second(f.time_unit()), tu = temporal::units_per_second(t.time_unit());
    conv = [&a, fu, tu](int64_t i) -> std::optional<int64_t> {
      int64_t v = raw_int(a, i);
      if (tu >= fu) return checked_mul(v, tu / fu);
      return v / (fu / tu);  // to a coarser unit: truncated toward zero, as Arrow does
    };
  } else {
    return unsupported(f, t);
  }
  return build_int_like(a, to, o, conv, describe);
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
        return floor_div(*ts, 86400);
      };
      break;
    case TypeId::Date64:
      conv = [&](int64_t i) -> std::optional<int64_t> {
        auto ts = temporal::parse_timestamp(binary_value(a, i), TimeUnit::Millisecond);
        if (!ts) return std::nullopt;
        return floor_div(*ts, 86400000) * 86400000;
      };
      break;
    case TypeId::Timestamp:
      conv = [&](int64_t i) { return temporal::parse_timestamp(binary_value(a, i), t.time_unit()); };
      break;
    default: return unsupported(*a.data_type(), t);
  }
  return build_int_like(a, to, o, conv, [&](int64_t i) {
    return fmt::format("Cannot cast string '{}' to value of {} type", binary_value(a, i), t.to_string());
  });
}

std::string temporal_text(const DataType& t, int64_t v) {
  switch (t.id()) {
    case TypeId::Date32: return temporal::format_date(v);
    case TypeId::Date64: return temporal::format_date(floor_div(v, 86400000));
    case TypeId::Timestamp: return temporal::format_timestamp(v, t.time_unit());
    case TypeId::Time32:
    case TypeId::Time64: return temporal::format_time(v, t.time_unit());
    default: return std::to_string(v);
  }
}

// Same bits under another type of the same width (integers <-> temporal).
ArrayRef reinterpret(const Array& a, const DataTypeRef& to) {
  ArrayData d = a.data();
  d.type = to;
  return make_array(std::move(d));
}

// ---- lists

struct ListParts {
  std::vector<int64_t> starts;  // per row
  std::vector<int64_t> lengths;
  ArrayRef values;
};

ListParts list_parts(const Array& a) {
  ListParts p;
  const int64_t n = a.length();
  p.starts.resize(static_cast<size_t>(n));
  p.lengths.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    switch (a.type_id()) {
      case TypeId::List:
        p.starts[i] = as<ListArray>(a).value_offset(i), p.lengths[i] = as<ListArray>(a).value_length(i);
        break;
      case TypeId::LargeList:
        p.starts[i] = as<LargeListArray>(a).value_offset(i), p.lengths[i] = as<LargeListArray>(a).value_length(i);
        break;
      default:
        p.starts[i] = as<FixedSizeListArray>(a).value_offset(i), p.lengths[i] = as<FixedSizeListArray>(a).value_length();
    }
  }
  switch (a.type_id()) {
    case TypeId::List: p.values = as<ListArray>(a).values(); break;
    case TypeId::LargeList: p.values = as<LargeListArray>(a).values(); break;
    default: p.values = as<FixedSizeListArray>(a).values();
  }
  return p;
}

Result<ArrayRef> list_cast(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const DataType& f = *a.data_type();
  const DataType& t = *to;
  const int64_t n = a.length();
  if (f.id() == TypeId::FixedSizeList && t.id() == TypeId::FixedSizeList) {
    if (f.fixed_size() != t.fixed_size()) return unsupported(f, t);
    const auto& fl = as<FixedSizeListArray>(a);
    auto child = cast(*fl.values()->slice(fl.value_offset(0), n * fl.value_length()), t.field()->data_type(), o);
    if (!child) return child;
    ArrayData d;
    d.type = to;
    d.length = n;
    d.nulls = a.nulls();
    d.children = {(*child)->data()};
    return make_array(std::move(d));
  }
  ListParts p = list_parts(a);
  if (t.id() == TypeId::FixedSizeList) {
    // Every valid row must hold exactly `size` values; others become null (safe) or fail.
    const int64_t size = t.fixed_size();
    std::vector<int64_t> idx;
    idx.reserve(static_cast<size_t>(n * size));
    BooleanBufferBuilder row_valid(n), child_valid(n * size);
    bool row_nulls = false, child_nulls = false;
    for (int64_t i = 0; i < n; ++i) {
      bool valid = a.is_valid(i);
      if (valid && p.lengths[i] != size) {
        if (!o.safe) {
          return std::unexpected(Error::cast(fmt::format("Cannot cast to FixedSizeList({}): value at index {} has length {}",
                                                         size, i, p.lengths[i])));
        }
        valid = false;
      }
      row_valid.append(valid);
      row_nulls |= !valid;
      for (int64_t k = 0; k < size; ++k) {
        idx.push_back(valid ? p.starts[i] + k : 0);
        child_valid.append(valid);
        child_nulls |= !valid;
      }
    }
    ArrayRef child;
    if (idx.empty()) {
      child = new_empty_array(p.values->data_type());
    } else if (p.values->length() == 0) {
      child = new_null_array(p.values->data_type(), static_cast<int64_t>(idx.size()));
    } else {
      ArrayData id = Int64Array::from_vector(std::move(idx))->data();
      if (child_nulls) id.nulls = NullBuffer::from_bits(child_valid.finish());
      auto taken = take(*p.values, *make_array(std::move(id)));
      if (!taken) return taken;
      child = *taken;
    }
    auto cc = cast(*child, t.field()->data_type(), o);
    if (!cc) return cc;
    ArrayData d;
    d.type = to;
    d.length = n;
    if (row_nulls) d.nulls = NullBuffer::from_bits(row_valid.finish());
    d.children = {(*cc)->data()};
    return make_array(std::move(d));
  }
  // To a variable-length list: contiguous values from the first row's start.
  int64_t first = n > 0 ? p.starts[0] : 0;
  int64_t last = first;
  bool contiguous = true;
  for (int64_t i = 0; i < n; ++i) {
    contiguous &= p.starts[i] == last;
    last = p.starts[i] + p.lengths[i];
  }
  ArrayRef values;
  if (contiguous) {
    values = p.values->slice(first, last - first);
  } else {
    std::vector<int64_t> idx;
    for (int64_t i = 0; i < n; ++i)
      for (int64_t k = 0; k < p.lengths[i]; ++k) idx.push_back(p.starts[i] + k);
    auto taken = take(*p.values, *Int64Array::from_vector(std::move(idx)));
    if (!taken) return taken;
    values = *taken;
  }
  auto cv = cast(*values, t.field()->data_type(), o);
  if (!cv) return cv;
  bool large = t.id() == TypeId::LargeList;
  MutableBuffer offsets((n + 1) * (large ? 8 : 4));
  int64_t pos = 0;
  auto push = [&](int64_t v) -> bool {
    if (large) {
      offsets.push<int64_t>(v);
    } else {
      if (v > std::numeric_limits<int32_t>::max()) return false;
      offsets.push<int32_t>(static_cast<int32_t>(v));
    }
    return true;
  };
  push(0);
  for (int64_t i = 0; i < n; ++i) {
    pos += p.lengths[i];
    if (!push(pos)) return std::unexpected(Error::cast(f.to_string() + " to " + t.to_string() + ": offset overflow"));
  }
  ArrayData d;
  d.type = to;
  d.length = n;
  d.buffers = {std::move(offsets).finish()};
  d.nulls = a.nulls();
  d.children = {(*cv)->data()};
  return make_array(std::move(d));
}

// ---- dictionaries

Result<ArrayRef> pack_dictionary(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  auto values = cast(a, to->dictionary_value(), o);
  if (!values) return values;
  const Array& v = **values;
  const DataType& vt = *v.data_type();
  auto w = vt.byte_width();
  if (!vt.is_binary_like() && !(w && vt.id() != TypeId::FixedSizeList)) return unsupported(*a.data_type(), *to);
  std::unordered_map<std::string_view, int64_t> seen;
  std::vector<int64_t> keys(static_cast<size_t>(v.length())), picks;
  for (int64_t i = 0; i < v.length(); ++i) {
    if (v.is_null(i)) continue;
    std::string_view key = vt.is_binary_like()
                               ? binary_value(v, i)
                               : std::string_view(reinterpret_cast<const char*>(v.data().buffers[0].data() + (v.offset() + i) * *w),
                                                  static_cast<size_t>(*w));
    auto [it, inserted] = seen.emplace(key, static_cast<int64_t>(picks.size()));
    if (inserted) picks.push_back(i);
    keys[static_cast<size_t>(i)] = it->second;
  }
  auto dict = take(v, *Int64Array::from_vector(std::move(picks)));
  if (!dict) return dict;
  ArrayData kd = Int64Array::from_vector(std::move(keys))->data();
  kd.nulls = v.nulls();
  auto k = cast(*make_array(std::move(kd)), to->dictionary_key(), CastOptions{false});
  if (!k) return std::unexpected(Error(ErrorKind::DictionaryKeyOverflow, ""));
  ArrayData d = (*k)->data();
  d.type = to;
  d.children = {(*dict)->data()};
  return make_array(std::move(d));
}

// ---- decimals (128-bit)

i128 pow10_i128(int n) {
  i128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

bool fits_precision(i128 v, int precision) {
  i128 limit = pow10_i128(precision);
  return v < limit && v > -limit;
}

Result<ArrayRef> decimal_cast(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const DataType& f = *a.data_type();
  const DataType& t = *to;
  if (f.id() == TypeId::Decimal128 && t.id() == TypeId::Decimal128) {
    // Rescaling: a larger scale multiplies (checked), a smaller one divides and rounds half
    // away from zero; the result must fit the target precision.
    const auto& d = as<Decimal128Array>(a);
    const int shift = t.scale() - f.scale(), precision = t.precision();
    return build_primitive<Decimal128Type>(
        a, to, o,
        [&](int64_t i) -> std::optional<i128> {
          i128 v = d.value(i);
          if (shift > 0) {
            if (shift > 38) return v == 0 ? std::optional<i128>(0) : std::nullopt;
            const i128 m = pow10_i128(shift);
            const i128 limit = pow10_i128(38);
            if (v >= limit / m || v <= -limit / m) {
              if (v != 0) return std::nullopt;
            }
            v *= m;
          } else if (shift < 0) {
            if (-shift > 38) return std::optional<i128>(0);
            const i128 m = pow10_i128(-shift);
            i128 q = v / m, r = v % m;
            if (r * 2 >= m) ++q;
            if (r * 2 <= -m) --q;
            v = q;
          }
          if (!fits_precision(v, precision)) return std::nullopt;
          return v;
        },
        [&](int64_t) { return fmt::format("Cannot cast to {}. Overflowing on a value", t.to_string()); });
  }
  if (f.id() == TypeId::Decimal128 && (t.id() == TypeId::Float64 || t.id() == TypeId::Float32)) {
    const auto& d = as<Decimal128Array>(a);
    double scale = std::pow(10.0, f.scale());
    auto as_f64 = build_primitive<Float64Type>(
        a, float64(), o, [&](int64_t i) { return std::optional<double>(static_cast<double>(d.value(i)) / scale); },
        [](int64_t) { return std::string(); });
    if (!as_f64 || t.id() == TypeId::Float64) return as_f64;
    return cast(**as_f64, to, o);
  }
  if (f.id() == TypeId::Decimal128 && is_text(t)) {
    const auto& d = as<Decimal128Array>(a);
    return to_text(a, to, [&](int64_t i) { return display::format_decimal(d.value(i), f.scale()); });
  }
  if (t.id() == TypeId::Decimal128 && (is_int(f) || f.is_floating())) {
    auto as_f64 = is_int(f) ? Result<ArrayRef>(nullptr) : cast(a, float64(), o);
    if (!as_f64) return as_f64;
    auto as_i64 = is_int(f) ? cast(a, int64(), o) : Result<ArrayRef>(nullptr);
    if (!as_i64) return as_i64;
    const int scale = t.scale(), precision = t.precision();
    return build_primitive<Decimal128Type>(
        a, to, o,
        [&](int64_t i) -> std::optional<i128> {
          i128 v;
          if (*as_i64) {
            i128 x = as<Int64Array>(**as_i64).value(i);
            if (scale >= 0) {
              if (scale > 38) return std::nullopt;
              v = x * pow10_i128(scale);  // |x| < 2^63, 10^scale <= 10^38 may overflow: checked below
              if (x != 0 && v / pow10_i128(scale) != x) return std::nullopt;
            } else {
              v = x / pow10_i128(-scale);
            }
          } else {
            double x = as<Float64Array>(**as_f64).value(i) * std::pow(10.0, scale);
            if (!std::isfinite(x) || std::fabs(x) >= 1e38) return std::nullopt;
            v = static_cast<i128>(std::round(x));
          }
          if (!fits_precision(v, precision)) return std::nullopt;
          return v;
        },
        [&](int64_t) { return fmt::format("Cannot cast to {}. Overflowing on a value", t.to_string()); });
  }
  return unsupported(f, t);
}

std::optional<int64_t> parse_time(std::string_view s, TimeUnit unit) {
  // "HH:MM[:SS[.fraction]]" as a time of day.
  auto ts = temporal::parse_timestamp("1970-01-01T" + std::string(s), unit);
  if (!ts || *ts < 0 || *ts >= temporal::units_per_second(unit) * 86400) return std::nullopt;
  return ts;
}

}  // namespace

Result<ArrayRef> cast(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const DataType& f = *a.data_type();
  const DataType& t = *to;
  if (f.equals(t)) return a.slice(0, a.length());
  if (f.id() == TypeId::Null) return new_null_array(to, a.length());
  if (f.id() == TypeId::Dictionary) {
    const auto& d = as<DictionaryArray>(a);
    if (t.id() == TypeId::Dictionary) {
      auto keys = cast(*d.keys(), t.dictionary_key(), CastOptions{false});
      if (!keys) return std::unexpected(Error(ErrorKind::DictionaryKeyOverflow, ""));
      auto vals = cast(*d.values(), t.dictionary_value(), o);
      if (!vals) return vals;
      ArrayData out = (*keys)->data();
      out.type = to;
      out.children = {(*vals)->data()};
      return make_array(std::move(out));
    }
    // Cast the (usually few) values, then expand through the keys.
    auto vals = cast(*d.values(), to, o);
    if (!vals) return vals;
    return take(**vals, *d.keys());
  }
  if (t.id() == TypeId::Dictionary) return pack_dictionary(a, to, o);
  if (is_num(f) && is_num(t)) return numeric_to_numeric(a, to, o);
  if (f.id() == TypeId::Boolean && is_num(t)) {
    auto as_u8 = build_primitive<UInt8Type>(
        a, uint8(), o, [&](int64_t i) { return std::optional<uint8_t>(as<BooleanArray>(a).value(i) ? 1 : 0); },
        [](int64_t) { return std::string(); });
    if (!as_u8) return as_u8;
    return numeric_to_numeric(**as_u8, to, o);
  }
  if (is_num(f) && t.id() == TypeId::Boolean) {
    auto as_f64 = numeric_to_numeric(a, float64(), o);
    if (!as_f64) return as_f64;
    const auto& d = as<Float64Array>(**as_f64);
    return build_boolean(a, o, [&](int64_t i) { return std::optional<bool>(d.value(i) != 0); }, [](int64_t) { return ""; });
  }
  if ((is_text(f) || is_bin(f)) && (is_text(t) || is_bin(t))) {
    if (is_bin(f) || is_text(t) || is_bin(t)) return bytes_to_bytes(a, to, o);
  }
  if (f.id() == TypeId::FixedSizeBinary && is_bin(t)) {
    const auto& fb = as<FixedSizeBinaryArray>(a);
    return to_text(a, to, [&](int64_t i) { return std::string(fb.value(i)); });
  }
  if (is_text(f)) {
    if (is_num(t)) return text_to_number(a, to, o);
    if (t.id() == TypeId::Boolean) {
      return build_boolean(a, o, [&](int64_t i) { return parse_bool(binary_value(a, i)); },
                           [&](int64_t i) { return fmt::format("Cannot cast string '{}' to value of Boolean type", binary_value(a, i)); });
    }
    if (t.id() == TypeId::Date32 || t.id() == TypeId::Date64 || t.id() == TypeId::Timestamp) return text_to_temporal(a, to, o);
    if (t.id() == TypeId::Time32 || t.id() == TypeId::Time64) {
      return build_int_like(a, to, o, [&](int64_t i) { return parse_time(binary_value(a, i), t.time_unit()); },
                            [&](int64_t i) {
                              return fmt::format("Cannot cast string '{}' to value of {} type", binary_value(a, i),
                                                 t.to_string());
                            });
    }
    return unsupported(f, t);
  }
  if (f.id() == TypeId::Decimal128 || t.id() == TypeId::Decimal128) return decimal_cast(a, to, o);
  if (is_text(t)) {
    if (f.id() == TypeId::Boolean) {
      return to_text(a, to, [&](int64_t i) { return std::string(as<BooleanArray>(a).value(i) ? "true" : "false"); });
    }
    if (is_num(f)) {
      return dispatch_number(f, [&](auto tag) -> Result<ArrayRef> {
        using M = typename decltype(tag)::type;
        if constexpr (std::is_void_v<M>) {
          return unsupported(f, t);
        } else {
          const auto& src = static_cast<const PrimitiveArray<M>&>(a);
          return to_text(a, to, [&](int64_t i) { return number_text(src.value(i)); });
        }
      });
    }
    if (is_temporal_int(f)) return to_text(a, to, [&](int64_t i) { return temporal_text(f, raw_int(a, i)); });
    return unsupported(f, t);
  }
  if (is_temporal_int(f) && is_temporal_int(t)) return temporal_cast(a, to, o);
  if (is_int(f) && is_temporal_int(t)) {
    auto phys = cast(a, t.byte_width() == 4 ? int32() : int64(), o);
    if (!phys) return phys;
    return reinterpret(**phys, to);
  }
  if (is_temporal_int(f) && is_num(t)) {
    return cast(*reinterpret(a, f.byte_width() == 4 ? int32() : int64()), to, o);
  }
  if ((is_list(f) || f.id() == TypeId::FixedSizeList) && (is_list(t) || t.id() == TypeId::FixedSizeList)) {
    return list_cast(a, to, o);
  }
  if (f.id() == TypeId::Struct && t.id() == TypeId::Struct) {
    if (f.fields().size() != t.fields().size()) return unsupported(f, t);
    const auto& s = as<StructArray>(a);
    std::vector<ArrayRef> cols;
    for (size_t i = 0; i < s.num_columns(); ++i) {
      auto c = cast(*s.column(i), t.fields()[i]->data_type(), o);
      if (!c) return c;
      cols.push_back(*c);
    }
    auto r = StructArray::try_new_with_length(t.fields(), std::move(cols), a.nulls(), a.length());
    if (!r) return std::unexpected(r.error());
    return ArrayRef(*r);
  }
  return unsupported(f, t);
}

bool can_cast(const DataType& f, const DataType& t) {
  if (f.equals(t) || f.id() == TypeId::Null) return true;
  if (f.id() == TypeId::Dictionary) {
    if (t.id() == TypeId::Dictionary) return t.dictionary_key()->is_integer() && can_cast(*f.dictionary_value(), *t.dictionary_value());
    return can_cast(*f.dictionary_value(), t);
  }
  if (t.id() == TypeId::Dictionary) {
    const DataType& v = *t.dictionary_value();
    bool packable = v.is_binary_like() || (v.byte_width() && v.id() != TypeId::FixedSizeList);
    return t.dictionary_key()->is_integer() && packable && can_cast(f, v);
  }
  if (is_num(f) && is_num(t)) return true;
  if ((f.id() == TypeId::Boolean && is_num(t)) || (is_num(f) && t.id() == TypeId::Boolean)) return true;
  if ((is_text(f) || is_bin(f)) && (is_text(t) || is_bin(t))) return true;
  if (f.id() == TypeId::FixedSizeBinary && is_bin(t)) return true;
  if (f.id() == TypeId::Decimal128) {
    return t.id() == TypeId::Decimal128 || t.id() == TypeId::Float32 || t.id() == TypeId::Float64 || is_text(t);
  }
  if (t.id() == TypeId::Decimal128) return is_int(f) || f.is_floating();
  if (is_text(f)) {
    return is_num(t) || t.id() == TypeId::Boolean || t.id() == TypeId::Date32 || t.id() == TypeId::Date64 ||
           t.id() == TypeId::Timestamp || t.id() == TypeId::Time32 || t.id() == TypeId::Time64;
  }
  if (is_text(t)) return f.id() == TypeId::Boolean || is_num(f) || is_temporal_int(f);
  if (is_temporal_int(f) && is_temporal_int(t)) {
    auto date = [](TypeId id) { return id == TypeId::Date32 || id == TypeId::Date64; };
    auto time = [](TypeId id) { return id == TypeId::Time32 || id == TypeId::Time64; };
    if (date(f.id()) && date(t.id())) return true;
    if ((f.id() == TypeId::Timestamp || date(f.id())) && (t.id() == TypeId::Timestamp || date(t.id()))) return true;
    if (time(f.id()) && time(t.id())) return true;
    return f.id() == TypeId::Duration && t.id() == TypeId::Duration;
  }
  if ((is_int(f) && is_temporal_int(t)) || (is_temporal_int(f) && is_num(t))) return true;
  if ((is_list(f) || f.id() == TypeId::FixedSizeList) && (is_list(t) || t.id() == TypeId::FixedSizeList)) {
    if (f.id() == TypeId::FixedSizeList && t.id() == TypeId::FixedSizeList && f.fixed_size() != t.fixed_size()) return false;
    return can_cast(*f.field()->data_type(), *t.field()->data_type());
  }
  if (f.id() == TypeId::Struct && t.id() == TypeId::Struct) {
    if (f.fields().size() != t.fields().size()) return false;
    for (size_t i = 0; i < f.fields().size(); ++i)
      if (!can_cast(*f.fields()[i]->data_type(), *t.fields()[i]->data_type())) return false;
    return true;
  }
  return false;
}

}  // namespace arrow::compute

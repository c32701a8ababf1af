// The debug print of arrays.

#include <fmt/format.h>

#include "platform/arrow/array.h"
#include "platform/arrow/display.h"
#include "platform/arrow/field.h"
#include "platform/arrow/temporal.h"
#include "platform/utf8/quoted.h"

namespace arrow {

namespace {

// Prints "[\n" + one line per entry + "]"; past 20 entries only the first and last 10.
template <typename F>
void print_long(std::string& out, const Array& a, F&& entry) {
  // `entry` is called for valid rows only and appends to the same string as this function.
  // Nullness comes from the validity bitmap, so a dictionary key pointing at a null value would
  // not count as null here.
  out += "[\n";
  int64_t n = a.length();
  auto one = [&](int64_t i) {
    if (a.is_null(i)) {
      out += "  null,\n";
    } else {
      out += "  ";
      entry(i);
      out += ",\n";
    }
  };
  if (n <= 20) {
    for (int64_t i = 0; i < n; ++i) one(i);
  } else {
    for (int64_t i = 0; i < 10; ++i) one(i);
    // For n = 25 this prints rows 0 to 9, then "...5 elements...", then rows 15 to 24. Since n is
    // above 20 here, the two ends cannot overlap.
    out += fmt::format("  ...{} elements...,\n", n - 20);
    for (int64_t i = n - 10; i < n; ++i) one(i);
  }
  out += "]";
}

// Bytes print as decimal numbers, so "Hi" becomes [72, 105]. The cast to unsigned char keeps a
// byte such as 0xFF at 255 where plain char is signed.
std::string bytes_list(std::string_view s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(static_cast<unsigned char>(s[i]));
  }
  return out + "]";
}

// The native type decides first, at compile time, since members such as to_float() or `days` exist
// on some natives only. What is left are integers, where several logical types share one native
// type, so the type id decides at run time.
template <typename M>
std::string primitive_value(const DataType& t, typename M::Native v) {
  using N = typename M::Native;
  if constexpr (std::is_same_v<N, Half>) {
    return display::format_f32(v.to_float());
  } else if constexpr (std::is_same_v<N, float>) {
    return display::format_f32(v);
  } else if constexpr (std::is_same_v<N, double>) {
    return display::format_f64(v);
  } else if constexpr (std::is_same_v<N, i128> || std::is_same_v<N, I256>) {
    // The stored number is unscaled; its scale belongs to the type and applies to each row alike.
    return display::format_decimal(v, t.scale());
  } else if constexpr (std::is_same_v<N, IntervalDayTime>) {
    return fmt::format("IntervalDayTime {{ days: {}, milliseconds: {} }}", v.days, v.milliseconds);
  } else if constexpr (std::is_same_v<N, IntervalMonthDayNano>) {
    return fmt::format("IntervalMonthDayNano {{ months: {}, days: {}, nanoseconds: {} }}", v.months, v.days,
                       v.nanoseconds);
  } else {
    switch (t.id()) {
      case TypeId::Date32: return temporal::format_date(v);
      // Formats the milliseconds as a timestamp and keeps the first ten characters, the length of
      // YYYY-MM-DD.
      case TypeId::Date64: return temporal::format_timestamp(static_cast<int64_t>(v), TimeUnit::Millisecond).substr(0, 10);
      case TypeId::Timestamp: {
        std::string s = temporal::format_timestamp(static_cast<int64_t>(v), t.time_unit());
        // Three spellings of UTC print the same suffix. With another zone, or none, the text is
        // left as it is.
        if (t.timezone() && (*t.timezone() == "UTC" || *t.timezone() == "+00:00" || *t.timezone() == "Z")) s += "+00:00";
        return s;
      }
      case TypeId::Time32:
      case TypeId::Time64: return temporal::format_time(static_cast<int64_t>(v), t.time_unit());
      case TypeId::Duration: return fmt::format("{} {}", static_cast<int64_t>(v), time_unit_name(t.time_unit()));
      default: return fmt::format("{}", v);
    }
  }
}

}  // namespace

// The type id selects the class for the unchecked casts below, so an array must be of the class
// that goes with its type id. Nested types call this method again on their parts, and each part
// applies the limit of 20 entries for itself.
std::string Array::debug_string() const {
  std::string out;
  const DataType& t = *data_type();
  switch (t.id()) {
    case TypeId::Null: return fmt::format("NullArray({})", length());
    case TypeId::Boolean: {
      const auto& a = static_cast<const BooleanArray&>(*this);
      out = "BooleanArray\n";
      print_long(out, a, [&](int64_t i) { out += a.value(i) ? "true" : "false"; });
      return out;
    }
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
    case TypeId::LargeBinary: {
      static const char* kNames[] = {"StringArray", "LargeStringArray", "BinaryArray", "LargeBinaryArray"};
      // The two text kinds come first, so `k < 2` below separates quoted text from lists of byte
      // values. The order must match kNames and the switch in `get`.
      int k = t.id() == TypeId::Utf8 ? 0 : t.id() == TypeId::LargeUtf8 ? 1 : t.id() == TypeId::Binary ? 2 : 3;
      out = std::string(kNames[k]) + "\n";
      auto get = [&](int64_t i) -> std::string_view {
        switch (k) {
          case 0: return static_cast<const StringArray&>(*this).value(i);
          case 1: return static_cast<const LargeStringArray&>(*this).value(i);
          case 2: return static_cast<const BinaryArray&>(*this).value(i);
          default: return static_cast<const LargeBinaryArray&>(*this).value(i);
        }
      };
      print_long(out, *this, [&](int64_t i) { out += k < 2 ? utf8::debug_quoted(get(i)) : bytes_list(get(i)); });
      return out;
    }
    case TypeId::FixedSizeBinary: {
      const auto& a = static_cast<const FixedSizeBinaryArray&>(*this);
      out = fmt::format("FixedSizeBinaryArray<{}>\n", a.value_length());
      print_long(out, a, [&](int64_t i) { out += bytes_list(a.value(i)); });
      return out;
    }
    case TypeId::List:
    case TypeId::LargeList: {
      bool large = t.id() == TypeId::LargeList;
      out = large ? "LargeListArray\n" : "ListArray\n";
      print_long(out, *this, [&](int64_t i) {
        // Each valid row is an array of its own and prints with its own header and brackets. The
        // outer indent goes before its first line only.
        out += large ? static_cast<const LargeListArray&>(*this).value(i)->debug_string()
                     : static_cast<const ListArray&>(*this).value(i)->debug_string();
      });
      return out;
    }
    case TypeId::FixedSizeList: {
      const auto& a = static_cast<const FixedSizeListArray&>(*this);
      out = fmt::format("FixedSizeListArray<{}>\n", a.value_length());
      print_long(out, a, [&](int64_t i) { out += a.value(i)->debug_string(); });
      return out;
    }
    case TypeId::Struct: {
      const auto& a = static_cast<const StructArray&>(*this);
      out = "StructArray\n";
      // Struct rows are not put together: validity comes first, if there is a bitmap, then each
      // column in full. The validity list has one line per row and is not shortened. A column can
      // therefore show a value in a row whose struct is null.
      if (a.nulls()) {
        out += "-- validity: \n[\n";
        for (int64_t i = 0; i < a.length(); ++i) out += a.is_null(i) ? "  null,\n" : "  valid,\n";
        out += "]\n";
      }
      out += "[\n";
      for (size_t c = 0; c < a.num_columns(); ++c) {
        const auto& f = a.fields()[c];
        out += fmt::format("-- child {}: {} ({})\n", c, utf8::debug_quoted(f->name()), f->data_type()->to_string());
        out += a.column(c)->debug_string() + "\n";
      }
      return out + "]";
    }
    case TypeId::Dictionary: {
      const auto& a = static_cast<const DictionaryArray&>(*this);
      // Keys and values print as two separate arrays, without looking up the value for each key.
      // This form ends with a newline, unlike the bracketed ones.
      return "DictionaryArray {keys: " + a.keys()->debug_string() + " values: " + a.values()->debug_string() + "}\n";
    }
    default: break;
  }
  return dispatch_primitive(t, [&](auto tag) -> std::string {
    using M = typename decltype(tag)::type;
    // A void tag marks a type without a primitive native, which prints just its type and length.
    // The compile-time test also keeps PrimitiveArray<void> from being instantiated.
    if constexpr (std::is_void_v<M>) {
      return fmt::format("Array<{}>({})", t.to_string(), length());
    } else {
      const auto& a = static_cast<const PrimitiveArray<M>&>(*this);
      std::string s = "PrimitiveArray<" + t.to_string() + ">\n";
      // The lambda appends to `s`, the string print_long is filling, so each value lands between
      // its indent and its comma.
      print_long(s, a, [&](int64_t i) { s += primitive_value<M>(t, a.value(i)); });
      return s;
    }
  });
}

}  // namespace arrow

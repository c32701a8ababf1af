/*
 * Converts an array to another type by testing the source and target types against an ordered
 * series of cases, where the first match wins. Dictionaries, lists and structs call cast again on
 * their children and then rebuild the outer layout around the results. can_cast answers the same
 * question from the types alone, so a pair added to or removed from one has to be changed in the
 * other. The safe option decides whether a value that does not convert becomes null or fails the
 * whole cast.
 */
#include "platform/arrow/compute/cast.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_map>
#include <utility>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/cast_internal.h"
#include "platform/arrow/compute/take.h"
#include "platform/rt/try.h"

// The conversions themselves live in cast_numeric.cc, cast_text.cc and cast_temporal.cc;
// this file picks one per pair of types and handles the nested and dictionary types.

namespace arrow::compute {

namespace cast_detail {

std::unexpected<Error> unsupported(const DataType& from, const DataType& to) {
  return std::unexpected(
      Error::cast(fmt::format("Casting from {} to {} not supported", from.to_string(), to.to_string())));
}

// Ends a conversion in which failing rows were only recorded. In strict mode the first recorded
// row supplies the error message; in safe mode the recorded rows are merged with the input's
// nulls.
Result<ArrayRef> RowFailures::finish(const DataTypeRef& to, Buffer values, const Describe& describe) const {
  if (!failed_.empty() && !safe_) return std::unexpected(Error::cast(describe(failed_.front())));
  ArrayData d;
  d.type = to;
  d.length = length_;
  d.buffers = {std::move(values)};
  // Without failures or input nulls, the result carries no null buffer.
  if (!failed_.empty() || (nulls_ && nulls_->null_count() > 0)) {
    BooleanBufferBuilder nb(length_);
    auto next = failed_.begin();
    for (int64_t i = 0; i < length_; ++i) {
      bool valid = !is_null(i);
      // One iterator walks failed_ alongside the rows, so its entries must be strictly ascending;
      // an entry out of order or repeated would stall it. With length 4, no input nulls and
      // failures {1, 3}, the validity bits are 1, 0, 1, 0.
      if (next != failed_.end() && *next == i) {
        valid = false;
        ++next;
      }
      nb.append(valid);
    }
    d.nulls = NullBuffer::from_bits(nb.finish());
  }
  return make_array(std::move(d));
}

}  // namespace cast_detail

using namespace cast_detail;

namespace {

// ---- lists

struct ListParts {
  // Positions in values, which may begin above 0 when the list array is a slice.
  std::vector<int64_t> starts;  // per row
  std::vector<int64_t> lengths;
  ArrayRef values;
};

// Brings the three list layouts to one form, so that list_cast needs no case for each source. The
// default branches treat the array as a fixed-size list, so callers must pass nothing but list
// types.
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

// Takes one of three routes: fixed to fixed size casts the child directly, a fixed-size target
// gathers the child into equal strides, and a variable-length target rebuilds the offsets.
Result<ArrayRef> list_cast(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const DataType& f = *a.data_type();
  const DataType& t = *to;
  const int64_t n = a.length();
  if (f.id() == TypeId::FixedSizeList && t.id() == TypeId::FixedSizeList) {
    if (f.fixed_size() != t.fixed_size()) return unsupported(f, t);
    const auto& fl = as<FixedSizeListArray>(a);
    // Starts at row 0's offset and covers n rows, so only this array's part of the child is cast
    // and the new child begins at 0.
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
      // A null row is exempt from the length check, whatever length it stores.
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
        // Null rows still need `size` slots, because a fixed-size child has no offsets to skip
        // them. Index 0 is a filler and the slot is marked null. For size 2 and rows [1, 2], [3]
        // in safe mode, the indices are 0, 1, 0, 0 with validity 1, 1, 0, 0.
        idx.push_back(valid ? p.starts[i] + k : 0);
        child_valid.append(valid);
        child_nulls |= !valid;
      }
    }
    ArrayRef child;
    // Happens with no rows or with a list size of 0.
    if (idx.empty()) {
      child = new_empty_array(p.values->data_type());
    } else if (p.values->length() == 0) {
      // With no child values, no row can hold `size` elements, so all slots are null. Taking is
      // not possible here, as even the filler index 0 would be out of range.
      child = new_null_array(p.values->data_type(), static_cast<int64_t>(idx.size()));
    } else {
      ArrayData id = Int64Array::from_vector(std::move(idx))->data();
      if (child_nulls) id.nulls = NullBuffer::from_bits(child_valid.finish());
      auto taken = take(*p.values, *make_array(std::move(id)));
      if (!taken) return taken;
      child = *taken;
    }
    // Cast after gathering, so values of rows that were dropped for their length cannot cause a
    // failure.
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
    // Each row must start where the one before ended. Starts 2, 5 with lengths 3, 1 move last from
    // 2 to 5 to 6, so slice(2, 4) covers both rows; a gap or an overlap forces the copy below.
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
  // One more offset than there are rows, each of 8 bytes for a large list and 4 otherwise.
  MutableBuffer offsets((n + 1) * (large ? 8 : 4));
  int64_t pos = 0;
  auto push = [&](int64_t v) -> bool {
    if (large) {
      offsets.push<int64_t>(v);
    } else {
      // 32-bit offsets end at 2147483647 child values; beyond that the cast fails, in safe mode
      // too.
      if (v > std::numeric_limits<int32_t>::max()) return false;
      offsets.push<int32_t>(static_cast<int32_t>(v));
    }
    return true;
  };
  // Offsets restart at 0 because the child was cut or gathered to begin with the first row's
  // values.
  push(0);
  for (int64_t i = 0; i < n; ++i) {
    // Null rows advance by their stored length as well. Their values were kept in the child, so
    // skipping them here would shift the later rows.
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
  // Values are converted before they are deduplicated, so inputs that become equal in the target
  // type share one entry.
  auto values = cast(a, to->dictionary_value(), o);
  if (!values) return values;
  const Array& v = **values;
  const DataType& vt = *v.data_type();
  auto w = vt.byte_width();
  // Deduplication compares raw bytes, so each value needs either a binary view or a fixed width.
  if (!vt.is_binary_like() && !(w && vt.id() != TypeId::FixedSizeList)) return unsupported(*a.data_type(), *to);
  // The views point into v's buffers, which `values` keeps alive until the function returns.
  std::unordered_map<std::string_view, int64_t> seen;
  // Keys start at 0 and stay so for null rows, which the null buffer covers later.
  std::vector<int64_t> keys(static_cast<size_t>(v.length())), picks;
  for (int64_t i = 0; i < v.length(); ++i) {
    if (v.is_null(i)) continue;
    std::string_view key = vt.is_binary_like()
                               ? binary_value(v, i)
                               : std::string_view(reinterpret_cast<const char*>(v.data().buffers[0].data() + (v.offset() + i) * *w),
                                                  static_cast<size_t>(*w));
    // emplace leaves an existing entry alone, so a repeated value gets its first code: "a", "b",
    // "a" gives keys 0, 1, 0 and picks 0, 1.
    auto [it, inserted] = seen.emplace(key, static_cast<int64_t>(picks.size()));
    if (inserted) picks.push_back(i);
    keys[static_cast<size_t>(i)] = it->second;
  }
  auto dict = take(v, *Int64Array::from_vector(std::move(picks)));
  if (!dict) return dict;
  ArrayData kd = Int64Array::from_vector(std::move(keys))->data();
  // Nulls come from the converted values, not from the input, so rows that failed in a safe cast
  // are null too.
  kd.nulls = v.nulls();
  // Strict whatever the caller asked for: a code too large for the key type must be an error, not
  // a silent null. Int8 keys reach 127, so a 129th distinct value fails.
  auto k = cast(*make_array(std::move(kd)), to->dictionary_key(), CastOptions{false});
  if (!k) return std::unexpected(Error(ErrorKind::DictionaryKeyOverflow, ""));
  // The key array becomes the dictionary array: its type is replaced and the distinct values are
  // attached as its child.
  ArrayData d = (*k)->data();
  d.type = to;
  d.children = {(*dict)->data()};
  return make_array(std::move(d));
}

}  // namespace

// The order of the tests matters, as several branches end in unsupported and hide the cases after
// them. Identical types, null sources and dictionaries come first, so the later tests see only
// plain source and target types.
Result<ArrayRef> cast(const Array& a, const DataTypeRef& to, const CastOptions& o) {
  const DataType& f = *a.data_type();
  const DataType& t = *to;
  if (f.equals(t)) return a.slice(0, a.length());
  if (f.id() == TypeId::Null) return new_null_array(to, a.length());
  if (f.id() == TypeId::Dictionary) {
    const auto& d = as<DictionaryArray>(a);
    if (t.id() == TypeId::Dictionary) {
      // Keys are cast strictly, since a key turned into null would lose its row's value.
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
    // In strict mode an entry that does not convert fails the cast even if no row refers to it.
    if (!vals) return vals;
    return take(**vals, *d.keys());
  }
  if (t.id() == TypeId::Dictionary) return pack_dictionary(a, to, o);
  if (is_num(f) && is_num(t)) return numeric_to_numeric(a, to, o);
  if (f.id() == TypeId::Boolean && is_num(t)) {
    // Goes through uint8 0 and 1 so that the numeric path covers the remaining targets. The
    // conversion always yields a value, so the message stays empty.
    auto as_u8 = build_primitive<uint8_t>(
        a, uint8(), o, [&](int64_t i) { return std::optional<uint8_t>(as<BooleanArray>(a).value(i) ? 1 : 0); },
        [](int64_t) { return std::string(); });
    if (!as_u8) return as_u8;
    return numeric_to_numeric(**as_u8, to, o);
  }
  if (is_num(f) && t.id() == TypeId::Boolean) {
    auto as_f64 = numeric_to_numeric(a, float64(), o);
    if (!as_f64) return as_f64;
    const auto& d = as<Float64Array>(**as_f64);
    // Non-zero means true, so NaN is true as well.
    return build_boolean(a, o, [&](int64_t i) { return std::optional<bool>(d.value(i) != 0); }, [](int64_t) { return ""; });
  }
  // Has to precede the text block below, which rejects targets it does not list.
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
    // Text sources end here, so text to decimal never gets to the decimal branch; can_cast refuses
    // that pair too.
    return unsupported(f, t);
  }
  // Tested before the text targets, so that decimal to text also goes to decimal_cast.
  if (f.id() == TypeId::Decimal128 || t.id() == TypeId::Decimal128) return decimal_cast(a, to, o);
  if (is_text(t)) {
    if (f.id() == TypeId::Boolean) {
      return to_text(a, to, [&](int64_t i) { return std::string(as<BooleanArray>(a).value(i) ? "true" : "false"); });
    }
    if (is_num(f)) return to_text(a, to, [&](int64_t i) { return number_text(a, i); });
    if (is_temporal_int(f)) return to_text(a, to, [&](int64_t i) { return temporal_text(f, raw_int(a, i)); });
    return unsupported(f, t);
  }
  if (is_temporal_int(f) && is_temporal_int(t)) return temporal_cast(a, to, o);
  if (is_int(f) && is_temporal_int(t)) {
    // The integer is first brought to the width of the target's storage, where range problems are
    // dealt with under the caller's options; afterwards only the type label changes.
    auto phys = cast(a, t.byte_width() == 4 ? int32() : int64(), o);
    if (!phys) return phys;
    return reinterpret(**phys, to);
  }
  if (is_temporal_int(f) && is_num(t)) {
    // The reverse route: view the stored integers as int32 or int64, then cast them as ordinary
    // numbers.
    return cast(*reinterpret(a, f.byte_width() == 4 ? int32() : int64()), to, o);
  }
  if ((is_list(f) || f.id() == TypeId::FixedSizeList) && (is_list(t) || t.id() == TypeId::FixedSizeList)) {
    return list_cast(a, to, o);
  }
  if (f.id() == TypeId::Struct && t.id() == TypeId::Struct) {
    // Fields are paired by position; their names are not compared.
    if (f.fields().size() != t.fields().size()) return unsupported(f, t);
    const auto& s = as<StructArray>(a);
    std::vector<ArrayRef> cols;
    for (size_t i = 0; i < s.num_columns(); ++i) {
      auto c = cast(*s.column(i), t.fields()[i]->data_type(), o);
      if (!c) return c;
      cols.push_back(*c);
    }
    // The length is passed explicitly because a struct without columns has nothing to derive it
    // from.
    auto r = VIMRA_TRY(StructArray::try_new_with_length(t.fields(), std::move(cols), a.nulls(), a.length()));
    return ArrayRef(r);
  }
  return unsupported(f, t);
}

// Judges the types only. A true answer does not promise success: single values can still fail to
// convert, and dictionary keys or list offsets can still overflow.
bool can_cast(const DataType& f, const DataType& t) {
  if (f.equals(t) || f.id() == TypeId::Null) return true;
  if (f.id() == TypeId::Dictionary) {
    if (t.id() == TypeId::Dictionary) return t.dictionary_key()->is_integer() && can_cast(*f.dictionary_value(), *t.dictionary_value());
    return can_cast(*f.dictionary_value(), t);
  }
  if (t.id() == TypeId::Dictionary) {
    const DataType& v = *t.dictionary_value();
    // The same condition pack_dictionary applies to the converted values.
    bool packable = v.is_binary_like() || (v.byte_width() && v.id() != TypeId::FixedSizeList);
    return t.dictionary_key()->is_integer() && packable && can_cast(f, v);
  }
  if (is_num(f) && is_num(t)) return true;
  if ((f.id() == TypeId::Boolean && is_num(t)) || (is_num(f) && t.id() == TypeId::Boolean)) return true;
  if ((is_text(f) || is_bin(f)) && (is_text(t) || is_bin(t))) return true;
  if (f.id() == TypeId::FixedSizeBinary && is_bin(t)) return true;
  // Decimals convert to decimals, floats and text; integer targets are refused.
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
    // Dates and timestamps convert among each other. Times and durations stay within their own
    // group, so timestamp to time falls through to the final test and gives false.
    if ((f.id() == TypeId::Timestamp || date(f.id())) && (t.id() == TypeId::Timestamp || date(t.id()))) return true;
    if (time(f.id()) && time(t.id())) return true;
    return f.id() == TypeId::Duration && t.id() == TypeId::Duration;
  }
  if ((is_int(f) && is_temporal_int(t)) || (is_temporal_int(f) && is_num(t))) return true;
  if ((is_list(f) || f.id() == TypeId::FixedSizeList) && (is_list(t) || t.id() == TypeId::FixedSizeList)) {
    // Only two fixed sizes can be compared in advance. From a variable-length list the row lengths
    // decide, and cast checks them row by row.
    if (f.id() == TypeId::FixedSizeList && t.id() == TypeId::FixedSizeList && f.fixed_size() != t.fixed_size()) return false;
    return can_cast(*f.field()->data_type(), *t.field()->data_type());
  }
  if (f.id() == TypeId::Struct && t.id() == TypeId::Struct) {
    if (f.fields().size() != t.fields().size()) return false;
    // The size check above makes indexing t's fields with f's positions valid.
    for (size_t i = 0; i < f.fields().size(); ++i)
      if (!can_cast(*f.fields()[i]->data_type(), *t.fields()[i]->data_type())) return false;
    return true;
  }
  return false;
}

}  // namespace arrow::compute

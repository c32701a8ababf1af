/*
 * Joins arrays of one type into a single array, and record batches column by column. concat checks
 * the input and returns a slice when there is just one array; otherwise concat_copied picks a
 * route by type. Null-free byte, fixed-width and list data goes through concat_pieces, which walks
 * plain row ranges. Dictionaries go to concat_dictionaries, and the rest is built per type, with
 * nested types calling concat again for their children. Offsets are rebased on each route, so
 * sliced inputs work, and 32-bit offsets that would overflow give an error.
 */
#include "platform/arrow/compute/concat.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <unordered_map>

#include "platform/arrow/compute/take.h"
#include "platform/rt/try.h"

namespace arrow::compute {

namespace {

// Gives no bitmap at all when no input has a null. Otherwise inputs without a bitmap contribute a
// run of true bits, so the result has exactly `total` bits in input order.
std::optional<NullBuffer> concat_nulls(const std::vector<const Array*>& arrays, int64_t total) {
  bool any = false;
  for (const auto* a : arrays) any |= a->null_count() > 0;
  if (!any) return std::nullopt;
  BooleanBufferBuilder b(total);
  for (const auto* a : arrays) {
    if (a->nulls()) {
      const auto& bits = a->nulls()->inner();
      b.append_bits(bits.data(), bits.offset(), a->length());
    } else {
      b.append_n(a->length(), true);
    }
  }
  return NullBuffer::from_bits(b.finish());
}

// Two passes: the first sums the bytes in use, so that overflow is reported before anything is
// allocated, and the second writes. `d` arrives with type, length and nulls set and leaves with
// its buffers filled.
template <typename O>
Result<ArrayData> concat_bytes(const std::vector<const Array*>& arrays, ArrayData d) {
  int64_t total_bytes = 0;
  for (const auto* a : arrays) {
    // An array with no rows may have an empty offsets buffer, so off[0] must not be read for it.
    if (a->length() == 0) continue;
    const O* off = a->data().buffers[0].template typed_data<O>() + a->offset();
    total_bytes += off[a->length()] - off[0];
  }
  if (sizeof(O) == 4 && total_bytes > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(Error::compute("offset overflow: concatenated values exceed 2^31 bytes"));
  }
  MutableBuffer offsets((d.length + 1) * static_cast<int64_t>(sizeof(O)));
  MutableBuffer bytes(total_bytes);
  offsets.push<O>(0);
  O base = 0;
  for (const auto* a : arrays) {
    if (a->length() == 0) continue;
    const O* off = a->data().buffers[0].template typed_data<O>() + a->offset();
    // Shifts each offset from the input's own start to the bytes written so far. With base 3,
    // input offsets 4, 6, 9 add 5 and 8, and base then becomes 8. The leading offset is left out
    // because the previous array's last one already stands for it.
    for (int64_t i = 1; i <= a->length(); ++i) offsets.push<O>(static_cast<O>(off[i] - off[0] + base));
    bytes.extend(a->data().buffers[1].data() + off[0], off[a->length()] - off[0]);
    base = static_cast<O>(base + off[a->length()] - off[0]);
  }
  d.buffers = {std::move(offsets).finish(), std::move(bytes).finish()};
  return d;
}

// Rebases list offsets as concat_bytes does, but counts child rows instead of bytes. It collects
// the child range each input uses and joins those ranges with concat, so child rows outside a
// slice are dropped.
template <typename O>
Result<ArrayData> concat_lists(const std::vector<const Array*>& arrays, ArrayData d) {
  MutableBuffer offsets((d.length + 1) * static_cast<int64_t>(sizeof(O)));
  offsets.push<O>(0);
  std::vector<ArrayRef> children;
  int64_t base = 0;
  for (const auto* a : arrays) {
    if (a->length() == 0) continue;
    const auto& l = as<GenericListArray<O>>(*a);
    int64_t first = l.value_offset(0), last = l.value_offset(0);
    auto offs = l.value_offsets();
    last = static_cast<int64_t>(offs[a->length()]);
    for (int64_t i = 1; i <= a->length(); ++i) {
      int64_t v = static_cast<int64_t>(offs[i]) - first + base;
      // Tested in 64 bits before narrowing, since the sum can pass the 32-bit range although each
      // input's offsets fit.
      if (sizeof(O) == 4 && v > std::numeric_limits<int32_t>::max()) {
        return std::unexpected(Error::compute("offset overflow: concatenated lists exceed 2^31 values"));
      }
      offsets.push<O>(static_cast<O>(v));
    }
    children.push_back(l.values()->slice(first, last - first));
    base += last - first;
  }
  ArrayRef child;
  // concat refuses an empty list of arrays, so when every input had zero rows the child is made
  // from the field's type.
  if (children.empty()) {
    child = new_empty_array(d.type->field()->data_type());
  } else {
    child = VIMRA_TRY(concat(children));
  }
  d.buffers = {std::move(offsets).finish()};
  d.children = {child->data()};
  return d;
}

// The same view of the same memory: dictionaries that need no merging.
bool same_data(const ArrayData& a, const ArrayData& b) {
  // Compares buffer addresses and not contents, so the cost does not grow with the number of rows.
  // Equal values held in different memory count as different and merely lead to the merging path.
  if (a.length != b.length || a.offset != b.offset || a.buffers.size() != b.buffers.size() ||
      a.children.size() != b.children.size() || !a.type->equals(*b.type)) {
    return false;
  }
  for (size_t i = 0; i < a.buffers.size(); ++i)
    if (!a.buffers[i].ptr_eq(b.buffers[i])) return false;
  if (a.nulls.has_value() != b.nulls.has_value()) return false;
  if (a.nulls && (a.nulls->buffer().data() != b.nulls->buffer().data() || a.nulls->offset() != b.nulls->offset())) {
    return false;
  }
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!same_data(a.children[i], b.children[i])) return false;
  return true;
}

// A key for deduplicating dictionary values of byte-comparable types.
std::optional<std::string> value_key(const Array& values, int64_t i) {
  const DataType& t = *values.data_type();
  // The first byte keeps nulls apart from values: a null key starts with a zero byte and a value
  // key with "v". All null entries thus share one key and merge into one.
  if (values.is_null(i)) return std::string("\x00n", 2);
  if (t.is_binary_like()) return "v" + std::string(binary_value(values, i));
  if (t.id() == TypeId::Boolean) return std::string(as<BooleanArray>(values).value(i) ? "v1" : "v0");
  // Fixed-width values are keyed by their raw bytes, so floats merge only when bit for bit equal:
  // 0.0 and -0.0 stay two entries.
  if (auto w = t.byte_width(); w && t.id() != TypeId::FixedSizeList) {
    return "v" + std::string(reinterpret_cast<const char*>(values.data().buffers[0].data() + (values.offset() + i) * *w),
                             static_cast<size_t>(*w));
  }
  return std::nullopt;
}

// Needs at least one array, as it reads arrays[0] at once. If all dictionaries are the same memory
// the keys are joined unchanged; otherwise a merged dictionary is built and every key is rewritten
// through `remap`.
Result<ArrayRef> concat_dictionaries(const std::vector<const Array*>& arrays, const DataTypeRef& type) {
  const auto& first = as<DictionaryArray>(*arrays[0]);
  bool same = true;
  for (const auto* a : arrays) same &= same_data(as<DictionaryArray>(*a).values()->data(), first.values()->data());
  std::vector<const Array*> keys;
  for (const auto* a : arrays) keys.push_back(as<DictionaryArray>(*a).keys().get());
  if (same) {
    // One shared dictionary: only the keys are joined.
    auto k = concat(keys);
    if (!k) return k;
    ArrayData d = (*k)->data();
    d.type = type;
    d.children = {first.values()->data()};
    return make_array(std::move(d));
  }
  // Merge: each distinct value once (for byte-comparable values), else dictionaries appended.
  std::unordered_map<std::string, int64_t> seen;
  std::vector<int64_t> pick_array, pick_row;  // where each merged value comes from
  // remap[a][i] is the merged position of value i of dictionary a. For dictionaries [x, y] and [y,
  // z], the merged one is x, y, z, remap[0] is 0, 1 and remap[1] is 1, 2.
  std::vector<std::vector<int64_t>> remap(arrays.size());
  std::vector<ArrayRef> dicts;
  for (size_t a = 0; a < arrays.size(); ++a) {
    const auto& vals = *as<DictionaryArray>(*arrays[a]).values();
    dicts.push_back(as<DictionaryArray>(*arrays[a]).values());
    remap[a].resize(static_cast<size_t>(vals.length()));
    for (int64_t i = 0; i < vals.length(); ++i) {
      auto key = value_key(vals, i);
      int64_t target;
      if (key) {
        // emplace leaves an existing entry alone, so the first occurrence fixes the position. The
        // size of pick_array is that position, which is why it must be read before the push below.
        auto [it, inserted] = seen.emplace(std::move(*key), static_cast<int64_t>(pick_array.size()));
        if (inserted) pick_array.push_back(static_cast<int64_t>(a)), pick_row.push_back(i);
        target = it->second;
      } else {
        // Values without a key are never merged; each gets a position of its own, even if an equal
        // one exists.
        target = static_cast<int64_t>(pick_array.size());
        pick_array.push_back(static_cast<int64_t>(a));
        pick_row.push_back(i);
      }
      remap[a][static_cast<size_t>(i)] = target;
    }
  }
  const DataType& kt = *type->dictionary_key();
  int64_t max_key = dispatch_integer(kt, [](auto tag) -> int64_t {
    using M = typename decltype(tag)::type;
    if constexpr (std::is_void_v<M>) {
      return 0;
    } else {
      using N = typename M::Native;
      if constexpr (std::is_same_v<N, uint64_t>) return std::numeric_limits<int64_t>::max();
      else return static_cast<int64_t>(std::numeric_limits<N>::max());
    }
  });
  int64_t merged_len = static_cast<int64_t>(pick_array.size());
  // Keys start at 0, so the largest one needed is merged_len - 1. With int8 keys 128 merged values
  // still fit, and 129 do not. Dictionary values that no key refers to count as well.
  if (merged_len > 0 && merged_len - 1 > max_key) return std::unexpected(Error(ErrorKind::DictionaryKeyOverflow, ""));
  // Merged values: concatenate all dictionaries, then take the picked rows.
  std::vector<int64_t> starts(arrays.size(), 0);
  for (size_t a = 1; a < arrays.size(); ++a) starts[a] = starts[a - 1] + dicts[a - 1]->length();
  std::vector<int64_t> global;
  global.reserve(pick_array.size());
  // Turns an (array, row) pair into a row of the joined dictionaries. In the x, y, z example
  // starts is 0, 2 and the picks become rows 0, 1, 3.
  for (size_t i = 0; i < pick_array.size(); ++i) global.push_back(starts[static_cast<size_t>(pick_array[i])] + pick_row[i]);
  auto all = concat(dicts);
  if (!all) return all;
  auto merged = take(**all, *Int64Array::from_vector(std::move(global)));
  if (!merged) return merged;
  // New keys.
  int64_t total = 0;
  for (const auto* a : arrays) total += a->length();
  int64_t w = *kt.byte_width();
  // Zeroed because null rows are skipped below and would otherwise keep undefined key bytes.
  MutableBuffer kb = MutableBuffer::zeroed(total * w);
  int64_t pos = 0;
  for (size_t a = 0; a < arrays.size(); ++a) {
    const auto& d = as<DictionaryArray>(*arrays[a]);
    for (int64_t i = 0; i < d.length(); ++i, ++pos) {
      if (d.is_null(i)) continue;
      int64_t k = remap[a][static_cast<size_t>(d.key(i))];
      // Copies the low w bytes of k. The max_key test above ensures that the value fits in them.
      std::memcpy(kb.data() + pos * w, &k, static_cast<size_t>(w));  // little-endian narrowing
    }
  }
  ArrayData out;
  out.type = type;
  out.length = total;
  out.buffers = {std::move(kb).finish()};
  out.nulls = concat_nulls(arrays, total);
  out.children = {(*merged)->data()};
  return make_array(std::move(out));
}

// Rows [offset, offset + length) of `data`'s buffers (offset already includes the data's own).
struct Piece {
  // Borrowed: the input arrays must outlive the pieces.
  const ArrayData* data;
  int64_t offset;
  int64_t length;
};

// Types whose arrays without nulls are concatenated in one pass over their rows, nested
// lists included, with no array or slice made per input.
bool concat_in_one_pass(const DataType& t) {
  switch (t.id()) {
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: return true;
    case TypeId::List:
    // A list qualifies only if its innermost element type does, because concat_pieces recurses
    // down to it.
    case TypeId::LargeList: return concat_in_one_pass(*t.field()->data_type());
    case TypeId::Boolean:
    case TypeId::Null:
    case TypeId::Dictionary:
    case TypeId::Struct:
    // These need more than copying bytes and shifting offsets: booleans are packed bits, for
    // example, and dictionaries need their keys remapped.
    case TypeId::FixedSizeList: return false;
    default: return t.byte_width().has_value();
  }
}

// Looks at whole children, including rows outside the slice in use. A null there only sends the
// input down the slower route, while a missed one would be lost, as concat_pieces writes no
// validity.
bool has_nulls(const ArrayData& d) {
  if (d.null_count() > 0) return true;
  for (const auto& c : d.children)
    if (has_nulls(c)) return true;
  return false;
}

// As concat_bytes, but on pieces, writing through raw pointers into buffers sized up front.
// `total` must equal the sum of the piece lengths, or the offsets would be overrun or left partly
// unset. Pieces should have rows, since off[0] is read without a test.
template <typename O>
Result<void> concat_bytes_pieces(const std::vector<Piece>& pieces, int64_t total, ArrayData& d) {
  int64_t total_bytes = 0;
  for (const auto& p : pieces) {
    const O* off = p.data->buffers[0].template typed_data<O>() + p.offset;
    total_bytes += off[p.length] - off[0];
  }
  if (sizeof(O) == 4 && total_bytes > std::numeric_limits<int32_t>::max()) {
    return std::unexpected(Error::compute("offset overflow: concatenated values exceed 2^31 bytes"));
  }
  MutableBuffer offsets((total + 1) * static_cast<int64_t>(sizeof(O)));
  MutableBuffer bytes(total_bytes);
  offsets.resize_uninitialized((total + 1) * static_cast<int64_t>(sizeof(O)));
  bytes.resize_uninitialized(total_bytes);
  O* out_off = reinterpret_cast<O*>(offsets.data());
  uint8_t* out_bytes = bytes.data();
  *out_off++ = 0;
  O base = 0;
  for (const auto& p : pieces) {
    const O* off = p.data->buffers[0].template typed_data<O>() + p.offset;
    const O first = off[0];
    for (int64_t i = 1; i <= p.length; ++i) *out_off++ = static_cast<O>(off[i] - first + base);
    const int64_t n = off[p.length] - first;
    // The guard avoids calling memcpy when a piece has only empty values, whose data pointer may
    // be null.
    if (n > 0) std::memcpy(out_bytes, p.data->buffers[1].data() + first, static_cast<size_t>(n));
    out_bytes += n;
    base = static_cast<O>(base + n);
  }
  d.buffers = {std::move(offsets).finish(), std::move(bytes).finish()};
  return {};
}

Result<ArrayData> concat_pieces(const DataTypeRef& type, const std::vector<Piece>& pieces, int64_t total);

// Writes this level's offsets and turns each input's child range into a new piece, so nested lists
// are joined without building arrays in between.
template <typename O>
Result<void> concat_list_pieces(const std::vector<Piece>& pieces, int64_t total, ArrayData& d) {
  MutableBuffer offsets((total + 1) * static_cast<int64_t>(sizeof(O)));
  offsets.resize_uninitialized((total + 1) * static_cast<int64_t>(sizeof(O)));
  O* out = reinterpret_cast<O*>(offsets.data());
  *out++ = 0;
  std::vector<Piece> children;
  children.reserve(pieces.size());
  int64_t base = 0;
  for (const auto& p : pieces) {
    const O* offs = p.data->buffers[0].template typed_data<O>() + p.offset;
    const int64_t first = static_cast<int64_t>(offs[0]);
    for (int64_t i = 1; i <= p.length; ++i) {
      const int64_t v = static_cast<int64_t>(offs[i]) - first + base;
      if (sizeof(O) == 4 && v > std::numeric_limits<int32_t>::max()) {
        return std::unexpected(Error::compute("offset overflow: concatenated lists exceed 2^31 values"));
      }
      *out++ = static_cast<O>(v);
    }
    const int64_t n = static_cast<int64_t>(offs[p.length]) - first;
    const ArrayData& child = p.data->children[0];
    // Offsets count from the child's own start, so child.offset is added. For offsets 2, 5, 7 with
    // base 4, the values written are 7 and 9, and the piece covers 5 child rows from child.offset
    // + 2. Pieces without rows are left out, as the next level reads their first offset.
    if (n > 0) children.push_back({&child, child.offset + first, n});
    base += n;
  }
  // After the loop `base` is the number of child rows, which is the total for the next level.
  auto child = VIMRA_TRY(concat_pieces(d.type->field()->data_type(), children, base));
  d.buffers = {std::move(offsets).finish()};
  d.children = {std::move(child)};
  return {};
}

// Expects a type accepted by concat_in_one_pass and data without nulls: the result gets no
// validity, and the fixed-width branch reads byte_width() without checking that it is there.
Result<ArrayData> concat_pieces(const DataTypeRef& type, const std::vector<Piece>& pieces, int64_t total) {
  ArrayData d;
  d.type = type;
  d.length = total;
  switch (type->id()) {
    case TypeId::Binary:
    case TypeId::Utf8: VIMRA_TRY(concat_bytes_pieces<int32_t>(pieces, total, d)); return d;
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: VIMRA_TRY(concat_bytes_pieces<int64_t>(pieces, total, d)); return d;
    case TypeId::List: VIMRA_TRY(concat_list_pieces<int32_t>(pieces, total, d)); return d;
    case TypeId::LargeList: VIMRA_TRY(concat_list_pieces<int64_t>(pieces, total, d)); return d;
    default: break;
  }
  const int64_t w = *type->byte_width();
  MutableBuffer out(total * w);
  out.resize_uninitialized(total * w);
  uint8_t* at = out.data();
  for (const auto& p : pieces) {
    const int64_t n = p.length * w;
    if (n > 0) std::memcpy(at, p.data->buffers[0].data() + p.offset * w, static_cast<size_t>(n));
    at += n;
  }
  d.buffers = {std::move(out).finish()};
  return d;
}

}  // namespace

Result<ArrayRef> concat(const std::vector<ArrayRef>& arrays) {
  std::vector<const Array*> p;
  p.reserve(arrays.size());
  for (const auto& a : arrays) p.push_back(a.get());
  return concat(p);
}

namespace {
// Declared ahead because concat and copy_rows use it before its definition.
Result<ArrayRef> concat_copied(const std::vector<const Array*>& arrays, const DataTypeRef& type);
}  // namespace

Result<ArrayRef> concat(const std::vector<const Array*>& arrays) {
  if (arrays.empty()) return std::unexpected(Error::compute("concat requires input of at least one array"));
  const DataTypeRef& type = arrays[0]->data_type();
  for (const auto* a : arrays) {
    if (!a->data_type()->equals(*type)) {
      return std::unexpected(
          Error::invalid_argument("It is not possible to concatenate arrays of different data types."));
    }
  }
  // A single array needs no joining, so its rows come back as a slice.
  if (arrays.size() == 1) return arrays[0]->slice(0, arrays[0]->length());
  return concat_copied(arrays, type);
}

Result<ArrayRef> copy_rows(const Array& array) {
  // Calls concat_copied directly because concat would answer a single array with a slice.
  if (array.data_type()->id() != TypeId::Dictionary) return concat_copied({&array}, array.data_type());
  // The keys' rows, and the dictionary whole (the keys index all of it).
  const auto& dict = as<DictionaryArray>(array);
  // Dictionaries are handled here because concat_dictionaries, given one array, would find the
  // dictionary the same as itself and reuse its values.
  auto keys = VIMRA_TRY(copy_rows(*dict.keys()));
  auto values = VIMRA_TRY(copy_rows(*dict.values()));
  ArrayData d = keys->data();
  d.type = array.data_type();
  d.children = {values->data()};
  return make_array(std::move(d));
}

namespace {

Result<ArrayRef> concat_copied(const std::vector<const Array*>& arrays, const DataTypeRef& type) {
  int64_t total = 0;
  for (const auto* a : arrays) total += a->length();
  const DataType& t = *type;
  if (concat_in_one_pass(t)) {
    bool nulls = false;
    for (const auto* a : arrays) nulls = nulls || has_nulls(a->data());
    // Any null, at any depth, sends the input on to the per-type code below, which does carry
    // validity.
    if (!nulls) {
      std::vector<Piece> pieces;
      pieces.reserve(arrays.size());
      for (const auto* a : arrays)
        if (a->length() > 0) pieces.push_back({&a->data(), a->offset(), a->length()});
      auto r = VIMRA_TRY(concat_pieces(type, pieces, total));
      return make_array(std::move(r));
    }
  }
  if (t.id() == TypeId::Dictionary) return concat_dictionaries(arrays, type);
  ArrayData d;
  d.type = type;
  d.length = total;
  // A Null array is null in every row by its type, so no bitmap is built for it.
  if (t.id() != TypeId::Null) d.nulls = concat_nulls(arrays, total);
  switch (t.id()) {
    case TypeId::Null: return new_null_array(type, total);
    case TypeId::Boolean: {
      BooleanBufferBuilder b(total);
      // Bits are appended from each array's bit offset, since a slice or an earlier input can end
      // in the middle of a byte.
      for (const auto* a : arrays) b.append_bits(a->data().buffers[0].data(), a->offset(), a->length());
      auto bits = b.finish();
      d.buffers = {bits.inner()};
      return make_array(std::move(d));
    }
    case TypeId::Binary:
    case TypeId::Utf8: {
      auto r = VIMRA_TRY(concat_bytes<int32_t>(arrays, std::move(d)));
      return make_array(std::move(r));
    }
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      auto r = VIMRA_TRY(concat_bytes<int64_t>(arrays, std::move(d)));
      return make_array(std::move(r));
    }
    case TypeId::List: {
      auto r = VIMRA_TRY(concat_lists<int32_t>(arrays, std::move(d)));
      return make_array(std::move(r));
    }
    case TypeId::LargeList: {
      auto r = VIMRA_TRY(concat_lists<int64_t>(arrays, std::move(d)));
      return make_array(std::move(r));
    }
    case TypeId::FixedSizeList: {
      std::vector<ArrayRef> children;
      for (const auto* a : arrays) {
        const auto& f = as<FixedSizeListArray>(*a);
        // Cuts the child to the rows these lists cover: 3 lists of 2 values take 6 child rows.
        // There are no offsets to rebase, as the list size is part of the type.
        children.push_back(f.values()->slice(f.value_offset(0), a->length() * f.value_length()));
      }
      auto c = concat(children);
      if (!c) return c;
      d.children = {(*c)->data()};
      return make_array(std::move(d));
    }
    case TypeId::Struct: {
      // Each column is joined on its own, while the struct's validity was already joined above. A
      // struct without fields still keeps its row count through d.length.
      for (size_t col = 0; col < t.fields().size(); ++col) {
        std::vector<ArrayRef> parts;
        for (const auto* a : arrays) parts.push_back(as<StructArray>(*a).column(col));
        auto c = concat(parts);
        if (!c) return c;
        d.children.push_back((*c)->data());
      }
      return make_array(std::move(d));
    }
    default: break;
  }
  auto w = t.byte_width();
  if (!w) return std::unexpected(Error::not_yet_implemented("concat of arrays of type " + t.to_string()));
  MutableBuffer out(total * *w);
  // Whole rows are copied, null ones included, so positions stay in line with the joined validity.
  for (const auto* a : arrays) out.extend(a->data().buffers[0].data() + a->offset() * *w, a->length() * *w);
  d.buffers = {std::move(out).finish()};
  return make_array(std::move(d));
}
}  // namespace

// Only the column count is compared with the schema here. Batches whose types differ in a column
// fail in concat, and the error is passed on.
Result<RecordBatch> concat_batches(const SchemaRef& schema, const std::vector<RecordBatch>& batches) {
  int64_t rows = 0;
  for (const auto& b : batches) {
    if (b.num_columns() != schema->num_fields()) {
      return std::unexpected(Error::invalid_argument("batches to concatenate must have the schema's column count"));
    }
    rows += b.num_rows();
  }
  std::vector<ArrayRef> cols;
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    std::vector<const Array*> parts;
    for (const auto& b : batches) parts.push_back(b.column(c).get());
    // With no batches concat would report an error, so each column becomes an empty array of the
    // schema's type.
    if (parts.empty()) {
      cols.push_back(new_empty_array(schema->field(c)->data_type()));
      continue;
    }
    auto r = VIMRA_TRY(concat(parts));
    cols.push_back(r);
  }
  RecordBatchOptions o;
  // The row count is given explicitly because a batch without columns has no array to take it
  // from.
  o.row_count = rows;
  return RecordBatch::try_new_with_options(schema, std::move(cols), o);
}

}  // namespace arrow::compute

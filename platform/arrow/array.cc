/*
 * Turns ArrayData into the array class that fits its type, and checks parts supplied by callers
 * before they become an array. make_array picks the class from the type id and checks nothing
 * itself, while the try functions return an error when lengths, types or nulls do not fit
 * together. Struct and dictionary arrays build their columns, keys and values once, in the
 * constructor, with the parent's offset already applied to columns and keys. A row can be null
 * without a cleared bit in its own null buffer, which is why logical nulls are handled apart from
 * stored ones.
 */
#include "platform/arrow/array.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "platform/rt/try.h"
#include "platform/utf8/quoted.h"

namespace arrow {

// Ends the process instead of returning an error, so a caller cannot recover from a wrong cast.
void bad_downcast(const Array& a, const char* want) {
  std::fprintf(stderr, "arrow: array of type %s is not a %s\n", a.data_type()->to_string().c_str(), want);
  std::abort();
}

// No buffer means no nulls, so an absent one counts as 0.
int64_t Array::logical_null_count() const {
  auto n = logical_nulls();
  return n ? n->null_count() : 0;
}

// Null arrays carry no null buffer, so their type alone decides. A dictionary row is also null
// when its key points at a null value: with values {"a", null} and keys {0, 1}, row 1 is null
// although its key is valid. is_null is asked first because the key under a null row need not be a
// usable index. The call on the values recurses, which covers nested dictionaries.
bool Array::is_logical_null(int64_t i) const {
  if (type_id() == TypeId::Null) return true;
  if (type_id() == TypeId::Dictionary) {
    const auto& d = static_cast<const DictionaryArray&>(*this);
    return is_null(i) || d.values()->is_logical_null(d.key(i));
  }
  return is_null(i);
}

// Goes back through make_array, so the slice has the same class and a struct or dictionary
// rebuilds its parts for the new range.
ArrayRef Array::slice(int64_t off, int64_t len) const { return make_array(data_.slice(off, len)); }

// Does not validate, so the data must already be consistent; try_make_array is the entry for data
// that may not be.
ArrayRef make_array(ArrayData data) {
  switch (data.type->id()) {
    case TypeId::Null: return std::make_shared<const NullArray>(std::move(data));
    case TypeId::Boolean: return std::make_shared<const BooleanArray>(std::move(data));
    case TypeId::Binary: return std::make_shared<const BinaryArray>(std::move(data));
    case TypeId::LargeBinary: return std::make_shared<const LargeBinaryArray>(std::move(data));
    case TypeId::Utf8: return std::make_shared<const StringArray>(std::move(data));
    case TypeId::LargeUtf8: return std::make_shared<const LargeStringArray>(std::move(data));
    case TypeId::FixedSizeBinary: return std::make_shared<const FixedSizeBinaryArray>(std::move(data));
    case TypeId::List: return std::make_shared<const ListArray>(std::move(data));
    case TypeId::LargeList: return std::make_shared<const LargeListArray>(std::move(data));
    case TypeId::FixedSizeList: return std::make_shared<const FixedSizeListArray>(std::move(data));
    case TypeId::Struct: return std::make_shared<const StructArray>(std::move(data));
    case TypeId::Dictionary: return std::make_shared<const DictionaryArray>(std::move(data));
    default: break;
  }
  // Refers to the type itself and not to the pointer inside data, because the lambda moves data
  // away while the dispatch on t is still running.
  const DataType& t = *data.type;
  return dispatch_primitive(t, [&](auto tag) -> ArrayRef {
    using M = typename decltype(tag)::type;
    if constexpr (std::is_void_v<M>) {
      // Types without arrays of their own (views, unions, maps, run-end) stay generic.
      return std::make_shared<const Array>(std::move(data));
    } else {
      return std::make_shared<const PrimitiveArray<M>>(std::move(data));
    }
  });
}

Result<ArrayRef> try_make_array(ArrayData data) {
  // Must come before the move, which leaves nothing to check.
  VIMRA_TRY(data.validate_full());
  return make_array(std::move(data));
}

ArrayRef new_null_array(const DataTypeRef& type, int64_t n) { return make_array(new_null_data(type, n)); }
// Null data of length 0 serves as the empty array, so no separate builder is needed for each type.
ArrayRef new_empty_array(const DataTypeRef& type) { return make_array(new_null_data(type, 0)); }

// ---- Boolean and Null

std::shared_ptr<const BooleanArray> BooleanArray::from_bits(BooleanBuffer values, std::optional<NullBuffer> nulls) {
  // Takes over the bit buffer with its offset instead of shifting bits: a view that starts at bit
  // 3 becomes an array with offset 3. The null buffer has one entry per row and is not shifted by
  // that offset. Its length is not checked here but in try_new.
  ArrayData d;
  d.type = boolean();
  d.length = values.len();
  d.offset = values.offset();
  d.buffers.push_back(values.inner());
  d.nulls = std::move(nulls);
  return std::make_shared<const BooleanArray>(std::move(d));
}

Result<std::shared_ptr<const BooleanArray>> BooleanArray::try_new(BooleanBuffer values, std::optional<NullBuffer> nulls) {
  if (nulls && nulls->len() != values.len()) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "Incorrect length of null buffer for BooleanArray, expected {} got {}", values.len(), nulls->len())));
  }
  return from_bits(std::move(values), std::move(nulls));
}

std::shared_ptr<const BooleanArray> BooleanArray::from_vector(const std::vector<bool>& v) {
  BooleanBufferBuilder b(static_cast<int64_t>(v.size()));
  for (bool x : v) b.append(x);
  return from_bits(b.finish());
}

std::shared_ptr<const BooleanArray> BooleanArray::from_optional(const std::vector<std::optional<bool>>& v) {
  BooleanBufferBuilder b(static_cast<int64_t>(v.size()));
  NullBufferBuilder nb;
  for (const auto& x : v) {
    // A null row still gets a bit, so bit i keeps belonging to row i.
    b.append(x.value_or(false));
    nb.append(x.has_value());
  }
  return from_bits(b.finish(), nb.finish());
}

// Bits under null rows can hold anything, so they are masked out before counting. With values 1,
// 1, 0 and validity 1, 0, 1 the result is 1.
int64_t BooleanArray::true_count() const {
  if (!nulls()) return values().count_set_bits();
  return (values() & nulls()->inner()).count_set_bits();
}

// Whatever is neither null nor true is false: 3 - 1 - 1 = 1 for the same example.
int64_t BooleanArray::false_count() const { return length() - null_count() - true_count(); }

std::shared_ptr<const NullArray> NullArray::make(int64_t n) {
  // Sets neither buffers nor a null mask; the type alone makes the rows null.
  ArrayData d;
  d.type = null();
  d.length = n;
  return std::make_shared<const NullArray>(std::move(d));
}

// ---- FixedSizeBinary

Result<std::shared_ptr<const FixedSizeBinaryArray>> FixedSizeBinaryArray::try_new(int32_t width, Buffer values,
                                                                                  std::optional<NullBuffer> nulls) {
  if (width < 0) return std::unexpected(Error::invalid_argument(fmt::format("Size cannot be negative, got {}", width)));
  ArrayData d;
  d.type = fixed_size_binary(width);
  // With a width of 0 the bytes say nothing about the number of rows, so it comes from the null
  // buffer, or is 0 without one. This case is split off first because the division below needs a
  // width above 0.
  if (width == 0) {
    d.length = nulls ? nulls->len() : 0;
  } else {
    // Refuses a partial last row: 10 bytes at width 4 leave 2 over, while 12 bytes give 3 rows.
    if (values.size() % width != 0) {
      return std::unexpected(Error::invalid_argument(fmt::format(
          "Buffer cannot be created into FixedSizeBinaryArray: value size {} does not divide buffer length {}", width,
          values.size())));
    }
    d.length = values.size() / width;
  }
  if (nulls && nulls->len() != d.length) {
    return std::unexpected(Error::invalid_argument(fmt::format(
        "Incorrect length of null buffer for FixedSizeBinaryArray, expected {} got {}", d.length, nulls->len())));
  }
  d.buffers.push_back(std::move(values));
  d.nulls = std::move(nulls);
  return std::make_shared<const FixedSizeBinaryArray>(std::move(d));
}

Result<std::shared_ptr<const FixedSizeBinaryArray>> FixedSizeBinaryArray::from_optional(
    int32_t width, const std::vector<std::optional<std::string_view>>& v) {
  MutableBuffer bytes(static_cast<int64_t>(v.size()) * width);
  NullBufferBuilder nb;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i]) {
      // Checked per value, because one value of another size would shift the rows after it.
      if (static_cast<int64_t>(v[i]->size()) != width) {
        return std::unexpected(Error::invalid_argument(
            fmt::format("Nested array size mismatch: one is {}, and the other is {}", v[i]->size(), width)));
      }
      bytes.extend(v[i]->data(), width);
    } else {
      // A null row still takes up its full width, so row i stays at i * width.
      bytes.extend_zeros(width);
    }
    nb.append(v[i].has_value());
  }
  ArrayData d;
  d.type = fixed_size_binary(width);
  d.length = static_cast<int64_t>(v.size());
  d.buffers.push_back(std::move(bytes).finish());
  d.nulls = nb.finish();
  return std::make_shared<const FixedSizeBinaryArray>(std::move(d));
}

// ---- FixedSizeList

Result<std::shared_ptr<const FixedSizeListArray>> FixedSizeListArray::try_new(FieldRef item, int32_t size,
                                                                              ArrayRef values,
                                                                              std::optional<NullBuffer> nulls,
                                                                              std::optional<int64_t> len) {
  auto bad = [](std::string m) { return std::unexpected(Error::invalid_argument(std::move(m))); };
  if (size < 0) return bad(fmt::format("Size cannot be negative, got {}", size));
  int64_t n;
  // With an explicit length the values may run on past the last list: length 2 and size 3 need 6
  // values, and 7 are accepted. Without it the length is worked out from the values, which must
  // then divide evenly.
  if (len) {
    n = *len;
    if (values->length() < n * size) {
      return bad(fmt::format("Incorrect length of values buffer for FixedSizeListArray, expected {} got {}", n * size,
                             values->length()));
    }
  } else if (size == 0) {
    // Lists of size 0 have no values to count, so the null buffer gives the length, as for binary
    // values of width 0.
    n = nulls ? nulls->len() : 0;
  } else {
    if (values->length() % size != 0) {
      return bad(fmt::format("Incorrect length of values buffer for FixedSizeListArray, expected a multiple of {} got {}",
                             size, values->length()));
    }
    n = values->length() / size;
  }
  if (nulls && nulls->len() != n) {
    return bad(fmt::format("Incorrect length of null buffer for FixedSizeListArray, expected {} got {}", n, nulls->len()));
  }
  if (!values->data_type()->equals(*item->data_type())) {
    return bad(fmt::format("FixedSizeListArray expected data type {} got {} for {}", item->data_type()->to_string(),
                           values->data_type()->to_string(), utf8::debug_quoted(item->name())));
  }
  // A null item in a non-nullable field is accepted only inside a list that is null itself. The
  // null count spares the walk over the items when there are none to find.
  if (!item->is_nullable() && values->null_count() > 0) {
    // Stops at n * size, because values after that belong to no list. Item j lies in list j /
    // size, so with size 3 item 4 is in list 1. With size 0 the loop does not run, which also
    // avoids the division by zero.
    for (int64_t j = 0; j < n * size; ++j) {
      if (values->is_null(j) && !(nulls && nulls->is_null(j / size))) {
        return bad(fmt::format("Found unmasked nulls for non-nullable FixedSizeListArray field {}", utf8::debug_quoted(item->name())));
      }
    }
  }
  ArrayData d;
  d.type = fixed_size_list(std::move(item), size);
  d.length = n;
  d.nulls = std::move(nulls);
  d.children.push_back(values->data());
  return std::make_shared<const FixedSizeListArray>(std::move(d));
}

// ---- Struct

StructArray::StructArray(ArrayData d) : Array(std::move(d)) {
  columns_.reserve(data().children.size());
  for (const auto& c : data().children) {
    // Children are stored without the parent's offset, so a column has to be cut to the parent's
    // rows: offset 2 and length 3 give child rows 2 to 4. The cut can be left out when the child
    // already matches. Both conditions are needed, as a child may be longer than a parent with
    // offset 0.
    if (offset() == 0 && c.length == length()) {
      columns_.push_back(make_array(c));
    } else {
      columns_.push_back(make_array(c.slice(offset(), length())));
    }
  }
}

Result<std::shared_ptr<const StructArray>> StructArray::try_new(Fields fields, std::vector<ArrayRef> columns,
                                                                std::optional<NullBuffer> nulls) {
  // The first column sets the length that the others are checked against, then the null buffer,
  // then 0. It is read before the columns are moved into the call below.
  int64_t len = !columns.empty() ? columns[0]->length() : (nulls ? nulls->len() : 0);
  return try_new_with_length(std::move(fields), std::move(columns), std::move(nulls), len);
}

// The explicit length lets a struct without columns still have rows.
Result<std::shared_ptr<const StructArray>> StructArray::try_new_with_length(Fields fields,
                                                                            std::vector<ArrayRef> columns,
                                                                            std::optional<NullBuffer> nulls,
                                                                            int64_t len) {
  auto bad = [](std::string m) { return std::unexpected(Error::invalid_argument(std::move(m))); };
  if (fields.size() != columns.size()) {
    return bad(fmt::format("Incorrect number of arrays for StructArray fields, expected {} got {}", fields.size(),
                           columns.size()));
  }
  if (nulls && nulls->len() != len) {
    return bad(fmt::format("Incorrect number of nulls for StructArray, expected {} got {}", len, nulls->len()));
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    const auto& c = columns[i];
    if (!f->data_type()->equals(*c->data_type())) {
      return bad(fmt::format("Incorrect datatype for StructArray field {}, expected {} got {}", utf8::debug_quoted(f->name()),
                             f->data_type()->to_string(), c->data_type()->to_string()));
    }
    if (c->length() != len) {
      return bad(fmt::format("Incorrect array length for StructArray field {}, expected {} got {}", utf8::debug_quoted(f->name()),
                             len, c->length()));
    }
    if (!f->is_nullable()) {
      // Uses logical nulls, so a dictionary column whose key points at a null value counts as null
      // here too.
      auto cn = c->logical_nulls();
      // The mask below keeps rows where the struct is valid and the child is not. Struct validity
      // 1, 1, 0 with child validity 1, 0, 0 leaves row 1, which is an error; child validity 1, 1,
      // 0 leaves nothing.
      if (cn) {
        // A null child row is fine only under a null struct row.
        bool unmasked = nulls ? nulls->inner().and_not(cn->inner()).count_set_bits() > 0 : true;
        if (unmasked) {
          return bad(fmt::format("Found unmasked nulls for non-nullable StructArray field {}", utf8::debug_quoted(f->name())));
        }
      }
    }
  }
  ArrayData d;
  d.type = struct_(std::move(fields));
  d.length = len;
  d.nulls = std::move(nulls);
  for (const auto& c : columns) d.children.push_back(c->data());
  return std::make_shared<const StructArray>(std::move(d));
}

// Returns nullptr for an unknown name, so callers must test the result. When names repeat, the
// first field wins.
ArrayRef StructArray::column_by_name(std::string_view name) const {
  const auto& fs = fields();
  for (size_t i = 0; i < fs.size(); ++i)
    if (fs[i]->name() == name) return columns_[i];
  return nullptr;
}

std::vector<std::string> StructArray::column_names() const {
  std::vector<std::string> out;
  for (const auto& f : fields()) out.push_back(f->name());
  return out;
}

// ---- Dictionary

DictionaryArray::DictionaryArray(ArrayData d) : Array(std::move(d)) {
  // The keys become an array of their own over the same buffer, offset and nulls, so key row i is
  // row i of this array.
  ArrayData k;
  k.type = data_type()->dictionary_key();
  k.length = length();
  k.offset = offset();
  k.buffers = {data().buffers.at(0)};
  k.nulls = data().nulls;
  keys_ = make_array(std::move(k));
  // The values are not cut to the offset or length, because a key may point anywhere in the
  // dictionary.
  values_ = make_array(data().children.at(0));
}

Result<std::shared_ptr<const DictionaryArray>> DictionaryArray::try_new(const ArrayRef& keys, const ArrayRef& values) {
  if (!keys->data_type()->is_integer()) {
    return std::unexpected(
        Error::invalid_argument("Dictionary key type must be integer, got " + keys->data_type()->to_string()));
  }
  ArrayData d;
  d.type = dictionary(keys->data_type(), values->data_type());
  d.length = keys->length();
  // The key buffer is taken over whole, so the offset of a sliced key array has to come along, or
  // the rows would start at the wrong key.
  d.offset = keys->offset();
  d.buffers = {keys->data().buffers.at(0)};
  d.nulls = keys->nulls();
  d.children = {values->data()};
  // Runs on the assembled data, ahead of the constructor that builds keys and values from it.
  VIMRA_TRY(d.validate_full());
  return std::make_shared<const DictionaryArray>(std::move(d));
}

// Reads the raw key without looking at nulls, so callers check is_null first when the row may be
// null.
int64_t DictionaryArray::key(int64_t i) const {
  const uint8_t* p = data().buffers[0].data();
  // The buffer starts before the slice: with offset 2, row 1 is read from slot 3.
  int64_t j = offset() + i;
  switch (key_type()->id()) {
    case TypeId::Int8: return reinterpret_cast<const int8_t*>(p)[j];
    case TypeId::Int16: return reinterpret_cast<const int16_t*>(p)[j];
    case TypeId::Int32: return reinterpret_cast<const int32_t*>(p)[j];
    case TypeId::Int64: return reinterpret_cast<const int64_t*>(p)[j];
    case TypeId::UInt8: return reinterpret_cast<const uint8_t*>(p)[j];
    case TypeId::UInt16: return reinterpret_cast<const uint16_t*>(p)[j];
    case TypeId::UInt32: return reinterpret_cast<const uint32_t*>(p)[j];
    // Takes the remaining integer type, unsigned 64 bit. Keys above the signed maximum come out
    // negative.
    default: return static_cast<int64_t>(reinterpret_cast<const uint64_t*>(p)[j]);
  }
}

std::optional<NullBuffer> DictionaryArray::logical_nulls() const {
  auto vn = values_->logical_nulls();
  // When no value is null, the nulls of the keys already tell everything and the walk over the
  // rows is saved.
  if (!vn) return nulls();
  BooleanBufferBuilder b(length());
  // A row is valid when its key is valid and the value it points at is valid. With values {"a",
  // null} and keys 1, 0, null the result is 0, 1, 0. The order of the test keeps the key under a
  // null row from being used as an index.
  for (int64_t i = 0; i < length(); ++i) b.append(!is_null(i) && vn->is_valid(key(i)));
  return NullBuffer::from_bits(b.finish());
}

}  // namespace arrow

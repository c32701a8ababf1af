/*
 * Checks, slices, measures and builds the untyped description that typed arrays are made from.
 * Validation picks the expected layout by type id and goes from counts to buffer sizes to
 * contents, because each step reads memory that the one before it proved to be there; nested types
 * recurse into their children. A failed check comes back as the first error found, while a slice
 * out of range ends the process. The builder for null data follows the same layouts that
 * validation expects, so a change to one needs the same change in the other.
 */
#include "platform/arrow/array_data.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "platform/arrow/field.h"
#include "platform/utf8/utf8.h"

namespace arrow {

namespace {

std::unexpected<Error> invalid(std::string m) { return std::unexpected(Error::invalid_argument(std::move(m))); }

// Has to pass before anything indexes `buffers`, since the later helpers read buffers[0] and
// buffers[1] directly. The message prints `d.type`, so the type must be set by then; validate_full
// tests that first.
Result<void> check_buffer_count(const ArrayData& d, size_t n) {
  if (d.buffers.size() != n) {
    return invalid(fmt::format("Expected {} buffers in array of type {}, got {}", n, d.type->to_string(),
                               d.buffers.size()));
  }
  return {};
}

Result<void> check_child_count(const ArrayData& d, size_t n) {
  if (d.children.size() != n) {
    return invalid(fmt::format("Expected {} child arrays in array of type {}, got {}", n, d.type->to_string(),
                               d.children.size()));
  }
  return {};
}

// `need` counts from the start of the buffer, so callers include the rows before `offset` in it.
// Larger buffers pass, which lets a slice keep its parent's buffers.
Result<void> check_bytes(const ArrayData& d, size_t idx, int64_t need) {
  if (d.buffers[idx].size() < need) {
    return invalid(fmt::format("Need at least {} bytes in buffers[{}] in array of type {}, but got {}", need, idx,
                               d.type->to_string(), d.buffers[idx].size()));
  }
  return {};
}

// Checks offsets[offset .. offset+length] (length + 1 entries): non-negative, monotonic
// and at most `limit`. An empty array may have an empty offsets buffer.
template <typename O>
Result<void> check_offsets(const ArrayData& d, int64_t limit) {
  // Returns before off[0] is read, as an empty offsets buffer has not even that one entry.
  if (d.length == 0 && d.buffers[0].size() == 0) return {};
  if (auto r = check_bytes(d, 0, (d.offset + d.length + 1) * static_cast<int64_t>(sizeof(O))); !r) return r;
  // From here entry i is the start of row i and entry i + 1 its end. With offsets 0, 2, 2, 5 the
  // rows span [0, 2), [2, 2) and [2, 5), the middle one being empty.
  const O* off = d.buffers[0].typed_data<O>() + d.offset;
  if (off[0] < 0) return invalid(fmt::format("Offset invariant failure: negative offset {} at slot 0", off[0]));
  for (int64_t i = 0; i < d.length; ++i) {
    if (off[i + 1] < off[i]) {
      return invalid(fmt::format("Offset invariant failure: non-monotonic offset at slot {}: {} > {}", i + 1, off[i],
                                 off[i + 1]));
    }
  }
  // The first entry is not negative and none decreases, so testing the last one alone bounds them
  // all.
  if (static_cast<int64_t>(off[d.length]) > limit) {
    return invalid(fmt::format("Offset invariant failure: offset at position {} out of bounds: {} > {}", d.length,
                               off[d.length], limit));
  }
  return {};
}

// Runs only after check_offsets has passed, as it trusts each offset when it forms a string. Rows
// are checked one by one, not as one run of bytes: the two bytes C3 A9 are valid together, but
// offsets 0, 1, 2 split them into two strings and row 0 is refused. Null rows are checked too.
template <typename O>
Result<void> check_utf8(const ArrayData& d) {
  // An empty array may have no offsets to read.
  if (d.length == 0) return {};
  const O* off = d.buffers[0].typed_data<O>() + d.offset;
  const uint8_t* bytes = d.buffers[1].data();
  for (int64_t i = 0; i < d.length; ++i) {
    auto s = std::string_view(reinterpret_cast<const char*>(bytes + off[i]), static_cast<size_t>(off[i + 1] - off[i]));
    if (auto bad = utf8::error_position(s); bad >= 0) {
      return invalid(fmt::format("Invalid UTF8 sequence at string index {}: invalid byte at {}", i, bad));
    }
  }
  return {};
}

// Needs the key buffer's size checked beforehand. Keys in null rows are skipped, so they may hold
// any value, even when the dictionary is empty.
template <typename K>
Result<void> check_keys(const ArrayData& d, int64_t dict_len) {
  const K* keys = d.buffers[0].typed_data<K>() + d.offset;
  for (int64_t i = 0; i < d.length; ++i) {
    if (d.is_null(i)) continue;
    auto k = static_cast<int64_t>(keys[i]);
    bool huge = false;
    // A uint64_t key above INT64_MAX does not fit in `k`, so it is tested in its own type.
    if constexpr (std::is_same_v<K, uint64_t>) huge = keys[i] > static_cast<uint64_t>(INT64_MAX);
    if (huge || k < 0 || k >= dict_len) {
      return invalid(fmt::format("Value at position {} out of bounds: {} (should be in [0, {}])", i,
                                 static_cast<int64_t>(keys[i]), dict_len - 1));
    }
  }
  return {};
}

// A child without a type counts as a mismatch. The type is tested before `equals` and before the
// message asks for its name, since both would dereference null.
Result<void> check_child_type(const ArrayData& d, const ArrayData& child, const DataTypeRef& want) {
  if (!child.type || !child.type->equals(*want)) {
    return invalid(fmt::format("Child type mismatch in array of type {}: expected {}, found {}", d.type->to_string(),
                               want->to_string(), child.type ? child.type->to_string() : "none"));
  }
  return {};
}

}  // namespace

ArrayData ArrayData::slice(int64_t off, int64_t len) const {
  if (off < 0 || len < 0 || off + len > length) {
    std::fprintf(stderr, "arrow: slice [%lld, +%lld) out of bounds of array of length %lld\n",
                 static_cast<long long>(off), static_cast<long long>(len), static_cast<long long>(length));
    std::abort();
  }
  // Buffers and children stay whole and only the offset moves, so slices of slices add up. Taking
  // slice(2, 4) of an array with offset 3 gives offset 5 and length 4.
  ArrayData out = *this;
  out.offset = offset + off;
  out.length = len;
  // The bitmap starts at this array's own row 0, so it is cut by `off` alone. In the example above
  // the new bitmap is bits 2 to 5 of the old one; using the summed offset would shift validity
  // against the values.
  if (nulls) out.nulls = NullBuffer::from_bits(nulls->inner().slice(off, len));
  return out;
}

Result<void> ArrayData::validate_full() const {
  if (!type) return invalid("array data has no type");
  if (length < 0 || offset < 0) return invalid(fmt::format("negative length {} or offset {}", length, offset));
  // Compared with `length`, not with `offset + length`, because the bitmap does not take part in
  // the offset.
  if (nulls && nulls->len() != length) {
    return invalid(fmt::format("validity bitmap of length {} for an array of length {}", nulls->len(), length));
  }
  // Row i lives at slot offset + i, so buffers and children must reach this far even though only
  // the last `length` slots are visible.
  const int64_t end = offset + length;
  switch (type->id()) {
    case TypeId::Null:
      if (auto r = check_buffer_count(*this, 0); !r) return r;
      if (nulls) return invalid("arrays of type Null have no validity bitmap");
      return check_child_count(*this, 0);
    case TypeId::Boolean:
      if (auto r = check_buffer_count(*this, 1); !r) return r;
      if (auto r = check_child_count(*this, 0); !r) return r;
      // Values are bits here: offset 3 with length 6 needs 9 bits, hence 2 bytes.
      return check_bytes(*this, 0, bit_util::ceil8(end));
    case TypeId::Binary:
    case TypeId::Utf8:
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      if (auto r = check_buffer_count(*this, 2); !r) return r;
      if (auto r = check_child_count(*this, 0); !r) return r;
      bool large = type->id() == TypeId::LargeBinary || type->id() == TypeId::LargeUtf8;
      auto r = large ? check_offsets<int64_t>(*this, buffers[1].size()) : check_offsets<int32_t>(*this, buffers[1].size());
      if (!r) return r;
      // Text gets one check more than binary, and only once its offsets are known to be in bounds.
      if (type->is_utf8()) return large ? check_utf8<int64_t>(*this) : check_utf8<int32_t>(*this);
      return {};
    }
    case TypeId::List:
    case TypeId::LargeList: {
      if (auto r = check_buffer_count(*this, 1); !r) return r;
      if (auto r = check_child_count(*this, 1); !r) return r;
      if (auto r = check_child_type(*this, children[0], type->field()->data_type()); !r) return r;
      // List offsets count rows of the child, so the limit is the child's length and not a number
      // of bytes.
      auto r = type->id() == TypeId::LargeList ? check_offsets<int64_t>(*this, children[0].length)
                                               : check_offsets<int32_t>(*this, children[0].length);
      if (!r) return r;
      return children[0].validate_full();
    }
    case TypeId::FixedSizeList: {
      if (auto r = check_buffer_count(*this, 0); !r) return r;
      if (auto r = check_child_count(*this, 1); !r) return r;
      if (auto r = check_child_type(*this, children[0], type->field()->data_type()); !r) return r;
      if (type->fixed_size() < 0) return invalid(fmt::format("negative list size {}", type->fixed_size()));
      // Row i takes the child's values from (offset + i) * size on. Offset 2, length 3 and size 4
      // need 20 child values, although the array shows only 12 of them. The size was tested first,
      // as a negative one would make this bound meaningless.
      if (children[0].length < end * type->fixed_size()) {
        return invalid(fmt::format("Values length {} is less than the length ({}) multiplied by the value size ({}) for {}",
                                   children[0].length, end, type->fixed_size(), type->to_string()));
      }
      return children[0].validate_full();
    }
    case TypeId::Struct: {
      if (auto r = check_buffer_count(*this, 0); !r) return r;
      if (auto r = check_child_count(*this, type->fields().size()); !r) return r;
      for (size_t i = 0; i < children.size(); ++i) {
        if (auto r = check_child_type(*this, children[i], type->fields()[i]->data_type()); !r) return r;
        // A longer child is accepted; the rows past `end` are simply not part of the struct.
        if (children[i].length < end) {
          return invalid(fmt::format("The length of child {} ({}) is less than the struct's length plus offset ({})",
                                     type->fields()[i]->name(), children[i].length, end));
        }
        if (auto r = children[i].validate_full(); !r) return r;
      }
      return {};
    }
    case TypeId::Dictionary: {
      if (auto r = check_buffer_count(*this, 1); !r) return r;
      if (auto r = check_child_count(*this, 1); !r) return r;
      const auto& key = type->dictionary_key();
      // Must come before the size check, which dereferences the optional byte width of the key
      // type.
      if (!key->is_integer()) return invalid("Dictionary key type must be integer, got " + key->to_string());
      if (auto r = check_bytes(*this, 0, end * *key->byte_width()); !r) return r;
      if (auto r = check_child_type(*this, children[0], type->dictionary_value()); !r) return r;
      // The values are validated before their length is used as the bound for the keys.
      if (auto r = children[0].validate_full(); !r) return r;
      int64_t n = children[0].length;
      switch (key->id()) {
        case TypeId::Int8: return check_keys<int8_t>(*this, n);
        case TypeId::Int16: return check_keys<int16_t>(*this, n);
        case TypeId::Int32: return check_keys<int32_t>(*this, n);
        case TypeId::Int64: return check_keys<int64_t>(*this, n);
        case TypeId::UInt8: return check_keys<uint8_t>(*this, n);
        case TypeId::UInt16: return check_keys<uint16_t>(*this, n);
        case TypeId::UInt32: return check_keys<uint32_t>(*this, n);
        // With integer keys ensured above, this is the UInt64 case.
        default: return check_keys<uint64_t>(*this, n);
      }
    }
    default: break;
  }
  // The remaining types with a fixed width share one layout, a single values buffer. A type that
  // has no width and no case above is reported as not implemented instead of being accepted
  // unchecked.
  if (auto w = type->byte_width(); w && type->id() != TypeId::FixedSizeList) {
    if (type->id() == TypeId::FixedSizeBinary && *w < 0) return invalid("negative fixed size binary width");
    if (auto r = check_buffer_count(*this, 1); !r) return r;
    if (auto r = check_child_count(*this, 0); !r) return r;
    return check_bytes(*this, 0, end * *w);
  }
  return std::unexpected(Error::not_yet_implemented("arrays of type " + type->to_string()));
}

// Counts capacity rather than visible rows, so a small slice of a large array still reports the
// large buffers it keeps alive.
int64_t ArrayData::memory_size() const {
  int64_t n = 0;
  for (const auto& b : buffers) n += b.capacity();
  if (nulls) n += nulls->buffer().capacity();
  for (const auto& c : children) n += c.memory_size();
  return n;
}

ArrayData new_null_data(const DataTypeRef& type, int64_t n) {
  ArrayData d;
  d.type = type;
  d.length = n;
  // Null arrays carry no bitmap, as validate_full refuses one, and empty arrays need none.
  if (type->id() != TypeId::Null && n > 0) d.nulls = NullBuffer::new_null(n);
  switch (type->id()) {
    case TypeId::Null: break;
    case TypeId::Boolean: d.buffers.push_back(Buffer::zeroed(bit_util::ceil8(n))); break;
    case TypeId::Binary:
    case TypeId::Utf8:
      // All n + 1 offsets are zero, so each row is the empty range [0, 0) and the bytes buffer can
      // stay empty. For n = 3 that is 16 bytes of int32_t offsets.
      d.buffers.push_back(Buffer::zeroed((n + 1) * 4));
      d.buffers.push_back(Buffer::zeroed(0));
      break;
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      d.buffers.push_back(Buffer::zeroed((n + 1) * 8));
      d.buffers.push_back(Buffer::zeroed(0));
      break;
    case TypeId::List:
      d.buffers.push_back(Buffer::zeroed((n + 1) * 4));
      // No row refers to a child value, so an empty child of the right type is enough.
      d.children.push_back(new_null_data(type->field()->data_type(), 0));
      break;
    case TypeId::LargeList:
      d.buffers.push_back(Buffer::zeroed((n + 1) * 8));
      d.children.push_back(new_null_data(type->field()->data_type(), 0));
      break;
    case TypeId::FixedSizeList:
      // This layout has no offsets, so even null rows occupy their slots: 3 rows of size 4 need 12
      // child values.
      d.children.push_back(new_null_data(type->field()->data_type(), n * type->fixed_size()));
      break;
    case TypeId::Struct:
      for (const auto& f : type->fields()) d.children.push_back(new_null_data(f->data_type(), n));
      break;
    case TypeId::Dictionary:
      // The keys are zero while the dictionary is empty. This passes validation only because each
      // row is null and check_keys skips null rows.
      d.buffers.push_back(Buffer::zeroed(n * *type->dictionary_key()->byte_width()));
      d.children.push_back(new_null_data(type->dictionary_value(), 0));
      break;
    default:
      if (auto w = type->byte_width()) d.buffers.push_back(Buffer::zeroed(n * *w));
      break;
  }
  return d;
}

}  // namespace arrow

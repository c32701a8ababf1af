/*
 * Joins separately decoded arrays into one array holding their rows in order. join_decoded picks a
 * route by type: the variable-width and fixed-width routes reduce each array to the byte range its
 * rows use, then either expose those ranges in place as one view, when they lie back to back in
 * one allocation, or copy them into a pooled block. Input these routes do not handle, such as
 * arrays with nulls, goes to concat_all, which retries dictionary arrays with smaller dictionaries
 * when their keys overflow.
 */
#include "vimra-encoding/joined_arrays.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-io/reader.h"

namespace vimra::encoding {

// The callback must write all size bytes, as nothing here clears the block first. For size zero it
// is not called and no block is acquired.
arrow::Buffer pooled_buffer(uint64_t size, const std::function<void(uint8_t*)>& fill) {
  if (size == 0) return arrow::Buffer::zeroed(0);
  auto block = io::read_buffer_pool().acquire(static_cast<size_t>(size));
  fill(block.data());
  return arrow_buffer_of(std::move(block).freeze(static_cast<size_t>(size)));
}

// Succeeds only when each piece starts exactly where the one before it ended. Pieces of 100 and 50
// bytes at offsets 0 and 100 of one block give a 150-byte view; a gap or a change of order gives
// nothing, and the caller copies instead.
std::optional<arrow::Buffer> adjoining_view(std::span<const BufferPiece> pieces) {
  if (pieces.empty()) return std::nullopt;
  const arrow::Buffer& first = *pieces[0].source;
  const uint8_t* block = first.allocation_ptr();
  if (block == nullptr) return std::nullopt;
  const uint8_t* next = pieces[0].bytes.data();
  uint64_t total = 0;
  for (const auto& p : pieces) {
    // Touching addresses are not enough: two separate allocations can be neighbours, and the view
    // keeps only the first buffer's allocation alive.
    if (p.source->allocation_ptr() != block || p.source->capacity() != first.capacity()) return std::nullopt;
    if (p.bytes.data() != next) return std::nullopt;
    next += p.bytes.size();
    total += p.bytes.size();
  }
  // Every piece lies inside its buffer, and so inside the one block the first buffer pins.
  return arrow::Buffer::from_foreign_block(pieces[0].bytes.data(), static_cast<int64_t>(total), first.allocation(),
                                           block, first.capacity());
}

namespace {

// A dictionary array over only the values its rows use, in order of first use.
Result<arrow::ArrayRef> used_values_only(const arrow::DictionaryArray& d) {
  const int64_t w = d.key_type()->byte_width().value_or(0);
  if (w <= 0 || w > 8) return std::unexpected(VimraError::internal("dictionary keys are not integers"));
  std::vector<int64_t> picks;
  // Maps an old key to its new one, with -1 for a value not used yet, while picks lists the old
  // keys in their new order. Row keys 7, 2, 7 become 0, 1, 0 with picks 7, 2.
  std::vector<int64_t> remap(static_cast<size_t>(d.values()->length()), -1);
  // Starts zeroed, so null rows, which skip the copy in the loop, hold key 0.
  std::vector<uint8_t> keys(static_cast<size_t>(d.length() * w));
  arrow::BooleanBufferBuilder valid(d.length());
  int64_t nulls = 0;
  for (int64_t i = 0; i < d.length(); ++i) {
    if (d.is_null(i)) {
      valid.append(false);
      ++nulls;
      continue;
    }
    const int64_t k = d.key(i);
    if (k < 0 || k >= d.values()->length()) return std::unexpected(VimraError::internal("a dictionary key is out of range"));
    auto& to = remap[static_cast<size_t>(k)];
    if (to < 0) {
      // New keys count up from 0 and never outnumber the distinct old keys, so each still fits the
      // key width.
      to = static_cast<int64_t>(picks.size());
      picks.push_back(k);
    }
    std::memcpy(keys.data() + i * w, &to, static_cast<size_t>(w));  // little-endian: the low bytes
    valid.append(true);
  }
  auto values = VIMRA_TRY(arrow::compute::take(*d.values(), *arrow::Int64Array::from_vector(std::move(picks))));
  arrow::ArrayData kd;
  kd.type = d.key_type();
  kd.length = d.length();
  kd.buffers.push_back(arrow::Buffer::from_vector(std::move(keys)));
  if (nulls > 0) kd.nulls = arrow::NullBuffer(valid.finish(), nulls);
  auto out = VIMRA_TRY(arrow::DictionaryArray::try_new(arrow::make_array(std::move(kd)), values));
  return arrow::ArrayRef(std::move(out));
}

// A success, or an error other than key overflow, is passed on unchanged. Two dictionaries of 100
// values can overflow 8-bit signed keys, yet if the rows use only 30 of each, the second attempt
// needs at most 60 keys. That attempt can overflow too, and its error is then returned.
Result<arrow::ArrayRef> concat_all(const std::vector<arrow::ArrayRef>& arrays) {
  auto joined = arrow::compute::concat(arrays);
  if (joined || joined.error().kind() != arrow::ErrorKind::DictionaryKeyOverflow) return VIMRA_TRY(std::move(joined));
  // The pieces come from pages with dictionaries of their own, which together outgrow the key
  // type; the rows of one batch may still use few enough of their values.
  std::vector<arrow::ArrayRef> compact;
  compact.reserve(arrays.size());
  for (const auto& a : arrays) {
    const auto* d = dynamic_cast<const arrow::DictionaryArray*>(a.get());
    // Only top-level dictionaries are rebuilt; for other arrays the first overflow error stands.
    if (d == nullptr) return VIMRA_TRY(std::move(joined));
    compact.push_back(VIMRA_TRY(used_values_only(*d)));
  }
  return VIMRA_TRY(arrow::compute::concat(compact));
}

bool no_nulls(const arrow::ArrayData& d) { return !d.nulls || d.nulls->null_count() == 0; }

// Plain fixed-width values below any number of fixed-size lists: the leaf's byte width and
// the levels' sizes, or nothing.
struct FixedLayout {
  int64_t leaf_width = 0;
  std::vector<arrow::DataTypeRef> levels;  // outermost first, then the leaf type
};

std::optional<FixedLayout> fixed_layout(const arrow::DataTypeRef& type) {
  FixedLayout out;
  arrow::DataTypeRef t = type;
  while (t->id() == arrow::TypeId::FixedSizeList) {
    out.levels.push_back(t);
    if (!t->field()) return std::nullopt;
    t = t->field()->data_type();
  }
  // Arrow packs booleans as bits, so their rows need not start on a byte boundary. Dictionary keys
  // have meaning only with their own array's dictionary, so their bytes cannot simply be put end
  // to end.
  if (t->id() == arrow::TypeId::Boolean || t->id() == arrow::TypeId::Dictionary) return std::nullopt;
  auto w = t->byte_width();
  if (!w || *w <= 0) return std::nullopt;
  out.leaf_width = *w;
  out.levels.push_back(t);
  return out;
}

// The leaf bytes one array's rows cover, or nothing when a level holds nulls or lacks its child.
std::optional<BufferPiece> leaf_bytes(const arrow::ArrayData& top, const FixedLayout& layout) {
  const arrow::ArrayData* d = &top;
  // Both numbers count elements of the current level. Each list level multiplies them by its size,
  // and the child's own offset is then added to the start. Offset 2 and length 3 over lists of 4,
  // with a child offset of 1, give start 9 and count 12; with 4-byte leaves that is bytes 36 up to
  // 84.
  int64_t first = top.offset;
  int64_t count = top.length;
  for (size_t level = 0; level + 1 < layout.levels.size(); ++level) {
    if (!no_nulls(*d) || d->children.size() != 1) return std::nullopt;
    const int64_t size = layout.levels[level]->fixed_size();
    first *= size;
    count *= size;
    d = &d->children[0];
    first += d->offset;
  }
  if (!no_nulls(*d) || d->buffers.empty()) return std::nullopt;
  const auto& values = d->buffers[0];
  const int64_t w = layout.leaf_width;
  // Keeps the range inside the values buffer, which adjoining_view relies on when it pins only the
  // first buffer's block.
  if (first < 0 || count < 0 || values.size() / w < first + count) return std::nullopt;
  return BufferPiece{&values, std::span<const uint8_t>(values.data() + first * w, static_cast<size_t>(count * w))};
}

// One array that leaf_bytes turns down sends the whole set to concat_all, so the array built here
// needs no null buffer at any level.
Result<arrow::ArrayRef> join_fixed(const std::vector<arrow::ArrayRef>& arrays, const FixedLayout& layout,
                                   int64_t rows) {
  std::vector<BufferPiece> parts;
  parts.reserve(arrays.size());
  uint64_t bytes = 0;
  for (const auto& a : arrays) {
    auto part = leaf_bytes(a->data(), layout);
    if (!part) return concat_all(arrays);
    parts.push_back(*part);
    bytes += part->bytes.size();
  }
  std::optional<arrow::Buffer> view = adjoining_view(parts);
  arrow::Buffer values = view ? std::move(*view) : pooled_buffer(bytes, [&](uint8_t* out) {
    for (const auto& p : parts) {
      if (!p.bytes.empty()) std::memcpy(out, p.bytes.data(), p.bytes.size());
      out += p.bytes.size();
    }
  });
  const int64_t leaf_len = static_cast<int64_t>(bytes) / layout.leaf_width;
  arrow::ArrayData d;
  d.type = layout.levels.back();
  d.length = leaf_len;
  d.buffers = {std::move(values)};
  int64_t len = leaf_len;
  // Wraps the leaf in its list levels from the innermost outwards, dividing the length each time.
  // With 24 leaf values under outer lists of 2 and inner lists of 4, the lengths are 24, 6 and
  // then 3 rows.
  for (size_t level = layout.levels.size() - 1; level-- > 0;) {
    len /= layout.levels[level]->fixed_size();
    arrow::ArrayData up;
    up.type = layout.levels[level];
    up.length = len;
    up.children = {std::move(d)};
    d = std::move(up);
  }
  // The length was derived from bytes, so it is checked against the row count the arrays report.
  if (d.length != rows) return concat_all(arrays);
  return arrow::make_array(std::move(d));
}

// O is the offset type. The first pass checks every array and sums the value bytes, the second
// rebuilds the offsets, and the third collects the value ranges; the later two rely on the first
// one's checks.
template <typename O>
Result<arrow::ArrayRef> join_variable(const std::vector<arrow::ArrayRef>& arrays, int64_t rows) {
  uint64_t bytes = 0;
  for (const auto& a : arrays) {
    const auto& d = a->data();
    if (!no_nulls(d) || d.buffers.size() < 2) return concat_all(arrays);
    // Arrow allows an empty array to have an empty offsets buffer, so its offsets must not be
    // read.
    if (d.length == 0) continue;
    const O* off = d.buffers[0].template typed_data<O>() + d.offset;
    bytes += static_cast<uint64_t>(off[d.length] - off[0]);
  }
  // The last joined offset equals this total, so it must be representable in O: at most 2147483647
  // for 32-bit offsets.
  if (bytes > static_cast<uint64_t>(std::numeric_limits<O>::max())) return concat_all(arrays);
  arrow::MutableBuffer offsets((rows + 1) * static_cast<int64_t>(sizeof(O)));
  offsets.push<O>(0);
  O base = 0;
  for (const auto& a : arrays) {
    const auto& d = a->data();
    if (d.length == 0) continue;
    const O* off = d.buffers[0].template typed_data<O>() + d.offset;
    // Moves an array's offsets so that they continue from base. With base 10 and offsets 5, 8, 12,
    // the shift is 5, the loop adds 13 and 17, and base becomes 17. The first offset is skipped
    // because it equals the last one already written.
    const O shift = static_cast<O>(base - off[0]);
    for (int64_t i = 1; i <= d.length; ++i) offsets.push<O>(static_cast<O>(off[i] + shift));
    base = static_cast<O>(base + (off[d.length] - off[0]));
  }
  std::vector<BufferPiece> parts;
  parts.reserve(arrays.size());
  for (const auto& a : arrays) {
    const auto& d = a->data();
    if (d.length == 0) continue;
    const O* off = d.buffers[0].template typed_data<O>() + d.offset;
    parts.push_back({&d.buffers[1], std::span<const uint8_t>(d.buffers[1].data() + off[0],
                                                             static_cast<size_t>(off[d.length] - off[0]))});
  }
  // The view and the copy both begin at the first used byte, so offsets counted from 0 fit either.
  // If all arrays are empty there are no parts, and pooled_buffer returns an empty buffer.
  std::optional<arrow::Buffer> view = adjoining_view(parts);
  arrow::Buffer values = view ? std::move(*view) : pooled_buffer(bytes, [&](uint8_t* out) {
    for (const auto& p : parts) {
      if (!p.bytes.empty()) std::memcpy(out, p.bytes.data(), p.bytes.size());
      out += p.bytes.size();
    }
  });
  arrow::ArrayData d;
  d.type = arrays[0]->data_type();
  d.length = rows;
  d.buffers = {std::move(offsets).finish(), std::move(values)};
  return arrow::make_array(std::move(d));
}

}  // namespace

// A single array is returned as it is, without copying its values.
Result<arrow::ArrayRef> join_decoded(const std::vector<arrow::ArrayRef>& arrays) {
  if (arrays.size() == 1) return arrays[0];
  if (arrays.empty()) return concat_all(arrays);
  const auto& type = arrays[0]->data_type();
  int64_t rows = 0;
  for (const auto& a : arrays) {
    // The joins take the result type from the first array, so they may run only when all types are
    // equal.
    if (!a->data_type()->equals(*type)) return concat_all(arrays);
    rows += a->length();
  }
  switch (type->id()) {
    case arrow::TypeId::Utf8:
    case arrow::TypeId::Binary:
      return join_variable<int32_t>(arrays, rows);
    case arrow::TypeId::LargeUtf8:
    case arrow::TypeId::LargeBinary:
      return join_variable<int64_t>(arrays, rows);
    default:
      break;
  }
  if (auto layout = fixed_layout(type)) return join_fixed(arrays, *layout, rows);
  return concat_all(arrays);
}

}  // namespace vimra::encoding

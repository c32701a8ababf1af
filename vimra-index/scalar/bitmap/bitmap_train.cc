/*
 * Collects row ids per distinct value and writes the result as the lookup file. Rows from a stream
 * are added to a BitmapValueMap, which finds the slot of a value through a hash of its bytes and
 * gathers ids there before putting them into the slot's set in bulk. For an update, the ids that
 * came in are first taken out of the old sets, and then the new sets are merged in. Writing
 * empties the map, encodes one set after another and cuts the rows into batches by their encoded
 * size.
 */
#include "vimra-index/scalar/bitmap/bitmap_train.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/arrow/builder.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/scalar/scalar_support.h"

namespace vimra::index {

namespace {

// Ids gathered per key before they go into its set at once.
constexpr size_t kPendingIds = 1 << 16;

// The bytes that tell the (non-null) value at `row` from other values of its type: the
// stored bytes of fixed-width values (floats by their bits), the bytes of texts and
// binaries; a dictionary row by its value. False for a type without such a form.
bool value_bytes(const arrow::Array& a, int64_t row, std::string& out) {
  using arrow::TypeId;
  const arrow::DataType& t = *a.data_type();
  switch (t.id()) {
    case TypeId::Boolean:
      out.assign(1, arrow::as<arrow::BooleanArray>(a).value(row) ? '\1' : '\0');
      return true;
    case TypeId::Utf8: out.assign(arrow::as<arrow::StringArray>(a).value(row)); return true;
    case TypeId::LargeUtf8: out.assign(arrow::as<arrow::LargeStringArray>(a).value(row)); return true;
    case TypeId::Binary: out.assign(arrow::as<arrow::BinaryArray>(a).value(row)); return true;
    case TypeId::LargeBinary: out.assign(arrow::as<arrow::LargeBinaryArray>(a).value(row)); return true;
    case TypeId::FixedSizeBinary: out.assign(arrow::as<arrow::FixedSizeBinaryArray>(a).value(row)); return true;
    case TypeId::Dictionary: {
      // The row's key picks an entry of the dictionary, so two keys that point at equal entries
      // give the same bytes and share one slot.
      const auto& d = arrow::as<arrow::DictionaryArray>(a);
      return value_bytes(*d.values(), d.key(row), out);
    }
    default: break;
  }
  // Nested types such as lists end here: they have no single run of bytes per row.
  if (!t.is_primitive()) return false;
  const auto width = t.byte_width();
  if (!width || *width <= 0) return false;
  // A slice shares its parent's buffer, so the offset counts too: row 2 of an Int32 slice at
  // offset 10 is read from byte (10 + 2) * 4 = 48.
  const uint8_t* p = a.data().buffers[0].data() + (a.offset() + row) * *width;
  out.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(*width));
  return true;
}

}  // namespace

// null_ is built from value_type_, which works because value_type_ is declared before it in the
// class.
BitmapValueMap::BitmapValueMap(arrow::DataTypeRef value_type)
    : value_type_(std::move(value_type)), null_{sql::ScalarValue::null_of(value_type_), {}, {}} {}

// Until this has run, a slot's `rows` may lack ids that were added. Code that reads, subtracts
// from or hands out a set has to call it first.
void BitmapValueMap::settle(Slot& s) {
  if (s.pending.empty()) return;
  insert_row_ids(s.rows, s.pending);
  s.pending.clear();
}

// Finds the slot of a value or creates it. The reference holds until the next new value, since
// entries_ may then move. When `ok` comes back false, null_ is a mere placeholder and must not be
// written to.
BitmapValueMap::Slot& BitmapValueMap::slot_for(const arrow::Array& values, int64_t row, bool& ok) {
  ok = true;
  // The logical test also catches a dictionary row whose key points at a null entry. Nulls must
  // leave here, as value_bytes expects a value.
  if (values.is_logical_null(row)) {
    has_null_ = true;
    return null_;
  }
  if (!value_bytes(values, row, scratch_)) {
    ok = false;
    return null_;
  }
  // Looking up by view spares building a string for a value that is already known. The bytes say
  // nothing of the type, so one map must be fed values of one type.
  auto it = by_bytes_.find(std::string_view(scratch_));
  if (it != by_bytes_.end()) return entries_[it->second];
  // The key is built before either container changes, so a failure leaves no index without its
  // slot.
  auto key = sql::ScalarValue::from_array(values, row);
  if (!key) {
    ok = false;
    return null_;
  }
  // The size before the push is the position of the new slot: the third distinct value gets 2.
  // Positions stay right when the vector grows, where pointers would not.
  by_bytes_.emplace(scratch_, entries_.size());
  entries_.push_back(Slot{std::move(*key), {}, {}});
  return entries_.back();
}

Status BitmapValueMap::add(const arrow::Array& values, std::span<const uint64_t> ids) {
  VIMRA_CHECK(static_cast<size_t>(values.length()) == ids.size(), "a bitmap's values and row ids are rows of one batch");
  for (int64_t i = 0; i < values.length(); ++i) {
    bool ok = true;
    Slot& s = slot_for(values, i, ok);
    if (!ok) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("values of type {} cannot key a bitmap index", values.data_type()->to_string())));
    }
    s.pending.push_back(ids[static_cast<size_t>(i)]);
    // Bounds the waiting ids of one key to 65,536, or 512 KiB; the rest wait until the set is
    // needed.
    if (s.pending.size() >= kPendingIds) settle(s);
  }
  return {};
}

Status BitmapValueMap::insert(const sql::ScalarValue& key, RowIdTreeMap rows) {
  bool ok = true;
  // A scalar keeps its value as an array, so row 0 of it goes through the same lookup as a
  // column's rows. A null key marks the null slot as present, even if `rows` is empty.
  Slot& s = slot_for(*key.array(), 0, ok);
  if (!ok) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("values of type {} cannot key a bitmap index", key.data_type()->to_string())));
  }
  s.rows.union_in_place(std::move(rows));
  return {};
}

namespace {

// Takes `ids` out of `rows`, except from a fragment `rows` holds whole: its row count is not
// known here, and narrowing it would store a bitmap of every possible offset (half a gigabyte)
// for the sake of one row.
void subtract_keeping_whole(RowIdTreeMap& rows, const RowIdTreeMap& ids) {
  bool meets_whole = false;
  for (const auto& [f, sel] : ids.inner()) {
    auto it = rows.inner().find(f);
    if (it != rows.inner().end() && it->second.is_full()) {
      meets_whole = true;
      break;
    }
  }
  // Without a whole fragment in the way, the ids are subtracted directly and no copy of them is
  // made.
  if (!meets_whole) {
    rows.subtract_in_place(ids);
    return;
  }
  // A copy of the ids without the fragments that `rows` holds whole. If `rows` has fragment 3
  // whole and offsets 1 and 2 of fragment 4, and the ids are offset 7 of fragment 3 and offset 2
  // of fragment 4, then fragment 3 stays whole and fragment 4 keeps offset 1.
  RowIdTreeMap narrowed;
  for (const auto& [f, sel] : ids.inner()) {
    auto it = rows.inner().find(f);
    if (it != rows.inner().end() && it->second.is_full()) continue;
    if (sel.is_full()) {
      narrowed.insert_fragment(f);
    } else {
      narrowed.insert_bitmap(f, *sel.bitmap());
    }
  }
  rows.subtract_in_place(narrowed);
}

}  // namespace

void BitmapValueMap::remove_all(const RowIdTreeMap& ids) {
  if (ids.is_empty()) return;
  for (Slot& s : entries_) {
    // Ids still pending would escape the subtraction and join the set later.
    settle(s);
    subtract_keeping_whole(s.rows, ids);
  }
  settle(null_);
  subtract_keeping_whole(null_.rows, ids);
}

Status BitmapValueMap::merge(BitmapValueMap other) {
  for (Entry& e : other.take_entries()) VIMRA_TRY(insert(e.key, std::move(e.rows)));
  return {};
}

// Keys come out in the order they were first seen, the null key last.
std::vector<BitmapValueMap::Entry> BitmapValueMap::take_entries() {
  std::vector<Entry> out;
  out.reserve(size());
  for (Slot& s : entries_) {
    settle(s);
    out.push_back(Entry{std::move(s.key), std::move(s.rows)});
  }
  if (has_null_) {
    settle(null_);
    out.push_back(Entry{std::move(null_.key), std::move(null_.rows)});
  }
  // The keys and sets were moved from, so the slots, their index and the null slot are all reset
  // together; the map can then be filled again.
  entries_.clear();
  by_bytes_.clear();
  has_null_ = false;
  null_ = Slot{sql::ScalarValue::null_of(value_type_), {}, {}};
  return out;
}

Result<arrow::RecordBatch> make_bitmap_lookup_batch(const arrow::ArrayRef& keys, const arrow::ArrayRef& bitmaps) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("keys", keys->data_type(), true), arrow::field("bitmaps", bitmaps->data_type(), true)});
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, arrow::RecordBatch::try_new(schema, {keys, bitmaps}));
  return batch;
}

Status write_bitmap_index(BitmapValueMap map, const IndexStore& store, uint64_t max_batch_bytes) {
  const arrow::DataTypeRef value_type = map.value_type();
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("keys", value_type, true), arrow::field("bitmaps", arrow::binary(), true)});
  VIMRA_ASSIGN_OR_RETURN(auto writer, store.new_index_file(kBitmapLookupFile, schema));
  std::vector<sql::ScalarValue> keys;
  std::vector<std::vector<uint8_t>> sets;
  uint64_t pending = 0;
  // Turns the gathered rows into one batch. The counter is cleared with both lists, since it is
  // the sum of the lengths in `sets`.
  auto flush = [&]() -> Status {
    VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef key_array, scalars_to_array(keys, value_type));
    arrow::BinaryBuilder bytes(static_cast<int64_t>(sets.size()), static_cast<int64_t>(pending));
    for (const auto& s : sets) bytes.append_value({reinterpret_cast<const char*>(s.data()), s.size()});
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, make_bitmap_lookup_batch(key_array, bytes.finish()));
    VIMRA_TRY(writer->write_record_batch(std::move(batch)));
    keys.clear();
    sets.clear();
    pending = 0;
    return {};
  };
  for (BitmapValueMap::Entry& e : map.take_entries()) {
    std::vector<uint8_t> encoded = e.rows.encode();
    // Frees the set as soon as its encoded form exists, so that the two are not held side by side
    // for all keys.
    e.rows = RowIdTreeMap();
    // Binary offsets are signed 32-bit numbers, so one value can hold at most 2^31 - 1 bytes.
    if (encoded.size() > static_cast<size_t>(INT32_MAX)) {
      return std::unexpected(VimraError::invalid_input(fmt::format(
          "the rows of one value of a bitmap index take {} bytes, more than one Binary value holds", encoded.size())));
    }
    // Cuts before the set that would reach the limit. With a limit of 100, sets of 60, 30 and 20
    // bytes give a batch of 90 and one of 20. The test for keys keeps an oversized first set from
    // flushing an empty batch.
    if (!keys.empty() && pending + encoded.size() >= max_batch_bytes) VIMRA_TRY(flush());
    pending += encoded.size();
    keys.push_back(std::move(e.key));
    sets.push_back(std::move(encoded));
  }
  // A map without keys writes no batch, and the finished file then holds just the schema.
  if (!keys.empty()) VIMRA_TRY(flush());
  return writer->finish();
}

Status train_bitmap_from_stream(sql::SendableRecordBatchStream stream, BitmapValueMap map, const IndexStore& store,
                                bool replaced) {
  const arrow::DataTypeRef stream_type = stream->schema()->field(0)->data_type();
  if (!arrow::type_equals(stream_type, map.value_type())) {
    return std::unexpected(VimraError::invalid_input(fmt::format("rows of type {} for a bitmap index of {}",
                                                                 stream_type->to_string(), map.value_type()->to_string())));
  }
  // New rows are kept apart from the old ones: added straight to `map`, they would be taken out
  // again by remove_all, which removes these same ids.
  BitmapValueMap fresh(map.value_type());
  RowIdTreeMap incoming;
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, stream->next());
    if (!batch) break;
    VIMRA_CHECK(batch->num_columns() >= 2, "training batches hold values and row ids");
    const auto& ids = arrow::as<arrow::UInt64Array>(*batch->column(1));
    VIMRA_TRY(fresh.add(*batch->column(0), ids.values()));
    // Left empty when nothing is replaced, which makes the later remove_all return at once.
    if (replaced) insert_row_ids(incoming, ids.values());
  }
  // With no old keys there is nothing to remove or merge, so the fresh map is written as it is.
  if (map.size() == 0) return write_bitmap_index(std::move(fresh), store);
  // A row sent again carries its new value: left under its old one too, a filter on the old
  // value would still return it.
  map.remove_all(incoming);
  VIMRA_TRY(map.merge(std::move(fresh)));
  return write_bitmap_index(std::move(map), store);
}

Status train_bitmap_index(TrainingSource&& source, const IndexStore& store) {
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, std::move(source).scan_unordered_chunks(4096));
  // The type is read from the stream before the stream is moved into the call below.
  BitmapValueMap map(stream->schema()->field(0)->data_type());
  return train_bitmap_from_stream(std::move(stream), std::move(map), store);
}

}  // namespace vimra::index

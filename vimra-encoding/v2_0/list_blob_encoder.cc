/*
 * Encodes list columns and blob columns into pages. For lists, each array is split into offsets,
 * validity and items: offsets and validity gather in a queue as pairs until a page is due, and a
 * spawned task merges them into one run of 64-bit list ends, with nulls marked inside the ends.
 * The items go to a child encoder, whose columns follow the list's own. For blobs, each value is
 * written out of line and a struct of position and size takes its place, encoded by a child
 * encoder.
 */
#include <fmt/format.h>

#include <cstring>

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-encoding/field_encoder.h"

namespace vimra::encoding {

namespace {

using Columns = Result<std::vector<EncodedColumn>>;

// Appends one end per list, counted in items from the start of the page. A null list has
// adjustment added to its end. With offsets [10, 12, 12, 15], the middle list null, adjustment 6
// and out empty, it appends 2, 2 + 6 = 8 and 5.
template <typename O>
void append_ends(const arrow::Array& offsets, const arrow::Array& validity, uint64_t adjustment,
                 std::vector<uint64_t>& out) {
  const auto& d = offsets.data();
  const O* o = d.buffers[0].typed_data<O>() + d.offset;
  const int64_t k = d.length;
  if (k == 0) return;
  // The previous array's last end is where this one begins. The modulo strips the null mark;
  // without it, every end after a trailing null list would be too large.
  const uint64_t base = out.empty() ? 0 : out.back() % adjustment;
  int64_t lists = k - 1;
  // An empty validity array stands for no nulls, as ListFieldEncoder::maybe_encode builds it.
  const bool has_validity = validity.length() > 0;
  if (has_validity) lists = std::min<int64_t>(lists, validity.length());
  const auto* bits = has_validity ? &arrow::as<arrow::BooleanArray>(validity) : nullptr;
  for (int64_t j = 1; j <= lists; ++j) {
    // Subtracting o[0] rebases a sliced array, whose offsets need not start at 0.
    uint64_t v = base + static_cast<uint64_t>(static_cast<int64_t>(o[j]) - static_cast<int64_t>(o[0]));
    if (bits != nullptr && !bits->value(j - 1)) v += adjustment;
    out.push_back(v);
  }
}

// batch alternates offsets and validity: entry 2p holds the offsets of pair p and entry 2p + 1 its
// validity. It takes two passes, because the null mark depends on the item count of the whole page
// and so must be known before the first end is written.
Result<EncodedPage> encode_list_batch(std::vector<arrow::ArrayRef> batch, std::shared_ptr<const ArrayEncoder> enc,
                                      uint32_t column_index) {
  const size_t pairs = batch.size() / 2;
  uint64_t num_rows = 0;
  uint64_t span = 0;
  for (size_t p = 0; p < pairs; ++p) {
    const auto& off = *batch[2 * p];
    const auto& d = off.data();
    if (d.length == 0) continue;
    num_rows += static_cast<uint64_t>(d.length - 1);
    if (off.type_id() == arrow::TypeId::Int32) {
      const int32_t* o = d.buffers[0].typed_data<int32_t>() + d.offset;
      span += static_cast<uint64_t>(o[d.length - 1] - o[0]);
    } else if (off.type_id() == arrow::TypeId::Int64) {
      const int64_t* o = d.buffers[0].typed_data<int64_t>() + d.offset;
      span += static_cast<uint64_t>(o[d.length - 1] - o[0]);
    } else {
      return std::unexpected(
          VimraError::internal(fmt::format("Invalid list offsets data type {}", off.data_type()->to_string())));
    }
  }
  // No end exceeds span, so span + 1 is larger than each of them. A reader can then tell a null by
  // value >= adjustment and recover the end by value % adjustment. It is also never 0, even for a
  // page without items.
  const uint64_t adjustment = span + 1;
  std::vector<uint64_t> ends;
  ends.reserve(num_rows);
  for (size_t p = 0; p < pairs; ++p) {
    if (batch[2 * p]->type_id() == arrow::TypeId::Int32) {
      append_ends<int32_t>(*batch[2 * p], *batch[2 * p + 1], adjustment, ends);
    } else {
      append_ends<int64_t>(*batch[2 * p], *batch[2 * p + 1], adjustment, ends);
    }
  }
  const uint64_t n = ends.size();
  std::vector<uint8_t> bytes(n * 8);
  // With no lists both pointers may be null, which memcpy does not allow even for zero bytes.
  if (n != 0) std::memcpy(bytes.data(), ends.data(), bytes.size());
  DataBlock block(FixedWidthDataBlock{VimraBuffer::owned(std::move(bytes)), 64, n, BlockInfo::create()});
  uint32_t buffer_index = 0;
  VIMRA_ASSIGN_OR_RETURN(EncodedArray encoded, enc->encode(std::move(block), arrow::uint64(), buffer_index));
  pb::ArrayEncoding e;
  auto* list = e.mutable_list();
  *list->mutable_offsets() = std::move(encoded.encoding);
  list->set_null_offset_adjustment(adjustment);
  list->set_num_items(span);
  EncodedPage page;
  page.data = std::move(encoded.data).into_buffers();
  page.description = PageEncoding::Legacy(std::move(e));
  page.num_rows = n;
  page.row_number = 0;
  page.column_idx = column_index;
  return page;
}

// Cuts items down to what the lists refer to: offsets [10, 12, 15] take 5 items from position 10.
// The offsets keep their original values, and append_ends rebases them later. They carry no nulls;
// the caller handles validity on its own.
template <typename O>
void list_parts(const arrow::Array& array, arrow::ArrayRef& items, arrow::ArrayRef& offsets) {
  const auto& d = array.data();
  const O* o = d.buffers[0].typed_data<O>() + d.offset;
  const int64_t first = static_cast<int64_t>(o[0]);
  const int64_t last = static_cast<int64_t>(o[d.length]);
  items = arrow::make_array(d.children.at(0).slice(first, last - first));
  arrow::ArrayData od;
  od.type = sizeof(O) == 4 ? arrow::int32() : arrow::int64();
  od.length = d.length + 1;
  od.buffers.push_back(d.buffers[0].slice(d.offset * static_cast<int64_t>(sizeof(O)),
                                          (d.length + 1) * static_cast<int64_t>(sizeof(O))));
  offsets = arrow::make_array(std::move(od));
}

}  // namespace

// The task gets copies of the encoder pointer and the column index, so it does not touch this
// object when it runs.
EncodeTask ListFieldEncoder::spawn_page_task(std::vector<arrow::ArrayRef> batch) {
  auto enc = offsets_encoder_;
  const uint32_t col = column_index_;
  return spawn_encode_task([batch = std::move(batch), enc, col]() mutable -> Result<EncodedPage> {
    return encode_list_batch(std::move(batch), enc, col);
  });
}

Result<std::vector<EncodeTask>> ListFieldEncoder::maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                                               RepDefBuilder repdef, uint64_t row_number,
                                                               uint64_t num_rows) {
  arrow::ArrayRef items, offsets;
  if (array->type_id() == arrow::TypeId::List) {
    list_parts<int32_t>(*array, items, offsets);
  } else if (array->type_id() == arrow::TypeId::LargeList) {
    list_parts<int64_t>(*array, items, offsets);
  } else {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("A list field encoder received {}", array->data_type()->to_string())));
  }
  arrow::ArrayRef validity;
  if (const auto& nulls = array->nulls()) {
    validity = arrow::BooleanArray::from_bits(nulls->inner());
  } else {
    validity = arrow::BooleanArray::from_vector({});
  }
  std::optional<EncodeTask> page;
  // Offsets and validity must end up side by side in the same batch. If the offsets complete a
  // batch, the validity is not in it yet and is appended by hand. Otherwise it is queued next,
  // with 0 rows so that the lists are not counted twice, and that insert may complete the batch in
  // its turn.
  if (auto batch = accumulation_queue_.insert(offsets, row_number, num_rows)) {
    batch->arrays.push_back(validity);
    page = spawn_page_task(std::move(batch->arrays));
  } else if (auto batch2 = accumulation_queue_.insert(validity, row_number, 0)) {
    page = spawn_page_task(std::move(batch2->arrays));
  }
  VIMRA_ASSIGN_OR_RETURN(auto item_tasks, items_encoder_->maybe_encode(items, external, repdef, row_number, num_rows));
  // When a list page goes out and the items encoder produced no page of its own, it is flushed, so
  // that items held back are written along with the lists that refer to them.
  if (page && item_tasks.empty()) {
    VIMRA_ASSIGN_OR_RETURN(item_tasks, items_encoder_->flush(external));
  }
  std::vector<EncodeTask> out;
  if (page) out.push_back(std::move(*page));
  for (auto& t : item_tasks) out.push_back(std::move(t));
  return out;
}

// Writes what is still queued. The list page, if there is one, comes before the item pages, as in
// maybe_encode.
Result<std::vector<EncodeTask>> ListFieldEncoder::flush(OutOfLineBuffers& external) {
  std::optional<EncodeTask> page;
  if (auto batch = accumulation_queue_.flush()) page = spawn_page_task(std::move(batch->arrays));
  VIMRA_ASSIGN_OR_RETURN(auto item_tasks, items_encoder_->flush(external));
  std::vector<EncodeTask> out;
  if (page) out.push_back(std::move(*page));
  for (auto& t : item_tasks) out.push_back(std::move(t));
  return out;
}

// The list's own column comes first and the item columns after it. The lambda runs at once, so
// this waits for the items, the returned future is already complete, and capturing locals by
// reference is sound.
rt::Future<Columns> ListFieldEncoder::finish(OutOfLineBuffers& external) {
  auto items = items_encoder_->finish(external);
  std::vector<EncodedColumn> cols(1);
  cols[0].encoding.mutable_values();
  return rt::Future<Columns>::ready([&]() -> Columns {
    for (auto& c : VIMRA_TRY(wait_for_columns(std::move(items)))) cols.push_back(std::move(c));
    return cols;
  }());
}

// ---- blobs ----

const arrow::FieldRef& blob_description_field() {
  static const arrow::FieldRef field = arrow::field(
      "description",
      arrow::struct_({arrow::field("position", arrow::uint64()), arrow::field("size", arrow::uint64())}), true);
  return field;
}

// Describes each value by position and size. A size of 0 marks a value without stored bytes, and
// the position then tells which kind: 1 for null, 0 for empty. For "ab", null and "" the sizes are
// 2, 0, 0 and the positions p, 1, 0, where p is what add_buffer returned.
Result<std::vector<EncodeTask>> BlobFieldEncoder::maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                                               RepDefBuilder repdef, uint64_t row_number,
                                                               uint64_t num_rows) {
  if (array->type_id() != arrow::TypeId::LargeBinary) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Expected large_binary and received {}", array->data_type()->to_string())));
  }
  const auto& d = array->data();
  const int64_t* o = d.buffers[0].typed_data<int64_t>() + d.offset;
  std::vector<uint64_t> positions, sizes;
  positions.reserve(static_cast<size_t>(d.length));
  sizes.reserve(static_cast<size_t>(d.length));
  for (int64_t i = 0; i < d.length; ++i) {
    if (array->is_null(i)) {
      positions.push_back(1);
      sizes.push_back(0);
      continue;
    }
    const int64_t len = o[i + 1] - o[i];
    if (len == 0) {
      positions.push_back(0);
      sizes.push_back(0);
      continue;
    }
    positions.push_back(external.add_buffer(VimraBuffer::borrowed(d.buffers[1].slice(o[i], len))));
    sizes.push_back(static_cast<uint64_t>(len));
  }
  // The struct itself has no nulls, as a null blob is already expressed by its position and size.
  auto st = VIMRA_TRY(arrow::StructArray::try_new(blob_description_field()->data_type()->fields(),
                                        {arrow::UInt64Array::from_vector(std::move(positions)),
                                         arrow::UInt64Array::from_vector(std::move(sizes))},
                                        std::nullopt));
  return description_encoder_->maybe_encode(st, external, repdef, row_number, num_rows);
}

// Like the list's finish, this waits and returns a completed future. Exactly one column is
// expected, because its encoding is about to be wrapped as a blob.
rt::Future<Columns> BlobFieldEncoder::finish(OutOfLineBuffers& external) {
  return rt::Future<Columns>::ready([&]() -> Columns {
    std::vector<EncodedColumn> cols = VIMRA_TRY(wait_for_columns(description_encoder_->finish(external)));
    if (cols.size() != 1) {
      return std::unexpected(
          VimraError::internal(fmt::format("A blob description encoder finished with {} columns", cols.size())));
    }
    ::vimra::encodings::ColumnEncoding inner = std::move(cols[0].encoding);
    // The old encoding was moved to inner beforehand, since it becomes a child of the very message
    // it came from.
    cols[0].encoding.Clear();
    *cols[0].encoding.mutable_blob()->mutable_inner() = std::move(inner);
    return cols;
  }());
}

}  // namespace vimra::encoding

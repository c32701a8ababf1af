/*
 * Turns the pages of a version-1 file into Arrow arrays and record batches, for whole batches, row
 * ranges and lists of rows. Opening loads the file metadata and two page tables, one for data and
 * one for page statistics; after that, pages are found by field id and batch number, and
 * `read_array` picks the decoder by type, recursing through lists and structs. Reads that span
 * several batches are split by batch, run side by side and joined in row order. Dictionary values
 * are loaded into the schema's fields by a separate step, which must come before a dictionary
 * field is read.
 */
#include "vimra-file/v1/reader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "platform/arrow/compute/arithmetic.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-arrow/list_arrays.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"
#include "vimra-core/tasks.h"
#include "vimra-file/v1/binary_decoder.h"
#include "vimra-file/v1/dictionary_decoder.h"
#include "vimra-file/v1/page_io.h"
#include "vimra-file/v1/plain_decoder.h"
#include "vimra-io/scheduler.h"

namespace vimra::datafile::v1 {
namespace {

using arrow::TypeId;
using io::ReadBatchParams;

constexpr std::string_view kRangesRefused = "ReadBatchParams::Ranges should not be used in v1 files";

// A missing entry becomes an error naming the field and batch, so callers can use the pointer
// without a null check.
Result<const PageTableEntry*> lookup_page(const PageTable& table, const Field& field, int32_t batch) {
  if (const PageTableEntry* e = table.get(field.id, batch)) return e;
  return std::unexpected(VimraError::io_from_message(
      fmt::format("No page info found for field: {}, field_id={} batch={}", field.name, field.id, batch)));
}

// Rows a selection names within a page of `length` values (a range past the page is the
// caller's error to report).
uint64_t selected_rows(const ReadBatchParams& params, uint64_t length) {
  using P = ReadBatchParams;
  // Only a struct without children needs this count. A `RangeFrom` that begins past `length`
  // counts as 0, since the unsigned subtraction would wrap, while `RangeTo` gives its end without
  // clipping it.
  return std::visit(
      [&](const auto& v) -> uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, P::Range>) return v.end > v.start ? v.end - v.start : 0;
        else if constexpr (std::is_same_v<V, P::RangeFull>) return length;
        else if constexpr (std::is_same_v<V, P::RangeTo>) return v.end;
        else if constexpr (std::is_same_v<V, P::RangeFrom>) return v.start < length ? length - v.start : 0;
        else if constexpr (std::is_same_v<V, P::Indices>) return v.indices ? static_cast<uint64_t>(v.indices->length()) : 0;
        else return 0;
      },
      params.variant());
}

// Whether the selection names only rows below `rows` (an empty range anywhere up to it).
bool within_rows(const ReadBatchParams& params, uint64_t rows) {
  using P = ReadBatchParams;
  return std::visit(
      [&](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        // A reversed range fails, and an empty one passes up to the boundary: with 10 rows, 10..10
        // is accepted and 11..11 is not.
        if constexpr (std::is_same_v<V, P::Range>) return v.start <= v.end && v.end <= rows;
        else if constexpr (std::is_same_v<V, P::RangeTo>) return v.end <= rows;
        else if constexpr (std::is_same_v<V, P::Indices>) {
          if (v.indices == nullptr) return true;
          for (uint32_t i : v.indices->values()) {
            if (i >= rows) return false;
          }
          return true;
        } else {
          // `RangeFull` and `RangeFrom` are resolved by the caller before it asks. `Ranges` passes
          // here too; the null and list readers refuse it with their own error.
          return true;
        }
      },
      params.variant());
}

// Answered from the row count in the page table entry alone, with no read of page bytes. The entry
// is looked up first, so a missing page is an error even for an empty row list.
Result<arrow::ArrayRef> read_null_field(const PageTable& table, const Field& field, int32_t batch,
                                        const ReadBatchParams& params) {
  VIMRA_ASSIGN_OR_RETURN(const PageTableEntry* e, lookup_page(table, field, batch));
  using P = ReadBatchParams;
  if (const auto* idx = std::get_if<P::Indices>(&params.variant())) {
    if (idx->indices == nullptr || idx->indices->length() == 0) return arrow::ArrayRef(arrow::NullArray::make(0));
    auto v = idx->indices->values();
    // Comparing the largest row number covers the whole list, whatever its order. The empty list
    // has already returned, as it has no largest element to dereference.
    uint32_t largest = *std::max_element(v.begin(), v.end());
    if (largest >= e->length) {
      return std::unexpected(VimraError::io_from_message(
          fmt::format("NullArray Reader: request([{}]) out of range: [0..{}]", largest, e->length)));
    }
    return arrow::ArrayRef(arrow::NullArray::make(idx->indices->length()));
  }
  if (std::holds_alternative<P::Ranges>(params.variant())) {
    return std::unexpected(VimraError::internal(std::string(kRangesRefused)));
  }
  auto [start, end] = std::visit(
      [&](const auto& v) -> std::pair<uint64_t, uint64_t> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, P::Range>) return {v.start, v.end};
        else if constexpr (std::is_same_v<V, P::RangeTo>) return {0, v.end};
        else if constexpr (std::is_same_v<V, P::RangeFrom>) return {v.start, e->length};
        else return {0, e->length};
      },
      params.variant());
  if (end > e->length) {
    return std::unexpected(VimraError::io_from_message(
        fmt::format("NullArray Reader: request([{}..{}]) out of range: [0..{}]", start, end, e->length)));
  }
  // The check above looks at the end alone, so a reversed range inside the page gives no rows
  // instead of an error: 7..3 on a page of 10 yields a length of 0, where the plain unsigned
  // difference would wrap.
  return arrow::ArrayRef(arrow::NullArray::make(static_cast<int64_t>(end > start ? end - start : 0)));
}

// The span borrows the array's buffer, so the array has to stay alive while the offsets are in
// use; `read_list_field` holds it in `read` until it returns.
template <typename O>
std::span<const O> offsets_of(const arrow::Array& a) {
  return arrow::as<arrow::PrimitiveArray<std::conditional_t<sizeof(O) == 4, arrow::Int32Type, arrow::Int64Type>>>(a)
      .values();
}

// There is one more offset than there are lists, and offsets count from 0 into `values`. Both
// callers rebuild the stored offsets before coming here, because `values` holds just the items
// that were read and not the whole item page.
template <typename O>
Result<arrow::ArrayRef> list_of(const arrow::ArrayRef& values, std::vector<O> offsets) {
  if constexpr (sizeof(O) == 4) {
    auto list = VIMRA_TRY(new_list_array(values, *arrow::Int32Array::from_vector(std::move(offsets))));
    return arrow::ArrayRef(std::move(list));
  } else {
    auto list = VIMRA_TRY(new_list_array(values, *arrow::Int64Array::from_vector(std::move(offsets))));
    return arrow::ArrayRef(std::move(list));
  }
}

}  // namespace

namespace {

// Builds the array from one item read per listed row. `p` holds the offsets from the start of row
// `idx.front()` to the end of row `idx.back()`, so row `i` begins at `p[i - idx.front()]`: for
// rows 3 and 5, offsets 3 to 6 were read, and row 5 is bounded by `p[2]` and `p[3]`. `idx` must
// ascend. When `idx` is empty, `p` is not touched and may be empty as well.
template <typename O>
Result<arrow::ArrayRef> take_list_field(const LegacyFileReader& reader, const Field& field, int32_t batch,
                                        const PageTable& table, std::span<const O> p, std::span<const uint32_t> idx) {
  const Field& child = field.children.front();
  std::vector<arrow::ArrayRef> parts;
  std::vector<O> offsets{0};
  // The items of the rows taken, summed in 64 bits before any is read: a take of long lists
  // (a row taken many times) can hold more than the offset type addresses.
  uint64_t items = 0;
  for (uint32_t i : idx) {
    size_t k = i - idx.front();
    const auto start = static_cast<uint64_t>(p[k]), end = static_cast<uint64_t>(p[k + 1]);
    items += end > start ? end - start : 0;
    // Testing after each addition keeps the 64-bit sum from wrapping: the sum is at most the
    // offset type's maximum before a row is added, and one list's length cannot exceed that
    // maximum either.
    if (items > static_cast<uint64_t>(std::numeric_limits<O>::max())) {
      return std::unexpected(VimraError::arrow(fmt::format(
          "Invalid argument error: the lists taken from `{}` hold more than the {} items {}-bit offsets address",
          field.name, std::numeric_limits<O>::max(), sizeof(O) * 8)));
    }
  }
  uint64_t total = 0;
  for (uint32_t i : idx) {
    size_t k = i - idx.front();
    auto start = static_cast<uint64_t>(p[k]);
    auto end = static_cast<uint64_t>(p[k + 1]);
    // Rows are read in list order, and a repeated row is read again, so the parts line up with the
    // offsets: lists of 2, 0 and 3 items give offsets 0, 2, 2, 5.
    VIMRA_ASSIGN_OR_RETURN(auto part, reader.read_array(child, batch, table, ReadBatchParams::range(start, end)));
    total += end > start ? end - start : 0;
    offsets.push_back(static_cast<O>(total));
    parts.push_back(std::move(part));
  }
  arrow::ArrayRef values;
  // With no rows there is no part to take the item type from, so an empty read of the child
  // supplies it.
  if (parts.empty()) {
    VIMRA_ASSIGN_OR_RETURN(values, reader.read_array(child, batch, table, ReadBatchParams::range(0, 0)));
  } else {
    values = VIMRA_TRY(arrow::compute::concat(parts));
  }
  return list_of<O>(values, std::move(offsets));
}

// Works in two steps: the offsets page first, then the items it points to. The items go through
// `read_array`, so they may be lists or structs themselves. A contiguous selection reads its items
// as one range, while a row list goes to `take_list_field`.
template <typename O>
Result<arrow::ArrayRef> read_list_field(const LegacyFileReader& reader, const Field& field, int32_t batch,
                                        const PageTable& table, const ReadBatchParams& params) {
  using P = ReadBatchParams;
  if (std::holds_alternative<P::Ranges>(params.variant())) {
    return std::unexpected(VimraError::internal(std::string(kRangesRefused)));
  }
  if (field.children.empty()) {
    return std::unexpected(VimraError::schema(fmt::format("The list field `{}` has no item field", field.name)));
  }
  const auto* indices = std::get_if<P::Indices>(&params.variant());
  std::span<const uint32_t> idx;
  if (indices != nullptr && indices->indices != nullptr) {
    // The offsets read below run from the first listed row to the last, which covers the list only
    // when it ascends. A null or empty list leaves `idx` empty.
    VIMRA_TRY(check_sorted_rows(*indices->indices));
    idx = indices->indices->values();
  }
  // Has to return before the offset range is worked out, since `front()` and `back()` may not be
  // called on an empty span. The offsets page is not looked up in this case.
  if (indices != nullptr && idx.empty()) return take_list_field<O>(reader, field, batch, table, std::span<const O>(), idx);

  // A list's end is the next list's start, so n lists need n + 1 offsets: rows 2..5 read offsets
  // 2..6, the last of them being the end of row 4. In a row list `back()` is itself included,
  // hence + 2, and it is widened to `size_t` first so that the largest 32-bit row number does not
  // wrap.
  ReadBatchParams offsets_selection = std::visit(
      [&](const auto& v) -> ReadBatchParams {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, P::Range>) return P::range(v.start, v.end + 1);
        else if constexpr (std::is_same_v<V, P::RangeTo>) return P::to(v.end + 1);
        else if constexpr (std::is_same_v<V, P::Indices>) return P::range(idx.front(), size_t{idx.back()} + 2);
        else return params;
      },
      params.variant());
  VIMRA_ASSIGN_OR_RETURN(const PageTableEntry* e, lookup_page(table, field, batch));
  auto offset_type = sizeof(O) == 4 ? arrow::int32() : arrow::int64();
  VIMRA_ASSIGN_OR_RETURN(auto read, read_fixed_stride_page(reader.object_reader(), offset_type, e->position,
                                                               e->length, offsets_selection));
  auto p = offsets_of<O>(*read);
  // Offsets come from the file: they must start at or above 0 and never decrease, else a take
  // would size rows by negative lengths and a range read would run backwards.
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] < 0 || (i > 0 && p[i] < p[i - 1])) {
      return std::unexpected(VimraError::corrupt_file(
          std::string(reader.object_reader()->path().as_str()),
          fmt::format("the list offsets of field `{}` in batch {} decrease or are negative", field.name, batch)));
    }
  }
  if (indices != nullptr) return take_list_field<O>(reader, field, batch, table, p, idx);
  // Without offsets there is no `front()` to start from; the empty row list yields a list array of
  // length 0.
  if (p.empty()) return take_list_field<O>(reader, field, batch, table, p, {});

  auto start = static_cast<uint64_t>(p.front());
  auto end = static_cast<uint64_t>(p.back());
  std::vector<O> rebased(p.size());
  // The items are read as one slice of the item page, so the offsets are moved to count from the
  // slice's start: 7, 9, 12 become 0, 2, 5 over items 7..12.
  for (size_t i = 0; i < p.size(); ++i) rebased[i] = p[i] - p.front();
  VIMRA_ASSIGN_OR_RETURN(auto values,
                         reader.read_array(field.children.front(), batch, table, ReadBatchParams::range(start, end)));
  return list_of<O>(values, std::move(rebased));
}

// No page is looked up for the struct itself. The same selection goes to each child through
// `read_array`, and the children's common length becomes the struct's. No validity is attached to
// the struct's rows.
Result<arrow::ArrayRef> read_struct_field(const LegacyFileReader& reader, const Field& field, int32_t batch,
                                          const PageTable& table, const ReadBatchParams& params) {
  arrow::Fields fields;
  std::vector<arrow::ArrayRef> columns;
  for (const Field& child : field.children) {
    VIMRA_ASSIGN_OR_RETURN(auto column, reader.read_array(child, batch, table, params));
    // Holding each child against the first is enough to make all lengths equal, which a struct
    // array requires.
    if (!columns.empty() && column->length() != columns.front()->length()) {
      return std::unexpected(VimraError::corrupt_file(
          std::string(reader.object_reader()->path().as_str()),
          fmt::format("the children of struct field `{}` in batch {} hold {} and {} rows", field.name, batch,
                      columns.front()->length(), column->length())));
    }
    fields.push_back(child.to_arrow_field());
    columns.push_back(std::move(column));
  }
  // A struct without children takes its length from the selection.
  uint64_t rows = columns.empty() ? selected_rows(params, reader.metadata()->rows_in_batch(static_cast<uint64_t>(batch)))
                                  : static_cast<uint64_t>(columns.front()->length());
  auto s = VIMRA_TRY(arrow::StructArray::try_new_with_length(std::move(fields), std::move(columns), std::nullopt,
                                                    static_cast<int64_t>(rows)));
  return arrow::ArrayRef(std::move(s));
}

Result<arrow::ArrayRef> read_dictionary_field(const LegacyFileReader& reader, const Field& field, int32_t batch,
                                              const PageTable& table, const ReadBatchParams& params) {
  VIMRA_ASSIGN_OR_RETURN(const PageTableEntry* e, lookup_page(table, field, batch));
  // The values are put there by `load_dictionary_values`. A field that has not been through that
  // step stops here, before the decoder is built.
  if (!field.dictionary || !field.dictionary->values) {
    return std::unexpected(
        VimraError::schema(fmt::format("The dictionary field `{}` has no loaded dictionary values", field.name)));
  }
  DictionaryDecoder decoder(reader.object_reader(), e->position, e->length, field.data_type(),
                                field.dictionary->values);
  return decoder.decode(params);
}

}  // namespace

// The entry point for a field of any type. Lists and structs call back into it for their children
// with the same batch and table, so nested types are handled by recursion. The table is a
// parameter because `read_page_stats` reads its fields through the statistics table and not
// through the reader's own.
Result<arrow::ArrayRef> LegacyFileReader::read_array(const Field& field, int32_t batch, const PageTable& table,
                                                     const ReadBatchParams& params) const {
  auto type = VIMRA_TRY(field.check_data_type());
  const arrow::DataType& t = *type;
  if (t.id() == TypeId::Null) return read_null_field(table, field, batch, params);
  if (is_fixed_stride(t)) {
    VIMRA_ASSIGN_OR_RETURN(const PageTableEntry* e, lookup_page(table, field, batch));
    return read_fixed_stride_page(reader_, type, e->position, e->length, params);
  }
  switch (t.id()) {
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8: {
      VIMRA_ASSIGN_OR_RETURN(const PageTableEntry* e, lookup_page(table, field, batch));
      // `nullable` decides whether an empty value is read back as a null, which the Arrow type
      // alone cannot tell; it has to come from the field.
      return read_binary_page(reader_, type, field.nullable, e->position, e->length, params);
    }
    case TypeId::List: return read_list_field<int32_t>(*this, field, batch, table, params);
    case TypeId::LargeList: return read_list_field<int64_t>(*this, field, batch, table, params);
    case TypeId::Struct: return read_struct_field(*this, field, batch, table, params);
    case TypeId::Dictionary: return read_dictionary_field(*this, field, batch, table, params);
    default:
      return std::unexpected(
          VimraError::schema(fmt::format("A version-1 file cannot hold a field of type {}", t.to_string())));
  }
}

Result<arrow::RecordBatch> LegacyFileReader::read_batch(int32_t batch, const ReadBatchParams& params,
                                                        const Schema& projection) const {
  return read_batch_as(batch, params, projection, projection.to_arrow());
}

Result<arrow::RecordBatch> LegacyFileReader::read_batch(int32_t batch, const Schema& projection) const {
  return read_batch(batch, ReadBatchParams::full(), projection);
}

// `arrow_schema` must list its fields in the order of `projection`: the columns are gathered in
// projection order and matched to the schema by position.
Result<arrow::RecordBatch> LegacyFileReader::read_batch_as(int32_t batch, const ReadBatchParams& params,
                                                           const Schema& projection,
                                                           const arrow::SchemaRef& arrow_schema) const {
  if (projection.fields.empty()) return std::unexpected(VimraError::invalid_input("no fields requested"));
  using P = ReadBatchParams;
  // Whole-batch reads take the batch's rows from the Metadata, not from each page.
  ReadBatchParams selection = params;
  // Full and open-ended selections become explicit ranges, so each field is asked for the same
  // rows: in a batch of 10, a `RangeFrom` at 4 becomes 4..10, and one at 15 becomes the empty
  // 10..10. Other selections that reach past the batch are refused here, before a page is read.
  if (batch >= 0 && static_cast<uint64_t>(batch) < metadata_->num_batches()) {
    uint64_t rows = metadata_->rows_in_batch(static_cast<uint64_t>(batch));
    if (std::holds_alternative<P::RangeFull>(params.variant())) {
      selection = P::range(0, rows);
    } else if (const auto* from = std::get_if<P::RangeFrom>(&params.variant())) {
      selection = P::range(std::min<uint64_t>(from->start, rows), rows);
    } else if (!within_rows(params, rows)) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Invalid read params {} for batch {} with {} rows", params.to_string(), batch, rows)));
    }
  }
  std::vector<arrow::ArrayRef> columns;
  // A single field, or a reader limited to one read at a time, has nothing to overlap; the fields
  // are read in turn on this thread, and the first failure ends the loop.
  if (projection.fields.size() == 1 || reader_->io_parallelism() <= 1) {
    for (const Field& f : projection.fields) {
      VIMRA_ASSIGN_OR_RETURN(auto column, read_array(f, batch, *page_table_, selection));
      columns.push_back(std::move(column));
    }
  } else {
    // The field reads may outlive a failed read: they own what they use.
    auto fields = std::make_shared<const std::vector<Field>>(projection.fields);
    VIMRA_ASSIGN_OR_RETURN(columns, map_in_slices<arrow::ArrayRef>(
                                        fields->size(), reader_->io_parallelism(), 1,
                                        [self = *this, fields, batch, selection](size_t i) {
                                          return self.read_array((*fields)[i], batch, *self.page_table_, selection);
                                        }));
  }
  return VIMRA_TRY(arrow::RecordBatch::try_new(arrow_schema, std::move(columns)));
}

namespace {

// The rows of one batch that a take reads: offsets [begin, end) of the take's list.
struct TakeGroup {
  // May equal the batch count, one past the last batch, when the group holds rows beyond the end
  // of the file; `take` refuses such a group.
  int32_t batch = 0;
  size_t begin = 0, end = 0;
};

// Fields of these types take the route through `take_binary_rows`, which is handed the rows of
// many pages in one call; `take` reads other types one batch at a time.
bool is_binary_type(const arrow::DataType& t) {
  switch (t.id()) {
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return true;
    default: return false;
  }
}

}  // namespace

// Rows come back in ascending order, not in the order of `indices`, and a number listed twice
// gives its row twice. The work goes in three stages: sort the rows and group them by batch,
// refuse bad groups before a page is read, then gather the groups in slices and join the slices
// column by column.
Result<arrow::RecordBatch> LegacyFileReader::take(std::span<const uint32_t> indices, const Schema& projection) const {
  auto schema = projection.to_arrow();
  if (indices.empty()) {
    if (!projection.fields.empty()) return arrow::RecordBatch::new_empty(schema);
    // With no columns to take a length from, the row count has to be given through the options.
    arrow::RecordBatchOptions options;
    options.row_count = 0;
    return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(schema, {}, options));
  }
  const uint64_t batches = metadata_->num_batches();
  const uint64_t rows = metadata_->num_rows();
  // The rows ascending, each made an offset within its batch, grouped by batch.
  auto offsets = std::make_shared<std::vector<uint32_t>>(indices.begin(), indices.end());
  std::sort(offsets->begin(), offsets->end());
  auto groups = std::make_shared<std::vector<TakeGroup>>();
  // Only moves forward, as the rows ascend, and steps over batches without rows. With batch
  // offsets 0, 10, 20, the rows 3, 12, 17 form one group for batch 0 and one for batch 1, and are
  // rebased below to 3 and to 2, 7. A row past the last batch leaves the cursor at the batch
  // count.
  uint64_t cursor = 0;
  for (size_t i = 0; i < offsets->size(); ++i) {
    const uint32_t row = (*offsets)[i];
    while (cursor < batches && row >= static_cast<uint64_t>(metadata_->batch_offsets[cursor + 1])) ++cursor;
    if (groups->empty() || groups->back().batch != static_cast<int32_t>(cursor)) {
      groups->push_back(TakeGroup{static_cast<int32_t>(cursor), i, i});
    }
    groups->back().end = i + 1;
  }
  // Each group's refusal by its bounds, if any.
  auto out_of_bounds = [&](const TakeGroup& g) -> std::optional<VimraError> {
    if (static_cast<uint64_t>(g.batch) >= batches) {
      return VimraError::invalid_input(fmt::format("batch_id: {} out of bounds", g.batch));
    }
    if ((*offsets)[g.end - 1] > rows) {
      std::span<const uint32_t> group(offsets->data() + g.begin, g.end - g.begin);
      return VimraError::invalid_input(fmt::format("indices: [{}] out of bounds", fmt::join(group, ", ")));
    }
    return std::nullopt;
  };
  // An empty projection takes the same route as a bad group, so `first_failure` decides which
  // error is reported: a group's bounds come before the missing fields.
  bool refused = projection.fields.empty();
  // Turns file row numbers into offsets within each batch. A group past the last batch has no base
  // to subtract and keeps its numbers for the refusal. After this loop the vector must not change:
  // the slices hold spans into it, and `first_failure` reads it again.
  for (const TakeGroup& g : *groups) {
    if (static_cast<uint64_t>(g.batch) < batches) {
      const auto base = static_cast<uint32_t>(metadata_->batch_offsets[g.batch]);
      for (size_t i = g.begin; i < g.end; ++i) (*offsets)[i] -= base;
    }
    if (!refused && out_of_bounds(g)) refused = true;
  }
  // A take that fails gives the failure of the groups read one by one, in batch order, each
  // checked against its bounds before its read: the gathered reads below meet failures field
  // by field across the groups, and the bounds of every group before any read.
  auto first_failure = [&](VimraError fallback) -> VimraError {
    // Repeats the take with one `read_batch` per group, a cost paid only on failure. If each group
    // now reads well, as after a passing I/O error, the error that started the replay is returned.
    for (const TakeGroup& g : *groups) {
      if (auto bounds = out_of_bounds(g)) return std::move(*bounds);
      auto rows_of_group = arrow::UInt32Array::from_vector(
          std::vector<uint32_t>(offsets->begin() + g.begin, offsets->begin() + g.end));
      auto read = read_batch(g.batch, ReadBatchParams::indices(std::move(rows_of_group)), projection);
      if (!read) return std::move(read).error();
    }
    return fallback;
  };
  if (refused) return std::unexpected(first_failure(VimraError::invalid_input("no fields requested")));
  // Each field's type, made once.
  auto fields = std::make_shared<std::vector<std::pair<Field, arrow::DataTypeRef>>>();
  // A field whose type does not check out fails the take here, before the gathered reads start.
  for (const Field& f : projection.fields) {
    auto type = VIMRA_TRY(f.check_data_type());
    fields->emplace_back(f, std::move(type));
  }
  // Slices of consecutive groups run at once, each gathering every field of its groups:
  // binary values straight into one array, other fields batch by batch, then joined.
  auto self = std::make_shared<const LegacyFileReader>(*this);
  // With two or more slices, each gets at least `kReadsPerTask` groups, so small takes are not
  // split into tiny tasks. The number of slices is also capped by the reader's I/O parallelism.
  const size_t slices = std::max<size_t>(1, std::min(groups->size() / kReadsPerTask, reader_->io_parallelism()));
  auto slice = [self, offsets, groups, fields, slices](size_t k) -> Result<std::vector<arrow::ArrayRef>> {
    const size_t n = groups->size();
    // Each slice ends where the next begins, which leaves no gap or overlap: 10 groups in 3 slices
    // split as 0..3, 3..6 and 6..10. There are never more slices than groups, so no slice is empty
    // and `parts` below holds at least one array.
    const size_t from = n * k / slices, to = n * (k + 1) / slices;
    std::vector<arrow::ArrayRef> columns;
    for (const auto& [field, type] : *fields) {
      if (is_binary_type(*type)) {
        std::vector<PageRows> pages;
        pages.reserve(to - from);
        for (size_t g = from; g < to; ++g) {
          const TakeGroup& group = (*groups)[g];
          VIMRA_ASSIGN_OR_RETURN(const PageTableEntry* e, lookup_page(*self->page_table_, field, group.batch));
          pages.push_back(PageRows{e->position, e->length,
                                       std::span<const uint32_t>(offsets->data() + group.begin, group.end - group.begin)});
        }
        VIMRA_ASSIGN_OR_RETURN(auto column, take_binary_rows(*self->reader_, type, field.nullable, pages));
        columns.push_back(std::move(column));
        continue;
      }
      std::vector<arrow::ArrayRef> parts;
      parts.reserve(to - from);
      for (size_t g = from; g < to; ++g) {
        const TakeGroup& group = (*groups)[g];
        auto rows_of_group = arrow::UInt32Array::from_vector(
            std::vector<uint32_t>(offsets->begin() + group.begin, offsets->begin() + group.end));
        VIMRA_ASSIGN_OR_RETURN(auto part, self->read_array(field, group.batch, *self->page_table_,
                                                           ReadBatchParams::indices(std::move(rows_of_group))));
        parts.push_back(std::move(part));
      }
      // A lone part is moved out as it is, which spares the copy a join would make.
      if (parts.size() == 1) {
        columns.push_back(std::move(parts.front()));
        continue;
      }
      auto joined = VIMRA_TRY(arrow::compute::concat(parts));
      columns.push_back(std::move(joined));
    }
    return columns;
  };
  auto gathered = map_in_slices<std::vector<arrow::ArrayRef>>(slices, slices, 1, slice);
  if (!gathered) return std::unexpected(first_failure(std::move(gathered).error()));
  auto parts = std::move(*gathered);
  std::vector<arrow::ArrayRef> columns;
  // `parts` is indexed by slice and then by field, and this loop turns it into one column per
  // field. Slices hold consecutive groups, so joining them in slice order keeps the rows ascending
  // and the columns aligned with each other.
  for (size_t i = 0; i < fields->size(); ++i) {
    if (parts.size() == 1) {
      columns.push_back(std::move(parts.front()[i]));
      continue;
    }
    std::vector<arrow::ArrayRef> pieces;
    for (auto& p : parts) pieces.push_back(std::move(p[i]));
    auto joined = VIMRA_TRY(arrow::compute::concat(pieces));
    columns.push_back(std::move(joined));
  }
  return VIMRA_TRY(arrow::RecordBatch::try_new(schema, std::move(columns)));
}

Result<arrow::RecordBatch> LegacyFileReader::read_range(uint64_t start, uint64_t end, const Schema& projection) const {
  auto schema = projection.to_arrow();
  // Returns before the metadata is asked to split the range, so an empty or reversed range gives
  // an empty batch wherever it lies, even past the end of the file.
  if (start >= end) return arrow::RecordBatch::new_empty(schema);
  VIMRA_ASSIGN_OR_RETURN(auto pieces, metadata_->split_row_range(start, end));
  // The batches the range touches, up to the reader's I/O parallelism at once, kept in
  // batch order; the first failure by batch ends the read.
  auto self = std::make_shared<const LegacyFileReader>(*this);
  auto shared_pieces = std::make_shared<const decltype(pieces)>(std::move(pieces));
  auto shared_projection = std::make_shared<const Schema>(projection);
  VIMRA_ASSIGN_OR_RETURN(auto parts, map_in_slices<arrow::RecordBatch>(
                                         shared_pieces->size(), reader_->io_parallelism(), 1,
                                         [self, shared_pieces, shared_projection](size_t i) {
                                           // Each piece pairs a batch number with a row range
                                           // counted from that batch's first row, as `read_batch`
                                           // expects.
                                           const auto& [batch, range] = (*shared_pieces)[i];
                                           return self->read_batch(batch, ReadBatchParams::range(range.first, range.second),
                                                                   *shared_projection);
                                         }));
  // A range that lies within one batch needs no join.
  if (parts.size() == 1) return std::move(parts.front());
  return VIMRA_TRY(arrow::compute::concat_batches(schema, parts));
}

// Columns follow the order of the statistics schema, not of `field_ids`. An id listed twice still
// gives one column, and an id without statistics is passed over. When no field matches, the result
// is `nullopt` and not a batch without columns.
Result<std::optional<arrow::RecordBatch>> LegacyFileReader::read_page_stats(std::span<const int32_t> field_ids) const {
  // The pointer and the optional inside it are tested separately, because the table is reached
  // through both further down.
  if (!stats_page_table_ || !stats_page_table_->has_value() || !metadata_->statistics) return std::nullopt;
  const Schema& stats = metadata_->statistics->schema;
  std::vector<const Field*> kept;
  for (const Field& f : stats.fields) {
    int32_t id = 0;
    auto [ptr, ec] = std::from_chars(f.name.data(), f.name.data() + f.name.size(), id);
    // A statistics field is named by the id of the data field it describes, and the whole name has
    // to be a number: `12` is id 12, while `12a` stops after the digits and is skipped. A number
    // too large for 32 bits is skipped as well.
    if (ec != std::errc() || ptr != f.name.data() + f.name.size()) continue;
    if (std::find(field_ids.begin(), field_ids.end(), id) != field_ids.end()) kept.push_back(&f);
  }
  if (kept.empty()) return std::nullopt;
  const PageTable& table = **stats_page_table_;
  // The kept fields' arrays, up to the reader's I/O parallelism at once (one field is read on
  // this thread); the first failure by field ends the read. The window waits for every read
  // it started, so borrowing this reader is safe. (Read one after another, legacy_file_bench's
  // pushdown scan of times filtered on two columns took 0.87-1.38 ms, this way 1.02-1.06 ms;
  // where reads wait, as on a cloud store, these overlap.)
  VIMRA_ASSIGN_OR_RETURN(auto columns, map_in_slices<arrow::ArrayRef>(
                                           kept.size(), reader_->io_parallelism(), 1, [this, &kept, &table](size_t i) {
                                             // The statistics table is loaded with a single batch,
                                             // so its pages are found under batch 0.
                                             return read_array(*kept[i], 0, table, ReadBatchParams::full());
                                           }));
  arrow::Fields fields;
  for (const Field* f : kept) fields.push_back(f->to_arrow_field());
  auto batch = VIMRA_TRY(arrow::RecordBatch::try_new(arrow::schema(std::move(fields)), std::move(columns)));
  return std::optional<arrow::RecordBatch>(std::move(batch));
}

std::string LegacyFileReader::debug_string() const {
  return debug::Struct("FileReader")
      .field("fragment", fragment_id_)
      .field("path", reader_->path().as_str())
      .finish();
}

// Objects behind shared pointers are counted on their first visit in `ctx`, so metadata and page
// tables used by several readers enter a total once. The schema is held by value and is counted
// for each reader.
size_t LegacyFileReader::owned_footprint(DeepSizeContext& ctx) const {
  size_t n = 0;
  if (reader_ && ctx.first_visit(reader_.get())) n += reader_->deep_size_of();
  if (metadata_ && ctx.first_visit(metadata_.get())) n += sizeof(Metadata) + metadata_->deep_size_of_children(ctx);
  if (page_table_ && ctx.first_visit(page_table_.get())) n += sizeof(PageTable) + page_table_->owned_footprint();
  // Uses the capacity and not the size, since spare slots occupy memory too; the loop after it
  // adds what the fields themselves own.
  n += schema_.fields.capacity() * sizeof(Field);
  for (const Field& f : schema_.fields) n += f.deep_size();
  for (const auto& [k, v] : schema_.metadata) n += sizeof(arrow::Metadata::value_type) + k.capacity() + v.capacity();
  if (stats_page_table_ && ctx.first_visit(stats_page_table_.get())) {
    n += sizeof(std::optional<PageTable>);
    if (*stats_page_table_) n += (*stats_page_table_)->owned_footprint();
  }
  return n;
}

namespace {

// Without a cache the loader runs on each call and `key` goes unused. Both paths hand back a
// shared pointer to a const value, so callers need not know which one was taken.
template <typename T, typename Loader>
Result<std::shared_ptr<const T>> load_from_cache(const VimraCache* cache, std::string key, Loader&& loader) {
  if (cache == nullptr) {
    VIMRA_ASSIGN_OR_RETURN(T value, loader());
    return std::make_shared<const T>(std::move(value));
  }
  return cache->get_or_insert<T>(std::move(key), [&](std::string) { return loader(); });
}

}  // namespace

// A file without statistics gives an empty optional, which is a value and not an error, so it can
// be kept in the cache like a loaded table. The key is a `stats` child of the file's path, which
// keeps it apart from the data page table stored under the path itself.
Result<StatsPageTableRef> LegacyFileReader::read_stats_page_table(const io::ReaderRef& reader, const VimraCache* cache) {
  std::string key(reader->path().child("stats").as_str());
  return load_from_cache<std::optional<PageTable>>(cache, std::move(key), [&]() -> Result<std::optional<PageTable>> {
    VIMRA_ASSIGN_OR_RETURN(MetadataRef metadata, read_file_metadata(reader, cache));
    if (!metadata->statistics) return std::optional<PageTable>();
    const auto& fields = metadata->statistics->fields;
    // No writer keeps statistics of no field: such a record names no last field id to read to.
    if (fields.empty()) {
      return std::unexpected(VimraError::corrupt_file(std::string(reader->path().as_str()),
                                                      "the page statistics list no field"));
    }
    // The table is loaded from field id 0 up to the largest id listed, for one batch. The ids need
    // not be sorted, hence the search for the maximum, which relies on the list having been found
    // non-empty above.
    int32_t max_id = *std::max_element(fields.begin(), fields.end());
    VIMRA_ASSIGN_OR_RETURN(PageTable table,
                           PageTable::load(reader, metadata->statistics->page_table_position, 0, max_id, 1));
    return std::optional<PageTable>(std::move(table));
  });
}

Result<LegacyFileReader> LegacyFileReader::open_from_reader(std::string_view path, io::ReaderRef reader,
                                                            MetadataRef metadata, Schema schema, uint32_t fragment_id,
                                                            int32_t field_id_offset, int32_t max_field_id,
                                                            const VimraCache* cache) {
  io::keep_freed_read_buffers_committed();
  // Must be settled before the data page table is loaded, which takes its position and batch count
  // from here. The statistics task does not use this copy; it asks for the metadata again through
  // `cache`.
  if (!metadata) {
    VIMRA_ASSIGN_OR_RETURN(metadata, read_file_metadata(reader, cache));
  }
  auto batches = static_cast<int32_t>(metadata->num_batches());
  // The two page tables load at the same time; the first error, the data table's first,
  // fails the open once both have ended.
  auto stats_load = rt::spawn([reader, cache]() { return read_stats_page_table(reader, cache); });
  Result<PageTableRef> table = load_from_cache<PageTable>(cache, std::string(path), [&]() -> Result<PageTable> {
    return PageTable::load(reader, metadata->page_table_position, field_id_offset, max_field_id, batches);
  });
  // Joined before either result is tested. The task holds the bare `cache` pointer, and returning
  // early on a data table error could leave it running after the caller has let the cache go.
  Result<StatsPageTableRef> stats = join(std::move(stats_load));
  VIMRA_TRY(table);
  VIMRA_TRY(stats);
  return LegacyFileReader(std::move(reader), std::move(metadata), std::move(*table), std::move(schema),
                          std::move(*stats), fragment_id);
}

Result<LegacyFileReader> LegacyFileReader::open(const io::ObjectStore& store, const io::Path& path, Schema schema,
                                                uint32_t fragment_id, int32_t field_id_offset, int32_t max_field_id,
                                                const VimraCache* cache) {
  VIMRA_ASSIGN_OR_RETURN(io::ReaderRef reader, store.open(path));
  VIMRA_ASSIGN_OR_RETURN(MetadataRef metadata, read_file_metadata(reader, cache));
  return open_from_reader(path.as_str(), std::move(reader), std::move(metadata), std::move(schema), fragment_id,
                          field_id_offset, max_field_id, cache);
}

// Walks down through the children until it meets a dictionary type, then reads the stored values
// into that field. Needed before `read_dictionary_field` can serve the field. Nothing checks for
// values already present, so a second call reads them again.
Status load_dictionary_values(Field& field, const io::ReaderRef& reader) {
  auto type = VIMRA_TRY(field.check_data_type());
  if (type->id() != TypeId::Dictionary) {
    for (Field& child : field.children) VIMRA_TRY(load_dictionary_values(child, reader));
    return {};
  }
  if (!field.dictionary) {
    return std::unexpected(VimraError::schema(fmt::format("The dictionary field `{}` has no stored dictionary", field.name)));
  }
  const auto& value_type = type->dictionary_value();
  const FieldDictionary& d = *field.dictionary;
  arrow::ArrayRef values;
  // The value type decides the page format: binary-like values are read from a binary page,
  // integers, floats and decimals from a plain page. Other value types are refused before anything
  // is read.
  if (value_type->is_binary_like()) {
    // Empty values come back as nulls only where the field can hold nulls: a non-null
    // field's empty values are values, and reading them as nulls put nulls into a field
    // declared without them.
    VIMRA_ASSIGN_OR_RETURN(values, read_binary_page(reader, value_type, field.nullable, d.offset, d.length,
                                                    ReadBatchParams::full()));
  } else if (value_type->is_integer() || value_type->is_floating() || value_type->id() == TypeId::Decimal128 ||
             value_type->id() == TypeId::Decimal256) {
    VIMRA_ASSIGN_OR_RETURN(values, read_fixed_stride_page(reader, value_type, d.offset, d.length, ReadBatchParams::full()));
  } else {
    return std::unexpected(
        VimraError::schema(fmt::format("Does not support {} as dictionary value type", value_type->to_string())));
  }
  // Assigned only after the read has succeeded, so a failure leaves whatever `values` held before.
  field.dictionary->values = std::move(values);
  return {};
}

// Stops at the first field that fails. Fields before it keep the values they have loaded, so a
// failed call can leave the schema partly filled.
Status load_schema_dictionaries(Schema& schema, const io::ReaderRef& reader) {
  for (Field& f : schema.fields) VIMRA_TRY(load_dictionary_values(f, reader));
  return {};
}

}  // namespace vimra::datafile::v1

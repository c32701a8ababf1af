/*
 * Turns Arrow arrays into page-encoding tasks, one physical column per leaf field. The strategy
 * walks the field tree depth first and builds a matching tree of encoders, taking a column index
 * at each leaf. Batches go down that tree through maybe_encode: a struct adds its validity and a
 * list its offsets to the RepDefBuilder, then the leaf adds its own layer and queues the array.
 * When the queue releases a batch, do_flush wraps arrays and levels in a task. Call flush after
 * the last batch and before finish, which describes columns but emits no pages.
 */
#include "vimra-encoding/structural/field_encoders.h"

#include <fmt/format.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-arrow/vector_ops.h"
#include "vimra-core/arrow_error.h"
#include "vimra-encoding/compression/compression.h"

namespace vimra::encoding {

namespace {

using Columns = Result<std::vector<EncodedColumn>>;

rt::Future<Columns> ready_columns(Columns c) { return rt::Future<Columns>::ready(std::move(c)); }

// The recorded bitmap: the caller's own when its arrays may be kept, else a fresh copy so a
// buffered builder never keeps the caller's batch alive.
arrow::NullBuffer kept_validity(const arrow::NullBuffer& nulls, bool keep_input_arrays) {
  if (keep_input_arrays) return nulls;
  return *deep_clone_validity(nulls);
}

void append_tasks(std::vector<EncodeTask>& into, std::vector<EncodeTask> more) {
  for (auto& t : more) into.push_back(std::move(t));
}

// Types that become one leaf column with no encoder below; a FixedSizeList keeps its items inside
// that column. Dictionary and Struct stay out because do_create_field_encoder must first look at
// their value type or packing.
bool is_primitive(arrow::TypeId id) {
  using T = arrow::TypeId;
  switch (id) {
    case T::Null: case T::Boolean: case T::Int8: case T::Int16: case T::Int32: case T::Int64: case T::UInt8:
    case T::UInt16: case T::UInt32: case T::UInt64: case T::Float16: case T::Float32: case T::Float64:
    case T::Timestamp: case T::Date32: case T::Date64: case T::Time32: case T::Time64: case T::Duration:
    case T::Interval: case T::Binary: case T::FixedSizeBinary: case T::LargeBinary: case T::Utf8:
    case T::LargeUtf8: case T::FixedSizeList: case T::Decimal128: case T::Decimal256:
      return true;
    default:
      return false;
  }
}

// The validity of the entries a list sees from the struct layers right above it: those
// entries map one to one onto the list's rows.
std::optional<arrow::NullBuffer> outer_struct_validity(const RepDefBuilder& b) {
  // Layers were added from the outside in, so the reverse walk starts nearest the list. A layer
  // without a bitmap has no nulls and is skipped; the first layer of another kind ends the walk,
  // since entries above it need not line up with these rows. Struct bitmaps 1,1,0 and 1,0,1
  // combine to 1,0,0.
  std::optional<arrow::BooleanBuffer> bits;
  for (auto it = b.repdefs.rbegin(); it != b.repdefs.rend(); ++it) {
    const auto* v = std::get_if<ValidityDesc>(&*it);
    if (v == nullptr) break;
    if (!v->validity) continue;
    bits = bits ? (*bits & v->validity->inner()) : v->validity->inner();
  }
  if (!bits) return std::nullopt;
  return arrow::NullBuffer(*bits);
}

}  // namespace

// ---- primitive ----

PrimitiveStructuralEncoder::PrimitiveStructuralEncoder(Field field, uint32_t column_index, uint64_t cache_bytes,
                                                       bool keep_input_arrays,
                                                       std::shared_ptr<const CompressionStrategy> compression_strategy,
                                                       std::shared_ptr<const arrow::Metadata> encoding_metadata,
                                                       std::shared_ptr<const EncodingSettings> settings)
    : field_(std::move(field)),
      column_index_(column_index),
      keep_input_arrays_(keep_input_arrays),
      accumulation_queue_(cache_bytes, column_index, keep_input_arrays),
      compression_strategy_(std::move(compression_strategy)),
      encoding_metadata_(std::move(encoding_metadata)),
      settings_(settings ? std::move(settings) : EncodingSettings::from_process()) {}

// The leaf adds its validity as the innermost layer. Levels and array are then stored side by side
// and must leave together, or a page would get the levels of other arrays. row_number and num_rows
// count top-level rows, so under a list they can differ from the array's length.
Result<std::vector<EncodeTask>> PrimitiveStructuralEncoder::maybe_encode(arrow::ArrayRef array, OutOfLineBuffers&,
                                                                         RepDefBuilder repdef, uint64_t row_number,
                                                                         uint64_t num_rows) {
  const auto id = array->type_id();
  if (id == arrow::TypeId::Dictionary) {
    // No page layout stores a dictionary block and no reader gives one back.
    return std::unexpected(VimraError::not_supported(fmt::format(
        "cannot encode field {}: dictionary arrays are not supported by format 2.1", field_.name)));
  }
  // Arrow's Null type carries no bitmap although its values are all null, so one is built; without
  // it the array would be recorded as free of nulls.
  if (id == arrow::TypeId::Null) {
    repdef.add_validity_bitmap(arrow::NullBuffer::new_null(array->length()));
  } else if (array->nulls()) {
    repdef.add_validity_bitmap(kept_validity(*array->nulls(), keep_input_arrays_));
  } else {
    // The layer is recorded even without nulls, so that arrays with and without a bitmap end up
    // with the same number of layers.
    repdef.add_no_null(static_cast<uint64_t>(array->length()));
  }
  accumulated_repdefs_.push_back(std::move(repdef));
  auto batch = accumulation_queue_.insert(std::move(array), row_number, num_rows);
  std::vector<EncodeTask> tasks;
  // The batch covers the arrays queued before this one too, hence its own row_number and num_rows.
  // The exchange leaves accumulated_repdefs_ empty for the next page.
  if (batch) {
    tasks.push_back(do_flush(std::move(batch->arrays), std::exchange(accumulated_repdefs_, {}), batch->row_number,
                             batch->num_rows));
  }
  return tasks;
}

Result<std::vector<EncodeTask>> PrimitiveStructuralEncoder::flush(OutOfLineBuffers&) {
  std::vector<EncodeTask> tasks;
  if (auto batch = accumulation_queue_.flush()) {
    tasks.push_back(do_flush(std::move(batch->arrays), std::exchange(accumulated_repdefs_, {}), batch->row_number,
                             batch->num_rows));
  }
  return tasks;
}

rt::Future<Columns> PrimitiveStructuralEncoder::finish(OutOfLineBuffers&) {
  // The pages already left through maybe_encode and flush, so only the column encoding remains.
  // The mutable accessor marks it as the values kind without filling anything in.
  std::vector<EncodedColumn> cols(1);
  cols[0].encoding.mutable_values();
  return ready_columns(std::move(cols));
}

EncodeTask PrimitiveStructuralEncoder::do_flush(std::vector<arrow::ArrayRef> arrays, std::vector<RepDefBuilder> repdefs,
                                                uint64_t row_number, uint64_t num_rows) {
  // The task copies the field and the shared pointers and takes over the arrays and levels, so the
  // encoder can go on accumulating or be destroyed while it runs. It moves its captures out and
  // can therefore run only once.
  return spawn_encode_task([column_idx = column_index_, strategy = compression_strategy_, field = field_,
                            metadata = encoding_metadata_, settings = settings_, arrays = std::move(arrays),
                            repdefs = std::move(repdefs), row_number, num_rows]() mutable -> Result<EncodedPage> {
    return encode_structural_primitive(std::move(arrays), std::move(repdefs), field, strategy, metadata, row_number,
                                       num_rows, column_idx, *settings);
  });
}

// ---- struct ----

Result<std::vector<EncodeTask>> StructStructuralEncoder::maybe_encode(arrow::ArrayRef array,
                                                                      OutOfLineBuffers& external,
                                                                      RepDefBuilder repdef, uint64_t row_number,
                                                                      uint64_t num_rows) {
  const auto& st = arrow::as<arrow::StructArray>(*array);
  if (st.nulls()) {
    repdef.add_validity_bitmap(kept_validity(*st.nulls(), keep_input_arrays_));
  } else {
    repdef.add_no_null(static_cast<uint64_t>(st.length()));
  }
  std::vector<EncodeTask> tasks;
  // Each child gets its own copy of repdef with the layers down to this struct, so levels added
  // for one child do not reach its sibling. Children and array columns are matched by position.
  for (size_t k = 0; k < children_.size(); ++k) {
    VIMRA_ASSIGN_OR_RETURN(auto t, children_[k]->maybe_encode(st.column(k), external, repdef, row_number, num_rows));
    append_tasks(tasks, std::move(t));
  }
  return tasks;
}

Result<std::vector<EncodeTask>> StructStructuralEncoder::flush(OutOfLineBuffers& external) {
  std::vector<EncodeTask> tasks;
  for (auto& c : children_) {
    VIMRA_ASSIGN_OR_RETURN(auto t, c->flush(external));
    append_tasks(tasks, std::move(t));
  }
  return tasks;
}

rt::Future<Columns> StructStructuralEncoder::finish(OutOfLineBuffers& external) {
  std::vector<rt::Future<Columns>> futures;
  // All children are asked to finish before any result is awaited. The lambda below runs at once,
  // so the waiting happens in this call and the returned future is already complete; the first
  // error becomes the result. Columns come out in child order, the order in which their indices
  // were taken.
  for (auto& c : children_) futures.push_back(c->finish(external));
  return ready_columns([&]() -> Columns {
    std::vector<EncodedColumn> cols;
    for (auto& f : futures) {
      for (auto& c : VIMRA_TRY(wait_for_columns(std::move(f)))) cols.push_back(std::move(c));
    }
    return cols;
  }());
}

uint32_t StructStructuralEncoder::num_columns() const {
  uint32_t n = 0;
  for (const auto& c : children_) n += c->num_columns();
  return n;
}

// ---- list ----

namespace {

// The list's values without those under null lists (or under null structs right above the
// list), with offsets from 0 over what is kept.
template <typename O>
Result<std::pair<arrow::ArrayRef, std::vector<int64_t>>> filter_hidden_values(
    const arrow::GenericListArray<O>& list, const arrow::NullBuffer& visible) {
  // Marks the values in visible windows and filters the child array by that mask. Offsets 0,2,5,6
  // with visibility 1,0,1 keep values 0, 1 and 5 and give new offsets 0,2,2,3: a hidden list stays
  // as an empty window, so there are still n + 1 offsets. The mask needs one flag per child value,
  // including those outside the windows of a sliced list.
  const auto offs = list.value_offsets();
  const int64_t n = list.length();
  const int64_t total = list.values()->length();
  std::vector<bool> keep(static_cast<size_t>(total), false);
  std::vector<int64_t> new_offsets;
  new_offsets.reserve(static_cast<size_t>(n) + 1);
  new_offsets.push_back(0);
  int64_t running = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (visible.is_valid(i)) {
      for (auto k = static_cast<int64_t>(offs[i]); k < static_cast<int64_t>(offs[i + 1]); ++k) {
        keep[static_cast<size_t>(k)] = true;
      }
      running += static_cast<int64_t>(offs[i + 1] - offs[i]);
    }
    new_offsets.push_back(running);
  }
  auto filtered = VIMRA_TRY(arrow::compute::filter(*list.values(), *arrow::BooleanArray::from_vector(keep)));
  return std::make_pair(filtered, std::move(new_offsets));
}

// Adds the list's layer to repdef and returns the values for the child, which have to match the
// recorded offsets. Values go through a filter only if null lists or null structs cover some;
// otherwise the window is sliced.
template <typename O>
Result<arrow::ArrayRef> record_list(const arrow::GenericListArray<O>& list, RepDefBuilder& repdef,
                                    bool keep_input_arrays) {
  std::optional<arrow::NullBuffer> own;
  if (list.nulls()) own = kept_validity(*list.nulls(), keep_input_arrays);
  const auto offs = list.value_offsets();
  const int64_t n = list.length();

  // A struct null right above the list hides its window; Arrow may still give it values.
  if (auto outer = outer_struct_validity(repdef)) {
    // The layers above are read before add_offsets, because this list's own layer would end the
    // walk in outer_struct_validity at once. Only a non-empty window under a null struct matters:
    // with outer validity 1,0, offsets 0,2,4 need the filter and 0,2,2 do not.
    bool hidden_values = false;
    for (int64_t i = 0; i < n && !hidden_values; ++i) {
      hidden_values = outer->is_null(i) && offs[i + 1] != offs[i];
    }
    if (hidden_values) {
      // A list is hidden if it is null itself or sits under a null struct. The layer still records
      // `own` alone, as the struct's nulls have a layer already.
      auto visible = own ? arrow::NullBuffer(own->inner() & outer->inner()) : *outer;
      VIMRA_ASSIGN_OR_RETURN(auto filtered, filter_hidden_values(list, visible));
      repdef.add_offsets(std::span<const int64_t>(filtered.second), own);
      return filtered.first;
    }
  }
  const bool garbage = repdef.add_offsets(offs, own);
  if (garbage && n > 0 && own) {
    VIMRA_ASSIGN_OR_RETURN(auto filtered, filter_hidden_values(list, *own));
    return filtered.first;
  }
  // A sliced list need not start at 0: offsets 4,6,9 give slice(4, 5). With no lists there is a
  // single offset, so first and last are the same and the slice is empty.
  const auto first = static_cast<int64_t>(offs[0]);
  return list.values()->slice(first, static_cast<int64_t>(offs[static_cast<size_t>(n)]) - first);
}

}  // namespace

Result<std::vector<EncodeTask>> ListStructuralEncoder::maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                                                    RepDefBuilder repdef, uint64_t row_number,
                                                                    uint64_t num_rows) {
  // Anything that is not a List is read as a LargeList, so the field must be one of the two. The
  // row numbers go down unchanged because they count top-level rows, not list items.
  arrow::ArrayRef values;
  if (array->type_id() == arrow::TypeId::List) {
    VIMRA_ASSIGN_OR_RETURN(values, record_list(arrow::as<arrow::ListArray>(*array), repdef, keep_input_arrays_));
  } else {
    VIMRA_ASSIGN_OR_RETURN(values,
                           record_list(arrow::as<arrow::LargeListArray>(*array), repdef, keep_input_arrays_));
  }
  return child_->maybe_encode(std::move(values), external, std::move(repdef), row_number, num_rows);
}

// ---- blob ----

Result<std::unique_ptr<BlobStructuralEncoder>> BlobStructuralEncoder::create(
    const Field& field, uint32_t column_index, uint64_t cache_bytes, bool keep_input_arrays,
    std::shared_ptr<const CompressionStrategy> compression_strategy,
    std::shared_ptr<const EncodingSettings> settings) {
  // The packed mark makes the two integers one column instead of two, as the single column index
  // requires. The nullable flag follows the blob field, since the descriptors carry its nulls.
  arrow::Metadata metadata{{"vimra-encoding:packed", "true"}};
  auto arrow_field = arrow::field(
      field.name,
      arrow::struct_({arrow::field("position", arrow::uint64(), false), arrow::field("size", arrow::uint64(), false)}),
      field.nullable, std::move(metadata));
  VIMRA_ASSIGN_OR_RETURN(auto descriptor, Field::try_from_arrow_owned(arrow_field));
  // The blob's top-level metadata stays with the blob: the descriptors take the defaults.
  auto enc = std::make_unique<PrimitiveStructuralEncoder>(std::move(descriptor), column_index, cache_bytes,
                                                          keep_input_arrays, std::move(compression_strategy),
                                                          std::make_shared<const arrow::Metadata>(),
                                                          std::move(settings));
  return std::unique_ptr<BlobStructuralEncoder>(new BlobStructuralEncoder(std::move(enc)));
}

Result<arrow::ArrayRef> BlobStructuralEncoder::make_descriptors(const arrow::ArrayRef& array,
                                                                OutOfLineBuffers& external) {
  if (array->type_id() != arrow::TypeId::LargeBinary) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("Expected LargeBinary array, got {}", array->data_type()->to_string())));
  }
  const auto& bin = arrow::as<arrow::LargeBinaryArray>(*array);
  const auto n = static_cast<size_t>(bin.length());
  std::vector<uint64_t> positions(n, 0), sizes(n, 0);
  // Null and empty values both leave (0, 0) and add no buffer; the struct's validity tells them
  // apart. For "abc", null and "" the rows are (p, 3), a null, and a valid (0, 0), where p is the
  // position add_buffer returned.
  for (size_t i = 0; i < n; ++i) {
    if (bin.is_null(static_cast<int64_t>(i))) continue;
    auto v = bin.value(static_cast<int64_t>(i));
    if (v.empty()) continue;
    positions[i] = external.add_buffer(
        VimraBuffer::copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size())));
    sizes[i] = v.size();
  }
  auto st = VIMRA_TRY(arrow::StructArray::try_new_with_length(
      {arrow::field("position", arrow::uint64(), false), arrow::field("size", arrow::uint64(), false)},
      {arrow::UInt64Array::from_vector(std::move(positions)), arrow::UInt64Array::from_vector(std::move(sizes))},
      bin.nulls(), static_cast<int64_t>(n)));
  return arrow::ArrayRef(st);
}

Result<std::vector<EncodeTask>> BlobStructuralEncoder::maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                                                    RepDefBuilder repdef, uint64_t row_number,
                                                                    uint64_t num_rows) {
  // Values join the external buffers here and not in the page task, because the descriptors must
  // hold their positions before they are queued. The blob's nulls travel on the struct, where the
  // leaf encoder finds and records them.
  VIMRA_ASSIGN_OR_RETURN(auto descriptors, make_descriptors(array, external));
  return descriptor_encoder_->maybe_encode(std::move(descriptors), external, std::move(repdef), row_number, num_rows);
}

// ---- strategy ----

StructuralEncodingStrategy::StructuralEncodingStrategy(std::shared_ptr<const CompressionStrategy> compression_strategy,
                                                       VimraFileVersion version,
                                                       std::shared_ptr<const EncodingSettings> settings)
    : compression_strategy_(std::move(compression_strategy)),
      version_(version),
      settings_(settings ? std::move(settings) : EncodingSettings::from_process()) {}

StructuralEncodingStrategy StructuralEncodingStrategy::for_v2_1() {
  return StructuralEncodingStrategy(std::make_shared<DefaultCompressionStrategy>());
}

Result<std::unique_ptr<FieldEncoder>> StructuralEncodingStrategy::create_field_encoder(
    const FieldEncodingStrategy& root, const Field& field, ColumnIndexSequence& column_index,
    const EncodingOptions& options) const {
  // The top-level field's metadata is copied once and shared by the leaves below it, blobs
  // excepted, so a nested leaf gets its root's metadata next to its own Field.
  return do_create_field_encoder(root, field, column_index, options,
                                 std::make_shared<const arrow::Metadata>(field.metadata));
}

Result<std::unique_ptr<FieldEncoder>> StructuralEncodingStrategy::do_create_field_encoder(
    const FieldEncodingStrategy& root, const Field& field, ColumnIndexSequence& column_index,
    const EncodingOptions& options, const std::shared_ptr<const arrow::Metadata>& root_metadata) const {
  // A column index is taken when a leaf is built, children in order, so struct<a: int32, b:
  // list<utf8>> gives a the first index and b's items the second.
  // create_structural_field_scheduler walks the schema the same way, and the two have to stay in
  // step.
  const auto type = field.data_type();
  const auto id = type->id();
  // Calling this uses up a column index, so it is called only on paths that return the leaf.
  auto primitive = [&]() -> std::unique_ptr<FieldEncoder> {
    const uint32_t col = column_index.next_column_index(static_cast<uint32_t>(field.id));
    return std::make_unique<PrimitiveStructuralEncoder>(field, col, options.cache_bytes_per_column,
                                                        options.keep_input_arrays, compression_strategy_,
                                                        root_metadata, settings_);
  };
  // The key's presence decides, whatever its value. The test comes before is_primitive, which
  // accepts both binary types and would otherwise turn the field into a plain column.
  if (field.metadata.contains("vimra-encoding:blob")) {
    if (id != arrow::TypeId::Binary && id != arrow::TypeId::LargeBinary) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Blob encoding only supports Binary/LargeBinary, got {}", type->to_string())));
    }
    const uint32_t col = column_index.next_column_index(static_cast<uint32_t>(field.id));
    VIMRA_ASSIGN_OR_RETURN(auto blob, BlobStructuralEncoder::create(field, col, options.cache_bytes_per_column,
                                                                    options.keep_input_arrays, compression_strategy_,
                                                                    settings_));
    return std::unique_ptr<FieldEncoder>(std::move(blob));
  }
  if (is_primitive(id)) return primitive();
  switch (id) {
    case arrow::TypeId::List:
    case arrow::TypeId::LargeList: {
      VIMRA_CHECK(field.children.size() == 1, "a list field has one child");
      VIMRA_ASSIGN_OR_RETURN(auto child,
                             do_create_field_encoder(root, field.children[0], column_index, options, root_metadata));
      return std::unique_ptr<FieldEncoder>(
          std::make_unique<ListStructuralEncoder>(options.keep_input_arrays, std::move(child)));
    }
    case arrow::TypeId::Struct: {
      // Its children are checked when its pages are encoded: values of whole bytes only.
      if (field.is_packed_struct()) return primitive();
      std::vector<std::unique_ptr<FieldEncoder>> children;
      for (const auto& c : field.children) {
        VIMRA_ASSIGN_OR_RETURN(auto enc, do_create_field_encoder(root, c, column_index, options, root_metadata));
        children.push_back(std::move(enc));
      }
      return std::unique_ptr<FieldEncoder>(
          std::make_unique<StructStructuralEncoder>(options.keep_input_arrays, std::move(children)));
    }
    case arrow::TypeId::Dictionary: {
      const auto& value_type = type->dictionary_value();
      if (is_primitive(value_type->id())) return primitive();
      return std::unexpected(VimraError::not_supported(fmt::format(
          "cannot encode a dictionary column whose value type is a logical type ({})", value_type->to_string())));
    }
    default:
      return std::unexpected(VimraError::not_supported(
          fmt::format("cannot encode field {} of type {}: format 2.1 has no encoding for it", field.name,
                      type->to_string())));
  }
}

std::string StructuralEncodingStrategy::debug_string() const {
  return fmt::format("StructuralEncodingStrategy {{ compression_strategy: {}, version: {} }}",
                     compression_strategy_ ? compression_strategy_->debug_string() : "None",
                     version_debug_name(version_));
}

}  // namespace vimra::encoding

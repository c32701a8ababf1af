/*
 * Turns Arrow arrays into encoded pages for format 2.0 columns. The strategy walks the field tree,
 * takes a column number for each parent before its children, and builds a matching tree of field
 * encoders. Arrays fed to maybe_encode travel down to the leaves, wait in an AccumulationQueue,
 * and leave it as a batch when the byte budget is passed or on flush; the batch is then cut into
 * pages, one EncodeTask each. Flush has to come before finish, because a primitive column's finish
 * does not look at its queue. Pages come back through the tasks, while finish delivers the column
 * records and a struct's header page.
 */
#include "vimra-encoding/field_encoder.h"

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/struct_array.h"
#include "vimra-core/join_error.h"

namespace vimra::encoding {

namespace {

using Columns = Result<std::vector<EncodedColumn>>;

// The finish methods here do their work before they return, so the future they hand out already
// holds its result.
rt::Future<Columns> ready_columns(Columns c) { return rt::Future<Columns>::ready(std::move(c)); }

EncodedColumn values_column() {
  EncodedColumn c;
  // Calling the mutable accessor is what selects the values variant of the message; there is
  // nothing to fill in.
  c.encoding.mutable_values();
  return c;
}

// Deep copy, so the caller's batch can be freed while the copy waits for its page. Of the
// array's own rows: a slice's copy is made from its rows alone (copying each buffer whole made
// a write of many small slices of one batch hold a copy of the whole batch for every slice,
// 17 GB for the 24 MB shuffled into 1,024 files); a type the row copy does not know is copied
// buffer by buffer, whole.
arrow::ArrayRef deep_copy(const arrow::ArrayRef& a) {
  if (auto rows = arrow::compute::copy_rows(*a)) return std::move(*rows);
  // A std::function rather than a plain lambda, because the copy calls itself for the children.
  std::function<arrow::ArrayData(const arrow::ArrayData&)> copy = [&](const arrow::ArrayData& d) {
    // Type, length and offset are taken over as they are. They stay right because each buffer
    // below is copied whole, so row positions do not move.
    arrow::ArrayData out = d;
    for (auto& b : out.buffers) b = arrow::Buffer::copy_from(b.data(), b.size());
    if (out.nulls) {
      auto& bits = out.nulls->inner();
      // The bitmap is copied whole too, so it keeps its bit offset and length, and the known null
      // count is passed on.
      out.nulls = arrow::NullBuffer(
          arrow::BooleanBuffer(arrow::Buffer::copy_from(bits.inner().data(), bits.inner().size()), bits.offset(),
                               bits.len()),
          out.nulls->null_count());
    }
    for (auto& c : out.children) c = copy(c);
    return out;
  };
  return arrow::make_array(copy(a->data()));
}

}  // namespace

// Unwraps three layers in turn: the join, the runtime's result for the work, and the encoder's own
// result. The first two become Internal errors with the common prefix; the third is returned
// unchanged. The page or error is moved out, so call this once per task.
Result<EncodedPage> EncodeTask::get() {
  if (error_) return std::unexpected(std::move(*error_));
  // Each constructor fills exactly one of error_ and future_, so with no error the future is
  // present.
  auto joined = future_->get();
  if (!joined) {
    // error text kept as a display: a task that died is Internal with the runtime's text
    return std::unexpected(
        VimraError::internal(fmt::format("Encoding task failed with error: {}", joined.error().to_string())));
  }
  auto& outer = *joined;
  if (!outer) {
    // error text kept as a display: as for a task that died (a throw, the pool's refusal); the
    // encoder's own error travels inside and is returned as it is
    return std::unexpected(
        VimraError::internal(fmt::format("Encoding task failed with error: {}", outer.error().to_string())));
  }
  return std::move(*outer);
}


// Starts one page encode and wraps its outcome so that EncodeTask::get can tell a failed run from
// a failed encode. Nothing the encoder reports is seen here; it surfaces when the task is waited
// for.
EncodeTask spawn_encode_task(std::function<Result<EncodedPage>()> work) {
  // The outer result is the runtime's: a work that throws or never runs is told apart from an
  // encoder's own error, which travels inside.
  auto encode = [work = std::move(work)]() -> Result<Result<EncodedPage>> {
    try {
      return work();
    } catch (const std::exception& e) {
      // error text kept as a display: an encoder that throws is Internal, which takes a message
      return std::unexpected(VimraError::internal(e.what()));
    }
  };
  // The switch is read when the task is spawned, on the spawning thread, so it has to be on during
  // maybe_encode or flush; turning it on around get has no effect.
  if (InlineEncodes::active()) {
    // The work runs to its end here, and its result goes into a ready future with the same layers
    // as a pool task, so get needs no second path.
    return EncodeTask(SpawnCpuFuture<Result<EncodedPage>>::ready(
        detail::run_cpu_work<Result<EncodedPage>>(encode, std::source_location::current())));
  }
  return EncodeTask(spawn_cpu(std::move(encode)));
}

Result<std::vector<EncodedColumn>> wait_for_columns(rt::Future<Result<std::vector<EncodedColumn>>> finished) {
  // The macro strips the future's own result and returns early on a join error. What remains is
  // the child's result, which may itself be an error.
  Columns columns = VIMRA_TRY(finished.get());
  return columns;
}

namespace {
// Counts one ArrayData record per node of the tree: a struct array with two leaf children adds
// three records.
uint64_t structure_bytes(const arrow::ArrayData& d) {
  uint64_t n = sizeof(arrow::ArrayData);
  for (const auto& c : d.children) n += structure_bytes(c);
  return n;
}
}  // namespace

uint64_t AccumulationQueue::memory_size_of(const arrow::Array& array) {
  return static_cast<uint64_t>(array.memory_size()) + structure_bytes(array.data());
}

std::optional<AccumulationQueue::Batch> AccumulationQueue::insert(arrow::ArrayRef array, uint64_t row_number,
                                                                 uint64_t num_rows) {
  // UINT64_MAX marks an empty batch. Only the first array sets the row number, so a batch carries
  // the row at which it starts.
  if (row_number_ == UINT64_MAX) row_number_ = row_number;
  num_rows_ += num_rows;
  // Measured on the array as it arrived, before any copy is made.
  current_bytes_ += memory_size_of(*array);
  // The comparison is strict, so a batch exactly at the budget stays. With a budget of 8 MiB and
  // arrays counted at 5 MiB each, the first is kept and the second brings the sum to 10 MiB and
  // releases both.
  if (current_bytes_ > cache_bytes_) {
    // Handed on at once: no copy is needed.
    buffered_.push_back(std::move(array));
    return flush();
  }
  // With keep_original_array_ set, the queue holds on to the caller's array itself, and its memory
  // stays in use until the batch has been encoded.
  buffered_.push_back(keep_original_array_ ? std::move(array) : deep_copy(array));
  return std::nullopt;
}

std::optional<AccumulationQueue::Batch> AccumulationQueue::flush() {
  if (buffered_.empty()) return std::nullopt;
  Batch b{std::move(buffered_), row_number_, num_rows_};
  // A moved-from vector has no promised content, so it is cleared explicitly; the counters and the
  // row marker are reset with it so the next insert starts a new batch.
  buffered_.clear();
  current_bytes_ = 0;
  row_number_ = UINT64_MAX;
  num_rows_ = 0;
  return b;
}

// The encoder is chosen on the calling thread, before anything is spawned, so a failed choice is
// returned from here at once. Failures while building the block or encoding it come out of the
// task instead.
Result<EncodeTask> create_encode_task(std::vector<arrow::ArrayRef> arrays, const Field& field,
                                      std::shared_ptr<const ArrayEncodingStrategy> strategy, uint32_t column_index) {
  VIMRA_ASSIGN_OR_RETURN(std::unique_ptr<ArrayEncoder> encoder, strategy->create_array_encoder(arrays, field));
  auto type = field.data_type();
  // The task is stored in a std::function, which needs a copyable callable; a captured unique_ptr
  // would not compile, hence the shared one.
  std::shared_ptr<ArrayEncoder> enc(std::move(encoder));
  return spawn_encode_task([arrays = std::move(arrays), enc, type, column_index]() -> Result<EncodedPage> {
    uint64_t num_values = 0;
    for (const auto& a : arrays) num_values += static_cast<uint64_t>(a->length());
    VIMRA_ASSIGN_OR_RETURN(DataBlock block, DataBlock::from_arrays(arrays, num_values));
    // Buffer numbering starts again at 0 for each page.
    uint32_t buffer_index = 0;
    VIMRA_ASSIGN_OR_RETURN(EncodedArray encoded, enc->encode(std::move(block), type, buffer_index));
    EncodedPage page;
    page.data = std::move(encoded.data).into_buffers();
    page.description = PageEncoding::Legacy(std::move(encoded.encoding));
    page.num_rows = num_values;
    // The batch's row number is not passed to this function; pages made here carry 0.
    page.row_number = 0;
    page.column_idx = column_index;
    return page;
  });
}

// ---- primitive columns ----

Result<std::vector<EncodeTask>> PrimitiveFieldEncoder::maybe_encode(arrow::ArrayRef array, OutOfLineBuffers&,
                                                                    RepDefBuilder, uint64_t row_number,
                                                                    uint64_t num_rows) {
  // The out-of-line buffers and the RepDefBuilder are not used by a primitive column. An empty
  // task list means the array was only buffered, not that it was lost.
  auto batch = accumulation_queue_.insert(std::move(array), row_number, num_rows);
  if (!batch) return std::vector<EncodeTask>{};
  return split_into_pages(std::move(batch->arrays));
}

Result<std::vector<EncodeTask>> PrimitiveFieldEncoder::flush(OutOfLineBuffers&) {
  auto batch = accumulation_queue_.flush();
  if (!batch) return std::vector<EncodeTask>{};
  return split_into_pages(std::move(batch->arrays));
}

// Returns a column record without pages, since the pages have already gone out as tasks. Arrays
// still in the queue are not encoded here.
rt::Future<Columns> PrimitiveFieldEncoder::finish(OutOfLineBuffers&) {
  std::vector<EncodedColumn> cols;
  cols.push_back(values_column());
  return ready_columns(std::move(cols));
}

namespace {

// Value bytes of a Utf8/Binary array (32-bit offsets), which several arrays of one page
// share one offset range for.
uint64_t value_bytes_32(const arrow::Array& a) {
  const auto& d = a.data();
  // Arrow allows an empty array to have an empty offsets buffer, so the offsets must not be read
  // in that case.
  if (d.length == 0) return 0;
  const int32_t* off = d.buffers[0].typed_data<int32_t>() + d.offset;
  // Subtracting the first offset counts the slice's bytes alone. With offsets 0, 4, 9, 10, 15, 21
  // and a slice of 3 rows from row 2, the result is 21 - 9 = 12.
  return static_cast<uint64_t>(off[d.length] - off[0]);
}

}  // namespace

// Needs at least one array; the queue never releases an empty batch. Several arrays share one page
// unless their dictionaries or 32-bit offsets cannot be joined, in which case each gets its own.
// The page size limit is applied to a lone array, which is sliced by rows.
Result<std::vector<EncodeTask>> PrimitiveFieldEncoder::split_into_pages(std::vector<arrow::ArrayRef> arrays) {
  std::vector<EncodeTask> tasks;
  if (arrays.size() > 1 && arrays.front()->type_id() == arrow::TypeId::Dictionary) {
    // One page holds one dictionary. When the arrays' dictionaries together outgrow the key
    // type, the page's keys could not be read back as the column's type: one page per array.
    auto merged = arrow::compute::concat(arrays);
    if (merged) {
      VIMRA_ASSIGN_OR_RETURN(auto t, create_encode_task({std::move(*merged)}, field_, array_encoding_strategy_,
                                                        column_index_));
      tasks.push_back(std::move(t));
      return tasks;
    }
    // Key overflow is the one failure that separate pages can solve; any other ends the write.
    if (merged.error().kind() != arrow::ErrorKind::DictionaryKeyOverflow) {
      // error text kept as a display: an Arrow failure of the concatenation is Internal with its message
      return std::unexpected(VimraError::internal(merged.error().message()));
    }
    for (auto& a : arrays) {
      VIMRA_ASSIGN_OR_RETURN(auto t, create_encode_task({std::move(a)}, field_, array_encoding_strategy_,
                                                        column_index_));
      tasks.push_back(std::move(t));
    }
    return tasks;
  }
  if (arrays.size() > 1) {
    const auto id = arrays.front()->type_id();
    bool too_big = false;
    // The large variants are not checked because their offsets are 64 bits wide.
    if (id == arrow::TypeId::Utf8 || id == arrow::TypeId::Binary) {
      uint64_t total = 0;
      for (const auto& a : arrays) total += value_bytes_32(*a);
      // INT32_MAX is the largest end offset that fits, so a total equal to it still goes into one
      // page.
      too_big = total > static_cast<uint64_t>(INT32_MAX);
    }
    if (!too_big) {
      VIMRA_ASSIGN_OR_RETURN(auto t, create_encode_task(std::move(arrays), field_, array_encoding_strategy_,
                                                        column_index_));
      tasks.push_back(std::move(t));
      return tasks;
    }
    // Joined 32-bit offsets would wrap: one page per array instead.
    for (auto& a : arrays) {
      VIMRA_ASSIGN_OR_RETURN(auto t, create_encode_task({std::move(a)}, field_, array_encoding_strategy_,
                                                        column_index_));
      tasks.push_back(std::move(t));
    }
    return tasks;
  }
  const arrow::ArrayRef& array = arrays.front();
  const uint64_t size = static_cast<uint64_t>(array->memory_size());
  const uint64_t n = static_cast<uint64_t>(array->length());
  // Rounds up, then caps at the row count so that no part is empty; zero rows give zero parts and
  // take the single-page path. The divisor is not zero because create_field_encoder refuses a page
  // limit of 0. For example, 100 MiB with a limit of 32 MiB gives 4 parts.
  const uint64_t parts = std::min((size + max_page_bytes_ - 1) / max_page_bytes_, n);
  if (parts <= 1) {
    VIMRA_ASSIGN_OR_RETURN(auto t, create_encode_task(std::move(arrays), field_, array_encoding_strategy_,
                                                      column_index_));
    tasks.push_back(std::move(t));
    return tasks;
  }
  // Also rounded up: 10 rows in 4 parts give a part length of 3 and slices of 3, 3, 3 and 1.
  const uint64_t part_len = (n + parts - 1) / parts;
  uint64_t at = 0;
  // Rounding up can use up the rows early, which the second condition catches: 5 rows in 4 parts
  // give slices of 2, 2 and 1, and the fourth pass would have nothing left.
  for (uint64_t p = 0; p < parts && at < n; ++p) {
    const uint64_t len = std::min(n - at, part_len);
    auto slice = array->slice(static_cast<int64_t>(at), static_cast<int64_t>(len));
    VIMRA_ASSIGN_OR_RETURN(auto t, create_encode_task({slice}, field_, array_encoding_strategy_, column_index_));
    tasks.push_back(std::move(t));
    at += len;
  }
  return tasks;
}

// ---- structs ----

Result<std::vector<EncodeTask>> StructFieldEncoder::maybe_encode(arrow::ArrayRef array, OutOfLineBuffers& external,
                                                                 RepDefBuilder repdef, uint64_t row_number,
                                                                 uint64_t num_rows) {
  // A format 2.0 struct column has no validity of its own: null rows would read back as rows
  // of their children's values. Refused rather than lost.
  if (array->null_count() > 0) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Format 2.0 cannot store null struct rows ({} of {} rows are null); write such columns with file version 2.1",
        array->null_count(), array->length())));
  }
  // Kept for finish, which writes the total into the header page.
  num_rows_seen_ += static_cast<uint64_t>(array->length());
  const auto& d = array->data();
  std::vector<EncodeTask> tasks;
  const size_t n = std::min(children_.size(), d.children.size());
  for (size_t i = 0; i < n; ++i) {
    // Slicing a struct leaves its children's data untouched, so the parent's offset and length are
    // applied here. For a struct slice of 5 rows from row 10, each child is cut to its rows 10 to
    // 14.
    auto child = arrow::make_array(d.children[i].slice(d.offset, d.length));
    // A struct row is exactly one row of each child, so row number and row count go down
    // unchanged, and each child gets its own copy of repdef.
    VIMRA_ASSIGN_OR_RETURN(auto t, children_[i]->maybe_encode(child, external, repdef, row_number, num_rows));
    for (auto& x : t) tasks.push_back(std::move(x));
  }
  return tasks;
}

// Children buffer independently and may release pages at different times, so each one is asked for
// what it still holds.
Result<std::vector<EncodeTask>> StructFieldEncoder::flush(OutOfLineBuffers& external) {
  std::vector<EncodeTask> tasks;
  for (auto& c : children_) {
    VIMRA_ASSIGN_OR_RETURN(auto t, c->flush(external));
    for (auto& x : t) tasks.push_back(std::move(x));
  }
  return tasks;
}

uint32_t StructFieldEncoder::num_columns() const {
  // Starts at 1 for the struct's own header column.
  uint32_t n = 1;
  for (const auto& c : children_) n += c->num_columns();
  return n;
}

// Builds the header column with a single page that has no data buffers, just a struct description
// and the row count, and puts the children's columns after it. Call it after the last
// maybe_encode, as the row count is read here.
rt::Future<Columns> StructFieldEncoder::finish(OutOfLineBuffers& external) {
  std::vector<rt::Future<Columns>> futures;
  for (auto& c : children_) futures.push_back(c->finish(external));
  EncodedColumn header = values_column();
  EncodedPage page;
  page.description = PageEncoding::Legacy([] {
    ::vimra::encodings::ArrayEncoding e;
    e.mutable_struct_();
    return e;
  }());
  page.num_rows = num_rows_seen_;
  page.row_number = 0;
  page.column_idx = column_index_;
  header.final_pages.push_back(std::move(page));
  // The lambda is invoked on the spot, so capturing locals by reference is fine. It exists so that
  // the early return of VIMRA_TRY yields a Columns error for the future instead of leaving finish
  // itself.
  return ready_columns([&]() -> Columns {
    std::vector<EncodedColumn> cols;
    // The header goes first because the struct took its column number before its children did; the
    // list must follow the same order as the numbers.
    cols.push_back(std::move(header));
    for (auto& f : futures) {
      for (auto& c : VIMRA_TRY(wait_for_columns(std::move(f)))) cols.push_back(std::move(c));
    }
    return cols;
  }());
}

// ---- the strategy ----

std::string CoreFieldEncodingStrategy::debug_string() const {
  // The doubled braces are fmt escapes and print as single ones.
  return fmt::format("CoreFieldEncodingStrategy {{ array_encoding_strategy: {}, version: {} }}",
                     array_encoding_strategy_->debug_string(), version_debug_name(version_));
}

namespace {

// Tells which types are written as one column by PrimitiveFieldEncoder. That includes
// variable-length strings and fixed-size lists, whatever their item type. Lists, structs and
// dictionaries are left out because the strategy handles them in its own switch.
bool is_primitive_type(arrow::TypeId id) {
  switch (id) {
    case arrow::TypeId::Null: case arrow::TypeId::Boolean: case arrow::TypeId::Int8: case arrow::TypeId::Int16:
    case arrow::TypeId::Int32: case arrow::TypeId::Int64: case arrow::TypeId::UInt8: case arrow::TypeId::UInt16:
    case arrow::TypeId::UInt32: case arrow::TypeId::UInt64: case arrow::TypeId::Float16:
    case arrow::TypeId::Float32: case arrow::TypeId::Float64: case arrow::TypeId::Timestamp:
    case arrow::TypeId::Date32: case arrow::TypeId::Date64: case arrow::TypeId::Time32: case arrow::TypeId::Time64:
    case arrow::TypeId::Duration: case arrow::TypeId::Interval: case arrow::TypeId::Binary:
    case arrow::TypeId::FixedSizeBinary: case arrow::TypeId::LargeBinary: case arrow::TypeId::Utf8:
    case arrow::TypeId::LargeUtf8: case arrow::TypeId::FixedSizeList: case arrow::TypeId::Decimal128:
    case arrow::TypeId::Decimal256:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_v2_0_packed_struct(const Field& f) {
  auto it = f.metadata.find("packed");
  // The key "packed" wins whenever it is present: with "packed" set to "false", the struct is not
  // packed even if vimra-encoding:packed is there as well.
  if (it != f.metadata.end()) return it->second == "true";
  return f.metadata.contains("vimra-encoding:packed");
}

// Picks the encoder for a field and recurses into its children. Column numbers are handed out in
// the order of the calls, parent first: a struct of an integer and a list of integers takes 0 for
// the struct, 1 for the integer, 2 for the list and 3 for its items. Changing the order of these
// calls changes the numbering.
Result<std::unique_ptr<FieldEncoder>> CoreFieldEncodingStrategy::create_field_encoder(
    const FieldEncodingStrategy& root, const Field& field, ColumnIndexSequence& column_index,
    const EncodingOptions& options) const {
  // The page limit is a divisor when a large array is split into pages.
  if (options.max_page_bytes == 0) {
    return std::unexpected(VimraError::invalid_input("The maximum page size must be at least 1 byte"));
  }
  auto type = field.data_type();
  const uint32_t field_id = static_cast<uint32_t>(field.id);
  const auto id = type->id();
  if (is_primitive_type(id)) {
    const uint32_t col = column_index.next_column_index(field_id);
    // The presence of the key decides, whatever its value. The column then stores descriptions
    // through a primitive encoder, and marking that struct as packed keeps it to the one column
    // number taken above.
    if (field.metadata.contains("vimra-encoding:blob")) {
      auto desc = blob_description_field()->with_metadata({{"vimra-encoding:packed", "true"}});
      VIMRA_ASSIGN_OR_RETURN(Field desc_field, Field::try_from_arrow(*desc));
      auto description =
          std::make_unique<PrimitiveFieldEncoder>(std::move(desc_field), options, array_encoding_strategy_, col);
      return std::unique_ptr<FieldEncoder>(std::make_unique<BlobFieldEncoder>(std::move(description)));
    }
    return std::unique_ptr<FieldEncoder>(
        std::make_unique<PrimitiveFieldEncoder>(field, options, array_encoding_strategy_, col));
  }
  switch (id) {
    case arrow::TypeId::List:
    case arrow::TypeId::LargeList: {
      const uint32_t col = column_index.next_column_index(field_id);
      if (field.children.size() != 1) {
        return std::unexpected(VimraError::invalid_input(
            fmt::format("A list field must have exactly one child, {} has {}", field.name, field.children.size())));
      }
      // Items are created through root, which may be another strategy object than this one.
      VIMRA_ASSIGN_OR_RETURN(auto items, root.create_field_encoder(root, field.children[0], column_index, options));
      auto offsets = std::make_shared<const BasicEncoder>(std::make_unique<ValueEncoder>());
      return std::unique_ptr<FieldEncoder>(std::make_unique<ListFieldEncoder>(
          std::move(items), std::move(offsets), options.cache_bytes_per_column, options.keep_input_arrays, col));
    }
    case arrow::TypeId::Struct: {
      if (is_v2_0_packed_struct(field)) {
        // A packed struct takes one number for all of its children, so they are not visited here.
        const uint32_t col = column_index.next_column_index(field_id);
        return std::unique_ptr<FieldEncoder>(
            std::make_unique<PrimitiveFieldEncoder>(field, options, array_encoding_strategy_, col));
      }
      const uint32_t col = column_index.next_column_index(field_id);
      std::vector<std::unique_ptr<FieldEncoder>> children;
      for (const auto& child : field.children) {
        VIMRA_ASSIGN_OR_RETURN(auto enc, create_field_encoder(root, child, column_index, options));
        children.push_back(std::move(enc));
      }
      return std::unique_ptr<FieldEncoder>(std::make_unique<StructFieldEncoder>(std::move(children), col));
    }
    case arrow::TypeId::Dictionary: {
      // The dictionary's values are stored within the same single column, so a value type that
      // needs columns of its own, such as a struct or a list, is refused.
      if (!is_primitive_type(type->dictionary_value()->id())) {
        return std::unexpected(VimraError::not_supported(
            fmt::format("cannot encode a dictionary column whose value type is a logical type ({})",
                        type->dictionary_value()->to_string())));
      }
      const uint32_t col = column_index.next_column_index(field_id);
      return std::unique_ptr<FieldEncoder>(
          std::make_unique<PrimitiveFieldEncoder>(field, options, array_encoding_strategy_, col));
    }
    default:
      return std::unexpected(VimraError::not_supported(
          fmt::format("not yet implemented: Implement encoding for field {}", field.to_string())));
  }
}

Result<std::unique_ptr<FieldEncoder>> create_field_encoder(const FieldEncodingStrategy& root, const Field& field,
                                                           ColumnIndexSequence& column_index,
                                                           const EncodingOptions& options) {
  // The strategy is passed to itself as root, so nested fields start from the same object.
  return root.create_field_encoder(root, field, column_index, options);
}

}  // namespace vimra::encoding

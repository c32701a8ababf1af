/*
 * Turns a stream of record batches into data files and returns the fragment records that describe
 * them, without committing anything. write_fragments_internal settles the schema and file version
 * against the dataset, checks the declared columns and splits blob columns into a second stream.
 * Each stream goes through write_fragments, which checks nulls and puts the columns in schema
 * order, and then through write_fragment_files, which cuts the rows to size and opens and closes
 * one DataFileWriter after another. The streams are lazy, so an input error shows up in the middle
 * of a write, when files may already exist.
 */
#include "vimra/write/write.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vimra/write/blob_split.h"
#include "vimra-sqlplan/background.h"
#include "vimra-core/uuid.h"
#include "vimra-io/object_writer.h"
#include "vimra-file/file_version.h"

#include "vimra-core/arrow_error.h"
#include "vimra-core/stored_text.h"
#include "vimra-table/naming.h"
#include "vimra-table/self_describing.h"

namespace vimra {

namespace {

// The dataset's field cut to the struct children the appended data names, in the data's
// order: a struct that leaves out a nullable child is stored without it, as a top-level
// column left out is, and reads give nulls for it. The item of a list is cut the same way.
Field with_named_children(const Field& own, const Field& given) {
  const arrow::TypeId own_type = own.data_type()->id();
  const arrow::TypeId given_type = given.data_type()->id();
  // Only List and LargeList of the same kind on both sides are entered; another nested type keeps
  // the dataset's field whole.
  if ((own_type == arrow::TypeId::List || own_type == arrow::TypeId::LargeList) && own_type == given_type &&
      own.children.size() == 1 && given.children.size() == 1) {
    Field out = own;
    out.children[0] = with_named_children(own.children[0], given.children[0]);
    return out;
  }
  if (own_type != arrow::TypeId::Struct || given_type != arrow::TypeId::Struct) return own;
  Field out = own;
  out.children.clear();
  for (const Field& g : given.children) {
    // The child comes from the dataset's field, so it keeps the dataset's id and declaration,
    // while the order is the data's: own {a, b, c} with given {c, a} gives {c, a}. A name the
    // dataset's struct lacks is passed over here; the caller has run check_compatible first.
    if (const Field* c = own.child_by_name(g.name)) out.children.push_back(with_named_children(*c, g));
  }
  return out;
}

class V2DataFileWriter final : public DataFileWriter {
 public:
  V2DataFileWriter(std::unique_ptr<datafile::V2FileWriter> writer, std::string name)
      : writer_(std::move(writer)), name_(std::move(name)) {}

  Status write(const std::vector<arrow::RecordBatch>& batches) override {
    for (const auto& b : batches) VIMRA_TRY(writer_->write_batch(b));
    return {};
  }
  Result<uint64_t> tell() override { return writer_->tell(); }
  Result<std::pair<uint32_t, DataFile>> finish() override {
    DataFile file;
    // fields and column_indices are parallel lists: entry i of one belongs to entry i of the
    // other. They are collected before the writer is finished.
    for (auto [field, column] : writer_->field_column_pairs()) {
      file.fields.push_back(static_cast<int32_t>(field));
      file.column_indices.push_back(static_cast<int32_t>(column));
    }
    file.file_major_version = 2;
    file.file_minor_version = encoding::is_v2_1_or_later(writer_->file_version()) ? 1 : 0;
    uint64_t rows = VIMRA_TRY(writer_->finish());
    file.path = std::move(name_);
    // Taken after finish, so the size includes what finishing appended, unlike in the version-1
    // writer below.
    file.file_size_bytes = writer_->tell();
    return std::pair<uint32_t, DataFile>(static_cast<uint32_t>(rows), std::move(file));
  }

 private:
  std::unique_ptr<datafile::V2FileWriter> writer_;
  std::string name_;
};

// A version-1 data file: each write is one batch of the file.
class V1DataFileWriter final : public DataFileWriter {
 public:
  V1DataFileWriter(datafile::v1::FileWriter writer, std::string name) : writer_(std::move(writer)), name_(std::move(name)) {}

  Status write(const std::vector<arrow::RecordBatch>& batches) override { return writer_.write(batches); }
  Result<uint64_t> tell() override { return writer_.tell(); }
  Result<std::pair<uint32_t, DataFile>> finish() override {
    DataFile file;
    // The ids are recorded in ascending order, whatever order the schema has them in, and
    // column_indices stays empty for this format.
    std::vector<int32_t> ids = writer_.schema().field_ids();
    std::sort(ids.begin(), ids.end());
    file.fields = ids;
    file.file_major_version = 0;
    file.file_minor_version = 2;
    // The bytes written so far: a version-1 file's record does not count what finishing
    // appends (its opens ask the store for the size).
    file.file_size_bytes = writer_.tell();
    uint64_t rows = VIMRA_TRY(writer_.finish());
    file.path = std::move(name_);
    return std::pair<uint32_t, DataFile>(static_cast<uint32_t>(rows), std::move(file));
  }

 private:
  datafile::v1::FileWriter writer_;
  std::string name_;
};

// Pieces of the input cut so that none crosses a multiple of `step` rows counted from the
// stream's start; empty batches are dropped.
class SplitAtRowMultiples {
 public:
  SplitAtRowMultiples(BoxStream<arrow::RecordBatch> input, uint64_t step) : input_(std::move(input)), step_(step) {}

  // Batches of 7 and 8 rows with step 10 come out as pieces of 7, 3 and 5: after the first piece
  // seen_ is 7, so only 3 rows are left up to the boundary. Small pieces are not joined together.
  Result<std::optional<arrow::RecordBatch>> next() {
    for (;;) {
      if (current_ && offset_ < static_cast<uint64_t>(current_->num_rows())) {
        uint64_t left_in_batch = current_->num_rows() - offset_;
        // Between 1 and step_, so every piece has at least one row and the loop moves forward.
        // step_ must not be 0; check_write_limits sees to that for the row limit passed in.
        uint64_t to_boundary = step_ - (seen_ % step_);
        uint64_t n = std::min(left_in_batch, to_boundary);
        auto piece = current_->slice(static_cast<int64_t>(offset_), static_cast<int64_t>(n));
        offset_ += n;
        seen_ += n;
        return std::optional<arrow::RecordBatch>(std::move(piece));
      }
      current_.reset();
      auto item = VIMRA_TRY(input_->next());
      if (!item) return std::optional<arrow::RecordBatch>();
      if (item->num_rows() == 0) continue;
      current_ = std::move(*item);
      offset_ = 0;
    }
  }

 private:
  BoxStream<arrow::RecordBatch> input_;
  uint64_t step_;
  std::optional<arrow::RecordBatch> current_;
  uint64_t offset_ = 0;
  uint64_t seen_ = 0;
};

// Groups of exactly `rows` rows counted from the stream's start, batches sliced where a
// group ends inside them; the last group holds the rest; empty batches are dropped. An empty
// list is the end.
class GroupByRows {
 public:
  GroupByRows(BoxStream<arrow::RecordBatch> input, uint64_t rows) : input_(std::move(input)), rows_(rows) {}

  // With rows 10, batches of 7 and 8 give one group of [7, 3] and a last group of [5]. offset_
  // stays in the current batch between calls, so the next group goes on where this one stopped.
  Result<std::vector<arrow::RecordBatch>> next() {
    std::vector<arrow::RecordBatch> group;
    uint64_t held = 0;
    while (held < rows_) {
      if (!current_ || offset_ == static_cast<uint64_t>(current_->num_rows())) {
        current_.reset();
        auto item = VIMRA_TRY(input_->next());
        // What was collected so far is returned as the last group; if that is nothing, the empty
        // list tells the caller that the stream has ended.
        if (!item) break;
        if (item->num_rows() == 0) continue;
        current_ = std::move(*item);
        offset_ = 0;
      }
      uint64_t n = std::min<uint64_t>(current_->num_rows() - offset_, rows_ - held);
      // n can equal the batch's row count only while offset_ is 0, so the batch can then go in
      // whole without a slice.
      group.push_back(n == static_cast<uint64_t>(current_->num_rows())
                          ? *current_
                          : current_->slice(static_cast<int64_t>(offset_), static_cast<int64_t>(n)));
      offset_ += n;
      held += n;
    }
    return group;
  }

 private:
  BoxStream<arrow::RecordBatch> input_;
  uint64_t rows_;
  std::optional<arrow::RecordBatch> current_;
  uint64_t offset_ = 0;
};

// Looks at the given level only; non-nullable children of a struct are not collected.
void collect_non_nullable(const std::vector<Field>& fields, std::vector<const Field*>& out) {
  for (const auto& f : fields)
    if (!f.nullable) out.push_back(&f);
}

}  // namespace

Status check_write_limits(const WriteParams& params) {
  // The upper bound lets the row counter of a file and the cast of this limit in
  // write_fragment_files stay within 32 bits. Zero would make SplitAtRowMultiples divide by zero.
  if (params.max_rows_per_file == 0 || params.max_rows_per_file > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "max_rows_per_file must be between 1 and {}, got {}", std::numeric_limits<uint32_t>::max(),
        params.max_rows_per_file)));
  }
  // With 0 rows a group, GroupByRows would return an empty list at once, which reads as the end of
  // the stream, and the data would be dropped without an error.
  if (params.max_rows_per_group == 0) {
    return std::unexpected(VimraError::invalid_input("max_rows_per_group must be at least 1"));
  }
  return {};
}

Result<std::unique_ptr<DataFileWriter>> create_data_file_writer(const io::ObjectStore& store, const objstore::Path& base,
                                                                const Schema& schema, VimraFileVersion version,
                                                                bool synced_by_caller,
                                                                std::shared_ptr<io::DeferredPuts> deferred) {
  // The random name keeps files of concurrent writes apart. The record stores this bare name as
  // its path; the "data" folder is added only where the file is opened.
  std::string name = fmt::format("{}.vimra", random_uuid_v4());
  if (version == VimraFileVersion::Legacy) {
    auto writer = VIMRA_TRY(table_format::v1_file_writer(store, base.child("data").child(name), schema));
    return std::unique_ptr<DataFileWriter>(std::make_unique<V1DataFileWriter>(std::move(writer), std::move(name)));
  }
  io::ObjectWriterOptions writer_options;
  // When the caller syncs, both the folder and the contents sync are turned off here, and only
  // then are the deferred puts handed on. Version-1 files returned above and take none of these
  // options.
  writer_options.sync_folder = !synced_by_caller;
  writer_options.sync_contents = !synced_by_caller;
  if (synced_by_caller) writer_options.deferred = std::move(deferred);
  auto object = VIMRA_TRY(io::ObjectWriter::make(store, base.child("data").child(name), writer_options));
  datafile::V2FileWriterOptions options;
  options.format_version = version;
  auto writer = VIMRA_TRY(datafile::V2FileWriter::try_new(std::move(object), schema, std::move(options)));
  return std::unique_ptr<DataFileWriter>(std::make_unique<V2DataFileWriter>(std::move(writer), std::move(name)));
}

Result<std::vector<Fragment>> write_fragment_files(const WriteParams& params, const io::ObjectStore& store,
                                                   const objstore::Path& base, const Schema& schema,
                                                   BoxStream<arrow::RecordBatch> data, VimraFileVersion version) {
  VIMRA_TRY(check_write_limits(params));
  // A version-1 file stores each write as one batch: the writes are groups of exactly
  // `max_rows_per_group` rows counted from the stream's start (the last group holds the
  // rest), and a file is closed at the first group end that reaches a limit. Other files
  // take pieces cut at every multiple of `max_rows_per_file` rows.
  const bool grouped = version == VimraFileVersion::Legacy;
  // Only the splitter in use gets the stream; the other holds null and must never be asked for an
  // item. A group is capped at the file limit, so a limit below the group size still closes a file
  // after one group.
  GroupByRows groups(grouped ? std::move(data) : nullptr, std::min(params.max_rows_per_group, params.max_rows_per_file));
  SplitAtRowMultiples pieces(grouped ? nullptr : std::move(data), params.max_rows_per_file);
  // Gives both ways of cutting one shape: a list of batches for a single write, where an empty
  // list means the end. Neither splitter returns empty batches, so an item always holds rows.
  auto next_item = [&]() -> Result<std::vector<arrow::RecordBatch>> {
    if (grouped) return groups.next();
    auto piece = VIMRA_TRY(pieces.next());
    if (!piece) return std::vector<arrow::RecordBatch>{};
    return std::vector<arrow::RecordBatch>{std::move(*piece)};
  };
  std::vector<Fragment> fragments;
  std::unique_ptr<DataFileWriter> writer;
  uint32_t rows_in_file = 0;
  auto finish_file = [&]() -> Status {
    auto finished = VIMRA_TRY(writer->finish());
    writer.reset();
    fragments.back().physical_rows = finished.first;
    fragments.back().files.push_back(std::move(finished.second));
    rows_in_file = 0;
    return {};
  };
  for (;;) {
    auto item = VIMRA_TRY(next_item());
    if (item.empty()) break;
    // Opened only once there is something to write, so an empty stream creates no file and returns
    // no fragments. While a writer is open, fragments.back() is the fragment it belongs to.
    if (writer == nullptr) {
      auto opened =
          VIMRA_TRY(create_data_file_writer(store, base, schema, version, params.data_files_synced_by_commit,
                                            params.deferred_data_puts));
      Fragment fragment;
      VIMRA_TRY(params.progress->fragment_started(fragment));
      writer = std::move(opened);
      fragments.push_back(std::move(fragment));
    }
    VIMRA_TRY(writer->write(item));
    for (const auto& b : item) rows_in_file += static_cast<uint32_t>(b.num_rows());
    // Checked after a whole item is written. Version-1 files with groups of 4 and a limit of 10
    // therefore close at 12 rows, the first group end at or over the limit.
    bool full = rows_in_file >= static_cast<uint32_t>(params.max_rows_per_file);
    if (!full) {
      // The byte limit is looked at only after a write, so a file can pass it by up to one item. A
      // limit of 0 would close a file after each item.
      uint64_t position = VIMRA_TRY(writer->tell());
      full = position >= params.max_bytes_per_file;
    }
    if (!full) continue;
    auto finished = VIMRA_TRY(writer->finish());
    writer.reset();
    VIMRA_TRY(params.progress->fragment_finished(fragments.back()));
    fragments.back().physical_rows = finished.first;
    fragments.back().files.push_back(std::move(finished.second));
    rows_in_file = 0;
  }
  // Closes the last file, which reached no limit. The writer is null here when the stream was
  // empty or its last item filled a file.
  if (writer != nullptr) VIMRA_TRY(finish_file());
  return fragments;
}

// Tests the values themselves, not the nullability the batch declares, and only in top-level
// columns. A column missing from the batch passes here; write_fragments reports it right after.
Status check_batch_nulls(const arrow::RecordBatch& batch, const Schema& schema) {
  std::vector<const Field*> strict;
  collect_non_nullable(schema.fields, strict);
  for (const Field* f : strict) {
    auto column = batch.column_by_name(f->name);
    if (column != nullptr && column->null_count() > 0) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("The column {} is not nullable in the dataset, but the data holds {} null values", f->name,
                      column->null_count())));
    }
  }
  return {};
}

Result<std::vector<Fragment>> write_fragments(const WriteParams& params, const io::ObjectStore& store,
                                              const objstore::Path& base, const Schema& schema,
                                              BoxStream<arrow::RecordBatch> data) {
  VIMRA_TRY(check_write_limits(params));
  VIMRA_TRY(check_stored_text(schema));
  auto checked = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [in = std::move(data), &schema]() mutable -> Result<std::optional<arrow::RecordBatch>> {
        auto item = VIMRA_TRY(in->next());
        if (!item) return std::optional<arrow::RecordBatch>();
        VIMRA_TRY(check_batch_nulls(*item, schema));
        // The file is written under the dataset's schema (its field ids, order and
        // declarations); the batch's columns are taken by name.
        auto target = schema.to_arrow();
        std::vector<arrow::ArrayRef> columns;
        // Goes by the schema's fields, so the batch may have its columns in another order. A
        // column the schema does not name is left out here, which is why write_fragments_internal
        // refuses such columns earlier.
        for (const auto& f : target->fields()) {
          auto c = item->column_by_name(f->name());
          if (c == nullptr) {
            return std::unexpected(VimraError::invalid_input(fmt::format("The data has no column {}", f->name())));
          }
          columns.push_back(std::move(c));
        }
        arrow::RecordBatchOptions options;
        // Given explicitly because a batch without columns has nothing else to take its row count
        // from.
        options.row_count = item->num_rows();
        options.match_field_names = false;
        auto retyped = VIMRA_TRY(arrow::RecordBatch::try_new_with_options(target, std::move(columns), options));
        return std::optional<arrow::RecordBatch>(std::move(retyped));
      });
  return write_fragment_files(params, store, base, schema, std::move(checked),
                              params.data_storage_version.value_or(VimraFileVersion::V2_0));
}

Result<FragmentWriteResult> write_fragments_internal(const Dataset* dataset, const io::ObjectStore& store,
                                                     const objstore::Path& base, const Schema& schema,
                                                     std::unique_ptr<arrow::BatchStream<VimraError>> data,
                                                     WriteParams params) {
  VIMRA_TRY(check_write_limits(params));
  // A data file's schema holds its names as strings, which its reader refuses unless UTF-8.
  VIMRA_TRY(check_stored_text(schema));
  params.max_rows_per_group = std::min(params.max_rows_per_group, params.max_rows_per_file);
  // Stays as given when there is no dataset or when it is overwritten; only other modes replace it
  // with the dataset's own fields.
  Schema write_schema = schema;
  VimraFileVersion version = params.data_storage_version.value_or(VimraFileVersion::V2_0);
  if (dataset != nullptr) {
    const auto& manifest = *dataset->manifest;
    auto stored = VIMRA_TRY(datafile::parse_file_version(manifest.data_storage_format.version));
    // An overwrite may change the file version and otherwise keeps the dataset's. The other modes
    // take the stored version and ignore the one in the parameters.
    if (params.mode == WriteMode::Overwrite) {
      version = params.data_storage_version.value_or(stored);
    } else {
      SchemaMatchOptions options;
      options.check_dictionary = stored == VimraFileVersion::Legacy;
      // Declared nullability may differ, since check_batch_nulls later tests the actual values: a
      // nullable input column is accepted for a strict field as long as it holds no nulls.
      options.nullability = NullabilityRule::Ignore;
      options.any_field_order = true;
      options.missing_nullable_ok = true;
      VIMRA_TRY(schema.check_compatible(manifest.schema, options));
      // Rebuilt from the dataset's fields so that the files carry its field ids, but with just the
      // columns the data has, in the data's order. A nullable column left out is absent from the
      // new files.
      write_schema = Schema{};
      write_schema.metadata = manifest.schema.metadata;
      for (const auto& f : schema.fields) {
        const Field* own = manifest.schema.field(f.name);
        if (own == nullptr) return std::unexpected(VimraError::schema(fmt::format("Field {} not found", f.name)));
        write_schema.fields.push_back(with_named_children(*own, f));
      }
      version = stored;
    }
  }
  // The columns the stream declares, against the write schema before any batch is pulled:
  // an empty stream is refused as a full one would be.
  VIMRA_TRY(write_schema.project_by_schema(*data->schema(), MissingMode::Fail, true));
  // Kept before `data` is moved into the stream below; split_blob_stream still needs it.
  const arrow::SchemaRef input_schema = data->schema();
  // And every batch's columns too: a column its stream did not declare would otherwise be
  // left out of the files without a word.
  BoxStream<arrow::RecordBatch> batches = rt::stream_from_fn<arrow::RecordBatch, VimraError>(
      [in = std::move(data), names = write_schema.fields]() mutable -> Result<std::optional<arrow::RecordBatch>> {
        auto item = VIMRA_TRY(in->next());
        if (!item) return item;
        for (const auto& f : item->schema()->fields()) {
          if (std::none_of(names.begin(), names.end(), [&](const Field& g) { return g.name == f->name(); })) {
            return std::unexpected(VimraError::schema(fmt::format("Field {} not found", f->name())));
          }
        }
        return item;
      });
  FragmentWriteResult result;
  result.default_schema = write_schema.retain_storage_class(StorageClass::Default);
  Schema blob_schema = write_schema.retain_storage_class(StorageClass::Blob);
  // `batches` is not moved in, because when nothing has to be split the same stream goes on to the
  // ordinary write below.
  auto halves = VIMRA_TRY(split_blob_stream(batches, input_schema, write_schema.fields));
  if (!halves) {
    params.data_storage_version = version;
    result.default_fragments =
        VIMRA_TRY(write_fragments(params, store, base, result.default_schema, std::move(batches)));
    return result;
  }
  // Checked before any file is opened, so a refused blob write leaves no files behind.
  if (!params.enable_move_stable_row_ids) {
    return std::unexpected(VimraError::invalid_input("The blob storage class requires move stable row ids"));
  }
  // A fresh set of parameters: what is not copied here keeps its default, so the caller's progress
  // object, group size and deferred puts do not apply to the blob files. Both writes use the same
  // file version and the same row and byte limits.
  WriteParams blob_params;
  blob_params.store_params = params.store_params;
  blob_params.commit_handler = params.commit_handler;
  blob_params.data_storage_version = version;
  blob_params.max_rows_per_file = params.max_rows_per_file;
  blob_params.max_bytes_per_file = params.max_bytes_per_file;
  blob_params.enable_move_stable_row_ids = true;
  blob_params.enable_v2_manifest_paths = true;
  params.data_storage_version = version;

  // Each half as the write reads it: an input error reaches both as the external error the
  // half made of it.
  BoxStream<arrow::RecordBatch> ordinary = sqlplan::engine_stream(std::move(halves->data));
  BoxStream<arrow::RecordBatch> blobs = sqlplan::engine_stream(std::move(halves->blobs));
  const objstore::Path blob_base = base.child("_blobs");
  // Both writes are awaited here, so the blob write may borrow the store and the schema.
  auto blob_write = rt::spawn([&store, &blob_base, &blob_schema, blob_params, blobs = std::move(blobs)]() mutable {
    return write_fragments(blob_params, store, blob_base, blob_schema, std::move(blobs));
  });
  auto default_written = write_fragments(params, store, base, result.default_schema, std::move(ordinary));
  // The join must come before the first error check: the task borrows blob_base and blob_schema
  // from this frame, and an early return for a failed ordinary write would destroy them while it
  // still runs. If both fail, the ordinary write's error is returned.
  auto blob_written = join(std::move(blob_write));
  VIMRA_TRY(default_written);
  VIMRA_TRY(blob_written);
  result.default_fragments = std::move(*default_written);
  // blob_schema may be moved only now that the task borrowing it has ended. `blob` is left unset
  // in the path without blob columns, which tells the caller the two cases apart.
  result.blob = std::pair<std::vector<Fragment>, Schema>(std::move(*blob_written), std::move(blob_schema));
  return result;
}

}  // namespace vimra

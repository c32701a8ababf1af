// The format 2.0 read road above the pages: column metadata becomes a tree of field
// schedulers shaped like the projected fields; a scheduling pass walks the requested rows
// and emits logical decoders (their page reads already submitted); the decode stream hands
// them to the root decoder, waits until a batch's rows are loaded and drains them into
// decode tasks, which build the Arrow arrays wherever the caller runs them.
#pragma once

#include <atomic>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/field.h"
#include "platform/arrow/record_batch.h"
#include "platform/rt/future.h"
#include "platform/rt/stream.h"
#include "vimra-core/cache.h"
#include "vimra-core/error.h"
#include "vimra-core/file_origin.h"
#include "vimra-encoding/decoder_config.h"
#include "vimra-encoding/decoder_path.h"
#include "vimra-encoding/field_encoder.h"
#include "vimra-encoding/v2_0/page_scheduler.h"
#include "vimra-encoding/read_batch_task.h"

namespace vimra::encoding {

// ---- column metadata (filled by the data file reader) ----

struct PageInfo {
  PageEncoding encoding;
  std::vector<std::pair<uint64_t, uint64_t>> buffer_offsets_and_sizes;
  uint64_t num_rows = 0;
  uint64_t priority = 0;
};

struct ColumnInfo {
  uint32_t index = 0;
  std::shared_ptr<const std::vector<PageInfo>> page_infos;
  std::shared_ptr<const std::vector<std::pair<uint64_t, uint64_t>>> buffer_offsets_and_sizes;
  ::vimra::encodings::ColumnEncoding encoding;
  // The file and this column: what the column's schedulers and decoders name in a CorruptFile.
  FileOrigin origin;

  // At least one page, and the first is not a format 2.0 page.
  bool is_structural() const { return page_infos && !page_infos->empty() && !page_infos->front().encoding.is_v2_0(); }
  // A format 2.0 binary column stored as a list of bytes (not a blob, its first page a list):
  // its bytes are the column right after it, which has no entry among a read's columns.
  bool is_v2_0_binary_list() const {
    return !encoding.has_blob() && page_infos && !page_infos->empty() && page_infos->front().encoding.is_v2_0() &&
           page_infos->front().encoding.v2_0_encoding().has_list();
  }
};
using ColumnInfoRef = std::shared_ptr<const ColumnInfo>;

// ---- priorities of reads ----

class PriorityRange {
 public:
  virtual ~PriorityRange() = default;
  virtual std::string debug_string() const = 0;
  virtual void advance(uint64_t num_rows) = 0;
  virtual uint64_t current_priority() const = 0;
  virtual std::unique_ptr<PriorityRange> box_clone() const = 0;
};

class SimplePriorityRange final : public PriorityRange {
 public:
  explicit SimplePriorityRange(uint64_t priority = 0) : priority_(priority) {}
  std::string debug_string() const override;
  void advance(uint64_t num_rows) override { priority_ += num_rows; }
  uint64_t current_priority() const override { return priority_; }
  std::unique_ptr<PriorityRange> box_clone() const override { return std::make_unique<SimplePriorityRange>(priority_); }

 private:
  uint64_t priority_;
};

// The priority of a list's items: item positions counted back into the list's own rows
// through the offsets (non-decreasing; entry k is the first item of list k, the last entry
// the end of the last list).
class ListPriorityRange final : public PriorityRange {
 public:
  ListPriorityRange(std::unique_ptr<PriorityRange> base, std::shared_ptr<const std::vector<uint64_t>> offsets)
      : base_(std::move(base)), offsets_(std::move(offsets)) {}
  std::string debug_string() const override;
  void advance(uint64_t num_items) override;
  uint64_t current_priority() const override { return base_->current_priority(); }
  std::unique_ptr<PriorityRange> box_clone() const override;

 private:
  std::unique_ptr<PriorityRange> base_;
  std::shared_ptr<const std::vector<uint64_t>> offsets_;
  size_t cur_index_into_offsets_ = 0;
  uint64_t cur_position_ = 0;
};

// ---- decoding ----

namespace v2_0 {
class PlainViewPlan;
}

// Format 2.0's array task (format 2.1 has its own, which also hands on levels).
namespace v2_0 {
class DecodeArrayTask {
 public:
  virtual ~DecodeArrayTask() = default;
  virtual Result<arrow::ArrayRef> decode() && = 0;
  // A struct's task (a read's root): its children's arrays, checked as the struct array
  // would check them, with the schema of its fields; a failed check is the struct's error.
  // None, with the task left whole, for any other task.
  struct Columns {
    arrow::SchemaRef schema;
    std::vector<arrow::ArrayRef> columns;
    int64_t num_rows = 0;
  };
  virtual Result<std::optional<Columns>> decode_columns() && { return std::optional<Columns>(); }
};
}  // namespace v2_0

struct NextDecodeTask {
  std::unique_ptr<v2_0::DecodeArrayTask> task;
  uint64_t num_rows = 0;
};

// Runs the root task of one batch, in reads of either format: the struct array of the
// projected fields becomes the record batch. A decode error is Internal "Error decoding
// batch: ...". A batch whose buffers pass kLargeBatchBytes is warned of once per stream:
// `warned` is the stream's flag.
inline constexpr uint64_t kLargeBatchBytes = uint64_t{10} << 20;
Result<arrow::RecordBatch> into_batch(NextDecodeTask next, const std::shared_ptr<std::atomic<bool>>& warned = nullptr);
// The warning of a batch whose buffers pass kLargeBatchBytes, given once per `warned` flag.
void warn_if_large(const arrow::RecordBatch& batch, std::atomic<bool>& warned);

struct DecoderReady;

// The logical decoder of the scheduled pages of one field. Used by one thread at a time.
class LogicalPageDecoder {
 public:
  virtual ~LogicalPageDecoder() = default;
  virtual std::string debug_string() const = 0;
  virtual Status accept_child(DecoderReady child);
  // Blocks until rows_loaded() > loaded_need (within num_rows). Only the consumer of a
  // decode stream waits here, never a pool thread of the read.
  virtual Status wait_for_loaded(uint64_t loaded_need) = 0;
  // Runs cb once a wait for every row would not block on reads (at once by default). A
  // step that needs this decoder's rows spawns itself from here, so no pool thread waits.
  virtual void on_loadable(std::move_only_function<void()> cb) { cb(); }
  virtual uint64_t rows_loaded() const = 0;
  virtual uint64_t rows_unloaded() const { return num_rows() - rows_loaded(); }
  virtual uint64_t num_rows() const = 0;
  virtual uint64_t rows_drained() const = 0;
  virtual uint64_t rows_left() const { return num_rows() - rows_drained(); }
  virtual Result<NextDecodeTask> drain(uint64_t num_rows) = 0;
  virtual arrow::DataTypeRef data_type() const = 0;
};

struct DecoderReady {
  DecoderPath path;
  std::unique_ptr<LogicalPageDecoder> decoder;
};

// ---- scheduling ----

struct SchedulingContext {
  EncodingsIoRef io;
  std::vector<uint32_t> path;
  std::vector<std::string> path_names;
  // The engine cache given with the read: schedulers keep state they load once per column
  // here. Shared with the file's reader, not copied per read; none keeps nothing.
  std::shared_ptr<const VimraCache> cache = nullptr;
  // The rows of each batch the decode stream cuts, counted over the requested rows; 0 when
  // the reads need not care where batches end.
  uint64_t batch_rows = 0;

  const VimraCache& cache_or_none() const;
  void push(std::string name, uint32_t position) {
    path.push_back(position);
    path_names.push_back(std::move(name));
  }
  void pop() {
    if (!path.empty()) path.pop_back();
    if (!path_names.empty()) path_names.pop_back();
  }
  DecoderReady locate_decoder(std::unique_ptr<LogicalPageDecoder> decoder) const {
    return DecoderReady{DecoderPath(path.begin(), path.end()), std::move(decoder)};
  }
};

struct ScheduledScanLine {
  std::vector<DecoderReady> decoders;
  uint64_t rows_scheduled = 0;
};

class SchedulingJob {
 public:
  virtual ~SchedulingJob() = default;
  virtual std::string debug_string() const = 0;
  virtual Result<ScheduledScanLine> schedule_next(SchedulingContext& context, const PriorityRange& priority) = 0;
  virtual uint64_t num_rows() const = 0;
};

// The filter of a read: opaque to the schedulers, handed unchanged to every child. Empty
// means no filter.
struct FilterExpression {
  std::string bytes;
  bool is_empty() const { return bytes.empty(); }
  static FilterExpression no_filter() { return {}; }
};

class FieldScheduler {
 public:
  virtual ~FieldScheduler() = default;
  virtual std::string debug_string() const = 0;
  // Runs once on the root before the first schedule_ranges. Format 2.0 schedulers load
  // nothing: theirs is complete at once.
  virtual rt::Future<Status> initialize(const FilterExpression& filter, const SchedulingContext& context) const;
  // Ranges ascending, none empty.
  virtual Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                                 const FilterExpression& filter) const = 0;
  virtual uint64_t num_rows() const = 0;
};
using FieldSchedulerRef = std::shared_ptr<const FieldScheduler>;

// One format 2.0 column of a primitive (or page-encoded) type.
class PrimitiveFieldScheduler final : public FieldScheduler {
 public:
  struct PrimitivePage {
    PageSchedulerRef scheduler;
    uint64_t num_rows = 0;
    uint32_t page_index = 0;
  };
  // Builds every page's scheduler; a page whose encoding or buffers do not fit fails here.
  // `file_buffers` is the table of file-wide buffers a page's encoding may name.
  static Result<std::shared_ptr<PrimitiveFieldScheduler>> try_new(arrow::DataTypeRef data_type,
                                                                  const ColumnInfo& column, BufferTable file_buffers,
                                                                  bool should_validate);
  std::string debug_string() const override;
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                         const FilterExpression& filter) const override;
  uint64_t num_rows() const override { return num_rows_; }

  arrow::DataTypeRef data_type_;
  std::vector<PrimitivePage> pages_;
  uint64_t num_rows_ = 0;
  bool should_validate_ = false;
  uint32_t column_index_ = 0;
};

class SimpleStructScheduler final : public FieldScheduler {
 public:
  // `num_rows` is used only without children; with children it is the first child's.
  // `origin` names the file when children disagree (none for a struct over no columns).
  SimpleStructScheduler(std::vector<FieldSchedulerRef> children, arrow::Fields child_fields, uint64_t num_rows,
                        std::optional<FileOrigin> origin);
  std::string debug_string() const override;
  // Every child's, all started at once; the first failure, by child order, is the result.
  rt::Future<Status> initialize(const FilterExpression& filter, const SchedulingContext& context) const override;
  Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>& ranges,
                                                         const FilterExpression& filter) const override;
  uint64_t num_rows() const override { return num_rows_; }

  std::vector<FieldSchedulerRef> children_;
  arrow::Fields child_fields_;
  // A schema of child_fields_: the batches of every read of a kept tree share it.
  arrow::SchemaRef children_schema_;
  uint64_t num_rows_;
  std::optional<FileOrigin> origin_;
};

// The root decoder of a read, and of nested structs.
// `schema` (a schema of exactly `child_fields`, none: made per batch when asked) is the
// schema of the batches a read's root decodes into. With `origin`, children that do not fit
// the fields are CorruptFile naming that file. With `schema`, `child_fields` may be left
// empty: the schema's fields are then the children's.
std::unique_ptr<LogicalPageDecoder> make_struct_decoder(arrow::Fields child_fields, uint64_t num_rows,
                                                        arrow::SchemaRef schema = nullptr,
                                                        std::optional<FileOrigin> origin = std::nullopt);

// ---- the tree and the stream ----

struct FieldSchedulerSettings {
  bool validate_on_decode = false;
};

// The format 2.0 scheduler tree over `column_infos` for the fields of `schema`;
// `column_indices` holds, per field in depth-first pre-order, the position of its first
// column in `column_infos`.
Result<std::shared_ptr<SimpleStructScheduler>> create_v2_0_root_scheduler(
    const arrow::Schema& schema, const std::vector<uint32_t>& column_indices,
    const std::vector<ColumnInfoRef>& column_infos, const FieldSchedulerSettings& settings);

// The format 2.0 scheduler trees of the reads of one file, kept per projection (schema,
// column indices, validation) for the next read of the same columns. A tree holds no state of
// a read: each read's state lives in the job it schedules, so one kept tree serves any number
// of reads at once. Bounded by an estimate of the bytes the trees take; a tree past the bound
// is built for its read and not kept. A tree that fails to build is not kept: the next read
// builds it again and fails the same way.
class KeptRootSchedulers {
 public:
  // Room for about two trees over every column of `column_infos`.
  explicit KeptRootSchedulers(const std::vector<ColumnInfoRef>& column_infos);
  // What a tree over the columns at `column_indices` is counted as weighing.
  static uint64_t tree_bytes(const std::vector<ColumnInfoRef>& column_infos, const std::vector<uint32_t>& column_indices);

  struct Tree {
    std::shared_ptr<const SimpleStructScheduler> root;
    // The tree's reads as views of a file image held in memory; none when a column of it
    // is neither plain fixed-width values nor plain strings.
    std::shared_ptr<const v2_0::PlainViewPlan> views;
    // The same plan when every column of it is plain fixed-width values; none otherwise. (A
    // run's copy of held rows and a take read in place take `views`, strings included.)
    std::shared_ptr<const v2_0::PlainViewPlan> plain;
  };
  // The kept tree with its plan of plain views, or both built now (kept as get_or_build).
  Result<Tree> get_or_build_tree(const arrow::SchemaRef& schema, const std::vector<uint32_t>& column_indices,
                                 const std::vector<ColumnInfoRef>& column_infos, const FieldSchedulerSettings& settings);

  // The kept tree for these arguments, or one built now (and kept while there is room).
  // Trees are kept only for the `column_infos` the set was made for.
  Result<std::shared_ptr<const SimpleStructScheduler>> get_or_build(const arrow::Schema& schema,
                                                                    const std::vector<uint32_t>& column_indices,
                                                                    const std::vector<ColumnInfoRef>& column_infos,
                                                                    const FieldSchedulerSettings& settings);
  // The same; a tree kept for this very schema object is found without comparing schemas
  // (the reads of one projection mostly pass one object).
  Result<std::shared_ptr<const SimpleStructScheduler>> get_or_build(const arrow::SchemaRef& schema,
                                                                    const std::vector<uint32_t>& column_indices,
                                                                    const std::vector<ColumnInfoRef>& column_infos,
                                                                    const FieldSchedulerSettings& settings);

  uint64_t budget_bytes() const { return budget_; }
  uint64_t kept_bytes() const;
  // Trees built so far (kept or not); a read served by a kept tree builds none.
  uint64_t builds() const;

 private:
  struct Kept {
    arrow::SchemaRef schema;
    std::vector<uint32_t> column_indices;
    bool validate = false;
    std::shared_ptr<const SimpleStructScheduler> root;
    std::shared_ptr<const v2_0::PlainViewPlan> views;
  };
  static constexpr size_t kMaxTrees = 8;
  const ColumnInfo* first_column_ = nullptr;
  size_t num_columns_ = 0;
  uint64_t budget_ = 0;
  mutable std::mutex mu_;
  std::vector<Kept> kept_;
  uint64_t kept_bytes_ = 0;
  uint64_t builds_ = 0;
};
using KeptRootSchedulersRef = std::shared_ptr<KeptRootSchedulers>;

struct RowRequest {
  // Ascending ranges, or ascending row offsets (repeats allowed).
  std::variant<std::vector<RowRange>, std::vector<uint64_t>> rows;
  static RowRequest ranges(std::vector<RowRange> r) { return RowRequest{std::move(r)}; }
  static RowRequest indices(std::vector<uint64_t> i) { return RowRequest{std::move(i)}; }
};

// Offsets as ranges: runs of consecutive offsets become one range.
std::vector<RowRange> ranges_from_indices(const std::vector<uint64_t>& indices);

struct DecodeSettings {
  EncodingsIoRef io;
  uint32_t batch_size = 1024;
  DecoderConfig decoder_config;
  // The engine cache shared by reads (the file reader's own, not a copy per read); none
  // keeps nothing between reads.
  std::shared_ptr<const VimraCache> cache = nullptr;
  // The scheduler trees kept for the file read; none builds the tree for this read alone.
  KeptRootSchedulersRef kept_roots = nullptr;
};

// The batches of the requested rows, in row order. Every failure of the read arrives as a
// task of 0 rows that fails with it, and the stream goes on with the next batch (after the
// root decoder loses a page, each later batch fails the same way).
ReadTaskStream create_decode_stream(const std::vector<ColumnInfoRef>& column_infos, RowRequest rows,
                                    FilterExpression filter, const std::vector<uint32_t>& column_indices,
                                    const arrow::SchemaRef& schema, DecodeSettings settings);
// The same without a filter.
ReadTaskStream create_decode_stream(const std::vector<ColumnInfoRef>& column_infos, RowRequest rows,
                                    const std::vector<uint32_t>& column_indices, const arrow::SchemaRef& schema,
                                    DecodeSettings settings);

}  // namespace vimra::encoding

#include "vimra/exec/filtered_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>

#include "platform/rt/blocking.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/window.h"
#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/plan.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/sql_error.h"
#include "vimra-encoding/v2_0/plain_views.h"
#include "vimra-io/object_store.h"
#include "vimra-sqlplan/plan_metrics.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/exec/filtered_read_ranges.h"
#include "vimra/fragment/value_bounds.h"
#include "vimra/reader/opened_files.h"
#include "vimra/dataset/row_id_load.h"

namespace vimra {

namespace {

using Clock = std::chrono::steady_clock;

const table_format::FragmentSeq& fragments_of(const Dataset& d, const FilteredReadOptions& o) {
  return o.fragments ? *o.fragments : *d.manifest->fragments;
}

}  // namespace

// ---- the index input ----

Result<std::shared_ptr<const IndexRowSelection>> decode_index_batch(const arrow::RecordBatch& batch) {
  VIMRA_ASSIGN_OR_RETURN(index::DecodedIndexResult decoded, index::decode_index_result(batch));
  auto out = std::make_shared<IndexRowSelection>();
  out->kind = decoded.result.kind;
  out->mask = std::move(decoded.result.mask);
  out->covered_fragments = std::move(decoded.fragments_covered);
  return out;
}

// ---- loading and planning ----

Result<FragmentScanInfo> load_fragment_info(const std::shared_ptr<const Dataset>& dataset,
                                            const table_format::Fragment& fragment, bool with_deleted_rows,
                                            bool manifest_record) {
  FragmentScanInfo info;
  if (manifest_record) {
    info.fragment.emplace(FileFragment::of_manifest_record(dataset, fragment));
  } else {
    info.fragment.emplace(dataset, fragment);
  }
  if (!with_deleted_rows) info.deletion_vector = VIMRA_TRY(info.fragment->get_deletion_vector());
  info.num_physical_rows = VIMRA_TRY(info.fragment->physical_rows());
  // The rows a scan range counts are the live ones, with stable row ids too: a fragment's
  // id sequence keeps the ids of its deleted rows (offsets map through it), so its length
  // would count them and a limit or offset would skip live rows of later fragments.
  info.num_live_rows = with_deleted_rows ? info.num_physical_rows : VIMRA_TRY(info.fragment->count_rows());
  // Without stable ids a row's id is its address: nothing is made for that, and only an
  // index selection over the fragment ever maps ids to offsets (plan_fragment_read).
  if ((dataset->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0) {
    info.row_ids = VIMRA_TRY(load_row_id_sequence(*dataset, fragment));
  }
  return info;
}

FilteredReadMetrics FilteredReadMetrics::registered(sql::ExecutionPlanMetricsSet& set) {
  FilteredReadMetrics m;
  m.fragments_scanned = sqlplan::register_count_metric(set, "fragments_scanned", 0);
  m.ranges_scanned = sqlplan::register_count_metric(set, "ranges_scanned", 0);
  m.rows_scanned = sqlplan::register_count_metric(set, "rows_scanned", 0);
  m.io = IoMetrics::registered(set, 0);
  return m;
}

namespace {

// The rows read and ranges planned, added to the metrics once per batch of plans.
struct PlannedTotals {
  uint64_t rows = 0;
  uint64_t ranges = 0;
};

// The plan of one fragment (at `position` in the list, `offset` live rows after its start);
// none when it has no rows to read. The fragment moves into the plan.
std::optional<FragmentReadPlan> plan_fragment_read(const FilteredReadOptions& options, FragmentScanInfo& f,
                                                   const IndexRowSelection* selection, const sql::ExprRef& filter,
                                                   const std::shared_ptr<const Projection>& projection,
                                                   const std::shared_ptr<io::ScanScheduler>& scheduler,
                                                   uint32_t batch_size, uint32_t position, uint64_t offset,
                                                   PlannedTotals& totals) {
  const uint64_t rows = options.with_deleted_rows ? f.num_physical_rows : f.num_live_rows;
  const auto id = static_cast<uint32_t>(f.fragment->id());
  std::vector<RowRange> ranges;
  // The rows an index selects are checked against the whole filter, also when its answer
  // is exact: index files carry no checksum, and a damaged one can name rows the filter
  // does not match, which a delete or an update would then change. The filter's columns
  // are in the read already (the fragments the index does not cover need them), so the
  // check is one evaluation over the selected rows.
  if (selection && selection->covered_fragments.contains(id) && selection->kind != index::ResultKind::AtLeast) {
    if (f.row_ids) {
      ranges = f.row_ids->mask_to_offset_ranges(selection->mask);
    } else {
      const uint64_t base = f.fragment->id() << 32;
      ranges = table_format::RowIdSequence::from_range(base, base + f.num_physical_rows)
                   .mask_to_offset_ranges(selection->mask);
    }
    if (f.deletion_vector) ranges = subtract_deleted_rows(std::move(ranges), *f.deletion_vector);
  } else {
    ranges = live_row_ranges(f.num_physical_rows, f.deletion_vector.get());
  }
  if (options.scan_range_before_filter) {
    ranges = cut_ranges_to_scan_range(std::move(ranges), offset, rows, *options.scan_range_before_filter);
  }
  std::erase_if(ranges, [](const RowRange& r) { return r.end <= r.start; });
  if (ranges.empty()) return std::nullopt;
  for (const auto& r : ranges) totals.rows += r.end - r.start;
  totals.ranges += ranges.size();
  FragmentReadPlan plan;
  plan.filter = filter;
  plan.fragment = std::move(f.fragment);
  plan.ranges = std::move(ranges);
  plan.projection = projection;
  plan.scan_scheduler = scheduler;
  plan.batch_size = batch_size;
  plan.priority = position;
  plan.with_deleted_rows = options.with_deleted_rows;
  return plan;
}

void add_totals(const FilteredReadMetrics& metrics, const PlannedTotals& totals) {
  metrics.rows_scanned->add(totals.rows);
  metrics.ranges_scanned->add(totals.ranges);
}

}  // namespace

std::vector<FragmentReadPlan> plan_fragment_reads(const FilteredReadOptions& options,
                                                  std::vector<FragmentScanInfo> fragments,
                                                  const IndexRowSelection* selection, const FilteredReadMetrics& metrics,
                                                  const std::shared_ptr<io::ScanScheduler>& scheduler,
                                                  uint32_t batch_size) {
  std::vector<FragmentReadPlan> plans;
  auto projection = std::make_shared<const Projection>(options.projection);
  uint64_t offset = 0;
  uint32_t position = 0;
  PlannedTotals totals;
  plans.reserve(fragments.size());
  for (auto& f : fragments) {
    const uint64_t rows = options.with_deleted_rows ? f.num_physical_rows : f.num_live_rows;
    if (auto plan = plan_fragment_read(options, f, selection, options.full_filter, projection, scheduler, batch_size,
                                       position, offset, totals)) {
      plans.push_back(std::move(*plan));
    }
    offset += rows;
    ++position;
  }
  add_totals(metrics, totals);
  return plans;
}

uint64_t fixed_row_bytes(const arrow::Schema& schema) {
  uint64_t n = 0;
  for (const auto& f : schema.fields()) {
    if (auto w = f->data_type()->byte_width(); w && *w > 0) n += static_cast<uint64_t>(*w);
  }
  return n;
}

// ---- one fragment ----

namespace {

uint64_t planned_rows(const FragmentReadPlan& plan);

// Whether the plan reads at least half of its fragment's rows: a scan, which the next scan of
// the table is likely to repeat.
bool reads_most_of_fragment(const FragmentReadPlan& plan) {
  const std::optional<uint64_t>& physical = plan.fragment->metadata().physical_rows;
  return physical.has_value() && planned_rows(plan) * 2 >= *physical;
}

// Sorts a plan's ranges by their start, as its reads take them; most come sorted.
void sort_by_start(std::vector<RowRange>& ranges) {
  auto by_start = [](const RowRange& a, const RowRange& b) { return a.start < b.start; };
  if (!std::is_sorted(ranges.begin(), ranges.end(), by_start)) std::stable_sort(ranges.begin(), ranges.end(), by_start);
}

// What a plan reads: its projection widened by the columns its filter names.
Result<Projection> widened_projection(const FragmentReadPlan& plan) {
  Projection widened = *plan.projection;
  if (!plan.filter) return widened;
  auto names = sqlplan::FilterPlanner::column_names_in_expr(*plan.filter);
  if (names.empty()) return widened;
  return std::move(widened).union_columns(names, MissingMode::Fail);
}

// The plan's fragment opened to read `read_schema` (of `widened`), with deleted rows made
// null when the plan keeps them, and the plan's ranges sorted by their start.
Result<FragmentReader> open_for_read(FragmentReadPlan& plan, const Projection& widened, const Schema& read_schema,
                                     uint64_t read_whole_files_up_to,
                                     std::shared_ptr<const OpenProjection> open_plan = nullptr) {
  FragmentOpenOptions open;
  open.read_in_place = plan.piece;
  open.hold_large_files = plan.piece ? plan.whole_read : reads_most_of_fragment(plan);
  open.plan = std::move(open_plan);
  open.scheduler = plan.scan_scheduler;
  open.priority = plan.priority;
  open.with_row_id = plan.with_deleted_rows || widened.with_row_id;
  open.with_row_address = widened.with_row_addr;
  open.read_whole_files_up_to = read_whole_files_up_to;
  auto reader = VIMRA_TRY(plan.fragment->open(read_schema, open));
  if (plan.with_deleted_rows) reader.with_make_deletions_null();
  sort_by_start(plan.ranges);
  return reader;
}

}  // namespace

Result<FragmentReadOutput> read_fragment(FragmentReadPlan plan, std::shared_ptr<const BatchScorer> scorer) {
  FragmentReadOutput out;
  out.output_schema = VIMRA_TRY(plan.projection->to_arrow_schema());
  const Projection widened = VIMRA_TRY(widened_projection(plan));
  auto reader = VIMRA_TRY(open_for_read(plan, widened, widened.to_schema(), 0));
  sql::PhysicalExprRef filter;
  if (plan.filter) filter = VIMRA_TRY(sqlplan::FilterPlanner::physical_expr_over(*plan.filter, *VIMRA_TRY(widened.to_arrow_schema())));
  // Filtered and scored in the decode's own task: a hand-off to another task would find the
  // batch's bytes (the strings a filter compares above all) gone from this core's cache.
  table_format::BatchStep step;
  if (filter || scorer) {
    step = [filter = std::move(filter), schema = out.output_schema,
            scorer = std::move(scorer)](arrow::RecordBatch batch) -> Result<arrow::RecordBatch> {
      if (filter) batch = VIMRA_TRY(apply_refine_filter(batch, *filter, schema));
      if (!scorer || batch.num_rows() == 0) return batch;
      return scorer->score(std::move(batch));
    };
  }
  out.batch_tasks = VIMRA_TRY(reader.read_ranges(std::move(plan.ranges), plan.batch_size, std::move(step)));
  return out;
}

std::vector<FragmentReadPlan> split_into_pieces(FragmentReadPlan plan, uint64_t piece_rows) {
  std::stable_sort(plan.ranges.begin(), plan.ranges.end(),
                   [](const RowRange& a, const RowRange& b) { return a.start < b.start; });
  const uint64_t step = std::max<uint64_t>(plan.batch_size, 1);
  piece_rows = std::max<uint64_t>(piece_rows / step, 1) * step;
  plan.whole_read = reads_most_of_fragment(plan);
  std::vector<FragmentReadPlan> pieces;
  std::vector<RowRange> ranges;
  uint64_t rows = 0;
  auto close_piece = [&] {
    FragmentReadPlan piece = plan;
    piece.ranges = std::exchange(ranges, {});
    piece.piece = true;
    pieces.push_back(std::move(piece));
    rows = 0;
  };
  for (const RowRange& r : plan.ranges) {
    for (uint64_t at = r.start; at < r.end;) {
      const uint64_t n = std::min(r.end - at, piece_rows - rows);
      ranges.push_back({at, at + n});
      at += n;
      rows += n;
      if (rows == piece_rows) close_piece();
    }
  }
  if (!ranges.empty()) close_piece();
  return pieces;
}

namespace {

// Fragments with at most this many rows to read are read in runs, each run by one task
// that opens its fragments, reads their rows on its own thread and joins them into one
// batch: for a small fragment the hand-offs of a streamed read cost more than its rows.
constexpr uint64_t kRunRows = 1024;
// Rows are read in batches of at least this many, whatever the batch size handed out.
constexpr uint64_t kMinReadBatchRows = 8192;
// A run of several fragments joins at most about this many bytes of fixed-width values (and
// at least one fragment): every thread's read-buffer pool keeps the blocks its joins used, so
// the join's block size is held per thread for as long as the pool lives.
constexpr uint64_t kRunJoinBytes = 1024 * 1024;
// A read batch of wide rows (vectors) holds at most about this many bytes of fixed-width
// values, and at least kMinWideReadBatchRows rows. 8,192 rows of 768-d vectors are 24 MiB:
// such a batch seldom lies within one page, so its decode copies it together, into memory
// too large for the allocator to keep (every batch paid page faults and zeroed pages); a
// batch of a few MiB mostly lies within a page and is decoded without a copy.
constexpr uint64_t kReadBatchBytes = 4 * 1024 * 1024;
constexpr uint64_t kMinWideReadBatchRows = 64;
// A read batch of at least this many bytes of fixed-width values is a piece of its own when
// its fragment has more than two.
constexpr uint64_t kMinPieceBytes = 1024 * 1024;
// A scored piece is read and scored in parts of about this many bytes of fixed-width values
// (read_scored_piece), small enough that a part's vectors are still in the core's cache when
// they are scored: scored after the read of the whole 4 MiB piece, they came back from
// memory, and a question over one large fragment spent a fifth more CPU time on it.
constexpr uint64_t kScoredPartBytes = 1024 * 1024;
// A scored run with at least this many bytes of fixed-width values per fragment, on average,
// scores each fragment's rows where they lie in its file's image and hands them on as a batch
// each: below it, the batches' own cost (each made, scored, handed on and dropped one by one)
// outweighs the copy a join into one batch makes. 3,000 fragments of 100 KiB of vectors were
// searched 1.7x slower as a batch each, 1,000 of 300 KiB a third faster.
constexpr uint64_t kInPlaceFragmentBytes = 256 * 1024;

// The rows per read batch: at least kMinReadBatchRows (or the batch size, when larger),
// fewer when the rows are so wide that the batch would hold more than kReadBatchBytes.
uint64_t read_batch_rows(uint64_t batch_size, uint64_t row_bytes) {
  uint64_t rows = std::max<uint64_t>(batch_size, kMinReadBatchRows);
  if (row_bytes > 0 && rows > kReadBatchBytes / row_bytes) {
    rows = std::max<uint64_t>(kReadBatchBytes / row_bytes, kMinWideReadBatchRows);
  }
  return std::max<uint64_t>(rows, 1);
}

uint64_t planned_rows(const FragmentReadPlan& plan) {
  uint64_t n = 0;
  for (const auto& [start, end] : plan.ranges) n += end > start ? end - start : 0;
  return n;
}

uint64_t run_rows(const FragmentReadPlan& plan) { return std::min<uint64_t>(plan.batch_size, kRunRows); }

// Bytes per value of a type whose arrays hold one buffer of fixed-width values and
// nothing else (those the generic concat joins by copying that buffer); none for others.
std::optional<int64_t> flat_value_width(const arrow::DataType& t) {
  switch (t.id()) {
    case arrow::TypeId::Null:
    case arrow::TypeId::Boolean:
    case arrow::TypeId::Dictionary:
      return std::nullopt;
    default:
      break;
  }
  if (t.is_binary_like() || t.is_nested()) return std::nullopt;
  auto w = t.byte_width();
  if (!w || *w <= 0) return std::nullopt;
  return *w;
}

// One column of a run's batches joined into a block of the read buffer pool. A run joins a
// few MiB per batch, and fresh memory of that size pays a page fault for every page it
// writes; the pool hands out blocks that earlier joins (or reads) have faulted in. Serves
// arrays of fixed-width values, and fixed-size lists of them, without nulls at either
// level; none for any other column, which the generic concat joins.
std::optional<arrow::ArrayRef> join_into_pooled_block(const std::vector<const arrow::Array*>& parts) {
  const arrow::DataTypeRef& type = parts.front()->data_type();
  const bool list = type->id() == arrow::TypeId::FixedSizeList;
  const auto width = flat_value_width(list ? *type->field()->data_type() : *type);
  if (!width) return std::nullopt;
  const int64_t values_per_row = list ? type->fixed_size() : 1;
  if (values_per_row <= 0) return std::nullopt;
  int64_t rows = 0;
  for (const arrow::Array* a : parts) {
    if (!a->data_type()->equals(*type) || a->null_count() > 0) return std::nullopt;
    const arrow::ArrayData& d = a->data();
    const arrow::ArrayData& values = list ? d.children.at(0) : d;
    if (list && values.null_count() > 0) return std::nullopt;
    if (values.buffers.empty()) return std::nullopt;
    const int64_t first = (list ? values.offset + d.offset * values_per_row : d.offset);
    if ((first + a->length() * values_per_row) * *width > values.buffers[0].size()) return std::nullopt;
    rows += a->length();
  }
  const int64_t total = rows * values_per_row * *width;
  objstore::MutableBytes block = io::read_buffer_pool().acquire(static_cast<size_t>(total));
  uint8_t* out = block.data();
  for (const arrow::Array* a : parts) {
    const arrow::ArrayData& d = a->data();
    const arrow::ArrayData& values = list ? d.children[0] : d;
    const int64_t first = (list ? values.offset + d.offset * values_per_row : d.offset);
    const int64_t n = a->length() * values_per_row * *width;
    std::memcpy(out, values.buffers[0].data() + first * *width, static_cast<size_t>(n));
    out += n;
  }
  arrow::ArrayData joined;
  joined.buffers = {arrow_buffer_of(std::move(block).freeze())};
  joined.length = rows * values_per_row;
  if (list) {
    joined.type = parts.front()->data().children[0].type;
    arrow::ArrayData outer;
    outer.type = type;
    outer.length = rows;
    outer.children = {std::move(joined)};
    return arrow::make_array(std::move(outer));
  }
  joined.type = type;
  return arrow::make_array(std::move(joined));
}

// Column `c` (strings or bytes) of a run's fragments as one array: the rows' end positions
// rebased onto one offsets buffer, and their bytes copied once into one block. None when a
// fragment's column is not one end per row over exactly its pieces' bytes, or the bytes pass
// what 32-bit offsets reach.
std::optional<arrow::ArrayRef> join_plain_strings(const FragmentReader::PlainRows& fragments, size_t c,
                                                  const arrow::DataTypeRef& type, uint64_t rows) {
  using Column = FragmentReader::PlainRows::Column;
  const bool large = type->id() == arrow::TypeId::LargeUtf8 || type->id() == arrow::TypeId::LargeBinary;
  auto bytes_of = [&](const Column& col) {
    const auto ends = fragments.ends_of(col);
    return ends.empty() ? uint64_t{0} : ends.back();
  };
  uint64_t total = 0;
  for (size_t f = 0; f < fragments.num_fragments(); ++f) {
    const Column& col = fragments.column(f, c);
    if (col.first.has_value() || fragments.ends_of(col).size() != fragments.rows[f]) return std::nullopt;
    uint64_t bytes = 0;
    for (const auto& piece : fragments.pieces_of(col)) bytes += piece.size();
    if (bytes != bytes_of(col)) return std::nullopt;
    total += bytes;
  }
  const uint64_t reach = large ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                               : static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (total > reach) return std::nullopt;
  auto write_offsets = [&](auto* out) {
    using Out = std::remove_pointer_t<decltype(out)>;
    uint64_t base = 0;
    *out++ = 0;
    for (size_t f = 0; f < fragments.num_fragments(); ++f) {
      const Column& col = fragments.column(f, c);
      // Each fragment's ends never decrease and stop at its bytes (checked above and by the
      // plan), so every rebased end lies within the block.
      for (uint64_t e : fragments.ends_of(col)) *out++ = static_cast<Out>(base + e);
      base += bytes_of(col);
    }
  };
  const size_t offset_bytes = static_cast<size_t>(rows + 1) * (large ? sizeof(int64_t) : sizeof(int32_t));
  objstore::MutableBytes offsets = io::read_buffer_pool().acquire(offset_bytes);
  if (large) {
    write_offsets(reinterpret_cast<int64_t*>(offsets.data()));
  } else {
    write_offsets(reinterpret_cast<int32_t*>(offsets.data()));
  }
  // A block of no bytes still gives the array its buffer.
  objstore::MutableBytes values = io::read_buffer_pool().acquire(static_cast<size_t>(std::max<uint64_t>(total, 1)));
  uint8_t* out = values.data();
  for (size_t f = 0; f < fragments.num_fragments(); ++f) {
    for (const auto& piece : fragments.pieces_of(fragments.column(f, c))) {
      std::memcpy(out, piece.data(), piece.size());
      out += piece.size();
    }
  }
  arrow::ArrayData d;
  d.type = type;
  d.length = static_cast<int64_t>(rows);
  d.buffers = {arrow_buffer_of(std::move(offsets).freeze(offset_bytes)),
               arrow_buffer_of(std::move(values).freeze(static_cast<size_t>(total)))};
  return arrow::make_array(std::move(d));
}

// The fragments' rows copied straight from their file images into one batch, as the batches
// of read_ranges_in_place joined by join_run_batches would hold them: each value is copied
// once, and no batch is built per fragment. `plans` are the fragments' own, in their order.
// None when a fragment's rows are not what the schema holds; those take the decoding road.
std::optional<arrow::RecordBatch> join_plain_rows(const FragmentReader::PlainRows& fragments,
                                                  const arrow::SchemaRef& schema,
                                                  std::span<const FragmentReadPlan> plans) {
  if (fragments.num_fragments() != plans.size() || fragments.num_columns != schema->num_fields()) return std::nullopt;
  uint64_t rows = 0;
  for (uint64_t n : fragments.rows) rows += n;
  if (rows == 0 || rows > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(schema->num_fields());
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    const arrow::DataTypeRef& type = schema->field(c)->data_type();
    if (type->is_binary_like()) {
      auto strings = join_plain_strings(fragments, c, type, rows);
      if (!strings) return std::nullopt;
      columns.push_back(std::move(*strings));
      continue;
    }
    const bool row_numbers = fragments.column(0, c).first.has_value();
    const auto width = type->byte_width();
    if (!width || *width <= 0) return std::nullopt;
    if (row_numbers && (type->id() != arrow::TypeId::UInt64)) return std::nullopt;
    for (size_t f = 0; f < fragments.num_fragments(); ++f) {
      const auto& col = fragments.column(f, c);
      if (col.first.has_value() != row_numbers) return std::nullopt;
      uint64_t bytes = 0;
      for (const auto& piece : fragments.pieces_of(col)) bytes += piece.size();
      // Every value of the fragment's rows, no more, no less.
      if (!row_numbers && bytes != fragments.rows[f] * static_cast<uint64_t>(*width)) return std::nullopt;
    }
    const uint64_t total = rows * static_cast<uint64_t>(*width);
    objstore::MutableBytes block = io::read_buffer_pool().acquire(static_cast<size_t>(total));
    uint8_t* out = block.data();
    for (size_t f = 0; f < fragments.num_fragments(); ++f) {
      const auto& col = fragments.column(f, c);
      if (row_numbers) {
        for (const auto& r : plans[f].ranges) {
          const uint64_t n = r.end - r.start;
          for (uint64_t k = 0; k < n; ++k) {
            const uint64_t v = *col.first + r.start + k;
            std::memcpy(out + k * sizeof(uint64_t), &v, sizeof v);
          }
          out += n * sizeof(uint64_t);
        }
        continue;
      }
      for (const auto& piece : fragments.pieces_of(col)) {
        std::memcpy(out, piece.data(), piece.size());
        out += piece.size();
      }
    }
    columns.push_back(arrow::make_array(
        encoding::v2_0::nest_plain_values(type, static_cast<int64_t>(rows), arrow_buffer_of(std::move(block).freeze()))));
  }
  arrow::RecordBatchOptions options;
  options.row_count = static_cast<int64_t>(rows);
  auto batch = arrow::RecordBatch::try_new_with_options(schema, std::move(columns), options);
  if (!batch) return std::nullopt;
  return std::move(*batch);
}

// Fragment `f`'s rows of a run as a batch over its held image, as join_plain_rows would
// hold them for that fragment alone: each value column a view of its one piece of the image
// (`keep` holds the image), copied only when the piece does not start aligned for its
// values; row ids or addresses written out. None when a column's rows are not one piece of
// exactly their values.
std::optional<arrow::RecordBatch> plain_rows_in_place(const FragmentReader::PlainRows& fragments, size_t f,
                                                      const std::shared_ptr<const void>& keep,
                                                      const arrow::SchemaRef& schema, const FragmentReadPlan& plan) {
  const uint64_t rows = fragments.rows[f];
  if (fragments.num_columns != schema->num_fields() || rows == 0 ||
      rows > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return std::nullopt;
  }
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(schema->num_fields());
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    const arrow::DataTypeRef& type = schema->field(c)->data_type();
    const auto& col = fragments.column(f, c);
    const auto width = type->byte_width();
    if (!width || *width <= 0) return std::nullopt;
    arrow::Buffer values;
    if (col.first.has_value()) {
      if (type->id() != arrow::TypeId::UInt64) return std::nullopt;
      std::vector<uint64_t> numbers;
      numbers.reserve(rows);
      for (const auto& r : plan.ranges)
        for (uint64_t k = r.start; k < r.end; ++k) numbers.push_back(*col.first + k);
      if (numbers.size() != rows) return std::nullopt;
      values = arrow::Buffer::from_vector(std::move(numbers));
    } else {
      const auto pieces = fragments.pieces_of(col);
      if (pieces.size() != 1 || pieces.front().size() != rows * static_cast<uint64_t>(*width)) return std::nullopt;
      const std::span<const uint8_t> piece = pieces.front();
      const auto value_width = flat_value_width(type->id() == arrow::TypeId::FixedSizeList ? *type->field()->data_type() : *type);
      const auto align = static_cast<uintptr_t>(std::min<int64_t>(value_width.value_or(1), 8));
      values = reinterpret_cast<uintptr_t>(piece.data()) % align == 0
                   ? arrow::Buffer::from_foreign(piece.data(), static_cast<int64_t>(piece.size()), keep)
                   : arrow::Buffer::copy_from(piece.data(), static_cast<int64_t>(piece.size()));
    }
    columns.push_back(arrow::make_array(
        encoding::v2_0::nest_plain_values(type, static_cast<int64_t>(rows), std::move(values))));
  }
  arrow::RecordBatchOptions options;
  options.row_count = static_cast<int64_t>(rows);
  auto batch = arrow::RecordBatch::try_new_with_options(schema, std::move(columns), options);
  if (!batch) return std::nullopt;
  return std::move(*batch);
}

}  // namespace

Result<arrow::RecordBatch> join_run_batches(const std::vector<arrow::RecordBatch>& parts) {
  const arrow::SchemaRef& schema = parts.front().schema();
  std::vector<arrow::ArrayRef> columns;
  int64_t rows = 0;
  for (const auto& b : parts) rows += b.num_rows();
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    std::vector<const arrow::Array*> column;
    column.reserve(parts.size());
    for (const auto& b : parts) column.push_back(b.column(c).get());
    if (auto pooled = join_into_pooled_block(column)) {
      columns.push_back(std::move(*pooled));
      continue;
    }
    columns.push_back(VIMRA_TRY(arrow::compute::concat(column)));
  }
  arrow::RecordBatchOptions options;
  options.row_count = rows;
  return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(schema, std::move(columns), options));
}

Result<FragmentReadOutput> read_fragment_run(std::span<FragmentReadPlan> run, bool keep_views) {
  FragmentReadOutput out;
  out.output_schema = VIMRA_TRY(run.front().projection->to_arrow_schema());
  // Every plan of a run has the same projection and filter: both are planned once.
  const FragmentReadPlan& first = run.front();
  const Projection widened = VIMRA_TRY(widened_projection(first));
  sql::PhysicalExprRef filter;
  if (first.filter) filter = VIMRA_TRY(sqlplan::FilterPlanner::physical_expr_over(*first.filter, *VIMRA_TRY(widened.to_arrow_schema())));
  const Schema read_schema = widened.to_schema();
  // The fragments of a run belong to one dataset version: its schema work is done once.
  const std::shared_ptr<const OpenProjection> open_plan = first.fragment->open_plan(read_schema);
  // A filter's run is joined and filtered once, whatever the caller asked.
  const bool in_place = keep_views && !filter;
  // A run of one fragment keeps its views of the image (its reader's batches); only a join
  // copies. In a longer run, fragments whose one file the opened-file cache holds are read
  // without a reader, their rows views of the held images; the others are opened, and their
  // rows are views too where their readers hold plain images.
  const bool plain_road = run.size() > 1;
  // Deleted rows read as nulls change nothing of a fragment without deletions, and a held
  // fragment is taken only without a deletion file: a search, which keeps deleted rows as
  // nulls, reads held files as a scan does.
  const bool held_road = plain_road && open_plan != nullptr;
  const arrow::SchemaRef held_schema =
      held_road ? open_plan->output_schema_with(widened.with_row_id, widened.with_row_addr) : nullptr;
  // A held fragment whose values' bounds leave no row for the filter adds nothing to the run.
  const std::optional<BoundsFilter> skip =
      filter && held_schema != nullptr ? BoundsFilter::of(*first.filter, *held_schema) : std::nullopt;
  // The rows of the fragments [from, next) as views, of the schema `plain_schema`; the images
  // they lie in are held by `keeps` (one per fragment) or by `readers`.
  FragmentReader::PlainRows plain;
  arrow::SchemaRef plain_schema;
  std::vector<std::shared_ptr<const void>> keeps;
  if (plain_road) {
    // About one piece per column of a small fragment: room for the run, made once.
    const size_t columns = run.size() * static_cast<size_t>(std::max(read_schema.fields.size(), size_t{1}) + 2);
    plain.rows.reserve(run.size());
    plain.columns.reserve(columns);
    plain.pieces.reserve(columns);
    keeps.reserve(run.size());
  }
  std::vector<FragmentReader> readers;
  size_t from = 0;
  std::vector<arrow::RecordBatch> parts;
  out.read_from_memory = true;
  auto decode = [&](FragmentReadPlan& plan, FragmentReader& reader) -> Status {
    for (auto& batch : VIMRA_TRY(reader.read_ranges_in_place(std::move(plan.ranges), plan.batch_size))) {
      if (batch.num_rows() > 0) parts.push_back(std::move(batch));
    }
    return {};
  };
  auto open = [&](FragmentReadPlan& plan) -> Result<FragmentReader> {
    auto reader = VIMRA_TRY(open_for_read(plan, widened, read_schema, kReadWholeFileBytes, open_plan));
    for (const auto& r : reader.readers()) {
      const auto* v2 = dynamic_cast<const V2Reader*>(r.get());
      if (v2 == nullptr || !v2->reads_from_memory()) out.read_from_memory = false;
    }
    return reader;
  };
  // The fragments [from, to) of `plain` made parts: joined into one batch, or in place a batch
  // each. What cannot be made so is read through a reader.
  auto flush = [&](size_t to) -> Status {
    const std::span<FragmentReadPlan> plans = run.subspan(from, to - from);
    if (!plans.empty()) {
      std::optional<arrow::RecordBatch> joined;
      if (!in_place) joined = join_plain_rows(plain, plain_schema, plans);
      if (joined) {
        parts.push_back(std::move(*joined));
      } else {
        for (size_t f = 0; f < plans.size(); ++f) {
          std::optional<arrow::RecordBatch> batch;
          if (in_place && keeps[f] != nullptr) batch = plain_rows_in_place(plain, f, keeps[f], plain_schema, plans[f]);
          if (batch) {
            parts.push_back(std::move(*batch));
            continue;
          }
          FragmentReader reader = VIMRA_TRY(open(plans[f]));
          VIMRA_TRY(decode(plans[f], reader));
        }
      }
    }
    plain.clear();
    plain_schema = nullptr;
    keeps.clear();
    readers.clear();
    from = to;
    return {};
  };
  for (size_t i = 0; i < run.size(); ++i) {
    FragmentReadPlan& plan = run[i];
    sort_by_start(plan.ranges);
    if (held_schema != nullptr && (plain_schema == nullptr || plain_schema == held_schema)) {
      bool skipped = false;
      if (auto keep = plan.fragment->held_plain_rows(*open_plan, plan.ranges, widened.with_row_id,
                                                     widened.with_row_addr, plain, skip ? &*skip : nullptr,
                                                     &skipped)) {
        if (skipped) {
          VIMRA_TRY(flush(i));
          from = i + 1;
          continue;
        }
        plain_schema = held_schema;
        keeps.push_back(std::move(keep));
        continue;
      }
    }
    // Missed: read through a reader, in its place among the others.
    FragmentReader reader = VIMRA_TRY(open(plan));
    if (plain_road && !in_place) {
      const arrow::SchemaRef& schema = reader.output_schema();
      if (plain_schema != nullptr && plain_schema != schema) VIMRA_TRY(flush(i));
      if (reader.plain_rows(plan.ranges, plain)) {
        plain_schema = schema;
        keeps.push_back(nullptr);
        readers.push_back(std::move(reader));
        continue;
      }
    }
    VIMRA_TRY(flush(i));
    VIMRA_TRY(decode(plan, reader));
    from = i + 1;
  }
  VIMRA_TRY(flush(run.size()));
  if (in_place) {
    std::reverse(parts.begin(), parts.end());
    out.ready = std::move(parts);
    return out;
  }
  // The run's rows are joined first and filtered once: a filter costs about as much on a few
  // rows of one small fragment as on the whole run.
  if (parts.size() > 1) {
    auto joined = VIMRA_TRY(join_run_batches(parts));
    parts.clear();
    parts.push_back(std::move(joined));
  }
  if (filter && !parts.empty()) {
    arrow::RecordBatch kept = VIMRA_TRY(apply_refine_filter(parts.front(), *filter, out.output_schema));
    parts.clear();
    if (kept.num_rows() > 0) parts.push_back(std::move(kept));
  }
  out.ready = std::move(parts);
  return out;
}

Result<arrow::RecordBatch> read_fragment_piece(FragmentReadPlan plan) {
  const arrow::SchemaRef output_schema = VIMRA_TRY(plan.projection->to_arrow_schema());
  const Projection widened = VIMRA_TRY(widened_projection(plan));
  const Schema read_schema = widened.to_schema();
  sql::PhysicalExprRef filter;
  if (plan.filter) filter = VIMRA_TRY(sqlplan::FilterPlanner::physical_expr_over(*plan.filter, *VIMRA_TRY(widened.to_arrow_schema())));
  auto reader = VIMRA_TRY(open_for_read(plan, widened, read_schema, 0, plan.fragment->open_plan(read_schema)));
  auto batches = VIMRA_TRY(reader.read_ranges_in_place(std::move(plan.ranges), plan.batch_size));
  if (batches.size() > 1) {
    return std::unexpected(VimraError::internal(
        fmt::format("a piece of fragment {} read as {} batches, not one", plan.fragment->id(), batches.size())));
  }
  if (batches.empty()) return arrow::RecordBatch::new_empty(output_schema);
  if (!filter) return std::move(batches.front());
  return apply_refine_filter(batches.front(), *filter, output_schema);
}

namespace {

// Whether every data file the reader reads is held in memory (its reads wait on no I/O).
bool reads_from_memory(const FragmentReader& reader) {
  for (const auto& r : reader.readers()) {
    const auto* v2 = dynamic_cast<const V2Reader*>(r.get());
    if (v2 == nullptr || !v2->reads_from_memory()) return false;
  }
  return !reader.readers().empty();
}

Result<arrow::RecordBatch> scored(const BatchScorer* scorer, arrow::RecordBatch batch) {
  if (scorer == nullptr || batch.num_rows() == 0) return batch;
  return scorer->score(std::move(batch));
}

// An array of `rows` rows of `type` (fixed-width values, or a fixed-size list of them)
// over `values`, without nulls.
arrow::ArrayRef flat_array(const arrow::DataTypeRef& type, const objstore::Bytes& values, int64_t rows) {
  const bool list = type->id() == arrow::TypeId::FixedSizeList;
  arrow::ArrayData inner;
  inner.buffers = {arrow_buffer_of(values)};
  inner.length = rows * (list ? type->fixed_size() : 1);
  if (!list) {
    inner.type = type;
    return arrow::make_array(std::move(inner));
  }
  inner.type = type->field()->data_type();
  arrow::ArrayData outer;
  outer.type = type;
  outer.length = rows;
  outer.children = {std::move(inner)};
  return arrow::make_array(std::move(outer));
}

// The scored parts of one piece joined into one batch as they come. Columns of fixed-width
// values, or fixed-size lists of them, without nulls go into one block of the read buffer
// pool each; any other column (or one of a part with nulls) is kept and joined by the
// generic concat at the end. The widest such column's block is lent to each part's read
// (BlockPool::Lend), so that the read lands where the joined batch keeps it and nothing is
// copied; the other columns' values are copied.
class ScoredPartJoiner {
 public:
  ScoredPartJoiner(arrow::SchemaRef schema, int64_t max_rows) : schema_(std::move(schema)), max_rows_(max_rows) {
    columns_.resize(schema_->num_fields());
    int64_t widest = 0;
    for (size_t c = 0; c < columns_.size(); ++c) {
      Column& col = columns_[c];
      col.type = schema_->field(c)->data_type();
      const bool list = col.type->id() == arrow::TypeId::FixedSizeList;
      const auto width = flat_value_width(list ? *col.type->field()->data_type() : *col.type);
      col.values_per_row = list ? col.type->fixed_size() : 1;
      if (!width || col.values_per_row <= 0 || max_rows_ <= 0) continue;
      col.width = *width;
      col.flat = true;
      objstore::MutableBytes block = io::read_buffer_pool().acquire(col.bytes(max_rows_));
      col.base = block.data();
      // Written only here, through `base`, until finish hands it out.
      col.whole = std::move(block).freeze();
      if (col.values_per_row * col.width > widest) {
        widest = col.values_per_row * col.width;
        lent_ = c;
      }
    }
  }

  // The rows of a part are best a multiple of this: each part's place in the lent column then
  // starts as aligned as a block does.
  int64_t row_step() const {
    if (!lent_) return 1;
    const Column& col = columns_[*lent_];
    return static_cast<int64_t>(objstore::kIoAlignment) /
           std::gcd(col.values_per_row * col.width, static_cast<int64_t>(objstore::kIoAlignment));
  }

  // The place the next part's `rows` rows of the widest flat column go, lent to that part's
  // read; none when there is no such column or the place is not aligned as a block's start.
  std::optional<objstore::MutableBytes> lend(int64_t rows) {
    if (!lent_ || rows <= 0) return std::nullopt;
    Column& col = columns_[*lent_];
    if (!col.flat || col.rows + rows > max_rows_) return std::nullopt;
    uint8_t* at = col.base + col.bytes(col.rows);
    if (reinterpret_cast<uintptr_t>(at) % objstore::kIoAlignment != 0) return std::nullopt;
    return objstore::MutableBytes::over_block(col.whole.block(), at, col.bytes(rows));
  }

  // False when the part's schema is not the joined one. `lend_taken`: whether the place lent
  // to the part's read was taken, by that read or by anything else on its thread.
  bool add(const arrow::RecordBatch& part, bool lend_taken) {
    if (part.schema().get() != schema_.get() || part.num_columns() != columns_.size()) return false;
    const int64_t n = part.num_rows();
    for (size_t c = 0; c < columns_.size(); ++c) {
      Column& col = columns_[c];
      const arrow::ArrayRef& a = part.column(c);
      // A lent place that was taken holds whatever its taker wrote: it is this part's values
      // only when the part's column lies there, and it is never written here.
      const bool in_place = lend_taken && lent_ == c;
      if (col.flat && !(in_place ? lies_in_place(col, *a, n) : copy_into(col, *a, n))) {
        // The rows joined so far become the first array of the generic join.
        if (col.rows > 0) col.arrays.push_back(flat_array(col.type, col.whole.slice(0, col.bytes(col.rows)), col.rows));
        col.whole = objstore::Bytes();
        col.base = nullptr;
        col.flat = false;
      }
      if (!col.flat) col.arrays.push_back(a);
    }
    rows_ += n;
    return true;
  }

  int64_t rows() const { return rows_; }

  Result<arrow::RecordBatch> finish() {
    if (rows_ == 0) return arrow::RecordBatch::new_empty(schema_);
    std::vector<arrow::ArrayRef> columns;
    columns.reserve(columns_.size());
    for (Column& col : columns_) {
      if (col.flat) {
        columns.push_back(flat_array(col.type, col.whole.slice(0, col.bytes(col.rows)), col.rows));
      } else if (col.arrays.size() == 1) {
        columns.push_back(std::move(col.arrays.front()));
      } else {
        std::vector<const arrow::Array*> parts;
        parts.reserve(col.arrays.size());
        for (const auto& a : col.arrays) parts.push_back(a.get());
        columns.push_back(VIMRA_TRY(arrow::compute::concat(parts)));
      }
    }
    arrow::RecordBatchOptions options;
    options.row_count = rows_;
    return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(schema_, std::move(columns), options));
  }

 private:
  struct Column {
    arrow::DataTypeRef type;
    bool flat = false;
    int64_t width = 0;  // bytes per value
    int64_t values_per_row = 1;
    objstore::Bytes whole;  // max_rows_ rows, while flat
    uint8_t* base = nullptr;
    int64_t rows = 0;                     // rows in `whole`
    std::vector<arrow::ArrayRef> arrays;  // once not flat: the arrays to join
    size_t bytes(int64_t n) const { return static_cast<size_t>(n * values_per_row * width); }
  };

  // The first value of the array's `n` rows, when the array is of the column's flat kind,
  // has no nulls and holds them in its buffer; none otherwise.
  const uint8_t* values_of(const Column& col, const arrow::Array& a, int64_t n) const {
    if (a.length() != n || col.rows + n > max_rows_) return nullptr;
    if (!a.data_type()->equals(*col.type) || a.null_count() > 0) return nullptr;
    const bool list = col.type->id() == arrow::TypeId::FixedSizeList;
    const arrow::ArrayData& d = a.data();
    if (list && d.children.size() != 1) return nullptr;
    const arrow::ArrayData& values = list ? d.children[0] : d;
    if ((list && values.null_count() > 0) || values.buffers.empty() || d.offset < 0 || values.offset < 0) return nullptr;
    const int64_t first = list ? values.offset + d.offset * col.values_per_row : d.offset;
    if (static_cast<uint64_t>(first * col.width) + col.bytes(n) > static_cast<uint64_t>(values.buffers[0].size())) {
      return nullptr;
    }
    return values.buffers[0].data() + first * col.width;
  }

  bool copy_into(Column& col, const arrow::Array& a, int64_t n) {
    const uint8_t* from = values_of(col, a, n);
    if (from == nullptr) return false;
    std::memcpy(col.base + col.bytes(col.rows), from, col.bytes(n));
    col.rows += n;
    return true;
  }

  bool lies_in_place(Column& col, const arrow::Array& a, int64_t n) {
    if (values_of(col, a, n) != col.base + col.bytes(col.rows)) return false;
    col.rows += n;
    return true;
  }

  arrow::SchemaRef schema_;
  int64_t max_rows_;
  std::vector<Column> columns_;
  std::optional<size_t> lent_;  // the widest flat column
  int64_t rows_ = 0;
};

}  // namespace

Result<arrow::RecordBatch> read_scored_piece(FragmentReadPlan plan, const BatchScorer& scorer, uint64_t part_rows) {
  const uint64_t rows = planned_rows(plan);
  // A filter's batch, or one with deleted rows made null, is not the read's bytes: its parts
  // would be copied into the piece's batch, which the whole piece's read does not pay.
  if (part_rows == 0 || rows <= part_rows || plan.filter || plan.with_deleted_rows) {
    return scored(&scorer, VIMRA_TRY(read_fragment_piece(std::move(plan))));
  }
  const arrow::SchemaRef output_schema = VIMRA_TRY(plan.projection->to_arrow_schema());
  const Projection widened = VIMRA_TRY(widened_projection(plan));
  const Schema read_schema = widened.to_schema();
  auto reader = VIMRA_TRY(open_for_read(plan, widened, read_schema, 0, plan.fragment->open_plan(read_schema)));
  if (reads_from_memory(reader)) {
    // A piece of files held in memory is read as views of their bytes: its parts would only
    // be copied into the joined batch, and its vectors come from memory either way.
    auto batches = VIMRA_TRY(reader.read_ranges_in_place(std::move(plan.ranges), plan.batch_size));
    if (batches.size() > 1) {
      return std::unexpected(VimraError::internal(
          fmt::format("a piece of fragment {} read as {} batches, not one", plan.fragment->id(), batches.size())));
    }
    if (batches.empty()) return arrow::RecordBatch::new_empty(output_schema);
    return scored(&scorer, std::move(batches.front()));
  }
  ScoredPartJoiner joined(scorer.schema, static_cast<int64_t>(rows));
  const auto step = static_cast<uint64_t>(joined.row_step());
  part_rows = std::max(part_rows / step * step, step);
  std::vector<RowRange> part;
  uint64_t in_part = 0;
  // One part read and scored; false when its scoring failed (the part came back as read), and
  // the piece is then read again as one.
  auto flush = [&]() -> Result<bool> {
    std::optional<objstore::BlockPool::Lend> lent;
    if (auto place = joined.lend(static_cast<int64_t>(in_part))) lent.emplace(std::move(*place));
    auto batches = VIMRA_TRY(reader.read_ranges_in_place(std::exchange(part, {}), plan.batch_size));
    const bool taken = lent && lent->taken();
    lent.reset();
    in_part = 0;
    for (auto& batch : batches) {
      if (batch.num_rows() == 0) continue;
      arrow::RecordBatch done = VIMRA_TRY(scorer.score(std::move(batch)));
      if (!joined.add(done, taken)) return false;
    }
    return true;
  };
  bool whole = true;
  for (size_t i = 0; whole && i < plan.ranges.size(); ++i) {
    const RowRange r = plan.ranges[i];
    for (uint64_t at = r.start; whole && at < r.end;) {
      const uint64_t n = std::min(r.end - at, part_rows - in_part);
      part.push_back({at, at + n});
      at += n;
      in_part += n;
      if (in_part == part_rows) whole = VIMRA_TRY(flush());
    }
  }
  if (whole && !part.empty()) whole = VIMRA_TRY(flush());
  if (!whole) return scored(&scorer, VIMRA_TRY(read_fragment_piece(std::move(plan))));
  if (joined.rows() == 0) return arrow::RecordBatch::new_empty(output_schema);
  return joined.finish();
}

Result<arrow::RecordBatch> apply_refine_filter(const arrow::RecordBatch& batch, const sql::PhysicalExpr& filter,
                                               const arrow::SchemaRef& output_schema) {
  auto kept = sql::filter_batch(filter, batch);
  if (!kept) {
    return std::unexpected(VimraError::execution("Error applying filter expression to batch: " + kept.error().to_string()));
  }
  return VIMRA_TRY(RecordBatchExt::project_by_schema(*kept, *output_schema));
}

// ---- the shared stream ----

namespace {

// What every plan of a stream shares, held once for the handles of one load task.
struct SharedHandles {
  std::shared_ptr<const Dataset> dataset;
  std::shared_ptr<const Projection> projection;
  std::shared_ptr<io::ScanScheduler> scheduler;
  sql::ExprRef filter;
};

}  // namespace

sql::Result<std::shared_ptr<FilteredReadStream>> FilteredReadStream::try_new(
    std::shared_ptr<const Dataset> dataset, FilteredReadOptions options, sql::ExecutionPlanMetricsSet& metrics,
    std::shared_ptr<const IndexRowSelection> selection, const ScanSettings& settings,
    std::shared_ptr<const BatchScorer> scorer) {
  auto build = [&]() -> Result<std::shared_ptr<FilteredReadStream>> {
    auto s = std::make_shared<FilteredReadStream>();
    s->scorer_ = std::move(scorer);
    s->metrics_ = FilteredReadMetrics::registered(metrics);
    const auto& store = *dataset->object_store;
    const uint64_t p = std::max<uint64_t>(VIMRA_TRY(io::get_io_parallelism(store)), 1);
    auto env_readahead = VIMRA_TRY(settings.fragment_readahead());
    // The caller's readahead, else the process default, else twice the I/O parallelism; it
    // bounds runs of files held in memory too.
    s->readahead_ = std::max<size_t>(options.fragment_readahead.value_or(env_readahead.value_or(2 * p)), 1);
    // Runs of held files wait on no I/O: each is compute from start to end (decode, filter,
    // score), so at most the compute-thread count of them run at once, the batches the
    // partitions keep under way (a run's batch is handed on under way) included, and never
    // more than the readahead. Each run started also holds its joined block until its batch
    // is consumed, so more would add memory, not speed. The readahead bounds read tasks that
    // wait on the store while the batch tasks compute; a held run waits on nothing, so it
    // counts against the compute the batch tasks are bounded by (up to the readahead's own
    // runs beside 32 batch tasks made a search of 10,000 small fragments 5-7% slower and
    // 15% dearer in processor time).
    const size_t cores = get_num_compute_intensive_cpus();
    const size_t taken = std::max<size_t>(options.threading_mode.count, 1);
    s->held_readahead_ = std::max<size_t>(cores, taken) - taken + 1;
    s->held_readahead_ = std::min(s->held_readahead_, s->readahead_);
    const auto& fragments = fragments_of(*dataset, options);
    s->metrics_.fragments_scanned->add(fragments.size());

    // What the plans need, worked out before the loads so that each load task plans the
    // fragments it loaded. Any failure here is returned after the loads, as the loads' own
    // failures come first.
    auto output_schema = options.projection.to_arrow_schema();
    auto scheduler = io::ScanScheduler::make(dataset->object_store, io::SchedulerConfig::for_read_slots(p));
    auto given_batch_size = effective_batch_size(settings, BatchSizeOrder::GivenFirst, options.batch_size,
                                                 default_scan_batch_size(store.block_size));
    uint64_t read_batch_size = 1;
    if (output_schema && given_batch_size) {
      // A batch size of 0 can never make progress; one beyond 32 bits is cut to the largest.
      // Rows are read and filtered in batches of at least kMinReadBatchRows and handed out cut
      // to the batch size: a small batch size (a result's batch length) would otherwise cost
      // a decode, a filter and their hand-offs per few rows.
      // Wide rows are read in batches of a few MiB, even below the batch size.
      read_batch_size = std::min<uint64_t>(
          read_batch_rows(std::clamp<uint64_t>(*given_batch_size, 1, UINT32_MAX), fixed_row_bytes(**output_schema)),
          UINT32_MAX);
    }
    // Without a scan range a fragment's plan needs nothing of the fragments before it.
    const bool plan_in_loads = output_schema && scheduler && given_batch_size && !options.scan_range_before_filter;
    const auto projection = std::make_shared<const Projection>(options.projection);

    std::vector<FragmentScanInfo> loaded;
    std::vector<FragmentReadPlan> plans;
    // A fragment whose record gives its rows, with no deletion file and no stable row ids to
    // look up, loads without a read: a few such fragments load on this thread, since a task
    // each (and the wait for the first of them) took longer than the loads themselves, a
    // twentieth of a full scan of ten fragments.
    const bool stable_ids = (dataset->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
    // The manifest's records (the list a scan without a list of its own is given) are read
    // where they lie, kept by the dataset each fragment holds; another list's are copied.
    const bool manifest_records = &fragments == dataset->manifest->fragments.get();
    const bool in_place = fragments.size() <= 4 * p && !stable_ids && dataset->manifest->writer_version &&
                          std::all_of(fragments.begin(), fragments.end(), [](const table_format::Fragment& f) {
                            return !f.deletion_file && f.physical_rows.has_value();
                          });
    if (in_place) {
      loaded.reserve(fragments.size());
      for (const auto& f : fragments) {
        loaded.push_back(VIMRA_TRY(load_fragment_info(dataset, f, options.with_deleted_rows, manifest_records)));
      }
    } else {
      // Up to p loads at once, kept in list order; the first failure in that order wins. A
      // fragment's load is mostly a few lookups, so each task loads a run of fragments: with
      // thousands of fragments a task each would cost more in hand-offs than the loads.
      // Each task plans its fragments too, so that no one thread walks them all.
      const size_t per_task = std::clamp<size_t>(fragments.size() / (4 * p), 1, 64);
      // The records stay where they are (the options' list or the manifest's, both kept by
      // the loads): each load reads its run in place.
      table_format::FragmentList records =
          options.fragments ? options.fragments : dataset->manifest->fragments;
      struct Loaded {
        std::vector<FragmentScanInfo> infos;  // when the plans are made after the loads
        std::vector<FragmentReadPlan> plans;
      };
      // Shared by the loads, which may still run while a failed stream is dropped.
      const auto opts = std::make_shared<const FilteredReadOptions>(options);
      const std::shared_ptr<const IndexRowSelection> chosen = selection;
      const auto rows_scanned = s->metrics_.rows_scanned;
      const auto ranges_scanned = s->metrics_.ranges_scanned;
      const std::shared_ptr<io::ScanScheduler> planned_scheduler = plan_in_loads ? *scheduler : nullptr;
      std::vector<Work<Loaded>> loads;
      for (size_t at = 0; at < fragments.size(); at += per_task) {
        loads.push_back([dataset, records, manifest_records, from = at, to = std::min(at + per_task, fragments.size()),
                         opts, chosen,
                         rows_scanned, ranges_scanned, projection, planned_scheduler, plan_in_loads,
                         batch = static_cast<uint32_t>(read_batch_size)]() -> Result<Loaded> {
          Loaded out;
          const bool deleted = opts->with_deleted_rows;
          PlannedTotals totals;
          (plan_in_loads ? out.plans.reserve(to - from) : out.infos.reserve(to - from));
          // Every fragment and plan holds the stream's dataset, projection, scheduler and
          // filter. Handles of one holder per task count those references on a line of the
          // task's own: thousands of them taken at once on many cores, all on the objects'
          // own counts, made those lines the loads' hottest.
          const auto held = std::make_shared<const SharedHandles>(
              SharedHandles{dataset, projection, planned_scheduler, opts->full_filter});
          const std::shared_ptr<const Dataset> task_dataset(held, dataset.get());
          const std::shared_ptr<const Projection> task_projection(held, projection.get());
          const std::shared_ptr<io::ScanScheduler> task_scheduler =
              planned_scheduler ? std::shared_ptr<io::ScanScheduler>(held, planned_scheduler.get()) : nullptr;
          const sql::ExprRef task_filter = opts->full_filter ? sql::ExprRef(held, opts->full_filter.get()) : nullptr;
          auto f = records->begin() + static_cast<std::ptrdiff_t>(from);
          for (size_t i = from; i < to; ++i, ++f) {
            FragmentScanInfo info = VIMRA_TRY(load_fragment_info(task_dataset, *f, deleted, manifest_records));
            if (!plan_in_loads) {
              out.infos.push_back(std::move(info));
              continue;
            }
            if (auto plan = plan_fragment_read(*opts, info, chosen.get(), task_filter, task_projection, task_scheduler,
                                               batch, static_cast<uint32_t>(i), 0, totals)) {
              out.plans.push_back(std::move(*plan));
            }
          }
          if (plan_in_loads) {
            rows_scanned->add(totals.rows);
            ranges_scanned->add(totals.ranges);
          }
          return out;
        });
      }
      auto loaded_stream = ordered_window(rt::stream_from_vector<Work<Loaded>, VimraError>(std::move(loads)),
                                          static_cast<size_t>(p));
      if (plan_in_loads) {
        plans.reserve(fragments.size());
      } else {
        loaded.reserve(fragments.size());
      }
      for (;;) {
        auto item = VIMRA_TRY(loaded_stream->next());
        if (!item) break;
        for (auto& info : item->infos) loaded.push_back(std::move(info));
        for (auto& plan : item->plans) plans.push_back(std::move(plan));
      }
    }

    s->output_schema_ = VIMRA_TRY(std::move(output_schema));
    s->scheduler_ = VIMRA_TRY(std::move(scheduler));
    uint64_t batch_size = VIMRA_TRY(std::move(given_batch_size));
    batch_size = std::clamp<uint64_t>(batch_size, 1, UINT32_MAX);
    s->output_batch_size_ = batch_size;
    // A large fragment of wide rows is read in pieces of one read batch, each by a task of its
    // own, so that one fragment's reads and decodes run on as many cores as many fragments'
    // do. Narrower batches stay in one stream: a piece's open would cost more than its rows.
    if (read_batch_size * fixed_row_bytes(*s->output_schema_) >= kMinPieceBytes) s->piece_rows_ = read_batch_size;
    s->run_row_bytes_ = fixed_row_bytes(*s->output_schema_);
    if (!plan_in_loads || in_place) {
      plans = plan_fragment_reads(options, std::move(loaded), selection.get(), s->metrics_, s->scheduler_,
                                  static_cast<uint32_t>(read_batch_size));
    }
    s->planned_ = std::make_shared<std::vector<FragmentReadPlan>>(std::move(plans));
    s->threading_mode_ = options.threading_mode;
    return s;
  };
  return VIMRA_TRY(build());
}

FilteredReadStream::~FilteredReadStream() {
  for (auto& o : outstanding_) {
    if (o.read && o.read->valid()) o.read->cancel();
    if (o.run && o.run->valid()) o.run->cancel();
  }
  for (auto& o : outstanding_) {
    if (o.read && o.read->valid()) o.read->wait();
    if (o.run && o.run->valid()) o.run->wait();
  }
}

bool FilteredReadStream::plans_empty() const {
  return pieces_.empty() && (planned_ == nullptr || next_planned_ >= planned_->size());
}

FragmentReadPlan& FilteredReadStream::front_plan() {
  return pieces_.empty() ? (*planned_)[next_planned_] : pieces_.front();
}

uint64_t FilteredReadStream::scored_part_rows() const {
  return run_row_bytes_ == 0 ? 0 : std::max<uint64_t>(kScoredPartBytes / run_row_bytes_, 1);
}

void FilteredReadStream::pop_plan() {
  if (pieces_.empty()) {
    ++next_planned_;
  } else {
    pieces_.pop_front();
  }
}

Result<std::optional<FilteredReadStream::NextBatch>> FilteredReadStream::next_batch() {
  std::lock_guard lock(mu_);
  for (;;) {
    if (current_ && !current_->batch_tasks) {
      if (current_->ready.empty()) {
        current_.reset();
        continue;
      }
      NextBatch next;
      next.ready = std::move(current_->ready.back());
      current_->ready.pop_back();
      return std::optional(std::move(next));
    }
    if (current_) {
      auto pulled = current_->batch_tasks->next();
      if (!pulled) current_.reset();
      auto item = VIMRA_TRY(std::move(pulled));
      if (item.has_value()) {
        NextBatch next;
        next.pending = std::move(*item);
        return std::optional(std::move(next));
      }
      current_.reset();
    }
    // A piece is handed out as a batch under way once the reads before it are handed out:
    // the consumer keeps as many pieces going as it keeps batches.
    if (outstanding_.empty() && !plans_empty() && front_plan().piece) {
      NextBatch next;
      next.pending = rt::spawn([plan = std::move(front_plan()), scorer = scorer_,
                                part_rows = scored_part_rows()]() mutable -> Result<arrow::RecordBatch> {
        if (scorer) return read_scored_piece(std::move(plan), *scorer, part_rows);
        return read_fragment_piece(std::move(plan));
      });
      pop_plan();
      return std::optional(std::move(next));
    }
    for (;;) {
      if (plans_empty() || front_plan().piece) break;
      const bool small = planned_rows(front_plan()) <= run_rows(front_plan());
      if (small && !held_looked_up_) {
        held_looked_up_ = true;
        if (front_plan().fragment->files_held()) runs_held_->store(true, std::memory_order_relaxed);
      }
      if (outstanding_.size() >= (small && runs_held_->load(std::memory_order_relaxed) ? held_readahead_ : readahead_)) {
        break;
      }
      if (piece_rows_ > 0 && planned_rows(front_plan()) > 2 * piece_rows_) {
        auto pieces = split_into_pieces(std::move(front_plan()), piece_rows_);
        pop_plan();
        pieces_.insert(pieces_.begin(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
        continue;
      }
      const uint64_t limit = run_rows(front_plan());
      const uint64_t join_limit = run_row_bytes_ > 0 ? std::max<uint64_t>(kRunJoinBytes / run_row_bytes_, 1) : limit;
      if (planned_rows(front_plan()) > limit) {
        outstanding_.push_back({rt::spawn([plan = std::move(front_plan()), scorer = scorer_]() mutable {
                                  return read_fragment(std::move(plan), std::move(scorer));
                                }),
                                std::nullopt});
        pop_plan();
        continue;
      }
      // A run of small fragments of the same filter, at most a batch of rows in all. Only the
      // pieces of a split fragment stand before the planned list, and a run starts at no
      // piece: its fragments are the next ones of the list, which its task reads where they lie.
      const size_t from = next_planned_;
      const sql::ExprRef& run_filter = front_plan().filter;
      uint64_t rows = 0;
      while (pieces_.empty() && next_planned_ < planned_->size() && (*planned_)[next_planned_].filter == run_filter) {
        const uint64_t n = planned_rows((*planned_)[next_planned_]);
        if (n > limit || (next_planned_ > from && (rows + n > limit || rows + n > join_limit))) break;
        rows += n;
        ++next_planned_;
      }
      // The run's batches are handed on as one hand-out under way: the consumer waits on it in
      // its place while the runs after it go on, and a run that ends starts no wait of others.
      // A scored run of fragments large enough keeps their rows where they lie, each scored
      // there: a copy into one batch wrote every vector once more, to memory no core had in
      // cache, and cost the search more than its distances.
      const bool keep_views =
          scorer_ != nullptr && rows * run_row_bytes_ >= kInPlaceFragmentBytes * (next_planned_ - from);
      auto run_task = [list = planned_, from, to = next_planned_, scorer = scorer_,
                       keep_views]() mutable -> Result<FilteredBatches> {
        const std::span<FragmentReadPlan> run(list->data() + from, to - from);
        auto read = read_fragment_run(run, keep_views);
        // The run's plans are done with: their fragments are let go here, as the run's own.
        for (FragmentReadPlan& plan : run) plan = FragmentReadPlan{};
        FragmentReadOutput out = VIMRA_TRY(std::move(read));
        // Unscored, a run joins its rows into at most one batch.
        if (!scorer && out.ready.size() > 1) {
          return std::unexpected(VimraError::internal(fmt::format("a run read as {} batches, not one", out.ready.size())));
        }
        FilteredBatches batches;
        batches.reserve(out.ready.size());
        for (size_t i = out.ready.size(); i-- > 0;) {
          batches.push_back(VIMRA_TRY(scored(scorer.get(), std::move(out.ready[i]))));
        }
        return batches;
      };
      // A read that is this one run (a small index answer, a small table) has nothing to
      // overlap with: it runs on the consumer's thread, which would only wait for its task.
      if (from == 0 && next_planned_ == planned_->size() && outstanding_.empty() && pieces_.empty()) {
        NextBatch next;
        next.run = RunBatchesFuture::ready(run_task());
        return std::optional(std::move(next));
      }
      outstanding_.push_back({std::nullopt, rt::spawn(std::move(run_task))});
    }
    if (outstanding_.empty()) {
      if (!plans_empty()) continue;
      return std::optional<NextBatch>();
    }
    if (outstanding_.front().run) {
      NextBatch next;
      next.run = std::move(*outstanding_.front().run);
      outstanding_.pop_front();
      return std::optional(std::move(next));
    }
    auto output = join(std::move(*outstanding_.front().read));
    outstanding_.pop_front();
    current_ = VIMRA_TRY(std::move(output));
  }
}

Result<std::optional<FilteredBatchTask>> FilteredReadStream::next_task() {
  auto next = VIMRA_TRY(next_batch());
  if (!next) return std::optional<FilteredBatchTask>();
  FilteredBatchTask task = [f = std::make_shared<FilteredBatchFuture>(next_future_of(std::move(*next)))]()
      -> Result<FilteredBatches> { return f->join(); };
  return std::optional(std::move(task));
}

Result<std::optional<FilteredBatchFuture>> FilteredReadStream::next_future() {
  auto next = VIMRA_TRY(next_batch());
  if (!next) return std::optional<FilteredBatchFuture>();
  return std::optional(next_future_of(std::move(*next)));
}

FilteredBatchFuture FilteredReadStream::next_future_of(NextBatch next) {
  if (next.ready) return FilteredBatchFuture::ready(std::move(*next.ready));
  if (next.run) return FilteredBatchFuture(std::move(*next.run));
  return FilteredBatchFuture(std::move(*next.pending));
}

FilteredBatchFuture FilteredBatchFuture::ready(arrow::RecordBatch batch) {
  return FilteredBatchFuture(table_format::BatchFuture::ready(std::move(batch)));
}

void FilteredBatchFuture::cancel() const {
  if (one_) one_->cancel();
  if (run_) run_->cancel();
}

void FilteredBatchFuture::wait(std::source_location where) const {
  if (one_) one_->wait(where);
  if (run_) run_->wait(where);
}

Result<FilteredBatches> FilteredBatchFuture::join() {
  if (run_) return vimra::join(std::move(*run_));
  FilteredBatches out;
  out.push_back(VIMRA_TRY(vimra::join(std::move(*one_))));
  return out;
}

void FilteredReadStream::partition_ended() {
  // Partitions polled one after another each bring the count to 0: the totals go in once.
  if (active_partitions_.fetch_sub(1) == 1 && !totals_added_.exchange(true)) {
    metrics_.io.add(scheduler_->stats());
  }
}

namespace {

// One output partition: batch tasks taken from the shared stream, empty batches dropped.
class PartitionStream final : public sql::RecordBatchStream {
 public:
  PartitionStream(std::shared_ptr<FilteredReadStream> shared, size_t n_in_flight, bool ordered_window_mode,
                  std::shared_ptr<sql::Time> task_wait, std::shared_ptr<sql::BaselineMetrics> baseline)
      : shared_(std::move(shared)),
        task_wait_(std::move(task_wait)),
        baseline_(std::move(baseline)),
        batch_rows_(static_cast<int64_t>(shared_->output_batch_size())) {
    ordered_ = ordered_window_mode;
    in_flight_ = std::max<size_t>(n_in_flight, 1);
    // A consumer that polls on after an error gets the batches after it.
    set_after_error(rt::AfterError::GoOn);
  }
  ~PartitionStream() override { rt::cancel_and_wait(pending_batches_); }

  arrow::SchemaRef schema() const override { return shared_->output_schema(); }

 private:
  sql::BatchResult pull() override {
    for (;;) {
      if (pending_) {
        // A read batch longer than the batch size, handed out a batch size at a time.
        const int64_t n = std::min(batch_rows_, pending_->num_rows() - pending_at_);
        arrow::RecordBatch part = pending_->slice(pending_at_, n);
        pending_at_ += n;
        if (pending_at_ >= pending_->num_rows()) pending_.reset();
        baseline_->record_output(static_cast<size_t>(n));
        return part;
      }
      if (taken_at_ >= taken_.size()) {
        taken_.clear();
        taken_at_ = 0;
        Result<std::optional<FilteredBatches>> item = next_item();
        if (!item) return std::unexpected(sql::SqlError::wrap_external(std::move(item).error()));
        if (!item->has_value()) {
          if (!ended_) {
            ended_ = true;
            baseline_->done();
            shared_->partition_ended();
          }
          return std::nullopt;
        }
        taken_ = std::move(**item);
        continue;
      }
      arrow::RecordBatch batch = std::move(taken_[taken_at_++]);
      if (batch.num_rows() == 0) continue;
      if (batch.num_rows() > batch_rows_) {
        pending_ = std::move(batch);
        pending_at_ = 0;
        continue;
      }
      baseline_->record_output(static_cast<size_t>(batch.num_rows()));
      return batch;
    }
  }

  Result<std::optional<FilteredBatches>> next_item() {
    if (ordered_) return next_in_order();
    auto start = Clock::now();
    auto next = shared_->next_task();
    task_wait_->add_elapsed(start);
    auto task = VIMRA_TRY(std::move(next));
    if (!task.has_value()) return std::optional<FilteredBatches>();
    auto compute = Clock::now();
    auto batches = (*task)();
    baseline_->elapsed_compute()->add_elapsed(compute);
    return std::optional(VIMRA_TRY(std::move(batches)));
  }

  std::shared_ptr<FilteredReadStream> shared_;
  std::shared_ptr<sql::Time> task_wait_;
  std::shared_ptr<sql::BaselineMetrics> baseline_;
  // Up to in_flight_ batches under way, taken in the shared stream's order. An error item of
  // the shared stream is handed on at once, ahead of the batches under way; a batch's error
  // comes in its place. Either way the batches after it follow.
  // The window fills before the oldest batch is handed out: a question over one large
  // fragment measured a third slower when a done batch stopped the filling, as its consumer
  // then waited on each batch's decode in turn.
  Result<std::optional<FilteredBatches>> next_in_order() {
    while (!source_done_ && pending_batches_.size() < in_flight_) {
      auto start = Clock::now();
      auto next = shared_->next_future();
      task_wait_->add_elapsed(start);
      if (!next) return std::unexpected(std::move(next).error());
      if (!next->has_value()) {
        source_done_ = true;
        break;
      }
      pending_batches_.push_back(std::move(**next));
    }
    if (pending_batches_.empty()) return std::optional<FilteredBatches>();
    auto batches = pending_batches_.front().join();
    pending_batches_.pop_front();
    return std::optional(VIMRA_TRY(std::move(batches)));
  }

  bool ordered_ = false;
  size_t in_flight_ = 1;
  std::deque<FilteredBatchFuture> pending_batches_;
  bool source_done_ = false;
  bool ended_ = false;
  int64_t batch_rows_;
  std::optional<arrow::RecordBatch> pending_;
  int64_t pending_at_ = 0;
  // The batches of the last hand-out, handed out from taken_at_ on.
  FilteredBatches taken_;
  size_t taken_at_ = 0;
};

}  // namespace

sql::SendableRecordBatchStream FilteredReadStream::partition_stream(const std::shared_ptr<FilteredReadStream>& self,
                                                                    sql::ExecutionPlanMetricsSet& metrics,
                                                                    size_t partition) {
  self->active_partitions_.fetch_add(1);
  auto wait = sqlplan::register_time_metric(metrics, "task_wait_time", partition);
  auto baseline = std::make_shared<sql::BaselineMetrics>(metrics, partition);
  const bool one = self->threading_mode_.kind == FilteredReadThreadingMode::Kind::OnePartitionMultipleThreads;
  if (one) {
    VIMRA_CHECK(partition == 0, "assertion failed: partition == 0");
  } else {
    VIMRA_CHECK(partition < self->threading_mode_.count, "assertion failed: partition < num_partitions");
  }
  return std::make_unique<PartitionStream>(self, self->threading_mode_.count, one, std::move(wait), std::move(baseline));
}

// ---- the node ----

FilteredReadExec::FilteredReadExec(std::shared_ptr<const Dataset> dataset, FilteredReadOptions options,
                                   sql::PlanProperties properties, std::shared_ptr<sql::ExecutionPlanMetricsSet> metrics,
                                   sql::ExecutionPlanRef index_input, ScanSettings settings)
    : dataset_(std::move(dataset)),
      options_(std::move(options)),
      properties_(std::move(properties)),
      metrics_(std::move(metrics)),
      index_input_(std::move(index_input)),
      settings_(std::move(settings)) {}

Result<std::shared_ptr<const FilteredReadExec>> FilteredReadExec::try_new(std::shared_ptr<const Dataset> dataset,
                                                                          FilteredReadOptions options,
                                                                          sql::ExecutionPlanRef index_input,
                                                                          ScanSettings settings) {
  if (options.with_deleted_rows) {
    options.projection.with_row_id = true;
  } else if (options.projection.field_ids.empty() && !options.projection.with_row_id &&
             !options.projection.with_row_addr) {
    return std::unexpected(VimraError::invalid_input(
        "no columns were selected and with_row_id / with_row_address is false, there is nothing to scan"));
  }
  if (options.scan_range_after_filter) {
    return std::unexpected(VimraError::not_supported("scan_range_after_filter not yet implemented"));
  }
  if (options.batch_size && *options.batch_size == 0) {
    return std::unexpected(VimraError::invalid_input("A filtered read needs a batch size of at least 1"));
  }
  if (options.threading_mode.count == 0) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("{} needs a count of at least 1", options.threading_mode.debug_string())));
  }
  if (options.scan_range_before_filter && index_input) {
    // Which rows the range counts is not defined once an index selects rows.
    return std::unexpected(VimraError::invalid_input("A scan range cannot be combined with an index search"));
  }
  auto schema = VIMRA_TRY(options.projection.to_arrow_schema());
  const size_t partitions = options.threading_mode.kind == FilteredReadThreadingMode::Kind::MultiplePartitions
                                ? options.threading_mode.count
                                : 1;
  sql::PlanProperties properties(sql::EquivalenceProperties(schema), sql::Partitioning::round_robin(partitions),
                                 sql::EmissionType::Incremental, sql::Boundedness::Bounded());
  return std::make_shared<const FilteredReadExec>(std::move(dataset), std::move(options), std::move(properties),
                                                  std::make_shared<sql::ExecutionPlanMetricsSet>(),
                                                  std::move(index_input), std::move(settings));
}

std::vector<sql::ExecutionPlanRef> FilteredReadExec::children() const {
  if (index_input_) return {index_input_};
  return {};
}

sql::Result<sql::ExecutionPlanRef> FilteredReadExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (children.size() >= 2) {
    return std::unexpected(
        sql::SqlError::wrap_external(VimraError::internal("A FilteredReadExec cannot have two children")));
  }
  return std::make_shared<const FilteredReadExec>(dataset_, options_, properties_, metrics_,
                                                  children.empty() ? nullptr : children[0], settings_);
}

sql::Result<sql::SendableRecordBatchStream> FilteredReadExec::execute(size_t partition,
                                                                      const sql::TaskContextRef& ctx) const {
  return execute_scored(partition, ctx, nullptr, running_stream_);
}

sql::Result<sql::SendableRecordBatchStream> FilteredReadExec::execute_scored(size_t partition,
                                                                             const sql::TaskContextRef& ctx,
                                                                             std::shared_ptr<const BatchScorer> scorer,
                                                                             const std::shared_ptr<Slot>& slot_ref) const {
  // Until the first pull nothing runs; then the node's stream is built once (under the slot's
  // lock, with the index input read first) and this partition's stream forwarded.
  auto make = [dataset = dataset_, options = options_, metrics = metrics_, index_input = index_input_,
               slot = slot_ref, settings = settings_, partition, ctx, scorer]() -> sql::Result<sql::SendableRecordBatchStream> {
    std::unique_lock lock(slot->mu, std::try_to_lock);
    if (!lock.owns_lock()) {
      // Another partition builds the node's stream: its thread waits here, and the task
      // pool is told so, as for every wait of a pool thread.
      rt::detail::BlockingRegion waiting;
      lock.lock();
    }
    // A partition asked for again belongs to a new execution of the node (a plan run a
    // second time): it reads afresh, where the stream of the first run, read to its end,
    // would give it no rows.
    if (slot->stream && slot->taken.contains(partition)) {
      slot->stream.reset();
      slot->taken.clear();
    }
    if (!slot->stream) {
      std::shared_ptr<const IndexRowSelection> selection;
      if (index_input) {
        auto stream = VIMRA_TRY(index_input->execute(partition, ctx));
        auto first = VIMRA_TRY(stream->next());
        if (!first) {
          return std::unexpected(VimraError::internal("Index search did not yield any results").into_sql_engine_error());
        }
        selection = VIMRA_TRY(decode_index_batch(*first));
      }
      slot->stream = VIMRA_TRY(FilteredReadStream::try_new(dataset, options, *metrics, selection, settings, scorer));
    }
    slot->taken.insert(partition);
    return slot->stream->partition_stream(slot->stream, *metrics, partition);
  };
  return sql::deferred_stream(scorer ? scorer->schema : schema(), std::move(make));
}

sql::Result<sql::Statistics> FilteredReadExec::partition_statistics(std::optional<size_t> partition) const {
  uint64_t rows = 0;
  for (const auto& f : fragments_of(*dataset_, options_)) {
    if (!f.physical_rows || (f.deletion_file && !f.deletion_file->num_deleted_rows)) {
      return std::unexpected(sql::SqlError::internal("Fragments are missing row count stats"));
    }
    uint64_t deleted = f.deletion_file ? *f.deletion_file->num_deleted_rows : 0;
    rows += *f.physical_rows > deleted ? *f.physical_rows - deleted : 0;
  }
  auto out = sql::Statistics::new_unknown(*schema());
  if (options_.full_filter) {
    // The SQL layer's filter estimates what the filter keeps, over a read of the projection
    // widened by the filter's columns; only this node's own columns are reported.
    auto inner_stats = [&]() -> Result<sql::Statistics> {
      auto names = sqlplan::FilterPlanner::column_names_in_expr(*options_.full_filter);
      FilteredReadOptions inner = options_;
      inner.projection = VIMRA_TRY(Projection(options_.projection).union_columns(names, MissingMode::Fail));
      auto planner = sqlplan::FilterPlanner::make(VIMRA_TRY(inner.projection.to_arrow_schema()));
      auto predicate = VIMRA_TRY(planner->create_physical_expr(*options_.full_filter));
      inner.refine_filter = nullptr;
      inner.full_filter = nullptr;
      auto node = VIMRA_TRY(try_new(dataset_, std::move(inner), nullptr, settings_));
      auto filter = std::make_shared<const sql::FilterExec>(predicate, node);
      return VIMRA_TRY(filter->partition_statistics(partition));
    }();
    const sql::Statistics stats = VIMRA_TRY(std::move(inner_stats));
    out.num_rows = stats.num_rows;
    out.total_byte_size = stats.total_byte_size;
    auto inner_schema = Projection(options_.projection).union_columns(
        sqlplan::FilterPlanner::column_names_in_expr(*options_.full_filter), MissingMode::Skip);
    if (inner_schema) {
      auto fields = VIMRA_TRY(inner_schema->to_arrow_schema());
      size_t next = 0;
      for (size_t i = 0; i < fields->num_fields() && i < stats.column_statistics.size(); ++i) {
        if (next < schema()->num_fields() && fields->field(i)->name() == schema()->field(next)->name()) {
          out.column_statistics[next++] = stats.column_statistics[i];
        }
      }
    }
    return out;
  }
  if (options_.scan_range_before_filter) {
    const auto [s, e] = *options_.scan_range_before_filter;
    rows = std::min(rows, e > s ? e - s : 0);
  }
  if (partition && options_.threading_mode.kind == FilteredReadThreadingMode::Kind::MultiplePartitions) {
    rows /= options_.threading_mode.count;
  }
  out.num_rows = sql::Precision<size_t>::exact(static_cast<size_t>(rows));
  return out;
}

std::string FilteredReadExec::display(sql::DisplayFormatType t) const {
  const bool tree = t == sql::DisplayFormatType::TreeRender;
  std::string names;
  for (const auto& f : options_.projection.to_schema().fields) {
    if (!names.empty()) names += ", ";
    names += f.name;
  }
  auto filter_text = [&](const sql::ExprRef& e) { return e ? e->to_string() : std::string(tree ? "true" : "--"); };
  const char* sep = tree ? "\n" : ", ";
  return fmt::format("{}uri={}{}projection=[{}]{}num_fragments={}{}range_before={}{}range_after={}{}row_id={}{}"
                     "row_addr={}{}full_filter={}{}refine_filter={}",
                     tree ? "VimraRead\n" : "VimraRead: ", dataset_->base.child("data").as_str(), sep, names, sep,
                     fragments_of(*dataset_, options_).size(), sep, optional_range_debug(options_.scan_range_before_filter), sep,
                     optional_range_debug(options_.scan_range_after_filter), sep, options_.projection.with_row_id, sep,
                     options_.projection.with_row_addr, sep, filter_text(options_.full_filter), sep,
                     filter_text(options_.refine_filter));
}

std::string FilteredReadExec::debug_string() const {
  return fmt::format("FilteredReadExec {{ dataset: {}, options: {}, properties: {}, metrics: .., index_input: {}, "
                     "running_stream: .. }}",
                     dataset_->uri, options_.debug_string(), properties_.partitioning.to_string(),
                     index_input_ ? "Some(" + index_input_->name() + ")" : std::string("None"));
}

}  // namespace vimra

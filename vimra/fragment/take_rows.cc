#include "vimra/fragment/take_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/struct_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/stream.h"
#include "platform/rt/window.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-io/object_store.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "platform/sql/exec/ops_projection.h"
#include "vimra/dataset/schema_source.h"
#include "vimra/dataset/record_batch_stream.h"
#include "vimra/dataset/row_id_load.h"

namespace vimra::row_take {

namespace {

constexpr uint32_t kRangeReadBatchRows = 1024;
constexpr uint32_t kLastOffset = 0xFFFFFFFFu;



Result<size_t> read_width(const Dataset& dataset) {
  auto n = VIMRA_TRY(io::get_io_parallelism(*dataset.object_store));
  return static_cast<size_t>(std::max<uint64_t>(1, n));
}

// The units' batches in unit order, at most `width` reads in flight; the first error ends it.
Result<std::vector<arrow::RecordBatch>> read_units(rt::BoxStream<rt::Work<arrow::RecordBatch, VimraError>, VimraError> units,
                                                   size_t width) {
  auto window = rt::ordered_window<arrow::RecordBatch, VimraError>(std::move(units), width, [](rt::JoinError e) {
    // error text kept as a display: a read task that died is Internal with the runtime's text
    return VimraError::internal("a fragment read of a take ended without a result: " + e.to_string());
  });
  return rt::collect(*window);
}

rt::Work<arrow::RecordBatch, VimraError> unit_work(FragmentTakeRequest unit) {
  return [unit = std::move(unit)]() { return take_from_fragment(unit); };
}

}  // namespace

// ---- projection ----

Result<ProjectionPlan> ProjectionSpec::into_plan(const std::shared_ptr<const Dataset>& dataset) const {
  auto source = dataset_schema_source(dataset);
  if (const auto* schema = std::get_if<std::shared_ptr<const Schema>>(&value)) {
    auto projected = VIMRA_TRY(source->schema().project_by_schema(**schema, MissingMode::Fail, false));
    ProjectionPlan plan;
    plan.base = source;
    plan.physical_projection = Projection::empty_of(source).union_field_list(projected.fields);
    plan.physical_projection.with_row_id = false;
    plan.physical_projection.with_row_addr = false;
    return plan;
  }
  const auto& pairs = std::get<std::vector<std::pair<std::string, std::string>>>(value);
  ProjectionPlan plan;
  plan.base = source;
  plan.physical_projection = Projection::empty_of(source);
  VIMRA_TRY(plan.from_expressions(pairs));
  // A take's expressions that mention a row column ask for it.
  for (const auto& o : *plan.requested_outputs) {
    for (const auto& c : sqlplan::FilterPlanner::column_names_in_expr(*o.expr)) {
      if (c == kRowIdColumn) plan.physical_projection.with_row_id = true;
      if (c == kRowAddrColumn) plan.physical_projection.with_row_addr = true;
    }
  }
  return plan;
}

Result<arrow::RecordBatch> apply_to_batch(const ProjectionPlan& plan, const arrow::RecordBatch& batch) {
  if (!plan.requested_outputs) return batch;
  // A one-partition plan: the batch, once, under the SQL layer's projection of the outputs.
  auto physical = VIMRA_TRY(plan.physical_projection.to_arrow_schema());
  auto outputs = VIMRA_TRY(plan.output_expressions(*physical));
  std::vector<sql::ProjectionExpr> exprs;
  exprs.reserve(outputs.size());
  for (auto& o : outputs) exprs.push_back({std::move(o.expr), std::move(o.name)});
  auto input = sqlplan::OneShotExec::make(sql::memory_stream(batch.schema(), {batch}));
  sql::ExecutionPlanRef projection = VIMRA_TRY(sql::ProjectionExec::try_new(std::move(exprs), input));
  auto stream = VIMRA_TRY(sqlplan::execute_plan(projection, sqlplan::PlanRunOptions{}));
  auto batches = VIMRA_TRY(sql::collect(*stream));
  if (batches.size() != 1) return std::unexpected(VimraError::internal("Expected exactly one batch"));
  return std::move(batches.front());
}

// ---- per-fragment reads ----

void group_addresses_by_fragment(std::span<const uint64_t> addresses, std::map<uint32_t, std::vector<uint32_t>>& map) {
  for (uint64_t a : addresses) map[fragment_of(a)].push_back(offset_of(a));
}

Result<arrow::RecordBatch> read_range_as_batch(const FragmentReader& reader, uint32_t start, uint32_t end) {
  // A range of one batch is decoded here: it is waited for at once, with nothing to overlap.
  encoding::InlineDecodes one_batch(end - start <= kRangeReadBatchRows);
  auto tasks = VIMRA_TRY(reader.read_range(start, end, kRangeReadBatchRows));
  const size_t width = std::max<size_t>(1, get_num_compute_intensive_cpus());
  std::deque<table_format::BatchFuture> in_flight;
  std::vector<arrow::RecordBatch> batches;
  std::optional<VimraError> failure;
  bool source_done = false;
  // Every pulled task is waited for, even after a failure, so none outlives the read.
  while (!source_done || !in_flight.empty()) {
    while (!source_done && !failure && in_flight.size() < width) {
      auto next = tasks->next();
      if (!next) {
        failure = std::move(next).error();
        source_done = true;
      } else if (!next->has_value()) {
        source_done = true;
      } else {
        in_flight.push_back(std::move(**next));
      }
    }
    if (failure) source_done = true;
    if (in_flight.empty()) break;
    auto r = join(std::move(in_flight.front()));
    in_flight.pop_front();
    if (!r) {
      if (!failure) failure = std::move(r).error();
      continue;
    }
    if (!failure) batches.push_back(std::move(*r));
  }
  if (failure) return std::unexpected(std::move(*failure));
  return VIMRA_TRY(arrow::compute::concat_batches(reader.output_schema(), batches));
}

Result<arrow::RecordBatch> take_from_fragment(const FragmentTakeRequest& request) {
  FragmentOpenOptions options;
  options.with_row_address = request.with_row_address;
  options.scheduler = request.scheduler;
  auto reader = std::make_shared<const FragmentReader>(VIMRA_TRY(request.fragment.open(*request.projection, options)));
  const auto& o = request.offsets;
  bool run = o.size() >= 2 && o.back() != kLastOffset;
  for (size_t i = 1; run && i < o.size(); ++i) run = o[i] == o[i - 1] + 1;
  if (run) return read_range_as_batch(*reader, o.front(), o.back() + 1);
  return FragmentReader::take_as_batch(reader, o);
}

// ---- request order ----

std::vector<uint64_t> row_address_positions(std::span<const uint64_t> requested, const arrow::UInt64Array& rowaddrs) {
  // The read addresses are unique, so a map finds the one equal value a scan would.
  std::map<uint64_t, uint64_t> where;
  for (int64_t i = 0; i < rowaddrs.length(); ++i) where.emplace(rowaddrs.value(i), static_cast<uint64_t>(i));
  std::vector<uint64_t> out;
  out.reserve(requested.size());
  for (uint64_t a : requested) {
    if (auto it = where.find(a); it != where.end()) out.push_back(it->second);
  }
  return out;
}

Result<std::shared_ptr<const arrow::StructArray>> take_struct_array(const arrow::StructArray& array,
                                                                    const arrow::UInt64Array& positions) {
  const int64_t n = positions.length();
  for (int64_t i = 0; i < n; ++i) {
    if (positions.is_valid(i) && positions.value(i) >= static_cast<uint64_t>(array.length())) {
      return std::unexpected(VimraError::from_arrow_error(arrow::Error::invalid_argument(
          fmt::format("take position {} is out of bounds for {} rows", positions.value(i), array.length()))));
    }
  }
  std::optional<arrow::NullBuffer> nulls;
  if (array.nulls()) {
    arrow::NullBufferBuilder bits;
    for (int64_t i = 0; i < n; ++i) {
      bits.append(positions.is_valid(i) && array.is_valid(static_cast<int64_t>(positions.value(i))));
    }
    // A struct with a bitmap keeps one, even when every taken row is valid.
    nulls = bits.finish().value_or(arrow::NullBuffer::new_valid(n));
  }
  std::vector<arrow::ArrayRef> children;
  children.reserve(array.num_columns());
  for (const auto& child : array.columns()) children.push_back(VIMRA_TRY(take_array_rows(child, positions)));
  return VIMRA_TRY(arrow::StructArray::try_new_with_length(array.fields(), std::move(children), std::move(nulls), n));
}

Result<arrow::ArrayRef> take_array_rows(const arrow::ArrayRef& array, const arrow::UInt64Array& positions) {
  if (array->type_id() == arrow::TypeId::Struct) {
    return arrow::ArrayRef(VIMRA_TRY(take_struct_array(arrow::as<arrow::StructArray>(*array), positions)));
  }
  return VIMRA_TRY(arrow::compute::take(*array, positions));
}

Result<arrow::RecordBatch> restore_request_order(const arrow::RecordBatch& batch, std::span<const uint64_t> requested) {
  auto column = arrow::downcast<arrow::UInt64Array>(batch.column_by_name(kRowAddrColumn));
  if (column == nullptr) return std::unexpected(VimraError::internal("_rowaddr column not found"));
  auto positions = arrow::UInt64Array::from_vector(row_address_positions(requested, *column));
  auto without = VIMRA_TRY(batch.remove_column(batch.num_columns() - 1));
  auto taken = VIMRA_TRY(take_struct_array(*without.to_struct_array(), *positions));
  // Seen again as the batch it came from: its schema, one row per position.
  arrow::RecordBatchOptions options;
  options.row_count = taken->length();
  return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(without.schema(), taken->columns(), options));
}

// ---- the take ----

Result<arrow::RecordBatch> TakeRequest::execute() const {
  // Judged by the row-id list when there is one, else by the row-address list.
  const bool empty = row_ids ? row_ids->empty() : (!row_addresses || row_addresses->empty());
  if (empty) {
    return arrow::RecordBatch::new_empty(VIMRA_TRY(projection->output_arrow_schema()));
  }
  return take_rows(*this);
}

Result<arrow::RecordBatch> take_rows(const TakeRequest& request) {
  const Dataset& dataset = *request.dataset;
  std::vector<uint64_t> addresses;
  if (request.row_addresses) {
    addresses = *request.row_addresses;
  } else {
    auto index = VIMRA_TRY(load_row_id_index(dataset));
    if (index == nullptr) {
      addresses = request.row_ids.value_or(std::vector<uint64_t>{});
    } else {
      for (uint64_t id : *request.row_ids) {
        if (auto a = index->get(id)) addresses.push_back(*a);
      }
    }
  }
  if (addresses.empty()) return arrow::RecordBatch::new_empty(VIMRA_TRY(request.projection->output_arrow_schema()));

  auto read_schema = std::make_shared<const Schema>(request.projection->physical_projection.to_schema());
  bool ascending = true;
  bool one_run = true;
  for (size_t i = 1; i < addresses.size(); ++i) {
    ascending = ascending && addresses[i] > addresses[i - 1];
    one_run = one_run && addresses[i] == addresses[i - 1] + 1 && fragment_of(addresses[i]) == fragment_of(addresses[0]);
    if (!ascending) break;
  }
  one_run = one_run && ascending && offset_of(addresses.back()) != kLastOffset;

  // One I/O scheduler for the whole take: one per fragment would start a dispatch thread each.
  auto config = VIMRA_TRY(io::SchedulerConfig::for_store(*dataset.object_store));
  auto scheduler = VIMRA_TRY(io::ScanScheduler::make(dataset.object_store, config));
  std::optional<arrow::RecordBatch> batch;
  if (one_run) {
    auto fragment = FileFragment::get_by_id(dataset, fragment_of(addresses.front()));
    if (!fragment) {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("_rowaddr belongs to non-existent fragment: {}", addresses.front())));
    }
    FragmentOpenOptions options;
    options.scheduler = scheduler;
    auto reader = VIMRA_TRY(fragment->open(*read_schema, options));
    batch = VIMRA_TRY(read_range_as_batch(reader, offset_of(addresses.front()), offset_of(addresses.back()) + 1));
  } else if (ascending) {
    std::vector<rt::Work<arrow::RecordBatch, VimraError>> units;
    for (size_t i = 0; i < addresses.size();) {
      size_t j = i;
      std::vector<uint32_t> offsets;
      while (j < addresses.size() && fragment_of(addresses[j]) == fragment_of(addresses[i]))
        offsets.push_back(offset_of(addresses[j++]));
      auto fragment = FileFragment::get_by_id(dataset, fragment_of(addresses[i]));
      if (!fragment) {
        return std::unexpected(VimraError::invalid_input(fmt::format(
            "_rowaddr {} belongs to non-existent fragment: {}", addresses[i], fragment_of(addresses[i]))));
      }
      units.push_back(unit_work(FragmentTakeRequest{read_schema, std::move(offsets), std::move(*fragment), false, scheduler}));
      i = j;
    }
    auto source = rt::stream_from_vector<rt::Work<arrow::RecordBatch, VimraError>, VimraError>(std::move(units));
    auto batches = VIMRA_TRY(read_units(std::move(source), VIMRA_TRY(read_width(dataset))));
    batch = VIMRA_TRY(arrow::compute::concat_batches(batches.front().schema(), batches));
  } else {
    std::vector<uint64_t> sorted = addresses;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    auto by_fragment = std::make_shared<std::map<uint32_t, std::vector<uint32_t>>>();
    group_addresses_by_fragment(sorted, *by_fragment);
    auto fragments = std::make_shared<std::vector<FileFragment>>(dataset.get_fragments());
    // Units are made as the window has room; fragment ids the dataset lacks are never read.
    auto source = rt::stream_from_fn<rt::Work<arrow::RecordBatch, VimraError>, VimraError>(
        [by_fragment, fragments, read_schema, scheduler, i = size_t{0}]() mutable
        -> std::expected<std::optional<rt::Work<arrow::RecordBatch, VimraError>>, VimraError> {
          while (i < fragments->size()) {
            FileFragment& f = (*fragments)[i++];
            auto it = by_fragment->find(static_cast<uint32_t>(f.id()));
            if (it == by_fragment->end() || f.id() > 0xFFFFFFFFull) continue;
            auto offsets = std::move(it->second);
            by_fragment->erase(it);
            return std::optional(unit_work(FragmentTakeRequest{read_schema, std::move(offsets), f, true, scheduler}));
          }
          return std::nullopt;
        });
    auto batches = VIMRA_TRY(read_units(std::move(source), VIMRA_TRY(read_width(dataset))));
    if (batches.empty()) {
      // Nothing of the request exists: the projected columns with no rows.
      arrow::Fields fields = projection_output_schema(*read_schema)->fields();
      fields.push_back(row_addr_field());
      batches.push_back(arrow::RecordBatch::new_empty(std::make_shared<const arrow::Schema>(std::move(fields))));
    }
    auto joined =
        batches.size() == 1 ? batches.front() : VIMRA_TRY(arrow::compute::concat_batches(batches.front().schema(), batches));
    batch = VIMRA_TRY(restore_request_order(joined, addresses));
  }

  auto projected = VIMRA_TRY(apply_to_batch(*request.projection, *batch));
  if (!request.with_row_address) return projected;
  if (static_cast<uint64_t>(projected.num_rows()) != addresses.size()) {
    return std::unexpected(VimraError::not_supported(fmt::format(
        "Expected {} rows, got {}.  A take operation that includes row addresses must not target deleted rows.",
        addresses.size(), projected.num_rows())));
  }
  return VIMRA_TRY(
      RecordBatchExt::try_with_column(projected, row_addr_field(), arrow::UInt64Array::from_vector(std::move(addresses))));
}

// ---- by dataset row offset ----

Result<std::vector<uint64_t>> offsets_to_row_addresses(const Dataset& dataset, std::span<const uint64_t> offsets) {
  // The offsets in ascending order, walked with a cursor over the fragments: the first
  // fragment is entered (counted, its deletions loaded) at once, even for no offsets, and
  // each later one only once an offset reaches it, so none past the largest offset is read,
  // and the failure of one cannot fail the call.
  std::vector<size_t> order(offsets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return offsets[a] < offsets[b]; });
  auto fragments = dataset.get_fragments();
  std::vector<uint64_t> out(offsets.size());
  size_t current = 0;
  uint64_t frag_offset = 0;
  std::optional<uint64_t> live_rows;  // of the current fragment, once it is entered
  std::unique_ptr<LiveRowMapper> mapper;
  auto enter = [&]() -> Status {
    live_rows = VIMRA_TRY(fragments[current].count_rows());
    std::shared_ptr<const DeletionVector> deletions = VIMRA_TRY(fragments[current].get_deletion_vector());
    mapper.reset();
    if (deletions) mapper = std::make_unique<LiveRowMapper>(std::move(deletions));
    return {};
  };
  if (!fragments.empty()) VIMRA_TRY(enter());
  for (size_t i : order) {
    const uint64_t o = offsets[i];
    while (current < fragments.size()) {
      if (!live_rows) VIMRA_TRY(enter());
      if (o < frag_offset + *live_rows) break;
      frag_offset += *live_rows;
      ++current;
      live_rows.reset();
    }
    if (current == fragments.size()) {
      out[i] = ~uint64_t{0};
      continue;
    }
    uint64_t local = o - frag_offset;
    // The physical offset of the local-th live row, by a bisection over the deleted counts
    // that starts from the previous offset's difference.
    if (mapper) local = mapper->physical_offset(static_cast<uint32_t>(local));
    out[i] = (fragments[current].id() << 32) | local;
  }
  return out;
}

rt::BoxStream<RowRange, VimraError> chunk_range_stream(rt::BoxStream<uint64_t, VimraError> blocks, uint64_t block_size,
                                                       uint64_t total_rows) {
  return rt::stream_from_fn<RowRange, VimraError>(
      [blocks = std::move(blocks), block_size, total_rows]() mutable -> Result<std::optional<RowRange>> {
        auto block = VIMRA_TRY(blocks->next());
        if (!block) return std::optional<RowRange>();
        // Saturating: a block number far past the end still names an empty range.
        uint64_t start = 0;
        uint64_t end = 0;
        if (__builtin_mul_overflow(*block, block_size, &start)) start = ~uint64_t{0};
        if (__builtin_add_overflow(start, block_size, &end)) end = ~uint64_t{0};
        return std::optional(RowRange{start, std::min(end, total_rows)});
      });
}

Result<arrow::RecordBatch> take_range_task(RowRange range, const Dataset& dataset,
                                           const std::shared_ptr<const Schema>& projection) {
  std::vector<uint64_t> positions;
  positions.reserve(range.len());
  for (uint64_t p = range.start; p < range.end; ++p) positions.push_back(p);
  return dataset.take(positions, projection);
}

namespace {

using RangeItem = Result<arrow::RecordBatch>;

// The ranges' batches in range order. Their positions are read once, ascending and without
// repeats, and each range is its slice of that read; when the joint read fails or misses
// rows, each range is taken alone so that its error stays its own.
std::vector<RangeItem> take_ranges(const Dataset& dataset, const std::shared_ptr<const Schema>& projection,
                                   const std::vector<RowRange>& ranges) {
  std::vector<RangeItem> out;
  out.reserve(ranges.size());
  if (ranges.size() > 1) {
    std::vector<RowRange> sorted;
    for (const auto& r : ranges) {
      if (r.start < r.end) sorted.push_back(r);
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<uint64_t> positions;
    for (const auto& [start, end] : sorted) {
      for (uint64_t p = positions.empty() ? start : std::max(start, positions.back() + 1); p < end; ++p) {
        positions.push_back(p);
      }
    }
    auto all = dataset.take(positions, projection);
    if (all && static_cast<uint64_t>(all->num_rows()) == positions.size()) {
      for (const auto& [start, end] : ranges) {
        if (start >= end) {
          out.push_back(all->slice(0, 0));
          continue;
        }
        const auto at = static_cast<int64_t>(std::lower_bound(positions.begin(), positions.end(), start) - positions.begin());
        out.push_back(all->slice(at, static_cast<int64_t>(end - start)));
      }
      return out;
    }
  }
  for (const auto& r : ranges) out.push_back(take_range_task(r, dataset, projection));
  return out;
}

}  // namespace

namespace {

// The schema of the batches a take of `projection` gives (the dataset's column order, as the
// take reads them); the projection's own where the take cannot be planned, whose every batch
// is then an error.
arrow::SchemaRef yielded_schema(const std::shared_ptr<const Dataset>& dataset,
                                const std::shared_ptr<const Schema>& projection) {
  auto plan = ProjectionSpec::schema(projection).into_plan(dataset);
  if (plan) {
    if (auto schema = plan->output_arrow_schema()) return *std::move(schema);
  }
  return projection->to_arrow();
}

}  // namespace

RangeTakeStream::RangeTakeStream(std::shared_ptr<const Dataset> dataset, rt::BoxStream<RowRange, VimraError> ranges,
                                 std::shared_ptr<const Schema> projection, size_t width)
    : schema_(yielded_schema(dataset, projection)),
      dataset_(std::move(dataset)),
      projection_(std::move(projection)),
      ranges_(std::move(ranges)),
      // A take reads many ranges and decodes them, so more takes than compute slots only
      // interleave their reads and hold back the first; the I/O scheduler bounds the reads.
      width_(std::min(std::max<size_t>(1, width), std::max<size_t>(1, get_num_compute_intensive_cpus()))) {
  set_after_error(rt::AfterError::GoOn);
}

// The takes still running finish on the pool; their batches are dropped with their futures.
RangeTakeStream::~RangeTakeStream() = default;

rt::SizeHint RangeTakeStream::remaining() const {
  const uint64_t held = in_flight_items_ + held_.size();
  if (!ranges_) return {held, held};
  const rt::SizeHint left = ranges_->size_hint();
  const uint64_t lower = left.lower > UINT64_MAX - held ? UINT64_MAX : left.lower + held;
  std::optional<uint64_t> upper;
  if (left.upper && *left.upper <= UINT64_MAX - held) upper = *left.upper + held;
  return {lower, upper};
}

// One take per range gives the same batches in the same order with the same errors, but a
// training sample of 65,536 rows in 8-row chunks (vector_index_bench build_sample) took
// 0.20 s that way against 0.042-0.044 s with the ranges read together, a take for up to
// kRangesPerTake ranges or kRowsPerTake rows. The bound stays the width: at most that many
// takes started and not yet handed out to the last batch, so with width 1 the next take
// starts only once every batch of the last one has been handed out.
sql::BatchResult RangeTakeStream::pull() {
  while (ranges_ && in_flight_.size() + (held_.empty() ? 0 : 1) < width_) {
    std::vector<RowRange> group;
    std::optional<VimraError> error;
    uint64_t rows = 0;
    while (group.size() < kRangesPerTake && rows < kRowsPerTake) {
      auto range = ranges_->next();
      if (!range) {
        // The range stream's error takes the place of a range, after the ranges before it;
        // the stream is asked on for the next take.
        error = std::move(range).error();
        break;
      }
      if (!range->has_value()) {
        ranges_.reset();
        break;
      }
      group.push_back(**range);
      const uint64_t len = (*range)->len();
      rows = len > UINT64_MAX - rows ? UINT64_MAX : rows + len;
    }
    if (group.empty() && !error) break;
    const uint64_t items = group.size() + (error ? 1 : 0);
    InFlight take{{}, items};
    if (group.empty()) {
      std::vector<RangeItem> only;
      only.push_back(RangeItem(std::unexpected(std::move(*error))));
      take.items = rt::Future<std::vector<RangeItem>>::ready(std::move(only));
    } else {
      take.items = rt::spawn([dataset = dataset_, projection = projection_, group = std::move(group),
                              error = std::move(error)]() -> std::vector<RangeItem> {
        std::vector<RangeItem> out = take_ranges(*dataset, projection, group);
        if (error) out.push_back(RangeItem(std::unexpected(*error)));
        return out;
      });
    }
    in_flight_items_ += items;
    in_flight_.push_back(std::move(take));
  }
  if (held_.empty()) {
    if (in_flight_.empty()) return std::optional<arrow::RecordBatch>();
    InFlight take = std::move(in_flight_.front());
    in_flight_.pop_front();
    in_flight_items_ -= take.count;
    auto outcome = take.items.get();
    if (!outcome) {
      // A take task that died is an error item for each of its ranges, as a range's error
      // is, not a stop of the whole process.
      // error text kept as a display: a take task that died is Internal with the runtime's text
      const VimraError died = VimraError::internal("a range take ended without a result: " + outcome.error().to_string());
      for (uint64_t i = 0; i < take.count; ++i) held_.push_back(RangeItem(std::unexpected(died)));
    } else {
      for (RangeItem& item : *outcome) held_.push_back(std::move(item));
    }
    if (held_.empty()) return pull();  // not reached: a take has an item for each range
  }
  RangeItem front = std::move(held_.front());
  held_.pop_front();
  if (!front) return std::unexpected(sql::SqlError::wrap_external(std::move(front).error()));
  return std::optional<arrow::RecordBatch>(std::move(*front));
}

}  // namespace vimra::row_take

namespace vimra {

std::unique_ptr<DatasetRecordBatchStream> Dataset::take_range_stream(rt::BoxStream<RowRange, VimraError> ranges,
                                                                     std::shared_ptr<const Schema> projection,
                                                                     size_t width) const {
  return std::make_unique<DatasetRecordBatchStream>(std::make_unique<row_take::RangeTakeStream>(
      std::make_shared<const Dataset>(*this), std::move(ranges), std::move(projection), width));
}

Result<arrow::RecordBatch> Dataset::take(std::span<const uint64_t> offsets, std::shared_ptr<const Schema> projection) const {
  auto self = std::make_shared<const Dataset>(*this);
  auto plan = std::make_shared<const row_take::ProjectionPlan>(VIMRA_TRY(row_take::ProjectionSpec::schema(std::move(projection)).into_plan(self)));
  if (offsets.empty()) return arrow::RecordBatch::new_empty(VIMRA_TRY(plan->output_arrow_schema()));
  row_take::TakeRequest request;
  request.row_addresses = VIMRA_TRY(row_take::offsets_to_row_addresses(*self, offsets));
  request.dataset = self;
  request.projection = plan;
  return request.execute();
}

}  // namespace vimra

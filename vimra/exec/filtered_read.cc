#include "vimra/exec/filtered_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "platform/rt/blocking.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/window.h"
#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/udf.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/recent_values.h"
#include "vimra-core/sql_error.h"
#include "vimra-io/object_store.h"
#include "vimra-sqlplan/plan_metrics.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/exec/scalar_index_exec.h"
#include "vimra/fragment/query_opened_files.h"
#include "vimra/fragment/value_bounds.h"
#include "vimra/reader/opened_files.h"

namespace vimra {

namespace {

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
  out->covered_fragments = std::make_shared<const RoaringBitmap>(std::move(decoded.fragments_covered));
  return out;
}

// ---- the metrics and the rows' width (the read planning is in filtered_read_planning.cc) ----

FilteredReadMetrics FilteredReadMetrics::registered(sql::ExecutionPlanMetricsSet& set) {
  FilteredReadMetrics m;
  // In one block, in the order they were registered one by one.
  auto counts = sqlplan::register_count_metrics<6>(
      set, {"fragments_scanned", "ranges_scanned", "rows_scanned", "iops", "requests", "bytes_read"}, 0);
  m.fragments_scanned = counts[0];
  m.ranges_scanned = counts[1];
  m.rows_scanned = counts[2];
  m.io = IoMetrics::from(counts);
  return m;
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
// A fragment read of at most this many rows reads its pages on the reading thread.
constexpr uint64_t kInPlaceReadRows = 1024;

// Whether the plan reads at least half of its fragment's rows: a scan, which the next scan of
// the table is likely to repeat.
bool reads_most_of_fragment(const FragmentReadPlan& plan) {
  const std::optional<uint64_t>& physical = plan.fragment->metadata().physical_rows;
  return physical.has_value() && planned_rows(plan) * 2 >= *physical;
}

// Sorts a plan's ranges by their start, as its reads take them; most come sorted. The one
// empty range of a fragment of no rows reads nothing and is dropped.
void sort_by_start(std::vector<RowRange>& ranges) {
  if (ranges.size() == 1 && ranges.front().end <= ranges.front().start) ranges.clear();
  auto by_start = [](const RowRange& a, const RowRange& b) { return a.start < b.start; };
  if (!std::is_sorted(ranges.begin(), ranges.end(), by_start)) std::stable_sort(ranges.begin(), ranges.end(), by_start);
}

// A filter's compiled form over a read schema, kept per thread for the filters a query is
// planned with again and again (a version's kept filter plan hands each query the same
// expression; its column names are kept likewise, FilterPlanner::kept_column_names).
// Compiled anew for each query, with its names listed anew, a point lookup's filter cost ~9
// of its ~417 allocations. The expression is watched, not held: a plan's filter may
// be a handle that also holds its stream's dataset and scheduler, which a held copy kept
// alive (and the scheduler's I/O tasks with it) for as long as the thread lived. While its
// watcher says it lives, the address is that expression's; the schema is compared by value.
// Only a filter whose functions are all immutable is kept compiled: a current-time function
// is folded to the compiling query's start.
struct WatchedFilter {
  std::weak_ptr<const sql::Expr> watch;
  const sql::Expr* at = nullptr;
  static WatchedFilter of(const sql::ExprRef& e) { return WatchedFilter{e, e.get()}; }
  bool is(const sql::ExprRef& e) const { return at == e.get() && !watch.expired(); }
};
struct KeptCompiledFilter {
  WatchedFilter filter;
  arrow::SchemaRef schema;
  sql::PhysicalExprRef compiled;
};

// The filter compiled over `schema` (FilterPlanner::physical_expr_over, whose errors it
// gives).
Result<sql::PhysicalExprRef> compiled_filter(const sql::ExprRef& filter, const arrow::SchemaRef& schema) {
  thread_local RecentValues<KeptCompiledFilter, 8> kept;
  if (const auto* found = kept.find([&](const KeptCompiledFilter& k) {
        return k.filter.is(filter) && (k.schema == schema || *k.schema == *schema);
      })) {
    return found->compiled;
  }
  sql::PhysicalExprRef compiled = VIMRA_TRY(sqlplan::FilterPlanner::physical_expr_over(*filter, *schema));
  if (sqlplan::FilterPlanner::calls_only_immutable_functions(filter)) {
    kept.put(KeptCompiledFilter{WatchedFilter::of(filter), schema, compiled});
  }
  return compiled;
}

// What a plan reads: its projection widened by the columns its filter names.
Result<Projection> widened_projection(const FragmentReadPlan& plan) {
  Projection widened = *plan.projection;
  if (!plan.filter) return widened;
  const std::vector<std::string>& names = sqlplan::FilterPlanner::kept_column_names(plan.filter);
  if (names.empty()) return widened;
  return std::move(widened).union_columns(names, MissingMode::Fail);
}

// The plan's fragment opened to read `read_schema` (of `widened`), with deleted rows made
// null when the plan keeps them, and the plan's ranges sorted by their start.
Result<FragmentReader> open_for_read(FragmentReadPlan& plan, const Projection& widened, const Schema& read_schema,
                                     uint64_t read_whole_files_up_to,
                                     std::shared_ptr<const OpenProjection> open_plan = nullptr) {
  FragmentOpenOptions open;
  // A piece's task and a read of a few rows (a small index answer) wait for their reads
  // anyway. Read on this thread, a few rows' pages of a local store cost less than their
  // hand-offs to the scheduler's read slots and back (the 800 scattered reads of a 200-row
  // lookup took twice as long through the slots, on three cores), as a take of up to as
  // many rows reads them.
  open.read_in_place = plan.piece || (planned_rows(plan) <= kInPlaceReadRows &&
                                      plan.fragment->dataset()->object_store->reads_locally());
  open.hold_large_files = plan.piece ? plan.whole_read : reads_most_of_fragment(plan);
  open.plan = std::move(open_plan);
  open.scheduler = plan.scan_scheduler;
  open.priority = plan.priority;
  open.with_row_id = plan.with_deleted_rows || widened.with_row_id;
  open.with_row_address = widened.with_row_addr;
  open.read_whole_files_up_to = read_whole_files_up_to;
  open.query_files = plan.query_files;
  auto reader = VIMRA_TRY(plan.fragment->open(read_schema, open));
  if (plan.with_deleted_rows) reader.with_make_deletions_null();
  sort_by_start(plan.ranges);
  return reader;
}

}  // namespace

Result<FragmentReadOutput> read_fragment(FragmentReadPlan plan, std::shared_ptr<const BatchScorer> scorer,
                                         uint64_t again_rows) {
  FragmentReadOutput out;
  out.output_schema = VIMRA_TRY(plan.projection->to_arrow_schema());
  const Projection widened = VIMRA_TRY(widened_projection(plan));
  auto reader = VIMRA_TRY(open_for_read(plan, widened, widened.to_schema(), 0));
  if (again_rows > 0 && again_rows < plan.batch_size) {
    out.again = std::make_shared<const FragmentReadPlan>(plan);
    out.again_rows = again_rows;
  }
  sql::PhysicalExprRef filter;
  if (plan.filter) filter = VIMRA_TRY(compiled_filter(plan.filter, VIMRA_TRY(widened.to_arrow_schema())));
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

}  // namespace

namespace {

// What a run's read works out once for all its fragments.
struct RunSetup {
  Projection widened;
  sql::PhysicalExprRef filter;
  Schema read_schema;
  std::shared_ptr<const OpenProjection> open_plan;
  // Whether the fragments' rows are handed on where they lie, a batch each (keep_views). A
  // filter's run is joined and filtered once, whatever the caller asked.
  bool in_place = false;
  // A run of one fragment keeps its views of the image (its reader's batches); only a join
  // copies. In a longer run, fragments whose one file the opened-file cache holds are read
  // without a reader, their rows views of the held images; the others are opened, and their
  // rows are views too where their readers hold plain images.
  bool plain_road = false;
  // The rows' schema of a held fragment; null when the run takes no held fragment. Deleted
  // rows read as nulls change nothing of a fragment without deletions, and a held fragment
  // is taken only without a deletion file: a search, which keeps deleted rows as nulls,
  // reads held files as a scan does.
  arrow::SchemaRef held_schema;
  // A held fragment whose values' bounds leave no row for the filter adds nothing to the run.
  std::optional<BoundsFilter> skip;
};

Result<RunSetup> set_up_run(std::span<FragmentReadPlan> run, bool keep_views) {
  // Every plan of a run has the same projection and filter: both are planned once.
  const FragmentReadPlan& first = run.front();
  RunSetup s;
  s.widened = VIMRA_TRY(widened_projection(first));
  s.read_schema = s.widened.to_schema();
  // The fragments of a run belong to one dataset version: its schema work is done once.
  s.open_plan = first.fragment->open_plan(s.read_schema);
  if (first.filter) {
    auto filter = compiled_filter(first.filter, VIMRA_TRY(s.widened.to_arrow_schema()));
    if (!filter) {
      // A fragment's read opens it before it plans the filter: when both fail, the open's
      // error is the one given.
      FragmentReadPlan opened = run.front();
      VIMRA_TRY(open_for_read(opened, s.widened, s.read_schema, kReadWholeFileBytes, s.open_plan));
      return std::unexpected(std::move(filter).error());
    }
    s.filter = std::move(*filter);
  }
  s.in_place = keep_views && !s.filter;
  s.plain_road = run.size() > 1;
  const bool held_road = s.plain_road && s.open_plan != nullptr;
  if (held_road) s.held_schema = s.open_plan->output_schema_with(s.widened.with_row_id, s.widened.with_row_addr);
  if (s.filter && s.held_schema != nullptr) s.skip = BoundsFilter::of(*first.filter, *s.held_schema);
  return s;
}

// A run's read under way. The rows of the fragments [from, next) as views, of the schema
// `plain_schema`; the images they lie in are held by `keeps` (one per fragment) or by
// `readers`. The parts are the batches made so far, in the fragments' order.
struct RunRead {
  std::span<FragmentReadPlan> run;
  const RunSetup& setup;
  FragmentReader::PlainRows plain;
  arrow::SchemaRef plain_schema;
  std::vector<std::shared_ptr<const void>> keeps;
  std::vector<FragmentReader> readers;
  size_t from = 0;
  std::vector<arrow::RecordBatch> parts;
  // Whether every fragment opened read only files held in memory.
  bool read_from_memory = true;

  RunRead(std::span<FragmentReadPlan> plans, const RunSetup& s) : run(plans), setup(s) {
    if (!setup.plain_road) return;
    // About one piece per column of a small fragment: room for the run, made once.
    const size_t columns = run.size() * static_cast<size_t>(std::max(setup.read_schema.fields.size(), size_t{1}) + 2);
    plain.rows.reserve(run.size());
    plain.columns.reserve(columns);
    plain.pieces.reserve(columns);
    keeps.reserve(run.size());
  }
};

// The plan's fragment opened for the run; a file not held in memory marks the run's read as
// not from memory.
Result<FragmentReader> open_run_fragment(RunRead& r, FragmentReadPlan& plan) {
  auto reader = VIMRA_TRY(open_for_read(plan, r.setup.widened, r.setup.read_schema, kReadWholeFileBytes, r.setup.open_plan));
  for (const auto& file : reader.readers()) {
    const auto* v2 = dynamic_cast<const V2Reader*>(file.get());
    if (v2 == nullptr || !v2->reads_from_memory()) r.read_from_memory = false;
  }
  return reader;
}

// The plan's rows decoded through its reader, its non-empty batches added to the parts.
Status decode_into_parts(RunRead& r, FragmentReadPlan& plan, FragmentReader& reader) {
  // A run of several fragments keeps its plans' ranges: when one of them fails, each is read
  // again on its own (read_run_batches).
  std::vector<RowRange> ranges = r.run.size() > 1 ? plan.ranges : std::move(plan.ranges);
  for (auto& batch : VIMRA_TRY(reader.read_ranges_in_place(std::move(ranges), plan.batch_size))) {
    if (batch.num_rows() > 0) r.parts.push_back(std::move(batch));
  }
  return {};
}

// The fragments [from, to) of `plain` made parts: joined into one batch, or in place a batch
// each. What cannot be made so is read through a reader.
Status flush_plain_rows(RunRead& r, size_t to) {
  const std::span<FragmentReadPlan> plans = r.run.subspan(r.from, to - r.from);
  if (!plans.empty()) {
    std::optional<arrow::RecordBatch> joined;
    if (!r.setup.in_place) joined = join_plain_rows(r.plain, r.plain_schema, plans);
    if (joined) {
      r.parts.push_back(std::move(*joined));
    } else {
      for (size_t f = 0; f < plans.size(); ++f) {
        std::optional<arrow::RecordBatch> batch;
        if (r.setup.in_place && r.keeps[f] != nullptr) {
          batch = plain_rows_in_place(r.plain, f, r.keeps[f], r.plain_schema, plans[f]);
        }
        if (batch) {
          r.parts.push_back(std::move(*batch));
          continue;
        }
        FragmentReader reader = VIMRA_TRY(open_run_fragment(r, plans[f]));
        VIMRA_TRY(decode_into_parts(r, plans[f], reader));
      }
    }
  }
  r.plain.clear();
  r.plain_schema = nullptr;
  r.keeps.clear();
  r.readers.clear();
  r.from = to;
  return {};
}

// Fragment `i` taken from the opened-file cache's held image, its rows added to `plain`, or
// passed over when its values' bounds leave no row for the filter. False when it is not
// held there (or its rows' schema is not the one gathered so far): it is read through a
// reader then.
Result<bool> take_held_fragment(RunRead& r, size_t i) {
  const RunSetup& s = r.setup;
  if (s.held_schema == nullptr || (r.plain_schema != nullptr && r.plain_schema != s.held_schema)) return false;
  FragmentReadPlan& plan = r.run[i];
  bool skipped = false;
  auto keep = plan.fragment->held_plain_rows(*s.open_plan, plan.ranges, s.widened.with_row_id, s.widened.with_row_addr,
                                             r.plain, s.skip ? &*s.skip : nullptr, &skipped);
  if (!keep) return false;
  if (skipped) {
    VIMRA_TRY(flush_plain_rows(r, i));
    r.from = i + 1;
    return true;
  }
  r.plain_schema = s.held_schema;
  r.keeps.push_back(std::move(keep));
  return true;
}

// Fragment `i`, missed by the opened-file cache, read through a reader in its place among the
// others: its rows added to `plain` when the reader holds them as views, else decoded.
Status read_missed_fragment(RunRead& r, size_t i) {
  FragmentReadPlan& plan = r.run[i];
  FragmentReader reader = VIMRA_TRY(open_run_fragment(r, plan));
  if (r.setup.plain_road && !r.setup.in_place) {
    const arrow::SchemaRef& schema = reader.output_schema();
    if (r.plain_schema != nullptr && r.plain_schema != schema) VIMRA_TRY(flush_plain_rows(r, i));
    if (reader.plain_rows(plan.ranges, r.plain)) {
      r.plain_schema = schema;
      r.keeps.push_back(nullptr);
      r.readers.push_back(std::move(reader));
      return {};
    }
  }
  VIMRA_TRY(flush_plain_rows(r, i));
  VIMRA_TRY(decode_into_parts(r, plan, reader));
  r.from = i + 1;
  return {};
}

// The run's parts as the output's ready batches, last first: kept a batch each when read in
// place, else joined into one and filtered.
Status finish_run(RunRead& r, FragmentReadOutput& out) {
  std::vector<arrow::RecordBatch>& parts = r.parts;
  if (r.setup.in_place) {
    std::reverse(parts.begin(), parts.end());
    out.ready = std::move(parts);
    return {};
  }
  // The run's rows are joined first and filtered once: a filter costs about as much on a few
  // rows of one small fragment as on the whole run.
  if (parts.size() > 1) {
    auto joined = VIMRA_TRY(join_run_batches(parts));
    parts.clear();
    parts.push_back(std::move(joined));
  }
  if (r.setup.filter && !parts.empty()) {
    arrow::RecordBatch kept = VIMRA_TRY(apply_refine_filter(parts.front(), *r.setup.filter, out.output_schema));
    parts.clear();
    if (kept.num_rows() > 0) parts.push_back(std::move(kept));
  }
  out.ready = std::move(parts);
  return {};
}

}  // namespace

Result<FragmentReadOutput> read_fragment_run(std::span<FragmentReadPlan> run, bool keep_views) {
  FragmentReadOutput out;
  out.output_schema = VIMRA_TRY(run.front().projection->to_arrow_schema());
  const RunSetup setup = VIMRA_TRY(set_up_run(run, keep_views));
  RunRead r(run, setup);
  for (size_t i = 0; i < run.size(); ++i) {
    sort_by_start(run[i].ranges);
    if (run[i].ranges.empty()) {
      // A fragment of no rows is opened (a damaged one fails its read) and adds nothing.
      VIMRA_TRY(flush_plain_rows(r, i));
      VIMRA_TRY(open_run_fragment(r, run[i]));
      r.from = i + 1;
      continue;
    }
    if (VIMRA_TRY(take_held_fragment(r, i))) continue;
    VIMRA_TRY(read_missed_fragment(r, i));
  }
  VIMRA_TRY(flush_plain_rows(r, run.size()));
  out.read_from_memory = r.read_from_memory;
  VIMRA_TRY(finish_run(r, out));
  return out;
}

namespace {

// A piece's fragment opened once, and its rows read, filtered and projected as one batch.
// The fragment is opened before the filter is planned, as a fragment's read task does: when
// both would fail, the open's error is the one given.
struct PieceReader {
  arrow::SchemaRef output_schema;
  sql::PhysicalExprRef filter;
  std::optional<FragmentReader> reader;

  static Result<PieceReader> open(FragmentReadPlan& plan) {
    PieceReader p;
    p.output_schema = VIMRA_TRY(plan.projection->to_arrow_schema());
    const Projection widened = VIMRA_TRY(widened_projection(plan));
    const Schema read_schema = widened.to_schema();
    p.reader.emplace(VIMRA_TRY(open_for_read(plan, widened, read_schema, 0, plan.fragment->open_plan(read_schema))));
    if (plan.filter) {
      p.filter = VIMRA_TRY(compiled_filter(plan.filter, VIMRA_TRY(widened.to_arrow_schema())));
    }
    return p;
  }

  Result<arrow::RecordBatch> read(std::vector<RowRange> ranges, uint32_t batch_size, uint64_t fragment_id) const {
    auto batches = VIMRA_TRY(reader->read_ranges_in_place(std::move(ranges), batch_size));
    if (batches.size() > 1) {
      return std::unexpected(VimraError::internal(
          fmt::format("a piece of fragment {} read as {} batches, not one", fragment_id, batches.size())));
    }
    if (batches.empty()) return arrow::RecordBatch::new_empty(output_schema);
    if (!filter) return std::move(batches.front());
    return apply_refine_filter(batches.front(), *filter, output_schema);
  }
};

}  // namespace

Result<arrow::RecordBatch> read_fragment_piece(FragmentReadPlan plan) {
  const PieceReader piece = VIMRA_TRY(PieceReader::open(plan));
  return piece.read(std::move(plan.ranges), plan.batch_size, plan.fragment->id());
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

// The rows [from, from + count) of the sorted `ranges`, counted over the rows they hold.
std::vector<RowRange> rows_of_ranges(const std::vector<RowRange>& ranges, uint64_t from, uint64_t count) {
  std::vector<RowRange> out;
  uint64_t skip = from;
  for (const auto& [start, end] : ranges) {
    if (count == 0) break;
    const uint64_t len = end > start ? end - start : 0;
    if (skip >= len) {
      skip -= len;
      continue;
    }
    const uint64_t at = start + skip;
    const uint64_t n = std::min(count, end - at);
    out.push_back({at, at + n});
    skip = 0;
    count -= n;
  }
  return out;
}

// A read that failed (a decode, its filter, its scoring) read again `batch_rows` rows at a
// time, each batch giving its rows or its own error in its place. Reads are made in batches
// larger than the batch size handed out (and small fragments joined) for speed; read so,
// one failing row would lose every batch of its read to a consumer that polls on past the
// error, where a read in batches of the batch size loses only the batch that holds it.
FilteredBatches read_again_in_batches(FragmentReadPlan plan, uint64_t batch_rows, const BatchScorer* scorer) {
  FilteredBatches out;
  batch_rows = std::clamp<uint64_t>(batch_rows, 1, UINT32_MAX);
  std::vector<RowRange> ranges = std::move(plan.ranges);
  sort_by_start(ranges);
  plan.ranges.clear();
  plan.piece = true;
  auto piece = PieceReader::open(plan);
  if (!piece) {
    out.push_back(std::unexpected(std::move(piece).error()));
    return out;
  }
  uint64_t total = 0;
  for (const auto& [start, end] : ranges) total += end > start ? end - start : 0;
  for (uint64_t at = 0; at < total; at += batch_rows) {
    auto batch = piece->read(rows_of_ranges(ranges, at, batch_rows), static_cast<uint32_t>(batch_rows),
                             plan.fragment->id());
    if (batch) batch = scored(scorer, std::move(*batch));
    out.push_back(std::move(batch));
  }
  return out;
}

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
    // error text kept as a display: a filter the SQL engine cannot apply is Execution with its text
    return std::unexpected(VimraError::execution("Error applying filter expression to batch: " + kept.error().to_string()));
  }
  // A filter on columns the output holds anyway leaves the batch as the output has it.
  if (kept->schema() == output_schema || *kept->schema() == *output_schema) return std::move(*kept);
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

// How many reads a stream starts ahead of its consumers.
struct Readahead {
  size_t reads = 1;
  // Runs of fragments whose files are held in memory.
  size_t held_runs = 1;
};

Result<Readahead> readahead_of(const FilteredReadOptions& options, const ScanSettings& settings, uint64_t p) {
  auto env_readahead = VIMRA_TRY(settings.fragment_readahead());
  Readahead out;
  // The caller's readahead, else the process default, else twice the I/O parallelism; it
  // bounds runs of files held in memory too.
  out.reads = std::max<size_t>(options.fragment_readahead.value_or(env_readahead.value_or(2 * p)), 1);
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
  out.held_runs = std::max<size_t>(cores, taken) - taken + 1;
  out.held_runs = std::min(out.held_runs, out.reads);
  return out;
}

// What the plans need, worked out before the loads so that each load task plans the
// fragments it loaded. Any failure here is returned after the loads, as the loads' own
// failures come first.
struct PlanInputs {
  Result<arrow::SchemaRef> output_schema;
  Result<std::shared_ptr<io::ScanScheduler>> scheduler;
  Result<uint64_t> given_batch_size;
  uint64_t read_batch_size = 1;
  // Without a scan range a fragment's plan needs nothing of the fragments before it.
  bool plan_in_loads = false;
  std::shared_ptr<const Projection> projection;
};

PlanInputs plan_inputs_of(const Dataset& dataset, const FilteredReadOptions& options, const ScanSettings& settings,
                          uint64_t p) {
  const auto& store = *dataset.object_store;
  auto output_schema = options.projection.to_arrow_schema();
  auto scheduler = io::ScanScheduler::make(dataset.object_store, io::SchedulerConfig::for_read_slots(p));
  auto given_batch_size = effective_batch_size(settings, BatchSizeOrder::GivenFirst, options.batch_size,
                                               default_scan_batch_size(store.block_size));
  uint64_t read_batch_size = 1;
  if (output_schema && given_batch_size) {
    // A batch size of 0 can never make progress; one beyond 32 bits is cut to the largest.
    // Rows are read and filtered in batches of at least kMinReadBatchRows and handed out cut
    // to the batch size: a small batch size (a result's batch length) would otherwise cost
    // a decode, a filter and their hand-offs per few rows.
    // Wide rows are read in batches of a few MiB, even below the batch size.
    const uint64_t given = std::clamp<uint64_t>(*given_batch_size, 1, UINT32_MAX);
    read_batch_size = std::min<uint64_t>(read_batch_rows(given, fixed_row_bytes(**output_schema)), UINT32_MAX);
    // A whole number of batches handed out: a read batch then ends where a batch handed out
    // does, and a failed one read again in batches of the batch size gives those batches.
    if (read_batch_size > given) read_batch_size = read_batch_size / given * given;
  }
  const bool plan_in_loads = output_schema && scheduler && given_batch_size && !options.scan_range_before_filter;
  return PlanInputs{std::move(output_schema), std::move(scheduler), std::move(given_batch_size), read_batch_size,
                    plan_in_loads, std::make_shared<const Projection>(options.projection)};
}

// The fragments loaded, or, where the loads planned them, their plans.
struct LoadedFragments {
  std::vector<FragmentScanInfo> infos;  // when the plans are made after the loads
  std::vector<FragmentReadPlan> plans;
  // What the loads planned: counted once every load has succeeded, so that a failed load
  // leaves the scan with nothing planned.
  PlannedTotals totals;
};

// Whether the fragments load on this thread. A fragment whose record gives its rows, with no
// deletion file and no stable row ids to look up, loads without a read: a few such fragments
// load on this thread, since a task each (and the wait for the first of them) took longer
// than the loads themselves, a twentieth of a full scan of ten fragments.
bool loads_in_place(const Dataset& dataset, const table_format::FragmentSeq& fragments, uint64_t p) {
  const bool stable_ids = (dataset.manifest->reader_feature_flags & table_format::kFeatureStableRowIds) != 0;
  return fragments.size() <= 4 * p && !stable_ids && dataset.manifest->writer_version &&
         std::all_of(fragments.begin(), fragments.end(), [](const table_format::Fragment& f) {
           return !f.deletion_file && f.physical_rows.has_value();
         });
}

Result<LoadedFragments> load_on_this_thread(const std::shared_ptr<const Dataset>& dataset,
                                            const table_format::FragmentSeq& fragments, bool with_deleted_rows,
                                            bool manifest_records) {
  LoadedFragments out;
  out.infos.reserve(fragments.size());
  for (const auto& f : fragments) {
    out.infos.push_back(VIMRA_TRY(load_fragment_info(dataset, f, with_deleted_rows, manifest_records)));
  }
  return out;
}

// What a load task is given: each task holds its own copy of these handles. Shared by the
// loads, which may still run while a failed stream is dropped.
struct LoadTaskInputs {
  std::shared_ptr<const Dataset> dataset;
  // The records stay where they are (the options' list or the manifest's, both kept by the
  // loads): each load reads its run in place.
  table_format::FragmentList records;
  bool manifest_records = false;
  std::shared_ptr<const FilteredReadOptions> opts;
  std::shared_ptr<const IndexRowSelection> chosen;
  std::shared_ptr<sql::Count> rows_scanned;
  std::shared_ptr<sql::Count> ranges_scanned;
  std::shared_ptr<const Projection> projection;
  std::shared_ptr<io::ScanScheduler> planned_scheduler;  // null when the loads plan nothing
  bool plan_in_loads = false;
  uint32_t batch = 1;
};

// The records [from, to) loaded, and planned when the loads plan.
Result<LoadedFragments> load_and_plan(const LoadTaskInputs& in, size_t from, size_t to) {
  LoadedFragments out;
  const bool deleted = in.opts->with_deleted_rows;
  PlannedTotals& totals = out.totals;
  (in.plan_in_loads ? out.plans.reserve(to - from) : out.infos.reserve(to - from));
  // Every fragment and plan holds the stream's dataset, projection, scheduler and
  // filter. Handles of one holder per task count those references on a line of the
  // task's own: thousands of them taken at once on many cores, all on the objects'
  // own counts, made those lines the loads' hottest.
  const auto held = std::make_shared<const SharedHandles>(
      SharedHandles{in.dataset, in.projection, in.planned_scheduler, in.opts->full_filter});
  const std::shared_ptr<const Dataset> task_dataset(held, in.dataset.get());
  const std::shared_ptr<const Projection> task_projection(held, in.projection.get());
  const std::shared_ptr<io::ScanScheduler> task_scheduler =
      in.planned_scheduler ? std::shared_ptr<io::ScanScheduler>(held, in.planned_scheduler.get()) : nullptr;
  const sql::ExprRef task_filter = in.opts->full_filter ? sql::ExprRef(held, in.opts->full_filter.get()) : nullptr;
  auto f = in.records->begin() + static_cast<std::ptrdiff_t>(from);
  for (size_t i = from; i < to; ++i, ++f) {
    FragmentScanInfo info = VIMRA_TRY(load_fragment_info(task_dataset, *f, deleted, in.manifest_records));
    if (!in.plan_in_loads) {
      out.infos.push_back(std::move(info));
      continue;
    }
    if (auto plan = plan_fragment_read(*in.opts, info, in.chosen.get(), task_filter, task_projection, task_scheduler,
                                       in.batch, static_cast<uint32_t>(i), 0, totals)) {
      out.plans.push_back(std::move(*plan));
    }
  }
  return out;
}

// Up to p loads at once, kept in list order; the first failure in that order wins. A
// fragment's load is mostly a few lookups, so each task loads a run of fragments: with
// thousands of fragments a task each would cost more in hand-offs than the loads.
// Each task plans its fragments too, so that no one thread walks them all.
Result<LoadedFragments> load_in_tasks(const LoadTaskInputs& in, size_t count, uint64_t p) {
  const size_t per_task = std::clamp<size_t>(count / (4 * p), 1, 64);
  std::vector<Work<LoadedFragments>> loads;
  for (size_t at = 0; at < count; at += per_task) {
    loads.push_back([in, from = at, to = std::min(at + per_task, count)]() -> Result<LoadedFragments> {
      return load_and_plan(in, from, to);
    });
  }
  auto loaded_stream = ordered_window(rt::stream_from_vector<Work<LoadedFragments>, VimraError>(std::move(loads)),
                                      static_cast<size_t>(p));
  LoadedFragments out;
  if (in.plan_in_loads) {
    out.plans.reserve(count);
  } else {
    out.infos.reserve(count);
  }
  for (;;) {
    auto item = VIMRA_TRY(loaded_stream->next());
    if (!item) break;
    for (auto& info : item->infos) out.infos.push_back(std::move(info));
    for (auto& plan : item->plans) out.plans.push_back(std::move(plan));
    out.totals.rows += item->totals.rows;
    out.totals.ranges += item->totals.ranges;
  }
  if (in.plan_in_loads) {
    in.rows_scanned->add(out.totals.rows);
    in.ranges_scanned->add(out.totals.ranges);
  }
  return out;
}

}  // namespace

sql::Result<std::shared_ptr<FilteredReadStream>> FilteredReadStream::try_new(
    std::shared_ptr<const Dataset> dataset, FilteredReadOptions options, sql::ExecutionPlanMetricsSet& metrics,
    std::shared_ptr<const IndexRowSelection> selection, const ScanSettings& settings,
    std::shared_ptr<const BatchScorer> scorer, std::shared_ptr<QueryOpenedFiles> query_files) {
  auto build = [&]() -> Result<std::shared_ptr<FilteredReadStream>> {
    auto s = std::make_shared<FilteredReadStream>();
    s->scorer_ = std::move(scorer);
    s->metrics_ = FilteredReadMetrics::registered(metrics);
    const uint64_t p = std::max<uint64_t>(VIMRA_TRY(io::get_io_parallelism(*dataset->object_store)), 1);
    const Readahead readahead = VIMRA_TRY(readahead_of(options, settings, p));
    s->readahead_ = readahead.reads;
    s->held_readahead_ = readahead.held_runs;
    const auto& fragments = fragments_of(*dataset, options);
    s->metrics_.fragments_scanned->add(fragments.size());

    PlanInputs inputs = plan_inputs_of(*dataset, options, settings, p);
    // The manifest's records (the list a scan without a list of its own is given) are read
    // where they lie, kept by the dataset each fragment holds; another list's are copied.
    const bool manifest_records = &fragments == dataset->manifest->fragments.get();
    const bool in_place = loads_in_place(*dataset, fragments, p);
    LoadedFragments loaded;
    if (in_place) {
      loaded = VIMRA_TRY(load_on_this_thread(dataset, fragments, options.with_deleted_rows, manifest_records));
    } else {
      const LoadTaskInputs in{dataset,
                              options.fragments ? options.fragments : dataset->manifest->fragments,
                              manifest_records,
                              std::make_shared<const FilteredReadOptions>(options),
                              selection,
                              s->metrics_.rows_scanned,
                              s->metrics_.ranges_scanned,
                              inputs.projection,
                              inputs.plan_in_loads ? *inputs.scheduler : nullptr,
                              inputs.plan_in_loads,
                              static_cast<uint32_t>(inputs.read_batch_size)};
      loaded = VIMRA_TRY(load_in_tasks(in, fragments.size(), p));
    }

    s->output_schema_ = VIMRA_TRY(std::move(inputs.output_schema));
    s->scheduler_ = VIMRA_TRY(std::move(inputs.scheduler));
    uint64_t batch_size = VIMRA_TRY(std::move(inputs.given_batch_size));
    batch_size = std::clamp<uint64_t>(batch_size, 1, UINT32_MAX);
    s->output_batch_size_ = batch_size;
    const uint64_t read_batch_size = inputs.read_batch_size;
    // A large fragment of wide rows is read in pieces of one read batch, each by a task of its
    // own, so that one fragment's reads and decodes run on as many cores as many fragments'
    // do. Narrower batches stay in one stream: a piece's open would cost more than its rows.
    if (read_batch_size * fixed_row_bytes(*s->output_schema_) >= kMinPieceBytes) s->piece_rows_ = read_batch_size;
    s->run_row_bytes_ = fixed_row_bytes(*s->output_schema_);
    std::vector<FragmentReadPlan> plans = std::move(loaded.plans);
    if (!inputs.plan_in_loads || in_place) {
      plans = plan_fragment_reads(options, std::move(loaded.infos), selection.get(), s->metrics_, s->scheduler_,
                                  static_cast<uint32_t>(read_batch_size), std::move(inputs.projection));
    }
    if (query_files != nullptr) {
      // Only a small answer's fragments: a node above opens those again at once, while a
      // scan's thousands of opens would only fill the store.
      for (FragmentReadPlan& plan : plans) {
        if (planned_rows(plan) <= kInPlaceReadRows) plan.query_files = query_files;
      }
    }
    s->planned_ = std::make_shared<std::vector<FragmentReadPlan>>(std::move(plans));
    s->threading_mode_ = options.threading_mode;
    return s;
  };
  return VIMRA_TRY(build());
}

FilteredReadStream::~FilteredReadStream() {
  outstanding_.for_each([](Outstanding& o) {
    if (o.read && o.read->valid()) o.read->cancel();
    if (o.run && o.run->valid()) o.run->cancel();
  });
  outstanding_.for_each([](Outstanding& o) {
    if (o.read && o.read->valid()) o.read->wait();
    if (o.run && o.run->valid()) o.run->wait();
  });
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

namespace {

// A run's batches, in order: its plans (which lie in the stream's list) read, then let go,
// and its batches scored when there is a scorer.
Result<FilteredBatches> read_run_batches(std::span<FragmentReadPlan> run, const BatchScorer* scorer, bool keep_views,
                                         uint64_t batch_rows) {
  // A lone fragment of more rows than a batch handed out keeps its plan: when its read
  // fails, its rows are read again a batch at a time.
  std::optional<FragmentReadPlan> again;
  if (run.size() == 1 && planned_rows(run.front()) > batch_rows) again = run.front();
  auto read = read_fragment_run(run, keep_views);
  if (!read && run.size() > 1) {
    // One fragment's failure (its open, its decode, the filter on its rows) is its own: read
    // together, it would stand in the place of its run-mates' rows too, lost to a consumer
    // that polls on past the error. Each fragment is read again alone, giving its rows or
    // its error in its place.
    FilteredBatches batches;
    for (size_t i = 0; i < run.size(); ++i) {
      auto one = read_run_batches(run.subspan(i, 1), scorer, keep_views, batch_rows);
      if (!one) {
        batches.push_back(std::unexpected(std::move(one).error()));
        continue;
      }
      for (auto& batch : *one) batches.push_back(std::move(batch));
    }
    return batches;
  }
  // The run's plans are done with: their fragments are let go here, as the run's own.
  for (FragmentReadPlan& plan : run) plan = FragmentReadPlan{};
  if (!read && again) return read_again_in_batches(std::move(*again), batch_rows, scorer);
  FragmentReadOutput out = VIMRA_TRY(std::move(read));
  // Unscored, a run joins its rows into at most one batch.
  if (scorer == nullptr && out.ready.size() > 1) {
    return std::unexpected(VimraError::internal(fmt::format("a run read as {} batches, not one", out.ready.size())));
  }
  FilteredBatches batches;
  batches.reserve(out.ready.size());
  for (size_t i = out.ready.size(); i-- > 0;) {
    batches.push_back(scored(scorer, std::move(out.ready[i])));
  }
  return batches;
}

}  // namespace

Result<std::optional<FilteredReadStream::NextBatch>> FilteredReadStream::next_of_current() {
  if (!current_->batch_tasks) {
    if (current_->ready.empty()) {
      current_.reset();
      return std::optional<NextBatch>();
    }
    NextBatch next;
    next.ready = std::move(current_->ready.back());
    current_->ready.pop_back();
    return std::optional(std::move(next));
  }
  auto pulled = current_->batch_tasks->next();
  if (!pulled) current_.reset();
  auto item = VIMRA_TRY(std::move(pulled));
  if (item.has_value()) {
    NextBatch next;
    next.pending = std::move(*item);
    if (current_->again) {
      // The k-th batch task reads the k-th plan-batch of the sorted ranges' rows.
      const uint64_t k = current_->handed_out++;
      next.again = [plan = current_->again, k, rows = current_->again_rows, scorer = scorer_]() {
        FragmentReadPlan part = *plan;
        part.ranges = rows_of_ranges(plan->ranges, k * plan->batch_size, plan->batch_size);
        return read_again_in_batches(std::move(part), rows, scorer.get());
      };
    }
    return std::optional(std::move(next));
  }
  current_.reset();
  return std::optional<NextBatch>();
}

FilteredReadStream::NextBatch FilteredReadStream::start_piece() {
  NextBatch next;
  if (planned_rows(front_plan()) > output_batch_size_) {
    next.again = [plan = std::make_shared<const FragmentReadPlan>(front_plan()), rows = output_batch_size_,
                  scorer = scorer_]() { return read_again_in_batches(*plan, rows, scorer.get()); };
  }
  next.pending = rt::spawn([plan = std::move(front_plan()), scorer = scorer_,
                            part_rows = scored_part_rows()]() mutable -> Result<arrow::RecordBatch> {
    if (scorer) return read_scored_piece(std::move(plan), *scorer, part_rows);
    return read_fragment_piece(std::move(plan));
  });
  pop_plan();
  return next;
}

bool FilteredReadStream::room_for_front_plan() {
  const bool small = planned_rows(front_plan()) <= run_rows(front_plan());
  if (small && !held_looked_up_) {
    held_looked_up_ = true;
    if (front_plan().fragment->files_held()) runs_held_.store(true, std::memory_order_relaxed);
  }
  return outstanding_.size() < (small && runs_held_.load(std::memory_order_relaxed) ? held_readahead_ : readahead_);
}

void FilteredReadStream::split_front_plan() {
  auto pieces = split_into_pieces(std::move(front_plan()), piece_rows_);
  pop_plan();
  pieces_.insert_front(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
}

void FilteredReadStream::start_fragment_read() {
  outstanding_.push_back({rt::spawn([plan = std::move(front_plan()), scorer = scorer_,
                                     rows = output_batch_size_]() mutable {
                            return read_fragment(std::move(plan), std::move(scorer), rows);
                          }),
                          std::nullopt});
  pop_plan();
}

std::optional<FilteredReadStream::NextBatch> FilteredReadStream::start_run(uint64_t limit) {
  const uint64_t join_limit = run_row_bytes_ > 0 ? std::max<uint64_t>(kRunJoinBytes / run_row_bytes_, 1) : limit;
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
  const bool keep_views = scorer_ != nullptr && rows * run_row_bytes_ >= kInPlaceFragmentBytes * (next_planned_ - from);
  auto run_task = [list = planned_, from, to = next_planned_, scorer = scorer_, keep_views,
                   rows = output_batch_size_]() mutable -> Result<FilteredBatches> {
    return read_run_batches(std::span<FragmentReadPlan>(list->data() + from, to - from), scorer.get(), keep_views,
                            rows);
  };
  // A read that is this one run (a small index answer, a small table) has nothing to
  // overlap with: it runs on the consumer's thread, which would only wait for its task.
  if (from == 0 && next_planned_ == planned_->size() && outstanding_.empty() && pieces_.empty()) {
    NextBatch next;
    next.run = RunBatchesFuture::ready(run_task());
    return next;
  }
  outstanding_.push_back({std::nullopt, rt::spawn(std::move(run_task))});
  return std::nullopt;
}

std::optional<FilteredReadStream::NextBatch> FilteredReadStream::start_reads() {
  for (;;) {
    if (plans_empty() || front_plan().piece || !room_for_front_plan()) return std::nullopt;
    if (piece_rows_ > 0 && planned_rows(front_plan()) > 2 * piece_rows_) {
      split_front_plan();
      continue;
    }
    const uint64_t limit = run_rows(front_plan());
    if (planned_rows(front_plan()) > limit) {
      start_fragment_read();
      continue;
    }
    if (auto done = start_run(limit)) return done;
  }
}

Result<std::optional<FilteredReadStream::NextBatch>> FilteredReadStream::next_batch() {
  std::lock_guard lock(mu_);
  for (;;) {
    if (current_) {
      auto next = VIMRA_TRY(next_of_current());
      if (next) return next;
    }
    // A piece is handed out as a batch under way once the reads before it are handed out:
    // the consumer keeps as many pieces going as it keeps batches.
    if (outstanding_.empty() && !plans_empty() && front_plan().piece) return std::optional(start_piece());
    if (auto done = start_reads()) return std::optional(std::move(*done));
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
  FilteredBatchFuture out(std::move(*next.pending));
  if (next.again) return std::move(out).with_read_again(std::move(next.again));
  return out;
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
  auto one = vimra::join(std::move(*one_));
  if (!one && again_) return again_();
  FilteredBatches out;
  out.push_back(VIMRA_TRY(std::move(one)));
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
  ~PartitionStream() override {
    // Every batch under way is cancelled first, then each waited for (rt::cancel_and_wait).
    pending_batches_.for_each([](FilteredBatchFuture& f) {
      if (f.valid()) f.cancel();
    });
    pending_batches_.for_each([](FilteredBatchFuture& f) {
      if (f.valid()) f.wait();
    });
  }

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
      Result<arrow::RecordBatch> taken = std::move(taken_[taken_at_++]);
      if (!taken) return std::unexpected(sql::SqlError::wrap_external(std::move(taken).error()));
      arrow::RecordBatch batch = std::move(*taken);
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

  // The compute time runs from the start of taking the next task: with one task at a time
  // it covers the task's own run too, in order with the wait for it. Each timer adds at
  // least a nanosecond.
  Result<std::optional<FilteredBatches>> next_item() {
    if (ordered_) return next_in_order();
    sql::ScopedTimer compute(baseline_->elapsed_compute());
    sql::ScopedTimer wait(task_wait_);
    auto next = shared_->next_task();
    wait.stop();
    auto task = VIMRA_TRY(std::move(next));
    if (!task.has_value()) return std::optional<FilteredBatches>();
    auto batches = (*task)();
    compute.stop();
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
      sql::ScopedTimer compute(baseline_->elapsed_compute());
      sql::ScopedTimer wait(task_wait_);
      auto next = shared_->next_future();
      wait.stop();
      compute.stop();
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
  DequeOnUse<FilteredBatchFuture> pending_batches_;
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
      if (const auto* direct = dynamic_cast<const ScalarIndexExec*>(index_input.get())) {
        // The index node's answer taken as it is: its serialized batch, decoded again, cost
        // a point lookup ~60 allocations and 7% of its time.
        auto found = VIMRA_TRY(direct->shared_answer(partition));
        auto taken = std::make_shared<IndexRowSelection>();
        taken->kind = found.result.kind;
        taken->mask = std::move(found.result.mask);
        taken->covered_fragments = std::move(found.fragments_covered);
        selection = std::move(taken);
      } else if (index_input) {
        auto stream = VIMRA_TRY(index_input->execute(partition, ctx));
        auto first = VIMRA_TRY(stream->next());
        if (!first) {
          return std::unexpected(VimraError::internal("Index search did not yield any results").into_sql_engine_error());
        }
        selection = VIMRA_TRY(decode_index_batch(*first));
      }
      // A take above this read made the query's store of opened files at its execute.
      std::shared_ptr<QueryOpenedFiles> query_files = ctx ? ctx->find_shared<QueryOpenedFiles>() : nullptr;
      slot->stream = VIMRA_TRY(
          FilteredReadStream::try_new(dataset, options, *metrics, selection, settings, scorer, std::move(query_files)));
    }
    slot->taken.insert(partition);
    return slot->stream->partition_stream(slot->stream, *metrics, partition);
  };
  // The partition stream it builds reads on after an error: those above it are told so now.
  return sql::deferred_stream(scorer ? scorer->schema : schema(), std::move(make), rt::AfterError::GoOn);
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

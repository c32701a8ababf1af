/*
 * Scans dataset fragments with the filter pushed into the reads. Opening a fragment uses its page
 * statistics to simplify the filter for each stored batch; a batch whose filter folds to false is
 * not read, one that folds to true is read in one pass, and the rest are read in two steps, filter
 * columns first. The plan node checks the request and builds a stream, which opens fragments in
 * order and drains the batches of one fragment before turning to the next. Failed opens and reads
 * travel as values, so the stream can report them and continue.
 */
#include "vimra/exec/pushdown_scan.h"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/cmp.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/struct_array.h"
#include "platform/sql/simplify.h"
#include "vimra-arrow/record_batch_ext.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/plan_metrics.h"

namespace vimra {

namespace {

using Clock = std::chrono::steady_clock;
using io::ReadBatchParams;

// The value of a non-null Boolean literal; any other expression gives none. `is_null` is only ever
// set to true here, so the caller must start it at false.
std::optional<bool> literal_bool(const sql::ExprRef& e, bool* is_null = nullptr) {
  auto* l = e->as<sql::Literal>();
  if (l == nullptr || l->value.data_type()->id() != arrow::TypeId::Boolean) return std::nullopt;
  if (l->value.is_null()) {
    if (is_null) *is_null = true;
    return std::nullopt;
  }
  return l->value.as_bool();
}

// An empty optional does not compare equal to false, so a non-literal or a NULL literal is not
// taken for a false filter.
bool is_false_literal(const sql::ExprRef& e) { return literal_bool(e) == false; }

// The dataset schema cut to the columns the predicate names.
Result<Schema> predicate_schema(const Schema& dataset_schema, const sql::Expr& predicate) {
  // Called with the filter already simplified for one batch, this can give fewer columns than the
  // whole filter names: if "x > 3 AND y = 1" has folded to "y = 1", only y is read.
  auto names = sqlplan::FilterPlanner::column_names_in_expr(predicate);
  return dataset_schema.project(names);
}

// The field's path as the SQL engine reaches it: the top-level column, then get_field per
// deeper level.
std::optional<sql::ExprRef> field_expr(const Schema& schema, int32_t id) {
  auto path = schema.field_path_by_id(id);
  if (!path || path->empty()) return std::nullopt;
  sql::ExprRef e = sql::col(path->front()->name);
  // Builds from the outside in: the path a, b, c becomes get_field(get_field(a, "b"), "c").
  // Guarantees match the filter by expression, so this must have the same shape as the filter's
  // own nested access.
  for (size_t k = 1; k < path->size(); ++k) e = sql::call("get_field", {e, sql::lit(sql::ScalarValue::utf8((*path)[k]->name))});
  return e;
}

// lo <= hi, both of one type.
bool in_order(const sql::ScalarValue& lo, const sql::ScalarValue& hi) {
  // A comparison that fails or gives null counts as out of order, so the caller drops the
  // guarantee rather than trusting the bounds.
  auto le = arrow::compute::lt_eq(arrow::compute::Datum(lo.array()), arrow::compute::scalar(hi.array()));
  return le && !(*le)->is_null(0) && (*le)->value(0);
}

}  // namespace

// Reader options are shown only as present or absent, not by content.
std::string ScanConfig::debug_string() const {
  return fmt::format(
      "ScanConfig {{ batch_readahead: {}, fragment_readahead: {}, with_row_id: {}, with_row_address: {}, "
      "make_deletions_null: {}, ordered_output: {}, file_reader_options: {} }}",
      batch_readahead, fragment_readahead, with_row_id, with_row_address, make_deletions_null, ordered_output,
      file_reader_options ? "Some(FileReaderOptions)" : "None");
}

// ---- per-batch predicates ----

sql::Result<std::vector<sql::ExprRef>> FragmentScanner::batch_predicates(const sql::ExprRef& filter,
                                                                         const Schema& predicate_projection,
                                                                         const arrow::RecordBatch& page_stats,
                                                                         const std::vector<uint64_t>& rows) {
  // Gives one filter per stored batch, in batch order, since callers use the position as the batch
  // number. Statistics become guarantees for the simplifier: with min 5, max 9 and no nulls, "x >
  // 10" folds to false and "x > 3" to true. A field without usable statistics merely adds no
  // guarantee, which costs pruning but not correctness.
  sql::SimplifyContext ctx;
  ctx.schema = predicate_projection.to_arrow();
  // The columns hold one entry per batch. `field` points into `predicate_projection`, which must
  // outlive these entries.
  struct Stats {
    const Field* field;
    std::shared_ptr<const arrow::Int64Array> nulls;
    arrow::ArrayRef mins, maxs;
  };
  std::vector<Stats> stats;
  for (const Field* f : predicate_projection.fields_pre_order()) {
    // Statistics columns are named by field id, not field name, so nested fields are found the
    // same way as top-level ones.
    auto column = page_stats.column_by_name(std::to_string(f->id));
    auto s = arrow::downcast<arrow::StructArray>(column);
    if (s == nullptr) continue;
    Stats st{f, arrow::downcast<arrow::Int64Array>(s->column_by_name("null_count")), s->column_by_name("min_value"),
             s->column_by_name("max_value")};
    stats.push_back(std::move(st));
  }
  const auto m = static_cast<size_t>(page_stats.num_rows());
  // Statistics of another number of batches than the fragment's describe other rows.
  if (m != rows.size()) return std::vector<sql::ExprRef>(rows.size(), filter);
  std::vector<sql::ExprRef> out;
  out.reserve(m);
  for (size_t i = 0; i < m; ++i) {
    std::vector<sql::Guarantee> guarantees;
    for (const auto& st : stats) {
      const Field& f = *st.field;
      auto type = f.data_type();
      // No guarantee for floats: NaN lies outside a page's minimum and maximum, so "x > 10" could fold to true over a NaN.
      if (type->is_floating() || st.mins == nullptr || st.maxs == nullptr) continue;
      // Bounds of another type than the field could not be compared soundly with the filter's
      // literals.
      if (!st.mins->data_type()->equals(*type) || !st.maxs->data_type()->equals(*type)) continue;
      if (st.mins->length() <= static_cast<int64_t>(i) || st.maxs->length() <= static_cast<int64_t>(i)) continue;
      int64_t nulls = 0;
      // A field declared non-nullable needs no null count and keeps 0. For a nullable one a
      // missing count rules out any guarantee, because taking it as 0 would wrongly promise that
      // there are no nulls.
      if (f.nullable) {
        if (st.nulls == nullptr || st.nulls->length() <= static_cast<int64_t>(i) || st.nulls->is_null(static_cast<int64_t>(i))) {
          continue;
        }
        nulls = st.nulls->value(static_cast<int64_t>(i));
      }
      auto lo = sql::ScalarValue::from_array(*st.mins, static_cast<int64_t>(i));
      auto hi = sql::ScalarValue::from_array(*st.maxs, static_cast<int64_t>(i));
      if (!lo || !hi) continue;
      // Bounds out of order are damaged statistics: nothing is guaranteed.
      if (!lo->is_null() && !hi->is_null() && !in_order(*lo, *hi)) continue;
      auto expr = field_expr(predicate_projection, f.id);
      if (!expr) continue;
      // A null bound skips the order check above and goes into the interval as it is.
      sql::Interval interval{std::move(*lo), std::move(*hi)};
      sql::NullableInterval g;
      // For a batch of 10 rows, 0 nulls gives not_null, 4 gives maybe_null and 10 gives null,
      // meaning that every value is null. Zero is tested first, so a batch of 0 rows is not taken
      // for an all-null one.
      if (nulls == 0) {
        g = sql::NullableInterval::not_null(std::move(interval));
      } else if (static_cast<uint64_t>(nulls) != rows[i]) {
        g = sql::NullableInterval::maybe_null(std::move(interval));
      } else {
        g = sql::NullableInterval::null(type);
      }
      guarantees.emplace_back(std::move(*expr), std::move(g));
    }
    // Simplifying is only an optimisation: if it fails, the batch keeps the full filter and gives
    // the same rows.
    auto simplified = sql::ExprSimplifier(ctx).with_guarantees(std::move(guarantees)).simplify(filter);
    out.push_back(simplified ? std::move(*simplified) : filter);
  }
  return out;
}

// ---- one fragment ----

Result<std::shared_ptr<const FragmentScanner>> FragmentScanner::open(std::shared_ptr<const Dataset> dataset,
                                                                     const table_format::Fragment& fragment,
                                                                     std::shared_ptr<const Schema> projection,
                                                                     std::shared_ptr<const Schema> predicate_projection,
                                                                     sql::ExprRef predicate, const ScanConfig& config) {
  // Opens the fragment's reader and settles the filter of each batch before any data is read. The
  // scanner is handed out as const, because several batch tasks share it.
  FileFragment file_fragment(dataset, fragment);
  FragmentOpenOptions options;
  options.file_reader_options = config.file_reader_options;
  auto reader = VIMRA_TRY(file_fragment.open(dataset->manifest->schema, options));
  if (config.make_deletions_null) reader.with_make_deletions_null();
  auto page_stats = VIMRA_TRY(reader.legacy_read_page_stats(*predicate_projection));
  uint32_t n = VIMRA_TRY(reader.legacy_num_batches());
  auto scanner = std::make_shared<FragmentScanner>();
  if (page_stats) {
    std::vector<uint64_t> rows(n);
    // A batch of unknown length counts 0 rows. If it has nulls, their number then differs from 0
    // and the guarantee is the weaker maybe_null, never all-null.
    for (uint32_t i = 0; i < n; ++i) rows[i] = reader.legacy_num_rows_in_batch(i).value_or(0);
    scanner->predicates_ = VIMRA_TRY(batch_predicates(predicate, *predicate_projection, *page_stats, rows));
  } else {
    // Without page statistics each batch gets the full filter, so the list still has one entry per
    // batch.
    scanner->predicates_.assign(n, predicate);
  }
  // The moves come last because the filter and its projection are still used above to work out the
  // batch filters.
  scanner->dataset_ = std::move(dataset);
  scanner->projection_ = std::move(projection);
  scanner->predicate_projection_ = std::move(predicate_projection);
  scanner->predicate_ = std::move(predicate);
  scanner->config_ = config;
  scanner->reader_ = std::make_shared<const FragmentReader>(std::move(reader));
  return std::shared_ptr<const FragmentScanner>(std::move(scanner));
}

// Shapes a read into the node's output: the projected columns, then the row address, then the row
// id, each only if asked for. The order must match the one in which try_new extends the output
// schema.
sql::Result<arrow::RecordBatch> FragmentScanner::output(const arrow::RecordBatch& batch) const {
  // Both are fetched before the projection, which leaves out columns that the target schema does
  // not name. That also removes filter columns and a row address that were read only for internal
  // use.
  auto rowid = batch.column_by_name(kRowIdColumn);
  auto rowaddr = batch.column_by_name(kRowAddrColumn);
  auto target = projection_->to_arrow();
  auto projected = RecordBatchExt::project_by_schema(batch, *target);
  if (!projected) {
    // error text kept as a display: an Arrow refusal of the projection is Internal with the Arrow error's text
    return std::unexpected(VimraError::internal(fmt::format("Failed to to select schema {} from batch with schema {}\nInner error: {}",
                                                            target->debug_string(), batch.schema()->debug_string(),
                                                            projected.error().to_string()))
                               .into_sql_engine_error());
  }
  arrow::RecordBatch out = std::move(*projected);
  for (auto [want, field, column] : {std::tuple{config_.with_row_address, row_addr_field(), rowaddr},
                                     std::tuple{config_.with_row_id, row_id_field(), rowid}}) {
    if (!want) continue;
    // The caller must have read the column: a wanted but absent one is an internal error, not a
    // column of nulls.
    if (column == nullptr) {
      return std::unexpected(VimraError::internal(fmt::format("the read lacks {}", field->name())).into_sql_engine_error());
    }
    out = VIMRA_TRY(out.add_column(out.num_columns(), field, column));
  }
  return out;
}

// Reads one stored batch under its simplified filter. No value means that no row passed, which is
// not the end of the fragment; the stream skips it and goes on.
sql::Result<std::optional<arrow::RecordBatch>> FragmentScanner::read_batch(uint32_t batch,
                                                                          const sql::ExprRef& predicate) const {
  bool null_literal = false;
  auto constant = literal_bool(predicate, &null_literal);
  if (constant == false) return std::optional<arrow::RecordBatch>();
  // The filter holds for the whole batch, so nothing is evaluated and filter columns are read only
  // if the projection has them.
  if (constant == true) {
    // The shared reader is const and other tasks read through it at the same time, so the extra
    // columns are switched on in a private copy.
    FragmentReader copy = reader_->copy();
    if (config_.with_row_id) {
      copy = VIMRA_TRY(std::move(copy).with_row_id());
    }
    if (config_.with_row_address) {
      copy = VIMRA_TRY(std::move(copy).with_row_address());
    }
    auto read = VIMRA_TRY(copy.legacy_read_batch_projected(batch, ReadBatchParams::full(), *projection_));
    auto out = VIMRA_TRY(output(read));
    return std::optional<arrow::RecordBatch>(std::move(out));
  }

  // First read: the predicate's columns and the row addresses that place each row.
  auto pschema = VIMRA_TRY(predicate_schema(dataset_->manifest->schema, *predicate));
  FragmentReader first = reader_->copy();
  if (config_.with_row_id) {
    first = VIMRA_TRY(std::move(first).with_row_id());
  }
  {
    // Needed whether or not the output wants it: the second read finds its rows by the address.
    first = VIMRA_TRY(std::move(first).with_row_address());
  }
  auto p = VIMRA_TRY(first.legacy_read_batch_projected(batch, ReadBatchParams::full(), pschema));
  // Planned against the schema that was actually read, so that column references fit the batch
  // being evaluated.
  auto planner = sqlplan::FilterPlanner::make(p.schema());
  auto physical = VIMRA_TRY(planner->create_physical_expr(*predicate));
  auto value = VIMRA_TRY(physical->evaluate(p));

  // The rows that pass: their places in the first read, and their rows within the batch as
  // stored (the first read drops deleted rows, the second reads by physical row).
  const auto& addrs = arrow::as<arrow::UInt64Array>(*p.column_by_name(kRowAddrColumn));
  // Position of the batch's first row within the fragment, used to turn fragment offsets into
  // offsets within the batch.
  auto batch_start = VIMRA_TRY(reader_->legacy_batch_offset(batch));
  // Two parallel lists, one entry per passing row. Take a batch that starts at 2048 and whose row
  // 2049 is deleted: the row at offset 2050 has place 1 in the first read but physical row 2050 -
  // 2048 = 2.
  std::vector<uint32_t> places, physical_rows;
  auto keep = [&](int64_t i) {
    // A row without an address cannot be found again by the second read, so it is left out.
    if (addrs.is_null(i)) return;
    places.push_back(static_cast<uint32_t>(i));
    // The low 32 bits of the address are the row's offset in the fragment; the high bits are
    // masked off before the batch start is subtracted.
    physical_rows.push_back(static_cast<uint32_t>(addrs.value(i) & 0xffffffffu) - batch_start);
  };
  // A filter that does not depend on the rows may evaluate to a single value, which then decides
  // for all of them. NULL counts as not passing, as in SQL.
  if (value.is_scalar()) {
    const auto& s = std::get<sql::ScalarValue>(value.value);
    if (s.data_type()->id() != arrow::TypeId::Boolean) {
      return std::unexpected(sql::SqlError::internal("Unexpected result from predicate evaluation: " + s.debug_string()));
    }
    if (s.is_null() || s.as_bool() == false) return std::optional<arrow::RecordBatch>();
    for (int64_t i = 0; i < p.num_rows(); ++i) keep(i);
  } else {
    auto mask = arrow::downcast<arrow::BooleanArray>(std::get<arrow::ArrayRef>(value.value));
    if (mask == nullptr || mask->length() != p.num_rows()) {
      return std::unexpected(sql::SqlError::internal("the filter of a pushdown scan gave no Boolean value per row"));
    }
    for (int64_t i = 0; i < p.num_rows(); ++i) {
      // Validity comes first: a null in the mask means unknown, and such a row is dropped.
      if (mask->is_valid(i) && mask->value(i)) keep(i);
    }
  }
  // With no row left the second read is saved altogether.
  if (places.empty()) return std::optional<arrow::RecordBatch>();
  const uint64_t rows_in_batch = reader_->legacy_num_rows_in_batch(batch).value_or(0);
  // Both comparisons are needed. If 3 of 100 stored rows are deleted and the other 97 pass, every
  // row of the first read is kept, yet the second read must still select by index, because 97 is
  // not 100.
  const bool every_row = places.size() == static_cast<size_t>(p.num_rows()) && places.size() == rows_in_batch;

  // Second read: the projected columns the first read did not bring, for the passing rows.
  std::set<int32_t> have;
  for (int32_t id : pschema.field_ids()) have.insert(id);
  std::vector<int32_t> remaining;
  // For projected ids 1, 2, 3 and a filter on 2, the second read brings only 1 and 3.
  for (int32_t id : projection_->field_ids()) {
    if (!have.contains(id)) remaining.push_back(id);
  }
  arrow::RecordBatch p2 = p;
  if (!every_row) {
    // Cuts the first read to the passing rows by place. The second read selects by physical row in
    // the same order, so the two line up row for row when merged.
    p2 = VIMRA_TRY(arrow::compute::take_record_batch(p, *arrow::UInt32Array::from_vector(places)));
  }
  arrow::RecordBatch merged = p2;
  // If the filter's columns cover the projection, the first read already holds the whole answer.
  if (!remaining.empty()) {
    Schema rest = projection_->project_by_ids(remaining, true);
    auto selection = every_row ? ReadBatchParams::full()
                               : ReadBatchParams::indices(arrow::UInt32Array::from_vector(std::move(physical_rows)));
    // Uses the plain shared reader, since row id and address already came with the first read.
    auto r = VIMRA_TRY(reader_->legacy_read_batch_projected(batch, selection, rest));
    merged = VIMRA_TRY(RecordBatchExt::merge(p2, r));
  }
  auto out = VIMRA_TRY(output(merged));
  return std::optional<arrow::RecordBatch>(std::move(out));
}

// ---- the node ----

VimraPushdownScanExec::VimraPushdownScanExec(std::shared_ptr<const Dataset> dataset,
                                             table_format::FragmentList fragments,
                                             std::shared_ptr<const Schema> projection,
                                             std::shared_ptr<const Schema> predicate_projection, sql::ExprRef predicate,
                                             ScanConfig config, arrow::SchemaRef output_schema)
    : dataset_(std::move(dataset)),
      fragments_(std::move(fragments)),
      projection_(std::move(projection)),
      predicate_projection_(std::move(predicate_projection)),
      predicate_(std::move(predicate)),
      config_(std::move(config)),
      output_schema_(std::move(output_schema)),
      properties_(sql::EquivalenceProperties(output_schema_), sql::Partitioning::unknown(1),
                  sql::EmissionType::Incremental, sql::Boundedness::Bounded()) {}

namespace {

// The node reports a refusal of its request as an execution error holding the refusal's
// display text, so the scanner sees kind Execution with that text rather than the
// InvalidInput itself: callers of the pushdown scan match on that shape.
sql::SqlError refusal_as_execution(const VimraError& refusal) { return sql::SqlError::execution(refusal.to_string()); }

}  // namespace

// Checks the request and derives the schemas before a node exists, so a filter on an unknown
// column or a clash of column names fails at planning and not in the middle of a scan.
sql::Result<std::shared_ptr<const VimraPushdownScanExec>> VimraPushdownScanExec::try_new(
    std::shared_ptr<const Dataset> dataset, table_format::FragmentList fragments,
    std::shared_ptr<const Schema> projection, sql::ExprRef predicate, ScanConfig config) {
  const Schema& schema = dataset->manifest->schema;
  auto names = sqlplan::FilterPlanner::column_names_in_expr(*predicate);
  auto pschema = schema.project(names);
  if (!pschema) {
    std::string listed = "[";
    for (size_t i = 0; i < names.size(); ++i) listed += (i ? ", \"" : "\"") + names[i] + "\"";
    listed += "]";
    return std::unexpected(refusal_as_execution(VimraError::invalid_input(fmt::format(
        "Filter predicate '{}' references columns {}, but some of them were not found in the dataset schema: {}\n"
        "Inner error: {}",
        predicate->to_string(), listed, schema.debug_string(), pschema.error().debug_string()))));
  }
  // Readahead of 0 would never start a read.
  config.batch_readahead = std::max<size_t>(config.batch_readahead, 1);
  // At least one fragment has to be allowed to open, for the same reason.
  config.fragment_readahead = std::max<size_t>(config.fragment_readahead, 1);
  auto arrow_projection = projection->to_arrow();
  arrow::SchemaRef output = arrow_projection;
  // Address before id, the same order in which the scanner appends the columns to each batch.
  for (auto [flag, field] : {std::pair{config.with_row_address, row_addr_field()}, std::pair{config.with_row_id, row_id_field()}}) {
    if (!flag) continue;
    // A projection that already has a column of this name is refused, as the output would
    // otherwise hold the name twice.
    if (output->index_of(field->name())) {
      return std::unexpected(sql::SqlError::from_arrow(arrow::Error::schema(
          fmt::format("Failed to modify schema: Inserting column {}, would create a duplicate column in schema: {}",
                      field->name(), output->debug_string()))));
    }
    output = VIMRA_TRY(output->try_with_column(field));
  }
  return std::make_shared<const VimraPushdownScanExec>(std::move(dataset), std::move(fragments), std::move(projection),
                                                       std::make_shared<const Schema>(std::move(*pschema)),
                                                       std::move(predicate), std::move(config), std::move(output));
}

sql::Result<sql::ExecutionPlanRef> VimraPushdownScanExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (!children.empty()) return std::unexpected(sql::SqlError::internal("VimraPushdownScanExec does not accept children"));
  // The node is an immutable leaf, so it can stand for its own copy.
  return shared_from_this();
}

namespace {

using BatchItem = std::optional<arrow::RecordBatch>;
// A failed read is one item of the stream, in its place: the windows carry results as
// values, so that one failure does not end them.
using BatchOutcome = Result<BatchItem>;
using Opened = Result<std::shared_ptr<const FragmentScanner>>;

// What a scan needs, apart from the node itself. Each open task takes a copy, so the tasks do not
// depend on the lifetime of the node or the stream.
struct PushdownParts {
  std::shared_ptr<const Dataset> dataset;
  table_format::FragmentList fragments;
  std::shared_ptr<const Schema> projection;
  std::shared_ptr<const Schema> predicate_projection;
  sql::ExprRef predicate;
  ScanConfig config;
};

// The batches of one fragment: a task per batch whose filter is not false, up to the
// batch readahead at once, in batch order or as they finish.
BoxStream<BatchOutcome> fragment_batches(std::shared_ptr<const FragmentScanner> scanner, const ScanConfig& config) {
  // The work list is built without reading. Each item captures the scanner, which keeps the
  // fragment's reader alive until the last task is gone.
  std::vector<Work<BatchOutcome>> works;
  const auto& predicates = scanner->predicates();
  for (size_t i = 0; i < predicates.size(); ++i) {
    if (is_false_literal(predicates[i])) continue;
    works.emplace_back([scanner, i, predicate = predicates[i]]() -> Result<BatchOutcome> {
      // A failed read is this batch's outcome, in its place.
      auto read = [&]() -> BatchOutcome { return VIMRA_TRY(scanner->read_batch(static_cast<uint32_t>(i), predicate)); };
      // The inner lambda catches the early return of VIMRA_TRY, so the error becomes the value of
      // a successful result. Returned directly from the task, it would be a failure of the window
      // itself.
      return read();
    });
  }
  // The setting affects only the batches within this fragment; fragments follow each other in list
  // order either way.
  auto source = rt::stream_from_vector<Work<BatchOutcome>, VimraError>(std::move(works));
  return config.ordered_output ? ordered_window<BatchOutcome>(std::move(source), config.batch_readahead)
                               : unordered_window<BatchOutcome>(std::move(source), config.batch_readahead);
}

// Two windows are nested here: `fragments_` yields opened scanners in order, and `current_` yields
// the batches of the scanner now being drained. An error leaves both in place, so the next pull
// takes up where the failed one stopped.
class PushdownStream final : public sql::RecordBatchStream {
 public:
  // The metrics are registered by `execute`, before the first poll.
  PushdownStream(arrow::SchemaRef schema, PushdownParts parts, std::shared_ptr<sql::BaselineMetrics> baseline,
                 std::shared_ptr<sql::Count> output_batches)
      : schema_(std::move(schema)),
        parts_(std::move(parts)),
        baseline_(std::move(baseline)),
        output_batches_(std::move(output_batches)) {
    // A fragment that fails is one item in its place, a failed batch one in its place: the
    // scan goes on with the rest.
    set_after_error(rt::AfterError::GoOn);
  }

  arrow::SchemaRef schema() const override { return schema_; }

 private:
  // The list of fragments to open is built on the first pull, so a stream that is never pulled
  // opens none.
  sql::BatchResult pull() override {
    if (!started_) {
      started_ = true;
      std::vector<Work<Opened>> opens;
      for (const auto& f : *parts_.fragments) {
        opens.emplace_back([parts = parts_, f]() -> Result<Opened> {
          return Opened(FragmentScanner::open(parts.dataset, f, parts.projection, parts.predicate_projection,
                                              parts.predicate, parts.config));
        });
      }
      fragments_ = ordered_window<Opened>(rt::stream_from_vector<Work<Opened>, VimraError>(std::move(opens)),
                                          parts_.config.fragment_readahead);
    }
    // The measured time includes waiting for opens and reads, since next() returns only once it
    // has an item.
    auto start = Clock::now();
    auto item = next();
    baseline_->elapsed_compute()->add_elapsed(start);
    if (item && item->has_value()) {
      output_batches_->add(1);
      baseline_->record_output(static_cast<size_t>((*item)->num_rows()));
    }
    // Only the true end sets the end time; after an error the stream can still deliver batches.
    if (item && !item->has_value()) baseline_->done();
    return item;
  }

  // Drops both windows, and with them the scanners they hold, as soon as the stream has ended
  // rather than when it is destroyed.
  void on_end() override {
    current_.reset();
    fragments_.reset();
  }

  // Loops until there is a batch, an error or the end, so fragments and batches without matching
  // rows never show up as items.
  sql::BatchResult next() {
    for (;;) {
      if (!current_) {
        if (!fragments_) return std::nullopt;
        auto opened = VIMRA_TRY(fragments_->next());
        if (!opened.has_value()) {
          fragments_.reset();
          return std::nullopt;
        }
        // On a failed open `current_` is still empty, so the next call moves on to the following
        // fragment.
        auto scanner = VIMRA_TRY(std::move(*opened));
        current_ = fragment_batches(std::move(scanner), parts_.config);
      }
      auto item = VIMRA_TRY(current_->next());
      // This fragment is used up, which is not the end of the scan: the loop turns to the next
      // one.
      if (!item.has_value()) {
        current_.reset();
        continue;
      }
      // Two layers are unwrapped: the window's own result above, and here the outcome of the
      // single batch. After a failed batch `current_` stays set and its remaining batches still
      // come.
      auto batch = VIMRA_TRY(std::move(*item));
      if (!batch) continue;
      return std::move(*batch);
    }
  }

  arrow::SchemaRef schema_;
  PushdownParts parts_;
  std::shared_ptr<sql::BaselineMetrics> baseline_;
  std::shared_ptr<sql::Count> output_batches_;
  // Tells "not yet built" from "used up", as `fragments_` is empty in both cases.
  bool started_ = false;
  BoxStream<Opened> fragments_;
  BoxStream<BatchOutcome> current_;
};

}  // namespace

// The node has a single partition that covers all fragments, so the number only labels the
// metrics. The stream gets copies of the node's parts and does not refer back to it.
sql::Result<sql::SendableRecordBatchStream> VimraPushdownScanExec::execute(size_t partition,
                                                                           const sql::TaskContextRef&) const {
  PushdownParts parts{dataset_, fragments_, projection_, predicate_projection_, predicate_, config_};
  auto baseline = std::make_shared<sql::BaselineMetrics>(*metrics_, partition);
  auto output_batches = sqlplan::register_count_metric(*metrics_, "output_batches", partition);
  return std::make_unique<PushdownStream>(output_schema_, std::move(parts), std::move(baseline),
                                          std::move(output_batches));
}

// How many rows pass the filter is not estimated, so all figures are left unknown.
sql::Result<sql::Statistics> VimraPushdownScanExec::statistics() const {
  return sql::Statistics::new_unknown(*output_schema_);
}

sql::Result<sql::Statistics> VimraPushdownScanExec::partition_statistics(std::optional<size_t> partition) const {
  // With one partition only index 0 is valid; no index asks for the whole node and gets the same
  // unknown figures.
  if (partition && *partition >= 1) {
    return std::unexpected(sql::SqlError::internal(
        fmt::format("Invalid partition index: {}, the partition count is {}", *partition, 1)));
  }
  return sql::Statistics::new_unknown(*output_schema_);
}

std::string VimraPushdownScanExec::display(sql::DisplayFormatType t) const {
  std::string names;
  // Lists top-level columns only; a projected nested field appears under its parent's name.
  for (size_t i = 0; i < projection_->fields.size(); ++i) {
    if (i > 0) names += ", ";
    names += projection_->fields[i].name;
  }
  const std::string uri = dataset_->base.child("data").as_str();
  if (t == sql::DisplayFormatType::TreeRender) {
    return fmt::format("VimraPushdownScan\nuri={}\nprojection=[{}]\npredicate={}\nrow_id={}\nrow_addr={}\nordered={}", uri,
                       names, predicate_->to_string(), config_.with_row_id, config_.with_row_address,
                       config_.ordered_output);
  }
  return fmt::format("VimraPushdownScan: uri={}, projection=[{}], predicate={}, row_id={}, row_addr={}, ordered={}", uri,
                     names, predicate_->to_string(), config_.with_row_id, config_.with_row_address,
                     config_.ordered_output);
}

// Fragments are given as a count, which keeps the text short for large datasets.
std::string VimraPushdownScanExec::debug_string() const {
  return fmt::format(
      "VimraPushdownScanExec {{ dataset: {}, fragments: {} fragments, projection: {}, predicate_projection: {}, "
      "predicate: {}, config: {}, output_schema: {}, properties: {}, metrics: .. }}",
      dataset_->uri, fragments_->size(), projection_->debug_string(), predicate_projection_->debug_string(),
      predicate_->to_string(), config_.debug_string(), output_schema_->debug_string(),
      properties_.partitioning.to_string());
}

}  // namespace vimra

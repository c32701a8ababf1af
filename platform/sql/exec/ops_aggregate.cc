/*
 * Implements hash-free-standing aggregation for count, count distinct and max, from binding the
 * calls to the plan node that runs them. AggregateExec reads all partitions of its input into one
 * output partition, turns the group-by values of each row into a group id and passes the ids with
 * the evaluated arguments to one accumulator per aggregate. Nothing is emitted until the input has
 * ended; then the key columns and the finished aggregates form one batch, which is cut into pieces
 * for the caller. Group ids index the accumulators' vectors, so an id must keep its meaning from
 * batch to batch and stay below the group count passed along with it.
 */
#include "platform/sql/exec/ops_aggregate.h"

#include <fmt/format.h>

#include <map>

#include "platform/arrow/compute/interleave.h"
#include "platform/arrow/compute/ord.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/ops_common.h"
#include "platform/sql/exec/ops_rows.h"

namespace sql {

// Gives "count(*)" without arguments and, for example, "count(DISTINCT a, b)" with two.
std::string AggregateFunctionExpr::to_string() const {
  std::string fn = kind_ == AggregateKind::Count ? "count" : "max";
  if (args_.empty()) return fn + "(*)";
  std::string list;
  for (size_t i = 0; i < args_.size(); ++i) list += (i ? ", " : "") + args_[i]->to_string();
  return fmt::format("{}({}{})", fn, distinct_ ? "DISTINCT " : "", list);
}

Result<AggregateFunctionExprRef> AggregateFunctionExpr::try_new(AggregateKind kind, std::vector<PhysicalExprRef> args,
                                                                bool distinct, std::string name,
                                                                const arrow::Schema& input) {
  // Resolving the types here, though the results are dropped, rejects an argument that does not
  // fit the input schema. For count nothing further down would look at the types.
  for (const auto& a : args) {
    if (!a) return std::unexpected(SqlError::internal("aggregate: a null argument"));
    VIMRA_ASSIGN_OR_RETURN(auto t, a->data_type(input));
    (void)t;
  }
  arrow::FieldRef field;
  if (kind == AggregateKind::Count) {
    if (distinct && args.empty()) return std::unexpected(SqlError::plan("count(DISTINCT) needs an argument"));
    // A count is not nullable: a group without a counted row gives 0.
    field = arrow::field(name, arrow::int64(), false);
  } else {
    if (args.size() != 1) {
      return std::unexpected(SqlError::plan(fmt::format("max takes exactly one argument, got {}", args.size())));
    }
    VIMRA_ASSIGN_OR_RETURN(auto t, args[0]->data_type(input));
    if (t->is_nested()) {
      return std::unexpected(SqlError::plan(fmt::format("max is not defined for values of type {}", t->to_string())));
    }
    // Nullable whatever the argument is, since max has no value for an empty input or for a group
    // that holds nothing but nulls.
    field = arrow::field(name, std::move(t), true);
  }
  return std::make_shared<const AggregateFunctionExpr>(kind, std::move(args), distinct, std::move(name),
                                                       std::move(field));
}

// Turns the logical call into a physical one: the arguments are bound to the input schema first,
// then try_new() checks them against the kind. An expression that is not an aggregate call is a
// plan error.
Result<AggregateFunctionExprRef> create_aggregate_expr(const Expr& e, const arrow::Schema& input, std::string name,
                                                       const ExecutionProps& props) {
  const auto* f = e.as<AggregateFunction>();
  if (f == nullptr) return std::unexpected(SqlError::plan("not an aggregate function call"));
  std::vector<PhysicalExprRef> args;
  for (const auto& a : f->args) {
    VIMRA_ASSIGN_OR_RETURN(auto p, create_physical_expr(*a, input, props));
    args.push_back(std::move(p));
  }
  return AggregateFunctionExpr::try_new(f->kind, std::move(args), f->distinct, std::move(name), input);
}

namespace {

// Per-group state of one aggregate over the batches seen so far.
class Accumulator {
 public:
  virtual ~Accumulator() = default;
  // `groups[i]` is the group of row i; `num_groups` the groups known after this batch.
  virtual Result<void> update(const std::vector<arrow::ArrayRef>& args, const std::vector<uint32_t>& groups,
                              size_t num_groups, int64_t rows) = 0;
  virtual Result<arrow::ArrayRef> finish(size_t num_groups) = 0;
  // Bytes of state held.
  virtual size_t memory_size() const = 0;
};

// Counts the rows in which no argument is null; without arguments there is no null to exclude a
// row.
class CountAccumulator final : public Accumulator {
 public:
  Result<void> update(const std::vector<arrow::ArrayRef>& args, const std::vector<uint32_t>& groups, size_t num_groups,
                      int64_t rows) override {
    // Groups first seen in this batch get a zero before any row adds to them, so every id in
    // groups is a valid index.
    counts_.resize(num_groups, 0);
    std::vector<bool> skip = ops::rows_with_null(args, rows);
    for (int64_t i = 0; i < rows; ++i)
      if (!skip[static_cast<size_t>(i)]) ++counts_[groups[static_cast<size_t>(i)]];
    return {};
  }
  Result<arrow::ArrayRef> finish(size_t num_groups) override {
    // Still needed here: if no batch arrived, update() never ran, and an ungrouped count must
    // yield one row holding 0.
    counts_.resize(num_groups, 0);
    return arrow::ArrayRef(arrow::Int64Array::from_vector(counts_));
  }
  // Uses the capacity, as that is what the vector has allocated.
  size_t memory_size() const override { return counts_.capacity() * sizeof(int64_t); }

 private:
  std::vector<int64_t> counts_;
};

// Counts distinct argument rows per group by interning the group id together with the arguments:
// the same value in two groups is two entries, and a repeat within one group is none. The interned
// rows are kept until the end, so memory grows with the number of distinct pairs.
class CountDistinctAccumulator final : public Accumulator {
 public:
  Result<void> update(const std::vector<arrow::ArrayRef>& args, const std::vector<uint32_t>& groups, size_t num_groups,
                      int64_t rows) override {
    counts_.resize(num_groups, 0);
    std::vector<bool> skip = ops::rows_with_null(args, rows);
    // Rows with a null argument are dropped before interning, so a null is not a value to count.
    // From here on positions refer to keep, not to the batch.
    std::vector<uint32_t> keep;
    keep.reserve(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i)
      if (!skip[static_cast<size_t>(i)]) keep.push_back(static_cast<uint32_t>(i));
    if (keep.empty()) return {};
    std::vector<uint32_t> g;
    g.reserve(keep.size());
    for (uint32_t i : keep) g.push_back(groups[i]);
    // (group, value...) pairs are interned; each new pair is one more distinct value of its group.
    std::vector<arrow::ArrayRef> cols{arrow::UInt32Array::from_vector(std::move(g))};
    // When no row was dropped the argument arrays are used as they are, without a copy through
    // take.
    if (keep.size() == static_cast<size_t>(rows)) {
      cols.insert(cols.end(), args.begin(), args.end());
    } else {
      auto idx = arrow::UInt32Array::from_vector(keep);
      for (const auto& a : args) {
        VIMRA_ASSIGN_OR_RETURN(auto t, arrow::compute::take(*a, *idx));
        cols.push_back(std::move(t));
      }
    }
    size_t before = seen_.size();
    std::vector<uint32_t> ids;
    VIMRA_TRY(seen_.intern(cols, static_cast<int64_t>(keep.size()), ids));
    const auto& gcol = arrow::as<arrow::UInt32Array>(*cols[0]);
    for (size_t i = 0; i < ids.size(); ++i) {
      // Ids at or above the old size are new, and they are expected to ascend in row order.
      // Raising before past each new id stops a repeat in the same batch from counting again: with
      // before = 5, ids 2, 5, 5, 6 count the first 5 and the 6.
      if (ids[i] >= before) {
        ++counts_[gcol.value(static_cast<int64_t>(i))];
        before = std::max<size_t>(before, ids[i] + 1);
      }
    }
    return {};
  }
  Result<arrow::ArrayRef> finish(size_t num_groups) override {
    counts_.resize(num_groups, 0);
    return arrow::ArrayRef(arrow::Int64Array::from_vector(counts_));
  }
  size_t memory_size() const override { return seen_.memory_size() + counts_.capacity() * sizeof(int64_t); }

 private:
  ops::RowInterner seen_;
  std::vector<int64_t> counts_;
};

// Remembers where each group's maximum lies instead of copying its value: best_ holds a position
// per group, and slots_ holds the argument arrays those positions point into. Comparison and
// copying go through the arrow kernels, so no code here depends on the value type.
class MaxAccumulator final : public Accumulator {
 public:
  explicit MaxAccumulator(arrow::DataTypeRef type) : type_(std::move(type)) {}

  Result<void> update(const std::vector<arrow::ArrayRef>& args, const std::vector<uint32_t>& groups, size_t num_groups,
                      int64_t rows) override {
    best_.resize(num_groups, kNone);
    const arrow::ArrayRef& arr = args[0];
    auto nulls = arr->logical_nulls();
    // The index this batch's array will have if it is added to slots_.
    const auto cur = static_cast<uint32_t>(slots_.size());
    bool added = false;
    // Comparators are tied to this batch's array, so they are cached for one call. At most one is
    // built per slot instead of one per row.
    std::map<uint32_t, arrow::compute::RowComparator> cmps;
    for (int64_t i = 0; i < rows; ++i) {
      if (nulls && nulls->is_null(i)) continue;
      // The array is kept only once a non-null value turns up; a batch of nulls adds nothing to
      // slots_.
      if (!added) {
        slots_.push_back(arr);
        added = true;
      }
      Loc& b = best_[groups[static_cast<size_t>(i)]];
      // The first value of a group is taken without a comparison, as there is nothing to compare
      // it with.
      if (b.slot == kNone.slot) {
        b = Loc{cur, static_cast<uint32_t>(i)};
        continue;
      }
      auto it = cmps.find(b.slot);
      if (it == cmps.end()) {
        VIMRA_ASSIGN_OR_RETURN(auto c, arrow::compute::make_comparator(*slots_[b.slot], *arr));
        it = cmps.emplace(b.slot, std::move(c)).first;
      }
      // Strictly greater only: the first of equal maxima stays.
      if (it->second(b.row, i) < 0) b = Loc{cur, static_cast<uint32_t>(i)};
    }
    // Each batch adds at most one array, so the 33rd triggers the merge into a single one, and 32
    // more can follow before the next.
    if (slots_.size() > 32) return compact();
    return {};
  }

  Result<arrow::ArrayRef> finish(size_t num_groups) override {
    best_.resize(num_groups, kNone);
    std::vector<arrow::ArrayRef> parts = slots_;
    // A one-row null array goes after the real slots, as the source for groups without a value.
    // With two slots, a group at slot 1, row 4 picks (1, 4) and a group without a value picks (2,
    // 0).
    parts.push_back(arrow::new_null_array(type_, 1));
    std::vector<std::pair<size_t, size_t>> picks;
    picks.reserve(best_.size());
    for (const Loc& b : best_) picks.emplace_back(b.slot == kNone.slot ? slots_.size() : b.slot, b.slot == kNone.slot ? 0 : b.row);
    VIMRA_ASSIGN_OR_RETURN(auto out, arrow::compute::interleave(parts, picks));
    return out;
  }
  size_t memory_size() const override {
    size_t n = best_.capacity() * sizeof(Loc);
    for (const auto& s : slots_) n += static_cast<size_t>(s->memory_size());
    return n;
  }

 private:
  struct Loc {
    uint32_t slot;
    uint32_t row;
  };
  // Marks a group without a value. Tests look at the slot alone; the limit on slots_ keeps real
  // indexes far below it.
  static constexpr Loc kNone{UINT32_MAX, 0};

  // Keeps only the current maxima, so memory follows the group count, not the input.
  Result<void> compact() {
    // Picks follow group order and skip unset groups.
    std::vector<std::pair<size_t, size_t>> picks;
    for (const Loc& b : best_)
      if (b.slot != kNone.slot) picks.emplace_back(b.slot, b.row);
    VIMRA_ASSIGN_OR_RETURN(auto merged, arrow::compute::interleave(slots_, picks));
    slots_ = {merged};
    // Walks best_ in the same order as the picks, so r is the row each maximum got in the merged
    // array. If groups 0 and 2 have values and group 1 has none, they move to rows 0 and 1, and
    // group 1 stays unset.
    uint32_t r = 0;
    for (Loc& b : best_)
      if (b.slot != kNone.slot) b = Loc{0, r++};
    return {};
  }

  arrow::DataTypeRef type_;
  std::vector<arrow::ArrayRef> slots_;
  std::vector<Loc> best_;
};

// Distinct is ignored for max, because repeated values do not change a maximum.
std::unique_ptr<Accumulator> make_accumulator(const AggregateFunctionExpr& a) {
  if (a.kind() == AggregateKind::Max) return std::make_unique<MaxAccumulator>(a.field()->data_type());
  if (a.distinct()) return std::make_unique<CountDistinctAccumulator>();
  return std::make_unique<CountAccumulator>();
}

}  // namespace

// props_ reads the input_ member, since the parameter has been moved from by then; input_ must
// therefore be declared before props_. The node announces one partition and output only at the end
// of the input.
AggregateExec::AggregateExec(AggregateMode mode, std::vector<GroupByExpr> group_by,
                             std::vector<AggregateFunctionExprRef> aggr_expr, ExecutionPlanRef input,
                             arrow::SchemaRef out)
    : mode_(mode),
      group_by_(std::move(group_by)),
      aggr_expr_(std::move(aggr_expr)),
      input_(std::move(input)),
      props_(EquivalenceProperties(std::move(out)), Partitioning::unknown(1), EmissionType::Final,
             input_->properties().boundedness) {}

Result<std::shared_ptr<const AggregateExec>> AggregateExec::try_new(AggregateMode mode, std::vector<GroupByExpr> group_by,
                                                                    std::vector<AggregateFunctionExprRef> aggr_expr,
                                                                    ExecutionPlanRef input) {
  if (!input) return std::unexpected(SqlError::internal("AggregateExec needs an input"));
  const arrow::Schema& in = *input->schema();
  // Group columns come first and aggregates after them. execute() collects its arrays in the same
  // order, so the two must change together.
  arrow::Fields fields;
  for (const auto& g : group_by) {
    if (!g.expr) return std::unexpected(SqlError::internal("AggregateExec: a null group-by expression"));
    VIMRA_ASSIGN_OR_RETURN(auto t, g.expr->data_type(in));
    VIMRA_ASSIGN_OR_RETURN(bool nullable, g.expr->nullable(in));
    fields.push_back(arrow::field(g.name, std::move(t), nullable));
  }
  for (const auto& a : aggr_expr) {
    if (!a) return std::unexpected(SqlError::internal("AggregateExec: a null aggregate"));
    fields.push_back(a->field());
  }
  // Names have to be unique across both parts: a group column called "n" beside an aggregate
  // called "n" is refused.
  for (size_t i = 0; i < fields.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (fields[i]->name() == fields[j]->name()) {
        return std::unexpected(SqlError::plan(fmt::format("AggregateExec: duplicate output name {}", fields[i]->name())));
      }
    }
  }
  auto out = arrow::schema(std::move(fields));
  return std::make_shared<const AggregateExec>(mode, std::move(group_by), std::move(aggr_expr), std::move(input),
                                               std::move(out));
}

Result<ExecutionPlanRef> AggregateExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(SqlError::internal("AggregateExec wants exactly one child"));
  // Group-by types are resolved again against the new child, while the aggregates keep the fields
  // they were made with, so the child must give their arguments the same types.
  VIMRA_ASSIGN_OR_RETURN(auto node, try_new(mode_, group_by_, aggr_expr_, std::move(children[0])));
  return ExecutionPlanRef(std::move(node));
}

Result<SendableRecordBatchStream> AggregateExec::execute(size_t partition, const TaskContextRef& ctx) const {
  if (partition != 0) return std::unexpected(SqlError::internal(fmt::format("AggregateExec: partition {} of 1", partition)));
  // Made here rather than in the stream, so the start time is that of the execute() call and not
  // of the first pull.
  auto baseline = std::make_shared<BaselineMetrics>(metrics_, partition);
  struct State {
    bool done_input = false;
    std::vector<arrow::RecordBatch> out;
    size_t pos = 0;
  };
  auto st = std::make_shared<State>();
  // The closure holds the node itself, so the stream can outlive the caller's reference to the
  // plan.
  auto self = std::static_pointer_cast<const AggregateExec>(shared_from_this());

  auto run = [self, ctx, baseline, partition]() -> Result<std::vector<arrow::RecordBatch>> {
    // The groups and the aggregates' state grow with the input: they are held against the
    // session's memory pool, so a limit ends the run with ResourcesExhausted.
    MemoryReservation reservation =
        MemoryConsumer(fmt::format("AggregateExec[{}]", partition)).register_with(ctx->memory_pool());
    ops::RowInterner groups;
    std::vector<std::unique_ptr<Accumulator>> accs;
    for (const auto& a : self->aggr_expr_) accs.push_back(make_accumulator(*a));
    std::vector<PhysicalExprRef> gexprs;
    for (const auto& g : self->group_by_) gexprs.push_back(g.expr);
    const bool grouped = !gexprs.empty();
    // Without group-by there is one group from the start, so an empty input still gives a row: 0
    // for count, null for max. With group-by the number starts at 0 and follows the keys found.
    size_t num_groups = grouped ? 0 : 1;
    std::vector<uint32_t> ids;

    // Input partitions are read one after another into the same groups, which is why a single
    // output partition is enough.
    size_t parts = self->input_->properties().partitioning.partition_count();
    for (size_t p = 0; p < parts; ++p) {
      VIMRA_ASSIGN_OR_RETURN(auto stream, self->input_->execute(p, ctx));
      for (;;) {
        auto item = VIMRA_TRY(stream->next());
        if (!item.has_value()) break;
        // Started after next() returned, so the time the input takes is not charged to this node.
        // The timer also stops on the early exits below.
        ScopedTimer timer(baseline->elapsed_compute());
        const arrow::RecordBatch& b = *item;
        VIMRA_TRY(ops::check_input_batch(*self->input_->schema(), b, "AggregateExec"));
        const int64_t rows = b.num_rows();
        if (rows == 0) continue;
        if (grouped) {
          VIMRA_ASSIGN_OR_RETURN(auto keys, ops::evaluate_to_arrays(gexprs, b));
          VIMRA_TRY(groups.intern(keys, rows, ids));
          num_groups = groups.size();
        } else {
          // All rows belong to group 0; the vector is refilled because the row count can differ
          // between batches.
          ids.assign(static_cast<size_t>(rows), 0);
        }
        for (size_t a = 0; a < accs.size(); ++a) {
          VIMRA_ASSIGN_OR_RETURN(auto args, ops::evaluate_to_arrays(self->aggr_expr_[a]->args(), b));
          VIMRA_TRY(accs[a]->update(args, ids, num_groups, rows));
        }
        // The reservation is set to the total now held, not raised by the growth, so it can also
        // fall after max has merged its arrays.
        size_t held = groups.memory_size() + ids.capacity() * sizeof(uint32_t);
        for (const auto& acc : accs) held += acc->memory_size();
        VIMRA_TRY(reservation.try_resize(held));
      }
    }

    ScopedTimer timer(baseline->elapsed_compute());
    std::vector<arrow::ArrayRef> cols;
    if (grouped) {
      // No key was seen, so there is no row to give; an ungrouped run goes on and yields its one
      // row.
      if (num_groups == 0) return std::vector<arrow::RecordBatch>{};
      VIMRA_ASSIGN_OR_RETURN(cols, groups.columns());
    }
    for (auto& acc : accs) {
      VIMRA_ASSIGN_OR_RETURN(auto c, acc->finish(num_groups));
      cols.push_back(std::move(c));
    }
    // The row count is passed explicitly because a node without keys and aggregates has no column
    // to take it from.
    VIMRA_ASSIGN_OR_RETURN(auto batch, arrow::RecordBatch::try_new_with_options(
                                            self->schema(), std::move(cols),
                                            arrow::RecordBatchOptions{true, static_cast<int64_t>(num_groups)}));
    return ops::chunk_batch(batch, ctx->batch_size());
  };

  // The whole input is consumed on the first pull; later pulls hand out the prepared batches one
  // at a time. The shared state lets the closure, which is not mutable, change it.
  return stream_from_fn(schema(), [st, baseline, run]() -> BatchResult {
    if (!st->done_input) {
      // Set before run(), so a failed run is not repeated: the error is returned once, and the
      // next pull finds no batches and ends the stream.
      st->done_input = true;
      auto out = VIMRA_TRY(run());
      st->out = std::move(out);
    }
    if (st->pos == st->out.size()) {
      baseline->done();
      st->out.clear();
      return std::optional<arrow::RecordBatch>();
    }
    arrow::RecordBatch b = std::move(st->out[st->pos++]);
    baseline->record_output(static_cast<size_t>(b.num_rows()));
    return std::optional<arrow::RecordBatch>(std::move(b));
  });
}

Result<Statistics> AggregateExec::partition_statistics(std::optional<size_t> partition) const {
  (void)partition;
  Statistics s = Statistics::new_unknown(*schema());
  if (group_by_.empty()) {
    // Exact even for an empty input, since an ungrouped aggregate returns one row in any case.
    s.num_rows = Precision<size_t>::exact(1);
    return s;
  }
  VIMRA_ASSIGN_OR_RETURN(Statistics in, input_->partition_statistics(std::nullopt));
  // At most one group per input row.
  if (auto n = in.num_rows.get()) s.num_rows = Precision<size_t>::inexact(*n);
  return s;
}

// Shows group keys as "expr as name" and aggregates by output name. The tree form leaves out an
// empty part, the one-line form prints it as [].
std::string AggregateExec::display(DisplayFormatType t) const {
  std::string g, a;
  for (size_t i = 0; i < group_by_.size(); ++i) g += (i ? ", " : "") + group_by_[i].expr->to_string() + " as " + group_by_[i].name;
  for (size_t i = 0; i < aggr_expr_.size(); ++i) a += (i ? ", " : "") + aggr_expr_[i]->name();
  if (t == DisplayFormatType::TreeRender) {
    std::string out = "AggregateExec\nmode=Single";
    if (!group_by_.empty()) out += "\ngroup_by=" + g;
    if (!aggr_expr_.empty()) out += "\naggr=" + a;
    return out;
  }
  return fmt::format("AggregateExec: mode=Single, gby=[{}], aggr=[{}]", g, a);
}

// Adds what display() leaves out: the aggregates as calls with their arguments, and the input's
// own debug text, which nests down the plan.
std::string AggregateExec::debug_string() const {
  std::string a;
  for (size_t i = 0; i < aggr_expr_.size(); ++i) a += (i ? ", " : "") + aggr_expr_[i]->to_string();
  return fmt::format("AggregateExec {{ {}, aggregates: [{}], input: {} }}", display(DisplayFormatType::Default), a,
                     input_->debug_string());
}

}  // namespace sql

/*
 * Joins two inputs on equal keys by loading the whole left side into a hash table and streaming
 * the right side past it. The first pull on any output partition runs build_side; the other
 * partitions wait for it and then share the resulting BuildState. Each partition probes its own
 * right partition with a private cursor, and assemble turns the matched row numbers into output
 * batches. Left and full joins also mark matched left rows in the shared state, and the last
 * partition to finish probing emits the unmarked ones. After the build, the table is read without
 * a lock; just the marks and the countdown change, and both are atomic.
 */
#include "platform/sql/exec/ops_hash_join.h"

#include <fmt/format.h>

#include <atomic>
#include <bit>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/row_equal.h"
#include "platform/sql/exec/ops_common.h"
#include "platform/sql/exec/ops_rows.h"

namespace sql {

std::string join_type_name(JoinType t) {
  switch (t) {
    case JoinType::Inner: return "Inner";
    case JoinType::Left: return "Left";
    case JoinType::Right: return "Right";
    case JoinType::Full: return "Full";
  }
  return "Inner";
}

namespace {

// These two decide which side's rows survive without a partner, and so which columns become
// nullable: rows kept from one side get nulls in the other side's columns.
bool keeps_unmatched_left(JoinType t) { return t == JoinType::Left || t == JoinType::Full; }
bool keeps_unmatched_right(JoinType t) { return t == JoinType::Right || t == JoinType::Full; }

}  // namespace

// One run's build side, shared by the streams of its output partitions. Streams hold it by
// shared_ptr, so an older run keeps its own table after the node has moved on to a new state.
struct HashJoinExec::BuildState {
  // Held for the whole build, so that partitions arriving meanwhile block until the table is
  // complete.
  std::mutex mu;
  bool built = false;
  // Kept so that every partition reports the same build failure, on this pull and on later ones.
  std::optional<SqlError> error;
  // Lives beside the data it accounts for, as the rows and table stay in memory until the state
  // goes.
  std::optional<MemoryReservation> reservation;
  arrow::RecordBatch batch = arrow::RecordBatch::new_empty(arrow::Schema::empty());
  std::vector<arrow::ArrayRef> keys;
  // Full 64-bit hashes per build row; the probe compares them before the costlier comparison of
  // key values.
  std::vector<uint64_t> hashes;
  // Chains of rows per bucket, each entry a row + 1 (0 ends a chain), rows ascending.
  std::vector<uint32_t> heads;
  std::vector<uint32_t> next;
  // Bucket count minus one. The count is a power of two, so `hash & mask` picks a bucket without a
  // division.
  uint64_t mask = 0;
  // One flag per build row, set by whichever partition matches it. Atomic because several
  // partitions may mark the same row at once.
  std::unique_ptr<std::atomic<bool>[]> visited;
  // Per output partition: whether this run has started it.
  std::vector<bool> started;
  // Output partitions whose probe side has not ended yet; the last one emits the left
  // rows nobody matched.
  std::atomic<size_t> probes_left{0};
};

// Partition count and boundedness are read through the members, since the parameters have already
// been moved from. The output is bounded only when both inputs are.
HashJoinExec::HashJoinExec(ExecutionPlanRef left, ExecutionPlanRef right, JoinOn on, JoinType join_type,
                           PartitionMode mode, bool null_equals_null, arrow::SchemaRef out)
    : left_(std::move(left)),
      right_(std::move(right)),
      on_(std::move(on)),
      join_type_(join_type),
      mode_(mode),
      null_equals_null_(null_equals_null),
      // At least one output partition even over a right side without any: a left or full join
      // still owes the left rows.
      props_(EquivalenceProperties(std::move(out)),
             Partitioning::unknown(std::max<size_t>(right_->properties().partitioning.partition_count(), 1)),
             EmissionType::Incremental,
             right_->properties().boundedness.bounded && left_->properties().boundedness.bounded
                 ? Boundedness::Bounded()
                 : Boundedness::Unbounded(false)) {
  // Matches stream out during probing, but unmatched left rows are known only at the end, so
  // output comes in both phases.
  if (keeps_unmatched_left(join_type_)) props_.emission_type = EmissionType::Both;
}

HashJoinExec::~HashJoinExec() = default;

Result<std::shared_ptr<const HashJoinExec>> HashJoinExec::try_new(ExecutionPlanRef left, ExecutionPlanRef right,
                                                                  JoinOn on, JoinType join_type, PartitionMode mode,
                                                                  bool null_equals_null) {
  if (!left || !right) return std::unexpected(SqlError::internal("HashJoinExec needs two inputs"));
  if (on.empty()) return std::unexpected(SqlError::plan("The 'on' clause of a join cannot be empty"));
  const arrow::Schema& ls = *left->schema();
  const arrow::Schema& rs = *right->schema();
  for (const auto& [l, r] : on) {
    if (!l || !r) return std::unexpected(SqlError::internal("HashJoinExec: a null join key"));
    VIMRA_ASSIGN_OR_RETURN(auto lt, l->data_type(ls));
    VIMRA_ASSIGN_OR_RETURN(auto rt, r->data_type(rs));
    // Keys are hashed and compared without conversion, so Int32 against Int64 is an error here
    // rather than an implicit cast.
    if (!lt->equals(*rt)) {
      return std::unexpected(SqlError::plan(fmt::format("Join keys {} and {} have different types: {} and {}",
                                                        l->to_string(), r->to_string(), lt->to_string(),
                                                        rt->to_string())));
    }
  }
  // Output columns are the left fields followed by the right ones, an order assemble relies on. A
  // right join makes the left fields nullable, a left join the right fields, and a full join both.
  arrow::Fields fields;
  for (const auto& f : ls.fields())
    fields.push_back(keeps_unmatched_right(join_type) && !f->is_nullable() ? f->with_nullable(true) : f);
  for (const auto& f : rs.fields())
    fields.push_back(keeps_unmatched_left(join_type) && !f->is_nullable() ? f->with_nullable(true) : f);
  auto out = arrow::schema(std::move(fields));
  return std::make_shared<const HashJoinExec>(std::move(left), std::move(right), std::move(on), join_type, mode,
                                              null_equals_null, std::move(out));
}

Result<ExecutionPlanRef> HashJoinExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 2) return std::unexpected(SqlError::internal("HashJoinExec wants exactly two children"));
  // Builds a new node through try_new, so the key types are checked against the new children and
  // no build state is carried over.
  VIMRA_ASSIGN_OR_RETURN(auto node, try_new(std::move(children[0]), std::move(children[1]), on_, join_type_, mode_,
                                             null_equals_null_));
  return ExecutionPlanRef(std::move(node));
}

// The left side is asked for as a single partition, although build_side reads however many it has.
std::vector<Distribution> HashJoinExec::required_input_distribution() const {
  return {Distribution{Distribution::Kind::SinglePartition, {}}, Distribution{}};
}

// Hands out the state of the current run. With two partitions, calls for 0 and 1 share one state,
// and a second call for 0 starts another with cleared flags and a fresh countdown. The caller must
// have checked that `partition` is in range, as it indexes `started` directly.
std::shared_ptr<HashJoinExec::BuildState> HashJoinExec::build_state_for(size_t partition) const {
  std::lock_guard lock(mu_);
  // A partition run twice belongs to a new run of the plan, which builds afresh.
  if (!state_ || state_->started[partition]) {
    size_t n = props_.partitioning.partition_count();
    state_ = std::make_shared<BuildState>();
    state_->started.assign(n, false);
    state_->probes_left.store(n);
  }
  state_->started[partition] = true;
  return state_;
}

namespace {

struct JoinSetup {
  ExecutionPlanRef left;
  std::vector<PhysicalExprRef> left_keys;
  std::vector<PhysicalExprRef> right_keys;
  JoinType type;
  bool null_equals_null;
  arrow::SchemaRef out;
  size_t batch_size;
};

// Drains the left input and fills the state. The caller holds st.mu, so plain writes are enough
// here. On an error the state stays half filled, and the caller records the error so that nobody
// probes it.
Result<void> build_side(HashJoinExec::BuildState& st, const JoinSetup& js, const TaskContextRef& ctx,
                        const std::shared_ptr<Time>& build_time, const std::shared_ptr<Count>& build_rows) {
  std::vector<arrow::RecordBatch> batches;
  size_t parts = js.left->properties().partitioning.partition_count();
  st.reservation.emplace(MemoryConsumer("HashJoinInput").register_with(ctx->memory_pool()));
  for (size_t p = 0; p < parts; ++p) {
    VIMRA_ASSIGN_OR_RETURN(auto s, js.left->execute(p, ctx));
    for (;;) {
      auto item = VIMRA_TRY(s->next());
      if (!item.has_value()) break;
      if (item->num_rows() == 0) continue;
      VIMRA_TRY(ops::check_input_batch(*js.left->schema(), *item, "HashJoinExec"));
      // Reserved before the batch is kept, so an input too big for the pool fails here instead of
      // growing further.
      VIMRA_TRY(st.reservation->try_grow(static_cast<size_t>(item->memory_size())));
      batches.push_back(std::move(*item));
    }
  }
  // Started after the input is drained, so build_time covers concatenation and table building but
  // not the left plan's own work.
  ScopedTimer timer(build_time);
  VIMRA_ASSIGN_OR_RETURN(st.batch, arrow::compute::concat_batches(js.left->schema(), batches));
  batches.clear();
  const int64_t rows = st.batch.num_rows();
  // Chain entries are 32-bit and store row + 1, with 0 meaning the end, so every row number plus
  // one must fit in a uint32_t.
  if (rows >= static_cast<int64_t>(UINT32_MAX)) {
    return std::unexpected(SqlError::resources_exhausted("HashJoinExec: the build side has too many rows"));
  }
  build_rows->add(static_cast<uint64_t>(rows));
  VIMRA_ASSIGN_OR_RETURN(st.keys, ops::evaluate_to_arrays(js.left_keys, st.batch));
  st.hashes = ops::hash_rows(st.keys, rows);
  // Rows with a null key are left out of the chains unless nulls are to match. They stay in the
  // batch, so a left or full join still emits them as unmatched.
  std::vector<bool> skip = js.null_equals_null ? std::vector<bool>(static_cast<size_t>(rows), false)
                                               : ops::rows_with_null(st.keys, rows);
  // At least two buckets per row, rounded up to a power of two, and never under 16: 20 rows ask
  // for 40 and get 64, while 5 rows get 16. An empty build side thus still has valid buckets to
  // probe.
  size_t buckets = std::bit_ceil(std::max<size_t>(16, static_cast<size_t>(rows) * 2));
  // The table beside the rows: hashes, bucket heads, chains and the matched flags.
  VIMRA_TRY(st.reservation->try_grow(static_cast<size_t>(rows) * (sizeof(uint64_t) + sizeof(uint32_t) + 1) +
                                      buckets * sizeof(uint32_t)));
  st.mask = buckets - 1;
  st.heads.assign(buckets, 0);
  st.next.assign(static_cast<size_t>(rows), 0);
  // Inserted back to front so that each chain lists its rows in input order.
  for (int64_t i = rows - 1; i >= 0; --i) {
    if (skip[static_cast<size_t>(i)]) continue;
    // If rows 2 and 7 share a bucket, row 7 goes in first (head 8, next[7] = 0), then row 2
    // (next[2] = 8, head 3). A walk reads 3, 8, 0, which is rows 2 and 7.
    uint32_t& head = st.heads[st.hashes[static_cast<size_t>(i)] & st.mask];
    st.next[static_cast<size_t>(i)] = head;
    head = static_cast<uint32_t>(i + 1);
  }
  // make_unique value-initializes the array, so every flag starts out false.
  st.visited = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(rows));
  return {};
}

// Output row n pairs build row lidx[n] with probe row ridx[n], and a null index gives nulls. With
// lidx [0, null] and ridx [3, 4], the second row is probe row 4 with null left columns. A null
// `probe` fills all the right columns with nulls; `ridx` is then unused.
Result<arrow::RecordBatch> assemble(const JoinSetup& js, const arrow::RecordBatch& build, const arrow::Array& lidx,
                                    const arrow::RecordBatch* probe, const arrow::Array* ridx) {
  std::vector<arrow::ArrayRef> cols;
  cols.reserve(js.out->num_fields());
  for (const auto& c : build.columns()) {
    VIMRA_ASSIGN_OR_RETURN(auto t, arrow::compute::take(*c, lidx));
    cols.push_back(std::move(t));
  }
  size_t left_n = build.num_columns();
  for (size_t i = left_n; i < js.out->num_fields(); ++i) {
    if (probe == nullptr) {
      cols.push_back(arrow::new_null_array(js.out->field(i)->data_type(), lidx.length()));
    } else {
      VIMRA_ASSIGN_OR_RETURN(auto t, arrow::compute::take(*probe->column(i - left_n), *ridx));
      cols.push_back(std::move(t));
    }
  }
  return VIMRA_TRY(arrow::RecordBatch::try_new_with_options(js.out, std::move(cols),
                                                            arrow::RecordBatchOptions{true, lidx.length()}));
}

}  // namespace

Result<SendableRecordBatchStream> HashJoinExec::execute(size_t partition, const TaskContextRef& ctx) const {
  size_t parts = props_.partitioning.partition_count();
  if (partition >= parts) {
    return std::unexpected(SqlError::internal(fmt::format("HashJoinExec: partition {} of {}", partition, parts)));
  }
  // Claimed when execute is called, although the build itself waits for the first pull.
  auto build = build_state_for(partition);
  auto js = std::make_shared<JoinSetup>();
  js->left = left_;
  for (const auto& [l, r] : on_) {
    js->left_keys.push_back(l);
    js->right_keys.push_back(r);
  }
  js->type = join_type_;
  js->null_equals_null = null_equals_null_;
  js->out = schema();
  // At least 1, because with 0 the probe loop would never advance and the loop that cuts the
  // unmatched rows would never end.
  js->batch_size = std::max<size_t>(1, ctx->batch_size());

  auto baseline = std::make_shared<BaselineMetrics>(metrics_, partition);
  MetricBuilder mb(metrics_, partition);
  auto build_time = mb.subset_time("build_time");
  auto build_rows = mb.counter("build_input_rows");
  auto input_rows = mb.counter("input_rows");

  // This partition's position between pulls. No other partition touches it, so it needs no lock.
  struct Probe {
    ExecutionPlanRef right;
    size_t partition;
    std::unique_ptr<RecordBatchStream> stream;
    std::optional<arrow::RecordBatch> batch;
    std::vector<arrow::ArrayRef> keys;
    std::vector<uint64_t> hashes;
    std::vector<bool> skip;
    int64_t pos = 0;
    bool right_done = false;
    bool finished = false;
    std::vector<arrow::RecordBatch> tail;  // unmatched left rows, when this partition emits them
    size_t tail_pos = 0;
  };
  auto pr = std::make_shared<Probe>();
  pr->right = right_;
  pr->partition = partition;

  return stream_from_fn(schema(), [pr, build, js, ctx, baseline, build_time, build_rows, input_rows]() -> BatchResult {
    {
      std::lock_guard lock(build->mu);
      if (!build->built) {
        // Set before building, so a failed build is not tried again; later pulls find the stored
        // error instead.
        build->built = true;
        if (auto r = build_side(*build, *js, ctx, build_time, build_rows); !r) build->error = r.error();
      }
      if (build->error) return std::unexpected(*build->error);
    }
    const bool emit_right_unmatched = keeps_unmatched_right(js->type);
    for (;;) {
      // The current batch is used up before another is fetched, so one probe batch may yield
      // several output batches.
      if (pr->batch && pr->pos < pr->batch->num_rows()) {
        ScopedTimer timer(baseline->elapsed_compute());
        const arrow::RecordBatch& b = *pr->batch;
        std::vector<std::optional<uint64_t>> li;
        std::vector<std::optional<uint32_t>> ri;
        // The size is tested between probe rows, and one row's matches stay together. With a batch
        // size of 4 and three matches per row, two rows are taken and the output has 6 rows.
        while (pr->pos < b.num_rows() && li.size() < js->batch_size) {
          const int64_t i = pr->pos++;
          bool matched = false;
          if (!pr->skip[static_cast<size_t>(i)]) {
            const uint64_t h = pr->hashes[static_cast<size_t>(i)];
            for (uint32_t e = build->heads[h & build->mask]; e != 0; e = build->next[e - 1]) {
              const uint32_t row = e - 1;
              // A bucket mixes different hashes, and equal hashes do not prove equal keys, so the
              // hash is a quick filter and rows_equal decides.
              if (build->hashes[row] != h) continue;
              bool eq = true;
              for (size_t k = 0; k < pr->keys.size() && eq; ++k) eq = arrow::rows_equal(*build->keys[k], row, *pr->keys[k], i);
              if (!eq) continue;
              matched = true;
              li.emplace_back(row);
              ri.emplace_back(static_cast<uint32_t>(i));
              // Relaxed is enough for the mark itself; the countdown at the end of probing makes
              // it visible to the partition that reads it.
              build->visited[row].store(true, std::memory_order_relaxed);
            }
          }
          if (!matched && emit_right_unmatched) {
            li.emplace_back(std::nullopt);
            ri.emplace_back(static_cast<uint32_t>(i));
          }
        }
        // Nothing was kept from the rest of this batch, so the loop goes on to fetch the next one;
        // an empty batch here would serve no one.
        if (li.empty()) continue;
        auto lidx = arrow::UInt64Array::from_optional(li);
        auto ridx = arrow::UInt32Array::from_optional(ri);
        auto out = VIMRA_TRY(assemble(*js, build->batch, *lidx, &b, ridx.get()));
        baseline->record_output(static_cast<size_t>(out.num_rows()));
        return std::optional<arrow::RecordBatch>(std::move(out));
      }
      if (!pr->right_done && pr->partition >= pr->right->properties().partitioning.partition_count()) {
        pr->right_done = true;  // a right side with no partitions at all
      }
      if (!pr->right_done) {
        if (!pr->stream) {
          pr->stream = VIMRA_TRY(pr->right->execute(pr->partition, ctx));
        }
        auto item = VIMRA_TRY(pr->stream->next());
        if (!item.has_value()) {
          pr->right_done = true;
          pr->stream.reset();
          pr->batch.reset();
          continue;
        }
        ScopedTimer timer(baseline->elapsed_compute());
        VIMRA_TRY(ops::check_input_batch(*pr->right->schema(), *item, "HashJoinExec"));
        input_rows->add(static_cast<uint64_t>(item->num_rows()));
        pr->batch = std::move(*item);
        pr->pos = 0;
        auto keys = VIMRA_TRY(ops::evaluate_to_arrays(js->right_keys, *pr->batch));
        pr->keys = std::move(keys);
        // Probe keys are compared with the build side's as values of one type.
        for (size_t k = 0; k < pr->keys.size(); ++k) {
          // try_new compared the declared types, but these arrays come from evaluating the
          // expressions, and rows_equal is about to read both as one layout.
          if (!ops::same_layout(*build->keys[k]->data_type(), *pr->keys[k]->data_type())) {
            return std::unexpected(SqlError::internal(fmt::format(
                "HashJoinExec: join key {} is {} on the build side and {} on the probe side", k,
                build->keys[k]->data_type()->to_string(), pr->keys[k]->data_type()->to_string())));
          }
        }
        pr->hashes = ops::hash_rows(pr->keys, pr->batch->num_rows());
        pr->skip = js->null_equals_null ? std::vector<bool>(static_cast<size_t>(pr->batch->num_rows()), false)
                                        : ops::rows_with_null(pr->keys, pr->batch->num_rows());
        continue;
      }
      // The stream is pulled again for each tail batch, so this guard makes the partition count
      // itself down once.
      if (!pr->finished) {
        pr->finished = true;
        // fetch_sub returns the old value: three partitions see 3, 2 and 1, and the one that sees
        // 1 is last. acq_rel makes the marks set by the others visible to it before it scans them.
        if (keeps_unmatched_left(js->type) && build->probes_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
          ScopedTimer timer(baseline->elapsed_compute());
          std::vector<uint64_t> rows;
          for (int64_t r = 0; r < build->batch.num_rows(); ++r)
            if (!build->visited[r].load(std::memory_order_relaxed)) rows.push_back(static_cast<uint64_t>(r));
          for (size_t off = 0; off < rows.size(); off += js->batch_size) {
            size_t n = std::min(js->batch_size, rows.size() - off);
            auto lidx = arrow::UInt64Array::from_vector(
                std::vector<uint64_t>(rows.begin() + static_cast<std::ptrdiff_t>(off),
                                      rows.begin() + static_cast<std::ptrdiff_t>(off + n)));
            auto out = VIMRA_TRY(assemble(*js, build->batch, *lidx, nullptr, nullptr));
            pr->tail.push_back(std::move(out));
          }
        }
      }
      if (pr->tail_pos < pr->tail.size()) {
        // Moved out of the tail, so the stream does not hold on to batches it has already passed
        // on.
        arrow::RecordBatch b = std::move(pr->tail[pr->tail_pos++]);
        baseline->record_output(static_cast<size_t>(b.num_rows()));
        return std::optional<arrow::RecordBatch>(std::move(b));
      }
      baseline->done();
      return std::optional<arrow::RecordBatch>();
    }
  });
}

// Key pairs are joined with commas, as in "(a@0, b@1), (c@2, d@0)", left expression first.
std::string HashJoinExec::display(DisplayFormatType t) const {
  std::string on;
  for (size_t i = 0; i < on_.size(); ++i)
    on += fmt::format("{}({}, {})", i ? ", " : "", on_[i].first->to_string(), on_[i].second->to_string());
  if (t == DisplayFormatType::TreeRender) {
    return fmt::format("HashJoinExec\nmode=CollectLeft\njoin_type={}\non={}", join_type_name(join_type_), on);
  }
  return fmt::format("HashJoinExec: mode=CollectLeft, join_type={}, on=[{}]", join_type_name(join_type_), on);
}

std::string HashJoinExec::debug_string() const {
  return fmt::format("HashJoinExec {{ {}, null_equals_null: {}, left: {}, right: {} }}",
                     display(DisplayFormatType::Default), null_equals_null_, left_->debug_string(),
                     right_->debug_string());
}

}  // namespace sql

/*
 * Implements basic plan nodes: empty and stored sources, batch merging, union, gathering
 * partitions into one, skip and fetch, and a metrics report. A node keeps the fixed description,
 * while its execute checks the partition index, opens the input and wraps it in a stream that
 * holds the state of that run. Batches are pulled from the outermost stream down to the sources;
 * gathering may instead read its partitions through producer tasks and a channel. Streams with a
 * limit release their input once it is met, so work below can stop early.
 */
#include "platform/sql/exec/basic_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/arrow/builder.h"
#include "platform/arrow/compute/concat.h"
#include "platform/rt/channel.h"
#include "platform/rt/pool.h"
#include "platform/rt/producer.h"
#include "platform/sql/exec/ops_common.h"

namespace sql {

namespace {

SqlError bad_partition(const std::string& node, size_t partition, size_t count) {
  return SqlError::internal(fmt::format("{} has {} partitions; partition {} does not exist", node, count, partition));
}

// The one-input nodes call this before they touch children[0], so a wrong count becomes an error
// and not an access past the end.
Result<void> check_one_child(const std::string& node, const std::vector<ExecutionPlanRef>& children) {
  if (children.size() != 1) {
    return std::unexpected(SqlError::internal(fmt::format("{} takes one child, got {}", node, children.size())));
  }
  return {};
}

PlanProperties leaf_properties(arrow::SchemaRef schema, size_t partitions) {
  // A source promises nothing about how its rows are spread or ordered; it states just a partition
  // count, and that its input is finite.
  return PlanProperties(EquivalenceProperties(std::move(schema)), Partitioning::unknown(partitions),
                        EmissionType::Incremental, Boundedness::Bounded());
}

// The input's properties with another partitioning (ordering kept only where asked).
PlanProperties derived_properties(const ExecutionPlan& input, Partitioning p, bool keeps_order) {
  const PlanProperties& in = input.properties();
  // Without keeps_order the properties start afresh from the schema, so no ordering of the input
  // is claimed for rows that may be interleaved.
  EquivalenceProperties eq = keeps_order ? in.eq_properties : EquivalenceProperties(in.schema());
  return PlanProperties(std::move(eq), std::move(p), in.emission_type, in.boundedness);
}

Statistics exact_rows(const arrow::Schema& schema, size_t rows) {
  // Everything but the row count stays unknown.
  Statistics s = Statistics::new_unknown(schema);
  s.num_rows = Precision<size_t>::exact(rows);
  return s;
}

// Row-count statistics after skipping `skip` and keeping at most `fetch`.
Statistics limited(Statistics in, size_t skip, std::optional<size_t> fetch) {
  auto rows = in.num_rows.get();
  if (!rows) {
    // With an unknown input count, fetch is still a usable estimate, but inexact because the input
    // may hold fewer rows.
    if (fetch) in.num_rows = Precision<size_t>::inexact(*fetch);
    in.total_byte_size = Precision<size_t>::absent();
    return in;
  }
  // The comparison guards the unsigned subtraction: 5 rows with skip 8 give 0, not a huge number.
  // With 100 rows, skip 10 and fetch 20, n goes from 90 to 20.
  size_t n = *rows > skip ? *rows - skip : 0;
  if (fetch && *fetch < n) n = *fetch;
  bool changed = n != *rows;
  in.num_rows = in.num_rows.is_exact() ? Precision<size_t>::exact(n) : Precision<size_t>::inexact(n);
  // Once rows are cut, the input's byte size no longer applies and its column figures are kept
  // merely as estimates. If no row is cut, they stay as they were.
  if (changed) {
    in.total_byte_size = Precision<size_t>::absent();
    for (auto& c : in.column_statistics) c = ColumnStatistics{c.null_count.to_inexact(), c.max_value.to_inexact(),
                                                              c.min_value.to_inexact(), Precision<ScalarValue>::absent(),
                                                              c.distinct_count.to_inexact()};
  }
  return in;
}

// Sums row counts; unknown if any input is unknown, inexact if any is.
Statistics summed(const arrow::Schema& schema, const std::vector<Statistics>& parts) {
  Statistics out = Statistics::new_unknown(schema);
  size_t rows = 0;
  bool exact = true;
  for (const auto& s : parts) {
    auto r = s.num_rows.get();
    // One unknown input makes the total unknown, so the partial sum is dropped.
    if (!r) return out;
    rows += *r;
    exact = exact && s.num_rows.is_exact();
  }
  // An exact 10 and an inexact 5 give an inexact 15.
  out.num_rows = exact ? Precision<size_t>::exact(rows) : Precision<size_t>::inexact(rows);
  return out;
}

// A stream that keeps the baseline metrics of its partition.
class MeteredStream : public RecordBatchStream {
 public:
  MeteredStream(arrow::SchemaRef schema, ExecutionPlanMetricsSet& set, size_t partition)
      : schema_(std::move(schema)), baseline_(set, partition) {}
  arrow::SchemaRef schema() const override { return schema_; }

 protected:
  // Final, so that derived streams supply poll and cannot bypass the metrics. The time covers the
  // whole poll, including what the input spends when poll calls it on this thread.
  BatchResult pull() final {
    auto start = std::chrono::steady_clock::now();
    BatchResult r = poll();
    baseline_.elapsed_compute()->add_elapsed(start);
    // A result has three forms: an error, a batch, or an empty optional for the end. Rows are
    // counted for a batch and done is marked at the end; an error does neither.
    if (r && *r) {
      baseline_.record_output(static_cast<size_t>((*r)->num_rows()));
    } else if (r) {
      baseline_.done();
    }
    return r;
  }

  virtual BatchResult poll() = 0;
  arrow::SchemaRef schema_;

 private:
  BaselineMetrics baseline_;
};

// An empty optional inside a successful result means the end; it must not be confused with the
// error side of BatchResult.
BatchResult end_of_stream() { return std::optional<arrow::RecordBatch>(); }
BatchResult item(arrow::RecordBatch b) { return std::optional<arrow::RecordBatch>(std::move(b)); }

}  // namespace

// ---- EmptyExec

EmptyExec::EmptyExec(arrow::SchemaRef schema, size_t partitions) : props_(leaf_properties(std::move(schema), partitions)) {}

Result<ExecutionPlanRef> EmptyExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (!children.empty()) return std::unexpected(SqlError::internal("EmptyExec takes no children"));
  // With no children to replace, the node returns itself.
  return shared_from_this();
}

Result<SendableRecordBatchStream> EmptyExec::execute(size_t partition, const TaskContextRef&) const {
  size_t n = props_.partitioning.partition_count();
  // An index out of range is refused even though the valid partitions are empty too, so a mistake
  // in the caller does not pass as no rows.
  if (partition >= n) return std::unexpected(bad_partition(name(), partition, n));
  return empty_stream(schema());
}

Result<Statistics> EmptyExec::statistics() const { return exact_rows(*schema(), 0); }

Result<Statistics> EmptyExec::partition_statistics(std::optional<size_t>) const { return exact_rows(*schema(), 0); }

std::string EmptyExec::display(DisplayFormatType) const { return "EmptyExec"; }

// ---- MemoryExec

MemoryExec::MemoryExec(arrow::SchemaRef schema, std::vector<std::vector<arrow::RecordBatch>> partitions)
    : props_(leaf_properties(std::move(schema), std::max<size_t>(partitions.size(), 1))), partitions_(std::move(partitions)) {
  // The properties announce at least one partition, so the storage gets one empty partition to
  // match, and execute(0) works.
  if (partitions_.empty()) partitions_.resize(1);
}

Result<std::shared_ptr<MemoryExec>> MemoryExec::try_new(arrow::SchemaRef schema,
                                                        std::vector<std::vector<arrow::RecordBatch>> partitions) {
  for (const auto& part : partitions) {
    for (const auto& b : part) {
      // Batches are compared with the plan's schema here, once. The constructor and execute do not
      // repeat this, so code that builds the node directly must keep the rule itself.
      if (!b.schema()->fields_equal(*schema)) {
        return std::unexpected(SqlError::plan(fmt::format("MemoryExec: a batch's schema {} differs from the plan's {}",
                                                          b.schema()->debug_string(), schema->debug_string())));
      }
    }
  }
  return std::make_shared<MemoryExec>(std::move(schema), std::move(partitions));
}

Result<ExecutionPlanRef> MemoryExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (!children.empty()) return std::unexpected(SqlError::internal("MemoryExec takes no children"));
  return shared_from_this();
}

Result<SendableRecordBatchStream> MemoryExec::execute(size_t partition, const TaskContextRef&) const {
  if (partition >= partitions_.size()) return std::unexpected(bad_partition(name(), partition, partitions_.size()));
  // The stored batches stay with the node, so the same partition can be executed again.
  return memory_stream(schema(), partitions_[partition]);
}

Result<Statistics> MemoryExec::statistics() const { return partition_statistics(std::nullopt); }

Result<Statistics> MemoryExec::partition_statistics(std::optional<size_t> partition) const {
  if (partition && *partition >= partitions_.size()) {
    return std::unexpected(bad_partition(name(), *partition, partitions_.size()));
  }
  size_t rows = 0;
  size_t bytes = 0;
  for (size_t p = 0; p < partitions_.size(); ++p) {
    // Without a partition index the loop adds up all partitions; with one it skips the others.
    if (partition && p != *partition) continue;
    for (const auto& b : partitions_[p]) {
      rows += static_cast<size_t>(b.num_rows());
      bytes += static_cast<size_t>(b.memory_size());
    }
  }
  Statistics s = exact_rows(*schema(), rows);
  // The byte figure is marked as an estimate, although the row count is exact.
  s.total_byte_size = Precision<size_t>::inexact(bytes);
  return s;
}

std::string MemoryExec::display(DisplayFormatType t) const {
  std::string sizes;
  for (size_t i = 0; i < partitions_.size(); ++i) {
    if (i > 0) sizes += ", ";
    // These are counts of batches, not of rows: partitions with 3 and 1 batches print as [3, 1].
    sizes += std::to_string(partitions_[i].size());
  }
  if (t == DisplayFormatType::TreeRender) {
    return fmt::format("MemoryExec\npartitions={}\npartition_sizes=[{}]", partitions_.size(), sizes);
  }
  return fmt::format("MemoryExec: partitions={}, partition_sizes=[{}]", partitions_.size(), sizes);
}

// ---- CoalesceBatchesExec

namespace {

// Collects batches of one partition until they reach the target row count, then emits them as one,
// in the order they came. A batch is not split to fit the target, so the output can be larger than
// it.
class CoalesceStream final : public MeteredStream {
 public:
  CoalesceStream(SendableRecordBatchStream input, size_t target, std::optional<size_t> fetch,
                 ExecutionPlanMetricsSet& set, size_t partition)
      : MeteredStream(input->schema(), set, partition), input_(std::move(input)), target_(std::max<size_t>(target, 1)),
        remaining_(fetch) {
    // Whether reading may go on after an error is decided by the input, so its setting is copied.
    // It is read from input_, because the parameter has been moved from by now.
    set_after_error(input_->after_error());
  }

 private:
  BatchResult poll() override {
    for (;;) {
      if (done_) return end_of_stream();
      // The limit is tested before the input is pulled, so a fetch of 0, or one already met,
      // causes no more reading.
      if (remaining_ && *remaining_ == 0) return finish_with_buffer();
      auto r = input_->next();
      // An input error passes at once. Over an input that reads on, the rows held before it
      // stay and come out later with the batches after it (ending here would drop them);
      // over one that ends, what is buffered is incomplete and goes with the stream.
      if (!r) return r;
      if (!*r) return finish_with_buffer();
      // The check runs before the batch is buffered, because concat_batches later merges the
      // buffer under schema_.
      VIMRA_TRY(ops::check_input_batch(*schema_, **r, "CoalesceBatchesExec"));
      arrow::RecordBatch b = std::move(**r);
      if (remaining_) {
        size_t rows = static_cast<size_t>(b.num_rows());
        // With 3 rows remaining and a batch of 5, the batch is cut to 3 and the count drops to 0.
        // The subtraction uses the cut size, so it cannot go below zero.
        if (rows >= *remaining_) b = b.slice(0, static_cast<int64_t>(*remaining_));
        *remaining_ -= static_cast<size_t>(b.num_rows());
      }
      // Empty batches are dropped, so a non-empty buffer means there are rows to emit.
      if (b.num_rows() == 0) continue;
      buffered_rows_ += static_cast<size_t>(b.num_rows());
      buffer_.push_back(std::move(b));
      // With a target of 8192, batches of 5000 and 4000 rows leave together as one of 9000.
      if (buffered_rows_ >= target_) return take_buffer();
    }
  }

  void on_end() override {
    input_.reset();
    buffer_.clear();
  }

  // At most one batch for what is held, and one for each batch the input may still give: a
  // take above then knows when the batch it has is the last, and takes a lone refine or point
  // lookup batch on the consumer's thread instead of handing it to a waking worker (CPU a
  // query: ann_search_bench IVF_HNSW_SQ nprobe 2 refine 2 191-197 us handing it over, 143-150
  // taking it here; peer_queries_bench's point lookup 43-55 us, 26-27).
  rt::SizeHint remaining() const override {
    const uint64_t held = buffer_.empty() ? 0 : 1;
    // Nothing more will be read in these states, so the bounds are equal: one batch if rows are
    // held, otherwise none.
    if (done_ || !input_ || (remaining_ && *remaining_ == 0)) return {held, held};
    const rt::SizeHint in = input_->size_hint();
    if (!in.upper) return {};
    // An input batch leads to at most one output batch, and held rows may add one: an upper bound
    // of 3 with rows held gives 4.
    return {0, *in.upper + held};
  }

  BatchResult finish_with_buffer() {
    // Set before the buffer is emitted, so the poll after this last batch reports the end and does
    // not touch the released input.
    done_ = true;
    input_.reset();  // nothing more is read: let the input stop its work
    if (buffer_.empty()) return end_of_stream();
    return take_buffer();
  }

  BatchResult take_buffer() {
    std::vector<arrow::RecordBatch> parts = std::move(buffer_);
    // A moved-from vector is valid but its content is unspecified, so it is cleared before reuse.
    // The row count is reset with it, since the two must agree.
    buffer_.clear();
    buffered_rows_ = 0;
    // A lone batch is passed on as it is, without the copy that merging would make.
    if (parts.size() == 1) return item(std::move(parts[0]));
    auto merged = VIMRA_TRY(arrow::compute::concat_batches(schema_, parts));
    return item(std::move(merged));
  }

  SendableRecordBatchStream input_;
  size_t target_;
  // Rows still allowed out; unset means there is no limit.
  std::optional<size_t> remaining_;
  std::vector<arrow::RecordBatch> buffer_;
  // The sum of the rows in buffer_, kept so the target test need not add them up again.
  size_t buffered_rows_ = 0;
  bool done_ = false;
};

}  // namespace

// Output partition p reads input partition p and nothing else, in order, so both the partitioning
// and the ordering of the input are kept.
CoalesceBatchesExec::CoalesceBatchesExec(ExecutionPlanRef input, size_t target_batch_size, std::optional<size_t> fetch)
    : input_(std::move(input)), target_(target_batch_size), fetch_(fetch),
      props_(derived_properties(*input_, input_->properties().partitioning, true)) {}

Result<ExecutionPlanRef> CoalesceBatchesExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  VIMRA_TRY(check_one_child(name(), children));
  return std::make_shared<CoalesceBatchesExec>(std::move(children[0]), target_, fetch_);
}

Result<SendableRecordBatchStream> CoalesceBatchesExec::execute(size_t partition, const TaskContextRef& ctx) const {
  size_t n = props_.partitioning.partition_count();
  if (partition >= n) return std::unexpected(bad_partition(name(), partition, n));
  auto in = VIMRA_TRY(input_->execute(partition, ctx));
  // A new stream starts with the full fetch_, so the limit counts separately for each partition.
  return SendableRecordBatchStream(std::make_unique<CoalesceStream>(std::move(in), target_, fetch_, metrics_, partition));
}

Result<Statistics> CoalesceBatchesExec::statistics() const { return partition_statistics(std::nullopt); }

Result<Statistics> CoalesceBatchesExec::partition_statistics(std::optional<size_t> partition) const {
  auto in = input_->partition_statistics(partition);
  if (!in) return in;
  // Merging batches changes no rows, so without a fetch the input's statistics hold unchanged.
  if (!fetch_) return in;
  return limited(std::move(*in), 0, fetch_);
}

// The new limit replaces the present one and is not combined with it; passing nullopt removes the
// limit.
std::optional<ExecutionPlanRef> CoalesceBatchesExec::with_fetch(std::optional<size_t> limit) const {
  return std::make_shared<CoalesceBatchesExec>(input_, target_, limit);
}

std::string CoalesceBatchesExec::display(DisplayFormatType t) const {
  bool tree = t == DisplayFormatType::TreeRender;
  // The format is chosen at run time, which fmt's compile-time check of literals does not accept
  // without fmt::runtime.
  std::string out = fmt::format(fmt::runtime(tree ? "CoalesceBatchesExec\ntarget_batch_size={}" : "CoalesceBatchesExec: target_batch_size={}"), target_);
  if (fetch_) out += fmt::format(fmt::runtime(tree ? "\nfetch={}" : ", fetch={}"), *fetch_);
  return out;
}

// ---- UnionExec

namespace {

// Gives an input's batches the union's schema. The columns already agree in type, but names,
// nullability or metadata may differ from one input to the next, and consumers expect one schema
// throughout.
class SchemaSwapStream final : public MeteredStream {
 public:
  SchemaSwapStream(arrow::SchemaRef schema, SendableRecordBatchStream input, ExecutionPlanMetricsSet& set, size_t partition)
      : MeteredStream(std::move(schema), set, partition), input_(std::move(input)) {}

 private:
  BatchResult poll() override {
    auto r = input_->next();
    if (!r || !*r) return r;
    // The pointer test is cheap and is tried first; the full comparison runs if the schema objects
    // differ.
    if ((*r)->schema() == schema_ || (*r)->schema()->equals(*schema_)) return r;
    auto swapped = VIMRA_TRY((*r)->with_schema(schema_));
    return item(std::move(swapped));
  }

  SendableRecordBatchStream input_;
};

}  // namespace

UnionExec::UnionExec(std::vector<ExecutionPlanRef> inputs, PlanProperties props)
    : inputs_(std::move(inputs)), props_(std::move(props)) {}

Result<std::shared_ptr<UnionExec>> UnionExec::try_new(std::vector<ExecutionPlanRef> inputs) {
  if (inputs.empty()) return std::unexpected(SqlError::plan("UnionExec needs at least one input"));
  const arrow::Schema& first = *inputs[0]->schema();
  // The first input supplies the column names; later inputs are matched to it by position and
  // type, and their names are not compared.
  arrow::Fields fields = first.fields();
  size_t partitions = 0;
  bool bounded = true;
  bool infinite_memory = false;
  bool all_final = true;
  for (const auto& in : inputs) {
    const arrow::Schema& s = *in->schema();
    if (s.num_fields() != fields.size()) {
      return std::unexpected(SqlError::plan(fmt::format("UnionExec inputs have {} and {} columns", fields.size(), s.num_fields())));
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!arrow::type_equals(fields[i]->data_type(), s.field(i)->data_type())) {
        return std::unexpected(SqlError::plan(fmt::format("UnionExec column {} is {} in one input and {} in another", i,
                                                          fields[i]->data_type()->to_string(),
                                                          s.field(i)->data_type()->to_string())));
      }
      // One nullable input makes the output column nullable, because a null from that input would
      // otherwise break the declared schema.
      if (s.field(i)->is_nullable() && !fields[i]->is_nullable()) fields[i] = fields[i]->with_nullable(true);
    }
    const PlanProperties& p = in->properties();
    partitions += p.partitioning.partition_count();
    // The union is bounded only if its inputs all are, while one input that needs infinite memory
    // sets that flag. It emits at the end only if the inputs all do; otherwise some rows can come
    // earlier.
    bounded = bounded && p.boundedness.bounded;
    infinite_memory = infinite_memory || p.boundedness.requires_infinite_memory;
    all_final = all_final && p.emission_type == EmissionType::Final;
  }
  auto schema = std::make_shared<const arrow::Schema>(std::move(fields), first.metadata());
  // Partitions are put side by side and not merged: inputs with 2 and 3 partitions give 5.
  PlanProperties props(EquivalenceProperties(std::move(schema)), Partitioning::unknown(partitions),
                       all_final ? EmissionType::Final : EmissionType::Incremental,
                       bounded ? Boundedness::Bounded() : Boundedness::Unbounded(infinite_memory));
  return std::make_shared<UnionExec>(std::move(inputs), std::move(props));
}

Result<ExecutionPlanRef> UnionExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  // Replacement children go through the same checks, and the schema and properties are derived
  // again from them.
  auto u = VIMRA_TRY(try_new(std::move(children)));
  return ExecutionPlanRef(std::move(u));
}

Result<SendableRecordBatchStream> UnionExec::execute(size_t partition, const TaskContextRef& ctx) const {
  size_t local = partition;
  for (const auto& in : inputs_) {
    size_t n = in->properties().partitioning.partition_count();
    // The index is reduced by the partition counts passed over. With inputs of 2 and 3 partitions,
    // partition 3 becomes 1 and goes to the second input as its partition 1.
    if (local < n) {
      auto s = VIMRA_TRY(in->execute(local, ctx));
      // Metrics are recorded under the union's own partition number; the local one would collide
      // between inputs.
      return SendableRecordBatchStream(std::make_unique<SchemaSwapStream>(schema(), std::move(s), *metrics_, partition));
    }
    local -= n;
  }
  return std::unexpected(bad_partition(name(), partition, props_.partitioning.partition_count()));
}

// An output partition is one input partition passed through, so the order within it survives.
std::vector<bool> UnionExec::maintains_input_order() const { return std::vector<bool>(inputs_.size(), true); }

std::vector<bool> UnionExec::benefits_from_input_partitioning() const { return std::vector<bool>(inputs_.size(), false); }

Result<Statistics> UnionExec::statistics() const { return partition_statistics(std::nullopt); }

Result<Statistics> UnionExec::partition_statistics(std::optional<size_t> partition) const {
  if (partition) {
    size_t local = *partition;
    for (const auto& in : inputs_) {
      size_t n = in->properties().partitioning.partition_count();
      if (local < n) {
        auto s = in->partition_statistics(local);
        if (!s) return s;
        // Summing a single entry rebuilds the statistics under the union's schema and keeps just
        // the row count. Column figures and byte sizes of the input are left out, as they are for
        // the whole union below.
        return summed(*schema(), {*s});
      }
      local -= n;
    }
    return std::unexpected(bad_partition(name(), *partition, props_.partitioning.partition_count()));
  }
  std::vector<Statistics> parts;
  for (const auto& in : inputs_) {
    auto s = in->partition_statistics(std::nullopt);
    if (!s) return s;
    parts.push_back(std::move(*s));
  }
  return summed(*schema(), parts);
}

// ---- RepartitionExec

namespace {

// The readers of input partitions that the repartitions of one execution (one task
// context) may run at once, all of them together: a repartition whose partitions each
// hold a nested one (a boolean full-text query's clauses, each a union of its own) would
// otherwise multiply its bound by theirs at every level. Taken without waiting, so a
// repartition that finds none left never waits on a reader of another.
class ReaderBudget {
 public:
  explicit ReaderBudget(size_t readers) : free_(readers) {}
  // Up to `want` readers, maybe none.
  size_t take(size_t want) {
    size_t have = free_.load();
    while (have != 0) {
      const size_t got = std::min(have, want);
      // On failure the exchange loads the current count into `have`, and the loop computes its
      // share again. With 3 free and 5 wanted the caller gets 3, and the next one gets 0 until
      // some are given back.
      if (free_.compare_exchange_weak(have, have - got)) return got;
    }
    return 0;
  }
  void give_back(size_t n) { free_.fetch_add(n); }

 private:
  std::atomic<size_t> free_;
};

// One reader's share of the budget, given back when its task goes (run or dropped unrun).
struct ReaderShare {
  // Shared ownership keeps the budget alive until the last reader has returned its share.
  std::shared_ptr<ReaderBudget> budget;
  explicit ReaderShare(std::shared_ptr<ReaderBudget> b) : budget(std::move(b)) {}
  // A copy would give the same reader back twice and raise the budget above its bound, so the
  // closures share this object through a shared_ptr.
  ReaderShare(const ReaderShare&) = delete;
  ReaderShare& operator=(const ReaderShare&) = delete;
  ~ReaderShare() { budget->give_back(1); }
};

// The query's parallelism, never beyond the processors: what the task pool keeps busy.
size_t reader_bound(const TaskContextRef& ctx) {
  size_t bound = rt::processor_count();
  // A target of 0 sets no limit of its own. On 16 processors a target of 4 gives 4, and a target
  // of 64 gives 16.
  if (ctx && ctx->session_config().target_partitions != 0) bound = std::min(bound, ctx->session_config().target_partitions);
  return std::max<size_t>(bound, 1);
}

// Joins the input's partitions into a single output. With reader tasks the batches come in
// whatever order they are ready, so there is no fixed order between partitions; read in turn, they
// come partition by partition.
class RoundRobinOneStream final : public MeteredStream {
 public:
  RoundRobinOneStream(ExecutionPlanRef input, TaskContextRef ctx, ExecutionPlanMetricsSet& set)
      : MeteredStream(input->schema(), set, 0), input_(std::move(input)), ctx_(std::move(ctx)),
        partitions_(input_->properties().partitioning.partition_count()) {}
  // A consumer may drop the stream before its end, so the readers are stopped here as well as in
  // on_end.
  ~RoundRobinOneStream() override { stop_readers(); }

 private:
  BatchResult poll() override {
    // A single partition has nothing to run in parallel, so it takes neither tasks nor a channel.
    if (partitions_ <= 1 || in_turn_) return poll_in_turn();
    if (!rx_) {
      // Readers start at the first poll and not in the constructor, so a stream that is not pulled
      // takes nothing from the budget.
      start_readers();
      if (in_turn_) return poll_in_turn();
    }
    auto r = rx_->recv();
    if (!r) return end_of_stream();  // every reader has finished
    return checked(std::move(*r));
  }

  BatchResult checked(BatchResult r) const {
    if (r && *r) {
      // The check is made on the consumer's side, so both ways of reading pass through it.
      VIMRA_TRY(ops::check_input_batch(*schema_, **r, "RepartitionExec"));
    }
    return r;
  }

  // The input partitions one after another, passed through on the caller's thread, in
  // order: one partition, or more when the execution's readers are all taken.
  BatchResult poll_in_turn() {
    for (;;) {
      // The end needs both conditions: no partition left to open and none open now, since
      // next_partition_ has already moved past the one being read.
      if (finished_ || (next_partition_ >= partitions_ && !current_)) return end_of_stream();
      if (!current_) {
        auto s = input_->execute(next_partition_++, ctx_);
        // Set before the next line returns the error, so a later poll ends the stream and does not
        // open the following partition.
        if (!s) finished_ = true;
        current_ = VIMRA_TRY(std::move(s));
      }
      auto r = current_->next();
      // The end of one partition is not the end of the output; the loop goes on to the next.
      if (r && !*r) {
        current_.reset();
        continue;
      }
      if (!r) finished_ = true;  // the error ends the output
      return checked(std::move(r));
    }
  }

  // The input partitions are read by a few producer tasks into one bounded channel, each
  // reader taking the next partition nobody has started once its own has ended, so up to
  // that many partitions make progress together and the rest wait their turn without
  // holding a thread. (A reader per partition held a thread for each, since the pool starts
  // another worker for every one waiting on the channel: a union of 20,000 full-text
  // clauses started 20,000 threads and ran out of memory.) With no reader left in the
  // execution's budget, the partitions are read in turn on the caller's thread. Ending or
  // dropping this stream closes the channel, and each reader stops before its next pull or
  // at its next send and lets its input go; the stream waits for that, so no reader
  // outlives it. A reader that dies sends an error, so the output never just ends short.
  void start_readers() {
    const size_t bound = reader_bound(ctx_);
    auto budget = ctx_ ? ctx_->shared<ReaderBudget>([&] { return std::make_shared<ReaderBudget>(bound); })
                       : std::make_shared<ReaderBudget>(bound);
    // No more readers are asked for than there are partitions: 3 partitions under a bound of 8
    // take at most 3.
    const size_t readers = budget->take(std::min(partitions_, bound));
    if (readers == 0) {
      // The choice holds for the rest of this stream, even if other readers give back their share
      // later.
      in_turn_ = true;
      return;
    }
    // Room for two results per reader, so 4 readers can have 8 waiting before a send blocks. The
    // local tx goes when this function returns, so it does not keep the channel open after the
    // readers have finished.
    auto [tx, rx] = rt::bounded<BatchResult>(2 * readers);
    rx_.emplace(std::move(rx));
    // One counter is shared by the readers of this stream, and it hands out the partition numbers.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    for (size_t r = 0; r < readers; ++r) {
      // The partition this reader is on, for the error of a reader that dies.
      auto reading = std::make_shared<std::atomic<size_t>>(0);
      // The closure owns its references to the plan and the context, as it runs on another thread,
      // and its ReaderShare returns the reader when the closure is destroyed.
      auto read = [input = input_, ctx = ctx_, next, reading, partitions = partitions_,
                   share = std::make_shared<ReaderShare>(budget)](rt::Sender<BatchResult>& out, rt::CancelToken closed) {
        for (;;) {
          if (closed.is_cancelled()) return;
          // The atomic increment gives a partition to exactly one reader. The counter runs past
          // the last partition as the readers finish, which the next test catches.
          const size_t p = next->fetch_add(1);
          if (p >= partitions) return;
          reading->store(p);
          auto s = input->execute(p, ctx);
          if (!s) {
            (void)out.send(std::unexpected(std::move(s).error()));
            return;
          }
          for (;;) {
            if (closed.is_cancelled()) return;
            auto r = (*s)->next();
            // The end marker stays out of the channel: the consumer would take it for the end of
            // the whole output while other partitions still have rows.
            if (r && !*r) break;
            // Read before the send below, which moves the result away.
            bool failed = !r;
            if (!out.send(std::move(r))) return;  // nobody reads any more
            if (failed) return;                   // the error ends the output
          }
        }
      };
      auto died = [reading](const rt::JoinError& e) -> BatchResult {
        return std::unexpected(SqlError::execution(fmt::format("RepartitionExec: the reader of input partition {} failed: {}",
                                                               reading->load(), e.to_string())));
      };
      readers_.push_back(rt::spawn_producer<BatchResult>(tx, std::move(read), std::move(died)));
    }
  }

  void stop_readers() {
    // The receiver goes first, because a reader blocked on a full channel wakes only when it
    // closes; waiting first could hang. Calling this again finds nothing left to stop.
    rx_.reset();
    rt::cancel_and_wait(readers_);
    readers_.clear();
  }

  // The first error ends the output: closing the channel stops the other readers.
  void on_end() override {
    stop_readers();
    current_.reset();
  }

  ExecutionPlanRef input_;
  TaskContextRef ctx_;
  size_t partitions_;
  // Whether the partitions are read in turn on the caller's thread.
  bool in_turn_ = false;
  // Used when reading in turn; the reader tasks draw from their own shared counter.
  size_t next_partition_ = 0;
  bool finished_ = false;
  // The partition being read in turn; empty between two partitions.
  SendableRecordBatchStream current_;
  // Empty until the readers have been started, which is how poll knows whether to start them.
  std::optional<rt::Receiver<BatchResult>> rx_;
  std::vector<rt::Future<void>> readers_;
};

}  // namespace

// The input's ordering is kept only when it has one partition, since batches of several may be
// interleaved.
RepartitionExec::RepartitionExec(ExecutionPlanRef input, Partitioning partitioning)
    : input_(std::move(input)),
      props_(derived_properties(*input_, std::move(partitioning), input_->properties().partitioning.partition_count() == 1)) {}

Result<std::shared_ptr<RepartitionExec>> RepartitionExec::try_new(ExecutionPlanRef input, Partitioning partitioning) {
  // The stream behind this node produces a single output, so other schemes and counts are refused
  // when the plan is built and not when it runs.
  if (partitioning.kind != Partitioning::Kind::RoundRobinBatch || partitioning.count != 1) {
    return std::unexpected(
        SqlError::not_implemented("RepartitionExec only repartitions round-robin into one partition, not " + partitioning.to_string()));
  }
  return std::make_shared<RepartitionExec>(std::move(input), std::move(partitioning));
}

Result<ExecutionPlanRef> RepartitionExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  VIMRA_TRY(check_one_child(name(), children));
  // Goes through try_new, so the partitioning rule is checked for the new node too.
  auto r = VIMRA_TRY(try_new(std::move(children[0]), props_.partitioning));
  return ExecutionPlanRef(std::move(r));
}

Result<SendableRecordBatchStream> RepartitionExec::execute(size_t partition, const TaskContextRef& ctx) const {
  if (partition != 0) return std::unexpected(bad_partition(name(), partition, 1));
  return SendableRecordBatchStream(std::make_unique<RoundRobinOneStream>(input_, ctx, *metrics_));
}

std::vector<bool> RepartitionExec::maintains_input_order() const {
  return {input_->properties().partitioning.partition_count() <= 1};
}

// The single output carries the rows of all input partitions, so the input's totals are its own.
Result<Statistics> RepartitionExec::statistics() const { return input_->partition_statistics(std::nullopt); }

Result<Statistics> RepartitionExec::partition_statistics(std::optional<size_t> partition) const {
  if (partition && *partition != 0) return std::unexpected(bad_partition(name(), *partition, 1));
  return input_->partition_statistics(std::nullopt);
}

std::string RepartitionExec::display(DisplayFormatType t) const {
  return fmt::format(fmt::runtime(t == DisplayFormatType::TreeRender ? "RepartitionExec\npartitioning={}\ninput_partitions={}"
                                                                     : "RepartitionExec: partitioning={}, input_partitions={}"),
                     props_.partitioning.to_string(),
                     input_->properties().partitioning.partition_count());
}

// ---- GlobalLimitExec

namespace {

// Drops the first rows of one stream and then passes at most a set number. A released input_ marks
// the end, so no separate flag is kept.
class LimitStream final : public MeteredStream {
 public:
  LimitStream(SendableRecordBatchStream input, size_t skip, std::optional<size_t> fetch, ExecutionPlanMetricsSet& set,
              size_t partition)
      : MeteredStream(input->schema(), set, partition), input_(std::move(input)), skip_(skip), remaining_(fetch) {}

 private:
  BatchResult poll() override {
    for (;;) {
      if (!input_) return end_of_stream();
      // Tested before pulling, so a fetch of 0 ends the stream without reading a batch.
      if (remaining_ && *remaining_ == 0) {
        input_.reset();  // the rest is never read: stop the work behind it
        return end_of_stream();
      }
      auto r = input_->next();
      if (!r) return r;
      if (!*r) {
        input_.reset();
        return r;
      }
      VIMRA_TRY(ops::check_input_batch(*schema_, **r, "GlobalLimitExec"));
      arrow::RecordBatch b = std::move(**r);
      size_t rows = static_cast<size_t>(b.num_rows());
      // A batch that lies wholly inside the skipped range is dropped. An empty batch satisfies
      // this as well when skip_ is 0, so none is passed on.
      if (skip_ >= rows) {
        skip_ -= rows;
        continue;
      }
      // With skip 10 and two batches of 8, the first leaves skip_ at 2 and the second yields 8 - 2
      // = 6 rows from offset 2; a fetch of 4 cuts that to 4.
      size_t take = rows - skip_;
      if (remaining_ && *remaining_ < take) take = *remaining_;
      if (skip_ > 0 || take < rows) b = b.slice(static_cast<int64_t>(skip_), static_cast<int64_t>(take));
      // The skipping is over once a batch has been passed on, so later batches start at their
      // first row.
      skip_ = 0;
      if (remaining_) *remaining_ -= take;
      return item(std::move(b));
    }
  }

  void on_end() override { input_.reset(); }

  SendableRecordBatchStream input_;
  size_t skip_;
  std::optional<size_t> remaining_;
};

}  // namespace

GlobalLimitExec::GlobalLimitExec(ExecutionPlanRef input, size_t skip, std::optional<size_t> fetch)
    : input_(std::move(input)), skip_(skip), fetch_(fetch),
      props_(derived_properties(*input_, Partitioning::unknown(1), true)) {}

Result<ExecutionPlanRef> GlobalLimitExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  VIMRA_TRY(check_one_child(name(), children));
  return std::make_shared<GlobalLimitExec>(std::move(children[0]), skip_, fetch_);
}

Result<SendableRecordBatchStream> GlobalLimitExec::execute(size_t partition, const TaskContextRef& ctx) const {
  if (partition != 0) return std::unexpected(bad_partition(name(), partition, 1));
  size_t in_parts = input_->properties().partitioning.partition_count();
  // Skip and fetch count over a single stream. Reading partition 0 alone would lose the rows of
  // the others, so this is an error.
  if (in_parts != 1) {
    return std::unexpected(SqlError::internal(
        fmt::format("GlobalLimitExec needs an input with one partition, got {}", in_parts)));
  }
  auto in = VIMRA_TRY(input_->execute(0, ctx));
  return SendableRecordBatchStream(std::make_unique<LimitStream>(std::move(in), skip_, fetch_, *metrics_, partition));
}

std::vector<Distribution> GlobalLimitExec::required_input_distribution() const {
  // States for the planner what execute insists on: the input has to be gathered into one
  // partition first.
  return {Distribution{Distribution::Kind::SinglePartition, {}}};
}

Result<Statistics> GlobalLimitExec::statistics() const { return partition_statistics(std::nullopt); }

Result<Statistics> GlobalLimitExec::partition_statistics(std::optional<size_t> partition) const {
  if (partition && *partition != 0) return std::unexpected(bad_partition(name(), *partition, 1));
  auto in = input_->partition_statistics(std::nullopt);
  if (!in) return in;
  // Here skip counts too, unlike in CoalesceBatchesExec: an exact 100 rows with skip 95 and fetch
  // 10 give an exact 5.
  return limited(std::move(*in), skip_, fetch_);
}

std::string GlobalLimitExec::display(DisplayFormatType t) const {
  return fmt::format(fmt::runtime(t == DisplayFormatType::TreeRender ? "GlobalLimitExec\nskip={}\nfetch={}"
                                                                     : "GlobalLimitExec: skip={}, fetch={}"),
                     skip_, fetch_ ? std::to_string(*fetch_) : std::string("None"));
}

// ---- AnalyzeExec

namespace {

// The plan with every metric of every node as it was registered (per partition, unsummed).
void full_metrics_into(const ExecutionPlan& plan, size_t depth, std::string& out) {
  // A level of the plan is indented by two spaces, and a node without metrics still gets its line,
  // with empty brackets.
  out += std::string(depth * 2, ' ') + plan.display(DisplayFormatType::Verbose) + ", metrics=[";
  if (auto m = plan.metrics()) {
    bool first = true;
    for (const auto& metric : m->metrics()) {
      if (!first) out += ", ";
      first = false;
      out += metric->to_string();
      // The suffix tells apart the same metric of several partitions, such as @0 and @1.
      if (metric->partition) out += fmt::format("@{}", *metric->partition);
    }
  }
  out += "]\n";
  for (const auto& c : plan.children()) full_metrics_into(*c, depth + 1, out);
}

// Runs the whole input on the first pull, throws its rows away and returns one batch that
// describes the run.
class AnalyzeStream final : public RecordBatchStream {
 public:
  AnalyzeStream(ExecutionPlanRef input, bool verbose, TaskContextRef ctx)
      : input_(std::move(input)), verbose_(verbose), ctx_(std::move(ctx)) {}
  arrow::SchemaRef schema() const override { return AnalyzeExec::output_schema(); }

 private:
  BatchResult pull() override {
    if (done_) return end_of_stream();
    // Set before the work starts, so after an error the next pull reports the end and does not run
    // the input again.
    done_ = true;
    auto start = std::chrono::steady_clock::now();
    size_t rows = 0;
    size_t n = input_->properties().partitioning.partition_count();
    // Partitions are drained one after another on this thread, so the duration covers them in
    // sequence.
    for (size_t p = 0; p < n; ++p) {
      auto s = VIMRA_TRY(input_->execute(p, ctx_));
      for (;;) {
        auto r = VIMRA_TRY(s->next());
        if (!r) break;
        VIMRA_TRY(ops::check_input_batch(*input_->schema(), *r, "AnalyzeExec"));
        // Only the count is kept; the batch is released before the next one is pulled.
        rows += static_cast<size_t>(r->num_rows());
      }
    }
    auto elapsed = std::chrono::steady_clock::now() - start;

    arrow::StringBuilder types;
    arrow::StringBuilder plans;
    types.append_value("Plan with Metrics");
    // The plan is rendered after the input has been drained, because the metrics are filled in
    // while it runs.
    plans.append_value(displayable(*input_, DisplayFormatType::Default, true));
    // Verbose output adds three rows to the single plan row. Both builders must get a value for
    // each, since the two columns need the same length.
    if (verbose_) {
      std::string full;
      full_metrics_into(*input_, 0, full);
      types.append_value("Plan with Full Metrics");
      plans.append_value(full);
      types.append_value("Output Rows");
      plans.append_value(std::to_string(rows));
      types.append_value("Duration");
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
      // Whole microseconds are shown as milliseconds with three decimals, so 1234 prints as
      // 1.234ms.
      plans.append_value(fmt::format("{:.3f}ms", static_cast<double>(us) / 1000.0));
    }
    auto b = VIMRA_TRY(arrow::RecordBatch::try_new(schema(), {types.finish(), plans.finish()}));
    return item(std::move(b));
  }

  ExecutionPlanRef input_;
  bool verbose_;
  TaskContextRef ctx_;
  bool done_ = false;
};

}  // namespace

AnalyzeExec::AnalyzeExec(bool verbose, bool show_statistics, ExecutionPlanRef input, arrow::SchemaRef schema)
    : verbose_(verbose), show_statistics_(show_statistics), input_(std::move(input)),
      props_(leaf_properties(output_schema(), 1)) {
  (void)schema;
  // The report appears only when the input has ended, hence Final. Boundedness follows the input,
  // because over an endless one the report would not come.
  props_.emission_type = EmissionType::Final;
  props_.boundedness = input_->properties().boundedness;
}

arrow::SchemaRef AnalyzeExec::output_schema() {
  // Built once and shared, so the plan and its stream return the same schema object.
  static const arrow::SchemaRef s =
      arrow::schema({arrow::field("plan_type", arrow::utf8(), false), arrow::field("plan", arrow::utf8(), false)});
  return s;
}

Result<ExecutionPlanRef> AnalyzeExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  VIMRA_TRY(check_one_child(name(), children));
  return std::make_shared<AnalyzeExec>(verbose_, show_statistics_, std::move(children[0]), schema());
}

Result<SendableRecordBatchStream> AnalyzeExec::execute(size_t partition, const TaskContextRef& ctx) const {
  if (partition != 0) return std::unexpected(bad_partition(name(), partition, 1));
  return SendableRecordBatchStream(std::make_unique<AnalyzeStream>(input_, verbose_, ctx));
}

}  // namespace sql

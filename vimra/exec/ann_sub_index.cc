#include "vimra/exec/ann_sub_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/channel.h"
#include "platform/rt/pool.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/sql_error.h"
#include "vimra/exec/ann_search.h"
#include "vimra/exec/debug_forms.h"
#include "vimra/exec/fts_frame.h"
#include "vimra/exec/index_answer_check.h"
#include "vimra/index_access/index_search.h"

namespace vimra {

namespace {

using ann_detail::query_debug;
using ann_detail::to_sql_error;

}  // namespace

namespace ann_detail {

// The rows seen were kept in a std::unordered_set, a node allocated for every row: with 40
// rows from each of 32 partitions (ann_search_bench IVF_PQ nprobe 32 refine 4) its inserts
// and allocations were 9% of a one-thread query's time, and an open table grown from a small
// room and allocated afresh for each query still 11%. The table holds the same ids and
// answers the same way; its first room is for the rows the answer may hold, its memory is
// this thread's from one answer to the next, and a batch that drops no row allocates no list
// of rows kept.
namespace {
// The table memory a thread keeps between answers, at most kKeptSlots slots.
constexpr size_t kKeptSlots = size_t{1} << 16;
thread_local std::vector<uint64_t> kept_slots;
}  // namespace

RowsOnce::~RowsOnce() {
  if (slots_.capacity() <= kKeptSlots && slots_.capacity() > kept_slots.capacity()) kept_slots = std::move(slots_);
}

Result<arrow::RecordBatch> RowsOnce::keep_new(arrow::RecordBatch batch) {
  if (!active_ || batch.num_columns() < 2) return batch;
  auto ids = arrow::downcast<arrow::UInt64Array>(batch.column(1));
  if (ids == nullptr) return batch;
  const int64_t n = ids->length();
  std::vector<uint32_t> kept;
  bool dropped = false;
  for (int64_t i = 0; i < n; ++i) {
    const bool keep = ids->is_null(i) || first_sight(ids->value(i));
    if (!keep && !dropped) {
      // The first row dropped: the rows before it are kept.
      dropped = true;
      kept.reserve(static_cast<size_t>(n));
      for (int64_t j = 0; j < i; ++j) kept.push_back(static_cast<uint32_t>(j));
    } else if (keep && dropped) {
      kept.push_back(static_cast<uint32_t>(i));
    }
  }
  if (!dropped) return batch;
  return VIMRA_TRY(arrow::compute::take_record_batch(batch, *arrow::UInt32Array::from_vector(std::move(kept))));
}

bool RowsOnce::first_sight(uint64_t id) {
  if (id == kFree) {
    const bool first = !free_id_seen_;
    free_id_seen_ = true;
    return first;
  }
  if (2 * (count_ + 1) > slots_.size()) grow();
  const size_t mask = slots_.size() - 1;
  for (size_t at = static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);; at = (at + 1) & mask) {
    if (slots_[at] == id) return false;
    if (slots_[at] == kFree) {
      slots_[at] = id;
      ++count_;
      return true;
    }
  }
}

void RowsOnce::grow() {
  // At first room for the rows expected (no fewer than 32, no more than kKeptSlots / 2),
  // then twice the room at each growth.
  const uint64_t wanted = std::clamp<uint64_t>(expected_, 32, kKeptSlots / 2);
  const size_t size = slots_.empty() ? std::bit_ceil(static_cast<size_t>(2 * wanted)) : 2 * slots_.size();
  std::vector<uint64_t> old = std::move(slots_);
  slots_ = std::move(kept_slots);
  kept_slots = std::vector<uint64_t>();
  slots_.assign(size, kFree);
  shift_ = 64 - std::countr_zero(size);
  const size_t mask = size - 1;
  for (uint64_t id : old) {
    if (id == kFree) continue;
    size_t at = static_cast<size_t>((id * 0x9E3779B97F4A7C15ull) >> shift_);
    while (slots_[at] != kFree) at = (at + 1) & mask;
    slots_[at] = id;
  }
}

}  // namespace ann_detail

ANNIvfSubIndexExec::ANNIvfSubIndexExec(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
                                       std::shared_ptr<const std::vector<table_format::IndexMetadata>> indices,
                                       index::VectorQuery query, PrefilterSource prefilter_source)
    : input_(std::move(input)),
      dataset_(std::move(dataset)),
      indices_(std::move(indices)),
      query_(std::move(query)),
      prefilter_source_(std::move(prefilter_source)),
      properties_(sql::EquivalenceProperties(index::ann_result_schema()), sql::Partitioning::round_robin(1),
                  sql::EmissionType::Final, sql::Boundedness::Bounded()) {}

Result<std::shared_ptr<const ANNIvfSubIndexExec>> ANNIvfSubIndexExec::try_new(
    sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset, std::vector<table_format::IndexMetadata> indices,
    index::VectorQuery query, PrefilterSource prefilter_source) {
  return try_new(std::move(input), std::move(dataset),
                 std::make_shared<const std::vector<table_format::IndexMetadata>>(std::move(indices)), std::move(query),
                 std::move(prefilter_source));
}

Result<std::shared_ptr<const ANNIvfSubIndexExec>> ANNIvfSubIndexExec::try_new(
    sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset,
    std::shared_ptr<const std::vector<table_format::IndexMetadata>> indices, index::VectorQuery query,
    PrefilterSource prefilter_source) {
  if (!input->schema()->field_with_name("__ivf_part_id")) {
    return std::unexpected(
        VimraError::index(fmt::format("ANNSubIndexExec node: input schema does not have \"{}\" column", "__ivf_part_id")));
  }
  return std::shared_ptr<const ANNIvfSubIndexExec>(new ANNIvfSubIndexExec(
      std::move(input), std::move(dataset), std::move(indices), std::move(query), std::move(prefilter_source)));
}

std::vector<sql::ExecutionPlanRef> ANNIvfSubIndexExec::children() const {
  std::vector<sql::ExecutionPlanRef> out{input_};
  if (prefilter_source_.kind != PrefilterSource::Kind::None && prefilter_source_.plan) out.push_back(prefilter_source_.plan);
  return out;
}

sql::Result<sql::ExecutionPlanRef> ANNIvfSubIndexExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (children.empty() || children.size() > 2) {
    return std::unexpected(sql::SqlError::internal("ANNSubIndexExec node must have exactly one or two (prefilter) child"));
  }
  PrefilterSource source = prefilter_source_;
  if (children.size() == 2 && source.kind != PrefilterSource::Kind::None) source.plan = children[1];
  return std::shared_ptr<sql::ExecutionPlan>(
      new ANNIvfSubIndexExec(children[0], dataset_, indices_, query_, std::move(source)));
}

std::vector<sql::Distribution> ANNIvfSubIndexExec::required_input_distribution() const {
  return std::vector<sql::Distribution>(children().size(), sql::Distribution{sql::Distribution::Kind::SinglePartition, {}});
}

std::vector<bool> ANNIvfSubIndexExec::benefits_from_input_partitioning() const {
  return std::vector<bool>(children().size(), false);
}

sql::Result<sql::Statistics> ANNIvfSubIndexExec::statistics() const { return sql::Statistics::new_unknown(*schema()); }

sql::Result<sql::Statistics> ANNIvfSubIndexExec::partition_statistics(std::optional<size_t> partition) const {
  VIMRA_ASSIGN_OR_RETURN(sql::Statistics in, input_->partition_statistics(partition));
  sql::Statistics s = sql::Statistics::new_unknown(*schema());
  const uint64_t rows = in.num_rows.get().value_or(1);
  const uint64_t fetch = ann_fetch(query_.k, query_.refine_factor);
  const uint64_t total = rows != 0 && fetch > std::numeric_limits<uint64_t>::max() / rows ? std::numeric_limits<uint64_t>::max()
                                                                                           : fetch * rows;
  s.num_rows = sql::Precision<size_t>::exact(static_cast<size_t>(total));
  return s;
}

std::string ANNIvfSubIndexExec::display(sql::DisplayFormatType t) const {
  const std::string name = indices_->empty() ? std::string() : indices_->front().name;
  const uint64_t k = ann_fetch(query_.k, query_.refine_factor);
  if (t == sql::DisplayFormatType::TreeRender) {
    return fmt::format("ANNSubIndex\nname={}\nk={}\ndeltas={}", name, k, indices_->size());
  }
  return fmt::format("ANNSubIndex: name={}, k={}, deltas={}", name, k, indices_->size());
}

namespace {

// One index entry as the node's debug text lists it: the record "Index" with its fields.
std::string index_debug(const table_format::IndexMetadata& i) {
  const std::string bitmap =
      i.fragment_bitmap ? fmt::format("Some([{}])", fmt::join(i.fragment_bitmap->to_vector(), ", ")) : "None";
  const std::string details =
      i.index_details ? fmt::format("Some(Any {{ type_url: \"{}\", value: [{} bytes] }})", i.index_details->type_url,
                                    i.index_details->value.size())
                      : "None";
  const std::string created =
      i.created_at ? fmt::format("Some({}.{:09}s)", i.created_at->seconds, i.created_at->nanos) : "None";
  return fmt::format(
      "Index {{ uuid: {}, fields: [{}], name: \"{}\", dataset_version: {}, fragment_bitmap: {}, index_details: {}, "
      "index_version: {}, created_at: {} }}",
      uuid_to_string(i.uuid), fmt::join(i.fields, ", "), i.name, i.dataset_version, bitmap, details, i.index_version,
      created);
}

}  // namespace

std::string ANNIvfSubIndexExec::debug_string() const {
  std::vector<std::string> names;
  for (const auto& i : *indices_) names.push_back(index_debug(i));
  return fmt::format("ANNIvfSubIndexExec {{ input: {}, dataset: {}, indices: [{}], query: {}, prefilter_source: {}, "
                     "properties: {}, metrics: {} }}",
                     input_->debug_string(), dataset_debug(*dataset_), fmt::join(names, ", "), query_debug(query_),
                     prefilter_source_.debug_string(), properties_.partitioning.to_string(), metrics_debug(*metrics_));
}

namespace {

using Item = sql::Result<arrow::RecordBatch>;

using ann_detail::RowsOnce;

// The most rows one index's answer may hold, saturating: k x refine factor from each
// partition probed.
uint64_t expected_rows(const index::VectorQuery& q) {
  const uint64_t fetch = ann_fetch(q.k, q.refine_factor);
  const uint64_t probes = std::max<uint64_t>(q.maximum_nprobes.value_or(q.minimum_nprobes), 1);
  return fetch > std::numeric_limits<uint64_t>::max() / probes ? std::numeric_limits<uint64_t>::max() : fetch * probes;
}

// Whether `column` holds one vector per row (not a list of them). Told by the field's
// logical type, the only ones whose Arrow type is a list or a large list: the Arrow type
// itself, built for the answer, was a few allocations of every search.
bool one_vector_per_row(const Dataset& dataset, const std::string& column) {
  const Field* field = dataset.manifest->schema.field(column);
  if (field == nullptr) return true;
  return !field->logical_type.is_list() && !field->logical_type.is_large_list();
}

// The output of one execution: items of every index's search as they come. Once it ends or
// is dropped (a consumer that stops at an error drops it), the cross-index wait is
// cancelled, so that no search stays parked, and the searches still under way stop at
// their next item and are awaited: none reads the index files after the stream is gone.
class SubIndexOutput final : public sql::RecordBatchStream {
 public:
  SubIndexOutput(rt::Receiver<Item> rx, std::shared_ptr<EarlySearchState> state,
                 std::shared_ptr<const DatasetPreFilter> prefilter, rt::Future<void> searches, bool rows_once)
      : rx_(std::move(rx)),
        state_(std::move(state)),
        prefilter_(std::move(prefilter)),
        searches_(std::move(searches)),
        rows_once_(rows_once) {
    // An index's error is an item; the other indices' batches, before or after it, still come.
    set_after_error(rt::AfterError::GoOn);
  }
  ~SubIndexOutput() override { stop(); }
  arrow::SchemaRef schema() const override { return index::ann_result_schema(); }

 protected:
  result_type pull() override {
    auto item = rx_.recv();
    if (!item) return std::optional<arrow::RecordBatch>();
    auto batch = VIMRA_TRY(std::move(*item));
    return std::optional<arrow::RecordBatch>(VIMRA_TRY(rows_once_.keep_new(std::move(batch))));
  }
  void on_end() override { stop(); }

 private:
  void stop() {
    state_->cancel();
    rx_.close();
    // Searches waiting for the prefilter's mask stop waiting.
    if (prefilter_) prefilter_->cancel();
    if (searches_.valid()) searches_.wait();
    prefilter_.reset();
  }

  rt::Receiver<Item> rx_;
  std::shared_ptr<EarlySearchState> state_;
  std::shared_ptr<const DatasetPreFilter> prefilter_;
  rt::Future<void> searches_;
  RowsOnce rows_once_;
};

// Drains one index's search into the output, its errors as items among its batches; stops
// when the search ends or the output is gone.
void drain(Stream<arrow::RecordBatch>& search, rt::Sender<Item>& tx) {
  for (;;) {
    auto item = search.next();
    if (!item) {
      if (!tx.send(std::unexpected(to_sql_error(item.error())))) return;
      continue;
    }
    if (!*item) return;
    if (!tx.send(std::move(**item))) return;
  }
}

// The output of an execution over one index: the pulling task reads the ranked rows, opens
// the index and runs its search itself. With one index the cross-index wait has no one else
// to wait for, so nothing needs a task of its own.
class SingleIndexOutput final : public sql::RecordBatchStream {
 public:
  SingleIndexOutput(std::shared_ptr<sql::RecordBatchStream> input, std::shared_ptr<const Dataset> dataset,
                    index::VectorQuery query, size_t expected, index::PreFilterRef prefilter,
                    std::shared_ptr<const DatasetPreFilter> own_prefilter, std::shared_ptr<AnnSearchMetrics> metrics,
                    std::shared_ptr<EarlySearchState> state)
      : input_(std::move(input)),
        dataset_(std::move(dataset)),
        query_(std::move(query)),
        expected_(expected),
        prefilter_(std::move(prefilter)),
        own_prefilter_(std::move(own_prefilter)),
        metrics_(std::move(metrics)),
        state_(std::move(state)),
        rows_once_(one_vector_per_row(*dataset_, query_.column), expected_rows(query_)) {
    // An error is an item; the search, or the next index, goes on after it.
    set_after_error(rt::AfterError::GoOn);
  }
  ~SingleIndexOutput() override { on_end(); }
  arrow::SchemaRef schema() const override { return index::ann_result_schema(); }

 protected:
  result_type pull() override {
    for (;;) {
      if (search_) {
        auto item = search_->next();
        if (!item) return std::unexpected(to_sql_error(item.error()));
        if (*item) return std::optional<arrow::RecordBatch>(VIMRA_TRY(rows_once_.keep_new(std::move(**item))));
        search_.reset();
      }
      if (row_ < rows_in_batch()) {
        VIMRA_TRY(start_row());
        continue;
      }
      if (input_ == nullptr) return std::optional<arrow::RecordBatch>();
      auto batch = VIMRA_TRY(input_->next());
      if (!batch) {
        input_.reset();
        // Rows that never came belong to indices that will never arrive at the wait.
        if (rows_ < expected_) state_->leave(expected_ - rows_);
        return std::optional<arrow::RecordBatch>();
      }
      batch_ = std::move(*batch);
      row_ = 0;
    }
  }
  // Right after the end, or when the stream is dropped: the search, its reads ahead and the
  // prefilter's scan are stopped and awaited.
  void on_end() override {
    // Searches waiting for the prefilter's mask stop waiting.
    if (own_prefilter_) own_prefilter_->cancel();
    search_.reset();
    state_->cancel();
    input_.reset();
    prefilter_.reset();
    own_prefilter_.reset();
  }

 private:
  int64_t rows_in_batch() const { return batch_ ? batch_->num_rows() : 0; }

  sql::Result<void> start_row() {
    auto parts = batch_->column_by_name("__ivf_part_id");
    auto uuids = batch_->column_by_name("__index_uuid");
    VIMRA_CHECK(parts != nullptr, "ANNSubIndexExec: input missing part_id column");
    VIMRA_CHECK(uuids != nullptr, "ANNSubIndexExec: input missing index_uuid column");
    const auto& lists = arrow::as<arrow::ListArray>(*parts);
    const auto& texts = arrow::as<arrow::StringArray>(*uuids);
    const int64_t r = row_++;
    ++rows_;
    auto ids = std::dynamic_pointer_cast<const arrow::UInt32Array>(
        lists.values()->slice(lists.value_offset(r), lists.value_length(r)));
    const std::string uuid(texts.value(r));
    auto opened = dataset_->open_vector_index(query_.column, uuid, *metrics_->collector);
    if (!opened || ids == nullptr) {
      state_->leave();
      const std::string text = opened ? "partition ids are not UInt32" : opened.error().to_string();
      return std::unexpected(sql::SqlError::execution(text));
    }
    search_ = index_partition_search(std::move(*opened), std::move(ids), query_, prefilter_, metrics_, state_,
                                     get_num_compute_intensive_cpus());
    return {};
  }

  std::shared_ptr<sql::RecordBatchStream> input_;
  std::shared_ptr<const Dataset> dataset_;
  index::VectorQuery query_;
  size_t expected_;
  index::PreFilterRef prefilter_;
  std::shared_ptr<const DatasetPreFilter> own_prefilter_;
  std::shared_ptr<AnnSearchMetrics> metrics_;
  std::shared_ptr<EarlySearchState> state_;
  std::optional<arrow::RecordBatch> batch_;
  int64_t row_ = 0;
  size_t rows_ = 0;
  BoxStream<arrow::RecordBatch> search_;
  RowsOnce rows_once_;
};

}  // namespace

sql::Result<sql::SendableRecordBatchStream> ANNIvfSubIndexExec::execute(size_t partition,
                                                                        const sql::TaskContextRef& ctx) const {
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream input, input_->execute(partition, ctx));
  auto metrics = std::make_shared<AnnSearchMetrics>();
  metrics->collector = std::make_shared<IndexSearchMetrics>(*metrics_, partition);
  sql::MetricBuilder builder(*metrics_, partition);
  metrics->partitions_searched = builder.counter("partitions_searched");
  builder.start_timestamp()->record();
  metrics->end_timestamp = builder.end_timestamp();
  metrics->elapsed_compute = builder.elapsed_compute();
  metrics->output_rows = builder.output_rows();

  auto prefilter = VIMRA_TRY(build_prefilter(ctx, partition, prefilter_source_, dataset_, *indices_));
  // A prefilter that removes nothing is no prefilter: the searches skip asking it.
  index::PreFilterRef shared_prefilter;
  std::shared_ptr<const DatasetPreFilter> own_prefilter;
  if (!prefilter->is_empty()) {
    own_prefilter = prefilter;
    shared_prefilter = std::move(prefilter);
  }
  auto state = std::make_shared<EarlySearchState>(query_.k, indices_->size());
  auto checked = [&](sql::SendableRecordBatchStream out) -> sql::Result<sql::SendableRecordBatchStream> {
    if (prefilter_source_.kind != PrefilterSource::Kind::ScalarIndexQuery || !prefilter_source_.recheck) return out;
    return check_index_answer(dataset_, prefilter_source_.recheck, std::move(out), ctx);
  };
  if (indices_->size() == 1) {
    return checked(sql::SendableRecordBatchStream(std::make_unique<SingleIndexOutput>(
        std::shared_ptr<sql::RecordBatchStream>(std::move(input)), dataset_, query_, indices_->size(),
        std::move(shared_prefilter), std::move(own_prefilter), std::move(metrics), std::move(state))));
  }
  auto [tx, rx] = rt::unbounded<Item>();

  // Indices open in input order, each one's search starting as soon as it is open. The task
  // ends once every search it started has.
  rt::Future<void> searches = rt::spawn([input = std::shared_ptr<sql::RecordBatchStream>(std::move(input)),
                                         dataset = dataset_, query = query_, expected = indices_->size(),
                                         prefilter = shared_prefilter, metrics, state, tx = std::move(tx)]() mutable {
    size_t rows = 0;
    const size_t window = get_num_compute_intensive_cpus();
    std::vector<rt::Future<void>> started;
    for (bool more = true; more && !tx.is_closed();) {
      auto batch = input->next();
      if (!batch) {
        // An error item of the input is an item of the output; the rows after it follow.
        more = static_cast<bool>(tx.send(std::unexpected(std::move(batch).error())));
        continue;
      }
      if (!*batch) break;
      auto parts = (*batch)->column_by_name("__ivf_part_id");
      auto uuids = (*batch)->column_by_name("__index_uuid");
      VIMRA_CHECK(parts != nullptr, "ANNSubIndexExec: input missing part_id column");
      VIMRA_CHECK(uuids != nullptr, "ANNSubIndexExec: input missing index_uuid column");
      const auto& lists = arrow::as<arrow::ListArray>(*parts);
      const auto& texts = arrow::as<arrow::StringArray>(*uuids);
      for (int64_t r = 0; r < lists.length() && more; ++r, ++rows) {
        auto ids = std::dynamic_pointer_cast<const arrow::UInt32Array>(
            lists.values()->slice(lists.value_offset(r), lists.value_length(r)));
        const std::string uuid(texts.value(r));
        auto opened = dataset->open_vector_index(query.column, uuid, *metrics->collector);
        if (!opened || ids == nullptr) {
          state->leave();
          // The index's own error reaches the SQL layer as an execution error holding its text.
          sql::SqlError failure = opened ? sql::SqlError::execution("partition ids are not UInt32")
                                         : opened.error().into_sql_engine_error();
          more = static_cast<bool>(tx.send(std::unexpected(std::move(failure))));
          continue;
        }
        auto search = index_partition_search(std::move(*opened), std::move(ids), query, prefilter, metrics, state, window);
        started.push_back(rt::spawn([search = std::move(search), tx]() mutable {
          drain(*search, tx);
          search.reset();
        }));
      }
    }
    // Rows that never came belong to indices that will never arrive at the wait.
    if (rows < expected) state->leave(expected - rows);
    input.reset();
    for (const auto& s : started) s.wait();
  });
  return checked(sql::SendableRecordBatchStream(
      std::make_unique<SubIndexOutput>(std::move(rx), std::move(state), std::move(own_prefilter), std::move(searches),
                                       one_vector_per_row(*dataset_, query_.column))));
}


}  // namespace vimra

#include "vimra/exec/multivector.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/arrow/primitive_array.h"
#include "platform/rt/channel.h"
#include "platform/rt/producer.h"
#include "vimra/exec/ann_search.h"

namespace vimra {

MultivectorScoringExec::MultivectorScoringExec(std::vector<sql::ExecutionPlanRef> inputs, index::VectorQuery query)
    : inputs_(std::move(inputs)),
      query_(std::move(query)),
      properties_(sql::EquivalenceProperties(index::ann_result_schema()), sql::Partitioning::round_robin(1),
                  sql::EmissionType::Final, sql::Boundedness::Bounded()) {}

sql::Result<sql::ExecutionPlanRef> MultivectorScoringExec::with_new_children(
    std::vector<sql::ExecutionPlanRef> children) const {
  return std::make_shared<MultivectorScoringExec>(std::move(children), query_);
}

std::vector<sql::Distribution> MultivectorScoringExec::required_input_distribution() const {
  return std::vector<sql::Distribution>(inputs_.size(), sql::Distribution{sql::Distribution::Kind::SinglePartition, {}});
}

std::vector<bool> MultivectorScoringExec::benefits_from_input_partitioning() const {
  return std::vector<bool>(inputs_.size(), false);
}

sql::Result<sql::Statistics> MultivectorScoringExec::statistics() const {
  sql::Statistics s = sql::Statistics::new_unknown(*schema());
  s.num_rows = sql::Precision<size_t>::inexact(static_cast<size_t>(ann_fetch(query_.k, query_.refine_factor)));
  return s;
}

std::string MultivectorScoringExec::display(sql::DisplayFormatType t) const {
  if (t == sql::DisplayFormatType::TreeRender) return fmt::format("MultivectorScoring\nk={}", query_.k);
  return fmt::format("MultivectorScoring: k={}", query_.k);
}

std::string MultivectorScoringExec::debug_string() const {
  std::vector<std::string> inputs;
  for (const auto& i : inputs_) inputs.push_back(i->debug_string());
  return fmt::format("MultivectorScoringExec {{ inputs: [{}], query: {}, properties: {} }}", fmt::join(inputs, ", "),
                     ann_detail::query_debug(query_), properties_.partitioning.to_string());
}

namespace {

// The batches of all inputs in the order they become ready. Each input is read by a task of
// its own into one bounded channel, so a slow input holds back none of the others and
// one input's batches keep their order. Dropping the merge closes the channel: each reader
// stops at its next send or before its next pull and lets its input go, and the merge
// waits for that, so no reader outlives it. A reader that dies sends an error, so the
// merge never just ends short.
class ReadyBatches {
 public:
  explicit ReadyBatches(std::vector<sql::SendableRecordBatchStream> inputs) {
    auto [tx, rx] = rt::bounded<sql::BatchResult>(std::max<size_t>(1, 2 * inputs.size()));
    rx_.emplace(std::move(rx));
    for (size_t i = 0; i < inputs.size(); ++i) {
      auto read = [input = std::move(inputs[i])](rt::Sender<sql::BatchResult>& out, rt::CancelToken closed) mutable {
        const sql::SendableRecordBatchStream mine = std::move(input);  // goes when the reader returns
        while (!closed.is_cancelled()) {
          auto item = mine->next();
          if (item && !*item) return;
          const bool failed = !item;
          if (!out.send(std::move(item))) return;  // nobody reads any more
          if (failed) return;
        }
      };
      auto died = [i](const rt::JoinError& e) -> sql::BatchResult {
        return std::unexpected(sql::SqlError::carrying(
            sql::SqlErrorKind::Execution, fmt::format("the reader of multivector input {} failed: {}", i, e.to_string()), e));
      };
      readers_.push_back(rt::spawn_producer<sql::BatchResult>(tx, std::move(read), std::move(died)));
    }
  }
  ReadyBatches(const ReadyBatches&) = delete;
  ReadyBatches& operator=(const ReadyBatches&) = delete;
  ~ReadyBatches() {
    rx_.reset();
    rt::cancel_and_wait(readers_);
  }

  // The next batch of any input; none once every input has ended.
  sql::BatchResult next() {
    auto item = rx_->recv();
    if (!item) return std::optional<arrow::RecordBatch>();
    return std::move(*item);
  }

 private:
  std::optional<rt::Receiver<sql::BatchResult>> rx_;
  std::vector<rt::Future<void>> readers_;
};

}  // namespace

sql::Result<arrow::RecordBatch> score_multivector_results(std::vector<sql::SendableRecordBatchStream> inputs,
                                                          const index::VectorQuery& query) {
  std::unordered_map<uint64_t, float> results;
  results.reserve(static_cast<size_t>(std::min<uint64_t>(ann_fetch(query.k, query.refine_factor), 1 << 20)));
  float missed = 0.0f;
  const float n = static_cast<float>(inputs.size());
  // The first error ends the scoring; the merge's end stops the other inputs' readers.
  ReadyBatches merged(std::move(inputs));
  for (;;) {
    auto item = VIMRA_TRY(merged.next());
    if (!item) break;
    const arrow::RecordBatch& batch = *item;
    auto ids_col = batch.column_by_name("_rowid");
    auto dist_col = batch.column_by_name("_distance");
    if (!ids_col || !dist_col) return std::unexpected(sql::SqlError::internal("a multivector input without _rowid or _distance"));
    const auto& ids = arrow::as<arrow::UInt64Array>(*ids_col);
    const auto& dists = arrow::as<arrow::Float32Array>(*dist_col);
    const int64_t rows = std::min(ids.length(), dists.length());
    const float batch_missed = rows == 0 ? 0.0f : 1.0f - dists.value(rows - 1);
    std::unordered_map<uint64_t, float> here;
    for (int64_t i = 0; i < rows; ++i) here.emplace(ids.value(i), 1.0f - dists.value(i));
    for (auto& [id, sim] : results) {
      auto found = here.find(id);
      sim += found == here.end() ? batch_missed : found->second;
    }
    for (const auto& [id, sim] : here) {
      if (!results.count(id)) results.emplace(id, sim + missed);
    }
    missed += batch_missed;
  }
  std::vector<uint64_t> out_ids;
  std::vector<float> out_dist;
  for (const auto& [id, sim] : results) {
    out_ids.push_back(id);
    out_dist.push_back(n - sim);
  }
  return VIMRA_TRY(arrow::RecordBatch::try_new(index::ann_result_schema(), {arrow::Float32Array::from_vector(std::move(out_dist)),
                                                                       arrow::UInt64Array::from_vector(std::move(out_ids))}));
}

sql::Result<sql::SendableRecordBatchStream> MultivectorScoringExec::execute(size_t partition,
                                                                            const sql::TaskContextRef& ctx) const {
  auto streams = std::make_shared<std::vector<sql::SendableRecordBatchStream>>();
  for (const auto& input : inputs_) {
    VIMRA_ASSIGN_OR_RETURN(auto s, input->execute(partition, ctx));
    streams->push_back(std::move(s));
  }
  return sql::stream_from_fn(index::ann_result_schema(), [streams, query = query_, done = false]() mutable -> sql::BatchResult {
    if (done) return std::optional<arrow::RecordBatch>();
    done = true;
    auto scored = VIMRA_TRY(score_multivector_results(std::move(*streams), query));
    return std::optional<arrow::RecordBatch>(std::move(scored));
  });
}

}  // namespace vimra

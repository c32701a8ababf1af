#include "vimra/exec/fts_frame.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/compute/ord.h"
#include "platform/arrow/primitive_array.h"

namespace vimra {

using arrow::compute::total_order_key;

sql::PlanProperties fts_plan_properties(sql::EmissionType emission) {
  return sql::PlanProperties(sql::EquivalenceProperties(fts_result_schema()), sql::Partitioning::round_robin(1),
                             emission, sql::Boundedness::Bounded());
}

sql::Statistics fts_statistics() { return sql::Statistics::new_unknown(*fts_result_schema()); }

sql::Result<sql::Statistics> fts_partition_statistics(std::optional<size_t> partition) {
  if (partition && *partition >= 1) {
    return std::unexpected(
        sql::SqlError::internal(fmt::format("Invalid partition index: {}, the partition count is {}", *partition, 1)));
  }
  return fts_statistics();
}

std::vector<sql::Distribution> single_partition_inputs(size_t children) {
  return std::vector<sql::Distribution>(children, sql::Distribution{sql::Distribution::Kind::SinglePartition, {}});
}

sql::Result<void> for_each_scored_row(const arrow::RecordBatch& batch, bool with_score,
                                      const std::function<void(uint64_t, float)>& f) {
  auto ids = arrow::downcast<arrow::UInt64Array>(batch.column_by_name("_rowid"));
  if (ids == nullptr) return std::unexpected(sql::SqlError::internal("a scored batch without a UInt64 _rowid column"));
  int64_t rows = ids->length();
  std::shared_ptr<const arrow::Float32Array> scores;
  if (with_score) {
    scores = arrow::downcast<arrow::Float32Array>(batch.column_by_name("_score"));
    if (scores == nullptr) return std::unexpected(sql::SqlError::internal("a scored batch without a Float32 _score column"));
    rows = std::min(rows, scores->length());
  }
  for (int64_t i = 0; i < rows; ++i) f(ids->value(i), scores ? scores->value(i) : 0.0f);
  return {};
}

sql::Result<void> drain(sql::RecordBatchStream& stream,
                        const std::function<sql::Result<void>(const arrow::RecordBatch&)>& f) {
  for (;;) {
    auto item = stream.next();
    if (!item) return std::unexpected(std::move(item).error());
    if (!*item) return {};
    auto done = f(**item);
    if (!done) return done;
  }
}

sql::Result<arrow::RecordBatch> ranked_batch(std::vector<ScoredRow> rows, std::optional<size_t> limit) {
  std::sort(rows.begin(), rows.end(),
            [](const ScoredRow& a, const ScoredRow& b) { return total_order_key(a.score) > total_order_key(b.score); });
  if (limit && rows.size() > *limit) rows.resize(*limit);
  std::vector<uint64_t> ids;
  std::vector<float> scores;
  ids.reserve(rows.size());
  scores.reserve(rows.size());
  for (const ScoredRow& r : rows) {
    ids.push_back(r.row_id);
    scores.push_back(r.score);
  }
  auto out = arrow::RecordBatch::try_new(fts_result_schema(), {arrow::UInt64Array::from_vector(std::move(ids)),
                                                               arrow::Float32Array::from_vector(std::move(scores))});
  if (!out) return std::unexpected(sql::SqlError::from_arrow(out.error()));
  return std::move(*out);
}

sql::SendableRecordBatchStream one_batch_stream(std::function<sql::Result<arrow::RecordBatch>()> f) {
  auto done = std::make_shared<bool>(false);
  return sql::stream_from_fn(fts_result_schema(), [f = std::move(f), done]() -> sql::BatchResult {
    if (*done) return std::optional<arrow::RecordBatch>();
    *done = true;
    auto batch = f();
    if (!batch) return std::unexpected(std::move(batch).error());
    return std::optional<arrow::RecordBatch>(std::move(*batch));
  });
}

}  // namespace vimra

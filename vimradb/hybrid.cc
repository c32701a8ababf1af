/*
 * Answers a vector query that may also carry a full-text search. Without one the query goes
 * straight to the vector path; with one, both searches run at the same time and their batches are
 * fused into a single result batch. Fusing gives both sides matching schemas, optionally turns
 * scores into ranks, normalizes them, lets a reranker merge and order the rows, and then applies
 * the limit. Row ids tie the two sides together, so both searches are made to return them, and
 * they are removed at the end unless the caller asked for them.
 */
#include "vimradb/hybrid.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <set>

#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/arithmetic.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/datum.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "platform/rt/pool.h"
#include "platform/rt/stream.h"
#include "vimra-core/field.h"
#include "vimra-core/tasks.h"
#include "vimradb/connection.h"

namespace vimradb {
namespace {

// The vector side carries its scores under the first name and the full-text side under the second;
// the fusion below looks each one up by name.
constexpr const char* kDistance = "_distance";
constexpr const char* kScore = "_score";

// ["a", "b"]: the batch's column names for error texts.
std::string column_list(const arrow::Schema& schema) {
  std::string out = "[";
  for (size_t i = 0; i < schema.num_fields(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + schema.field(i)->name() + "\"";
  }
  return out + "]";
}

// A key whose unsigned order is the IEEE 754 total order of the float.
uint32_t total_order_key(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  // Setting the top bit of a positive float lifts it above all negatives; inverting a negative
  // makes a larger magnitude a smaller key. So -1.0 (0xBF800000) becomes 0x407FFFFF and 1.0
  // (0x3F800000) becomes 0xBF800000. -0.0 and 0.0 get neighbouring but different keys, and NaNs
  // have a fixed place too.
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

// A score column with its position, so that the recomputed values can go back to the same place.
// The shared pointer keeps the values alive independently of the batch.
struct ScoreColumn {
  size_t index;
  std::shared_ptr<const arrow::Float32Array> values;
};

Result<ScoreColumn> score_column(const arrow::RecordBatch& batch, const std::string& column) {
  auto index = batch.schema()->index_of(column);
  if (!index) {
    return std::unexpected(VimraDBError::invalid_input(
        fmt::format("expected column {} not found in rank. found columns {}", column, column_list(*batch.schema()))));
  }
  auto values = arrow::downcast<arrow::Float32Array>(batch.column(*index));
  if (!values) {
    // The engine's searches always give Float32 scores; anything else is refused, not read.
    return std::unexpected(VimraDBError::invalid_input(fmt::format(
        "column {} must be Float32, found {}", column, batch.column(*index)->data_type()->to_string())));
  }
  return ScoreColumn{*index, std::move(values)};
}

// The schema is reused unchanged, so the new column needs the old one's type and the batch's row
// count. The input batch itself is not modified.
Result<arrow::RecordBatch> replace_column(const arrow::RecordBatch& batch, size_t index, arrow::ArrayRef column) {
  std::vector<arrow::ArrayRef> columns = batch.columns();
  columns[index] = std::move(column);
  return VIMRA_TRY(arrow::RecordBatch::try_new(batch.schema(), std::move(columns)));
}

// Callers take a null result to mean that the batch has no usable row id column.
std::shared_ptr<const arrow::UInt64Array> row_ids_of(const arrow::RecordBatch& batch) {
  return arrow::downcast<arrow::UInt64Array>(batch.column_by_name(vimra::kRowIdColumn));
}

// The one batch of a hybrid result, then the end.
class OneBatchStream final : public ResultBatchStream {
 public:
  // Members are initialized in declaration order, so schema_ is read from the parameter before
  // batch_ moves it away. Swapping the two declarations would read a moved-from batch.
  explicit OneBatchStream(arrow::RecordBatch batch) : schema_(batch.schema()), batch_(std::move(batch)) {}
  arrow::SchemaRef schema() const override { return schema_; }

 protected:
  Result<std::optional<arrow::RecordBatch>> pull() override {
    std::optional<arrow::RecordBatch> out = std::move(batch_);
    // Moving from an optional leaves it engaged. Without the reset the next pull would hand out
    // the emptied batch instead of the end.
    batch_.reset();
    return out;
  }

 private:
  arrow::SchemaRef schema_;
  std::optional<arrow::RecordBatch> batch_;
};

}  // namespace

// Gives the full-text schema for a query in which only the vector side returned batches. The first
// matching field is renamed and the rest keep their names, types and order.
arrow::SchemaRef rename_distance_to_score(const arrow::Fields& fields) {
  arrow::Fields out = fields;
  for (auto& f : out) {
    if (f->name() == kDistance) {
      f = f->with_name(kScore);
      break;
    }
  }
  return std::make_shared<const arrow::Schema>(std::move(out));
}

// Replaces scores by ranks that grow with the value, nulls counting as smallest. For [0.2, 0.5,
// 0.5, null] one null gives a starting rank of 1; the two 0.5 end at sorted position 3 and get 1 +
// 3 = 4, and 0.2 gets 1 + 1 = 2, so the result is [2, 4, 4, 1].
Result<arrow::RecordBatch> rank_scores(arrow::RecordBatch batch, const std::string& column) {
  auto col = VIMRA_TRY(score_column(batch, column));
  // The column is checked first, so a missing or mistyped one is an error even for an empty batch.
  if (batch.num_rows() == 0) return batch;
  const arrow::Float32Array& values = *col.values;
  const int64_t n = values.length();
  std::vector<std::pair<uint32_t, int64_t>> present;
  for (int64_t i = 0; i < n; ++i) {
    if (!values.is_null(i)) present.emplace_back(total_order_key(values.value(i)), i);
  }
  // Sorting integer keys keeps the comparison valid when NaNs are present, which operator< on
  // floats would not. Each key carries its row number, so ranks can be written back in the batch's
  // row order.
  std::sort(present.begin(), present.end());
  const auto nulls = static_cast<uint32_t>(n - static_cast<int64_t>(present.size()));
  // Every row starts with the null count, which is the rank that the null rows keep; the loop
  // overwrites the others.
  std::vector<float> ranks(static_cast<size_t>(n), static_cast<float>(nulls));
  // From the largest value down: a group of equal values takes the rank of its last member.
  size_t end = present.size();
  while (end > 0) {
    size_t begin = end - 1;
    while (begin > 0 && present[begin - 1].first == present[end - 1].first) --begin;
    // `end` is one past the group, hence the 1-based position of its last member; the nulls before
    // it are added on top.
    const auto rank = static_cast<float>(nulls + static_cast<uint32_t>(end));
    for (size_t j = begin; j < end; ++j) ranks[static_cast<size_t>(present[j].second)] = rank;
    end = begin;
  }
  return replace_column(batch, col.index, arrow::Float32Array::from_vector(std::move(ranks)));
}

// Maps each score to (score - min) / divisor: [1, 2, 3] has min 1 and spread 2 and becomes [0,
// 0.5, 1]. The direction is kept, so the smallest distance goes to 0.
Result<arrow::RecordBatch> normalize_scores(arrow::RecordBatch batch, const std::string& column) {
  auto col = VIMRA_TRY(score_column(batch, column));
  if (batch.num_rows() == 0) return batch;
  const arrow::Float32Array& values = *col.values;
  std::optional<float> lo;
  std::optional<float> hi;
  for (int64_t i = 0; i < values.length(); ++i) {
    if (values.is_null(i)) continue;
    const float v = values.value(i);
    if (!lo || total_order_key(v) < total_order_key(*lo)) lo = v;
    if (!hi || total_order_key(v) > total_order_key(*hi)) hi = v;
  }
  const float min = lo.value_or(0.0f);
  const float max = hi.value_or(0.0f);
  const float spread = max - min;
  // Nearly equal scores are divided by the maximum, not by a tiny spread: [2, 2] gives (2 - 2) / 2
  // = 0 for both rows.
  const float divisor = spread < 1e-4f ? max : spread;
  // Reached with a zero divisor when all scores are zero or null, for example; the batch is then
  // returned as it came, without dividing by zero.
  if (divisor == 0.0f) return batch;
  auto shifted = VIMRA_TRY(arrow::compute::sub(arrow::compute::Datum(col.values),
                                     arrow::compute::scalar(arrow::Float32Array::from_vector({min}))));
  auto scaled = VIMRA_TRY(arrow::compute::div(arrow::compute::Datum(shifted),
                                    arrow::compute::scalar(arrow::Float32Array::from_vector({divisor}))));
  return replace_column(batch, col.index, std::move(scaled));
}

// ---- rerankers ----

Result<arrow::RecordBatch> Reranker::merge_results(arrow::RecordBatch vector_results,
                                                   arrow::RecordBatch fts_results) const {
  // Columns are matched by position; the full-text side's names win.
  const arrow::SchemaRef schema = fts_results.schema();
  // The loop below indexes both batches by the full-text side's column count, so the counts must
  // agree.
  if (vector_results.num_columns() != fts_results.num_columns()) {
    return std::unexpected(VimraDBError::arrow(arrow::Error::invalid_argument(fmt::format(
        "cannot merge {} columns with {} columns", vector_results.num_columns(), fts_results.num_columns()))));
  }
  std::vector<arrow::ArrayRef> columns;
  for (size_t i = 0; i < fts_results.num_columns(); ++i) {
    // Vector rows come first in every column. The deduplication below depends on that order to
    // decide which copy of a row survives.
    auto c = VIMRA_TRY(arrow::compute::concat(std::vector<arrow::ArrayRef>{vector_results.column(i), fts_results.column(i)}));
    columns.push_back(std::move(c));
  }
  // Under the full-text schema, the vector side's distances now sit in the score column.
  auto merged = VIMRA_TRY(arrow::RecordBatch::try_new(schema, std::move(columns)));
  auto ids = row_ids_of(merged);
  if (!ids) {
    return std::unexpected(VimraDBError::invalid_input(fmt::format(
        "could not find expected column {} while merging results. found columns {}", vimra::kRowIdColumn, column_list(*schema))));
  }
  std::set<uint64_t> seen;
  std::vector<bool> keep(static_cast<size_t>(ids->length()));
  // insert reports true only for the first sight of an id, so a row found by both sides keeps its
  // vector copy. Vector ids [7, 3] and full-text ids [3, 9] give the mask [true, true, false,
  // true] and the rows 7, 3, 9.
  for (int64_t i = 0; i < ids->length(); ++i) keep[static_cast<size_t>(i)] = seen.insert(ids->value(i)).second;
  return VIMRA_TRY(arrow::compute::filter_record_batch(merged, *arrow::BooleanArray::from_vector(keep)));
}

std::string RRFReranker::debug_string() const { return fmt::format("RRFReranker {{ k: {:.1f} }}", k_); }

Result<arrow::RecordBatch> RRFReranker::rerank_hybrid(const std::string& /*query*/, arrow::RecordBatch vector_results,
                                                      arrow::RecordBatch fts_results) const {
  auto vec_ids = row_ids_of(vector_results);
  if (!vec_ids) {
    return std::unexpected(VimraDBError::invalid_input(fmt::format("expected column {} not found in vector_results. found columns {}",
                                                                   vimra::kRowIdColumn, column_list(*vector_results.schema()))));
  }
  auto fts_ids = row_ids_of(fts_results);
  if (!fts_ids) {
    return std::unexpected(VimraDBError::invalid_input(fmt::format("expected column {} not found in fts_results. found columns {}",
                                                                   vimra::kRowIdColumn, column_list(*fts_results.schema()))));
  }
  // Reciprocal rank fusion looks at row positions, not at score values, so each side must arrive
  // with its best row first. With k_ = 60, vector ids [7, 3] and full-text ids [3, 9], row 7 gets
  // 1/60 = 0.0167, row 3 gets 1/61 + 1/60 = 0.0331 and row 9 gets 1/61 = 0.0164, for the final
  // order 3, 7, 9.
  std::map<uint64_t, float> scores;
  for (const auto* ids : {vec_ids.get(), fts_ids.get()}) {
    for (int64_t i = 0; i < ids->length(); ++i) {
      const float contribution = 1.0f / (static_cast<float>(i) + k_);
      auto [it, fresh] = scores.emplace(ids->value(i), contribution);
      if (!fresh) it->second += contribution;
    }
  }
  // The batches are given away here, so the scores had to be gathered from their ids before.
  auto merged = VIMRA_TRY(merge_results(std::move(vector_results), std::move(fts_results)));
  // merge_results has already refused a merged batch without row ids, so the pointer is not tested
  // again.
  auto ids = row_ids_of(merged);
  std::vector<float> fused;
  fused.reserve(static_cast<size_t>(merged.num_rows()));
  // Each merged id came from one of the two sides, so the lookup finds an entry and never inserts
  // a zero.
  for (int64_t i = 0; i < ids->length(); ++i) fused.push_back(scores[ids->value(i)]);
  auto score = arrow::Float32Array::from_vector(std::move(fused));
  arrow::compute::SortOptions order;
  order.descending = true;
  order.nulls_first = true;
  // One permutation is applied to all columns and to the score, which keeps each row's values
  // together.
  auto perm = VIMRA_TRY(arrow::compute::sort_to_indices(*score, order));
  std::vector<arrow::ArrayRef> columns;
  arrow::Fields fields = merged.schema()->fields();
  for (const auto& c : merged.columns()) {
    auto taken = VIMRA_TRY(arrow::compute::take(*c, *perm));
    columns.push_back(std::move(taken));
  }
  auto sorted_score = VIMRA_TRY(arrow::compute::take(*score, *perm));
  columns.push_back(std::move(sorted_score));
  fields.push_back(arrow::field(kRelevanceScoreColumn, arrow::float32(), false));
  return VIMRA_TRY(arrow::RecordBatch::try_new(std::make_shared<const arrow::Schema>(std::move(fields)), std::move(columns)));
}

// ---- the hybrid query ----

Result<arrow::RecordBatch> fuse_hybrid_results(const TableQueryRequest& request,
                                               std::vector<arrow::RecordBatch> vector_batches,
                                               std::vector<arrow::RecordBatch> fts_batches) {
  // A side without batches has no schema of its own, so one is derived from the other side. Both
  // then have the same number of columns, as merge_results requires, and the score column has the
  // name that each side's normalization looks for.
  arrow::SchemaRef vec_schema;
  arrow::SchemaRef fts_schema;
  if (!vector_batches.empty() && !fts_batches.empty()) {
    vec_schema = vector_batches.front().schema();
    fts_schema = fts_batches.front().schema();
  } else if (!vector_batches.empty()) {
    vec_schema = vector_batches.front().schema();
    fts_schema = rename_distance_to_score(vec_schema->fields());
  } else if (!fts_batches.empty()) {
    fts_schema = fts_batches.front().schema();
    arrow::Fields fields = fts_schema->fields();
    for (auto& f : fields) {
      if (f->name() == kScore) f = f->with_name(kDistance);
    }
    vec_schema = std::make_shared<const arrow::Schema>(std::move(fields));
  } else {
    // With no batches at all, these minimal schemas let the usual steps run on zero rows, so the
    // caller gets an empty batch with a schema and not an error.
    fts_schema = std::make_shared<const arrow::Schema>(
        arrow::Fields{arrow::field(kScore, arrow::float32(), false), arrow::field(std::string(vimra::kRowIdColumn), arrow::uint64(), false)});
    vec_schema = std::make_shared<const arrow::Schema>(
        arrow::Fields{arrow::field(kDistance, arrow::float32(), false), arrow::field(std::string(vimra::kRowIdColumn), arrow::uint64(), false)});
  }
  auto vec = VIMRA_TRY(arrow::compute::concat_batches(vec_schema, vector_batches));
  auto fts = VIMRA_TRY(arrow::compute::concat_batches(fts_schema, fts_batches));
  arrow::RecordBatch vec_batch = std::move(vec);
  arrow::RecordBatch fts_batch = std::move(fts);

  // Ranks replace the raw scores before normalization, which runs in either case: the ranks [2, 4,
  // 4, 1] are then scaled to [1/3, 1, 1, 0].
  if (request.score_normalization == NormalizeMethod::Rank) {
    vec_batch = VIMRA_TRY(rank_scores(std::move(vec_batch), kDistance));
    fts_batch = VIMRA_TRY(rank_scores(std::move(fts_batch), kScore));
  }
  auto v = VIMRA_TRY(normalize_scores(std::move(vec_batch), kDistance));
  auto f = VIMRA_TRY(normalize_scores(std::move(fts_batch), kScore));

  std::shared_ptr<const Reranker> reranker = request.reranker;
  if (!reranker) reranker = std::make_shared<const RRFReranker>(60.0f);
  if (!request.full_text_search) return std::unexpected(VimraDBError::runtime("there should be an FTS search"));
  const std::string text = request.full_text_search->query.query_text();
  auto reranked = VIMRA_TRY(reranker->rerank_hybrid(text, std::move(v), std::move(f)));
  arrow::RecordBatch result = std::move(reranked);
  // The reranker may be the caller's own, so its result is checked for the relevance column before
  // anything is cut from it.
  if (!result.schema()->index_of(kRelevanceScoreColumn)) {
    return std::unexpected(VimraDBError::schema(
        fmt::format("rerank_hybrid must return a RecordBatch with a column named {}", kRelevanceScoreColumn)));
  }
  // The clamp keeps a huge unsigned limit from turning negative in the cast. The cut comes after
  // reranking and keeps the first rows, so a reranker has to return its best rows first.
  const auto limit = static_cast<int64_t>(std::min<uint64_t>(request.limit.value_or(10), INT64_MAX));
  if (result.num_rows() > limit) result = result.slice(0, limit);
  // This is the caller's own flag; execute_hybrid asks both sides for row ids regardless of it.
  if (!request.with_row_id) {
    // A reranker that dropped `_rowid` is refused, not passed on: its rows could not be
    // told apart from a result that kept the column the caller did not ask for.
    const size_t idx = VIMRA_TRY(result.schema()->try_index_of(vimra::kRowIdColumn));
    result = VIMRA_TRY(result.remove_column(idx));
  }
  return result;
}

Result<ResultBatchStreamRef> TableVectorQuery::execute_with_options(const QueryExecutionOptions& options) const {
  if (request_.base.full_text_search) return execute_hybrid(options);
  return execute_vector(options);
}

namespace {

// Every batch of one side of a hybrid query, until it ends or a side has failed (`failed`
// not 0): its execution's error, or its first failed batch, is the side's answer.
Result<std::vector<arrow::RecordBatch>> collect_while_neither_failed(Result<ResultBatchStreamRef> executed,
                                                                     const std::atomic<int>& failed) {
  auto source = VIMRA_TRY(std::move(executed));
  std::vector<arrow::RecordBatch> batches;
  // The flag is read between pulls, so a pull already under way is finished first. Stopping on it
  // returns a partial list as a success, which execute_hybrid must not use; it returns the other
  // side's error instead.
  while (failed.load() == 0) {
    auto item = VIMRA_TRY(source->next());
    if (!item) break;
    batches.push_back(std::move(*item));
  }
  return batches;
}

}  // namespace

Result<ResultBatchStreamRef> TableVectorQuery::execute_hybrid(const QueryExecutionOptions& options) const {
  // The changes are made on copies. request_ keeps the caller's row id choice and the search text,
  // and the fusion needs both.
  TableQueryRequest fts_request = request_.base;
  fts_request.with_row_id = true;
  TableVectorQueryRequest vec_request = request_;
  vec_request.base.with_row_id = true;
  // The vector side must run as a plain vector query, without the text search that selected this
  // path.
  vec_request.base.full_text_search.reset();

  // Both sides run at once, the full-text one (its execution, then its collection) on a task
  // and the vector one on this thread, so that their waits overlap. Executing one and then the
  // other, then pulling a batch of each in turn, gives the same results, but hybrid_bench had
  // it at 1.13-1.25x the slower side alone, this form at 0.99-1.07x (100,000 rows). The first
  // side to fail ends the query with its error: the other stops at its next pull, and what it
  // holds is dropped before the query returns.
  // 0 while neither side failed, else the side that failed first: 1 full text, 2 vector.
  auto failed = std::make_shared<std::atomic<int>>(0);
  auto fail_first = [](std::atomic<int>& first, int side) {
    int none = 0;
    // The exchange succeeds only while the value is still 0, so when both sides fail, one of them
    // is recorded and the other gets false.
    return first.compare_exchange_strong(none, side);
  };
  // The task owns its table handle, request, options and flag, and does not capture `this`. It is
  // mutable so that the request can be moved into the query.
  auto fts_side = rt::spawn([table = table_, fts_request = std::move(fts_request), options,
                             failed, fail_first]() mutable -> Result<std::vector<arrow::RecordBatch>> {
    auto out = collect_while_neither_failed(TableQuery(table, std::move(fts_request)).execute_with_options(options),
                                            *failed);
    if (!out) fail_first(*failed, 1);
    return out;
  });
  auto vec_collected =
      collect_while_neither_failed(TableVectorQuery(table_, std::move(vec_request)).execute_vector(options), *failed);
  // The flag is touched only if this side failed. Setting it also tells the full-text side to
  // stop.
  const bool vector_failed_first = !vec_collected && fail_first(*failed, 2);
  // Waits for the task on every path, including after a vector failure, so no work outlives the
  // call.
  auto fts_joined = fts_side.get();
  if (vector_failed_first) return std::unexpected(std::move(vec_collected).error());
  // The outer error means that the task itself did not complete; an error of the search is in the
  // inner result, unwrapped next.
  if (!fts_joined) return std::unexpected(vimra::join_error_map<VimraDBError>()(std::move(fts_joined).error()));
  // If the full-text side failed first, its error leaves here, before the possibly partial vector
  // rows are looked at. Past this line neither side has failed, so both lists are complete.
  auto fts_batches = VIMRA_TRY(std::move(*fts_joined));
  auto vec_rows = VIMRA_TRY(std::move(vec_collected));

  auto fused = VIMRA_TRY(fuse_hybrid_results(request_.base, std::move(vec_rows), std::move(fts_batches)));
  return std::make_unique<OneBatchStream>(std::move(fused));
}

}  // namespace vimradb

#pragma once
// Updating rows: chosen columns get new values from SQL expressions over the row's current
// values, in every row a filter matches. Changed rows go whole into new fragments, their
// old copies are marked deleted, and one Update commits both. A lost commit conflict redoes
// the whole change on the newest version, within a retry count and a time limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rt/clock.h"
#include "platform/sql/expr.h"
#include "platform/sql/exec/stream.h"
#include "platform/sql/physical_expr.h"
#include "vimra-core/error.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// Column name and its expression; names are unique, the last assignment of a name wins.
using UpdateMap = std::vector<std::pair<std::string, sql::PhysicalExprRef>>;

struct UpdateData {
  std::vector<uint64_t> removed_fragment_ids;
  std::vector<Fragment> updated_fragments;
  std::vector<Fragment> new_fragments;
  RowIdTreeMap affected_rows;
  uint64_t rows_written = 0;
};

struct UpdateJobResult {
  std::shared_ptr<const Dataset> new_dataset;
  uint64_t rows_updated = 0;
};

class UpdateJob {
 public:
  std::shared_ptr<const Dataset> dataset;
  std::optional<sql::ExprRef> condition;
  std::shared_ptr<const UpdateMap> updates;
  uint32_t conflict_retries = 10;
  std::chrono::nanoseconds retry_timeout = std::chrono::seconds(30);
  // Elapsed time and the waits between attempts.
  rt::Clock* clock = &rt::Clock::system();
  // Runs between an attempt's rewrite and its commit (the attempt number from 0): where a
  // test puts the concurrent writer the commit then meets.
  std::function<void(uint32_t)> before_commit;

  // Runs the job to one committed version (exactly one, also when no row matched).
  Result<UpdateJobResult> execute() const;
  // One attempt's work over `dataset`: nothing is committed.
  Result<UpdateData> rewrite() const;
};

class UpdateBuilder {
 public:
  explicit UpdateBuilder(std::shared_ptr<const Dataset> dataset);

  // InvalidInput (the planner's error as source) for a filter that does not parse or plan.
  Result<UpdateBuilder*> set_condition(std::string_view filter);
  // `column` = `expression`, cast to the column's type when it differs. Unknown column:
  // InvalidInput; a dotted name: NotSupported.
  Result<UpdateBuilder*> set(std::string_view column, std::string_view expression);
  UpdateBuilder& conflict_retries(uint32_t n) {
    conflict_retries_ = n;
    return *this;
  }
  UpdateBuilder& retry_timeout(std::chrono::nanoseconds t) {
    retry_timeout_ = t;
    return *this;
  }
  // NotSupported with a blob column in the dataset; InvalidInput "No updates provided".
  Result<UpdateJob> build() const;

 private:
  std::shared_ptr<const Dataset> dataset_;
  std::optional<sql::ExprRef> condition_;
  std::vector<std::pair<std::string, sql::ExprRef>> updates_;
  uint32_t conflict_retries_ = 10;
  std::chrono::nanoseconds retry_timeout_ = std::chrono::seconds(30);
};

// Each input batch with the assigned columns replaced, in input order, at most `width`
// batches evaluated at once on blocking threads. Every assignment reads the input batch as
// it came, so `a = b, b = a` swaps.
sql::SendableRecordBatchStream update_stream(sql::SendableRecordBatchStream input,
                                             std::shared_ptr<const UpdateMap> updates, size_t width);

// The new values of one batch (exposed for tests).
Result<arrow::RecordBatch> apply_updates(const arrow::RecordBatch& batch, const UpdateMap& updates);

}  // namespace vimra

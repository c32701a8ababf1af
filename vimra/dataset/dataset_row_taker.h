#pragma once
// The narrow view of a dataset that index code reads rows through: its debug text, its
// schema, and a take of rows by row id with chosen columns in the order asked for.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-core/tasks.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

class DatasetRowTaker {
 public:
  virtual ~DatasetRowTaker() = default;
  virtual std::string debug_string() const = 0;
  virtual const Schema& schema() const = 0;
  // Nothing runs until the work runs. Row ids mean what the dataset's `_rowid` means (stable
  // ids or addresses); the columns come in the projection's order, without `_rowaddr`. An
  // empty list reads nothing and gives an empty batch of those columns.
  virtual Work<arrow::RecordBatch> take_rows(const std::vector<uint64_t>& row_ids, const Schema& projection) const = 0;
};

// The dataset's own taker; it shares the handle and keeps no state of its own.
std::shared_ptr<const DatasetRowTaker> dataset_row_taker(std::shared_ptr<const Dataset> dataset);

}  // namespace vimra

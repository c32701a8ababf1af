#pragma once
// The dataset as index code sees it: its debug text, the schema of the version it is open
// at, and a take of rows by row id with chosen columns. The dataset implements it (vimra);
// index code holds only this view.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-core/tasks.h"

namespace vimra::index {

class DatasetRowTaker {
 public:
  virtual ~DatasetRowTaker() = default;
  virtual std::string debug_string() const = 0;
  // The schema of the version the dataset is open at; valid as long as the taker.
  virtual const Schema& schema() const = 0;
  // Nothing runs until the work runs; the work owns copies of its inputs. Row ids mean what
  // the dataset's `_rowid` means (stable ids or addresses); the columns come in the
  // projection's order, the rows in the order of the ids. Rows deleted since the ids were
  // taken are left out, so a caller pairing rows with ids compares the counts. An empty
  // list reads nothing and gives an empty batch of those columns.
  virtual Work<arrow::RecordBatch> take_rows(const std::vector<uint64_t>& row_ids, const Schema& projection) const = 0;
};

using DatasetRowTakerRef = std::shared_ptr<const DatasetRowTaker>;

}  // namespace vimra::index

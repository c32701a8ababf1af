#pragma once
// The column-update side of a merge-insert whose source holds only some of the dataset's
// columns: the classified rows (source columns, then the target row's `_rowaddr`, null for a
// new row) grouped by fragment; each touched fragment gets one new data file of the updated
// columns, new rows become new fragments holding the source's columns.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/sql/exec/stream.h"
#include "vimra-core/error.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

struct ColumnUpdateResult {
  std::vector<Fragment> updated_fragments;
  std::vector<Fragment> new_fragments;
  std::vector<uint32_t> fields_modified;
};

// The rows are sorted through a sort that spills to disk and handed out one fragment's run
// at a time, up to the store's I/O parallelism of runs at once and within the "MergeInsert"
// share of the memory pool. InvalidInput when two source rows name the same target row: the
// rewritten file would no longer line up with its fragment; nothing is committed then.
Result<ColumnUpdateResult> update_columns_by_fragment(std::shared_ptr<const Dataset> dataset,
                                                      sql::SendableRecordBatchStream classified);

// One fragment's rewrite: `rows` hold the new values and `_rowaddr`, ascending, each
// address once and of this fragment. The fragment's record with the new file appended.
Result<Fragment> update_fragment_columns(const FileFragment& fragment, const arrow::RecordBatch& rows);

}  // namespace vimra

#pragma once
// The dataset seen through the index code's `RowSource`: its debug text, its schema and a
// take of rows by row id.

#include <memory>

#include "vimra-index/common/row_source.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// The dataset's own row source; it shares the handle and keeps no state of its own.
std::shared_ptr<const index::RowSource> dataset_row_source(std::shared_ptr<const Dataset> dataset);

}  // namespace vimra

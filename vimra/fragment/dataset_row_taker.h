#pragma once
// The dataset seen through the index code's `DatasetRowTaker`: its debug text, its schema
// and a take of rows by row id.

#include <memory>

#include "vimra-index/common/dataset_row_taker.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// The dataset's own row taker; it shares the handle and keeps no state of its own.
std::shared_ptr<const index::DatasetRowTaker> dataset_row_taker(std::shared_ptr<const Dataset> dataset);

}  // namespace vimra

#pragma once
// Creating an index on one column of a dataset: the request is checked against the schema
// and the indices already there, a fresh uuid names the index directory, the kind's builder
// writes the files, and one CreateIndex commit records the new entry (an entry of the same
// name is replaced by it).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-index/common/index_params.h"
#include "vimra-index/common/index_type.h"
#include "vimra-index/scalar/inverted/params.h"
#include "vimra-index/vector/vector_index.h"
#include "vimra-io/reader.h"
#include "vimra/dataset/dataset.h"
#include "vimra/dataset/index_extension.h"

namespace vimra {

// Creates the index and moves `dataset` to the version that records it; on any error the
// handle stays where it was and nothing is committed (files already written stay
// unreferenced until cleanup). `train` off, or a dataset without rows, builds an index over
// no rows that covers no fragment.
Status create_index(Dataset& dataset, std::vector<std::string> columns, index::IndexType index_type,
                    std::optional<std::string> name, std::shared_ptr<const index::IndexParams> params, bool replace,
                    bool train = true);

// The creation time an index record gets: now, in UTC.
table_format::UtcDateTime index_created_now();

// Trains the full-text index of `column` into `_indices/<uuid>` of the dataset.
Status build_full_text_index(const Dataset& dataset, const std::string& column, const std::string& uuid,
                             const index::InvertedIndexParams& params, bool train);

}  // namespace vimra

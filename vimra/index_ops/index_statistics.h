#pragma once
// Index statistics: one index of a dataset version described as compact JSON whose object
// keys come out sorted. The two system indices answer with statistics of their own.

#include <string>
#include <string_view>

#include "vimra-core/error.h"
#include "vimra/dataset/dataset.h"
#include "vimra/write/write_settings.h"

namespace vimra {

// The statistics text of the index `name`. When the version shows a defect older writers
// left (a fragment without a row count, a fragment covered by two deltas) and the settings
// allow migration, one delete of no rows on a copy of the handle repairs it and the answer
// describes the repaired version; a defect that is still there afterwards is returned as its
// `Internal` error. The caller's handle never moves.
Result<std::string> index_statistics(const Dataset& dataset, std::string_view name,
                                     const WriteSettings& settings = WriteSettings::from_process());

}  // namespace vimra

#pragma once
// The IVF index builder's stages that run over the whole column.

#include <memory>
#include <optional>
#include <string>

#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/ivf/shuffle_reader.h"
#include "vimra-index/vector/ivf/shuffler.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/quantizer/quantizer.h"
#include "vimra/ivf_training.h"
#include "vimra/precomputed_partitions.h"

namespace vimra {

// The shuffle stage: every batch of `input` (none: an empty reader) runs through the chain
// of the quantizer, with the partitions of `ivf_params`' precomputed file where it names
// one, as tasks of an ordered window of `get_num_compute_intensive_cpus()`; the shuffler
// writes the result. Input without batches writes nothing and gives a reader of empty
// partitions in `output_dir`. An error as the first item, or a task that never gives a
// result (Internal), is the stage's error.
Result<std::shared_ptr<index::ShuffleReader>> shuffle_transformed(
    index::PartitionStream input, const index::IvfModel& ivf, const index::Quantizer& quantizer,
    linalg::DistanceType distance_type, const std::string& column, const std::optional<IvfBuildParams>& ivf_params,
    const index::Shuffler& shuffler, io::ObjectStoreRef store, const objstore::Path& output_dir);

}  // namespace vimra

#pragma once
// A dataset version's schema as the source of projections over it.

#include <memory>

#include "vimra-core/projection.h"

namespace vimra {

class Dataset;

// The dataset version's schema as a projection source; the dataset is kept alive by it.
std::shared_ptr<const SchemaSource> dataset_schema_source(std::shared_ptr<const Dataset> dataset);
// A projection over the dataset version's schema that selects nothing: no field, no row
// column, blobs as descriptions.
Projection empty_projection(std::shared_ptr<const Dataset> dataset);

}  // namespace vimra

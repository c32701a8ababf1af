// The builder of IVF_HNSW_PQ: (HNSW, ProductQuantizer).
#include "vimra/vector_build/ivf_builder_impl.h"

namespace vimra {

template class IvfIndexBuilder<index::HNSW, index::ProductQuantizer>;

}  // namespace vimra

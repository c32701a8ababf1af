// The builder of IVF_HNSW_FLAT: (HNSW, FlatQuantizer).
#include "vimra/vector_build/ivf_builder_impl.h"

namespace vimra {

template class IvfIndexBuilder<index::HNSW, index::FlatQuantizer>;

}  // namespace vimra

// The builder of IVF_HNSW_SQ: (HNSW, ScalarQuantizer).
#include "vimra/vector_build/ivf_builder_impl.h"

namespace vimra {

template class IvfIndexBuilder<index::HNSW, index::ScalarQuantizer>;

}  // namespace vimra

// The builder of IVF_HNSW_SQ: (HNSW, ScalarQuantizer).
#include "vimra/ivf_builder_impl.h"

namespace vimra {

template class IvfIndexBuilder<index::HNSW, index::ScalarQuantizer>;

}  // namespace vimra

// The builder of IVF_PQ: (FlatIndex, ProductQuantizer).
#include "vimra/vector_build/ivf_builder_impl.h"

namespace vimra {

template class IvfIndexBuilder<index::FlatIndex, index::ProductQuantizer>;

}  // namespace vimra

// The builder of IVF_SQ: (FlatIndex, ScalarQuantizer).
#include "vimra/vector_build/ivf_builder_impl.h"

namespace vimra {

template class IvfIndexBuilder<index::FlatIndex, index::ScalarQuantizer>;

}  // namespace vimra

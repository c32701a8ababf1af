// The builder of IVF_FLAT: (FlatIndex, FlatQuantizer).
#include "vimra/vector_build/ivf_builder_impl.h"

namespace vimra {

template class IvfIndexBuilder<index::FlatIndex, index::FlatQuantizer>;

}  // namespace vimra

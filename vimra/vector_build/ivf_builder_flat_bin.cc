// The builder of IVF_FLAT over binary vectors: (FlatIndex, FlatBinQuantizer).
#include "vimra/vector_build/ivf_builder_impl.h"

namespace vimra {

template class IvfIndexBuilder<index::FlatIndex, index::FlatBinQuantizer>;

}  // namespace vimra

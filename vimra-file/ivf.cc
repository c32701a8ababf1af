#include "vimra-file/ivf.h"

namespace vimra::datafile {

uint64_t ivf_message_encoded_len(const vimra::index::Ivf& ivf) { return ivf.ByteSizeLong(); }

std::vector<uint8_t> ivf_encode_to_vec(const vimra::index::Ivf& ivf) {
  const uint64_t n = ivf_message_encoded_len(ivf);
  std::vector<uint8_t> out;
  out.reserve(n);
  out.resize(n);
  if (n > 0) ivf.SerializeWithCachedSizesToArray(out.data());
  return out;
}

}  // namespace vimra::datafile

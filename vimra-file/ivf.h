#pragma once
// Encoding the IVF model record that vector index files keep as a global buffer, its
// buffer number recorded under the schema-metadata key "vimra:ivf".

#include <cstdint>
#include <vector>

#include "vimra-file/ivf.pb.h"

namespace vimra::datafile {

inline constexpr const char* kIvfMetadataKey = "vimra:ivf";

// The exact length `ivf_encode_to_vec` produces.
uint64_t ivf_message_encoded_len(const vimra::index::Ivf& ivf);
// The record's bytes, in a vector whose capacity is its length.
std::vector<uint8_t> ivf_encode_to_vec(const vimra::index::Ivf& ivf);

}  // namespace vimra::datafile

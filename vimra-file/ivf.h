#pragma once
// Encoding the IVF model record that vector index files keep as a global buffer, its
// buffer number recorded under the schema-metadata key "vimra:ivf".

#include <cstdint>
#include <string>
#include <vector>

#include "vimra-file/ivf.pb.h"

namespace vimra::datafile {

inline constexpr const char* kIvfMetadataKey = "vimra:ivf";

// The exact length `ivf_encode_to_vec` produces.
uint64_t ivf_message_encoded_len(const vimra::index::Ivf& ivf);
// The record's bytes, in a vector whose capacity is its length.
std::vector<uint8_t> ivf_encode_to_vec(const vimra::index::Ivf& ivf);

// The records' text forms for diagnostics: "Tensor { data_type: Float32, shape: [2, 3], data:
// [...] }" (the element type by its name, Bfloat16 to Uint64, or its code) and "Ivf {
// centroids: [...], offsets: [...], lengths: [...], centroids_tensor: Some(Tensor { .. }),
// loss: None }". The alternate form puts one field per line, indented by four spaces.
std::string debug_string(const vimra::index::Tensor& tensor, bool alternate = false);
std::string debug_string(const vimra::index::Ivf& ivf, bool alternate = false);

}  // namespace vimra::datafile

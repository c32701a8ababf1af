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
// "Pq { num_bits: 8, num_sub_vectors: 16, dimension: 128, codebook: [..], codebook_tensor:
// None }", "Transform { position: 0, shape: [4, 4], r#type: 0 }", "DiskAnn { spec: 1, filename:
// \"g\", r: 0, alpha: 1.2, l: 0, entries: [] }" and "Flat".
std::string debug_string(const vimra::index::Pq& pq, bool alternate = false);
std::string debug_string(const vimra::index::Transform& transform, bool alternate = false);
std::string debug_string(const vimra::index::DiskAnn& diskann, bool alternate = false);
// "VectorIndexStage { stage: Some(Pq(Pq { .. })) }", "VectorIndexStage { stage: None }" for a
// stage with no member; the members are named Flat, Ivf, Pq, Transform and Diskann.
std::string debug_string(const vimra::index::VectorIndexStage& stage, bool alternate = false);
// A stage list as "[VectorIndexStage { .. }, ..]", the text the openers' refusals quote.
std::string debug_string(const google::protobuf::RepeatedPtrField<vimra::index::VectorIndexStage>& stages,
                         bool alternate = false);

}  // namespace vimra::datafile

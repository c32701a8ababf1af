#pragma once
// Encoding the fragment-reuse index's details, and the choice between keeping the
// version list inline and moving it to "details.binpb" in the index's directory.

#include <cstdint>
#include <optional>
#include <string>

#include "vimra-table/frag_reuse.pb.h"

namespace vimra::table_format {

using FragReuseVersions = google::protobuf::RepeatedPtrField<vimra::table::FragmentReuseIndexDetails::Version>;

inline constexpr uint64_t kMaxInlineFragReuseBytes = 204800;
inline constexpr std::string_view kFragReuseDetailsFile = "details.binpb";
inline constexpr std::string_view kFragReuseDetailsTypeUrl = "/vimra.table.FragmentReuseIndexDetails";

// The exact length of the InlineContent body made of these versions, without encoding it.
uint64_t encoded_len_versions(const FragReuseVersions& versions);
// Appends that body.
void encode_versions(const FragReuseVersions& versions, std::string& out);

// Appends one digest as the length-delimited field `field_number` (2 for old fragments, 3 for
// new ones).
void encode_fragment_digest(uint32_t field_number, const vimra::table::FragmentReuseIndexDetails::FragmentDigest& digest,
                            std::string& out);
// Appends a file reference as the length-delimited field `field_number` (2 of the details,
// 6 of a fragment record's external row ids).
void encode_external_file_field(uint32_t field_number, const vimra::table::ExternalFile& file, std::string& out);

struct FragReuseDetailsEncoding {
  // The encoded FragmentReuseIndexDetails.
  std::string details;
  // When the list went external: the bytes the caller writes as "details.binpb".
  std::optional<std::string> external_body;
};

// Inline up to kMaxInlineFragReuseBytes, else a reference to "details.binpb" at offset 0.
FragReuseDetailsEncoding encode_frag_reuse_details(const FragReuseVersions& versions);

}  // namespace vimra::table_format

#include "vimra-table/frag_reuse_details.h"

#include <google/protobuf/io/coded_stream.h>

namespace vimra::table_format {

namespace pb = vimra::table;

uint64_t encoded_len_versions(const FragReuseVersions& versions) {
  uint64_t n = 0;
  for (const auto& v : versions) {
    uint64_t len = v.ByteSizeLong();
    n += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(len) + len;
  }
  return n;
}

void encode_versions(const FragReuseVersions& versions, std::string& out) {
  pb::FragmentReuseIndexDetails::InlineContent content;
  *content.mutable_versions() = versions;
  content.AppendToString(&out);
}

FragReuseDetailsEncoding encode_frag_reuse_details(const FragReuseVersions& versions) {
  FragReuseDetailsEncoding out;
  pb::FragmentReuseIndexDetails details;
  uint64_t len = encoded_len_versions(versions);
  if (len <= kMaxInlineFragReuseBytes) {
    *details.mutable_inline_()->mutable_versions() = versions;
  } else {
    std::string body;
    body.reserve(len);
    encode_versions(versions, body);
    pb::ExternalFile& file = *details.mutable_external();
    file.set_path(std::string(kFragReuseDetailsFile));
    file.set_offset(0);
    file.set_size(len);
    out.external_body = std::move(body);
  }
  out.details = details.SerializeAsString();
  return out;
}

}  // namespace vimra::table_format

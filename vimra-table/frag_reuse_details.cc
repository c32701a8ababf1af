/*
 * Builds the protobuf bytes of the fragment-reuse details, writing field keys and lengths by hand
 * around bodies that the library serializes. The version list is measured and encoded once, then
 * either embedded in the details or handed back next to a file reference. Nothing is written to
 * storage here; that is left to the caller.
 */
#include "vimra-table/frag_reuse_details.h"

#include <google/protobuf/io/coded_stream.h>

namespace vimra::table_format {

namespace pb = vimra::table;

uint64_t encoded_len_versions(const FragReuseVersions& versions) {
  uint64_t n = 0;
  for (const auto& v : versions) {
    uint64_t len = v.ByteSizeLong();
    // One key byte, the length varint, then the body: a version of 300 bytes adds 1 + 2 + 300 =
    // 303.
    n += 1 + google::protobuf::io::CodedOutputStream::VarintSize64(len) + len;
  }
  return n;
}

void encode_versions(const FragReuseVersions& versions, std::string& out) {
  pb::FragmentReuseIndexDetails::InlineContent content;
  *content.mutable_versions() = versions;
  content.AppendToString(&out);
}

namespace {

void append_varint(uint64_t v, std::string& out) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits, and the high bit says that more bytes follow: 300 becomes
    // 0xAC 0x02.
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The key of a length-delimited field, the body's length, the body.
template <typename Message>
void append_message_field(uint32_t field_number, const Message& message, std::string& out) {
  // Wire type 2 marks a length-delimited field, so field 2 gets the key 2 << 3 | 2 = 18.
  append_varint(uint64_t{field_number} << 3 | 2, out);
  append_varint(message.ByteSizeLong(), out);
  message.AppendToString(&out);
}

}  // namespace

void encode_fragment_digest(uint32_t field_number, const pb::FragmentReuseIndexDetails::FragmentDigest& digest,
                            std::string& out) {
  append_message_field(field_number, digest, out);
}

void encode_external_file_field(uint32_t field_number, const pb::ExternalFile& file, std::string& out) {
  append_message_field(field_number, file, out);
}

FragReuseDetailsEncoding encode_frag_reuse_details(const FragReuseVersions& versions) {
  FragReuseDetailsEncoding out;
  const uint64_t len = encoded_len_versions(versions);
  std::string body;
  body.reserve(len);
  encode_versions(versions, body);
  if (len <= kMaxInlineFragReuseBytes) {
    // Field 1, inline.
    out.details.push_back(10);
    // This prefix comes from encoded_len_versions, so that sum must equal the size of body
    // exactly, or a parser would misread whatever follows.
    append_varint(len, out.details);
    out.details += body;
  } else {
    pb::ExternalFile file;
    file.set_path(std::string(kFragReuseDetailsFile));
    file.set_offset(0);
    file.set_size(len);
    encode_external_file_field(2, file, out.details);
    out.external_body = std::move(body);
  }
  return out;
}

}  // namespace vimra::table_format

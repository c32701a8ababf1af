#pragma once
// The one decoder of the engine's Protocol Buffers records. A walk over the wire bytes,
// driven by the record's descriptor, runs before the generated parser and refuses what
// libprotobuf would let through or only log: a listed field arriving with the wrong wire
// type (libprotobuf keeps it as an unknown field), a tenth varint byte above 1, a string
// that is not UTF-8, and nesting beyond the budget, which also counts skipped fields and
// groups. Every record reader of the engine goes through here, so every reader agrees on
// what a well-formed record is and how a broken one is described.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>

#include "vimra-core/error.h"

namespace vimra::io {

// Levels of message nesting allowed below the outermost record.
inline constexpr int kRecordDepthBudget = 100;

// Decodes one complete record (no length prefix) into `out`, which is cleared first. On
// failure `out` holds nothing of the bytes, and the error's description lists, innermost
// first, "Message.field: " for every listed field the failure passed through (a oneof
// member is named by its oneof, a map entry adds nothing) and then what went wrong.
std::expected<void, DecodeError> decode_message(std::span<const uint8_t> bytes, google::protobuf::Message& out);

template <typename M>
std::expected<M, DecodeError> decode_record(std::span<const uint8_t> bytes) {
  M message;
  VIMRA_TRY(decode_message(bytes, message));
  return message;
}

template <typename M>
std::expected<M, DecodeError> decode_record(std::string_view bytes) {
  return decode_record<M>(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The record wrapped in an Any whose type URL is "/" and `full_name`, which must be the
// record's full name. Naming it spares a writer the record's descriptors, which are built on
// their first use: a process's first write would pay for them.
google::protobuf::Any pack_any(const google::protobuf::Message& message, std::string_view full_name);
// The same, named by the record's descriptor.
google::protobuf::Any pack_any(const google::protobuf::Message& message);
// The encoded bytes of `pack_any(message, full_name)` and `pack_any(message)`.
std::string encode_any(const google::protobuf::Message& message, std::string_view full_name);
std::string encode_any(const google::protobuf::Message& message);

// Whether the text after the last "/" of `type_url` is `full_name`. A URL without "/", or
// whose name part is empty or starts with ".", names nothing.
bool any_names(std::string_view type_url, std::string_view full_name);

// Decodes an encoded Any and the record of type M inside it. An Any naming another record
// fails with a description naming the expected and the found URL.
std::expected<void, DecodeError> unpack_any_into(std::span<const uint8_t> any_bytes, google::protobuf::Message& out);

template <typename M>
std::expected<M, DecodeError> unpack_any(std::span<const uint8_t> any_bytes) {
  M message;
  VIMRA_TRY(unpack_any_into(any_bytes, message));
  return message;
}

template <typename M>
std::expected<M, DecodeError> unpack_any(std::string_view any_bytes) {
  return unpack_any<M>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(any_bytes.data()), any_bytes.size()));
}

}  // namespace vimra::io

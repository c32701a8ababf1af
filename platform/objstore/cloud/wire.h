#pragma once
// What the cloud stores share on the wire: ranged answers checked against their request,
// service error texts, timestamps and the few XML helpers.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/objstore/object_store.h"

namespace objstore {

// A get's range as a Range header, with what the answer must cover.
struct RangeRequest {
  std::string header;  // "bytes=0-9", "bytes=5-", "bytes=-3"
  GetRange range;
};
std::expected<RangeRequest, std::string> range_request(const GetRange& range);

// A get's conditions and range as request headers; the range as asked, for
// make_get_result, or none for a head or a whole get.
Result<std::optional<RangeRequest>> get_request_headers(const std::string& store, const GetOptions& opts,
                                                        http::Headers& headers);

// The error of a failed reply about `location`: not found, already there (for a create),
// a failed precondition, not modified, or the store's own error with the service's text.
Error response_error(const std::string& store, const Path& location, const http::Response& r, bool create);

// What a listing below `prefix` asks for: its path with a closing "/", or "" for all.
std::string list_prefix(const std::optional<Path>& prefix);

// Builds the answer of a get from the peer's reply, trusting none of it: a ranged answer
// must be a 206 whose Content-Range is the range asked for (cut to the object), or a 200
// of the whole object, which is cut here; every length is checked against the body.
Result<GetResult> make_get_result(const std::string& store, const Path& location, http::Response& response,
                                  const std::optional<RangeRequest>& range, bool head,
                                  std::string_view version_header);

// "<status>: <Code>: <Message>" from an error reply's XML, or its status and body start.
std::string service_error_text(const http::Response& r);
std::string xml_error_text(std::string_view body);
std::string xml_escape(std::string_view s);
// A URL's query can hold a shared-access signature: keep it out of texts.
std::string redact_url(std::string text);

std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view s);
std::optional<uint64_t> parse_u64(std::string_view s);

}  // namespace objstore

/*
 * Translates between the store layer's types and HTTP: a get's options become conditional and
 * Range headers, and its reply becomes a GetResult or an Error. The RangeRequest from
 * get_request_headers has to be handed on to make_get_result, which resolves the same range
 * against the object's size and compares it with what arrived. Failed replies go to response_error
 * instead, whose text comes from the status and the body. Nothing is kept between calls, but
 * make_get_result moves the body out of the response it is given.
 */
#include "platform/objstore/cloud/wire.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>
#include <pugixml.hpp>

#include "platform/cloud/credential.h"
#include "platform/http/date.h"
#include "platform/rt/try.h"

namespace objstore {
namespace {

Error generic(const std::string& store, std::string why) { return Error::generic(store, std::move(why)); }

}  // namespace

// Accepts plain decimal digits only: from_chars takes no leading space or sign for an unsigned
// type, overflow sets ec, and the end pointer check refuses trailing text such as "12a".
std::optional<uint64_t> parse_u64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<std::optional<RangeRequest>> get_request_headers(const std::string& store, const GetOptions& opts,
                                                        http::Headers& headers) {
  if (opts.if_match) headers.emplace_back("If-Match", *opts.if_match);
  if (opts.if_none_match) headers.emplace_back("If-None-Match", *opts.if_none_match);
  if (opts.if_modified_since) headers.emplace_back("If-Modified-Since", http::http_date(*opts.if_modified_since));
  if (opts.if_unmodified_since) headers.emplace_back("If-Unmodified-Since", http::http_date(*opts.if_unmodified_since));
  if (!opts.range || opts.head) return std::optional<RangeRequest>();
  auto rr = range_request(*opts.range);
  // The conditions are already in `headers` when a bad range fails here, so the caller gets them
  // back partly filled.
  if (!rr) return std::unexpected(generic(store, rr.error()));
  headers.emplace_back("Range", rr->header);
  return std::optional<RangeRequest>(std::move(*rr));
}

Error response_error(const std::string& store, const Path& location, const http::Response& r, bool create) {
  std::string detail = service_error_text(r);
  const std::string& path = location.as_str();
  if (r.status == 404) return Error::not_found(path, detail);
  // Must come before the plain 412 case: for a create, a failed condition means the object is
  // there. A 409 outside a create falls through to the generic error.
  if (create && (r.status == 409 || r.status == 412)) return Error::already_exists(path, detail);
  if (r.status == 412) return Error::precondition(path, detail);
  if (r.status == 304) return Error::not_modified(path, detail);
  return generic(store, detail);
}

std::string list_prefix(const std::optional<Path>& prefix) {
  if (!prefix || prefix->empty()) return "";
  // The closing slash keeps the match on whole segments: "a/b" becomes "a/b/", which does not
  // match "a/bc".
  return prefix->as_str() + "/";
}

std::expected<RangeRequest, std::string> range_request(const GetRange& r) {
  switch (r.kind) {
    case GetRange::Kind::Bounded:
      // Refuses empty and reversed ranges, which also keeps `r.end - 1` below from wrapping at
      // zero. HTTP ranges include their last byte, so start 0 and end 10 become "bytes=0-9".
      if (r.start >= r.end) return std::unexpected(fmt::format("Range started at {} and ended at {}", r.start, r.end));
      return RangeRequest{fmt::format("bytes={}-{}", r.start, r.end - 1), r};
    case GetRange::Kind::Offset:
      return RangeRequest{fmt::format("bytes={}-", r.start), r};
    case GetRange::Kind::Suffix:
      if (r.start == 0) return std::unexpected(std::string("a suffix range of 0 bytes"));
      return RangeRequest{fmt::format("bytes=-{}", r.start), r};
  }
  return std::unexpected(std::string("unknown range kind"));
}

namespace {

// "bytes a-b/total" -> (a, b + 1, total).
std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> parse_content_range(std::string_view s) {
  if (s.substr(0, 6) != "bytes ") return std::nullopt;
  s.remove_prefix(6);
  size_t dash = s.find('-');
  size_t slash = s.find('/');
  // With the slash known to follow the dash, the length `slash - dash - 1` cannot wrap.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto a = parse_u64(s.substr(0, dash));
  auto b = parse_u64(s.substr(dash + 1, slash - dash - 1));
  auto total = parse_u64(s.substr(slash + 1));
  if (!a || !b || !total || *a > *b || *b >= *total) return std::nullopt;
  return std::tuple{*a, *b + 1, *total};
}

}  // namespace

// Expects a reply already known to have succeeded: without a range, 206 is the only status turned
// down here, so failures must have gone to response_error first.
Result<GetResult> make_get_result(const std::string& store, const Path& location, http::Response& r,
                                  const std::optional<RangeRequest>& range, bool head,
                                  std::string_view version_header) {
  ObjectMeta meta;
  meta.location = location;
  meta.e_tag = r.header("ETag");
  meta.version = r.header(version_header);
  if (auto lm = r.header("Last-Modified")) {
    auto t = http::parse_http_date(*lm);
    if (!t) return std::unexpected(generic(store, "Invalid last modified \"" + *lm + "\""));
    meta.last_modified = *t;
  }
  std::optional<uint64_t> length;
  if (auto cl = r.header("Content-Length")) {
    length = parse_u64(*cl);
    if (!length) return std::unexpected(generic(store, "Invalid content length \"" + *cl + "\""));
  }
  auto body_fn = [&r, store]() -> GetResult::BodyFn {
    if (r.body_error) {
      // The inner function copies the error and the store name because it runs when the bytes are
      // read, by which time `r` may be gone.
      return [err = *r.body_error, store]() -> Result<Bytes> {
        return std::unexpected(Error::generic(store, err.to_string()));
      };
    }
    return nullptr;
  };
  if (head) {
    // A head has no body to measure, so Content-Length is the only source of the size.
    if (!length) return std::unexpected(generic(store, "head answer without Content-Length"));
    meta.size = *length;
    return GetResult(std::move(meta), 0, *length, []() -> Result<Bytes> { return Bytes(); });
  }
  // Has to precede the length comparison, or a body that broke off would be reported as a mismatch
  // instead of with its own error.
  if (auto broken = body_fn()) {
    // The request was answered; the bytes broke off. Report it when they are read.
    if (!length) return std::unexpected(generic(store, r.body_error->to_string()));
    meta.size = *length;
    return GetResult(std::move(meta), 0, *length, std::move(broken));
  }
  // Taken before the body is moved out below. A reply without Content-Length skips the comparison.
  const uint64_t got = r.body.size();
  if (length && *length != got)
    return std::unexpected(generic(store, fmt::format("answer of {} bytes where {} were announced", got, *length)));
  if (!range) {
    // Accepting this would pass a part off as the whole object and record the part's length as the
    // object's size.
    if (r.status == 206) return std::unexpected(generic(store, "a partial answer to a whole-object request"));
    meta.size = got;
    return GetResult(std::move(meta), 0, Bytes::from_string(std::move(r.body)));
  }
  if (r.status == 206) {
    auto cr = r.header("Content-Range");
    auto parsed = cr ? parse_content_range(*cr) : std::nullopt;
    if (!parsed) return std::unexpected(generic(store, "partial answer with a missing or malformed Content-Range"));
    auto [a, b, total] = *parsed;
    // Both sides are half-open here. For "bytes=-3" on a 10-byte object, the answer "bytes 7-9/10"
    // parses to (7, 10, 10) and must equal the resolved range 7 to 10.
    auto want = VIMRA_TRY(range->range.resolve(total));
    if (want.first != a || want.second != b)
      return std::unexpected(generic(store, fmt::format("asked for bytes {}-{} and got {}-{} of {}", want.first,
                                                        want.second, a, b, total)));
    if (got != b - a)
      return std::unexpected(generic(store, fmt::format("answer of {} bytes for a range of {}", got, b - a)));
    // The size is that of the whole object, not of the part received; the part's offset `a` is
    // passed separately.
    meta.size = total;
    return GetResult(std::move(meta), a, Bytes::from_string(std::move(r.body)));
  }
  // A service that ignores ranges answers the whole object: cut it here.
  if (r.status != 200) return std::unexpected(generic(store, fmt::format("unexpected status {} for a range", r.status)));
  // The body is the complete object here, so its length serves as the total to resolve against.
  auto want = VIMRA_TRY(range->range.resolve(got));
  meta.size = got;
  Bytes all = Bytes::from_string(std::move(r.body));
  return GetResult(std::move(meta), want.first, all.slice(want.first, want.second));
}

// Works in one pass over the input, so the ampersand of an entity just written is not escaped
// again: "a<b" becomes "a&lt;b".
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string xml_error_text(std::string_view body) {
  pugi::xml_document doc;
  if (doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype)) {
    // pugixml gives a null node for a missing child and empty text for a null node, so no lookup
    // needs a check. Other XML, or an Error with neither field, falls through to the raw body.
    pugi::xml_node e = doc.child("Error");
    if (e) {
      std::string code = e.child("Code").text().get();
      std::string message = e.child("Message").text().get();
      if (!code.empty() || !message.empty()) return code + ": " + message;
    }
  }
  std::string start(body.substr(0, 200));
  for (char& c : start)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return start;
}

std::string service_error_text(const http::Response& r) {
  std::string text = fmt::format("status {}", r.status);
  if (auto phrase = http::reason_phrase(r.status)) text += " " + std::string(*phrase);
  if (!r.body_error && !r.body.empty()) text += ": " + xml_error_text(r.body);
  // Redaction runs last, over the finished text, so URLs quoted in the service's own message are
  // covered too.
  return redact_url(std::move(text));
}

std::string redact_url(std::string text) {
  size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    size_t end = text.find_first_of(" )\"'\n", pos);
    if (end == std::string::npos) end = text.size();
    size_t q = text.find('?', pos);
    // A question mark past the end of this URL belongs to later text and is left alone. The mark
    // itself stays: "?k=v) failed" loses only "k=v".
    if (q != std::string::npos && q < end) {
      text.replace(q + 1, end - q - 1, cloud::kRedacted);
      // The replacement changed the text's length, so the end is worked out again before the
      // search goes on from it.
      end = q + 1 + std::string_view(cloud::kRedacted).size();
    }
    pos = end;
  }
  return text;
}

std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view s) {
  std::tm tm{};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  // timegm reads the fields as UTC, whatever the local time zone.
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (*end == '.') {
    ++end;
    int64_t frac = 0;
    int digits = 0;
    while (*end >= '0' && *end <= '9') {
      // Digits past the sixth are consumed but dropped, so ".1234567" counts as 123456
      // microseconds.
      if (digits < 6) {
        frac = frac * 10 + (*end - '0');
        ++digits;
      }
      ++end;
    }
    // Scales short fractions up to microseconds: ".25" arrives as 25 with two digits and becomes
    // 250000.
    while (digits < 6) {
      frac *= 10;
      ++digits;
    }
    t += std::chrono::microseconds(frac);
  }
  // Other offsets are refused because the time was taken as UTC. Comparing the whole remainder
  // refuses trailing text as well.
  if (std::string_view(end) != "Z" && std::string_view(end) != "+00:00") return std::nullopt;
  return t;
}

}  // namespace objstore

/*
 * Signs an HTTP request in place with AWS Signature Version 4 and returns the intermediate
 * strings. sign_v4 first replaces the signing headers, then reduces method, path, query, headers
 * and payload hash to one canonical text, hashes that into the string to sign, and signs it with a
 * key derived from the secret, day, region and service. The order matters: a header has to be on
 * the request before the canonical list is built, or the signature does not cover it.
 */
#include "platform/cloud/sigv4.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "platform/cloud/crypto.h"
#include "platform/cloud/url.h"
#include "platform/rt/try.h"
#include "platform/utf8/ascii.h"

namespace cloud {
namespace {

// Trims the value and folds runs of spaces into one, as the canonical form asks.
std::string canonical_value(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      // A blank is only remembered, and written once another character follows, so leading and
      // trailing ones vanish: "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Decodes each name and value before encoding it, so input that is already escaped is not escaped
// twice, and sorts the encoded pairs by name, then value. A name without "=" gets an empty value
// and empty items are dropped: "b=2&&a=1&a" becomes "a=&a=1&b=2".
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string_view item = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string k = uri_encode(objstore::percent_decode(item.substr(0, eq)), false);
      std::string v = eq == std::string_view::npos ? "" : uri_encode(objstore::percent_decode(item.substr(eq + 1)), false);
      params.emplace_back(std::move(k), std::move(v));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

}  // namespace

std::string amz_date(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::expected<SigV4Parts, std::string> sign_v4(http::Request& request, const AwsCredential& credential,
                                               const SigV4Request& how) {
  // The URL is parsed before the headers are touched, so a failure here leaves the request as it
  // was.
  auto url = VIMRA_TRY(parse_request_url(request.url));
  const std::string date = amz_date(how.time);
  // The day is cut from the same string that goes into x-amz-date, so the two agree even around
  // midnight: 20130524T000000Z gives 20130524.
  const std::string day = date.substr(0, 8);

  // Drop anything an earlier signing of this request added, so a retry signs afresh.
  std::erase_if(request.headers, [](const auto& h) {
    std::string n = utf8::lower_ascii(h.first);
    return n == "authorization" || n == "x-amz-date" || n == "x-amz-security-token" ||
           n == "x-amz-content-sha256" || n == "host";
  });
  request.headers.emplace_back("x-amz-date", date);
  if (how.payload_sha256) request.headers.emplace_back("x-amz-content-sha256", *how.payload_sha256);
  if (credential.token) request.headers.emplace_back("x-amz-security-token", *credential.token);

  std::map<std::string, std::string> headers;
  // The host comes from the URL. A Host header left on the request would be joined to it by the
  // loop below as "name,name".
  headers["host"] = url.authority();
  for (const auto& [k, v] : request.headers) {
    std::string name = utf8::lower_ascii(k);
    std::string value = canonical_value(v);
    auto [it, fresh] = headers.emplace(name, value);
    // Repeated headers become one entry with the values in request order, "x: 1" and "x: 2" giving
    // "x:1,2".
    if (!fresh) it->second += "," + value;
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += k;
  }
  std::string payload = how.payload_sha256 ? *how.payload_sha256 : hex_lower(sha256(request.body));

  SigV4Parts parts;
  parts.signed_headers = signed_headers;
  // The path is decoded and encoded once, keeping its slashes, so /a%20b stays /a%20b and does not
  // turn into /a%2520b.
  parts.canonical_request = request.method + "\n" + uri_encode(objstore::percent_decode(url.path()), true) + "\n" +
                            canonical_query(url.query().value_or("")) + "\n" + canonical_headers + "\n" + signed_headers +
                            "\n" + payload;
  const std::string scope = day + "/" + how.region + "/" + how.service + "/aws4_request";
  parts.string_to_sign =
      "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + hex_lower(sha256(parts.canonical_request));
  // Each step keys the next HMAC, which binds the final key to the day, region and service named
  // in the scope; the order must match the scope's.
  std::string key = hmac_sha256("AWS4" + credential.secret_key, day);
  key = hmac_sha256(key, how.region);
  key = hmac_sha256(key, how.service);
  key = hmac_sha256(key, "aws4_request");
  parts.signature = hex_lower(hmac_sha256(key, parts.string_to_sign));
  // Authorization is added after the canonical headers are built, since it carries the signature
  // and cannot be covered by it.
  request.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + credential.key_id + "/" + scope +
                                                    ", SignedHeaders=" + signed_headers +
                                                    ", Signature=" + parts.signature);
  return parts;
}

}  // namespace cloud

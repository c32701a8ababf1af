/*
 * Signs a request for OSS with an Authorization header holding the base64 HMAC-SHA1 of a text
 * built from the request. sign_oss_v1 first settles the date and token headers, then
 * oss_string_to_sign reads them back along with the method, content headers and URL. Changing any
 * of these signed parts afterwards invalidates the signature.
 */
#include "platform/cloud/oss_sign.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "platform/cloud/crypto.h"
#include "platform/cloud/url.h"
#include "platform/http/date.h"
#include "platform/utf8/ascii.h"

namespace cloud {
namespace {

// The query parameters OSS includes in the signed resource; every other one (list-type,
// prefix, ...) is left out.
constexpr std::string_view kSignedSubresources[] = {
    "acl", "append", "cors", "delete", "lifecycle", "location", "logging", "partNumber", "position", "referer",
    "response-cache-control", "response-content-disposition", "response-content-encoding",
    "response-content-language", "response-content-type", "response-expires", "restore", "security-token",
    "symlink", "tagging", "uploadId", "uploads", "versionId", "versioning", "versions", "website"};

}  // namespace

std::string oss_string_to_sign(const http::Request& r, const std::string& resource) {
  // x-oss-date stands in for Date when the request carries it.
  std::string date = r.header("date").value_or("");
  if (date.empty()) date = r.header("x-oss-date").value_or("");
  std::string s = r.method + "\n" + r.header("content-md5").value_or("") + "\n" +
                  r.header("content-type").value_or("") + "\n" + date + "\n";
  // The map puts the lower-cased names in the sorted order the signature needs; if a name repeats,
  // the last value stays.
  std::map<std::string, std::string> oss;
  for (const auto& [k, v] : r.headers) {
    std::string n = utf8::lower_ascii(k);
    if (n.rfind("x-oss-", 0) == 0) oss[n] = v;
  }
  for (const auto& [k, v] : oss) s += k + ":" + v + "\n";
  s += resource;
  auto url = parse_request_url(r.url);
  // Sorted as well: "?uploadId=7&partNumber=2&prefix=a" adds "?partNumber=2&uploadId=7". Nullopt
  // marks a name without '=', so "acl" is written bare while "acl=" keeps its sign.
  std::map<std::string, std::optional<std::string>> sub;
  if (url) {
    std::string_view q = url->query() ? std::string_view(*url->query()) : std::string_view();
    while (!q.empty()) {
      size_t amp = q.find('&');
      std::string_view item = q.substr(0, amp);
      size_t eq = item.find('=');
      std::string k = objstore::percent_decode(item.substr(0, eq));
      if (std::find(std::begin(kSignedSubresources), std::end(kSignedSubresources), k) !=
          std::end(kSignedSubresources)) {
        sub[k] = eq == std::string_view::npos ? std::nullopt : std::optional(objstore::percent_decode(item.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      q.remove_prefix(amp + 1);
    }
  }
  char sep = '?';
  for (const auto& [k, v] : sub) {
    s += sep + k + (v ? "=" + *v : "");
    sep = '&';
  }
  return s;
}

void sign_oss_v1(http::Request& r, const AwsCredential& credential, const std::string& resource,
                 std::chrono::system_clock::time_point now) {
  // Clearing what an earlier signing left lets a request be signed again without duplicate
  // headers; a date already present is kept.
  std::erase_if(r.headers, [](const auto& h) {
    std::string n = utf8::lower_ascii(h.first);
    return n == "authorization" || n == "x-oss-security-token";
  });
  if (r.header("date").value_or("").empty() && r.header("x-oss-date").value_or("").empty()) {
    r.headers.emplace_back("x-oss-date", http::http_date(now));
  }
  // The token header must be in place before the text is built, because x-oss- headers are part of
  // what is signed.
  if (credential.token) r.headers.emplace_back("x-oss-security-token", *credential.token);
  std::string sig = base64(hmac_sha1(credential.secret_key, oss_string_to_sign(r, resource)));
  r.headers.emplace_back("Authorization", "OSS " + credential.key_id + ":" + sig);
}

}  // namespace cloud

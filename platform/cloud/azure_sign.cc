/*
 * Builds the canonical text of a Shared Key request, signs it into an Authorization header, and
 * joins a shared-access signature to a URL. sign_azure_shared_key sets the dated headers first,
 * then passes the request to azure_string_to_sign and authenticates the resulting text with the
 * decoded key. The service rebuilds the same text from what arrives, so a covered header or query
 * changed after signing breaks the match.
 */
#include "platform/cloud/azure_sign.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/cloud/crypto.h"
#include "platform/cloud/url.h"
#include "platform/http/date.h"
#include "platform/rt/try.h"
#include "platform/utf8/ascii.h"

namespace cloud {

std::expected<std::string, std::string> azure_string_to_sign(const http::Request& r, const std::string& account) {
  auto url = VIMRA_TRY(parse_request_url(r.url));
  // An empty body gives an empty length line, not "0"; a body of 5 bytes gives "5".
  std::string length = r.body.empty() ? "" : std::to_string(r.body.size());
  auto header = [&r](std::string_view name) { return r.header(name).value_or(""); };
  std::string s = r.method + "\n" + header("content-encoding") + "\n" + header("content-language") + "\n" + length +
                  "\n" + header("content-md5") + "\n" + header("content-type") + "\n" + header("date") + "\n" +
                  header("if-modified-since") + "\n" + header("if-match") + "\n" + header("if-none-match") + "\n" +
                  header("if-unmodified-since") + "\n" + header("range") + "\n";
  // The map sorts the lowercased names, and a header that occurs twice keeps its last value.
  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : r.headers) {
    std::string n = utf8::lower_ascii(k);
    if (n.rfind("x-ms-", 0) == 0) ms[n] = v;
  }
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  s += "/" + account + url.path();
  // Sorted by decoded, lowercased name, with a repeated name's values sorted and joined by commas:
  // "restype=container&comp=list" adds the lines comp:list and restype:container.
  std::map<std::string, std::vector<std::string>> query;
  std::string_view q = url.query() ? std::string_view(*url.query()) : std::string_view();
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view item = q.substr(0, amp);
    size_t eq = item.find('=');
    std::string k = utf8::lower_ascii(objstore::percent_decode(item.substr(0, eq)));
    std::string v = eq == std::string_view::npos ? "" : objstore::percent_decode(item.substr(eq + 1));
    if (!k.empty()) query[k].push_back(v);
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  for (auto& [k, vs] : query) {
    std::sort(vs.begin(), vs.end());
    s += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); ++i) s += (i ? "," : "") + vs[i];
  }
  return s;
}

std::expected<void, std::string> sign_azure_shared_key(http::Request& r, const std::string& account,
                                                       const std::string& key,
                                                       std::chrono::system_clock::time_point now) {
  auto raw_key = base64_decode(key);
  if (!raw_key) return std::unexpected(std::string("the account key is not valid base64"));
  // Signing a request again must not leave two dates or two signatures, so earlier ones go,
  // whatever their case.
  std::erase_if(r.headers, [](const auto& h) {
    std::string n = utf8::lower_ascii(h.first);
    return n == "authorization" || n == "x-ms-date" || n == "x-ms-version";
  });
  r.headers.emplace_back("x-ms-date", http::http_date(now));
  r.headers.emplace_back("x-ms-version", kAzureApiVersion);
  // Runs once both x-ms- headers are in place, since the signature covers them.
  auto sts = VIMRA_TRY(azure_string_to_sign(r, account));
  r.headers.emplace_back("Authorization", "SharedKey " + account + ":" + base64(hmac_sha256(*raw_key, sts)));
  return {};
}

std::string with_sas(const std::string& url, const std::string& sas) {
  std::string_view s = sas;
  // "?sv=1" on a URL that already has a query is joined as "&sv=1".
  if (!s.empty() && s.front() == '?') s.remove_prefix(1);
  if (s.empty()) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(s);
}

}  // namespace cloud

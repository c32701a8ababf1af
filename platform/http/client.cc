/*
 * Sends one POST per call through a fresh curl handle and turns the outcome into a Result. post()
 * keeps an Exchange on its stack, the curl callbacks fill it while curl_easy_perform blocks, and
 * the finished reply is moved out of it. A transfer that fails before the headers are done becomes
 * an error return; a later failure is stored in the response as body_error, which bytes() and
 * text() return in place of the body. text() also takes the charset label out of Content-Type and
 * leaves the conversion to decode_charset.
 */
#include "platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <new>

#include "platform/http/charset.h"
#include "platform/http/exchange.h"
#include "platform/utf8/ascii.h"
#include "platform/utf8/utf8.h"

namespace http {
using detail::Exchange;
using detail::curl_cause;
using detail::on_body;
using detail::on_header;
using detail::on_progress;
namespace {

std::once_flag g_curl_init;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The value of the charset parameter of a Content-Type, lower-cased, or "".
std::string charset_of(std::string_view content_type) {
  // For `text/html; charset="UTF-8"` semi is 9, param becomes `charset="UTF-8"`, eq is 7, and the
  // result is `utf-8`.
  size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && utf8::iequals_ascii(trim(param.substr(0, eq)), "charset")) {
      std::string_view v = trim(param.substr(eq + 1));
      // The size test keeps a lone quote from counting as both the opening and the closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      std::string out(v);
      // decode_charset compares labels in lower case. The inner cast is needed because tolower is
      // undefined for negative char values.
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    }
    // next counts from the start of rest, which is semi + 1. In "a/b; x=1; charset=y" semi is 3
    // and next is 4, so the search goes on from the semicolon at 8.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return "";
}

}  // namespace

std::string Error::to_string() const {
  std::string s;
  switch (kind_) {
    case ErrorKind::Request: s = "error sending request"; break;
    case ErrorKind::Redirect: s = "error following redirect"; break;
    case ErrorKind::Body: s = "request or response body error"; break;
    case ErrorKind::Decode: s = "error decoding response body"; break;
  }
  if (!url_.empty()) s += " for url (" + url_ + ")";
  if (!cause_.empty()) s += ": " + cause_;
  return s;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (utf8::iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

Result<std::string> Response::bytes() const {
  if (body_error) return std::unexpected(*body_error);
  return body;
}

Result<std::string> Response::text() const {
  // Tested first because post() empties the body when it sets body_error; without this a broken
  // reply would read as an empty one.
  if (body_error) return std::unexpected(*body_error);
  // A missing header gives "", which decode_charset reads as UTF-8. The temporary strings behind
  // the views live until the end of this statement.
  return detail::decode_charset(body, charset_of(header("Content-Type").value_or("")));
}

Result<Response> post(const std::string& url, std::string_view body, const Headers& headers,
                      const Limits& limits, const HeadersSeen& on_headers) {
  // Global set-up has to finish before the first handle is made; call_once makes concurrent first
  // callers wait for it.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(Error(ErrorKind::Request, url, "cannot create a curl handle"));

  Exchange ex;
  ex.limits = limits;
  // Only a pointer is kept, which is enough because the transfer ends before this function
  // returns. An empty function is allowed: on_header tests for it before calling.
  ex.on_headers = &on_headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Accept: */*");
  // curl would otherwise wait for "100 Continue" before sending larger bodies.
  list = curl_slist_append(list, "Expect:");
  // curl_slist_append copies the line, so the temporary may go at once. The list itself must
  // outlive the transfer.
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // An empty proxy string makes curl ignore the proxy variables of the environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its time-outs, which does not work well in a process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy these bytes, so body must stay valid until the transfer ends. The size is
  // passed separately because a string_view has no terminator and may contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // With a zero deadline on_progress must not be installed, as it would end the transfer on the
  // first call that finds no new data.
  if (limits.read_deadline.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status has to be read before the handle is freed.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);

  // When a callback ended the transfer on purpose, curl knows only that it was aborted or that a
  // write failed; limit_cause holds the real reason.
  std::string cause = ex.limit_cause.empty() ? curl_cause(rc, errbuf) : ex.limit_cause;
  // A refused connection ends here as a Request error, while a connection lost in the middle of
  // the body goes on below and yields a Response.
  if (rc != CURLE_OK && !ex.headers_done) return std::unexpected(Error(ErrorKind::Request, url, cause));
  ex.response.status = static_cast<int>(status);
  if (rc != CURLE_OK) {
    ex.response.body_error = Error(ErrorKind::Body, "", cause);
    // The partial body is dropped so that nobody takes it for the whole one, and its memory is
    // given up.
    ex.response.body.clear();
    ex.response.body.shrink_to_fit();
  }
  // The move is spelled out because a member of a local is not moved implicitly; the body would be
  // copied.
  return std::move(ex.response);
}

// The views point to string literals, so they stay valid for good. A code not listed, such as 306,
// gives nullopt.
std::optional<std::string_view> reason_phrase(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

}  // namespace http

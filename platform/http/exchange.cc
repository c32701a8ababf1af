#include "platform/http/exchange.h"

#include <new>
#include <string_view>

namespace http::detail {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The code of a status line "HTTP/1.1 503 Service Unavailable", or 0.
int status_of(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

}  // namespace

// Called by curl about once a second and whenever data moves: ends a transfer on which
// nothing has arrived for longer than the read deadline.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  auto now = std::chrono::steady_clock::now();
  if (dlnow != ex->received) {
    ex->received = dlnow;
    ex->last_byte = now;
    return 0;
  }
  if (now - ex->last_byte > ex->limits.read_deadline) {
    ex->limit_cause = "no data from the server for " +
                      std::to_string(ex->limits.read_deadline.count()) + " ms";
    return 1;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim (1xx) block before is forgotten.
    ex->response.headers.clear();
    ex->headers_done = false;
    ex->response.status = status_of(line);
    return size * n;
  }
  std::string_view t = trim(line);
  if (t.empty()) {
    ex->headers_done = true;
    ex->response.headers_at = std::chrono::steady_clock::now();
    if (ex->response.status >= 200 && ex->on_headers && *ex->on_headers) {
      try {
        (*ex->on_headers)(ex->response);
      } catch (...) {  // no exception may cross curl's C frames
      }
    }
    return size * n;
  }
  size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    ex->response.headers.emplace_back(std::string(trim(t.substr(0, colon))), std::string(trim(t.substr(colon + 1))));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string& body = ex->response.body;
  if (size * n > ex->limits.max_body_bytes - body.size()) {
    ex->limit_cause = "the body is longer than " + std::to_string(ex->limits.max_body_bytes) + " bytes";
    return 0;  // curl ends the transfer with a write error
  }
  try {
    body.append(data, size * n);
  } catch (const std::bad_alloc&) {  // no exception may cross curl's C frames
    ex->limit_cause = "out of memory for the body";
    return 0;
  }
  return size * n;
}

std::string curl_cause(CURLcode code, const char* errbuf) {
  std::string cause = curl_easy_strerror(code);
  if (errbuf[0] != '\0') {
    std::string detail = errbuf;
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    if (detail != cause) cause += " (" + detail + ")";
  }
  return cause;
}


}  // namespace http::detail

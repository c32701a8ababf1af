#pragma once
// The parts of one curl exchange that every call shares: the reply being gathered and the
// callbacks that fill it.

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "platform/http/client.h"

namespace http::detail {

struct Exchange {
  Response response;
  bool headers_done = false;
  Limits limits;
  const HeadersSeen* on_headers = nullptr;
  std::string limit_cause;  // set when a limit ended the transfer
  curl_off_t received = -1;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t);
size_t on_header(char* data, size_t size, size_t n, void* user);
size_t on_body(char* data, size_t size, size_t n, void* user);
std::string curl_cause(CURLcode code, const char* errbuf);

}  // namespace http::detail

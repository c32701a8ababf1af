#pragma once
// The general HTTP call of the cloud stores: any method, headers and body, over a pool of
// kept-alive connections, with the retry policy the stores share.
//
// Unlike `post` (made for the model servers on loopback), this client speaks to remote
// services: TLS is verified unless the caller allows invalid certificates, plain http is
// refused unless allowed, and proxies come only from the options, never from the
// environment (a proxy picked up from http_proxy would see every signed request).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"

namespace http {

// The settings a store's options give its client. Keys and values as the stores' options
// spell them; see ClientOptions::apply.
struct ClientOptions {
  bool allow_http = false;
  bool allow_invalid_certificates = false;
  std::chrono::milliseconds connect_timeout{5000};
  // The whole exchange, body included; zero waits for ever.
  std::chrono::milliseconds timeout{30000};
  std::optional<std::string> user_agent;
  std::optional<std::string> default_content_type;
  std::optional<std::string> proxy_url;
  std::optional<std::string> proxy_ca_certificate;  // a file of PEM certificates
  std::optional<std::string> proxy_excludes;        // comma-separated hosts
  bool http1_only = false;
  bool http2_only = false;
  std::chrono::milliseconds pool_idle_timeout{90000};
  size_t pool_max_idle_per_host = 16;

  // Applies one client key ("allow_http", "timeout", ...) with its text value. Keys of
  // the client this transport does not act on (the HTTP/2 keep-alive tuning,
  // "randomize_addresses") are accepted and ignored. Fails with the reason for a value
  // that does not parse or a key that is not a client key.
  std::expected<void, std::string> apply(std::string_view key, std::string_view value);
  static bool is_client_key(std::string_view key);
};

// A duration as the options write it: "30s", "500ms", "2m", "1h", "1.5s", or a plain
// number of seconds.
std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text);
// "true"/"false" in any case, as the options write flags.
std::expected<bool, std::string> parse_flag(std::string_view text);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Not owned: it must outlive the call.
  std::string_view body;

  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

// A pool of connections to any number of hosts. Safe to use from many threads; each
// call takes an idle connection handle or makes one.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }
  // Sends the request. Fails with a Request error when no response headers arrive (the
  // connection failed, timed out or dropped); a body that breaks after the headers is
  // the response's body_error. Any status is a response, not an error.
  Result<Response> send(const Request& request, const Limits& limits = {}) const;

 private:
  void* take_handle() const;
  void give_back(void* handle) const;

  ClientOptions options_;
  mutable std::mutex mu_;
  mutable std::vector<void*> idle_;
};

// When and how often a failed call is tried again: 5xx and 429 answers and requests that
// got no answer (refused, dropped, timed out). The delay before retry n (from 0) is
// initial * base^n, capped at max_backoff, less a random share of up to `jitter` of it, so
// that clients failed by one outage do not all come back at the same instant; no retry
// starts once retry_timeout has passed since the first attempt or max_retries retries
// have run.
struct RetryConfig {
  size_t max_retries = 10;
  std::chrono::milliseconds retry_timeout{180000};
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{15000};
  double base = 2.0;
  // The largest share of a delay taken off at random (0: none, 1: anything down to zero).
  double jitter = 0.5;
  // Seams for tests; the defaults are the steady clock, a real sleep and a uniform draw
  // from [0, 1).
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<double()> random;

  // The delay before retry n without jitter.
  std::chrono::milliseconds backoff(size_t retry) const;
  // The delay actually waited: backoff(n) less its random share.
  std::chrono::milliseconds jittered_backoff(size_t retry) const;
};

bool is_retryable_status(int status);

// What a retried call saw: the final outcome plus whether an earlier attempt may have
// reached the server (it got no answer, or a 5xx/429 one), which is what a create must
// know to tell its own landed write from someone else's.
struct RetriedResponse {
  Result<Response> result;
  size_t retries = 0;
  bool uncertain = false;
};

RetriedResponse send_with_retry(const Client& client, const Request& request, const RetryConfig& retry,
                                const Limits& limits = {});

}  // namespace http

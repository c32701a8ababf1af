#pragma once
// HTTP client over libcurl for the local model servers.
//
// Every call makes a new handle, so no connection is shared between requests. Requests
// never go through a proxy (the servers are on loopback, and a proxy from the environment
// would see the user's documents), never follow redirects and have no time-out.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

enum class ErrorKind { Request, Redirect, Body, Decode };

// Reads as a phrase for the kind of failure, " for url (<url>)" when the failure concerns a
// request to a known URL, then ": " and the underlying cause when there is one:
// "error sending request for url (http://localhost:1/embedding): Couldn't connect to server".
class Error {
 public:
  Error(ErrorKind kind, std::string url, std::string cause)
      : kind_(kind), url_(std::move(url)), cause_(std::move(cause)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }
  std::string to_string() const;

 private:
  ErrorKind kind_;
  std::string url_;  // empty when the failure concerns no particular request
  std::string cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  Headers headers;  // of the final response, names as sent
  std::string body;
  // When the status line and headers had all arrived.
  std::chrono::steady_clock::time_point headers_at;
  // Set when the body broke off after the headers had arrived.
  std::optional<Error> body_error;

  bool success() const { return status >= 200 && status <= 299; }
  // First header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The whole body as bytes, or the body error.
  Result<std::string> bytes() const;
  // The body decoded by the charset of Content-Type (UTF-8 when none), invalid sequences
  // replaced by U+FFFD; or the body error.
  Result<std::string> text() const;
};

// What a reply may cost. A peer can send a body without end or stop sending halfway;
// either would hold the caller's thread and memory for good.
struct Limits {
  // Largest body kept; a longer one breaks off with a Body error.
  size_t max_body_bytes = SIZE_MAX;
  // Longest wait for the next byte (for the headers too); zero waits for ever.
  std::chrono::milliseconds read_deadline{0};
};

// Called once the final status line and headers have arrived, before any of the body is
// read, with `status`, `headers` and `headers_at` set. It runs inside the transfer, so it
// must not throw and should not block.
using HeadersSeen = std::function<void(const Response&)>;

// POST `body` to `url` with the given extra headers (the client adds "Accept: */*").
// Fails with a Request error when no response headers arrive.
Result<Response> post(const std::string& url, std::string_view body, const Headers& headers,
                      const Limits& limits = {}, const HeadersSeen& on_headers = {});

// "OK" for 200 and the other standard reason phrases; nullopt for a code without one.
std::optional<std::string_view> reason_phrase(int status);

}  // namespace http

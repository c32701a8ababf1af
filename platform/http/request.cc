/*
 * Sends HTTP requests with configurable options, reused curl handles and retries.
 * ClientOptions::apply fills the options from text keys and values, and Client::send translates
 * them into curl settings for each request. send takes a handle from the idle list, which a mutex
 * guards, runs the transfer into an Exchange on its stack, and returns the handle to the list only
 * when the transfer succeeded. send_with_retry repeats send, with growing and jittered waits,
 * until a reply is not retryable or the retry count or time budget is spent.
 */
#include "platform/http/request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <random>
#include <thread>

#include "platform/http/exchange.h"
#include "platform/rt/clock.h"
#include "platform/rt/try.h"
#include "platform/utf8/ascii.h"

namespace http {
namespace {

std::once_flag g_curl_init;

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && utf8::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// A key that apply handles belongs in this list too, or is_client_key will not recognise it. The
// order does not matter, since the lookup is linear.
constexpr std::string_view kClientKeys[] = {
    "allow_http",        "allow_invalid_certificates", "connect_timeout",
    "default_content_type", "http1_only",             "http2_keep_alive_interval",
    "http2_keep_alive_timeout", "http2_keep_alive_while_idle", "http2_max_frame_size",
    "http2_only",        "pool_idle_timeout",          "pool_max_idle_per_host",
    "proxy_url",         "proxy_ca_certificate",       "proxy_excludes",
    "randomize_addresses", "timeout",                  "user_agent",
};

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (utf8::iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

std::expected<bool, std::string> parse_flag(std::string_view text) {
  if (utf8::iequals_ascii(text, "true")) return true;
  if (utf8::iequals_ascii(text, "false")) return false;
  return std::unexpected("failed to parse \"" + std::string(text) + "\" as boolean");
}

// Reads a number, optional spaces and a unit: "1.5 min" gives value 1.5 and unit "min", so 90000
// ms. Units are case-sensitive.
std::expected<std::chrono::milliseconds, std::string> parse_duration(std::string_view text) {
  auto bad = [&] { return std::unexpected("failed to parse \"" + std::string(text) + "\" as a duration"); };
  size_t i = 0;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
  // A sign or a leading space stops the scan at once, so negative durations are rejected here.
  if (i == 0) return bad();
  double value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + i, value);
  // The scan above accepts any run of digits and dots. For "1.2.3" i is 5 but from_chars stops
  // after "1.2", so the text is refused.
  if (ec != std::errc() || p != text.data() + i || !std::isfinite(value)) return bad();
  std::string_view unit = text.substr(i);
  while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
  double ms = 0;
  // A bare number counts as seconds: "30" gives 30000 ms.
  if (unit.empty() || unit == "s" || unit == "sec" || unit == "secs" || unit == "seconds") {
    ms = value * 1000;
  } else if (unit == "ms") {
    ms = value;
  } else if (unit == "m" || unit == "min" || unit == "mins" || unit == "minutes") {
    ms = value * 60000;
  } else if (unit == "h" || unit == "hours") {
    ms = value * 3600000;
  } else {
    return bad();
  }
  // The bound keeps the cast below within int64_t. The cast drops fractions, so "0.5ms" becomes 0.
  if (ms > 1e15) return bad();
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

bool ClientOptions::is_client_key(std::string_view key) {
  return std::find(std::begin(kClientKeys), std::end(kClientKeys), key) != std::end(kClientKeys);
}

std::expected<void, std::string> ClientOptions::apply(std::string_view key, std::string_view value) {
  auto flag = [&](bool& out) -> std::expected<void, std::string> {
    out = VIMRA_TRY(parse_flag(value));
    return {};
  };
  auto duration = [&](std::chrono::milliseconds& out) -> std::expected<void, std::string> {
    out = VIMRA_TRY(parse_duration(value));
    return {};
  };
  if (key == "allow_http") return flag(allow_http);
  if (key == "allow_invalid_certificates") return flag(allow_invalid_certificates);
  if (key == "http1_only") return flag(http1_only);
  if (key == "http2_only") return flag(http2_only);
  if (key == "connect_timeout") return duration(connect_timeout);
  if (key == "timeout") return duration(timeout);
  if (key == "pool_idle_timeout") return duration(pool_idle_timeout);
  if (key == "user_agent") {
    user_agent = std::string(value);
    return {};
  }
  if (key == "default_content_type") {
    default_content_type = std::string(value);
    return {};
  }
  if (key == "proxy_url") {
    // Only the scheme is tested here, in any letter case; the rest of the URL reaches curl as
    // given when a request is sent.
    if (!starts_with_icase(value, "http://") && !starts_with_icase(value, "https://") &&
        !starts_with_icase(value, "socks5://"))
      return std::unexpected("invalid proxy url \"" + std::string(value) + "\"");
    proxy_url = std::string(value);
    return {};
  }
  if (key == "proxy_ca_certificate") {
    proxy_ca_certificate = std::string(value);
    return {};
  }
  if (key == "proxy_excludes") {
    proxy_excludes = std::string(value);
    return {};
  }
  if (key == "pool_max_idle_per_host") {
    size_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be a number: "", "-1" and "10x" all fail.
    if (ec != std::errc() || p != value.data() + value.size())
      return std::unexpected("failed to parse \"" + std::string(value) + "\" as a count");
    pool_max_idle_per_host = n;
    return {};
  }
  // A listed key without a branch above, such as http2_max_frame_size, is accepted without looking
  // at its value; only unlisted keys are errors.
  if (is_client_key(key)) return {};
  return std::unexpected("\"" + std::string(key) + "\" is not an HTTP client key");
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // Global set-up has to precede the first easy handle, and a handle is only ever made through a
  // constructed Client.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() {
  // Frees just the idle handles. One in use belongs to the send that took it, so no send may still
  // be running when the Client is destroyed.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// An easy handle keeps its connections open after a transfer, so a handle taken back
// from the pool reuses them.
void* Client::take_handle() const {
  {
    // The lock covers only the list; a new handle is created after it is released. The handle
    // returned last is taken first.
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      // Clears the previous request's options, which would otherwise carry over (the NOBODY of a
      // HEAD, for instance), but keeps the open connections.
      curl_easy_reset(static_cast<CURL*>(h));
      return h;
    }
  }
  return curl_easy_init();
}

void Client::give_back(void* handle) const {
  std::lock_guard lock(mu_);
  // At least one handle is kept, even when the setting is 0. A handle beyond the limit is freed,
  // which closes its connections.
  if (idle_.size() < std::max<size_t>(options_.pool_max_idle_per_host, 1)) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<Response> Client::send(const Request& request, const Limits& limits) const {
  const std::string& url = request.url;
  // Tested before the general scheme check so that a plain http URL gets the message that names
  // the option to set.
  if (starts_with_icase(url, "http://") && !options_.allow_http)
    return std::unexpected(Error(ErrorKind::Request, url, "plain http is not allowed (set allow_http to true)"));
  if (!starts_with_icase(url, "http://") && !starts_with_icase(url, "https://"))
    return std::unexpected(Error(ErrorKind::Request, url, "not an http or https URL"));

  CURL* curl = static_cast<CURL*>(take_handle());
  if (curl == nullptr) return std::unexpected(Error(ErrorKind::Request, url, "cannot create a curl handle"));

  detail::Exchange ex;
  ex.limits = limits;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* list = nullptr;
  // curl would otherwise wait for "100 Continue" before sending larger bodies, and add a
  // form content type to every body.
  list = curl_slist_append(list, "Expect:");
  bool has_type = false;
  for (const auto& [k, v] : request.headers) {
    if (utf8::iequals_ascii(k, "content-type")) has_type = true;
    list = curl_slist_append(list, (k + ": " + v).c_str());
  }
  if (!has_type) {
    // A header line with nothing after the colon tells curl to leave that header out, so without a
    // default the request carries no Content-Type.
    std::string line = options_.default_content_type ? "Content-Type: " + *options_.default_content_type
                                                     : std::string("Content-Type:");
    list = curl_slist_append(list, line.c_str());
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options_.allow_http ? "http,https" : "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (options_.proxy_url) {
    curl_easy_setopt(curl, CURLOPT_PROXY, options_.proxy_url->c_str());
    if (options_.proxy_excludes) curl_easy_setopt(curl, CURLOPT_NOPROXY, options_.proxy_excludes->c_str());
    if (options_.proxy_ca_certificate)
      curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, options_.proxy_ca_certificate->c_str());
  } else {
    // Without a configured proxy, the empty string also keeps curl from taking one from the
    // environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  // VERIFYPEER checks the certificate chain, and VERIFYHOST at 2 checks that the certificate names
  // the host. The option switches both off together.
  long verify = options_.allow_invalid_certificates ? 0L : 1L;
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options_.allow_invalid_certificates ? 0L : 2L);
  if (options_.http1_only) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Set after the HTTP/1.1 line, so it wins when both flags are on.
  if (options_.http2_only) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  // To curl a 0 here means its built-in connect limit, while a 0 in the next setting means no
  // limit at all.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  // curl takes this age in whole seconds, so 90500 ms becomes 90.
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.pool_idle_timeout.count() / 1000));
  if (options_.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent->c_str());

  // Methods are compared exactly, in upper case. For GET and HEAD request.body is not sent.
  const std::string& m = request.method;
  if (m == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // Every other method sends its body, an empty one as "Content-Length: 0".
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // curl keeps the pointer without copying, so the request must outlive the transfer. A null
    // pointer would make curl ask its read callback for the body, hence the "" for an empty one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data() ? request.body.data() : "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Replaces only the method word; the body still goes out the way a POST sends it.
    if (m != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, detail::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, detail::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  if (limits.read_deadline.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, detail::on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  }

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // Read before the handle is given back, since another thread may then take and reset it.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this frame when it waits in the pool.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  // Freed only now that the handle no longer points to the list.
  curl_slist_free_all(list);
  if (rc == CURLE_OK) {
    give_back(curl);
  } else {
    // A broken transfer may leave the connection half-read: never reuse it.
    curl_easy_cleanup(curl);
  }

  std::string cause = ex.limit_cause.empty() ? detail::curl_cause(rc, errbuf) : ex.limit_cause;
  // Once headers are done, a failed transfer still returns a value, so callers must look at
  // body_error as well as at the Result.
  if (rc != CURLE_OK && !ex.headers_done) return std::unexpected(Error(ErrorKind::Request, url, cause));
  ex.response.status = static_cast<int>(status);
  if (rc != CURLE_OK) {
    // This error carries the URL, unlike the one from post(), so its text names the request.
    ex.response.body_error = Error(ErrorKind::Body, url, cause);
    ex.response.body.clear();
    ex.response.body.shrink_to_fit();
  }
  return std::move(ex.response);
}

bool is_retryable_status(int status) { return status >= 500 || status == 429; }

// With an initial 100 ms, base 2 and a cap of 1000 ms, retry 0 waits 100, retry 3 waits 800, and
// retry 4 would wait 1600 but gets 1000.
std::chrono::milliseconds RetryConfig::backoff(size_t retry) const {
  double ms = static_cast<double>(initial_backoff.count()) * std::pow(base, static_cast<double>(retry));
  double cap = static_cast<double>(max_backoff.count());
  // The negated test also catches an infinity or NaN from pow, neither of which can be cast to
  // int64_t.
  if (!(ms < cap)) ms = cap;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::chrono::milliseconds RetryConfig::jittered_backoff(size_t retry) const {
  const auto full = backoff(retry);
  double r = 0;
  if (random) {
    r = random();
  } else {
    // One generator per thread, seeded on first use, so concurrent senders need no lock.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    r = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }
  // Jitter only shortens the wait: a full 800 ms with jitter 0.5 and r 0.5 gives a share of 0.25
  // and a wait of 600 ms. The clamps keep it between 0 and the full backoff.
  const double share = std::clamp(jitter, 0.0, 1.0) * std::clamp(r, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(full.count()) * (1.0 - share)));
}

RetriedResponse send_with_retry(const Client& client, const Request& request, const RetryConfig& retry,
                                const Limits& limits) {
  auto now = [&] { return retry.now ? retry.now() : std::chrono::steady_clock::now(); };
  auto sleep = [&](std::chrono::milliseconds d) {
    if (retry.sleep) {
      retry.sleep(d);
    } else {
      rt::sleep(d);  // a wait the task pool knows of: a sender may be one of its workers
    }
  };
  // Taken before the first send, so the time spent in transfers counts against retry_timeout too.
  const auto start = now();
  RetriedResponse out{client.send(request, limits), 0, false};
  while (true) {
    // Only a missing response or its status counts as failure. A 200 whose body broke off is
    // returned as it is, with body_error set.
    bool failed = !out.result || is_retryable_status(out.result->status);
    if (!failed) return out;
    // Stays true even if a later attempt succeeds, because the server may have acted on the
    // attempt that failed.
    out.uncertain = true;
    // max_retries does not count the first attempt: 3 allows up to four sends.
    if (out.retries >= retry.max_retries) return out;
    auto delay = retry.jittered_backoff(out.retries);
    // The coming wait is included. With a budget of 10 s, 9.5 s gone and a delay of 800 ms, the
    // last failure is returned at once instead of after a useless sleep.
    if (now() - start + delay > retry.retry_timeout) return out;
    sleep(delay);
    ++out.retries;
    // Replaces the earlier failure, so the caller sees only the outcome of the last attempt.
    out.result = client.send(request, limits);
  }
}

}  // namespace http

/*
 * Obtains Azure bearer tokens by posting a client secret or federated token to the authority host,
 * by asking a managed identity endpoint, or by running the Azure CLI as a child process. The HTTP
 * sources build a request and pass it to ask(), which sends it through one shared client and hands
 * the body to parse_azure_token_answer. The CLI source collects the child's output and parses a
 * different JSON shape. Each fetch() asks anew and stores nothing, and failures come back as error
 * results.
 */
#include "platform/cloud/azure_auth.h"
#include "platform/cloud/url.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "platform/cloud/credential.h"
#include "platform/http/request.h"

extern char** environ;

namespace cloud {

using nlohmann::json;

namespace {

objstore::Error az_error(const std::string& why) { return objstore::Error::generic("MicrosoftAzure", why); }

// A clock in the settings replaces the system clock, which makes an expiry computed from
// expires_in predictable.
std::chrono::system_clock::time_point now_of(const AzureAuthSettings& s) {
  return s.now ? s.now() : std::chrono::system_clock::now();
}

std::string url_encode(std::string_view v) { return uri_encode(v, /*keep_slash=*/false); }

// Token endpoints answer within seconds; a token lasts about an hour, so no connection
// is kept for them.
http::Client& token_client() {
  static http::Client client([] {
    http::ClientOptions o;
    o.allow_http = true;  // checked per request below
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.timeout = std::chrono::milliseconds(10000);
    return o;
  }());
  return client;
}

bool is_local_http(const std::string& url) {
  return url.starts_with("http://169.254.169.254") || url.starts_with("http://127.0.0.1") ||
         url.starts_with("http://localhost");
}

objstore::Result<BearerToken> ask(const http::Request& req, const AzureAuthSettings& settings) {
  if (!req.url.starts_with("https://") && !is_local_http(req.url)) {
    return std::unexpected(az_error("token endpoint must be https or a local address"));
  }
  auto r = token_client().send(req, {1 << 20, std::chrono::milliseconds(10000)});
  if (!r) return std::unexpected(az_error("token request failed: " + r.error().to_string()));
  if (r->body_error) return std::unexpected(az_error("token answer broke off"));
  if (!r->success()) {
    std::string code;
    // The error body only adds detail. A body that is not JSON gives a discarded value, for which
    // is_object() is false, and the message then holds the status alone.
    auto doc = json::parse(r->body, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) code = ": " + doc["error"].get<std::string>();
    return std::unexpected(az_error("token endpoint answered " + std::to_string(r->status) + code));
  }
  return parse_azure_token_answer(r->body, now_of(settings));
}

// Accepts 3599 and "3599" alike. Negative numbers, fractions, and strings with a sign or a space
// give nullopt.
std::optional<int64_t> seconds_of(const json& v) {
  if (v.is_number_integer()) {
    // An unsigned value too large for int64_t turns negative in this conversion and is refused by
    // the next test.
    const int64_t n = v.get<int64_t>();
    if (n < 0) return std::nullopt;
    return n;
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Fifteen digits stay below 10^15, well inside int64_t, so the loop below cannot overflow.
    if (s.empty() || s.size() > 15) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

}  // namespace

objstore::Result<BearerToken> parse_azure_token_answer(std::string_view json_text,
                                                       std::chrono::system_clock::time_point now) {
  auto doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(az_error("token answer is not a JSON object"));
  auto token = doc.find("access_token");
  if (token == doc.end() || !token->is_string() || token->get<std::string>().empty()) {
    return std::unexpected(az_error("token answer lacks access_token"));
  }
  BearerToken out{token->get<std::string>(), std::nullopt};
  constexpr int64_t kCentury = 100LL * 365 * 86400;
  // expires_on is an absolute Unix time and wins over expires_in, a lifetime counted from now:
  // 3599 gives now plus 3599 seconds. A bad expires_on is an error and does not fall back to
  // expires_in. With neither member the token carries no expiry.
  if (auto on = doc.find("expires_on"); on != doc.end()) {
    auto s = seconds_of(*on);
    if (!s || *s > 4 * kCentury) return std::unexpected(az_error("token answer has a bad expires_on"));
    out.expiry = std::chrono::system_clock::time_point(std::chrono::seconds(*s));
  } else if (auto in = doc.find("expires_in"); in != doc.end()) {
    auto s = seconds_of(*in);
    if (!s || *s > kCentury) return std::unexpected(az_error("token answer has a bad expires_in"));
    out.expiry = now + std::chrono::seconds(*s);
  }
  return out;
}

// dump() puts the ids in quotes and escapes them. The client secret is replaced by kRedacted, and
// for a federated token only the file's path is shown.
std::string AzureClientSecretTokenSource::debug_string() const {
  return "AzureClientSecretTokenSource { tenant_id: " + json(tenant_id_).dump() + ", client_id: " +
         json(client_id_).dump() +
         (federated_token_file_ ? ", federated_token_file: " + json(*federated_token_file_).dump()
                                : std::string(", client_secret: ") + kRedacted) +
         " }";
}

objstore::Result<BearerToken> AzureClientSecretTokenSource::fetch() {
  std::string host = settings_.authority_host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  std::string proof;
  // A federated token file takes the place of the client secret. It is read on each fetch, so a
  // rewritten file takes effect without a new token source.
  if (federated_token_file_) {
    std::ifstream in(*federated_token_file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string token = text.str();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    // The stream is in a failed state when the file could not be opened. Trailing whitespace is
    // already gone, so a file of blanks counts as empty.
    if (!in || token.empty()) {
      return std::unexpected(az_error("cannot read the federated token file " + *federated_token_file_));
    }
    proof = "&client_assertion_type=" + url_encode("urn:ietf:params:oauth:client-assertion-type:jwt-bearer") +
            "&client_assertion=" + url_encode(token);
  } else {
    proof = "&client_secret=" + url_encode(client_secret_);
  }
  // This endpoint takes a scope, the resource followed by "/.default", where the managed identity
  // request below sends the bare resource.
  const std::string body = "grant_type=client_credentials&client_id=" + url_encode(client_id_) + proof + "&scope=" +
                           url_encode(std::string(kAzureStorageResource) + "/.default");
  http::Request req{"POST",
                    host + "/" + url_encode(tenant_id_) + "/oauth2/v2.0/token",
                    {{"Content-Type", "application/x-www-form-urlencoded"}, {"Connection", "close"}},
                    body};
  return ask(req, settings_);
}

objstore::Result<BearerToken> AzureManagedIdentityTokenSource::fetch() {
  std::string query = "api-version=2019-08-01&resource=" + url_encode(kAzureStorageResource);
  // Each id that is set is added to the query; with none set, the request names no particular
  // identity.
  if (options_.client_id) query += "&client_id=" + url_encode(*options_.client_id);
  if (options_.object_id) query += "&object_id=" + url_encode(*options_.object_id);
  if (options_.msi_resource_id) query += "&msi_res_id=" + url_encode(*options_.msi_resource_id);
  http::Request req;
  req.method = "GET";
  // Both the endpoint and its header value are needed. With only one of them the request goes to
  // the metadata service, which expects the Metadata header instead.
  if (options_.identity_endpoint && options_.identity_header) {
    req.url = *options_.identity_endpoint + "?" + query;
    req.headers = {{"X-IDENTITY-HEADER", *options_.identity_header}, {"Connection", "close"}};
  } else {
    std::string base = options_.endpoint.value_or(settings_.imds_endpoint);
    while (!base.empty() && base.back() == '/') base.pop_back();
    req.url = base + "/metadata/identity/oauth2/token?" + query;
    req.headers = {{"Metadata", "true"}, {"Connection", "close"}};
  }
  return ask(req, settings_);
}

objstore::Result<BearerToken> parse_azure_cli_answer(std::string_view json_text) {
  auto doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(az_error("Azure CLI answer is not a JSON object"));
  auto token = doc.find("accessToken");
  if (token == doc.end() || !token->is_string() || token->get<std::string>().empty()) {
    return std::unexpected(az_error("Azure CLI answer lacks accessToken"));
  }
  BearerToken out{token->get<std::string>(), std::nullopt};
  // expires_on is preferred because a Unix time needs no zone. The older style expiresOn holds
  // local time, so it goes through mktime, and strptime leaves a fraction after the seconds
  // unread.
  if (auto on = doc.find("expires_on"); on != doc.end()) {
    auto s = seconds_of(*on);
    if (!s) return std::unexpected(az_error("Azure CLI answer has a bad expires_on"));
    out.expiry = std::chrono::system_clock::time_point(std::chrono::seconds(*s));
  } else if (auto local = doc.find("expiresOn"); local != doc.end()) {
    std::tm tm{};
    const char* end = local->is_string() ? strptime(local->get_ref<const std::string&>().c_str(), "%Y-%m-%d %H:%M:%S", &tm)
                                         : nullptr;
    if (end == nullptr) return std::unexpected(az_error("Azure CLI answer has a bad expiresOn"));
    // -1 lets mktime work out whether daylight saving applies on that date. The 0 from tm{} would
    // claim standard time and shift summer expiries.
    tm.tm_isdst = -1;
    out.expiry = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }
  return out;
}

objstore::Result<BearerToken> AzureCliTokenSource::fetch() {
  // Run directly, never through a shell: nothing here is interpreted as a command line.
  std::vector<std::string> argv = settings_.cli_command;
  for (const char* a : {"account", "get-access-token", "--resource", kAzureStorageResource, "--output", "json"}) {
    argv.emplace_back(a);
  }
  int out[2];
  // O_CLOEXEC keeps the pipe's own descriptors out of the new program. The copy that dup2 makes on
  // descriptor 1 does not carry the flag, so the child's standard output stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return std::unexpected(az_error("cannot run the Azure CLI: no pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // argv has to be complete by now: args points into its strings, and later growth could move
  // them. The array must end with a null pointer.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed, or read() would not see end of file once the child
  // exits.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::unexpected(az_error("cannot run the Azure CLI (" + argv[0] + "): not found"));
  }
  std::string text;
  bool timed_out = false;
  // The steady clock keeps the time limit unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + settings_.cli_timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline is checked again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) break;
  }
  // Closed before the wait: if reading stopped at the size limit, a child still writing meets a
  // broken pipe instead of blocking on a full one.
  close(out[0]);
  // The kill has to come before waitpid, which would otherwise wait for the child to end by
  // itself. A timed-out child is still waited for, so it does not stay behind as a zombie.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (timed_out) return std::unexpected(az_error("the Azure CLI did not answer in time"));
  // A child ended by a signal has no exit code and is reported as -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(az_error("the Azure CLI failed (exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                                    "); is `az login` done?"));
  }
  return parse_azure_cli_answer(text);
}

}  // namespace cloud

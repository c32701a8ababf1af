/*
 * Builds a form-encoded STS request for temporary OSS keys, posts it and turns the JSON answer
 * into an ExpiringCredential. Both fetch methods start from the parameters of common, add their
 * own proof of identity and hand the map to call, which sends it and passes a successful body to
 * parse_alibaba_sts_answer. The key pair path signs the map as its last step, since the signature
 * covers the parameters present at that moment. Failures come back as error values made by
 * sts_error.
 */
#include "platform/cloud/oss_sts.h"
#include "platform/cloud/url.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "platform/cloud/crypto.h"
#include "platform/http/request.h"

namespace cloud {

using nlohmann::json;

namespace {

objstore::Error sts_error(const std::string& why) { return objstore::Error::generic("OSS", "STS: " + why); }

std::string percent(std::string_view v) { return uri_encode(v, /*keep_slash=*/false); }

// The map iterates in key order, so the body and the string to sign list the pairs alike: b="x y"
// and a="1" give a=1&b=x%20y.
std::string form_of(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [k, v] : params) out += (out.empty() ? "" : "&") + percent(k) + "=" + percent(v);
  return out;
}

std::string iso_time(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One client is shared by all calls; the static is built once, on first use, even when several
// threads arrive together.
http::Client& sts_client() {
  static http::Client client([] {
    http::ClientOptions o;
    o.allow_http = true;  // checked per request below
    o.connect_timeout = std::chrono::milliseconds(3000);
    o.timeout = std::chrono::milliseconds(10000);
    return o;
  }());
  return client;
}

objstore::Result<ExpiringCredential> call(const AlibabaRole& role, const std::map<std::string, std::string>& params) {
  // Plain http only for a loopback endpoint (tests); the answer carries secrets.
  if (!role.endpoint.starts_with("https://") && !role.endpoint.starts_with("http://127.0.0.1")) {
    return std::unexpected(sts_error("endpoint must be https: " + role.endpoint));
  }
  const std::string body = form_of(params);
  http::Request req{"POST",
                    role.endpoint,
                    {{"Content-Type", "application/x-www-form-urlencoded"}, {"Connection", "close"}},
                    body};
  auto r = sts_client().send(req, {1 << 20, std::chrono::milliseconds(10000)});
  if (!r) return std::unexpected(sts_error("no answer: " + r.error().to_string()));
  if (r->body_error) return std::unexpected(sts_error("the answer broke off"));
  if (!r->success()) {
    std::string code;
    // With exceptions off a body that is not JSON parses to a discarded value, which is_object
    // rejects, so such an answer is reported by its status alone. Of the body only Code is copied
    // into the error.
    auto doc = json::parse(r->body, nullptr, false);
    if (doc.is_object() && doc.contains("Code") && doc["Code"].is_string()) code = ": " + doc["Code"].get<std::string>();
    return std::unexpected(sts_error("answered " + std::to_string(r->status) + code));
  }
  return parse_alibaba_sts_answer(r->body);
}

std::map<std::string, std::string> common(const AlibabaRole& role, const char* action) {
  auto now = role.now ? role.now() : std::chrono::system_clock::now();
  return {{"Action", action},
          {"Format", "JSON"},
          {"Version", "2015-04-01"},
          {"Timestamp", iso_time(now)},
          {"RoleArn", role.role_arn},
          {"RoleSessionName", role.session_name},
          {"DurationSeconds", "3600"}};
}

}  // namespace

std::string alibaba_rpc_signature(const std::string& method, const std::map<std::string, std::string>& params,
                                  const std::string& secret) {
  // The pairs are encoded a second time here: a value "a b" is a%20b in the form and a%2520b in
  // the string to sign.
  const std::string to_sign = method + "&" + percent("/") + "&" + percent(form_of(params));
  return base64(hmac_sha1(secret + "&", to_sign));
}

objstore::Result<ExpiringCredential> parse_alibaba_sts_answer(std::string_view json_text) {
  auto doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(sts_error("the answer is not a JSON object"));
  auto creds = doc.find("Credentials");
  if (creds == doc.end() || !creds->is_object()) return std::unexpected(sts_error("the answer lacks Credentials"));
  // An empty string counts as missing, so a credential with a blank member is never returned.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = creds->find(key);
    if (it == creds->end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text("AccessKeyId");
  auto secret = text("AccessKeySecret");
  auto token = text("SecurityToken");
  auto expiration = text("Expiration");
  if (!id || !secret || !token || !expiration) return std::unexpected(sts_error("a member of Credentials is missing"));
  std::tm tm{};
  const char* end = strptime(expiration->c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The pattern must use up the whole text: 2030-01-02T03:04:05.123Z is refused at the dot.
  if (end == nullptr || *end != '\0') return std::unexpected(sts_error("bad Expiration"));
  // timegm reads the fields as UTC, as the Z says; mktime would shift the expiry by the local
  // zone.
  return ExpiringCredential{{*id, *secret, *token}, std::chrono::system_clock::from_time_t(timegm(&tm))};
}

objstore::Result<ExpiringCredential> AlibabaOidcRoleSource::fetch() {
  // The file is read again at each fetch, so a token replaced on disk is picked up.
  std::ifstream in(token_file_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string token = s.str();
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
  if (!in || token.empty()) return std::unexpected(sts_error("cannot read the OIDC token file " + token_file_));
  auto params = common(role_, "AssumeRoleWithOIDC");
  params["OIDCProviderArn"] = provider_arn_;
  params["OIDCToken"] = token;
  return call(role_, params);
}

objstore::Result<ExpiringCredential> AlibabaAssumeRoleSource::fetch() {
  auto params = common(role_, "AssumeRole");
  params["AccessKeyId"] = keys_.key_id;
  params["SignatureMethod"] = "HMAC-SHA1";
  params["SignatureVersion"] = "1.0";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  params["SignatureNonce"] = std::to_string(gen());
  if (keys_.token) params["SecurityToken"] = *keys_.token;
  // The right side is evaluated before the key is inserted, so the signature does not cover
  // itself. A parameter added after this line would go out unsigned, and "POST" must match the
  // method that call sends.
  params["Signature"] = alibaba_rpc_signature("POST", params, keys_.secret_key);
  return call(role_, params);
}

}  // namespace cloud

/*
 * Turns Google credentials into bearer tokens. google_default_credentials finds a credentials file
 * or settles on the metadata server, and token_source_from_json chooses the source that fits a
 * file's type. A source's fetch then sends the token request, and parse_token_answer reads the
 * answer; the service account source signs a JWT first and shares exchange with the refresh-token
 * source. CachedTokenProvider stands in front of a source and calls fetch only when it holds no
 * token or the held one is close to expiry.
 */
#include "platform/cloud/gcp_auth.h"
#include "platform/cloud/url.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/cloud/credential.h"
#include "platform/http/request.h"
#include "platform/rt/try.h"

namespace cloud {

using nlohmann::json;

namespace {

objstore::Error gcp_error(const std::string& why) { return objstore::Error::generic("GCS", why); }

// Form-encodes one value of an application/x-www-form-urlencoded body.
std::string form_encode(std::string_view v) { return uri_encode(v, /*keep_slash=*/false); }

// Token endpoints answer at once where they exist; a stalled one must not hold a store's
// first request for long. A token lasts an hour, so its connection is not kept.
http::Client& token_client(bool allow_http) {
  static auto make = [](bool http_ok) {
    http::ClientOptions o;
    o.allow_http = http_ok;
    o.connect_timeout = std::chrono::milliseconds(2000);
    o.timeout = std::chrono::milliseconds(10000);
    return o;
  };
  // Both clients are built on the first call, whichever is asked for, and shared by the sources
  // from then on.
  static http::Client https_only(make(false));
  static http::Client any(make(true));
  return allow_http ? any : https_only;
}

// The metadata server is plain http on a link-local address by design.
bool is_loopback_or_link_local_http(const std::string& url) {
  return url.starts_with("http://169.254.169.254") || url.starts_with("http://127.0.0.1") ||
         url.starts_with("http://localhost") || url.starts_with("http://metadata.google.internal");
}

// Posts a form whose values the caller has already encoded; the expiry is counted from
// settings.now when set, else from the system clock.
objstore::Result<BearerToken> exchange(const std::string& uri, const std::string& form,
                                       const GoogleAuthSettings& settings) {
  // A key's token_uri comes from a file: only https, or loopback for tests.
  if (!uri.starts_with("https://") && !uri.starts_with("http://127.0.0.1")) {
    return std::unexpected(gcp_error("token endpoint must be https: " + uri));
  }
  std::string body = form;
  http::Request req{"POST", uri, {{"Content-Type", "application/x-www-form-urlencoded"}, {"Connection", "close"}}, body};
  auto r = token_client(uri.starts_with("http://")).send(req, {1 << 20, std::chrono::milliseconds(10000)});
  if (!r) return std::unexpected(gcp_error("token exchange failed: " + r.error().to_string()));
  // A status line can arrive and the body still break off, so this is checked before the status
  // and a partial body is never parsed.
  if (r->body_error) return std::unexpected(gcp_error("token exchange failed: " + r->body_error->to_string()));
  if (!r->success()) {
    // The answer's error code names the cause without echoing what we sent.
    std::string code;
    // Parsing without exceptions turns an HTML error page into a discarded value, which leaves the
    // code empty. A 400 with {"error":"invalid_grant"} reads "token exchange answered 400:
    // invalid_grant".
    auto doc = json::parse(r->body, nullptr, false);
    if (doc.is_object() && doc.contains("error") && doc["error"].is_string()) code = ": " + doc["error"].get<std::string>();
    return std::unexpected(gcp_error("token exchange answered " + std::to_string(r->status) + code));
  }
  return parse_token_answer(r->body, settings.now ? settings.now() : std::chrono::system_clock::now());
}

// A member of another type counts as missing, so 5 or null gives nullopt. An empty string is still
// returned, and callers that need text test for it themselves.
std::optional<std::string> text_member(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Nullopt means the file could not be opened, which google_default_credentials uses to move on
// from an absent gcloud file. An empty file gives "", which later fails as JSON.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Three bytes become four characters of six bits each. One leftover byte gives two characters and
// two give three, without '='. For example "M" (0x4D) gives indexes 19 and 16, so "TQ".
std::string base64url(std::string_view bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // The bound is written as i + 2 because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(table[(v >> s) & 63]);
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out.push_back(table[(v >> 18) & 63]);
    out.push_back(table[(v >> 12) & 63]);
    out.push_back(table[(v >> 6) & 63]);
  }
  return out;
}

std::expected<std::string, std::string> rs256_sign(std::string_view pem, std::string_view data) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected("out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  // The parsed key holds its own data, so the BIO can go before the result is even checked.
  BIO_free(bio);
  if (key == nullptr) return std::unexpected("the private key is not a PEM private key");
  std::string out;
  // From here on the key is owned, so failures are recorded in error instead of returned, and
  // every path reaches the two frees below.
  std::string error;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  // An elliptic-curve key would also load and sign, but its signature would not be RS256.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    error = "the private key is not an RSA key";
  } else if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
             EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    error = "the private key cannot sign";
  } else {
    // The call above had no output buffer and only reported the largest possible size; the next
    // one writes the signature and sets len to the real size, to which out is then cut.
    out.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
      error = "the private key cannot sign";
    }
    out.resize(len);
  }
  // ctx may be null here if its allocation failed; the free function accepts that.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!error.empty()) return std::unexpected(error);
  return out;
}

std::string ServiceAccountKey::debug_string() const {
  // Going through json quotes and escapes the address, so odd characters in it cannot break up the
  // text.
  return "ServiceAccountKey { client_email: " + json(client_email).dump() + ", private_key: " + kRedacted + " }";
}

objstore::Result<ServiceAccountKey> parse_service_account_key(std::string_view json_text) {
  auto doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(gcp_error("service account key is not a JSON object"));
  auto email = text_member(doc, "client_email");
  auto pem = text_member(doc, "private_key");
  if (!email || email->empty() || !pem || pem->empty()) {
    return std::unexpected(gcp_error("service account key lacks client_email or private_key"));
  }
  // The last two members may be absent: without private_key_id the JWT has no "kid", and without
  // token_uri the fetch uses the one from the settings.
  return ServiceAccountKey{*email, *pem, text_member(doc, "private_key_id"), text_member(doc, "token_uri")};
}

std::expected<std::string, std::string> service_account_jwt(const ServiceAccountKey& key, const std::string& scope,
                                                            const std::string& audience,
                                                            std::chrono::system_clock::time_point now) {
  json header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (key.private_key_id) header["kid"] = *key.private_key_id;
  // JWT times are whole seconds since 1970, so the fraction is dropped: 1700000000.9 gives iat
  // 1700000000 and exp 1700003600.
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  json claims{{"iss", key.client_email}, {"scope", scope}, {"aud", audience}, {"iat", iat}, {"exp", iat + 3600}};
  // The signature covers exactly these bytes, so the same string is signed and returned; dumping
  // the JSON anew with any difference would invalidate it.
  std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
  auto sig = VIMRA_TRY(rs256_sign(key.private_key, input));
  return input + "." + base64url(sig);
}

objstore::Result<std::string> CachedTokenProvider::get_token() {
  // The lock is held during the fetch, so callers arriving meanwhile wait and then find the new
  // token instead of each requesting their own.
  std::lock_guard lock(mu_);
  const auto now = now_();
  // With an offset of 60 s and expiry at 12:00:00, 11:58:59 still returns the held token and
  // 11:59:00 fetches. A token without expiry is kept as long as the provider lives.
  if (cached_ && (!cached_->expiry || now + refresh_offset_ < *cached_->expiry)) return cached_->token;
  cached_ = VIMRA_TRY(source_->fetch());
  return cached_->token;
}

GoogleAuthSettings GoogleAuthSettings::from_process() {
  GoogleAuthSettings s;
  s.env = process_env_block();
  // An unset HOME becomes "", which makes google_default_credentials skip the gcloud file. The
  // clock stays unset, and the sources then use the system clock.
  s.home = env_lookup(s.env, "HOME").value_or("");
  return s;
}

objstore::Result<BearerToken> parse_token_answer(std::string_view body, std::chrono::system_clock::time_point now) {
  auto doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(gcp_error("token answer is not a JSON object"));
  auto token = text_member(doc, "access_token");
  if (!token || token->empty()) return std::unexpected(gcp_error("token answer lacks access_token"));
  BearerToken out{*token, std::nullopt};
  if (auto e = doc.find("expires_in"); e != doc.end()) {
    // The range is checked before the addition below: a hundred years still fits a clock that
    // counts nanoseconds in 64 bits, while an arbitrary number could overflow it. A quoted "3599"
    // is refused too; only a missing member means no expiry.
    if (!e->is_number_integer() || e->get<int64_t>() < 0 || e->get<int64_t>() > 100LL * 365 * 86400) {
      return std::unexpected(gcp_error("token answer has a bad expires_in"));
    }
    out.expiry = now + std::chrono::seconds(e->get<int64_t>());
  }
  return out;
}

objstore::Result<BearerToken> ServiceAccountTokenSource::fetch() {
  // This one address is both the JWT's audience and the place it is posted to. The two must agree,
  // since the endpoint checks that the assertion was meant for it.
  const std::string uri = key_.token_uri.value_or(settings_.token_uri);
  auto jwt = service_account_jwt(key_, settings_.scope, uri,
                                 settings_.now ? settings_.now() : std::chrono::system_clock::now());
  if (!jwt) return std::unexpected(gcp_error("cannot sign the service account's token request: " + jwt.error()));
  // The grant type's colons need encoding, but the JWT does not: it holds only base64url
  // characters and dots.
  return exchange(uri, "grant_type=" + form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") + "&assertion=" + *jwt,
                  settings_);
}

std::string AuthorizedUserTokenSource::debug_string() const {
  return "AuthorizedUserTokenSource { client_id: " + json(client_id_).dump() + ", client_secret: " + kRedacted +
         ", refresh_token: " + kRedacted + " }";
}

objstore::Result<BearerToken> AuthorizedUserTokenSource::fetch() {
  // Each value is encoded because a '&', '+' or '=' inside one would otherwise change how the form
  // is split or decoded.
  return exchange(settings_.token_uri,
                  "grant_type=refresh_token&client_id=" + form_encode(client_id_) +
                      "&client_secret=" + form_encode(client_secret_) + "&refresh_token=" + form_encode(refresh_token_),
                  settings_);
}

objstore::Result<BearerToken> MetadataTokenSource::fetch() {
  // Trailing slashes are dropped so that the path appended below starts with exactly one.
  std::string base = settings_.metadata_endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!is_loopback_or_link_local_http(base) && !base.starts_with("https://")) {
    return std::unexpected(gcp_error("metadata endpoint is not a local address: " + base));
  }
  // The metadata server refuses requests that lack the Metadata-Flavor header.
  http::Request req{"GET", base + "/computeMetadata/v1/instance/service-accounts/default/token",
                    {{"Metadata-Flavor", "Google"}, {"Connection", "close"}}, {}};
  auto r = token_client(true).send(req, {1 << 20, std::chrono::milliseconds(5000)});
  if (!r) return std::unexpected(gcp_error("metadata server unreachable: " + r.error().to_string()));
  if (r->body_error || !r->success()) {
    return std::unexpected(gcp_error("metadata server answered " + std::to_string(r->status)));
  }
  return parse_token_answer(r->body, settings_.now ? settings_.now() : std::chrono::system_clock::now());
}

objstore::Result<std::shared_ptr<TokenSource>> token_source_from_json(std::string_view json_text,
                                                                     const GoogleAuthSettings& settings) {
  auto doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(gcp_error("credentials file is not a JSON object"));
  auto type = text_member(doc, "type");
  // A missing type is an empty optional, equal to neither name, so it ends in the last error,
  // shown as "".
  if (type == "service_account") {
    // This helper takes text and does its own member checks, so the document is parsed a second
    // time here.
    auto key = VIMRA_TRY(parse_service_account_key(json_text));
    return std::make_shared<ServiceAccountTokenSource>(std::move(key), settings);
  }
  if (type == "authorized_user") {
    auto id = text_member(doc, "client_id");
    auto secret = text_member(doc, "client_secret");
    auto refresh = text_member(doc, "refresh_token");
    if (!id || !secret || !refresh) {
      return std::unexpected(gcp_error("authorized_user credentials lack client_id, client_secret or refresh_token"));
    }
    return std::make_shared<AuthorizedUserTokenSource>(*id, *secret, *refresh, settings);
  }
  return std::unexpected(gcp_error("credentials of type " + json(type.value_or("")).dump() + " are not supported"));
}

objstore::Result<std::shared_ptr<TokenSource>> google_default_credentials(const GoogleAuthSettings& settings) {
  if (auto path = env_lookup(settings.env, "GOOGLE_APPLICATION_CREDENTIALS"); path && !path->empty()) {
    auto text = read_file(*path);
    // A path that was set explicitly but cannot be read is an error; falling through could
    // silently pick another identity.
    if (!text) return std::unexpected(gcp_error("cannot read GOOGLE_APPLICATION_CREDENTIALS file " + *path));
    return token_source_from_json(*text, settings);
  }
  if (!settings.home.empty()) {
    if (auto text = read_file(settings.home + "/.config/gcloud/application_default_credentials.json")) {
      return token_source_from_json(*text, settings);
    }
  }
  // Nothing is contacted yet, so on a machine without a metadata server the failure only appears
  // at the first fetch.
  return std::make_shared<MetadataTokenSource>(settings);
}

}  // namespace cloud

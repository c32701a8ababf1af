#pragma once
// Google OAuth2 for Cloud Storage: a service account's key signs a JWT (RS256) that the
// token endpoint exchanges for a bearer token; an authorised user's refresh token is
// exchanged the same way; on a Google machine the metadata server hands one out. The
// default credentials pick among them as Google's tools do.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cloud/environment.h"
#include "platform/objstore/error.h"

namespace cloud {

// Where tokens come from, as constants with seams for tests.
inline constexpr const char* kGoogleTokenUri = "https://oauth2.googleapis.com/token";
inline constexpr const char* kGoogleMetadataEndpoint = "http://169.254.169.254";
inline constexpr const char* kGcsReadWriteScope = "https://www.googleapis.com/auth/devstorage.read_write";

// The base64url form without padding, as JWTs write their parts.
std::string base64url(std::string_view bytes);

// The RS256 signature (RSASSA-PKCS1-v1_5 over SHA-256) of `data` with a PEM private key
// (PKCS#8 or PKCS#1); an error text for a key that does not load or sign.
std::expected<std::string, std::string> rs256_sign(std::string_view pem_private_key, std::string_view data);

// The members of a service account's JSON key that signing needs. Other members are
// ignored; the private key never appears in any text.
struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;
  std::optional<std::string> private_key_id;
  std::optional<std::string> token_uri;
  std::string debug_string() const;
};
objstore::Result<ServiceAccountKey> parse_service_account_key(std::string_view json_text);

// "header.claims.signature" asking for `scope`, valid for an hour from `now`.
std::expected<std::string, std::string> service_account_jwt(const ServiceAccountKey& key, const std::string& scope,
                                                            const std::string& audience,
                                                            std::chrono::system_clock::time_point now);

struct BearerToken {
  std::string token;
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// Hands out the bearer token for the next request.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual objstore::Result<std::string> get_token() = 0;
  virtual std::string debug_string() const = 0;
};
using TokenProviderRef = std::shared_ptr<TokenProvider>;

// A source of fresh tokens with their expiry.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual objstore::Result<BearerToken> fetch() = 0;
  virtual std::string debug_string() const = 0;
};

// Keeps the last token until `refresh_offset` before its expiry; one fetch at a time.
class CachedTokenProvider final : public TokenProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  CachedTokenProvider(std::shared_ptr<TokenSource> source, std::chrono::seconds refresh_offset = std::chrono::seconds(60),
                      Clock now = [] { return std::chrono::system_clock::now(); })
      : source_(std::move(source)), refresh_offset_(refresh_offset), now_(std::move(now)) {}
  objstore::Result<std::string> get_token() override;
  std::string debug_string() const override { return "CachedTokenProvider { source: " + source_->debug_string() + " }"; }

 private:
  std::shared_ptr<TokenSource> source_;
  std::chrono::seconds refresh_offset_;
  Clock now_;
  std::mutex mu_;
  std::optional<BearerToken> cached_;
};

struct GoogleAuthSettings {
  EnvBlock env;
  std::string home;
  std::string token_uri = kGoogleTokenUri;  // when the key names none
  std::string metadata_endpoint = kGoogleMetadataEndpoint;
  std::string scope = kGcsReadWriteScope;
  std::function<std::chrono::system_clock::time_point()> now;
  static GoogleAuthSettings from_process();
};

// The token endpoint's answer: access_token and expires_in (seconds).
objstore::Result<BearerToken> parse_token_answer(std::string_view body, std::chrono::system_clock::time_point now);

// Exchanges a signed JWT for a token.
class ServiceAccountTokenSource final : public TokenSource {
 public:
  ServiceAccountTokenSource(ServiceAccountKey key, GoogleAuthSettings settings)
      : key_(std::move(key)), settings_(std::move(settings)) {}
  objstore::Result<BearerToken> fetch() override;
  std::string debug_string() const override { return "ServiceAccountTokenSource { key: " + key_.debug_string() + " }"; }

 private:
  ServiceAccountKey key_;
  GoogleAuthSettings settings_;
};

// Exchanges an authorised user's refresh token (the gcloud application-default file).
class AuthorizedUserTokenSource final : public TokenSource {
 public:
  AuthorizedUserTokenSource(std::string client_id, std::string client_secret, std::string refresh_token,
                            GoogleAuthSettings settings)
      : client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)),
        settings_(std::move(settings)) {}
  objstore::Result<BearerToken> fetch() override;
  std::string debug_string() const override;

 private:
  std::string client_id_;
  std::string client_secret_;
  std::string refresh_token_;
  GoogleAuthSettings settings_;
};

// The metadata server's token for the machine's default service account.
class MetadataTokenSource final : public TokenSource {
 public:
  explicit MetadataTokenSource(GoogleAuthSettings settings) : settings_(std::move(settings)) {}
  objstore::Result<BearerToken> fetch() override;
  std::string debug_string() const override { return "MetadataTokenSource"; }

 private:
  GoogleAuthSettings settings_;
};

// A token source from a credentials file's text: "service_account" or "authorized_user".
objstore::Result<std::shared_ptr<TokenSource>> token_source_from_json(std::string_view json_text,
                                                                     const GoogleAuthSettings& settings);

// The default credentials: GOOGLE_APPLICATION_CREDENTIALS's file, else gcloud's
// application-default file under the home folder, else the metadata server.
objstore::Result<std::shared_ptr<TokenSource>> google_default_credentials(const GoogleAuthSettings& settings);

}  // namespace cloud

#pragma once
// Azure AD bearer tokens for Blob Storage: a service principal's client secret, the
// Azure CLI's cached login (only when asked, run directly without a shell), and managed
// identity (the instance metadata service, or App Service's identity endpoint).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/gcp_auth.h"

namespace cloud {

// Endpoints and the token's audience, as constants with seams for tests.
inline constexpr const char* kAzureAuthorityHost = "https://login.microsoftonline.com";
inline constexpr const char* kAzureImdsEndpoint = "http://169.254.169.254";
inline constexpr const char* kAzureStorageResource = "https://storage.azure.com";

struct AzureAuthSettings {
  std::string authority_host = kAzureAuthorityHost;
  std::string imds_endpoint = kAzureImdsEndpoint;
  // The CLI program and its first arguments; "az" looked up on PATH.
  std::vector<std::string> cli_command = {"az"};
  std::chrono::seconds cli_timeout{30};
  std::function<std::chrono::system_clock::time_point()> now;
};

// OAuth2 client credentials of a service principal: its secret, or (workload identity) a
// federated token read afresh from a file at each exchange.
class AzureClientSecretTokenSource final : public TokenSource {
 public:
  static std::shared_ptr<AzureClientSecretTokenSource> federated(std::string tenant_id, std::string client_id,
                                                                 std::string token_file, AzureAuthSettings settings) {
    auto s = std::make_shared<AzureClientSecretTokenSource>(std::move(tenant_id), std::move(client_id), "",
                                                            std::move(settings));
    s->federated_token_file_ = std::move(token_file);
    return s;
  }
  AzureClientSecretTokenSource(std::string tenant_id, std::string client_id, std::string client_secret,
                               AzureAuthSettings settings)
      : tenant_id_(std::move(tenant_id)),
        client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        settings_(std::move(settings)) {}
  objstore::Result<BearerToken> fetch() override;
  std::string debug_string() const override;

 private:
  std::string tenant_id_;
  std::string client_id_;
  std::string client_secret_;
  std::optional<std::string> federated_token_file_;
  AzureAuthSettings settings_;
};

// `az account get-access-token --resource https://storage.azure.com --output json`.
class AzureCliTokenSource final : public TokenSource {
 public:
  explicit AzureCliTokenSource(AzureAuthSettings settings) : settings_(std::move(settings)) {}
  objstore::Result<BearerToken> fetch() override;
  std::string debug_string() const override { return "AzureCliTokenSource"; }

 private:
  AzureAuthSettings settings_;
};

// The CLI's JSON answer: accessToken, with expires_on (seconds since 1970) or expiresOn
// (local time "YYYY-MM-DD hh:mm:ss[.ffffff]").
objstore::Result<BearerToken> parse_azure_cli_answer(std::string_view json_text);

// Managed identity. With `identity_endpoint` and `identity_header` (App Service), that
// endpoint; otherwise the instance metadata service. At most one of the ids picks a
// user-assigned identity.
struct ManagedIdentityOptions {
  std::optional<std::string> client_id;
  std::optional<std::string> object_id;
  std::optional<std::string> msi_resource_id;
  std::optional<std::string> endpoint;  // replaces the metadata service's address
  std::optional<std::string> identity_endpoint;
  std::optional<std::string> identity_header;
};

class AzureManagedIdentityTokenSource final : public TokenSource {
 public:
  AzureManagedIdentityTokenSource(ManagedIdentityOptions options, AzureAuthSettings settings)
      : options_(std::move(options)), settings_(std::move(settings)) {}
  objstore::Result<BearerToken> fetch() override;
  std::string debug_string() const override { return "AzureManagedIdentityTokenSource"; }

 private:
  ManagedIdentityOptions options_;
  AzureAuthSettings settings_;
};

// access_token with expires_on (seconds, as a number or a text) or expires_in.
objstore::Result<BearerToken> parse_azure_token_answer(std::string_view json_text,
                                                       std::chrono::system_clock::time_point now);

}  // namespace cloud

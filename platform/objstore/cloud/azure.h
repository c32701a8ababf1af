#pragma once
// A client of Azure Blob Storage's REST protocol (and of its local emulator).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/gcp_auth.h"
#include "platform/http/request.h"
#include "platform/objstore/object_store.h"

namespace objstore {

struct AzureConfig {
  std::string account;
  std::string container;
  // Emulator mode: path-style URLs under `endpoint` (default http://127.0.0.1:10000),
  // and the emulator's public key when no credential is given.
  bool use_emulator = false;
  // A custom endpoint ("https://host:port"); the account's blob endpoint otherwise.
  std::optional<std::string> endpoint;
  // One of: the account key (base64), a shared-access signature, a bearer token.
  std::optional<std::string> access_key;
  std::optional<std::string> sas;
  std::optional<std::string> bearer_token;
  // Asked for a bearer token before each request (Azure AD: client secret, CLI, managed
  // identity) when none of the above is given.
  cloud::TokenProviderRef bearer_provider;
  bool skip_signature = false;
  http::ClientOptions client;
  http::RetryConfig retry;
  // How long to wait between looks at a copy the service runs in the background.
  std::chrono::milliseconds copy_poll_interval{100};
  std::chrono::milliseconds copy_poll_timeout{60000};
};

class AzureBlobStore final : public ObjectStore, public std::enable_shared_from_this<AzureBlobStore> {
 public:
  static std::shared_ptr<AzureBlobStore> make(AzureConfig config);

  std::string display() const override;
  std::string debug_string() const override;
  Result<PutResult> put_opts(const Path& location, Bytes payload, const PutOptions& opts) override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(const Path& location,
                                                              const PutMultipartOptions& opts) override;
  Result<GetResult> get_opts(const Path& location, const GetOptions& opts) override;
  Result<void> delete_object(const Path& location) override;
  ListStream list(const std::optional<Path>& prefix) override;
  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override;
  Result<void> copy(const Path& from, const Path& to) override;
  Result<void> copy_if_not_exists(const Path& from, const Path& to) override;

  struct Call {
    std::string method;
    std::string url;  // without credentials
    http::Headers headers;
    std::string_view body;
  };
  // One authorised, retried call.
  Result<http::RetriedResponse> send(Call call) const;
  std::string container_url() const;
  std::string blob_url(const Path& location) const;
  const AzureConfig& config() const { return config_; }

 private:
  explicit AzureBlobStore(AzureConfig config);
  Error response_error(const Path& location, const http::Response& r, bool create) const;
  Result<void> copy_impl(const Path& from, const Path& to, bool create);

  AzureConfig config_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace objstore

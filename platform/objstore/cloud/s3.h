#pragma once
// A client of the S3 REST protocol: Amazon S3 and the services that speak it (and, through
// its S3-shaped XML API, Google Cloud Storage).

#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/credential.h"
#include "platform/cloud/gcp_auth.h"
#include "platform/http/request.h"
#include "platform/objstore/object_store.h"

namespace objstore {

struct S3Config {
  std::string bucket;
  std::string region = "us-east-1";
  // A custom endpoint ("http://127.0.0.1:4568"): buckets are then addressed by path
  // unless virtual_hosted_style is set. Without one, Amazon's regional endpoint.
  std::optional<std::string> endpoint;
  bool virtual_hosted_style = false;
  // Null with skip_signature: anonymous requests.
  cloud::CredentialProviderRef credentials;
  bool skip_signature = false;
  http::ClientOptions client;
  http::RetryConfig retry;
  // "etag": create and update puts are conditional (If-None-Match / If-Match);
  // "disabled": they answer NotSupported.
  enum class ConditionalPut { ETag, Disabled } conditional_put = ConditionalPut::ETag;
  // A header that makes a copy create-only ("x-amz-copy-source-if-none-match", "*"),
  // for services that have one. Without it copy_if_not_exists is NotSupported.
  std::optional<std::pair<std::string, std::string>> copy_if_not_exists_header;
  // Keys per listing page (max-keys); the service's default (1000) when unset.
  std::optional<uint32_t> list_page_size;
  // The name errors carry: "S3", or the service wearing S3's protocol.
  std::string store_name = "S3";
  // Services speaking S3's protocol with their own authorisation and create condition.
  std::optional<std::string> bearer_token;  // "Authorization: Bearer", no SigV4
  // Asked for a bearer token before each request when no fixed one is given.
  cloud::TokenProviderRef bearer_provider;
  std::pair<std::string, std::string> create_condition{"If-None-Match", "*"};
  // OSS speaks S3's protocol with its own header signature and "x-oss-" headers.
  enum class Signer { SigV4, OssV1 } signer = Signer::SigV4;
  std::string header_prefix = "x-amz-";
};

// Alibaba OSS: virtual-hosted URLs on its endpoint, OSS header signatures, and
// "x-oss-forbid-overwrite: true" for creates.
struct OssConfig {
  std::string bucket;
  std::string endpoint;  // "https://oss-cn-hangzhou.aliyuncs.com"; https when no scheme is given
  bool path_style = false;
  cloud::CredentialProviderRef credentials;
  bool allow_anonymous = false;
  http::ClientOptions client;
  http::RetryConfig retry;
};

// Google Cloud Storage through its S3-shaped XML API: path-style URLs on its endpoint,
// OAuth bearer tokens, and "x-goog-if-generation-match: 0" for creates.
inline constexpr const char* kGcsEndpoint = "https://storage.googleapis.com";
struct GcsConfig {
  std::string bucket;
  std::optional<std::string> endpoint;  // kGcsEndpoint when unset
  std::optional<std::string> bearer_token;
  // OAuth2 tokens (service account, authorised user, metadata server) when no fixed one.
  cloud::TokenProviderRef token_provider;
  bool skip_signature = false;
  http::ClientOptions client;
  http::RetryConfig retry;
};

// The bucket URL a config addresses, without a trailing slash.
std::string s3_bucket_url(const S3Config& config);

class S3Store;
struct GcsStore {
  static std::shared_ptr<S3Store> make(GcsConfig config);
};
struct OssStore {
  static std::shared_ptr<S3Store> make(OssConfig config);
};

class S3Store final : public ObjectStore, public std::enable_shared_from_this<S3Store> {
 public:
  static std::shared_ptr<S3Store> make(S3Config config);

  std::string display() const override;
  Result<PutResult> put_opts(const Path& location, Bytes payload, const PutOptions& opts) override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(const Path& location,
                                                              const PutMultipartOptions& opts) override;
  Result<GetResult> get_opts(const Path& location, const GetOptions& opts) override;
  Result<void> delete_object(const Path& location) override;
  ListStream list(const std::optional<Path>& prefix) override;
  ListStream list_with_offset(const std::optional<Path>& prefix, const Path& offset) override;
  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override;
  Result<void> copy(const Path& from, const Path& to) override;
  Result<void> copy_if_not_exists(const Path& from, const Path& to) override;

  // One signed, retried call. Public for the multipart upload and for tests.
  struct Call {
    std::string method;
    std::string url;
    http::Headers headers;
    std::string_view body;
  };
  Result<http::RetriedResponse> send(Call call) const;
  std::string object_url(const Path& location) const;
  const S3Config& config() const { return config_; }

 private:
  explicit S3Store(S3Config config);
  Result<ListStream> list_impl(const std::optional<Path>& prefix, std::optional<std::string> start_after);
  Error response_error(const Path& location, const http::Response& r, bool create) const;

  S3Config config_;
  std::string bucket_url_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace objstore

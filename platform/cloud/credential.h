#pragma once
// Cloud credentials and the providers that hand them to a client when it signs a request.
//
// A credential's secret parts never appear in text this layer makes: debug forms print
// "*****" in their place, so a credential may sit in a logged struct or an error safely.

#include <memory>
#include <optional>
#include <string>

#include "platform/objstore/error.h"

namespace cloud {

inline constexpr const char* kRedacted = "*****";

// An access key pair with an optional session token (AWS, and OSS with its STS token).
struct AwsCredential {
  std::string key_id;
  std::string secret_key;
  std::optional<std::string> token;

  // The key id is an identifier, not a secret; the secret key and the token are hidden.
  std::string debug_string() const;
  bool operator==(const AwsCredential&) const = default;
};

// Yields the credential to sign the next request with. Implementations cache and refresh
// as they see fit and are safe to call from many threads.
class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  virtual objstore::Result<AwsCredential> get_credential() = 0;
  virtual std::string debug_string() const = 0;
};

using CredentialProviderRef = std::shared_ptr<CredentialProvider>;

// Always the one credential it was made with.
class StaticCredentialProvider final : public CredentialProvider {
 public:
  explicit StaticCredentialProvider(AwsCredential credential) : credential_(std::move(credential)) {}
  objstore::Result<AwsCredential> get_credential() override { return credential_; }
  std::string debug_string() const override { return "StaticCredentialProvider { credential: " + credential_.debug_string() + " }"; }

 private:
  AwsCredential credential_;
};

}  // namespace cloud

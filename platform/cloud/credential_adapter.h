#pragma once
// Keeps the last credentials of a credential chain and asks the chain again only when
// they are missing or close to their expiry, so that one valid credential serves every
// request until its refresh point.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "platform/cloud/credential.h"

namespace cloud {

struct ExpiringCredential {
  AwsCredential credential;
  // None: never goes stale.
  std::optional<std::chrono::system_clock::time_point> expiry;
};

// A source of fresh credentials (environment, profile files, a token exchange, ...).
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual objstore::Result<ExpiringCredential> fetch() = 0;
};

class AwsCredentialAdapter final : public CredentialProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // The error the client gets for a chain failure. The engine's S3 stores give one whose
  // source is its own error; none gives a generic error of store "N/A" whose text reads
  // "Internal error: Failed to get AWS credentials: <the chain's error>".
  using FailureError = std::function<objstore::Error(const objstore::Error& chain_error)>;
  AwsCredentialAdapter(std::shared_ptr<CredentialSource> inner, std::chrono::nanoseconds refresh_offset,
                       Clock now = [] { return std::chrono::system_clock::now(); }, FailureError on_failure = {})
      : inner_(std::move(inner)), refresh_offset_(refresh_offset), now_(std::move(now)),
        on_failure_(std::move(on_failure)) {}

  // A chain failure gives `on_failure`'s error; a stale entry then stays and the next call
  // asks the chain again.
  objstore::Result<AwsCredential> get_credential() override;
  std::string debug_string() const override;

 private:
  std::shared_ptr<CredentialSource> inner_;
  std::chrono::nanoseconds refresh_offset_;
  Clock now_;
  FailureError on_failure_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ExpiringCredential> cached_;
};

}  // namespace cloud

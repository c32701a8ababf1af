/*
 * Serves a cached credential until its refresh point and otherwise replaces it from the chain. The
 * cache holds a pointer to an immutable entry, so readers take the shared lock only long enough to
 * copy the pointer, then work on an entry that a refresh cannot alter.
 */
#include "platform/cloud/credential_adapter.h"

#include <mutex>

namespace cloud {

objstore::Result<AwsCredential> AwsCredentialAdapter::get_credential() {
  std::shared_ptr<const ExpiringCredential> found;
  {
    std::shared_lock lock(mu_);
    found = cached_;
  }
  if (found) {
    bool fresh = true;
    if (found->expiry) {
      auto now = now_();
      auto offset = std::chrono::duration_cast<std::chrono::system_clock::duration>(refresh_offset_);
      // An offset reaching before the clock's start makes the credential stale.
      bool representable =
          offset.count() < 0 || found->expiry->time_since_epoch() >= std::chrono::system_clock::duration::min() + offset;
      // With an expiry of 12:00 and an offset of 5 minutes, the entry serves up to and including
      // 11:55.
      fresh = representable && !(*found->expiry - offset < now);
    }
    if (fresh) return found->credential;
  }
  // The chain may be slow (a network exchange): no lock is held while it answers.
  auto fetched = inner_->fetch();
  if (!fetched) {
    if (on_failure_) return std::unexpected(on_failure_(fetched.error()));
    return std::unexpected(objstore::Error::generic(
        "N/A", "Internal error: Failed to get AWS credentials: " + fetched.error().to_string()));
  }
  auto entry = std::make_shared<const ExpiringCredential>(std::move(*fetched));
  {
    // Threads that found the entry stale together each fetch; the last to store wins.
    std::unique_lock lock(mu_);
    cached_ = entry;
  }
  return entry->credential;
}

std::string AwsCredentialAdapter::debug_string() const {
  std::shared_lock lock(mu_);
  return "AwsCredentialAdapter { inner: CredentialChain, cache: " +
         (cached_ ? cached_->credential.debug_string() : std::string("None")) +
         ", credentials_refresh_offset: " + std::to_string(refresh_offset_.count()) + "ns }";
}

}  // namespace cloud

#pragma once
// Commits through an external manifest store: a registry outside the object store that
// maps (dataset, version) to a manifest path and creates an entry only while none exists
// for that version. Creating the entry is the one atomic step that decides which writer
// owns a version; the manifest itself still lives in the object store.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/cloud/credential.h"
#include "platform/cloud/credential_adapter.h"
#include "vimra-core/error.h"
#include "vimra-table/commit_handler.h"

namespace vimra::table_format {

class ExternalManifestStore {
 public:
  virtual ~ExternalManifestStore() = default;
  virtual std::string debug_string() const = 0;

  // The entry's path text; NotFound when there is no entry.
  virtual Result<std::string> get(const std::string& base_uri, uint64_t version) const = 0;
  // NotFound when there is no entry.
  virtual Result<ManifestLocation> get_manifest_location(const std::string& base_uri, uint64_t version) const = 0;
  virtual Result<std::optional<std::pair<uint64_t, std::string>>> get_latest_version(
      const std::string& base_uri) const = 0;
  // The entry with the highest version, or none when the dataset has none.
  virtual Result<std::optional<ManifestLocation>> get_latest_manifest_location(const std::string& base_uri) const = 0;
  // Creates the entry only if none exists for (base_uri, version), atomically.
  virtual Status put_if_not_exists(const std::string& base_uri, uint64_t version, const std::string& path,
                                   uint64_t size, const std::optional<std::string>& e_tag) const = 0;
  // Replaces the whole entry only if one exists.
  virtual Status put_if_exists(const std::string& base_uri, uint64_t version, const std::string& path, uint64_t size,
                               const std::optional<std::string>& e_tag) const = 0;
  // Forgets every entry of the dataset.
  virtual Status delete_(const std::string& base_uri) const = 0;
};

using ExternalManifestStoreRef = std::shared_ptr<const ExternalManifestStore>;

// Manifests at or above this size have their entity tag read back from the final object
// after the copy: a copy of a large object may be stored as a multipart object whose tag
// differs from the one its writer saw.
inline constexpr uint64_t kCopyETagThreshold = 5 * 1024 * 1024;

// Completes one version whose entry is (or was just made) a staging entry: copies the
// staging object to the final name, points the entry there and removes the staging object.
// A staging object already gone means another party completed it: the final location is
// returned and the store is left alone.
Result<ManifestLocation> finalize_manifest(const ExternalManifestStore& store, const Path& base, const Path& staging,
                                           uint64_t version, uint64_t size, std::optional<std::string> e_tag,
                                           const io::ClientRef& client, ManifestNamingScheme scheme);

// A path whose file name ends in ".manifest" is final; any other (a staging name, a name
// without a dot) still needs completing.
bool is_final_manifest_path(const Path& path);

class ExternalManifestCommitHandler final : public CommitHandler {
 public:
  explicit ExternalManifestCommitHandler(ExternalManifestStoreRef store) : external_manifest_store(std::move(store)) {}

  std::string debug_string() const override;
  Result<ManifestLocation> resolve_latest_location(const Path& base, const io::ObjectStore& store) const override;
  Result<ManifestLocation> resolve_version_location(const Path& base, uint64_t version,
                                                    const io::ClientRef& client) const override;
  CommitResult<ManifestLocation> commit(Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices,
                                        const Path& base, const io::ObjectStore& store, const ManifestWriter& writer,
                                        ManifestNamingScheme scheme) const override;
  Status delete_(const Path& base) const override;

  ExternalManifestStoreRef external_manifest_store;
};

// Offers the object-store layer's credential provider to the DynamoDB client. It caches
// nothing: every request asks the provider, which may cache itself.
class OSObjectStoreToAwsCredAdaptor final : public cloud::CredentialProvider {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // How long the client may consider one answer valid.
  static constexpr std::chrono::seconds kExpiry{600};

  explicit OSObjectStoreToAwsCredAdaptor(
      std::shared_ptr<cloud::CredentialProvider> provider,
      Clock now = [] { return std::chrono::system_clock::now(); })
      : provider_(std::move(provider)), now_(std::move(now)) {}

  // The provider's credential with its expiry (now + 600 s), or the provider's error as
  // "provider error: ...".
  objstore::Result<cloud::ExpiringCredential> provide_credentials() const;
  objstore::Result<cloud::AwsCredential> get_credential() override;
  std::string debug_string() const override { return "OSObjectStoreToAwsCredAdaptor(" + provider_->debug_string() + ")"; }

 private:
  std::shared_ptr<cloud::CredentialProvider> provider_;
  Clock now_;
};

}  // namespace vimra::table_format

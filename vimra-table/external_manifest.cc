#include "vimra-table/external_manifest.h"

#include <algorithm>

#include <fmt/format.h>

#include "vimra-core/objstore_error.h"

namespace vimra::table_format {

namespace {

using objstore::ErrorKind;

bool is_not_found(const objstore::Error& e) { return e.kind() == ErrorKind::NotFound; }

std::string file_name_text(const Path& path) {
  const std::string& s = path.as_str();
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// A store may hand back an entry with no path at all; completing it would copy from and
// delete the dataset's root, so it is refused.
Status check_entry_path(const Path& path, const std::string& base_uri, uint64_t version) {
  if (!path.empty()) return {};
  return std::unexpected(VimraError::io_from_message(fmt::format(
      "the external manifest store holds an empty manifest path for {} version {}", base_uri, version)));
}

struct SizeAndTag {
  uint64_t size = 0;
  std::optional<std::string> e_tag;
};

// The entry's own size and tag when it has a size, else the object's.
Result<SizeAndTag> size_and_tag(const ManifestLocation& loc, const io::ClientRef& client) {
  if (loc.size) return SizeAndTag{*loc.size, loc.e_tag};
  auto meta = VIMRA_TRY(client->head(loc.path));
  return SizeAndTag{meta.size, meta.e_tag};
}

// Both objects read and equal; any failure to read counts as different.
bool same_bytes(objstore::ObjectStore& client, const Path& a, const Path& b) {
  auto read = [&](const Path& p) -> std::optional<objstore::Bytes> {
    auto got = client.get(p);
    if (!got) return std::nullopt;
    auto bytes = got->bytes();
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  auto first = read(a);
  if (!first) return false;
  auto second = read(b);
  return second && first->size() == second->size() &&
         std::equal(first->data(), first->data() + first->size(), second->data());
}

}  // namespace

bool is_final_manifest_path(const Path& path) {
  std::string name = file_name_text(path);
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.substr(dot + 1) == "manifest";
}

Result<ManifestLocation> finalize_manifest(const ExternalManifestStore& store, const Path& base, const Path& staging,
                                           uint64_t version, uint64_t size, std::optional<std::string> e_tag,
                                           const io::ClientRef& client, ManifestNamingScheme scheme) {
  Path final_path = scheme.manifest_path(base, version);
  auto c = client->copy(staging, final_path);
  const bool copied = c.has_value();
  if (!copied && !is_not_found(c.error())) VIMRA_TRY(std::move(c));
  if (size >= kCopyETagThreshold) {
    auto meta = VIMRA_TRY(client->head(final_path));
    e_tag = meta.e_tag;
  }
  ManifestLocation location{version, final_path, size, scheme, e_tag};
  // Another party completed it and removed the staging object: nothing left to do.
  if (!copied) return location;
  VIMRA_TRY(store.put_if_exists(base.as_str(), version, final_path.as_str(), size, e_tag));
  if (auto d = client->delete_object(staging); !d && !is_not_found(d.error())) VIMRA_TRY(std::move(d));
  return location;
}

std::string ExternalManifestCommitHandler::debug_string() const {
  return "ExternalManifestCommitHandler { external_manifest_store: " + external_manifest_store->debug_string() + " }";
}

Result<ManifestLocation> ExternalManifestCommitHandler::resolve_latest_location(const Path& base,
                                                                                const io::ObjectStore& store) const {
  auto entry = VIMRA_TRY(external_manifest_store->get_latest_manifest_location(base.as_str()));
  if (!entry) return latest_manifest_location(base, store);
  VIMRA_TRY(check_entry_path(entry->path, base.as_str(), entry->version));
  if (is_final_manifest_path(entry->path)) return *entry;
  auto st = VIMRA_TRY(size_and_tag(*entry, store.inner));
  return finalize_manifest(*external_manifest_store, base, entry->path, entry->version, st.size, st.e_tag,
                           store.inner, entry->naming_scheme);
}

Result<ManifestLocation> ExternalManifestCommitHandler::resolve_version_location(const Path& base, uint64_t version,
                                                                                 const io::ClientRef& client) const {
  auto entry = external_manifest_store->get_manifest_location(base.as_str(), version);
  if (!entry && entry.error().kind() != VimraError::Kind::NotFound) VIMRA_TRY(std::move(entry));
  if (!entry) {
    // Not in the store: a version written before the store was used, found in the folder
    // and recorded for next time.
    auto resolved = default_resolve_version(base, version, client);
    if (!resolved) return std::unexpected(VimraError::not_found(fmt::format("{}@{}", base.as_str(), version)));
    auto head = client->head(resolved->path);
    if (!head && is_not_found(head.error())) return std::unexpected(VimraError::not_found(resolved->path.as_str()));
    auto meta = VIMRA_TRY(std::move(head));
    (void)external_manifest_store->put_if_not_exists(base.as_str(), version, resolved->path.as_str(), meta.size,
                                                     meta.e_tag);
    return ManifestLocation{version, resolved->path, meta.size,
                            ManifestNamingScheme::detect_scheme_staging(file_name_text(resolved->path)), meta.e_tag};
  }
  VIMRA_TRY(check_entry_path(entry->path, base.as_str(), version));
  if (is_final_manifest_path(entry->path)) return *entry;
  auto st = VIMRA_TRY(size_and_tag(*entry, client));
  return finalize_manifest(*external_manifest_store, base, entry->path, version, st.size, st.e_tag, client,
                           ManifestNamingScheme::detect_scheme_staging(file_name_text(entry->path)));
}

CommitResult<ManifestLocation> ExternalManifestCommitHandler::commit(Manifest& manifest,
                                                                     std::optional<std::vector<IndexMetadata>> indices,
                                                                     const Path& base, const io::ObjectStore& store,
                                                                     const ManifestWriter& writer,
                                                                     ManifestNamingScheme scheme) const {
  const uint64_t version = manifest.version;
  Path final_path = scheme.manifest_path(base, version);
  Path staging = VIMRA_TRY(make_staging_manifest_path(final_path));
  io::WriteResult written = VIMRA_TRY(writer(store, manifest, std::move(indices), staging));
  const std::string base_uri = base.as_str();
  auto claim = external_manifest_store->put_if_not_exists(base_uri, version, staging.as_str(), written.size,
                                                          written.e_tag);
  if (!claim) {
    // A failed claim may still have landed (a put that timed out, or whose retry met its
    // own first attempt). Deleting the staging object then would leave the entry pointing
    // at nothing, so the entry is read back before anything is removed.
    auto held = external_manifest_store->get(base_uri, version);
    if (!held) {
      // No entry: the version is free but our put may still land; the staging object is
      // kept so that such an entry never points at nothing. No lookup sees it otherwise.
      if (held.error().kind() == VimraError::Kind::NotFound) return std::unexpected(CommitError::commit_conflict());
      return std::unexpected(CommitError(std::move(held.error())));
    }
    if (*held != staging.as_str()) {
      // Only the completion of an entry holding our staging path removes that object
      // (its name is unique): a final entry with our staging object gone is our claim,
      // landed and completed by a reader in the meantime.
      if (*held == final_path.as_str()) {
        auto meta = store.inner->head(staging);
        const bool staging_gone = !meta && is_not_found(meta.error());
        // With our staging object still there, the final name holds our bytes when a
        // reader completed our claim and stopped before removing it: a conflict would
        // then make the caller commit the same change a second time.
        if (staging_gone || (meta && same_bytes(*store.inner, staging, final_path))) {
          auto location = external_manifest_store->get_manifest_location(base_uri, version);
          if (!location) return std::unexpected(CommitError(std::move(location.error())));
          // The version is ours whatever becomes of the leftover staging object.
          if (!staging_gone) (void)store.inner->delete_object(staging);
          return *location;
        }
      }
      if (auto d = store.inner->delete_object(staging); !d && !is_not_found(d.error())) {
        return std::unexpected(CommitError(VimraError::from_object_store_error(std::move(d.error()))));
      }
      return std::unexpected(CommitError::commit_conflict());
    }
    // Ours after all: the claim did land.
  }
  auto location = finalize_manifest(*external_manifest_store, base, staging, version, written.size, written.e_tag,
                                    store.inner, scheme);
  if (!location) return std::unexpected(CommitError(std::move(location.error())));
  return *location;
}

Status ExternalManifestCommitHandler::delete_(const Path& base) const {
  return external_manifest_store->delete_(base.as_str());
}

objstore::Result<cloud::ExpiringCredential> OSObjectStoreToAwsCredAdaptor::provide_credentials() const {
  auto credential = provider_->get_credential();
  if (!credential) {
    return std::unexpected(objstore::Error::generic_from("credentials", std::move(credential).error(), "provider error"));
  }
  return cloud::ExpiringCredential{std::move(*credential), now_() + kExpiry};
}

objstore::Result<cloud::AwsCredential> OSObjectStoreToAwsCredAdaptor::get_credential() {
  auto c = VIMRA_TRY(provide_credentials());
  return std::move(c.credential);
}

}  // namespace vimra::table_format

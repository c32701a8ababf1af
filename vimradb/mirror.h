#pragma once
// A store client standing for two: every write goes to the secondary first and then to the
// primary; reads, listings and metadata come from the primary alone. "_latest.manifest" lives
// on the primary only. A database asked for a mirror wraps every store its tables open.

#include <memory>
#include <optional>
#include <string>

#include "platform/objstore/object_store.h"
#include "vimra-io/object_store.h"
#include "vimradb/error.h"

namespace vimradb {

// The last path segment is exactly "_latest.manifest".
bool is_primary_only(const objstore::Path& path);

class MirroringObjectStore final : public objstore::ObjectStore {
 public:
  MirroringObjectStore(objstore::ObjectStoreRef primary, objstore::ObjectStoreRef secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

  std::string display() const override;
  std::string debug_string() const override;
  objstore::Result<objstore::PutResult> put_opts(const objstore::Path& location, objstore::Bytes payload,
                                                 const objstore::PutOptions& opts) override;
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const objstore::Path& location, const objstore::PutMultipartOptions& opts) override;
  objstore::Result<void> sync_folder(const objstore::Path& folder) override {
    if (auto r = secondary_->sync_folder(folder); !r) return r;
    return primary_->sync_folder(folder);
  }
  objstore::Result<void> sync_contents(const objstore::Path& location) override {
    if (auto r = secondary_->sync_contents(location); !r) return r;
    return primary_->sync_contents(location);
  }
  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& location, const objstore::GetOptions& opts) override;
  objstore::Result<objstore::ObjectMeta> head(const objstore::Path& location) override;
  objstore::Result<void> delete_object(const objstore::Path& location) override;
  objstore::ListStream list(const std::optional<objstore::Path>& prefix) override;
  objstore::ListStream list_filtered(const std::optional<objstore::Path>& prefix, objstore::ListFilter filter) override;
  objstore::ListStream list_with_offset(const std::optional<objstore::Path>& prefix,
                                        const objstore::Path& offset) override;
  objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<objstore::Path>& prefix) override;
  objstore::Result<void> copy(const objstore::Path& from, const objstore::Path& to) override;
  objstore::Result<void> copy_if_not_exists(const objstore::Path& from, const objstore::Path& to) override;
  objstore::Result<void> rename(const objstore::Path& from, const objstore::Path& to) override;
  objstore::Result<void> rename_if_not_exists(const objstore::Path& from, const objstore::Path& to) override;

 private:
  objstore::ObjectStoreRef primary_;
  objstore::ObjectStoreRef secondary_;
};

// Every store the engine opens with the patched parameters gets its own mirror; all share the
// one secondary.
class MirroringObjectStoreWrapper final : public vimra::io::StoreWrapper {
 public:
  explicit MirroringObjectStoreWrapper(objstore::ObjectStoreRef secondary) : secondary_(std::move(secondary)) {}
  std::string debug_string() const override;
  vimra::io::ClientRef wrap(vimra::io::ClientRef primary) override;

 private:
  objstore::ObjectStoreRef secondary_;
};

// The parameters (defaults when absent) with the wrapper set; Other "can not patch param
// because object store is already set" when they carry one already.
Result<vimra::io::ObjectStoreParams> patch_with_store_wrapper(std::optional<vimra::io::ObjectStoreParams> params,
                                                              std::shared_ptr<vimra::io::StoreWrapper> wrapper);

// The wrapper whose secondary is a local store rooted at the existing folder `dir`.
Result<std::shared_ptr<vimra::io::StoreWrapper>> mirroring_wrapper_for_dir(const std::string& dir);

}  // namespace vimradb

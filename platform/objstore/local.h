#pragma once
// LocalFileSystem: an object store over a folder of the local file system.
//
// An object path names the file root/<decoded segments>. Puts are atomic: the bytes go
// to a temporary file in the target's folder, are synced, and the file is renamed into
// place; the folder is synced after every publish. Create-only puts and
// rename-if-not-exists publish with renameat2(RENAME_NOREPLACE), or link + unlink where
// the file system refuses that flag, so exactly one of several racing writers wins even
// across processes. Temporary files carry the marker "#<16 hex digits>.tmp" and are never
// listed.

#include "platform/objstore/object_store.h"

namespace objstore {

// Whether puts are made durable. Scratch stores (a build's temporary files, which a crash
// may lose and nobody reads before their put returns) skip the syncs of files and folders,
// and a plain put writes its file in place; a failed put removes what it wrote, and a
// create-only put still fails on an existing file. Multipart puts stay atomic.
enum class Durability { Synced, Scratch };

class LocalFileSystem final : public ObjectStore {
 public:
  // root: the folder that object paths are relative to; "/" serves the whole system.
  explicit LocalFileSystem(std::string root = "/", Durability durability = Durability::Synced);

  // The file-system name of an object path under `root`, or InvalidPath when a
  // segment cannot name a file (it decodes to ".", "..", or holds "/" or a NUL byte).
  static Result<std::string> filesystem_path(const std::string& root, const Path& location);
  Result<std::string> path_to_filesystem(const Path& location) const { return filesystem_path(root_, location); }

  std::string display() const override;
  std::string debug_string() const override;

  Result<PutResult> put_opts(const Path& location, Bytes payload, const PutOptions& opts) override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(const Path& location,
                                                              const PutMultipartOptions& opts) override;
  Result<void> sync_folder(const Path& folder) override;
  Result<void> sync_contents(const Path& location) override;
  Result<GetResult> get_opts(const Path& location, const GetOptions& opts) override;
  Result<ObjectMeta> head(const Path& location) override;
  Result<void> delete_object(const Path& location) override;
  ListStream list(const std::optional<Path>& prefix) override;
  ListStream list_filtered(const std::optional<Path>& prefix, ListFilter filter) override;
  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override;
  Result<void> copy(const Path& from, const Path& to) override;
  Result<void> rename(const Path& from, const Path& to) override;
  Result<void> copy_if_not_exists(const Path& from, const Path& to) override;
  Result<void> rename_if_not_exists(const Path& from, const Path& to) override;
  Result<void> rename_if_not_exists_opts(const Path& from, const Path& to, const RenameOptions& opts) override;

 private:
  Result<std::vector<ObjectMeta>> sorted_objects(const Path& base, const ListFilter* filter) const;

  std::string root_;
  bool sync_ = true;
};

namespace detail {
// Makes create-only publishing take the link + unlink road, as on a file system that
// refuses RENAME_NOREPLACE. For tests of that road.
void force_link_publish(bool on);

// Told of every successful sync of a file or a folder, with its file-system name, so a
// test can see what was made durable and in which order. Process-wide; none by default.
enum class SyncKind { File, Folder };
using SyncObserver = std::function<void(SyncKind kind, const std::string& path)>;
void set_sync_observer(SyncObserver observer);
}  // namespace detail

}  // namespace objstore

#pragma once
// A store client that passes every call to another one, with seams for tests: listings
// in an order the test chooses, an error injected into a listing, counted metadata
// requests, reads and metadata requests seen or held back, a failing rename-if-not-exists, copy or metadata request, deletions that fail
// from the n-th on, and a log of deletions and folder syncs in the order they were made.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <optional>
#include <vector>

#include "platform/objstore/object_store.h"

namespace vimra::table_format::testing {

class WrappedStore final : public objstore::ObjectStore {
 public:
  explicit WrappedStore(std::shared_ptr<objstore::ObjectStore> target) : target(std::move(target)) {}

  std::shared_ptr<objstore::ObjectStore> target;
  // Reorders a complete listing before it is handed out.
  std::function<void(std::vector<objstore::ObjectMeta>&)> reorder;
  // An error yielded after this many listed objects.
  std::optional<size_t> list_error_after;
  std::atomic<int> heads{0};
  std::atomic<int> gets{0};
  std::optional<objstore::Error> rename_error;
  std::optional<objstore::Error> copy_error;
  // Deletions counted from 1: this one and every later one fail with an I/O error.
  std::optional<int> delete_error_from;
  std::atomic<int> deletes{0};
  // Called before each read, and each metadata request, is passed on (it may block it).
  std::function<void(const objstore::Path&)> before_get;
  std::function<void(const objstore::Path&)> before_head;
  // Metadata requests fail with this error while it is set.
  std::optional<objstore::Error> head_error;
  // Folder syncs fail with this error.
  std::optional<objstore::Error> sync_folder_error;
  // Puts that create only if absent, or update only a given version, are refused as a store
  // without conditional puts refuses them (S3 with aws_conditional_put off).
  bool no_conditional_puts = false;
  // "delete PATH" and "sync FOLDER", as they were made.
  std::mutex log_mu;
  std::vector<std::string> log;

  std::string display() const override { return "Wrapped(" + target->display() + ")"; }
  objstore::Result<void> sync_folder(const objstore::Path& l) override {
    {
      std::lock_guard lock(log_mu);
      log.push_back("sync " + l.as_str());
    }
    if (sync_folder_error) return std::unexpected(*sync_folder_error);
    return target->sync_folder(l);
  }
  objstore::Result<void> sync_contents(const objstore::Path& l) override { return target->sync_contents(l); }
  objstore::Result<objstore::PutResult> put_opts(const objstore::Path& l, objstore::Bytes b,
                                                 const objstore::PutOptions& o) override {
    if (no_conditional_puts && o.mode.kind != objstore::PutMode::Kind::Overwrite)
      return std::unexpected(objstore::Error::not_supported("conditional put is disabled for this store"));
    return target->put_opts(l, std::move(b), o);
  }
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const objstore::Path& l, const objstore::PutMultipartOptions& o) override {
    return target->put_multipart_opts(l, o);
  }
  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& l, const objstore::GetOptions& o) override {
    ++gets;
    if (before_get) before_get(l);
    return target->get_opts(l, o);
  }
  objstore::Result<objstore::ObjectMeta> head(const objstore::Path& l) override {
    ++heads;
    if (before_head) before_head(l);
    if (head_error) return std::unexpected(*head_error);
    return target->head(l);
  }
  objstore::Result<void> delete_object(const objstore::Path& l) override {
    {
      std::lock_guard lock(log_mu);
      log.push_back("delete " + l.as_str());
    }
    if (int n = ++deletes; delete_error_from && n >= *delete_error_from) {
      return std::unexpected(objstore::Error::generic("Wrapped", "injected failure deleting " + l.as_str()));
    }
    return target->delete_object(l);
  }
  objstore::ListStream list(const std::optional<objstore::Path>& prefix) override {
    auto all = target->list(prefix).collect();
    if (!all) return objstore::ListStream::from_result(std::move(all));
    if (reorder) reorder(*all);
    std::vector<objstore::Result<objstore::ObjectMeta>> items;
    for (size_t i = 0; i < all->size(); ++i) {
      if (list_error_after && i == *list_error_after) {
        items.push_back(std::unexpected(objstore::Error::not_supported("listing broke")));
      }
      items.push_back((*all)[i]);
    }
    if (list_error_after && *list_error_after >= all->size()) {
      items.push_back(std::unexpected(objstore::Error::not_supported("listing broke")));
    }
    return objstore::ListStream::from_vector(std::move(items));
  }
  objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<objstore::Path>& p) override {
    return target->list_with_delimiter(p);
  }
  objstore::Result<void> copy(const objstore::Path& f, const objstore::Path& t) override {
    if (copy_error) return std::unexpected(*copy_error);
    return target->copy(f, t);
  }
  objstore::Result<void> copy_if_not_exists(const objstore::Path& f, const objstore::Path& t) override {
    return target->copy_if_not_exists(f, t);
  }
  objstore::Result<void> rename_if_not_exists(const objstore::Path& f, const objstore::Path& t) override {
    if (rename_error) return std::unexpected(*rename_error);
    return target->rename_if_not_exists(f, t);
  }
};

}  // namespace vimra::table_format::testing

#pragma once
// InMemory: an object store held in the process's memory. Listings come in lexical
// (byte-wise) order of the paths; every put gets a new e-tag; conditional puts and
// multipart uploads behave as on a remote store.

#include <map>
#include <mutex>

#include "platform/objstore/object_store.h"

namespace objstore {

class InMemory final : public ObjectStore, public std::enable_shared_from_this<InMemory> {
 public:
  static std::shared_ptr<InMemory> make() { return std::shared_ptr<InMemory>(new InMemory()); }

  std::string display() const override { return "InMemory"; }

  Result<PutResult> put_opts(const Path& location, Bytes payload, const PutOptions& opts) override;
  Result<std::unique_ptr<MultipartUpload>> put_multipart_opts(const Path& location,
                                                              const PutMultipartOptions& opts) override;
  Result<GetResult> get_opts(const Path& location, const GetOptions& opts) override;
  Result<ObjectMeta> head(const Path& location) override;
  Result<void> delete_object(const Path& location) override;
  ListStream list(const std::optional<Path>& prefix) override;
  ListStream list_with_offset(const std::optional<Path>& prefix, const Path& offset) override;
  Result<ListResult> list_with_delimiter(const std::optional<Path>& prefix) override;
  Result<void> copy(const Path& from, const Path& to) override;
  Result<void> rename(const Path& from, const Path& to) override;
  Result<void> copy_if_not_exists(const Path& from, const Path& to) override;
  Result<void> rename_if_not_exists(const Path& from, const Path& to) override;

 private:
  InMemory() = default;
  struct Entry {
    Bytes data;
    Timestamp last_modified;
    uint64_t e_tag = 0;
  };
  ObjectMeta meta_of(const std::string& key, const Entry& e) const;
  Result<Entry> entry(const Path& location) const;
  std::vector<ObjectMeta> snapshot(const std::optional<Path>& prefix, const std::string* after) const;

  mutable std::mutex mu_;
  std::map<std::string, Entry> objects_;
  uint64_t next_e_tag_ = 0;
};

}  // namespace objstore

#pragma once
// Tags: durable names for versions, one small JSON file each under `_refs/tags`. Every
// operation reads or writes the store afresh; nothing is cached.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "vimra-core/error.h"
#include "vimra-io/object_store.h"
#include "vimra-table/commit_handler.h"

namespace vimra {

struct TagContents {
  uint64_t version = 0;
  uint64_t manifest_size = 0;
  bool operator==(const TagContents&) const = default;
};

// base/_refs/tags/{name}.json
objstore::Path tag_path(const objstore::Path& base, std::string_view name);

// `InvalidRef` unless the name is non-empty, made of letters, digits, ".", "-", "_", and
// neither begins nor ends with ".", ends with ".lock" or holds "..".
Status check_ref_name(std::string_view name);

// The written form: "{\n  \"version\": v,\n  \"manifestSize\": s\n}".
std::string tag_file_text(const TagContents& contents);

// The tag at the path. A missing local file is `NotFound`; bytes that are not UTF-8 or
// not the accepted JSON (an object with both keys once each, or a two-element array, of
// unsigned 64-bit integers) are `Arrow` errors naming line and column.
Result<TagContents> read_tag_file(const objstore::Path& path, const io::ObjectStore& store);
// The same over bytes already read.
Result<TagContents> parse_tag_file(std::string_view bytes);

class Tags {
 public:
  Tags() = default;
  Tags(std::shared_ptr<const io::ObjectStore> store, objstore::Path base, table_format::CommitHandlerRef handler)
      : store_(std::move(store)), base_(std::move(base)), handler_(std::move(handler)) {}

  // Every tag file, read at most 10 at a time; the first failed read fails the listing.
  Result<std::map<std::string, TagContents>> list() const;
  // `RefNotFound` "tag {} does not exist" without a tag file.
  Result<uint64_t> get_version(std::string_view name) const;
  // One create-only write: of two racing creates exactly one succeeds, the other gets
  // `RefConflict` "tag {} already exists". `VersionNotFound` for a version without a manifest.
  Status create(std::string_view name, uint64_t version) const;
  // `RefNotFound` for a missing tag, else as create but replacing the file.
  Status update(std::string_view name, uint64_t version) const;
  Status delete_(std::string_view name) const;

 private:
  Result<std::string> tag_text_for(uint64_t version) const;

  std::shared_ptr<const io::ObjectStore> store_;
  objstore::Path base_;
  table_format::CommitHandlerRef handler_;
};

}  // namespace vimra

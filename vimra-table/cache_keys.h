#pragma once
// The keys under which decoded table-format objects live in a dataset's caches, and the
// weights those objects count with.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vimra-core/deep_size.h"
#include "vimra-core/deletion.h"
#include "vimra-table/fragment.h"
#include "vimra-table/index_metadata.h"
#include "vimra-table/manifest.h"
#include "vimra-table/naming.h"

namespace vimra::table_format {

// "manifest/{version}", or "manifest/{version}/{e_tag}" when the location has one.
struct ManifestCacheKey {
  using ValueType = Manifest;
  std::string text;
  explicit ManifestCacheKey(const ManifestLocation& location)
      : text(location.e_tag ? fmt::format("manifest/{}/{}", location.version, *location.e_tag)
                            : fmt::format("manifest/{}", location.version)) {}
  std::string_view key() const { return text; }
};

// "txn/{version}", for the transaction type of the caller.
template <typename Transaction>
struct TransactionCacheKey {
  using ValueType = Transaction;
  std::string text;
  explicit TransactionCacheKey(uint64_t version) : text(fmt::format("txn/{}", version)) {}
  std::string_view key() const { return text; }
};

// The version in decimal and nothing else, in the index cache.
struct IndexMetadataCacheKey {
  using ValueType = std::vector<IndexMetadata>;
  std::string text;
  explicit IndexMetadataCacheKey(uint64_t version) : text(std::to_string(version)) {}
  std::string_view key() const { return text; }
};

// "deletion/{fragment_id}/{read_version}/{id}/{ext}".
struct DeletionVectorCacheKey {
  using ValueType = DeletionVector;
  std::string text;
  DeletionVectorCacheKey(uint64_t fragment_id, const DeletionFile& file)
      : text(fmt::format("deletion/{}/{}/{}/{}", fragment_id, file.read_version, file.id,
                         file.file_type == DeletionFileType::Bitmap ? "bin" : "arrow")) {}
  std::string_view key() const { return text; }
};

// Heap bytes of a roaring bitmap: 8, plus per container 8 and its values (a bitmap
// container 8192 bytes, an array container 2 per value).
size_t roaring_heap_bytes(const RoaringBitmap& bitmap);

}  // namespace vimra::table_format

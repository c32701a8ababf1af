#pragma once
// The fragment-reuse index: the history of compactions that moved rows to new fragments
// without rebuilding the indices over them, and the remapping of those indices' row
// addresses, fragment bitmaps and row-id batches into the current fragments.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra-index/common/index.h"
#include "vimra-index/common/row_id_map.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra-index/vector/storage/storage.h"
#include "vimra-io/object_store.h"
#include "vimra-table/frag_reuse.pb.h"
#include "vimra-table/index_metadata.h"

namespace vimra::index {

struct FragDigest {
  uint64_t id = 0;
  uint64_t physical_rows = 0;
  uint64_t num_deleted_rows = 0;
  bool operator==(const FragDigest&) const = default;
};

struct FragReuseGroup {
  // Portable 64-bit roaring bitmap of the old addresses carried into `new_frags`; kept
  // encoded until the index is built.
  std::string changed_row_addrs;
  std::vector<FragDigest> old_frags;
  std::vector<FragDigest> new_frags;
  bool operator==(const FragReuseGroup&) const = default;
};

struct FragReuseVersion {
  uint64_t dataset_version = 0;
  std::vector<FragReuseGroup> groups;
  bool operator==(const FragReuseVersion&) const = default;
};

struct FragReuseIndexDetails {
  std::vector<FragReuseVersion> versions;
  bool operator==(const FragReuseIndexDetails&) const = default;

  static FragReuseIndexDetails from_proto(const vimra::table::FragmentReuseIndexDetails::InlineContent& content);
  vimra::table::FragmentReuseIndexDetails::InlineContent to_proto() const;
};

// The fragments the versions' groups created, each id taken as its low 32 bits: what a
// fragment-reuse entry covers.
RoaringBitmap frag_reuse_fragment_bitmap(const std::vector<FragReuseVersion>& versions);

// "FragDigest { id: 1, physical_rows: 10, num_deleted_rows: 2 }"
std::string debug_string(const FragDigest& digest);
// "[FragDigest { ... }, FragDigest { ... }]"
std::string debug_string(const std::vector<FragDigest>& digests);
// "FragReuseIndexDetails { versions: [...] }"
std::string debug_string(const FragReuseIndexDetails& details);


// One rewrite group's mapping: the carried addresses (ascending) pair one to one with the
// rows of the new fragments in order; every other row of the old fragments is dropped.
// An empty `old_frags`, or a fragment with more deleted than physical rows, is
// `CorruptFile` (stored groups come from files).
Result<RowIdMap> transpose_row_addrs(const RoaringBitmap64& changed, const std::vector<FragDigest>& old_frags,
                                            const std::vector<FragDigest>& new_frags);

// Served by the index registry as one more index, beside the scalar and vector kinds: its
// type is FragmentReuse and its statistics are {"num_versions": n}.
class FragReuseIndex final : public Index {
 public:
  // Reads the details of the index record: inline, or from the file the record names in
  // its own folder `_indices/<uuid>` under `base`. Blocks like the store calls under it.
  // `Index` for a record of another kind or without content, `IO` for undecodable bytes,
  // `CorruptFile` for a stored range that is not in the file or a path that leaves the
  // folder; the store's errors pass unchanged.
  static Result<std::shared_ptr<const FragReuseIndexDetails>> load_details(
      const objstore::Path& base, const io::ObjectStore& store, const table_format::IndexMetadata& record);

  // Builds one map per version; a `changed_row_addrs` that does not decode is `CorruptFile`.
  static Result<FragReuseIndex> create(const Uuid& uuid, const FragReuseIndexDetails& details);

  const Uuid& uuid() const { return uuid_; }
  const FragReuseIndexDetails& details() const { return details_; }
  const std::vector<RowIdMap>& row_id_maps() const { return row_id_maps_; }

  // Through every version in order: the address's final place, or nullopt once a version
  // dropped it. Addresses no version rewrote come back unchanged.
  std::optional<uint64_t> remap_row_id(uint64_t address) const;

  // A batch of exactly two columns, the one at `row_id_column` (0 or 1) of UInt64 row ids:
  // the surviving rows in their order with their final ids. Other shapes are
  // `InvalidInput`; failures of taking the other column are `Arrow`.
  Result<arrow::RecordBatch> remap_row_ids_record_batch(const arrow::RecordBatch& batch, size_t row_id_column) const;

  // The surviving addresses of the set, remapped. A whole-fragment entry has no listable
  // addresses: `InvalidInput`.
  Result<RowIdTreeMap> remap_row_ids_tree_map(const RowIdTreeMap& addresses) const;

  // Replaces rewritten fragment ids by their successors in place. A group of which the
  // bitmap holds some old fragments but not all is `InvalidInput`, leaving the bitmap
  // partly changed: callers work on a copy.
  Status remap_fragment_bitmap(RoaringBitmap& fragments) const;

  // The memory it holds, by reserved capacities: the maps, the versions, their groups and
  // the groups' buffers.
  size_t deep_size_of_children(DeepSizeContext& ctx) const override;
  size_t deep_size_of() const override { return index_deep_size(*this); }
  // What the index cache charges for it: its footprint and the shared handle it is kept under.
  uint64_t cache_weight() const { return deep_size_of() + sizeof(std::shared_ptr<const FragReuseIndex>); }

  // "FragReuseIndex { uuid: ..., versions: n }"
  std::string debug_string() const override;
  Result<nlohmann::json> statistics() const override;
  // Everything is in memory from the opening on: nothing to load.
  Status prewarm() const override { return {}; }
  IndexType index_type() const override { return IndexType::FragmentReuse; }
  // It covers no fragments of its own: NotSupported.
  Result<RoaringBitmap> calculate_included_frags() const override;

 private:
  Uuid uuid_{};
  FragReuseIndexDetails details_;
  std::vector<RowIdMap> row_id_maps_;
};

}  // namespace vimra::index

/*
 * Gives indices new files after a compaction has moved rows, so that their stored row addresses
 * match the rewritten fragments. `remap_indices` picks the indices the rewrite touches and calls
 * `remap_index` for each, collecting old and new uuids for the caller to commit. `remap_index`
 * either keeps the index, translates it through the mapping, or retrains it, depending on the
 * mapping and on the kind found when the index is opened. Neither function commits anything.
 */
#include "vimra/index_ops/index_remap.h"
#include "vimra/index_ops/legacy_vector_remap.h"

#include <fmt/format.h>

#include <unordered_set>

#include "vimra-core/uuid.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra-index/scalar/inverted/index.h"
#include "vimra/transaction/mem_wal_index.h"
#include "vimra/index_access/index_coverage.h"
#include "vimra/dataset/index_list.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/index_ops/training_data.h"

namespace vimra {

using index::IndexType;
using table_format::IndexMetadata;

Result<std::unique_ptr<IndexRemapper>> DatasetIndexRemapperOptions::create_remapper(const Dataset& dataset) const {
  return std::unique_ptr<IndexRemapper>(std::make_unique<DatasetIndexRemapper>(std::make_shared<const Dataset>(dataset)));
}

Result<std::vector<RewrittenIndex>> DatasetIndexRemapper::remap_indices(index::RowIdMap mapping,
                                                                       const std::vector<uint64_t>& affected_fragments) {
  const std::unordered_set<uint64_t> affected(affected_fragments.begin(), affected_fragments.end());
  VIMRA_ASSIGN_OR_RETURN(IndexList indices, load_indices(*dataset_));
  std::vector<RewrittenIndex> out;
  out.reserve(indices->size());
  for (const IndexMetadata& index : *indices) {
    if (index.name == index::kFragReuseIndexName) continue;
    // An index without a bitmap cannot show that it is unaffected, so it is always remapped.
    bool needs = !index.fragment_bitmap;
    if (!needs) {
      for (uint32_t id : index.fragment_bitmap->to_vector()) {
        if (affected.contains(id)) {
          needs = true;
          break;
        }
      }
    }
    if (!needs) continue;
    VIMRA_ASSIGN_OR_RETURN(Uuid new_id, remap_index(*dataset_, index.uuid, mapping));
    // The pair is recorded even when the index was kept, and then holds the same uuid twice.
    out.push_back(RewrittenIndex{index.uuid, new_id});
  }
  return out;
}

Result<Uuid> remap_index(const Dataset& dataset, const Uuid& uuid, const index::RowIdMap& mapping) {
  VIMRA_ASSIGN_OR_RETURN(IndexList indices, load_indices(dataset));
  const IndexMetadata* record = nullptr;
  for (const IndexMetadata& i : *indices) {
    if (i.uuid == uuid) {
      record = &i;
      break;
    }
  }
  const std::string old_text = uuid_to_string(uuid);
  if (record == nullptr) return std::unexpected(VimraError::index(fmt::format("Index with id {} does not exist", old_text)));
  // The translation below works through a single column name, so an index over several fields is
  // refused before any file is written.
  if (record->fields.size() > 1) {
    return std::unexpected(VimraError::index("Remapping indices with multiple fields is not supported"));
  }

  // Every listed row gone, and exactly the index's fragments listed: the index is kept.
  const bool all_gone = std::all_of(mapping.begin(), mapping.end(), [](const auto& kv) { return !kv.second; });
  if (all_gone && record->fragment_bitmap) {
    RoaringBitmap listed;
    // The upper 32 bits of a row address are the fragment id: 12884901895 is 3 * 2^32 + 7, row 7
    // of fragment 3. If the index covers fragments 3 and 4 but the mapping lists only rows of 3,
    // the sets differ and the index is rewritten.
    for (const auto& [address, target] : mapping) listed.add(static_cast<uint32_t>(address >> 32));
    if (listed == *record->fragment_bitmap) return uuid;
  }

  // The system indices have no files an index loader opens; their kind shows in the record.
  if (record->index_details && record->index_details->type_url == kMemWalDetailsTypeUrl) {
    return std::unexpected(VimraError::index(
        fmt::format("Index type {} is not supported", index::to_string(IndexType::MemWal))));
  }
  if (record->name == index::kFragReuseIndexName) {
    return std::unexpected(VimraError::index(
        fmt::format("Index type {} is not supported", index::to_string(IndexType::FragmentReuse))));
  }
  // The dotted path, not the found field's own name: under that name the full-text rebuild
  // of a nested field below would read another column, or none.
  VIMRA_ASSIGN_OR_RETURN(std::string column, index_column_name(dataset, *record));
  const Uuid new_id = random_uuid_v4_bytes();
  index::NoOpMetricsCollector metrics;
  // The generic opening serves only to learn the kind; the scalar road opens the index again
  // through the scalar interface, which has the `remap` call.
  VIMRA_ASSIGN_OR_RETURN(auto opened, open_generic_index(dataset, column, old_text, metrics));
  const IndexType type = opened->index_type();
  const auto code = static_cast<uint8_t>(type);
  // Codes up to 5 are the scalar kinds, the same boundary `merge_index_deltas` uses.
  if (code <= 5) {
    auto destination = open_index_store(dataset, new_id);
    VIMRA_ASSIGN_OR_RETURN(index::ScalarIndexRef scalar, open_scalar_index(dataset, column, old_text, metrics));
    if (scalar->index_type() == IndexType::Inverted) {
      const auto* inverted = dynamic_cast<const index::InvertedIndex*>(scalar.get());
      if (inverted == nullptr) return std::unexpected(VimraError::index("expected inverted index"));
      if (inverted->is_legacy()) {
        // The older layout cannot be translated in place: it is built again from the rows.
        TrainingRequest request(column, std::make_shared<const Dataset>(dataset), true);
        VIMRA_TRY(index::train_inverted_index(std::move(request), *destination, inverted->params()));
        return new_id;
      }
    }
    // Reads the old index and writes the translated one to the new uuid's store, leaving the old
    // files as they were.
    VIMRA_TRY(scalar->remap(mapping, *destination));
    return new_id;
  }
  if (index::is_vector(type)) {
    // The record's name and dataset version are passed along, so the rewritten vector index can
    // keep those of the old one.
    VIMRA_TRY(remap_vector_index(dataset, column, uuid, new_id, record->name,
                                 record->dataset_version, mapping));
    return new_id;
  }
  return std::unexpected(VimraError::index(fmt::format("Index type {} is not supported", index::to_string(type))));
}

}  // namespace vimra

/*
 * Builds replacement fragment-reuse entries and folds concurrent history into the entry that a
 * CreateIndex or a Rewrite carries. Both rebase functions load the versions of their own entry and
 * of the collected ones, settle which versions stay, derive a fragment bitmap from those and hand
 * both to the builder. The builder encodes the versions, stores them if they are too large to
 * inline and returns the metadata. The transaction is changed only after the builder has
 * succeeded, so an error leaves it as it was. With no such entry in the operation, or nothing
 * collected, they succeed without any I/O.
 */
#include "vimra/commit/frag_reuse_commit.h"

#include <algorithm>

#include "vimra-core/uuid.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra-io/object_writer.h"
#include "vimra/transaction/manifest_builder.h"
#include "vimra-table/frag_reuse_details.h"
#include "vimra-table/naming.h"

namespace vimra {

// The commit path and the index module name the entry alike.

namespace {

using index::FragReuseIndex;
using index::FragReuseVersion;

Result<std::vector<FragReuseVersion>> load_versions(const FragReuseTarget& target, const IndexMetadata& entry) {
  VIMRA_ASSIGN_OR_RETURN(auto details, FragReuseIndex::load_details(target.base, target.store, entry));
  return details->versions;
}

table_format::UtcDateTime utc_now(const rt::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  // Flooring keeps the remainder between 0 and 999,999,999 nanoseconds even before the epoch:
  // -0.25 s becomes second -1 plus 750,000,000 ns, where truncation would give a negative rest
  // that the unsigned cast would wrap.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return table_format::UtcDateTime{
      seconds.count(),
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

}  // namespace

Result<IndexMetadata> build_frag_reuse_index_metadata(std::vector<FragReuseVersion> versions,
                                                      RoaringBitmap fragment_bitmap, const FragReuseTarget& target,
                                                      const IndexMetadata* previous) {
  const Uuid uuid = random_uuid_v4_bytes();
  // On equal dataset versions the input order stays, so a CreateIndex's own versions come before
  // the collected ones appended to them.
  std::stable_sort(versions.begin(), versions.end(),
                   [](const FragReuseVersion& a, const FragReuseVersion& b) { return a.dataset_version < b.dataset_version; });
  const auto content = index::FragReuseIndexDetails{std::move(versions)}.to_proto();
  auto encoded = table_format::encode_frag_reuse_details(content.versions());
  // The file goes under the same uuid the entry gets below, which ties the two together. It is
  // written before the entry is returned, so a failed put yields no entry that points at absent
  // details.
  if (encoded.external_body) {
    const objstore::Path path = target.base.child("_indices")
                                    .child(uuid_to_string(uuid))
                                    .child(std::string(table_format::kFragReuseDetailsFile));
    const auto& body = *encoded.external_body;
    // One pass through an object writer: writes until every byte is accepted (one that
    // accepts none is an I/O error), then the upload's shutdown.
    VIMRA_TRY(target.store.put(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size())));
  }
  IndexMetadata entry;
  entry.uuid = uuid;
  entry.name = std::string(index::kFragReuseIndexName);
  entry.dataset_version = target.dataset_version;
  entry.fragment_bitmap = std::move(fragment_bitmap);
  entry.index_details =
      table_format::IndexDetails{std::string(table_format::kFragReuseDetailsTypeUrl), std::move(encoded.details)};
  // A replacement carries over the index version of the entry it replaces; a first entry, with
  // `previous` null, starts at 0.
  entry.index_version = previous ? previous->index_version : 0;
  entry.created_at = utc_now(target.clock);
  return entry;
}

Status rebase_frag_reuse_create_index(Transaction& transaction, const std::vector<IndexMetadata>& collected,
                                      const FragReuseTarget& target) {
  auto* create = std::get_if<op::CreateIndex>(&transaction.operation.kind);
  if (create == nullptr || collected.empty()) return {};
  auto own = std::find_if(create->new_indices.begin(), create->new_indices.end(),
                          [](const IndexMetadata& i) { return i.name == index::kFragReuseIndexName; });
  if (own == create->new_indices.end()) return {};
  std::vector<FragReuseVersion> newest;
  for (const auto& entry : collected) {
    VIMRA_ASSIGN_OR_RETURN(auto versions, load_versions(target, entry));
    // The pick below starts at index 0, so an empty history must be turned away before it is
    // indexed.
    if (versions.empty()) {
      return std::unexpected(VimraError::index("a concurrent fragment reuse entry records no version to merge"));
    }
    // The last of the largest in stored order.
    size_t pick = 0;
    // With dataset versions 5, 7, 7, 6 the pick moves to index 1, then to 2, and stays there
    // because 6 is below 7.
    for (size_t i = 1; i < versions.size(); ++i)
      if (versions[i].dataset_version >= versions[pick].dataset_version) pick = i;
    newest.push_back(std::move(versions[pick]));
  }
  VIMRA_ASSIGN_OR_RETURN(auto merged, load_versions(target, *own));
  // Order does not matter here, as the builder sorts: own versions 3, 5 and collected picks 7, 4
  // are joined as 3, 5, 7, 4 and stored as 3, 4, 5, 7.
  std::move(newest.begin(), newest.end(), std::back_inserter(merged));
  // Taken while `merged` still holds the versions, since the next call moves them away.
  RoaringBitmap bitmap = index::frag_reuse_fragment_bitmap(merged);
  VIMRA_ASSIGN_OR_RETURN(IndexMetadata entry,
                         build_frag_reuse_index_metadata(std::move(merged), std::move(bitmap), target, &*own));
  // `own` points into `new_indices` and was handed to the builder as `previous`, so nothing may be
  // erased before the builder returns. After this line `own` is invalid.
  std::erase_if(create->new_indices, [](const IndexMetadata& i) { return i.name == index::kFragReuseIndexName; });
  create->new_indices.push_back(std::move(entry));
  return {};
}

Status rebase_frag_reuse_rewrite(Transaction& transaction, const std::vector<IndexMetadata>& collected,
                                 const FragReuseTarget& target) {
  auto* rewrite = std::get_if<op::Rewrite>(&transaction.operation.kind);
  if (rewrite == nullptr || !rewrite->frag_reuse_index || collected.empty()) return {};
  VIMRA_ASSIGN_OR_RETURN(auto own, load_versions(target, *rewrite->frag_reuse_index));
  // A rewrite's own entry always holds the version its compaction added; one read from
  // elsewhere may not, and then there is no bound to keep versions by.
  if (own.empty()) return std::unexpected(VimraError::index("the rewrite's fragment reuse entry records no version"));
  auto by_version = [](const FragReuseVersion& a, const FragReuseVersion& b) {
    return a.dataset_version < b.dataset_version;
  };
  // Starting at the oldest own version means that nothing is dropped unless a collected entry
  // raises the bound. With own versions 3, 5, 8 and one collected entry holding 5, 9, the bound
  // goes from 3 to 5, and 5 and 8 stay.
  uint64_t bound = std::min_element(own.begin(), own.end(), by_version)->dataset_version;
  for (const auto& entry : collected) {
    VIMRA_ASSIGN_OR_RETURN(auto versions, load_versions(target, entry));
    if (versions.empty()) {
      // For own versions 3, 5, 8 and a single collected entry without versions, the bound becomes
      // 8 and just version 8 stays.
      bound = std::max_element(own.begin(), own.end(), by_version)->dataset_version;
    } else {
      bound = std::max(bound, std::min_element(versions.begin(), versions.end(), by_version)->dataset_version);
    }
  }
  std::erase_if(own, [&](const FragReuseVersion& v) { return v.dataset_version < bound; });
  RoaringBitmap bitmap = index::frag_reuse_fragment_bitmap(own);
  VIMRA_ASSIGN_OR_RETURN(IndexMetadata entry, build_frag_reuse_index_metadata(std::move(own), std::move(bitmap),
                                                                              target, &*rewrite->frag_reuse_index));
  rewrite->frag_reuse_index = std::move(entry);
  return {};
}

}  // namespace vimra

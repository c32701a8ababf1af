/*
 * Merges the delta records of each index name, together with the rows of fragments none of them
 * covers, into one new index per name. `optimize_indices` groups the records and hands each group
 * to `merge_index_deltas`, which writes the files and reports the new uuid, its coverage and the
 * deltas it replaces. Nothing is visible until the single commit at the end, so all groups take
 * effect together or not at all. Everything reads one shared copy of the dataset handle, which
 * keeps the scanned rows and the committed read version in step.
 */
#include "vimra/index_ops/index_optimize.h"
#include "vimra/index_ops/legacy_vector_optimize.h"
#include "vimra/index_access/vector_index_open.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <map>
#include <unordered_set>

#include "vimra-core/debug_format.h"
#include "vimra-core/uuid.h"
#include "vimra-index/frag_reuse/frag_reuse_name.h"
#include "vimra-index/scalar/inverted/index.h"
#include "vimra/transaction/manifest_builder.h"
#include "vimra/transaction/transaction.h"
#include "vimra/index_access/index_coverage.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/dataset/index_list.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace {

using index::IndexType;
using table_format::IndexMetadata;

// Renders a record as debug text for the mismatched-deltas error; absent optional parts print as
// none, not as empty values.
std::string describe_record(const IndexMetadata& d) {
  std::string bitmap = debug::none();
  if (d.fragment_bitmap) {
    bitmap = debug::some_text(debug::list(d.fragment_bitmap->to_vector()));
  }
  std::string details = debug::none();
  if (d.index_details) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(d.index_details->value.data());
    details = debug::some_text(debug::Struct("Any")
                                   .field("type_url", d.index_details->type_url)
                                   .field_text("value", debug::bytes_literal({bytes, d.index_details->value.size()}))
                                   .finish());
  }
  std::string created = debug::none();
  if (d.created_at) {
    const auto when = std::chrono::sys_seconds(std::chrono::seconds(d.created_at->seconds));
    // The nanoseconds are padded to nine digits, so 5,000,000 prints as `.005000000` and not as
    // `.5000000`, which would read as half a second.
    created = debug::some_text(fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}Z", when, d.created_at->nanos));
  }
  return debug::Struct("Index")
      .field_text("uuid", uuid_to_string(d.uuid))
      .field("fields", d.fields)
      .field("name", d.name)
      .field("dataset_version", d.dataset_version)
      .field_text("fragment_bitmap", bitmap)
      .field_text("index_details", details)
      .field("index_version", d.index_version)
      .field_text("created_at", created)
      .finish();
}

std::string describe(const std::vector<IndexMetadata>& deltas) {
  return debug::list(deltas, [](const IndexMetadata& d) { return describe_record(d); });
}

}  // namespace

Result<DeltaMergeResult> merge_index_deltas(std::shared_ptr<const Dataset> dataset,
                                            const std::vector<IndexMetadata>& deltas, const OptimizeOptions& options) {
  if (deltas.empty()) return std::unexpected(VimraError::index("Append index: no previous index found"));
  const IndexMetadata& oldest = deltas.front();
  if (oldest.fields.empty()) {
    return std::unexpected(VimraError::index(fmt::format("Append index: index {} has no fields", oldest.name)));
  }
  // The path is kept because its last element, the indexed field itself, later tells whether null
  // rows have to be filtered out.
  auto path = dataset->manifest->schema.field_path_by_id(oldest.fields.front());
  if (!path || path->empty()) {
    return std::unexpected(
        VimraError::index(fmt::format("Append index: column {} does not exist", oldest.fields.front())));
  }
  VIMRA_ASSIGN_OR_RETURN(std::string column, index_column_name(*dataset, oldest));

  index::NoOpMetricsCollector metrics;
  std::optional<IndexType> kind;
  // Each delta is opened to learn its actual kind, and all must agree, because the group is merged
  // by one road chosen from that kind. A BTree next to a Bitmap under one name ends here, with all
  // records of the group in the message.
  for (const auto& delta : deltas) {
    VIMRA_ASSIGN_OR_RETURN(auto opened, open_generic_index(*dataset, column, uuid_to_string(delta.uuid), metrics));
    if (kind && *kind != opened->index_type()) {
      return std::unexpected(
          VimraError::index(fmt::format("Append index: invalid index deltas: {}", describe(deltas))));
    }
    kind = opened->index_type();
  }
  // Surfaces a delta without a bitmap before any bitmap is combined.
  VIMRA_ASSIGN_OR_RETURN(auto unindexed, unindexed_fragments(*dataset, oldest.name));

  DeltaMergeResult out;
  // Coverage starts with the fragments no delta covers; each road below adds the fragments of the
  // deltas it replaces.
  for (const auto& f : unindexed) out.fragment_bitmap.add(static_cast<uint32_t>(f.id));
  // `kind` is set here: the list was checked to be non-empty, so the loop ran at least once.
  const auto code = static_cast<uint8_t>(*kind);
  if (code > 5) {
    if (index::is_vector(*kind)) {
      std::vector<index::VectorSearchIndexRef> opened;
      for (const auto& delta : deltas) {
        VIMRA_ASSIGN_OR_RETURN(auto v, dataset->open_vector_index(column, uuid_to_string(delta.uuid), metrics));
        opened.push_back(std::move(v));
      }
      // Left without a scan when every fragment is already covered; the optimizer then works from
      // the opened deltas alone.
      sql::SendableRecordBatchStream rows;
      if (!unindexed.empty()) {
        Scanner scanner = dataset->scan();
        scanner.with_row_id();
        VIMRA_TRY(scanner.project({column}));
        scanner.with_fragments(unindexed);
        // Only a nullable field needs the filter, which keeps rows without a vector out of the new
        // index.
        if (path->back()->nullable) scanner.set_filter_expr(sql::is_not_null(sql::col(column)));
        VIMRA_ASSIGN_OR_RETURN(rows, scanner.into_stream());
      }
      VIMRA_ASSIGN_OR_RETURN(auto merged, optimize_legacy_ivf_index(*dataset, std::move(rows), column, opened,
                                                                    options.num_indices_to_merge, options.retrain));
      // `merged.second` counts replaced deltas from the newest end. With 4 deltas and a count of
      // 2, `first_merged` is 2: deltas 2 and 3 are removed, while 0 and 1 stay.
      const size_t first_merged = deltas.size() - merged.second;
      // Only the deltas the new index replaces give it their fragments: one the optimizer kept
      // stays in force with its own rows, which the new index does not hold.
      for (size_t i = first_merged; i < deltas.size(); ++i) {
        out.removed.push_back(deltas[i]);
        if (deltas[i].fragment_bitmap) out.fragment_bitmap.union_with(*deltas[i].fragment_bitmap);
      }
      out.new_uuid = *parse_canonical_uuid(merged.first);
      out.new_index_version = 1;
      return out;
    }
    return std::unexpected(
        VimraError::index(fmt::format("Append index: invalid index type: {}", index::debug_name(*kind))));
  }

  // The oldest delta takes in every fragment it does not cover: the unindexed ones and
  // those of the newer deltas, whose rows would otherwise be lost with them.
  for (const auto& delta : deltas) out.fragment_bitmap.union_with(*delta.fragment_bitmap);
  VIMRA_ASSIGN_OR_RETURN(index::ScalarIndexRef scalar, open_scalar_index(*dataset, column, uuid_to_string(oldest.uuid), metrics));
  bool legacy = false;
  if (scalar->index_type() == IndexType::Inverted) {
    const auto* inverted = dynamic_cast<const index::InvertedIndex*>(scalar.get());
    if (inverted == nullptr) return std::unexpected(VimraError::index("Append index: invalid index type"));
    // A legacy inverted index makes the scan below read every fragment, including those the oldest
    // delta already covers.
    legacy = inverted->is_legacy();
  }
  // With the oldest delta on fragments 0 and 1, a newer one on 2, and 3 unindexed, the scan reads
  // 2 and 3, or 0 to 3 for a legacy index. The coverage is 0 to 3 in both cases.
  std::vector<table_format::Fragment> fragments;
  for (const auto& f : *dataset->manifest->fragments) {
    if (legacy || !oldest.fragment_bitmap->contains(static_cast<uint32_t>(f.id))) fragments.push_back(f);
  }
  Scanner scanner = dataset->scan();
  // Every scalar kind but the inverted one gets its rows sorted by the indexed column.
  if (scalar->index_type() != IndexType::Inverted) {
    VIMRA_TRY(scanner.order_by(std::vector<SortKey>{SortKey{column, true, true}}));
  }
  scanner.with_row_id();
  VIMRA_TRY(scanner.project({column}));
  scanner.with_fragments(std::move(fragments));
  VIMRA_ASSIGN_OR_RETURN(auto stream, scanner.into_stream());
  out.new_uuid = random_uuid_v4_bytes();
  auto store = open_index_store(*dataset, out.new_uuid);
  // The update writes into the store of the new uuid, so the records committed so far still point
  // at their own directories.
  VIMRA_TRY(scalar->update(std::move(stream), *store));
  // All deltas go, not just the oldest: the scan has reread the newer ones' fragments, and keeping
  // their records would cover those rows twice.
  out.removed = deltas;
  out.new_index_version = 0;
  return out;
}

Status optimize_indices(Dataset& dataset, const OptimizeOptions& options) {
  auto shared = std::make_shared<const Dataset>(dataset);
  VIMRA_ASSIGN_OR_RETURN(IndexList indices, load_indices(*shared));
  // No list selects every index, while an empty list selects none, which leaves `added` empty and
  // ends without a commit.
  std::optional<std::unordered_set<std::string>> wanted;
  if (options.index_names) wanted.emplace(options.index_names->begin(), options.index_names->end());
  // The map sorts by name, so this list keeps the order in which names first appear. Records
  // inside a group keep their list order, which the merge relies on to find the oldest and newest
  // delta.
  std::vector<std::string> order;
  std::map<std::string, std::vector<IndexMetadata>> groups;
  for (const IndexMetadata& index : *indices) {
    if (wanted && !wanted->contains(index.name)) continue;
    // The two system indices are skipped even when asked for by name, as they hold no column data
    // to merge.
    if (index.name == kMemWalIndexName || index.name == index::kFragReuseIndexName) continue;
    auto [it, fresh] = groups.try_emplace(index.name);
    if (fresh) order.push_back(index.name);
    it->second.push_back(index);
  }
  std::vector<IndexMetadata> added, removed;
  for (const std::string& name : order) {
    const auto& group = groups.at(name);
    VIMRA_CHECK(!group.empty(), "Delta indices should not be empty");
    // One failing group ends the run before the commit, so groups merged earlier are not recorded
    // either.
    VIMRA_ASSIGN_OR_RETURN(DeltaMergeResult merged, merge_index_deltas(shared, group, options));
    // Fields, name and details carry over from the newest delta; uuid, coverage and index version
    // come from the merge.
    const IndexMetadata& last = group.back();
    IndexMetadata entry;
    entry.uuid = merged.new_uuid;
    entry.fields = last.fields;
    entry.name = last.name;
    entry.dataset_version = shared->version();
    entry.fragment_bitmap = merged.fragment_bitmap;
    entry.index_details = last.index_details;
    entry.index_version = merged.new_index_version;
    entry.created_at = index_created_now();
    for (const auto& r : merged.removed) removed.push_back(r);
    // Kept deltas are listed again beside the new entry, because a new record replaces those of
    // the same name and they would otherwise vanish. With 4 in the group and 2 removed, indices 0
    // and 1 are added back; a scalar merge removes all, so none are.
    for (size_t i = 0; i + merged.removed.size() < group.size(); ++i) added.push_back(group[i]);
    added.push_back(std::move(entry));
  }
  if (added.empty()) return {};
  return dataset.apply_commit(Transaction::create(shared->version(), op::CreateIndex{std::move(added), std::move(removed)}));
}

}  // namespace vimra

/*
 * Builds the JSON text that describes one named index of a dataset version. index_statistics
 * enters statistics with repair allowed; that function loads the deltas of the name, answers the
 * two system names early, and otherwise opens the deltas one by one, sums the rows of the covered
 * fragments and serializes the totals. A covered fragment that has no row count, or that turns up
 * twice, leads to migrate_and_recompute, which works on a copied handle and re-enters statistics
 * with repair off. The two functions are thus mutually recursive, but at most one level deep.
 */
#include "vimra/index_ops/index_statistics.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "vimra-core/uuid.h"
#include "vimra/transaction/manifest_builder.h"
#include "vimra/index_access/index_coverage.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/write/delete.h"

namespace vimra {

namespace {

constexpr std::string_view kFragReuseName = "__vimra_frag_reuse";
constexpr std::string_view kRowCountMessage =
    "Fragment should have row counts, please upgrade vimra and trigger a single write to fix this";
constexpr std::string_view kOverlapMessage =
    "Overlap in indexed fragments. Please upgrade to vimra >= 0.23.0 and trigger a single write to fix this";

// dump() throws when a string in the value isn't valid UTF-8; catching it here keeps the rest of
// the code on Result alone.
Result<std::string> write_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    // error text kept as a display: a writer's throw is Index with its message
    return std::unexpected(VimraError::index(fmt::format("Failed to serialize index statistics: {}", e.what())));
  }
}

// Declared ahead of its body because it and migrate_and_recompute call each other.
Result<std::string> statistics(const Dataset& dataset, std::string_view name, const WriteSettings& settings,
                               bool may_repair);

// The one repair: a delete of no rows on a copy, which rewrites the metadata in the current
// form; the statistics of the copy follow without a second repair.
Result<std::string> migrate_and_recompute(const Dataset& dataset, std::string_view name,
                                          const WriteSettings& settings) {
  Dataset copy = dataset;
  if (Status s = delete_rows(copy, "false"); !s) {
    // error text kept as a display: a failed repair is Execution with the delete's display
    return std::unexpected(VimraError::execution(fmt::format(
        "Failed to migrate dataset while calculating index statistics. To disable migration, set "
        "VIMRA_AUTO_MIGRATION=false. Original error: {}",
        s.error().to_string())));
  }
  return statistics(copy, name, settings, false);
}

Result<std::string> statistics(const Dataset& dataset, std::string_view name, const WriteSettings& settings,
                               bool may_repair) {
  VIMRA_ASSIGN_OR_RETURN(auto deltas, load_indices_by_name(dataset, name));
  // Each deltas.front() below, and the dereference of first_type at the end, rely on this check:
  // past it there is at least one delta.
  if (deltas.empty()) return std::unexpected(VimraError::index_not_found(fmt::format("name={}", name)));
  index::NoOpMetricsCollector no_metrics;

  if (name == kFragReuseName) {
    // It indexes no column: opened by its uuid alone.
    VIMRA_ASSIGN_OR_RETURN(auto reuse, open_generic_index(dataset, "", uuid_to_string(deltas.front().uuid), no_metrics));
    VIMRA_ASSIGN_OR_RETURN(nlohmann::json value, reuse->statistics());
    return write_text(value);
  }
  if (name == kMemWalIndexName) {
    VIMRA_ASSIGN_OR_RETURN(auto mem_wal, open_mem_wal_index(dataset, no_metrics));
    VIMRA_CHECK(mem_wal != nullptr, "MemWal index does not exist");
    nlohmann::json value = {{"num_mem_wal", mem_wal->num_entries()}, {"num_regions", mem_wal->num_regions()}};
    return write_text(value);
  }

  if (deltas.front().fields.empty()) {
    return std::unexpected(VimraError::index(fmt::format("Index {} has no fields", name)));
  }
  // The path only proves that the field id still resolves in the schema; the column name used to
  // open the deltas comes from index_column_name.
  auto path = dataset.manifest->schema.field_path_by_id(deltas.front().fields.front());
  if (!path || path->empty()) return std::unexpected(VimraError::index_not_found(std::string(name)));
  VIMRA_ASSIGN_OR_RETURN(std::string column, index_column_name(dataset, deltas.front()));

  nlohmann::json per_index = nlohmann::json::array();
  std::optional<index::IndexType> first_type;
  for (const auto& delta : deltas) {
    VIMRA_ASSIGN_OR_RETURN(auto opened, open_generic_index(dataset, column, uuid_to_string(delta.uuid), no_metrics));
    VIMRA_ASSIGN_OR_RETURN(nlohmann::json value, opened->statistics());
    // The reported index_type is that of the first delta; the types of later deltas aren't
    // compared with it.
    if (!first_type) first_type = opened->index_type();
    per_index.push_back(std::move(value));
  }

  VIMRA_ASSIGN_OR_RETURN(auto covered, indexed_fragments(dataset, name));
  nlohmann::json rows_per_delta = nlohmann::json::array();
  uint64_t indexed_rows = 0;
  for (const auto& fragments : covered) {
    // Inner lists with fragments of 10 and 5 rows, then of 7, give rows_per_delta [15, 7] and
    // indexed_rows 22.
    uint64_t rows = 0;
    for (const auto& fragment : fragments) {
      const std::optional<uint64_t> live = fragment.num_rows();
      if (!live) {
        // Returning here drops the sums made so far, since the copy is counted from the start.
        if (may_repair && settings.auto_migration_enabled()) return migrate_and_recompute(dataset, name, settings);
        return std::unexpected(VimraError::internal(std::string(kRowCountMessage)));
      }
      rows += *live;
    }
    rows_per_delta.push_back(rows);
    indexed_rows += rows;
  }

  // The set spans all the lists and isn't cleared between them, so its final size is the number of
  // distinct indexed fragments. A repeated fragment would otherwise have its rows counted twice in
  // indexed_rows.
  std::unordered_set<uint64_t> seen;
  for (const auto& fragments : covered) {
    for (const auto& fragment : fragments) {
      if (!seen.insert(fragment.id).second) {
        if (may_repair && settings.auto_migration_enabled()) return migrate_and_recompute(dataset, name, settings);
        return std::unexpected(VimraError::internal(std::string(kOverlapMessage)));
      }
    }
  }

  VIMRA_ASSIGN_OR_RETURN(uint64_t total_rows, dataset.count_rows());
  std::optional<table_format::UtcDateTime> latest;
  for (const auto& delta : deltas) {
    // Deltas without a creation time are passed over; when none has one, the timestamp stays a
    // JSON null.
    if (delta.created_at && (!latest || *delta.created_at > *latest)) latest = delta.created_at;
  }
  nlohmann::json updated = nullptr;
  // Nanoseconds are cut down to whole milliseconds: 12 s and 345678901 ns give 12000 + 345 =
  // 12345.
  if (latest) updated = static_cast<int64_t>(latest->seconds * 1000 + latest->nanos / 1'000'000);

  const uint64_t fragments = dataset.manifest->fragments->size();
  // The unindexed counts are unsigned, so the amount taken off is capped at the total: 5 fragments
  // with 7 seen give 5 - 5 = 0 instead of wrapping round.
  nlohmann::json value = {
      {"index_type", std::string(index::to_string(*first_type))},
      {"indices", std::move(per_index)},
      {"name", std::string(name)},
      {"num_indexed_fragments", seen.size()},
      {"num_indexed_rows", indexed_rows},
      {"num_indexed_rows_per_delta", std::move(rows_per_delta)},
      {"num_indices", deltas.size()},
      {"num_unindexed_fragments", fragments - std::min<uint64_t>(fragments, seen.size())},
      {"num_unindexed_rows", total_rows - std::min(total_rows, indexed_rows)},
      {"updated_at_timestamp_ms", std::move(updated)},
  };
  return write_text(value);
}

}  // namespace

Result<std::string> index_statistics(const Dataset& dataset, std::string_view name, const WriteSettings& settings) {
  return statistics(dataset, name, settings, true);
}

}  // namespace vimra

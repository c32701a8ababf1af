/*
 * Loads the stored records behind one table version: a manifest goes through the metadata cache,
 * while a transaction record is read straight from the store and left for the caller to convert
 * and cache.
 */
#include "vimra-table/transaction_load.h"

#include <fmt/format.h>

#include "vimra-io/proto_decoder.h"
#include "vimra-table/manifest_load.h"

namespace vimra::table_format {

Result<vimra::table::Transaction> read_transaction_message(const io::ObjectStore& store, const Path& base,
                                                           const std::string& name) {
  Path path = base.child("_transactions").child(name);
  auto got = store.inner->get(path);
  if (!got) return std::unexpected(VimraError::io(box_error(std::move(got).error())));
  // Fetching the body can fail even after the get succeeded, so it has its own check.
  auto bytes = got->bytes();
  if (!bytes) return std::unexpected(VimraError::io(box_error(std::move(bytes).error())));
  return VIMRA_TRY(io::decode_record<vimra::table::Transaction>(std::span<const uint8_t>(bytes->data(), bytes->size())));
}

Status check_transaction_file(const Manifest& manifest) {
  // Success here is what lets load_version_transaction dereference the optional file name.
  if (manifest.transaction_file) return {};
  return std::unexpected(
      VimraError::internal(fmt::format("Dataset version {} does not have a transaction file", manifest.version)));
}

Result<std::shared_ptr<const Manifest>> load_listed_manifest(const DatasetParts& dataset,
                                                             const ManifestLocation& location) {
  ManifestCacheKey key(location);
  if (auto hit = dataset.metadata_cache.get_by_key(key)) return hit;
  // A failed load returns here, before the insert, so the next call tries the store again.
  VIMRA_ASSIGN_OR_RETURN(Manifest manifest,
                         load_dataset_manifest(*dataset.store, location, dataset.uri, dataset.index_cache));
  auto shared = std::make_shared<const Manifest>(std::move(manifest));
  dataset.metadata_cache.insert_by_key(key, shared);
  return std::shared_ptr<const Manifest>(shared);
}

size_t newer_versions_load_limit(const io::ObjectStore& store) {
  uint64_t parallelism = io::get_io_parallelism(store).value_or(store.io_parallelism);
  // Integer division rounds down: 9 gives 4, and 1 gives 0, which the max raises to 1.
  return std::max<size_t>(1, static_cast<size_t>(parallelism / 2));
}

}  // namespace vimra::table_format

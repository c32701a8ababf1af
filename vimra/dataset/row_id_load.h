#pragma once
// Row-id sequences and the row-id index through a dataset's metadata cache: every user
// of one stored sequence (or one version's index) shares one decoded copy. Calls take
// the dataset's parts; they block like the store calls under them.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/rt/stream.h"
#include "vimra-core/cache.h"
#include "vimra-core/error.h"
#include "vimra-io/object_store.h"
#include "vimra-table/fragment.h"
#include "vimra-table/manifest.h"
#include "vimra-table/row_id_index.h"
#include "vimra-table/row_id_sequence.h"

namespace vimra {

class Dataset;

using table_format::RowIdIndex;
using table_format::RowIdSequence;

// One fragment's sequence, loaded once per stored sequence (inline bytes or a range of
// another file under `base`). Internal "Missing row id meta" without row-id storage. Bytes
// that do not decode to a sequence are CorruptFile naming the file that holds them: the
// other file, or for inline bytes `manifest` (`base` when none is given).
Result<std::shared_ptr<const RowIdSequence>> load_row_id_sequence(const VimraCache& metadata_cache,
                                                                  const objstore::Path& base,
                                                                  const io::ObjectStore& store,
                                                                  const table_format::Fragment& fragment,
                                                                  const objstore::Path* manifest = nullptr);

using RowIdSequenceStream = rt::BoxStream<std::pair<uint32_t, std::shared_ptr<const RowIdSequence>>, VimraError>;

// The sequences of the fragments with up to the store's I/O parallelism of loads in
// flight, in completion order. A failed load is one error item, and the loads of the other
// fragments follow it.
RowIdSequenceStream load_row_id_sequences(VimraCache metadata_cache, objstore::Path base,
                                          std::shared_ptr<const io::ObjectStore> store,
                                          std::vector<table_format::Fragment> fragments,
                                          std::optional<objstore::Path> manifest = std::nullopt);

// The version's row-id index, built once per version; null when the manifest does not
// keep stable row ids (then the cache is not touched).
Result<std::shared_ptr<const RowIdIndex>> load_row_id_index(const VimraCache& metadata_cache,
                                                            const objstore::Path& base,
                                                            std::shared_ptr<const io::ObjectStore> store,
                                                            const table_format::Manifest& manifest,
                                                            const objstore::Path* manifest_path = nullptr);

// The same over an open dataset's cache, base path and store.
Result<std::shared_ptr<const RowIdSequence>> load_row_id_sequence(const Dataset& dataset,
                                                                  const table_format::Fragment& fragment);
RowIdSequenceStream load_row_id_sequences(const Dataset& dataset, std::vector<table_format::Fragment> fragments);
// The index of the dataset's version.
Result<std::shared_ptr<const RowIdIndex>> load_row_id_index(const Dataset& dataset);

}  // namespace vimra

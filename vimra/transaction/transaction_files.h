#pragma once
// The stored transaction of a dataset version, read and converted through the dataset's
// metadata cache.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vimra-core/error.h"
#include "vimra-table/transaction_load.h"
#include "vimra/transaction/transaction.h"

namespace vimra {

// {base}/_transactions/{name} as a transaction: `IO` for a missing or undecodable file,
// else the conversion's errors.
Result<Transaction> read_transaction_file(const io::ObjectStore& store, const objstore::Path& base,
                                          const std::string& name);

// The transaction that made the manifest's version: from the cache under "txn/{version}",
// else read and cached. `Internal` "Dataset version {} does not have a transaction file"
// for a manifest that names none.
Result<std::pair<uint64_t, std::shared_ptr<const Transaction>>> load_version_transaction(
    const table_format::DatasetParts& dataset, const table_format::Manifest& manifest);

}  // namespace vimra

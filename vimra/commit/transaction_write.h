#pragma once
// Storing a commit's transaction as `_transactions/{read_version}-{uuid}.txn`: the bare
// record, nothing before or after it, written in one put before the manifest that names
// it is published.

#include <string>

#include "vimra-core/error.h"
#include "vimra-io/object_store.h"
#include "vimra/transaction/transaction.h"

namespace vimra {

// "{read_version}-{uuid}.txn"
std::string transaction_file_name(const Transaction& transaction);

// Writes the file (an existing one of that name is replaced) and returns its name. A
// failed put is `IO` carrying the store's error; a transaction that has no stored form
// gives the conversion's error and writes nothing. With `synced_by_caller` the file is
// written under its name in one step with its bytes synced (a failed write may leave it
// with part of them), and the sync of its folder entry is left to the caller, who makes it
// (through the store's sync_folder) before anything names the file: only for a name no
// file written before names.
Result<std::string> write_transaction_file(const io::ObjectStore& store, const objstore::Path& base,
                                           const Transaction& transaction, bool synced_by_caller = false);

}  // namespace vimra

#pragma once
// The rebase of one commit attempt: after the conflict checks, the transaction is made to
// apply on top of the latest version. Deletes and updates merge the deletions committed
// meanwhile into their own; fragment-reuse entries are merged again; other kinds go as
// they are.

#include "vimra-core/error.h"
#include "vimra/dataset/dataset.h"
#include "vimra/commit/rebase_state.h"

namespace vimra {

// The transaction to commit on `latest`; consumes the state.
Result<Transaction> finish_rebase(RebaseState state, const Dataset& latest);

// The Delete/Update rebase: one new deletion file per fragment whose deletions changed
// meanwhile, holding those and this transaction's rows; `read_version` moves to the latest
// version. Rows deleted on both sides are a `RetryableCommitConflict`.
Result<Transaction> rebase_transaction(RebaseState state, const Dataset& latest);

}  // namespace vimra

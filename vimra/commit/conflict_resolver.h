#pragma once
// Whether a transaction may still commit after another writer committed a transaction at a
// newer version than it read: compatible (success), retryable (`RetryableCommitConflict`:
// rebuilt on the newer version it may succeed) or incompatible (`CommitConflict`).

#include <cstdint>
#include <span>
#include <string>

#include "vimra-core/error.h"
#include "vimra/commit/rebase_state.h"
#include "vimra/transaction/transaction.h"

namespace vimra {

// Judges the state's transaction against `other`, committed at `other_version`. Records
// in the state the fragments whose deletions the rebase must merge and the fragment-reuse
// entries it must merge again. No I/O.
Status check_transaction_conflict(RebaseState& state, const Transaction& other, uint64_t other_version);

// Whether the two operations' configuration changes touch a common key: an upsert of one
// against an upsert or delete of the other.
bool config_keys_conflict(const Operation& self, const Operation& other);

// One MemWAL entry per side at most; the same MemWAL on both sides is incompatible.
Status check_mem_wal_conflict(std::span<const MemWal> committed, std::span<const MemWal> attempted,
                              const RebaseState& state, const Transaction& other, uint64_t other_version);

// "MemWal { id: MemWalId { region: \"r\", generation: 1 }, ... }"
std::string debug_string(const MemWal& wal);

}  // namespace vimra

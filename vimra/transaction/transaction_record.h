#pragma once
// A transaction and its stored record, vimra.table.Transaction, each made from the other.

#include "vimra-core/error.h"
#include "vimra-table/transaction.pb.h"
#include "vimra/transaction/transaction.h"

namespace vimra {

// The stored record. A `blobs_op` other than Append or Overwrite cannot be stored:
// `InvalidInput` "Invalid blob operation: {}", since a caller's transaction can carry one.
Result<vimra::table::Transaction> transaction_to_record(const Transaction& transaction);

// Consumes the record. Errors: `Internal` "Transaction message did not contain an
// operation"; `IO` for a rewritten index without an id or with a uuid not of 16 bytes;
// `InvalidInput` for a replacement without a new file or a MemWAL entry that cannot be
// read; the fragment and index conversions' own errors.
Result<Transaction> transaction_from_record(vimra::table::Transaction&& record);

}  // namespace vimra

#pragma once
// Deleting rows of a dataset: the rows at a set of row addresses marked deleted fragment by
// fragment (new deletion files; a fragment left without rows is removed) and committed as
// one Delete, either for given addresses or for the rows a filter matches.

#include <optional>
#include <string>

#include "vimra-core/error.h"
#include "vimra-core/roaring_portable.h"
#include "vimra/dataset/dataset.h"
#include "vimra/transaction/transaction.h"

namespace vimra {

// The Delete of the rows at `addresses` (fragment id in the upper half), with at most the
// store's I/O parallelism of fragments at once, fragments without deletions untouched. The
// transaction reads the handle's version.
Result<op::Delete> delete_fragment_rows(const Dataset& dataset, const RoaringBitmap64& addresses,
                                        std::string predicate);

// The above committed: the handle moves to the new version; on an error it stays.
Status delete_row_addresses(Dataset& dataset, const RoaringBitmap64& addresses, std::string predicate);

// Deletes every row matching the SQL filter `predicate` and commits one Delete carrying the
// predicate, even when nothing matched (a "false" delete is how a write that changes no row
// makes a new version). A filter that plans to true or false is answered without a scan. On
// an error the handle stays at its version.
Status delete_rows(Dataset& dataset, std::string_view predicate);

}  // namespace vimra

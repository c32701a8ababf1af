#include "vimra/commit/transaction_write.h"

#include <fmt/format.h>

#include "vimra/commit/transaction_record.h"

namespace vimra {

std::string transaction_file_name(const Transaction& transaction) {
  return fmt::format("{}-{}.txn", transaction.read_version, transaction.uuid);
}

Result<std::string> write_transaction_file(const io::ObjectStore& store, const objstore::Path& base,
                                           const Transaction& transaction) {
  VIMRA_ASSIGN_OR_RETURN(vimra::table::Transaction record, transaction_to_record(transaction));
  std::string name = transaction_file_name(transaction);
  const objstore::Path path = base.child("_transactions").child(name);
  std::string bytes;
  bytes.reserve(record.ByteSizeLong());
  record.SerializeToString(&bytes);
  auto put = store.inner->put(path, objstore::Bytes::from_string(std::move(bytes)));
  if (!put) return std::unexpected(VimraError::io(box_error(std::move(put).error())));
  return name;
}

}  // namespace vimra

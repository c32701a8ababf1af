#include "vimra/commit/transaction_write.h"

#include <fmt/format.h>

#include "vimra/transaction/transaction_record.h"

namespace vimra {

std::string transaction_file_name(const Transaction& transaction) {
  return fmt::format("{}-{}.txn", transaction.read_version, transaction.uuid);
}

Result<std::string> write_transaction_file(const io::ObjectStore& store, const objstore::Path& base,
                                           const Transaction& transaction, bool synced_by_caller) {
  VIMRA_ASSIGN_OR_RETURN(vimra::table::Transaction record, transaction_to_record(transaction));
  std::string name = transaction_file_name(transaction);
  const objstore::Path path = base.child("_transactions").child(name);
  std::string bytes;
  bytes.reserve(record.ByteSizeLong());
  record.SerializeToString(&bytes);
  const objstore::Bytes payload = objstore::Bytes::from_string(std::move(bytes));
  objstore::PutOptions options;
  // A fresh name nobody reads before a manifest names it, and that manifest is written
  // only once this file's folder entry is durable: written under it in one step.
  options.in_place = synced_by_caller;
  options.sync_folder = !synced_by_caller;
  if (synced_by_caller) options.mode = objstore::PutMode::create();
  auto put = store.inner->put_opts(path, payload, options);
  if (!put && synced_by_caller && put.error().kind() == objstore::ErrorKind::AlreadyExists) {
    // The name is this transaction's: a commit made again of a transaction whose first
    // commit may have published a version naming the file. It is replaced whole, never cut
    // and written again in place under a reader of that version.
    options = objstore::PutOptions{};
    put = store.inner->put_opts(path, payload, options);
  }
  if (!put) return std::unexpected(VimraError::io(box_error(std::move(put).error())));
  return name;
}

}  // namespace vimra

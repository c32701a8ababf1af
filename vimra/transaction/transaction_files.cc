/*
 * Reads stored transactions through the generic loaders of table_format, giving them the
 * conversion from record to Transaction.
 */
#include "vimra/transaction/transaction_files.h"

#include "vimra/transaction/transaction_record.h"

namespace vimra {

namespace {
// The function object is a local static, built once on first use with thread-safe initialization,
// so the returned reference stays valid for both loaders after this call ends.
const table_format::TransactionConversion<Transaction>& conversion() {
  static const table_format::TransactionConversion<Transaction> convert = [](vimra::table::Transaction&& record) {
    return transaction_from_record(std::move(record));
  };
  return convert;
}
}  // namespace

Result<Transaction> read_transaction_file(const io::ObjectStore& store, const objstore::Path& base,
                                          const std::string& name) {
  return table_format::read_transaction_file<Transaction>(store, base, name, conversion());
}

Result<std::pair<uint64_t, std::shared_ptr<const Transaction>>> load_version_transaction(
    const table_format::DatasetParts& dataset, const table_format::Manifest& manifest) {
  return table_format::load_version_transaction<Transaction>(dataset, manifest, conversion());
}

}  // namespace vimra

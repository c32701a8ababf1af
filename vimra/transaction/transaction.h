#pragma once
// The record of one commit: the version it was prepared against, its identity and the
// one change it makes. A transaction owns all its data except the properties map, which
// copies share, so a transaction can be stored and read back without the dataset it was
// made for (transaction_record.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vimra-core/deep_size.h"
#include "vimra-table/cache_keys.h"
#include "vimra/transaction/operation.h"

namespace vimra {

struct Transaction {
  uint64_t read_version = 0;
  std::string uuid;
  Operation operation;
  std::optional<Operation> blobs_op;
  std::optional<std::string> tag;
  std::shared_ptr<const StringMap> transaction_properties;

  // A fresh lowercase v4 uuid unless one is given; nothing about the operation is checked.
  static Transaction create(uint64_t read_version, Operation operation, std::optional<Operation> blobs_op = {},
                            std::optional<std::string> tag = {},
                            std::shared_ptr<const StringMap> transaction_properties = {},
                            std::optional<std::string> uuid = {});

  // The weight of a cached transaction; the shared properties count once.
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  // Equal content; the properties maps are compared by value.
  bool operator==(const Transaction& other) const;
};

// Every text the transaction's record and the manifest made from it hold as a string (schemas,
// config and metadata, index names, properties, the tag, the predicate, file paths), checked
// before a commit writes anything: InvalidInput naming the first text that is not UTF-8
// (check_stored_text), which the readers of those records would refuse.
Status check_stored_text(const Transaction& transaction);

// The transaction of a version in a dataset's metadata cache, "txn/{version}".
using TransactionCacheKey = table_format::TransactionCacheKey<Transaction>;

}  // namespace vimra

#include "vimra/transaction/transaction.h"

#include "vimra-core/uuid.h"

namespace vimra {

Transaction Transaction::create(uint64_t read_version, Operation operation, std::optional<Operation> blobs_op,
                                std::optional<std::string> tag, std::shared_ptr<const StringMap> transaction_properties,
                                std::optional<std::string> uuid) {
  return Transaction{read_version,
                     uuid ? std::move(*uuid) : random_uuid_v4(),
                     std::move(operation),
                     std::move(blobs_op),
                     std::move(tag),
                     std::move(transaction_properties)};
}

size_t Transaction::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = vimra::deep_size_of_children(uuid, ctx) + operation.deep_size_of_children(ctx);
  if (blobs_op) n += blobs_op->deep_size_of_children(ctx);
  n += vimra::deep_size_of_children(tag, ctx);
  n += vimra::deep_size_of_children(transaction_properties, ctx);
  return n;
}

bool Transaction::operator==(const Transaction& o) const {
  bool same_properties = transaction_properties == o.transaction_properties ||
                         (transaction_properties && o.transaction_properties &&
                          *transaction_properties == *o.transaction_properties);
  return read_version == o.read_version && uuid == o.uuid && operation == o.operation && blobs_op == o.blobs_op &&
         tag == o.tag && same_properties;
}

}  // namespace vimra

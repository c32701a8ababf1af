/*
 * Creates, checks, weighs and compares transactions. Creation takes its arguments as they are; the
 * text check is a separate pass that a caller has to run before writing. That pass goes through
 * the tag, the properties, the main operation and then the blob operation, and stops at the first
 * text that fails. The helpers pass a label down to the check of the single string, so the error
 * can say which text was at fault.
 */
#include "vimra/transaction/transaction.h"

#include <fmt/format.h>

#include "vimra-core/stored_text.h"
#include "vimra-core/uuid.h"

namespace vimra {

namespace {

// `what` is the middle of the label: "config" gives "A config key" and, for key k, "The config
// value of k". The key is checked before its value because the value's label contains the key.
Status check_map(std::string_view what, const StringMap& map) {
  for (const auto& [key, value] : map) {
    VIMRA_TRY(check_stored_text(fmt::format("A {} key", what), key));
    VIMRA_TRY(check_stored_text(fmt::format("The {} value of {}", what, key), value));
  }
  return {};
}

Status check_fragments(const std::vector<Fragment>& fragments) {
  for (const Fragment& f : fragments) {
    for (const DataFile& file : f.files) VIMRA_TRY(check_stored_text("A data file path", file.path));
    if (f.row_id_meta) {
      // Row id metadata in another form than an external file has no path, so it is passed over.
      if (const auto* external = std::get_if<table_format::ExternalFile>(&f.row_id_meta->value)) {
        VIMRA_TRY(check_stored_text("A row id file path", external->path));
      }
    }
  }
  return {};
}

Status check_indices(const std::vector<IndexMetadata>& indices) {
  for (const IndexMetadata& index : indices) VIMRA_TRY(check_stored_text("Index name", index.name));
  return {};
}

// Checks four of the entry's five strings; `wal_entries` is the one left out.
Status check_mem_wal(const MemWal& wal) {
  VIMRA_TRY(check_stored_text("A MemWAL region", wal.id.region));
  VIMRA_TRY(check_stored_text("A MemWAL table location", wal.mem_table_location));
  VIMRA_TRY(check_stored_text("A MemWAL location", wal.wal_location));
  return check_stored_text("A MemWAL owner id", wal.owner_id);
}

// Used for the main operation and the blob operation alike. std::visit needs the same result type
// from each callable, so those that return `{}` or leave early through VIMRA_TRY spell out
// `Status`, which could not be deduced from such returns.
Status check_operation(const Operation& operation) {
  return std::visit(
      Overloaded{
          [](const op::Append& o) { return check_fragments(o.fragments); },
          [](const op::Delete& o) -> Status {
            VIMRA_TRY(check_fragments(o.updated_fragments));
            return check_stored_text("The delete predicate", o.predicate);
          },
          [](const op::Overwrite& o) -> Status {
            VIMRA_TRY(check_fragments(o.fragments));
            VIMRA_TRY(check_stored_text(o.schema));
            return o.config_upsert_values ? check_map("config", *o.config_upsert_values) : Status{};
          },
          [](const op::CreateIndex& o) -> Status {
            VIMRA_TRY(check_indices(o.new_indices));
            return check_indices(o.removed_indices);
          },
          [](const op::Rewrite& o) -> Status {
            for (const RewriteGroup& g : o.groups) VIMRA_TRY(check_fragments(g.new_fragments));
            // The braces copy the one optional index into a temporary list, so the list helper can
            // serve here too.
            return o.frag_reuse_index ? check_indices({*o.frag_reuse_index}) : Status{};
          },
          [](const op::DataReplacement& o) -> Status {
            for (const DataReplacementGroup& g : o.replacements) {
              VIMRA_TRY(check_stored_text("A data file path", g.new_file.path));
            }
            return {};
          },
          [](const op::Merge& o) -> Status {
            VIMRA_TRY(check_fragments(o.fragments));
            return check_stored_text(o.schema);
          },
          [](const op::Restore&) { return Status{}; },
          [](const op::ReserveFragments&) { return Status{}; },
          [](const op::Update& o) -> Status {
            VIMRA_TRY(check_fragments(o.updated_fragments));
            VIMRA_TRY(check_fragments(o.new_fragments));
            return o.mem_wal_to_flush ? check_mem_wal(*o.mem_wal_to_flush) : Status{};
          },
          [](const op::Project& o) { return check_stored_text(o.schema); },
          [](const op::UpdateConfig& o) -> Status {
            if (o.upsert_values) VIMRA_TRY(check_map("config", *o.upsert_values));
            if (o.delete_keys) {
              for (const auto& key : *o.delete_keys) VIMRA_TRY(check_stored_text("A config key", key));
            }
            if (o.schema_metadata) VIMRA_TRY(check_map("schema metadata", *o.schema_metadata));
            if (o.field_metadata) {
              for (const auto& [id, metadata] : *o.field_metadata) {
                // The field id goes into the label, so a bad key under field 7 is reported as "A
                // metadata of field 7 key".
                VIMRA_TRY(check_map(fmt::format("metadata of field {}", id), metadata));
              }
            }
            return {};
          },
          [](const op::UpdateMemWalState& o) -> Status {
            // The three lists have the same type, so a loop over their addresses checks them in
            // this order without copying entries.
            for (const auto* list : {&o.added, &o.updated, &o.removed}) {
              for (const MemWal& wal : *list) VIMRA_TRY(check_mem_wal(wal));
            }
            return {};
          },
      },
      operation.kind);
}

}  // namespace

// The order decides which error the caller sees: with a bad tag and a bad predicate, the tag is
// reported. Absent optional parts are skipped.
Status check_stored_text(const Transaction& transaction) {
  if (transaction.tag) VIMRA_TRY(check_stored_text("The tag", *transaction.tag));
  if (transaction.transaction_properties) {
    VIMRA_TRY(check_map("transaction property", *transaction.transaction_properties));
  }
  VIMRA_TRY(check_operation(transaction.operation));
  return transaction.blobs_op ? check_operation(*transaction.blobs_op) : Status{};
}

// A uuid that is given is used as it stands, even an empty one, since the test is for presence and
// not for content. The properties arrive as a shared pointer and just the pointer is moved, so the
// map itself is not copied.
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

// The context is the same for all parts, which lets memory reached through the shared properties
// pointer be recognised when it has been counted before.
size_t Transaction::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = vimra::deep_size_of_children(uuid, ctx) + operation.deep_size_of_children(ctx);
  if (blobs_op) n += blobs_op->deep_size_of_children(ctx);
  n += vimra::deep_size_of_children(tag, ctx);
  n += vimra::deep_size_of_children(transaction_properties, ctx);
  return n;
}

bool Transaction::operator==(const Transaction& o) const {
  // Equal pointers settle the common case of copies sharing one map, and also the case of both
  // being null. Otherwise both must be set before either is dereferenced. A null pointer and a
  // pointer to an empty map are therefore unequal.
  bool same_properties = transaction_properties == o.transaction_properties ||
                         (transaction_properties && o.transaction_properties &&
                          *transaction_properties == *o.transaction_properties);
  return read_version == o.read_version && uuid == o.uuid && operation == o.operation && blobs_op == o.blobs_op &&
         tag == o.tag && same_properties;
}

}  // namespace vimra

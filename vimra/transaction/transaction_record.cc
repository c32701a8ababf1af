/*
 * Translates a Transaction to its protobuf record and back. Writing copies from a const
 * transaction, while reading consumes the record and moves fragments, indices and strings out of
 * it. Each direction picks the operation kind by type or by named case, so the order of the
 * variant has no influence on what is stored. The append and overwrite helpers serve both the main
 * operation and the blob operation, which may be of those two kinds alone. Absent and empty
 * optional values are not told apart in the record: both come back as absent.
 */
#include "vimra/transaction/transaction_record.h"

#include <fmt/format.h>

#include "vimra-core/uuid.h"
#include "vimra-file/schema_message.h"
#include "vimra-table/manifest.h"
#include "vimra-table/naming.h"

namespace vimra {

namespace pb = vimra::table;

// ---------------------------------------------------------------------------------------
// To the record

namespace {

// Appends to the repeated field without clearing it, so callers pass a field that is still empty.
// The casts to int are needed because protobuf counts repeated elements in int.
template <typename Repeated>
void put_fragments(const std::vector<Fragment>& fragments, Repeated* out) {
  out->Reserve(static_cast<int>(fragments.size()));
  for (const Fragment& f : fragments) *out->Add() = f.to_protobuf();
}

// Converts the schema into a complete file message, then keeps its field list and lets the rest go
// with the temporary. Merge and Project go through here as well, so what the comment in
// overwrite_record says about metadata holds for them too.
template <typename Repeated>
void put_schema(const Schema& schema, Repeated* out) {
  vimra::file::Schema message = datafile::schema_to_message(schema);
  // Swapping hands the converted fields over without copying them one by one; whatever `out` held
  // before would be lost with the temporary.
  out->Swap(message.mutable_fields());
}

template <typename Repeated>
void put_indices(const std::vector<IndexMetadata>& indices, Repeated* out) {
  for (const IndexMetadata& i : indices) *out->Add() = i.to_proto();
}

// The order of a protobuf map is unspecified, but nothing depends on it: reading builds a std::map
// again, which sorts by key.
template <typename ProtoMap>
void put_map(const StringMap& map, ProtoMap* out) {
  for (const auto& [k, v] : map) (*out)[k] = v;
}

pb::Append append_record(const op::Append& a) {
  pb::Append m;
  put_fragments(a.fragments, m.mutable_fragments());
  return m;
}

pb::Overwrite overwrite_record(const op::Overwrite& o) {
  pb::Overwrite m;
  put_fragments(o.fragments, m.mutable_fragments());
  put_schema(o.schema, m.mutable_schema());
  // The schema's own metadata is not carried; readers take the field list alone.
  if (o.config_upsert_values) put_map(*o.config_upsert_values, m.mutable_config_upsert_values());
  return m;
}

// Calling the mutable accessor of a kind is what selects it in the record, even if none of its
// fields is set afterwards. An Append without fragments or an UpdateConfig without changes is
// therefore still stored as that kind, and operation_from can recognise it.
void put_operation(const Operation& operation, pb::Transaction& t) {
  std::visit(Overloaded{
                 [&](const op::Append& a) { *t.mutable_append() = append_record(a); },
                 [&](const op::Delete& d) {
                   auto* m = t.mutable_delete_();
                   put_fragments(d.updated_fragments, m->mutable_updated_fragments());
                   m->mutable_deleted_fragment_ids()->Add(d.deleted_fragment_ids.begin(),
                                                          d.deleted_fragment_ids.end());
                   m->set_predicate(d.predicate);
                 },
                 [&](const op::Overwrite& o) { *t.mutable_overwrite() = overwrite_record(o); },
                 [&](const op::CreateIndex& c) {
                   auto* m = t.mutable_create_index();
                   put_indices(c.new_indices, m->mutable_new_indices());
                   put_indices(c.removed_indices, m->mutable_removed_indices());
                 },
                 [&](const op::Rewrite& r) {
                   // `frag_reuse_index` has no counterpart in either direction of the conversion,
                   // so a Rewrite read back has none.
                   auto* m = t.mutable_rewrite();
                   for (const RewriteGroup& g : r.groups) {
                     auto* group = m->add_groups();
                     put_fragments(g.old_fragments, group->mutable_old_fragments());
                     put_fragments(g.new_fragments, group->mutable_new_fragments());
                   }
                   for (const RewrittenIndex& ri : r.rewritten_indices) {
                     auto* x = m->add_rewritten_indices();
                     *x->mutable_old_id() = table_format::uuid_to_proto(ri.old_id);
                     *x->mutable_new_id() = table_format::uuid_to_proto(ri.new_id);
                   }
                 },
                 [&](const op::DataReplacement& r) {
                   auto* m = t.mutable_data_replacement();
                   for (const DataReplacementGroup& g : r.replacements) {
                     auto* x = m->add_replacements();
                     x->set_fragment_id(g.fragment_id);
                     *x->mutable_new_file() = g.new_file.to_protobuf();
                   }
                 },
                 [&](const op::Merge& mg) {
                   auto* m = t.mutable_merge();
                   put_fragments(mg.fragments, m->mutable_fragments());
                   put_schema(mg.schema, m->mutable_schema());
                 },
                 [&](const op::Restore& r) { t.mutable_restore()->set_version(r.version); },
                 [&](const op::ReserveFragments& r) { t.mutable_reserve_fragments()->set_num_fragments(r.num_fragments); },
                 [&](const op::Update& u) {
                   auto* m = t.mutable_update();
                   m->mutable_removed_fragment_ids()->Add(u.removed_fragment_ids.begin(), u.removed_fragment_ids.end());
                   put_fragments(u.updated_fragments, m->mutable_updated_fragments());
                   put_fragments(u.new_fragments, m->mutable_new_fragments());
                   m->mutable_fields_modified()->Add(u.fields_modified.begin(), u.fields_modified.end());
                   // Written just when set, because the reader goes by the presence of this
                   // message and not by its content.
                   if (u.mem_wal_to_flush) *m->mutable_mem_wal_to_flush() = u.mem_wal_to_flush->to_proto();
                 },
                 [&](const op::Project& p) { put_schema(p.schema, t.mutable_project()->mutable_schema()); },
                 [&](const op::UpdateConfig& u) {
                   auto* m = t.mutable_update_config();
                   // An empty map writes no entries, so a present but empty `upsert_values` cannot
                   // be distinguished from an absent one on reading. The same goes for
                   // `delete_keys` and `schema_metadata`.
                   if (u.upsert_values) put_map(*u.upsert_values, m->mutable_upsert_values());
                   if (u.delete_keys) {
                     for (const std::string& k : *u.delete_keys) m->add_delete_keys(k);
                   }
                   if (u.schema_metadata) put_map(*u.schema_metadata, m->mutable_schema_metadata());
                   if (u.field_metadata) {
                     for (const auto& [id, map] : *u.field_metadata) {
                       // The subscript creates the entry for the field id before the map is
                       // filled, so an id with no metadata is kept: {7: {}} reads back as {7: {}}.
                       put_map(map, (*m->mutable_field_metadata())[id].mutable_metadata());
                     }
                   }
                 },
                 [&](const op::UpdateMemWalState& s) {
                   auto* m = t.mutable_update_mem_wal_state();
                   for (const MemWal& w : s.added) *m->add_added() = w.to_proto();
                   for (const MemWal& w : s.updated) *m->add_updated() = w.to_proto();
                   for (const MemWal& w : s.removed) *m->add_removed() = w.to_proto();
                 },
             },
             operation.kind);
}

}  // namespace

// The transaction is left untouched and can be used further. The blob operation is the one source
// of errors here; texts are not checked, which is the task of check_stored_text.
Result<pb::Transaction> transaction_to_record(const Transaction& transaction) {
  pb::Transaction t;
  t.set_read_version(transaction.read_version);
  t.set_uuid(transaction.uuid);
  if (transaction.tag) t.set_tag(*transaction.tag);
  if (transaction.transaction_properties) {
    put_map(*transaction.transaction_properties, t.mutable_transaction_properties());
  }
  put_operation(transaction.operation, t);
  // Just two kinds have a place in the record for a blob operation. For another kind the error
  // quotes its debug string, so a Restore to version 3 gives "Invalid blob operation: Restore {
  // version: 3 }".
  if (transaction.blobs_op) {
    if (const auto* a = transaction.blobs_op->get_if<op::Append>()) {
      *t.mutable_blob_append() = append_record(*a);
    } else if (const auto* o = transaction.blobs_op->get_if<op::Overwrite>()) {
      *t.mutable_blob_overwrite() = overwrite_record(*o);
    } else {
      return std::unexpected(VimraError::invalid_input(
          fmt::format("Invalid blob operation: {}", transaction.blobs_op->debug_string())));
    }
  }
  return t;
}

// ---------------------------------------------------------------------------------------
// From the record

namespace {

// Moves each message out of the field, which leaves the records behind in an unspecified state;
// they must not be read again. The first fragment that fails ends the loop and its error is
// returned, so no partial list gets out.
template <typename Repeated>
Result<std::vector<Fragment>> take_fragments(Repeated&& records) {
  std::vector<Fragment> out;
  out.reserve(static_cast<size_t>(records.size()));
  for (auto& r : records) {
    VIMRA_ASSIGN_OR_RETURN(Fragment f, Fragment::from_protobuf(std::move(r)));
    out.push_back(std::move(f));
  }
  return out;
}

// Works like take_fragments: the messages are consumed and the first error ends the conversion.
template <typename Repeated>
Result<std::vector<IndexMetadata>> take_indices(Repeated&& records) {
  std::vector<IndexMetadata> out;
  for (auto& r : records) {
    VIMRA_ASSIGN_OR_RETURN(IndexMetadata i, IndexMetadata::try_from_proto(std::move(r)));
    out.push_back(std::move(i));
  }
  return out;
}

template <typename Repeated>
Result<Schema> take_schema(Repeated&& fields) {
  vimra::file::Schema message;
  // Puts the field list into an otherwise empty file message, the form the schema decoder takes,
  // and so undoes put_schema. The swap avoids a copy and leaves the caller's list empty.
  message.mutable_fields()->Swap(&fields);
  return datafile::schema_from_message(message);
}

// Gives the map fields their one reading rule: no entries means the option was not set. This is
// why an empty map in a transaction does not survive being stored.
template <typename ProtoMap>
std::optional<StringMap> optional_map(const ProtoMap& map) {
  if (map.empty()) return std::nullopt;
  return StringMap(map.begin(), map.end());
}

// Takes the records by const reference, unlike the other take functions, because
// MemWal::from_proto copies out of a const message. A single entry with an unknown state or
// without an id fails the whole list.
template <typename Repeated>
Result<std::vector<MemWal>> take_mem_wals(const Repeated& records) {
  std::vector<MemWal> out;
  for (const auto& r : records) {
    VIMRA_ASSIGN_OR_RETURN(MemWal w, MemWal::from_proto(r));
    out.push_back(std::move(w));
  }
  return out;
}

// Reading an unset message field in protobuf yields a default instance and no error, so the caller
// passes the presence flag along. With it a missing id is reported by its field name and does not
// reach the uuid decoder as an empty message.
Result<Uuid> rewritten_id(bool present, const pb::Uuid& message, std::string_view field) {
  if (!present) {
    return std::unexpected(VimraError::io_from_message(fmt::format("required field ({}) missing from message", field)));
  }
  return table_format::uuid_from_proto(message);
}

Result<op::Append> append_from(pb::Append&& m) {
  VIMRA_ASSIGN_OR_RETURN(auto fragments, take_fragments(std::move(*m.mutable_fragments())));
  return op::Append{std::move(fragments)};
}

Result<op::Overwrite> overwrite_from(pb::Overwrite&& m) {
  VIMRA_ASSIGN_OR_RETURN(auto fragments, take_fragments(std::move(*m.mutable_fragments())));
  VIMRA_ASSIGN_OR_RETURN(Schema schema, take_schema(std::move(*m.mutable_schema())));
  return op::Overwrite{std::move(fragments), std::move(schema), optional_map(m.config_upsert_values())};
}

// Takes the record by reference and moves out of the operation's own message alone. The uuid, the
// tag, the properties and the blob operation stay intact for transaction_from_record, which reads
// them after this call.
Result<Operation> operation_from(pb::Transaction& t) {
  using T = pb::Transaction;
  // The switch has no default, so compilers that warn about unhandled enum values point to a kind
  // added to the record but not read here.
  switch (t.operation_case()) {
    case T::kAppend: {
      VIMRA_ASSIGN_OR_RETURN(auto a, append_from(std::move(*t.mutable_append())));
      return Operation(std::move(a));
    }
    case T::kDelete: {
      auto& m = *t.mutable_delete_();
      VIMRA_ASSIGN_OR_RETURN(auto updated, take_fragments(std::move(*m.mutable_updated_fragments())));
      return Operation(op::Delete{std::move(updated),
                                  {m.deleted_fragment_ids().begin(), m.deleted_fragment_ids().end()},
                                  std::move(*m.mutable_predicate())});
    }
    case T::kOverwrite: {
      VIMRA_ASSIGN_OR_RETURN(auto o, overwrite_from(std::move(*t.mutable_overwrite())));
      return Operation(std::move(o));
    }
    case T::kCreateIndex: {
      auto& m = *t.mutable_create_index();
      VIMRA_ASSIGN_OR_RETURN(auto added, take_indices(std::move(*m.mutable_new_indices())));
      VIMRA_ASSIGN_OR_RETURN(auto removed, take_indices(std::move(*m.mutable_removed_indices())));
      return Operation(op::CreateIndex{std::move(added), std::move(removed)});
    }
    case T::kRewrite: {
      auto& m = *t.mutable_rewrite();
      op::Rewrite r;
      // The choice between the two forms goes by the number of groups. A Rewrite that was stored
      // with no groups therefore takes the second path and comes back with one group whose two
      // lists are empty.
      if (m.groups_size() > 0) {
        for (auto& g : *m.mutable_groups()) {
          VIMRA_ASSIGN_OR_RETURN(auto old_fragments, take_fragments(std::move(*g.mutable_old_fragments())));
          VIMRA_ASSIGN_OR_RETURN(auto new_fragments, take_fragments(std::move(*g.mutable_new_fragments())));
          r.groups.push_back({std::move(old_fragments), std::move(new_fragments)});
        }
      } else {
        // The older form: one group spread over the message itself.
        VIMRA_ASSIGN_OR_RETURN(auto old_fragments, take_fragments(std::move(*m.mutable_old_fragments())));
        VIMRA_ASSIGN_OR_RETURN(auto new_fragments, take_fragments(std::move(*m.mutable_new_fragments())));
        r.groups.push_back({std::move(old_fragments), std::move(new_fragments)});
      }
      // The index ids are stored the same way in both forms, so they are read after the branch.
      for (const auto& ri : m.rewritten_indices()) {
        VIMRA_ASSIGN_OR_RETURN(Uuid old_id, rewritten_id(ri.has_old_id(), ri.old_id(), "old_id"));
        VIMRA_ASSIGN_OR_RETURN(Uuid new_id, rewritten_id(ri.has_new_id(), ri.new_id(), "new_id"));
        r.rewritten_indices.push_back({old_id, new_id});
      }
      return Operation(std::move(r));
    }
    case T::kMerge: {
      auto& m = *t.mutable_merge();
      VIMRA_ASSIGN_OR_RETURN(auto fragments, take_fragments(std::move(*m.mutable_fragments())));
      VIMRA_ASSIGN_OR_RETURN(Schema schema, take_schema(std::move(*m.mutable_schema())));
      return Operation(op::Merge{std::move(fragments), std::move(schema)});
    }
    case T::kRestore:
      return Operation(op::Restore{t.restore().version()});
    case T::kReserveFragments:
      return Operation(op::ReserveFragments{t.reserve_fragments().num_fragments()});
    // The fragment lists are moved out of the message, while the two number lists are copied
    // because they convert to vectors element by element.
    case T::kUpdate: {
      auto& m = *t.mutable_update();
      op::Update u;
      u.removed_fragment_ids.assign(m.removed_fragment_ids().begin(), m.removed_fragment_ids().end());
      VIMRA_ASSIGN_OR_RETURN(u.updated_fragments, take_fragments(std::move(*m.mutable_updated_fragments())));
      VIMRA_ASSIGN_OR_RETURN(u.new_fragments, take_fragments(std::move(*m.mutable_new_fragments())));
      u.fields_modified.assign(m.fields_modified().begin(), m.fields_modified().end());
      // Without this test an absent entry would be decoded from a default message and then
      // rejected for having no id, failing each Update that flushes no MemWAL.
      if (m.has_mem_wal_to_flush()) {
        VIMRA_ASSIGN_OR_RETURN(MemWal w, MemWal::from_proto(m.mem_wal_to_flush()));
        u.mem_wal_to_flush = std::move(w);
      }
      return Operation(std::move(u));
    }
    case T::kProject: {
      VIMRA_ASSIGN_OR_RETURN(Schema schema, take_schema(std::move(*t.mutable_project()->mutable_schema())));
      return Operation(op::Project{std::move(schema)});
    }
    case T::kUpdateConfig: {
      const auto& m = t.update_config();
      op::UpdateConfig u;
      u.upsert_values = optional_map(m.upsert_values());
      // Follows the rule of optional_map for a list: no keys means the option stays unset.
      if (m.delete_keys_size() > 0) u.delete_keys.emplace(m.delete_keys().begin(), m.delete_keys().end());
      u.schema_metadata = optional_map(m.schema_metadata());
      if (!m.field_metadata().empty()) {
        // The outer map is created just when there is at least one field id. Within it an empty
        // inner map is kept as it is, in contrast to the other maps, so the id of a field with no
        // metadata is not lost.
        auto& out = u.field_metadata.emplace();
        for (const auto& [id, update] : m.field_metadata()) {
          out[id] = StringMap(update.metadata().begin(), update.metadata().end());
        }
      }
      return Operation(std::move(u));
    }
    case T::kDataReplacement: {
      auto& m = *t.mutable_data_replacement();
      op::DataReplacement r;
      for (auto& g : *m.mutable_replacements()) {
        // A default DataFile would otherwise be taken as the replacement for the fragment, so a
        // group without a file fails the whole operation.
        if (!g.has_new_file()) {
          return std::unexpected(VimraError::invalid_input("DataReplacementGroup must have a new_file"));
        }
        r.replacements.push_back({g.fragment_id(), DataFile::from_protobuf(std::move(*g.mutable_new_file()))});
      }
      return Operation(std::move(r));
    }
    case T::kUpdateMemWalState: {
      const auto& m = t.update_mem_wal_state();
      op::UpdateMemWalState s;
      // Each list is decoded in stored order, which matters because added and updated entries are
      // appended to the index in that order.
      VIMRA_ASSIGN_OR_RETURN(s.added, take_mem_wals(m.added()));
      VIMRA_ASSIGN_OR_RETURN(s.updated, take_mem_wals(m.updated()));
      VIMRA_ASSIGN_OR_RETURN(s.removed, take_mem_wals(m.removed()));
      return Operation(std::move(s));
    }
    // Also reached for a kind this schema does not know: protobuf keeps such a field as unknown
    // and reports the operation as not set. The error after the switch covers both cases.
    case T::OPERATION_NOT_SET:
      break;
  }
  return std::unexpected(VimraError::internal("Transaction message did not contain an operation"));
}

}  // namespace

// Consumes the record. The operation is converted first, so its error takes precedence over one in
// the blob operation. The tag and the properties start out absent and are filled in afterwards if
// they hold anything.
Result<Transaction> transaction_from_record(pb::Transaction&& record) {
  VIMRA_ASSIGN_OR_RETURN(Operation operation, operation_from(record));
  std::optional<Operation> blobs_op;
  if (record.has_blob_append()) {
    VIMRA_ASSIGN_OR_RETURN(auto a, append_from(std::move(*record.mutable_blob_append())));
    blobs_op.emplace(std::move(a));
  } else if (record.has_blob_overwrite()) {
    VIMRA_ASSIGN_OR_RETURN(auto o, overwrite_from(std::move(*record.mutable_blob_overwrite())));
    blobs_op.emplace(std::move(o));
  }
  Transaction out{record.read_version(), std::move(*record.mutable_uuid()), std::move(operation),
                  std::move(blobs_op), std::nullopt, nullptr};
  // Emptiness stands for absence here, so a tag that was set to an empty string reads back as no
  // tag.
  if (!record.tag().empty()) out.tag = std::move(*record.mutable_tag());
  // With no entries the pointer stays null and no empty map is allocated. Since comparison treats
  // null and an empty map as different, a transaction created with an empty map is not equal to
  // the one read back.
  if (!record.transaction_properties().empty()) {
    out.transaction_properties =
        std::make_shared<const StringMap>(record.transaction_properties().begin(), record.transaction_properties().end());
  }
  return out;
}

}  // namespace vimra

/*
 * Converts MemWAL entries to and from their stored message, and gives operations their name, their
 * short text form and their heap size. The operation methods dispatch on the variant held in
 * `kind`: the name goes by the variant's index, the other two by std::visit with one callable per
 * kind. Those callables take concrete types and there is no catch-all, so a kind added to the
 * variant does not compile until both visits handle it. Sizes are summed through one context
 * handed down to the nested records.
 */
#include "vimra/transaction/operation.h"

#include <fmt/format.h>

#include "vimra-table/manifest.h"

namespace vimra {

namespace pb = vimra::table;

// Decodes one entry and rejects it before anything is copied if its state or id is unusable. The
// checks run in this order, so an entry with state 3 and no id is reported for its state.
Result<MemWal> MemWal::from_proto(const pb::MemWal& message) {
  int state = static_cast<int>(message.state());
  // The range is tested on the plain integer because the cast to MemWalState further down would
  // accept an unnamed value without complaint. The bounds must follow the enum: a fourth state
  // needs a new upper limit here.
  if (state < 0 || state > 2) {
    return std::unexpected(VimraError::invalid_input(fmt::format("Unknown MemWAL state value: {}", state)));
  }
  if (!message.has_id()) return std::unexpected(VimraError::invalid_input("MemWAL entry has no id"));
  MemWal out;
  out.id.region = message.id().region();
  out.id.generation = message.id().generation();
  out.mem_table_location = message.mem_table_location();
  out.wal_location = message.wal_location();
  out.wal_entries = message.wal_entries();
  out.state = static_cast<MemWalState>(state);
  out.owner_id = message.owner_id();
  out.last_updated_dataset_version = message.last_updated_dataset_version();
  return out;
}

// The inverse of from_proto. `mutable_id()` creates the id message even when the region is empty
// and the generation is 0, so an entry written here passes the id check when read back. The state
// is cast by number, which ties the values of MemWalState to those of the message's enum.
pb::MemWal MemWal::to_proto() const {
  pb::MemWal m;
  m.mutable_id()->set_region(id.region);
  m.mutable_id()->set_generation(id.generation);
  m.set_mem_table_location(mem_table_location);
  m.set_wal_location(wal_location);
  m.set_wal_entries(wal_entries);
  m.set_state(static_cast<pb::MemWal::State>(state));
  m.set_owner_id(owner_id);
  m.set_last_updated_dataset_version(last_updated_dataset_version);
  return m;
}

// The generation, the state and the version are stored inside the struct and own no heap memory,
// so they add nothing.
size_t MemWal::deep_size_of_children(DeepSizeContext& ctx) const {
  return vimra::deep_size_of_children(id.region, ctx) + vimra::deep_size_of_children(mem_table_location, ctx) +
         vimra::deep_size_of_children(wal_location, ctx) + vimra::deep_size_of_children(wal_entries, ctx) +
         vimra::deep_size_of_children(owner_id, ctx);
}

size_t RewriteGroup::deep_size_of_children(DeepSizeContext& ctx) const {
  return vimra::deep_size_of_children(old_fragments, ctx) + vimra::deep_size_of_children(new_fragments, ctx);
}

// ---------------------------------------------------------------------------------------
// Operation

std::string_view Operation::name() const {
  // Indexed by the variant's position, so the names must stand in the order of `Kind`. The
  // assertion below compares the counts alone; two swapped names would still compile.
  static constexpr std::string_view kNames[] = {
      "Append",  "Delete",           "Overwrite", "CreateIndex", "Rewrite",      "DataReplacement",  "Merge",
      "Restore", "ReserveFragments", "Update",    "Project",     "UpdateConfig", "UpdateMemWalState"};
  static_assert(std::size(kNames) == std::variant_size_v<Kind>);
  return kNames[kind.index()];
}

// List fields are given as counts, which keeps the text short however large the operation is. In
// the format strings `{{` and `}}` print single braces, so three appended fragments give "Append {
// fragments: 3 }". The predicate is printed with `{:?}`, quoted and escaped, so quotes or line
// breaks within it cannot be taken for the surrounding text.
std::string Operation::debug_string() const {
  return std::visit(
      Overloaded{
          [&](const op::Append& a) { return fmt::format("Append {{ fragments: {} }}", a.fragments.size()); },
          [&](const op::Delete& d) {
            return fmt::format("Delete {{ updated_fragments: {}, deleted_fragment_ids: {}, predicate: {:?} }}",
                               d.updated_fragments.size(), d.deleted_fragment_ids.size(), d.predicate);
          },
          [&](const op::Overwrite& o) {
            return fmt::format("Overwrite {{ fragments: {}, fields: {} }}", o.fragments.size(),
                               o.schema.fields.size());
          },
          [&](const op::CreateIndex& c) {
            return fmt::format("CreateIndex {{ new_indices: {}, removed_indices: {} }}", c.new_indices.size(),
                               c.removed_indices.size());
          },
          [&](const op::Rewrite& r) {
            return fmt::format("Rewrite {{ groups: {}, rewritten_indices: {} }}", r.groups.size(),
                               r.rewritten_indices.size());
          },
          [&](const op::DataReplacement& r) {
            return fmt::format("DataReplacement {{ replacements: {} }}", r.replacements.size());
          },
          [&](const op::Merge& m) {
            return fmt::format("Merge {{ fragments: {}, fields: {} }}", m.fragments.size(), m.schema.fields.size());
          },
          [&](const op::Restore& r) { return fmt::format("Restore {{ version: {} }}", r.version); },
          [&](const op::ReserveFragments& r) {
            return fmt::format("ReserveFragments {{ num_fragments: {} }}", r.num_fragments);
          },
          [&](const op::Update& u) {
            return fmt::format("Update {{ removed: {}, updated: {}, new: {} }}", u.removed_fragment_ids.size(),
                               u.updated_fragments.size(), u.new_fragments.size());
          },
          [&](const op::Project& p) { return fmt::format("Project {{ fields: {} }}", p.schema.fields.size()); },
          [&](const op::UpdateConfig&) { return std::string("UpdateConfig"); },
          [&](const op::UpdateMemWalState& m) {
            return fmt::format("UpdateMemWalState {{ added: {}, updated: {}, removed: {} }}", m.added.size(),
                               m.updated.size(), m.removed.size());
          },
      },
      kind);
}

size_t Operation::deep_size_of_children(DeepSizeContext& ctx) const {
  auto d = [&](const auto& v) { return vimra::deep_size_of_children(v, ctx); };
  // Schemas are measured by a function of their own, so they bypass the generic helper `d`.
  // Restore and ReserveFragments hold one number each and count as zero below.
  auto schema = [&](const Schema& s) { return table_format::schema_heap_bytes(s, ctx); };
  return std::visit(
      Overloaded{
          [&](const op::Append& a) { return d(a.fragments); },
          [&](const op::Delete& x) { return d(x.updated_fragments) + d(x.deleted_fragment_ids) + d(x.predicate); },
          [&](const op::Overwrite& o) { return d(o.fragments) + schema(o.schema) + d(o.config_upsert_values); },
          [&](const op::CreateIndex& c) { return d(c.new_indices) + d(c.removed_indices); },
          [&](const op::Rewrite& r) { return d(r.groups) + d(r.rewritten_indices) + d(r.frag_reuse_index); },
          [&](const op::DataReplacement& r) { return d(r.replacements); },
          [&](const op::Merge& m) { return d(m.fragments) + schema(m.schema); },
          [&](const op::Restore&) { return size_t{0}; },
          [&](const op::ReserveFragments&) { return size_t{0}; },
          [&](const op::Update& u) {
            return d(u.removed_fragment_ids) + d(u.updated_fragments) + d(u.new_fragments) + d(u.fields_modified) +
                   d(u.mem_wal_to_flush);
          },
          [&](const op::Project& p) { return schema(p.schema); },
          [&](const op::UpdateConfig& u) {
            return d(u.upsert_values) + d(u.delete_keys) + d(u.schema_metadata) + d(u.field_metadata);
          },
          [&](const op::UpdateMemWalState& m) { return d(m.added) + d(m.updated) + d(m.removed); },
      },
      kind);
}

}  // namespace vimra

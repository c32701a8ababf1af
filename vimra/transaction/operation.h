#pragma once
// The one change a commit makes: the thirteen operation kinds, each with the records it
// carries (MemWAL entries, rewrite groups, replaced data files).

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-table/fragment.h"
#include "vimra-table/index_metadata.h"
#include "vimra-table/transaction.pb.h"

namespace vimra {

using table_format::DataFile;
using table_format::Fragment;
using table_format::IndexMetadata;

using StringMap = std::map<std::string, std::string>;

enum class MemWalState : uint8_t { Open = 0, Sealed = 1, Flushed = 2 };

struct MemWalId {
  std::string region;
  uint64_t generation = 0;
  bool operator==(const MemWalId&) const = default;
};

struct MemWal {
  MemWalId id;
  std::string mem_table_location;
  std::string wal_location;
  std::string wal_entries;
  MemWalState state = MemWalState::Open;
  std::string owner_id;
  uint64_t last_updated_dataset_version = 0;

  // `InvalidInput` "Unknown MemWAL state value: {}" for a state other than 0, 1, 2, and
  // `InvalidInput` for an entry without an id, which no entry can be matched by.
  static Result<MemWal> from_proto(const vimra::table::MemWal& message);
  vimra::table::MemWal to_proto() const;
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  bool operator==(const MemWal&) const = default;
};

struct RewriteGroup {
  std::vector<Fragment> old_fragments;
  std::vector<Fragment> new_fragments;
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  bool operator==(const RewriteGroup&) const = default;
};

struct RewrittenIndex {
  Uuid old_id{};
  Uuid new_id{};
  bool operator==(const RewrittenIndex&) const = default;
};

struct DataReplacementGroup {
  uint64_t fragment_id = 0;
  DataFile new_file;
  size_t deep_size_of_children(DeepSizeContext& ctx) const { return new_file.deep_size_of_children(ctx); }
  bool operator==(const DataReplacementGroup&) const = default;
};

namespace op {

struct Append {
  std::vector<Fragment> fragments;
  bool operator==(const Append&) const = default;
};
struct Delete {
  std::vector<Fragment> updated_fragments;
  std::vector<uint64_t> deleted_fragment_ids;
  std::string predicate;
  bool operator==(const Delete&) const = default;
};
struct Overwrite {
  std::vector<Fragment> fragments;
  Schema schema;
  std::optional<StringMap> config_upsert_values;
  bool operator==(const Overwrite&) const = default;
};
struct CreateIndex {
  std::vector<IndexMetadata> new_indices;
  std::vector<IndexMetadata> removed_indices;
  bool operator==(const CreateIndex&) const = default;
};
struct Rewrite {
  std::vector<RewriteGroup> groups;
  std::vector<RewrittenIndex> rewritten_indices;
  std::optional<IndexMetadata> frag_reuse_index;
  bool operator==(const Rewrite&) const = default;
};
struct DataReplacement {
  std::vector<DataReplacementGroup> replacements;
  bool operator==(const DataReplacement&) const = default;
};
struct Merge {
  std::vector<Fragment> fragments;
  Schema schema;
  bool operator==(const Merge&) const = default;
};
struct Restore {
  uint64_t version = 0;
  bool operator==(const Restore&) const = default;
};
struct ReserveFragments {
  uint32_t num_fragments = 0;
  bool operator==(const ReserveFragments&) const = default;
};
struct Update {
  std::vector<uint64_t> removed_fragment_ids;
  std::vector<Fragment> updated_fragments;
  std::vector<Fragment> new_fragments;
  std::vector<uint32_t> fields_modified;
  std::optional<MemWal> mem_wal_to_flush;
  bool operator==(const Update&) const = default;
};
struct Project {
  Schema schema;
  bool operator==(const Project&) const = default;
};
struct UpdateConfig {
  std::optional<StringMap> upsert_values;
  std::optional<std::vector<std::string>> delete_keys;
  std::optional<StringMap> schema_metadata;
  std::optional<std::map<uint32_t, StringMap>> field_metadata;
  bool operator==(const UpdateConfig&) const = default;
};
struct UpdateMemWalState {
  std::vector<MemWal> added;
  std::vector<MemWal> updated;
  std::vector<MemWal> removed;
  bool operator==(const UpdateMemWalState&) const = default;
};

}  // namespace op

// Visits an operation's kind with one callable per kind.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

// The kinds in their fixed order; the stored record numbers them differently, so
// conversions go by kind, never by index.
struct Operation {
  using Kind = std::variant<op::Append, op::Delete, op::Overwrite, op::CreateIndex, op::Rewrite,
                            op::DataReplacement, op::Merge, op::Restore, op::ReserveFragments, op::Update,
                            op::Project, op::UpdateConfig, op::UpdateMemWalState>;
  Kind kind;

  template <typename T>
    requires(!std::same_as<std::decay_t<T>, Operation>)
  Operation(T value) : kind(std::move(value)) {}  // NOLINT: an operation is any of its kinds

  // "Append", "Delete", ... exactly the kind's name, whatever its fields hold.
  std::string_view name() const;
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(kind);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }
  // The kind and its field counts, for messages about a broken invariant.
  std::string debug_string() const;
  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  bool operator==(const Operation&) const = default;
};

}  // namespace vimra

/*
 * Builds one new index on one column and records it in a commit. Column, name and clashes with
 * existing records are checked before any builder runs; then the index type and the marker of the
 * parameters choose the builder, which writes under a fresh uuid. The builder's details, the
 * covered fragments and the version read at the start form the record, and the commit comes last,
 * so a failure in any earlier step leaves the dataset's index list untouched.
 */
#include "vimra/index_ops/index_create.h"

#include <fmt/format.h>

#include <chrono>

#include "vimra-core/field.h"
#include "vimra-core/stored_text.h"
#include "vimra-core/uuid.h"
#include "vimra-index/scalar/inverted/index.h"
#include "vimra/transaction/transaction.h"
#include "vimra/dataset/index_list.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/index_ops/training_data.h"
#include "vimra/vector_build/vector_build.h"

namespace vimra {

namespace {

using index::IndexParams;
using index::IndexType;
using table_format::IndexDetails;
using table_format::IndexMetadata;

}  // namespace

// Flooring keeps the nanosecond part between 0 and 999,999,999 even for a clock before the epoch:
// -0.25 s becomes -1 s and 750,000,000 ns, where truncation would leave a negative remainder that
// the unsigned cast would turn into a huge number.
table_format::UtcDateTime index_created_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  return table_format::UtcDateTime{
      seconds.count(),
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

namespace {

Result<IndexDetails> scalar_build(const Dataset& dataset, const std::string& column, const Uuid& uuid,
                                  const ScalarIndexParams& params, bool train) {
  auto store = open_index_store(dataset, uuid);
  return train_scalar_index_into(dataset, column, params, train, *store);
}

VimraError unsupported_combination(IndexType type, std::string_view marker) {
  return VimraError::index(
      fmt::format("Index type {} with name {} is not supported", index::to_string(type), marker));
}

}  // namespace

// The request holds its own shared copy of the dataset handle, so it does not depend on the
// caller's reference staying alive. The uuid text is parsed before the store is opened, so a
// malformed one ends the call with no directory chosen.
Status build_full_text_index(const Dataset& dataset, const std::string& column, const std::string& uuid,
                             const index::InvertedIndexParams& params, bool train) {
  TrainingRequest request(column, std::make_shared<const Dataset>(dataset), train);
  const std::optional<Uuid> id = parse_canonical_uuid(uuid);
  if (!id) return std::unexpected(VimraError::invalid_input(fmt::format("Index uuid {} is not a uuid", uuid)));
  auto store = open_index_store(dataset, *id);
  return index::train_inverted_index(std::move(request), *store, params);
}

Status create_index(Dataset& dataset, std::vector<std::string> columns, IndexType index_type,
                    std::optional<std::string> name, std::shared_ptr<const IndexParams> params, bool replace,
                    bool train) {
  if (columns.size() != 1) {
    return std::unexpected(VimraError::index("Only support building index on 1 column at the moment"));
  }
  const std::string& column = columns.front();
  const Field* field = dataset.manifest->schema.field(column);
  if (field == nullptr) {
    return std::unexpected(VimraError::index(fmt::format("CreateIndex: column '{}' does not exist", column)));
  }
  const int32_t field_id = field->id;
  // Taken once, before the build, and used for both the record and the transaction, so the two
  // name the same version as the rows the index was built from.
  const uint64_t read_version = dataset.version();
  // The index record holds its name as a string, which its reader refuses unless UTF-8: refused
  // here, before any index file is written.
  if (name) VIMRA_TRY(check_stored_text("Index name", *name));

  // From here on `train` means "there are rows to train on": it picks the builder's mode and,
  // further down, decides whether any fragment counts as covered. The row count is skipped when
  // the caller already turned training off.
  if (train) {
    VIMRA_ASSIGN_OR_RETURN(uint64_t rows, dataset.count_rows());
    train = rows != 0;
  }
  VIMRA_ASSIGN_OR_RETURN(IndexList indices, load_indices(dataset));
  index::NoOpMetricsCollector no_metrics;
  VIMRA_ASSIGN_OR_RETURN(auto frag_reuse, open_frag_reuse_index(dataset, no_metrics));

  // Without a name, a column `vec` gets the index name `vec_idx`, and that derived name goes
  // through the same clash check as a given one.
  const std::string index_name = name.value_or(fmt::format("{}_idx", column));
  // The first record with this name decides. On the same single field it passes only with
  // `replace`; on other fields it is refused even with `replace`, since replacing it would drop an
  // index on a different column.
  for (const IndexMetadata& existing : *indices) {
    if (existing.name != index_name) continue;
    if (existing.fields == std::vector<int32_t>{field_id}) {
      if (!replace) {
        return std::unexpected(VimraError::index(fmt::format(
            "Index name '{} already exists, please specify a different name or use replace=True", index_name)));
      }
      break;
    }
    return std::unexpected(VimraError::index(fmt::format(
        "Index name '{} already exists with different fields, please specify a different name", index_name)));
  }

  const Uuid uuid = random_uuid_v4_bytes();
  const std::string uuid_text = uuid_to_string(uuid);
  // Must stay ahead of the next line, which dereferences the pointer for its marker.
  if (params == nullptr) return std::unexpected(VimraError::invalid_input("index parameters are missing"));
  const std::string_view marker = params->index_name();
  const auto code = static_cast<uint8_t>(index_type);

  IndexDetails details;
  // The first branch whose type and marker both fit takes the request, so the order of the
  // branches matters. The casts inside then check that the parameter object really has the class
  // the type calls for; a mismatch is an error before any file is written.
  if (index_type == IndexType::Scalar && marker == index::kScalarIndexMarker) {
    const auto* scalar = index::params_as<ScalarIndexParams>(*params);
    if (scalar == nullptr) {
      return std::unexpected(VimraError::index("Scalar index type must take a ScalarIndexParams"));
    }
    VIMRA_ASSIGN_OR_RETURN(details, scalar_build(dataset, column, uuid, *scalar, train));
  } else if (code >= 1 && code <= 5 && marker == index::kScalarIndexMarker) {
    // The parameters are made from the index type alone. Of the object the caller passed, only the
    // marker has been used.
    VIMRA_ASSIGN_OR_RETURN(ScalarIndexParams made, ScalarIndexParams::for_index_type(index_type));
    VIMRA_ASSIGN_OR_RETURN(details, scalar_build(dataset, column, uuid, made, train));
  } else if (index_type == IndexType::FragmentReuse) {
    return std::unexpected(VimraError::index("Fragment reuse index can only be created through compaction"));
  } else if (index_type == IndexType::Inverted) {
    const auto* inverted = index::params_as<index::InvertedIndexParams>(*params);
    if (inverted == nullptr) {
      return std::unexpected(VimraError::index("Inverted index type must take a InvertedIndexParams"));
    }
    VIMRA_TRY(build_full_text_index(dataset, column, uuid_text, *inverted, train));
    details = IndexDetails{"/vimra.table.InvertedIndexDetails", ""};
  } else if (index_type == IndexType::Vector && marker == index::kVectorIndexMarker) {
    const auto* vector = index::params_as<index::VectorIndexParams>(*params);
    if (vector == nullptr) {
      return std::unexpected(VimraError::index("Vector index type must take a VectorIndexParams"));
    }
    if (train) {
      VIMRA_TRY(build_vector_index(dataset, column, index_name, uuid_text, *vector, frag_reuse));
    } else {
      VIMRA_TRY(build_empty_vector_index(index_name, column));
    }
    details = IndexDetails{"/vimra.table.VectorIndexDetails", ""};
  } else if (index_type == IndexType::Vector &&
             dataset.session->index_extensions.contains(index_extension_key(index_type, marker))) {
    auto extension = std::static_pointer_cast<IndexExtension>(
        dataset.session->index_extensions.at(index_extension_key(index_type, marker)));
    const VectorIndexExtension* vector = extension ? extension->as_vector() : nullptr;
    if (vector == nullptr) return std::unexpected(VimraError::internal("unable to cast index extension to vector"));
    // With training off the extension is not called, and only the record is committed.
    if (train) VIMRA_TRY(vector->create_index(dataset, column, uuid_text, *params));
    details = IndexDetails{"/vimra.table.VectorIndexDetails", ""};
  } else {
    return std::unexpected(unsupported_combination(index_type, marker));
  }

  IndexMetadata entry;
  entry.uuid = uuid;
  entry.name = index_name;
  entry.fields = {field_id};
  entry.dataset_version = read_version;
  // An untrained index stores an empty bitmap, not an absent one. The difference counts later:
  // `remap_indices` treats an absent bitmap as touched by every compaction, but an empty one as
  // touched by none.
  RoaringBitmap covered;
  if (train) {
    for (const auto& fragment : *dataset.manifest->fragments) covered.add(static_cast<uint32_t>(fragment.id));
  }
  entry.fragment_bitmap = std::move(covered);
  entry.index_details = std::move(details);
  entry.index_version = code >= 8 ? 1 : 0;
  entry.created_at = index_created_now();
  // The list of removed records stays empty even when replacing: the new entry takes the place of
  // older ones through its name.
  return dataset.apply_commit(Transaction::create(read_version, op::CreateIndex{{std::move(entry)}, {}}));
}

}  // namespace vimra

#include "vimra/merge_insert/columns.h"

#include <fmt/format.h>

#include <set>

#include "platform/arrow/compute/concat.h"
#include "platform/arrow/compute/filter.h"
#include "platform/arrow/compute/interleave.h"
#include "platform/arrow/compute/sort.h"
#include "platform/arrow/compute/take.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-file/file_version.h"
#include "vimra-io/object_store.h"
#include "vimra/fragment/fragment.h"
#include "vimra/write/updater.h"
#include "vimra/write/write.h"

namespace vimra {

namespace {

// The rows without `_rowaddr`.
Result<arrow::RecordBatch> without_row_addr(const arrow::RecordBatch& rows) {
  auto idx = rows.schema()->index_of(kRowAddrColumn);
  if (!idx) return rows;
  VIMRA_ASSIGN_OR_RETURN(auto out, rows.remove_column(*idx));
  return out;
}

// What one group's task made.
struct GroupOutcome {
  std::optional<Fragment> updated;
  std::vector<Fragment> inserted;
};

Result<std::vector<Fragment>> write_inserted_rows(const Dataset& dataset, const arrow::RecordBatch& rows) {
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch data, without_row_addr(rows));
  VIMRA_ASSIGN_OR_RETURN(Schema write_schema,
                         dataset.manifest->schema.project_by_schema(*data.schema(), MissingMode::Fail, true));
  return write_fragments(WriteParams{}, *dataset.object_store, dataset.base, write_schema,
                         rt::stream_from_vector<arrow::RecordBatch, VimraError>({data}));
}

}  // namespace

Result<Fragment> update_fragment_columns(const FileFragment& fragment, const arrow::RecordBatch& rows) {
  const Dataset& dataset = *fragment.dataset();
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch updates, without_row_addr(rows));
  VIMRA_ASSIGN_OR_RETURN(Schema write_schema,
                         dataset.manifest->schema.project_by_schema(*updates.schema(), MissingMode::Fail, true));
  VIMRA_ASSIGN_OR_RETURN(uint64_t physical, fragment.physical_rows());
  VIMRA_ASSIGN_OR_RETURN(auto deletions, fragment.get_deletion_vector());
  const bool no_deletions = !deletions || deletions->len() == 0;
  VIMRA_ASSIGN_OR_RETURN(VimraFileVersion version, datafile::parse_file_version(dataset.manifest->data_storage_format.version));
  // A version-1 file holds its rows in batches that every file of the fragment must share:
  // written in one batch, the new file left every read of the table failing. The updater
  // below writes it along the fragment's batches.
  if (no_deletions && physical == static_cast<uint64_t>(updates.num_rows()) && version != VimraFileVersion::Legacy) {
    // Every row replaced: the new values are the whole file.
    VIMRA_ASSIGN_OR_RETURN(auto writer, create_data_file_writer(*dataset.object_store, dataset.base, write_schema, version));
    VIMRA_TRY(writer->write({updates}));
    VIMRA_ASSIGN_OR_RETURN(auto finished, writer->finish());
    Fragment out = fragment.metadata();
    out.files.push_back(std::move(finished.second));
    return out;
  }

  std::vector<std::string> names;
  for (const auto& f : updates.schema()->fields()) names.push_back(f->name());
  names.push_back(std::string(kRowAddrColumn));
  VIMRA_ASSIGN_OR_RETURN(Updater updater,
                         open_fragment_updater(fragment, names,
                                               UpdaterSchemas(write_schema, dataset.manifest->schema), std::nullopt));
  auto new_addrs = std::dynamic_pointer_cast<const arrow::UInt64Array>(rows.column_by_name(kRowAddrColumn));
  VIMRA_CHECK(new_addrs != nullptr, "the rows to update carry their UInt64 addresses");
  int64_t cursor = 0;
  std::vector<size_t> value_columns(updates.num_columns());
  for (size_t i = 0; i < value_columns.size(); ++i) value_columns[i] = i;
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(const arrow::RecordBatch* old, updater.next());
    if (old == nullptr) break;
    auto old_addrs = std::dynamic_pointer_cast<const arrow::UInt64Array>(old->column_by_name(kRowAddrColumn));
    VIMRA_CHECK(old_addrs != nullptr, "the updater reads addresses");
    // The old values in the order of the new ones, then one pick per row: the new value
    // where the cursor's address is this row's.
    std::vector<arrow::ArrayRef> old_columns;
    for (const auto& f : updates.schema()->fields()) old_columns.push_back(old->column_by_name(f->name()));
    std::vector<std::vector<std::pair<size_t, size_t>>> picks(updates.num_columns());
    std::vector<std::pair<size_t, size_t>> pick;
    pick.reserve(static_cast<size_t>(old->num_rows()));
    for (int64_t i = 0; i < old->num_rows(); ++i) {
      if (cursor < new_addrs->length() && new_addrs->value(cursor) == old_addrs->value(i)) {
        pick.emplace_back(1, static_cast<size_t>(cursor++));
      } else {
        pick.emplace_back(0, static_cast<size_t>(i));
      }
    }
    std::vector<arrow::ArrayRef> merged;
    for (size_t c = 0; c < old_columns.size(); ++c) {
      auto m = VIMRA_TRY(arrow::compute::interleave({old_columns[c], updates.column(c)}, pick));
      merged.push_back(m);
    }
    VIMRA_ASSIGN_OR_RETURN(auto batch, arrow::RecordBatch::try_new(write_schema.to_arrow(), std::move(merged)));
    VIMRA_TRY(updater.update(std::move(batch)));
  }
  if (cursor != new_addrs->length()) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "Row address {} is not a live row of fragment {}", new_addrs->value(cursor), fragment.id())));
  }
  return updater.finish();
}

Result<ColumnUpdateResult> update_columns_by_fragment(std::shared_ptr<const Dataset> dataset,
                                                      sql::SendableRecordBatchStream classified) {
  // The hash join already holds the whole source in memory; sorting it there costs no more.
  arrow::SchemaRef schema = classified->schema();
  VIMRA_ASSIGN_OR_RETURN(auto batches, sql::collect(*classified));
  classified.reset();
  ColumnUpdateResult result;
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch all, arrow::compute::concat_batches(schema, batches));
  if (all.num_rows() == 0) return result;
  auto addr_index = schema->index_of(kRowAddrColumn);
  VIMRA_CHECK(addr_index.has_value(), "classified rows carry _rowaddr");
  VIMRA_ASSIGN_OR_RETURN(auto order, arrow::compute::sort_to_indices(*all.column(*addr_index)));
  std::vector<arrow::ArrayRef> sorted_columns;
  for (const auto& c : all.columns()) {
    VIMRA_ASSIGN_OR_RETURN(auto taken, arrow::compute::take(*c, *order));
    sorted_columns.push_back(taken);
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch sorted, arrow::RecordBatch::try_new(schema, std::move(sorted_columns)));
  auto addrs = std::dynamic_pointer_cast<const arrow::UInt64Array>(sorted.column(*addr_index));
  VIMRA_CHECK(addrs != nullptr, "_rowaddr is UInt64");

  // Groups: the new rows (null addresses, first after the sort), then one run per fragment.
  struct Group {
    std::optional<uint32_t> fragment;
    int64_t start = 0;
    int64_t len = 0;
  };
  std::vector<Group> groups;
  for (int64_t i = 0; i < addrs->length(); ++i) {
    std::optional<uint32_t> f;
    if (addrs->is_valid(i)) {
      f = static_cast<uint32_t>(addrs->value(i) >> 32);
      if (i > 0 && addrs->is_valid(i - 1) && addrs->value(i - 1) == addrs->value(i)) {
        // Two source rows for one target row would write two values into one row's place.
        return std::unexpected(VimraError::invalid_input(fmt::format(
            "Ambiguous merge insert: more than one source row matches the target row at address {}", addrs->value(i))));
      }
    }
    if (groups.empty() || groups.back().fragment != f) groups.push_back({f, i, 0});
    ++groups.back().len;
  }

  std::vector<Work<GroupOutcome>> works;
  for (const auto& g : groups) {
    arrow::RecordBatch rows = sorted.slice(g.start, g.len);
    if (!g.fragment) {
      works.push_back([dataset, rows]() -> Result<GroupOutcome> {
        VIMRA_ASSIGN_OR_RETURN(auto fragments, write_inserted_rows(*dataset, rows));
        return GroupOutcome{std::nullopt, std::move(fragments)};
      });
      continue;
    }
    auto fragment = FileFragment::get_by_id(*dataset, *g.fragment);
    if (!fragment) {
      return std::unexpected(VimraError::internal(fmt::format("Got non-existent fragment id from merge result: {}", *g.fragment)));
    }
    works.push_back([fragment = std::move(*fragment), rows]() -> Result<GroupOutcome> {
      VIMRA_ASSIGN_OR_RETURN(Fragment updated, update_fragment_columns(fragment, rows));
      return GroupOutcome{std::move(updated), {}};
    });
  }
  uint64_t parallelism = VIMRA_TRY(io::get_io_parallelism(*dataset->object_store));
  auto outcomes = unordered_window<GroupOutcome>(
      rt::stream_from_vector<Work<GroupOutcome>, VimraError>(std::move(works)), std::max<uint64_t>(parallelism, 1));
  for (;;) {
    VIMRA_ASSIGN_OR_RETURN(auto o, outcomes->next());
    if (!o) break;
    if (o->updated) result.updated_fragments.push_back(std::move(*o->updated));
    for (auto& f : o->inserted) result.new_fragments.push_back(std::move(f));
  }

  // The rewritten fields now live in each fragment's newest file; older files let go of them.
  std::set<uint32_t> modified;
  for (auto& fragment : result.updated_fragments) {
    std::set<int32_t> ids(fragment.files.back().fields.begin(), fragment.files.back().fields.end());
    for (int32_t id : ids)
      if (id >= 0) modified.insert(static_cast<uint32_t>(id));
    for (size_t i = 0; i + 1 < fragment.files.size(); ++i)
      for (size_t k = 0; k < fragment.files[i].fields.size(); ++k)
        if (ids.contains(fragment.files[i].fields[k])) fragment.files[i].fields.set(k, -2);
  }
  result.fields_modified.assign(modified.begin(), modified.end());
  return result;
}

}  // namespace vimra

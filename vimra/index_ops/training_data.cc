/*
 * Serves one dataset column, paired with each row's id, as a training stream, or as an empty
 * stream of the same two columns when training is off. The ordered and unordered entry points test
 * `train` first and otherwise differ only in the sort flag they hand to `scan_chunks`. Both the
 * scan and the empty stream look the column up in the manifest's schema, so an unknown name fails
 * even when no rows would be read.
 */
#include "vimra/index_ops/training_data.h"

#include <fmt/format.h>

#include "vimra-core/field.h"
#include "vimra-sqlplan/background.h"
#include "vimra-sqlplan/execute.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace {

// The pointer is borrowed from the dataset's manifest, so it must not outlive the dataset.
Result<const Field*> training_field(const Dataset& dataset, const std::string& column) {
  const Field* field = dataset.manifest->schema.field(column);
  if (field == nullptr) return std::unexpected(VimraError::invalid_input(fmt::format("No column with name {}", column)));
  return field;
}

}  // namespace

// The chunk size is checked in `scan_chunks` alone: with `train` off, a size of 0 gives the empty
// stream and no error.
Result<sql::SendableRecordBatchStream> TrainingRequest::scan_ordered_chunks(uint32_t chunk_size) && {
  if (!train) return empty_stream();
  return scan_chunks(chunk_size, true);
}

Result<sql::SendableRecordBatchStream> TrainingRequest::scan_unordered_chunks(uint32_t chunk_size) && {
  if (!train) return empty_stream();
  return scan_chunks(chunk_size, false);
}

Result<sql::SendableRecordBatchStream> TrainingRequest::scan_chunks(uint32_t chunk_size, bool sort) const {
  // Refused before the read starts rather than as the stream's first item.
  if (chunk_size == 0) return std::unexpected(VimraError::invalid_input("row chunk size must be at least 1"));
  Scanner scanner(std::make_shared<const Dataset>(*dataset));
  VIMRA_ASSIGN_OR_RETURN(const Field* field, training_field(*dataset, column));
  // Sorting strings spills badly, so their sort stays in memory.
  const arrow::TypeId type = field->data_type()->id();
  const bool spill = type != arrow::TypeId::Utf8 && type != arrow::TypeId::LargeUtf8;
  std::optional<std::vector<SortKey>> ordering;
  if (sort) ordering = std::vector<SortKey>{SortKey{column, true, true}};
  scanner.with_row_id();
  VIMRA_TRY(scanner.order_by(std::move(ordering)));
  VIMRA_TRY(scanner.project({column}));
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan, scanner.build_plan());
  sqlplan::PlanRunOptions options;
  options.spill_enabled = spill;
  options.summary_listener = scanner.stats_callback();
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, sqlplan::execute_plan(std::move(plan), std::move(options)));
  // The scan's batches are regrouped here: at a chunk size of 4096, 10000 rows leave as 4096, 4096
  // and 1808.
  return sqlplan::concat_row_chunks(std::move(stream), chunk_size);
}

Result<sql::SendableRecordBatchStream> TrainingRequest::empty_stream() const {
  VIMRA_ASSIGN_OR_RETURN(const Field* field, training_field(*dataset, column));
  // The value field is nullable even where the column itself is not.
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field(column, field->data_type(), true), arrow::field(std::string(kRowIdColumn), arrow::uint64(), false)});
  return sql::empty_stream(std::move(schema));
}

}  // namespace vimra

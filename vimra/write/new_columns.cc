/*
 * Drives each fragment's Updater through next(), update() and finish(), and returns the finished
 * records in the order of the fragments given. One function asks a mapper for the values and can
 * resume from a checkpoint; the other cuts them from a stream whose batches may straddle
 * fragments. Both check text before handing a batch to update(). SqlColumnsMapper computes such
 * batches from SQL expressions, and sql_output_fields lists matching fields in the same order. The
 * first error ends a run, and the records gathered so far are not returned.
 */
#include "vimra/write/new_columns.h"

#include <fmt/format.h>

#include "platform/arrow/compute/concat.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/sql_error.h"
#include "vimra/write/text_check.h"

namespace vimra {

Result<std::vector<Fragment>> write_new_columns(const std::vector<FileFragment>& fragments,
                                                std::optional<std::vector<std::string>> read_columns,
                                                BatchMapper mapper, std::shared_ptr<CheckpointStore> checkpoint,
                                                std::optional<UpdaterSchemas> schemas,
                                                std::optional<uint32_t> batch_size) {
  std::vector<Fragment> out;
  out.reserve(fragments.size());
  for (const FileFragment& fragment : fragments) {
    const auto fragment_id = static_cast<uint32_t>(fragment.id());
    // A fragment already finished comes from the checkpoint before an updater is made for it, so
    // none of it is read or mapped again.
    if (checkpoint) {
      VIMRA_ASSIGN_OR_RETURN(auto done, checkpoint->lookup_fragment(fragment_id));
      if (done) {
        out.push_back(std::move(*done));
        continue;
      }
    }
    VIMRA_ASSIGN_OR_RETURN(Updater updater, fragment.updater(read_columns, schemas, batch_size));
    // Together with the fragment id, this count is the whole key of a stored batch. A repeat
    // therefore has to cut fragments the same way: if batch_size went from 100 to 50, batch 1
    // would start at row 50 while the stored one starts at row 100.
    for (uint64_t index = 0;; ++index) {
      VIMRA_ASSIGN_OR_RETURN(const arrow::RecordBatch* source, updater.next());
      if (source == nullptr) break;
      std::optional<arrow::RecordBatch> mapped;
      if (checkpoint) {
        VIMRA_ASSIGN_OR_RETURN(mapped, checkpoint->lookup_batch(BatchPosition{fragment_id, index}));
        if (!mapped) {
          VIMRA_ASSIGN_OR_RETURN(mapped, mapper(*source));
          VIMRA_TRY(checkpoint->store_batch(BatchPosition{fragment_id, index}, *mapped));
        }
      } else {
        VIMRA_ASSIGN_OR_RETURN(mapped, mapper(*source));
      }
      // Stands after both branches, so values taken from the checkpoint are checked as well as
      // fresh ones.
      VIMRA_TRY(check_text_is_utf8(*mapped));
      VIMRA_TRY(updater.update(std::move(*mapped)));
    }
    VIMRA_ASSIGN_OR_RETURN(Fragment finished, updater.finish());
    // Stored only once finish() has succeeded; a run cut short before this point resumes from the
    // single batches.
    if (checkpoint) VIMRA_TRY(checkpoint->store_fragment(finished));
    out.push_back(std::move(finished));
  }
  return out;
}

Result<std::vector<Fragment>> write_new_columns_from_stream(const std::vector<FileFragment>& fragments,
                                                            BoxStream<arrow::RecordBatch> stream,
                                                            arrow::SchemaRef stream_schema,
                                                            std::optional<UpdaterSchemas> schemas,
                                                            std::optional<uint32_t> batch_size) {
  // Rows left from a stream batch that held more than was needed. It lives outside the fragment
  // loop because one stream batch may span two fragments: with needs of 3 and then 2 rows, a batch
  // of 5 gives its first 3 and carries 2, which the second need takes whole.
  std::optional<arrow::RecordBatch> carried;
  std::vector<Fragment> out;
  out.reserve(fragments.size());
  for (const FileFragment& fragment : fragments) {
    // The empty list asks for no columns: just the row count of each source batch is used here.
    VIMRA_ASSIGN_OR_RETURN(Updater updater, fragment.updater(std::vector<std::string>{}, schemas, batch_size));
    for (;;) {
      VIMRA_ASSIGN_OR_RETURN(const arrow::RecordBatch* source, updater.next());
      if (source == nullptr) break;
      int64_t needed = source->num_rows();
      std::vector<arrow::RecordBatch> pieces;
      while (needed > 0) {
        std::optional<arrow::RecordBatch> item;
        if (carried) {
          item = std::move(carried);
          carried.reset();
        } else {
          VIMRA_ASSIGN_OR_RETURN(item, stream->next());
          if (!item) {
            return std::unexpected(
                VimraError::invalid_input("Stream ended before producing values for all rows in dataset"));
          }
        }
        arrow::RecordBatch next = std::move(*item);
        // Strictly greater, so a batch that fits exactly leaves nothing in carried; the check
        // after the loop takes a filled carried for surplus rows.
        if (next.num_rows() > needed) {
          carried = next.slice(needed, next.num_rows() - needed);
          pieces.push_back(next.slice(0, needed));
          needed = 0;
        } else {
          needed -= next.num_rows();
          pieces.push_back(std::move(next));
        }
      }
      // A batch of live rows can be empty (every row of its range deleted); it gets an
      // empty batch of the stream's columns, and the updater decides whether that can stand.
      arrow::SchemaRef schema = pieces.empty() ? stream_schema : pieces.front().schema();
      VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch joined, arrow::compute::concat_batches(schema, pieces));
      VIMRA_TRY(check_text_is_utf8(joined));
      VIMRA_TRY(updater.update(std::move(joined)));
    }
    VIMRA_ASSIGN_OR_RETURN(Fragment finished, updater.finish());
    out.push_back(std::move(finished));
  }
  // Surplus shows up only after the last fragment is finished. A further batch counts even if it
  // has no rows.
  auto extra = stream->next();
  // An error item found by the final read counts as one more value, as a batch would.
  if (carried || !extra || extra->has_value()) {
    return std::unexpected(VimraError::invalid_input("Stream produced more values than expected for dataset"));
  }
  return out;
}

// Columns pair with output_schema_ by position, and the names in columns_ play no part. to_array
// stretches a constant to the batch's row count, so an expression such as 1 fills each row.
Result<arrow::RecordBatch> SqlColumnsMapper::map(const arrow::RecordBatch& batch) const {
  std::vector<arrow::ArrayRef> arrays;
  arrays.reserve(columns_.size());
  for (const auto& [name, expr] : columns_) {
    auto value = VIMRA_TRY(expr->evaluate(batch));
    auto array = VIMRA_TRY(value.to_array(batch.num_rows()));
    arrays.push_back(std::move(array));
  }
  return VIMRA_TRY(arrow::RecordBatch::try_new(output_schema_, std::move(arrays)));
}

Result<arrow::Fields> sql_output_fields(const std::vector<std::pair<std::string, sql::PhysicalExprRef>>& columns,
                                        const arrow::Schema& read_schema) {
  arrow::Fields fields;
  for (const auto& [name, expr] : columns) {
    auto type = VIMRA_TRY(expr->data_type(read_schema));
    auto nullable = VIMRA_TRY(expr->nullable(read_schema));
    fields.push_back(arrow::field(name, std::move(type), nullable));
  }
  return fields;
}

}  // namespace vimra

/*
 * Adds a row-address column to the batches of an input plan. try_new finds the row-id column,
 * builds the widened schema and takes over the input's plan properties; execute then shares one
 * AddressState between the background index load and the stream that calls next() for each batch.
 * Both stored positions refer to the input's columns: the id column is read before the address is
 * inserted, so an insertion further left never shifts what rowid_pos points at. Statistics are
 * derived from the input's in the same layout.
 */
#include "vimra/exec/add_row_addr.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/arrow/primitive_array.h"
#include "vimra-core/field.h"
#include "vimra-core/shared_prerequisite.h"
#include "vimra-core/sql_error.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/exec/output_batch_metrics.h"

namespace vimra {

// Takes its arguments unchecked; try_new is what makes the positions, schema and properties agree
// with the input.
AddRowAddrExec::AddRowAddrExec(sql::ExecutionPlanRef input, std::shared_ptr<const Dataset> dataset, size_t rowid_pos,
                               size_t rowaddr_pos, arrow::SchemaRef output_schema, sql::PlanProperties properties)
    : input_(std::move(input)),
      dataset_(std::move(dataset)),
      rowid_pos_(rowid_pos),
      rowaddr_pos_(rowaddr_pos),
      output_schema_(std::move(output_schema)),
      properties_(std::move(properties)) {}

sql::Result<std::shared_ptr<const AddRowAddrExec>> AddRowAddrExec::try_new(sql::ExecutionPlanRef input,
                                                                           std::shared_ptr<const Dataset> dataset,
                                                                           size_t rowaddr_pos) {
  const arrow::SchemaRef& in = input->schema();
  auto rowid_pos = in->index_of(kRowIdColumn);
  if (!rowid_pos) return std::unexpected(sql::SqlError::internal("rowid field not found in input schema"));
  // A position equal to the column count appends: with input {a, _rowid}, position 2 gives {a,
  // _rowid, _rowaddr} and position 0 gives {_rowaddr, a, _rowid}, while rowid_pos stays 1 in both
  // cases.
  VIMRA_CHECK(rowaddr_pos <= in->num_fields(), "the row address goes at most after the last input column");
  arrow::Fields fields = in->fields();
  fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(rowaddr_pos), row_addr_field());
  auto output = std::make_shared<const arrow::Schema>(std::move(fields), in->metadata());
  const sql::PlanProperties& p = input->properties();
  // Equivalences start afresh from the widened schema; the rest is taken over from the input. All
  // of it is read through `p` before `input` is moved away below.
  sql::PlanProperties properties(sql::EquivalenceProperties(output), p.partitioning, p.emission_type, p.boundedness);
  return std::make_shared<const AddRowAddrExec>(std::move(input), std::move(dataset), *rowid_pos, rowaddr_pos,
                                                std::move(output), std::move(properties));
}

sql::Result<sql::ExecutionPlanRef> AddRowAddrExec::with_new_children(std::vector<sql::ExecutionPlanRef> children) const {
  if (children.size() != 1) return std::unexpected(sql::SqlError::internal("AddRowAddrExec: invalid number of children"));
  // Going through try_new looks the row id up again in the new child, whose column order may
  // differ, while the insertion position is kept. The new node starts with its own metrics set.
  VIMRA_ASSIGN_OR_RETURN(auto node, try_new(std::move(children[0]), dataset_, rowaddr_pos_));
  return node;
}

namespace {

using RowIdIndexLoad = SharedPrerequisite<std::shared_ptr<const RowIdIndex>>;

// What one output stream holds: the row-id index loads in the background from the first
// poll on, while the input makes its first batch.
struct AddressState {
  // Null until the deferred start in execute() has run the input; next() is reached only after
  // that.
  sql::SendableRecordBatchStream input;
  std::shared_ptr<const Dataset> dataset;
  size_t rowid_pos = 0;
  size_t rowaddr_pos = 0;
  arrow::SchemaRef schema;
  std::shared_ptr<RowIdIndexLoad> index_load;

  sql::Result<arrow::ArrayRef> addresses(const arrow::ArrayRef& column,
                                         const std::shared_ptr<const RowIdIndex>& index) const {
    // The type is checked before the pass-through, so a wrong column type fails even when no index
    // is needed.
    const auto* ids = dynamic_cast<const arrow::UInt64Array*>(column.get());
    if (ids == nullptr) return std::unexpected(sql::SqlError::internal("AddRowAddrExec: rowid column is not a UInt64Array"));
    if (index == nullptr) return column;
    const int64_t n = ids->length();
    // Without nulls a plain vector is enough. The second loop pays for an optional per row so that
    // a null id stays a null address and is never looked up.
    if (ids->null_count() == 0) {
      std::vector<uint64_t> out(static_cast<size_t>(n));
      for (int64_t i = 0; i < n; ++i) {
        auto address = index->get(ids->value(i));
        if (!address) return not_found(ids->value(i));
        out[static_cast<size_t>(i)] = *address;
      }
      return arrow::UInt64Array::from_vector(std::move(out));
    }
    std::vector<std::optional<uint64_t>> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      if (ids->is_null(i)) continue;
      auto address = index->get(ids->value(i));
      if (!address) return not_found(ids->value(i));
      out[static_cast<size_t>(i)] = *address;
    }
    return arrow::UInt64Array::from_optional(out);
  }

  // One unknown id fails the whole batch; no partial column is returned.
  static sql::Result<arrow::ArrayRef> not_found(uint64_t id) {
    return std::unexpected(sql::SqlError::internal(fmt::format("AddRowAddrExec: rowid not found in index: {}", id)));
  }

  sql::BatchResult next() {
    // The input comes first: its end or its error is passed on at once, without waiting for the
    // index load.
    auto item = input->next();
    if (!item || !item->has_value()) return item;
    // A failed load reaches the reader as PrerequisiteFailed, whatever its own kind.
    VIMRA_TRY(index_load->wait_ready());
    const std::shared_ptr<const RowIdIndex> index = index_load->get_ready();  // null: row ids are addresses
    const arrow::RecordBatch& batch = **item;
    VIMRA_ASSIGN_OR_RETURN(arrow::ArrayRef column, addresses(batch.column(rowid_pos), index));
    std::vector<arrow::ArrayRef> columns = batch.columns();
    columns.insert(columns.begin() + static_cast<std::ptrdiff_t>(rowaddr_pos), std::move(column));
    auto out = VIMRA_TRY(arrow::RecordBatch::try_new(schema, std::move(columns)));
    return std::optional<arrow::RecordBatch>(std::move(out));
  }
};

}  // namespace

sql::Result<sql::SendableRecordBatchStream> AddRowAddrExec::execute(size_t partition, const sql::TaskContextRef& ctx) const {
  auto state = std::make_shared<AddressState>();
  state->dataset = dataset_;
  state->rowid_pos = rowid_pos_;
  state->rowaddr_pos = rowaddr_pos_;
  state->schema = output_schema_;
  auto mapped = sql::deferred_stream(output_schema_, [state, input = input_, partition,
                                                      ctx]() -> sql::Result<sql::SendableRecordBatchStream> {
    // Started before the input so that both can run side by side; an input that then fails to
    // start leaves a load already under way.
    state->index_load = RowIdIndexLoad::spawn([dataset = state->dataset] { return load_row_id_index(*dataset); });
    VIMRA_ASSIGN_OR_RETURN(state->input, input->execute(partition, ctx));
    // A batch that fails is one item; the batches after it follow.
    return sql::stream_from_fn(state->schema, [state]() -> sql::BatchResult { return state->next(); },
                               rt::AfterError::GoOn);
  }, rt::AfterError::GoOn);
  return output_batch_metrics(output_schema_, std::move(mapped), partition, *metrics_);
}

namespace {

// Precision arithmetic of byte sizes: exact only when both sides are, absent when either is.
sql::Precision<size_t> add_sizes(const sql::Precision<size_t>& a, const sql::Precision<size_t>& b) {
  if (a.kind == sql::Precision<size_t>::Kind::Absent || b.kind == sql::Precision<size_t>::Kind::Absent) return {};
  if (a.is_exact() && b.is_exact()) return sql::Precision<size_t>::exact(a.value + b.value);
  return sql::Precision<size_t>::inexact(a.value + b.value);
}

}  // namespace

sql::Result<sql::Statistics> AddRowAddrExec::partition_statistics(std::optional<size_t> partition) const {
  VIMRA_ASSIGN_OR_RETURN(sql::Statistics stats, input_->partition_statistics(partition));
  // Guards the access below against an input that reports statistics for too few columns.
  if (rowid_pos_ >= stats.column_statistics.size()) {
    return std::unexpected(sql::SqlError::internal("RowAddrExec: rowid column stats not found"));
  }
  const sql::ColumnStatistics& ids = stats.column_statistics[rowid_pos_];
  sql::ColumnStatistics addresses;
  // A null id gives a null address, so this count carries over unchanged.
  addresses.null_count = ids.null_count;
  addresses.distinct_count = ids.distinct_count;
  // A u64 column: eight bytes a row (at least one 64-byte buffer), its array overhead, and a
  // validity bitmap when some row ids are null.
  sql::Precision<size_t> estimate;
  // With 1000 rows this gives 8000 + 96 = 8096 bytes, and 125 more for the bitmap if there are
  // nulls. With 5 rows the 64-byte minimum applies: 64 + 96 = 160, or 224 with nulls. An unknown
  // row count leaves the estimate absent, and the total with it.
  if (auto n = stats.num_rows.get()) {
    size_t bytes = std::max<size_t>(8 * *n, 64) + 96;
    if (auto nulls = ids.null_count.get(); nulls && *nulls != 0) bytes += std::max<size_t>((*n + 7) / 8, 64);
    estimate = stats.num_rows.is_exact() ? sql::Precision<size_t>::exact(bytes) : sql::Precision<size_t>::inexact(bytes);
  }
  stats.total_byte_size = add_sizes(stats.total_byte_size, estimate);
  // Done last because `ids` refers into this vector and the insertion may invalidate it.
  stats.column_statistics.insert(stats.column_statistics.begin() + static_cast<std::ptrdiff_t>(rowaddr_pos_),
                                 std::move(addresses));
  return stats;
}

std::string AddRowAddrExec::debug_string() const {
  return fmt::format("AddRowAddrExec {{ input: {}, dataset: {}, rowid_pos: {}, rowaddr_pos: {}, output_schema: {}, "
                     "properties: {} }}",
                     input_->debug_string(), dataset_->uri, rowid_pos_, rowaddr_pos_, output_schema_->debug_string(),
                     properties_.partitioning.to_string());
}

}  // namespace vimra

#pragma once
// Writing new column values into every fragment of a version, one new data file per
// fragment through its updater: values computed batch by batch from columns read back, or
// cut from one stream that covers every live row in fragment order. Nothing is committed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/sql/physical_expr.h"
#include "vimra-core/error.h"
#include "vimra-core/tasks.h"
#include "vimra/fragment/fragment.h"
#include "vimra/write/updater.h"

namespace vimra {

// The new columns of one batch read from a fragment: as many rows as its input. Called once
// per batch, never concurrently.
using BatchMapper = std::function<Result<arrow::RecordBatch>(const arrow::RecordBatch&)>;

struct BatchPosition {
  uint32_t fragment_id = 0;
  // The batch's number within its fragment, from 0, in the updater's order.
  uint64_t batch_index = 0;
  bool operator==(const BatchPosition&) const = default;
};

// What an interrupted run already did, so a repeat does not redo it. The store is the
// caller's; any failure ends the run.
class CheckpointStore {
 public:
  virtual ~CheckpointStore() = default;
  virtual Result<std::optional<arrow::RecordBatch>> lookup_batch(const BatchPosition& position) = 0;
  virtual Status store_batch(BatchPosition position, const arrow::RecordBatch& batch) = 0;
  virtual Result<std::optional<Fragment>> lookup_fragment(uint32_t fragment_id) = 0;
  virtual Status store_fragment(const Fragment& fragment) = 0;
};

// Fragment after fragment: each one's updater reads `read_columns`, the mapper (or the
// checkpoint) gives the new values, the updater writes them. One new record per fragment.
Result<std::vector<Fragment>> write_new_columns(const std::vector<FileFragment>& fragments,
                                                std::optional<std::vector<std::string>> read_columns,
                                                BatchMapper mapper, std::shared_ptr<CheckpointStore> checkpoint,
                                                std::optional<UpdaterSchemas> schemas,
                                                std::optional<uint32_t> batch_size);

// The stream's rows are the new values of every live row, fragment after fragment; its
// batch boundaries need not match the fragments'. Too few rows: InvalidInput "Stream ended
// before producing values for all rows in dataset"; too many: InvalidInput "Stream produced
// more values than expected for dataset".
Result<std::vector<Fragment>> write_new_columns_from_stream(const std::vector<FileFragment>& fragments,
                                                            BoxStream<arrow::RecordBatch> stream,
                                                            arrow::SchemaRef stream_schema,
                                                            std::optional<UpdaterSchemas> schemas,
                                                            std::optional<uint32_t> batch_size);

// New columns as SQL expressions planned over the read schema.
class SqlColumnsMapper {
 public:
  SqlColumnsMapper(std::vector<std::pair<std::string, sql::PhysicalExprRef>> columns, arrow::SchemaRef output_schema)
      : columns_(std::move(columns)), output_schema_(std::move(output_schema)) {}
  Result<arrow::RecordBatch> map(const arrow::RecordBatch& batch) const;

 private:
  std::vector<std::pair<std::string, sql::PhysicalExprRef>> columns_;
  arrow::SchemaRef output_schema_;
};

// One field per expression: its name, the expression's type and nullability over `read_schema`.
Result<arrow::Fields> sql_output_fields(const std::vector<std::pair<std::string, sql::PhysicalExprRef>>& columns,
                                        const arrow::Schema& read_schema);

}  // namespace vimra

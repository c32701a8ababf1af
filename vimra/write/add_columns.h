#pragma once
// Adding columns to every row of a dataset in one new version: values from a batch function,
// SQL expressions, a stream or reader of batches, or none at all (all-null columns, which
// write nothing). Existing data files are never rewritten; fragments and schema commit as
// one Merge.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/batch_stream.h"
#include "platform/arrow/record_batch.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-core/tasks.h"
#include "vimra/dataset/dataset.h"
#include "vimra/write/new_columns.h"

namespace vimra {

struct BatchFunction {
  BatchMapper function;
  // The exact fields, in order, of every batch `function` returns; a batch that differs is
  // refused, since the committed ids are worked out from this schema.
  arrow::SchemaRef output_schema;
  std::shared_ptr<CheckpointStore> checkpoint;
};
struct ExpressionList {
  std::vector<std::pair<std::string, std::string>> columns;  // (new name, SQL expression)
};
struct BatchStreamSource {
  arrow::SchemaRef schema;
  BoxStream<arrow::RecordBatch> stream;
};
struct BatchReaderSource {
  std::unique_ptr<arrow::BatchStream<arrow::Error>> reader;
};
struct NullColumns {
  arrow::SchemaRef schema;
};

struct NewColumnSource {
  std::variant<BatchFunction, ExpressionList, BatchStreamSource, BatchReaderSource, NullColumns> value;
};

// A change applied to the source before it is carried out.
class NewColumnSourceRewrite {
 public:
  virtual ~NewColumnSourceRewrite() = default;
  virtual Result<NewColumnSource> rewrite(const Dataset& dataset, NewColumnSource source) const = 0;
};

// An expression list made only of casts of NULL becomes all-null columns, which write
// nothing; any other source comes back as it is.
class NullCastRewrite final : public NewColumnSourceRewrite {
 public:
  Result<NewColumnSource> rewrite(const Dataset& dataset, NewColumnSource source) const override;
};

// InvalidInput "Column {} already exists in the dataset" for a new top-level name equal to
// an existing top-level name.
Status check_new_column_names(const Dataset& dataset, const arrow::Fields& new_fields);

// The new fragment records and the next schema (new fields after every id in use).
Result<std::pair<std::vector<Fragment>, Schema>> build_new_columns(const Dataset& dataset, NewColumnSource source,
                                                                   std::optional<std::vector<std::string>> read_columns,
                                                                   const std::vector<FileFragment>& fragments,
                                                                   std::optional<uint32_t> batch_size);

// Builds the columns and commits one Merge; the handle moves to the new version.
Status add_columns(Dataset& dataset, NewColumnSource source, std::optional<std::vector<std::string>> read_columns,
                   std::optional<uint32_t> batch_size = std::nullopt);

}  // namespace vimra
